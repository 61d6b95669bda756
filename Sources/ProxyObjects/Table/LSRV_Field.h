// The field remote objects: one per kernel field of a table for one session, of the class
// the field's kernel type selects (LSRV_Protocol_Factory_2_0::CreateField):
//
//   class              types          chain of parts                                  log word
//   LSRV_Field         any other      field, encryption                               "Field"
//   LSRV_LApproximate  12, 13         approximate, field, encryption                  "Approximate"
//   LSRV_LString       19, 20         string, field, localisation, encryption         "LString"
//   LSRV_LBlob         23             BLOB, field, encryption                         "BLOB"
//   LSRV_LText         24             BLOB, string, field, localisation, encryption   "LText"
//   LSRV_LPicture      25             picture, field, BLOB, encryption                "LPicture"
//   LSRV_LObjectPtr    30             field, link, Link2, object pointer, storage,    "ObjectPtr"
//                                     encryption (also the object of a link of kind 0)
//
// A request goes to the parts in chain order; the first that takes the method code answers
// it, and a code no part takes is the "Wrong request" error. The object registers every
// kernel interface it serves (its parts' interfaces, in declaration order), so that a
// command returning the field by any of them (a table's get_Field, a database's get_Link)
// finds this object and no second one is made.
//
// A field object is owned by its table object's field list (deleted with it; no release
// command) or, made for a link of kind 0, by its database object's link array. Rebind gives
// it, and every part, the re-opened kernel field of the same name; the proxy id stays.
//
// Requires the kernel lock for everything (Register and the destructor assert it); used
// in a request's locked part.
#pragma once
#include <memory>
#include <vector>

#include "ProxyObjects/Common/LSRV_Parts.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Field.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_FldApproximate.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_FldBlob.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_FldObjectPtr.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_FldPicture.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_FldString.h"
#include "ProxyObjects/Implemented/LSRV_Encryptable_imp.h"
#include "lkernel/Kernel.h"

// The field part of every field object: its own Diagnose (0x4DE7C27C), every other code to
// the generated field stub.
class LSRV_Field_imp : public drel::LSRV_Gen_Field {
 public:
  using drel::LSRV_Gen_Field::LSRV_Gen_Field;
  // Diagnose is LSRV_DispatchDiagnose over the kernel field.
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
};

// The string and BLOB parts: the generated stubs, nothing of their own.
class LSRV_LString_imp : public drel::LSRV_Gen_FldString {
 public:
  using drel::LSRV_Gen_FldString::LSRV_Gen_FldString;
};
class LSRV_LBlob_imp : public drel::LSRV_Gen_FldBlob {
 public:
  using drel::LSRV_Gen_FldBlob::LSRV_Gen_FldBlob;
};

class LSRV_Field : public LSRV_Remote_Cmd_Target_Ex<drel::I_Field> {
 public:
  // A plain field object (field and encryption parts). Requires the kernel lock.
  LSRV_Field(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field);
  // Unregisters (taking the kernel lock), destroys the parts in reverse order.
  ~LSRV_Field() override;

  // The interface of the class's kind (the field for LSRV_Field, the BLOB interface of a
  // text field), with a reference.
  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override;
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner ? mOwner->get_OwnerDatabase() : nullptr; }

  // Enters every served interface in the session's registry under this object's id
  // ("<log word> '<name>' remoteID <id> registered."); Unregister erases them.
  void Register();
  void Unregister();
  // Serves field (the re-opened kernel field of the same name) from now on: unregister,
  // every part re-pointed, register again.
  void Rebind(const drel::smart_ptr<drel::I_Field>& field);
  // Rebinds to table's field of this field's name; raises xFieldError 0x8050B with the
  // name when table has none, or when this object is not of the class the old or the new
  // field's type selects (LSRV_Field_ClassFits).
  void RebindFrom(const drel::smart_ptr<drel::I_Table>& table);
  // The kernel field (of the field part).
  drel::smart_ptr<drel::I_Field> get_Field() const;
  const char* get_LogWord() const { return mLogWord; }
  // The encryption part (every kind has one).
  LSRV_Encryptable_imp* get_EncryptionPart() const override;

 protected:
  // For the kinds: the parts are added by the constructor in declaration order.
  LSRV_Field(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field,
             const char* logWord, drel::luint32 kindIID);
  // Adds a part over the interface I of the field with a stub of class Stub, or a part that
  // only registers the interface iid. Each answers the part's index.
  template <class Stub, class I>
  size_t AddPart();
  size_t AddKeyPart(drel::luint32 iid);
  // The interface the part over iid serves, null when there is none.
  const drel::I_Unknown* KeyOf(drel::luint32 iid) const;
  // The parts' indexes in the order ExecuteCommand asks them.
  void put_Chain(std::vector<size_t> chain) { mParts.put_Chain(std::move(chain)); }
  drel::smart_ptr<drel::I_Field> mField;  // kept for building the parts and for names

 private:
  // The owner database as its remote-object base, or null.
  LSRV_Remote_Cmd_Target* mOwner;
  const char* mLogWord;
  drel::luint32 mKindIID;  // the interface of get_KernelObject
  LSRV_PartList mParts;
};

// A new field object of the class of the kernel field type (not registered). Requires the
// kernel lock.
LSRV_Field* LSRV_MakeFieldObject(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, drel::luint32 type,
                                 const drel::smart_ptr<drel::I_Field>& field);
// Whether a field object is of the class that LSRV_MakeFieldObject makes for type.
bool LSRV_Field_ClassFits(const LSRV_Field* object, drel::luint32 type);

#define LSRV_FIELD_KIND(Class)                                                                               \
  class Class : public LSRV_Field {                                                                         \
   public:                                                                                                   \
    Class(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field); \
  };
LSRV_FIELD_KIND(LSRV_LApproximate)
LSRV_FIELD_KIND(LSRV_LString)
LSRV_FIELD_KIND(LSRV_LBlob)
LSRV_FIELD_KIND(LSRV_LText)
LSRV_FIELD_KIND(LSRV_LPicture)
#undef LSRV_FIELD_KIND

// An object-pointer field (type 30), and the object of a link of kind 0, which the kernel
// serves as that field: its link, Link2 and storage parts serve the link's interfaces, so
// that the field and the link travel as one proxy id and answer the link commands. Made for
// a link, it is listed in its database's link array, which rebinds it by the link's name
// and deletes it with the database object.
class LSRV_LObjectPtr : public LSRV_Field {
 public:
  LSRV_LObjectPtr(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field);
  // The link of the pointer (the field's interface 1001), null when it answers none.
  drel::smart_ptr<drel::I_Link> get_Link() const;
  // The link's new kernel objects after a re-open.
  void Rebind(const drel::smart_ptr<drel::I_Link>& link);
  using LSRV_Field::Rebind;
};
