// LSRV_Link and LSRV_LinkOnValues: the remote objects of kernel links other than object
// pointers (a link of kind 0 is served by an LSRV_LObjectPtr over the link's field), and
// the link parts that those and LSRV_LObjectPtr carry:
//
//   class              kinds        parts, in the order asked                      log word
//   LSRV_Link          not 0, 3     link, Link2, storage                           "Link"
//   LSRV_LinkOnValues  3            link, Link2, link on values, storage           "Link"
//
// Each part serves one interface of the one kernel link (drel::I_Link, drel::I_Link2,
// drel::I_LinkOnValues, drel::I_Storage); the object registers them all, so a command that
// returns the link finds this object. Both are owned by their database object's link array
// (deleted with it; no release command) and rebound by the link's name after a re-open.
//
// Requires the kernel lock for everything (Register and the destructor assert it); used
// in a request's locked part.
#pragma once
#include "ProxyObjects/Common/LSRV_Parts.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Link.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Link2.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_LinkOnValues.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Storage.h"
#include "lkernel/Kernel.h"

// The link part: its own Diagnose (0x635ABBAD, LSRV_DispatchDiagnose over the kernel link),
// every other code to the generated link stub.
class LSRV_Link_imp : public drel::LSRV_Gen_Link {
 public:
  using drel::LSRV_Gen_Link::LSRV_Gen_Link;
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
};

// The Link2 and storage parts: the generated stubs, nothing of their own.
class LSRV_Link2_imp : public drel::LSRV_Gen_Link2 {
 public:
  using drel::LSRV_Gen_Link2::LSRV_Gen_Link2;
};
class LSRV_Storage_imp : public drel::LSRV_Gen_Storage {
 public:
  using drel::LSRV_Gen_Storage::LSRV_Gen_Storage;
};

// The link-on-values part: exactly three codes, never the stub's dispatcher.
//   0xB1A91E81 get_PrimaryKeyField, 0xA37BA9E7 get_SecondKeyField: u16 index -> ProxyPtr of
//     the key field's table object (made when the session has none; 0 for no field), u16
//     the field's position in its table (0 for no field). Both log
//     "I_LinkOnValues get_PrimaryKeyField.".
//   0xDA8719A6 get_FieldCount: the generated handler.
class LSRV_LinkOnValues_imp : public drel::LSRV_Gen_LinkOnValues {
 public:
  using drel::LSRV_Gen_LinkOnValues::LSRV_Gen_LinkOnValues;
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;

 private:
  // Takes the kernel lock for the whole command.
  void KeyField(drel::I_PacketRcv* request, drel::I_PacketSnd* reply, bool primary);
};

class LSRV_Link : public LSRV_Remote_Cmd_Target_Ex<drel::I_Link> {
 public:
  // A link of any kind but 0 and 3. Requires the kernel lock.
  LSRV_Link(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Link>& link);
  // Unregisters (taking the kernel lock), destroys the parts in reverse order.
  ~LSRV_Link() override;

  // The kernel link, with a reference.
  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return drel::smart_ptr<drel::I_Unknown>(mServed); }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner ? mOwner->get_OwnerDatabase() : nullptr; }

  // "Link '<name>' remoteID <id> registered." under every part's interface.
  void Register();
  void Unregister();
  // Serves link (the re-opened kernel link of the same name) from now on: unregister,
  // every part re-pointed, register again. The proxy id stays.
  void Rebind(const drel::smart_ptr<drel::I_Link>& link);
  // The kernel link (it keeps its name and kind after its database closed).
  drel::smart_ptr<drel::I_Link> get_Link() const { return drel::smart_ptr<drel::I_Link>(mServed); }

 protected:
  // onValues: the parts of LSRV_LinkOnValues.
  LSRV_Link(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Link>& link,
            bool onValues);

 private:
  // The owner database as its remote-object base, or null.
  LSRV_Remote_Cmd_Target* mOwner;
  LSRV_PartList mParts;
};

// A link on values (kind 3).
class LSRV_LinkOnValues : public LSRV_Link {
 public:
  LSRV_LinkOnValues(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Link>& link)
      : LSRV_Link(session, owner, link, true) {}
};
