/*
 * Serves kernel links to a session by passing a request along a chain of parts built over the same
 * link. A constructor flag decides whether the link-on-values part joins the chain. KeyField
 * answers a key field as its table plus a position there, instead of as a field object.
 * Registration covers the interfaces of all the parts, so Rebind must take the old entries out
 * before the parts move to the new link.
 */
#include "ProxyObjects/Table/LSRV_Link.h"

#include <ace/Log_Msg.h>

#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "ProxyObjects/Common/LSRV_Diagnose.h"
#include "ProxyObjects/Common/LSRV_UnlockedSyncs.h"
#include "Server/LSRV_Locks.h"

namespace {

const drel::luint32 kDiagnose = 0x635ABBAD;
const drel::luint32 kPrimaryKeyField = 0xB1A91E81;
const drel::luint32 kSecondKeyField = 0xA37BA9E7;
const drel::luint32 kFieldCount = 0xDA8719A6;

}  // namespace

// ---- the parts

bool LSRV_Link_imp::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  if (request->get_MethodCode() == kDiagnose) {
    LSRV_DispatchDiagnose(*this, kDiagnose, "I_Link", &drel::I_Link::get_LinkName, request, reply);
    return true;
  }
  return drel::LSRV_Gen_Link::ExecuteCommand(request, reply);
}

bool LSRV_LinkOnValues_imp::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  switch (request->get_MethodCode()) {
    case kPrimaryKeyField: KeyField(request, reply, true); return true;
    case kSecondKeyField: KeyField(request, reply, false); return true;
    case kFieldCount: get_FieldCount(request, reply); return true;
    // Answering false hands the code on, so the storage part, asked after this one, still gets its
    // turn.
    default: return false;
  }
}

void LSRV_LinkOnValues_imp::KeyField(drel::I_PacketRcv* request, drel::I_PacketSnd* reply, bool primary) {
  LSRV_RequireKernelLock();
  const drel::luint16 index = request->get_UShortParam();
  drel::wire::LogLine(LM_NOTICE, mConnection->get_UID(), "I_LinkOnValues get_PrimaryKeyField.");
  drel::smart_ptr<drel::I_Field> field = primary ? mKernel->get_PrimaryKeyField(index) : mKernel->get_SecondKeyField(index);
  // The field as its table and its place there: its position (651) less the table's base.
  drel::smart_ptr<drel::I_Table> table;
  drel::luint16 position = 0;
  // With no field, or one that does not answer I_FieldEx, table stays null and position 0, and the
  // reply still carries both values.
  if (drel::smart_ptr<drel::I_FieldEx> numbered = drel::QueryInterfaceCast<drel::I_FieldEx>(field)) {
    table = numbered->get_Table();
    const drel::smart_ptr<drel::I_TableEx> base = drel::QueryInterfaceCast<drel::I_TableEx>(table);
    // A position of 12 in a table with field base 10 gives 2; a table without I_TableEx counts as
    // base 0 and gives 12. The cast keeps the low 16 bits.
    position = drel::luint16(numbered->get_Position() - (base ? base->get_FieldBase() : 0));
  }
  // The reply is begun only after the kernel calls above, so an exception from them leaves no OK
  // reply half written.
  drel::InitOkReply(request, reply);
  PutTableProxy(reply, table, true);
  reply->put_UShortParam(position);
}

// ---- LSRV_Link

LSRV_Link::LSRV_Link(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Link>& link)
    : LSRV_Link(session, owner, link, false) {}

LSRV_Link::LSRV_Link(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Link>& link,
                     bool onValues)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_Link>(session), mOwner(owner) {
  put_KernelObject(link.get());
  LSRV_Remote_Cmd_Target* context = owner;
  const size_t l = mParts.Add<LSRV_Link_imp, drel::I_Link>(this, context, link);
  const size_t l2 = mParts.Add<LSRV_Link2_imp, drel::I_Link2>(this, context, link);
  if (onValues) {
    const size_t v = mParts.Add<LSRV_LinkOnValues_imp, drel::I_LinkOnValues>(this, context, link);
    const size_t s = mParts.Add<LSRV_Storage_imp, drel::I_Storage>(this, context, link);
    // v is 2 and s is 3, so the chain equals the order of adding; in the other branch storage has
    // index 2.
    mParts.put_Chain({l, l2, v, s});
  } else {
    const size_t s = mParts.Add<LSRV_Storage_imp, drel::I_Storage>(this, context, link);
    mParts.put_Chain({l, l2, s});
  }
}

LSRV_Link::~LSRV_Link() {
  LSRV_RequireKernelLock();
  try {
    Unregister();
  } catch (...) {
    // The object ends whatever the kernel answered for its name.
  }
  // Cleared after Unregister, which reads its keys from these parts.
  mParts.Clear();
}

bool LSRV_Link::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  // A row that may let the locks go (a link's flush) has the kernel's syncs made without them.
  const LSRV_RowUnlockedSyncs unlocked(get_Session(), request->get_MethodCode());
  if (mParts.Execute(request, reply)) return true;
  OnWrongRequest(request);
}

void LSRV_Link::Register() {
  const std::vector<const drel::I_Unknown*> keys = mParts.Keys();
  RegisterInterfaces("Link", mServed ? mServed->get_LinkName() : drel::String(), keys.data(), int(keys.size()));
}

void LSRV_Link::Unregister() {
  const std::vector<const drel::I_Unknown*> keys = mParts.Keys();
  UnregisterInterfaces("Link", mServed ? mServed->get_LinkName() : drel::String(), keys.data(), int(keys.size()));
}

void LSRV_Link::Rebind(const drel::smart_ptr<drel::I_Link>& link) {
  // Runs first because Unregister reads the name from mServed and the keys from mParts, and both
  // must still be those Register used.
  Unregister();
  put_KernelObject(link.get());
  mParts.Rebind(link);
  Register();
}
