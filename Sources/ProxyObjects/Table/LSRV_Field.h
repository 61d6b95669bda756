// LSRV_Field: the remote object of one kernel field, owned by its table object's field
// list (deleted with the table object); no release command. Rebind gives it the re-opened
// kernel field of the same name.
//
// The field kinds derive from it (LSRV_LApproximate, LSRV_LString, LSRV_LBlob, LSRV_LText,
// LSRV_LPicture, LSRV_LObjectPtr), each with the kind word of its registration lines. Their
// command parts (the generated field stubs, the field and encryption parts) are not built
// yet: every code ends in "Wrong request".
//
// Requires the kernel lock for everything; used on the session's request thread.
#pragma once
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "lkernel/Kernel.h"

class LSRV_Field : public LSRV_Remote_Cmd_Target_Ex<drel::I_Field> {
 public:
  // kind: the word of the registration lines ("Field", "LString", ...), a static text.
  LSRV_Field(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field,
             const char* kind = "Field");
  ~LSRV_Field() override;

  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return drel::smart_ptr<drel::I_Unknown>(mField.get()); }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner; }

  void Register();
  void Unregister();
  void Rebind(const drel::smart_ptr<drel::I_Field>& field);
  const drel::smart_ptr<drel::I_Field>& get_Field() const { return mField; }
  // The kind word of the object's class.
  const char* get_KindWord() const { return mKind; }

 private:
  LSRV_Database* mOwner;
  drel::smart_ptr<drel::I_Field> mField;
  const char* mKind;
};

// The kind word of the class a field of the kernel's field type gets ("Field" for every
// type without a class of its own), as LSRV_Protocol_Factory_2_0::CreateField chooses it.
const char* FieldKindWord(drel::luint32 fieldType);

// The field kinds, chosen by the kernel's field type (LSRV_Protocol_Factory_2_0::CreateField).
#define LSRV_FIELD_KIND(Class, Word)                                                                       \
  class Class : public LSRV_Field {                                                                        \
   public:                                                                                                 \
    Class(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field) \
        : LSRV_Field(session, owner, field, Word) {}                                                       \
  };
LSRV_FIELD_KIND(LSRV_LApproximate, "Approximate")
LSRV_FIELD_KIND(LSRV_LString, "LString")
LSRV_FIELD_KIND(LSRV_LBlob, "BLOB")
LSRV_FIELD_KIND(LSRV_LText, "LText")
LSRV_FIELD_KIND(LSRV_LPicture, "LPicture")
#undef LSRV_FIELD_KIND

// An object-pointer field (type 30), and the object of a link of kind 0, which the kernel
// serves as that field: then it registers the link too and is listed in its database's link
// array, so that it is rebound by the link's name and deleted with the database object.
class LSRV_LObjectPtr : public LSRV_Field {
 public:
  LSRV_LObjectPtr(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field,
                  const drel::smart_ptr<drel::I_Link>& link = nullptr);
  ~LSRV_LObjectPtr() override;
  void Register();
  void Unregister();
  // The link's new kernel objects after a re-open.
  void Rebind(const drel::smart_ptr<drel::I_Link>& link);
  const drel::smart_ptr<drel::I_Link>& get_Link() const { return mLink; }

 private:
  drel::smart_ptr<drel::I_Link> mLink;
};
