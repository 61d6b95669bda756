/*
 * Asks the rights of a command, looks up its row and writes child objects into replies, leaving
 * the questions themselves and the making of remote objects to the session's stub context.
 * Dispatch calls RequireRights ahead of a handler and AfterDataChange behind one whose row changes
 * records. The Put writers share one path: a null object gives id 0, a registered one keeps its id
 * when a lookup is asked for, and otherwise the factory makes one.
 */
#include "ProxyObjects/Generated/LSRV_Gen_Stub.h"

#include <algorithm>

#include "lkernel/Database.h"
#include "lkernel/Field.h"
#include "lkernel/Localizable.h"
#include "lkernel/Privileges.h"
#include "lkernel/Table.h"
#include "ProxyObjects/Generated/LSRV_StubCodeLists.h"

// Walks the rights table instead of the bits of needs, so the table's order decides which missing
// right is reported first. A bit that has no entry in the table is not asked for.
void LSRV_StubContext::RequireRights(LSRV_Remote_Cmd_Target* owner, drel::luint32 needs) {
  for (const drel::PrivilegeRight& right : drel::kPrivilegeRights)
    if (needs & right.mask) RequireRight(owner, right.mask);
}

// Binary search, so unsorted rows would make codes vanish. lower_bound stops at the first row that
// is not below code: with rows 2, 5 and 9, code 6 lands on 9, and the equality test turns that
// into null.
const LSRV_CommandPolicy* FindPolicy(const LSRV_CommandPolicy* rows, size_t count, drel::luint32 code) {
  const LSRV_CommandPolicy* end = rows + count;
  const LSRV_CommandPolicy* row =
      std::lower_bound(rows, end, code, [](const LSRV_CommandPolicy& r, drel::luint32 c) { return r.code < c; });
  return row != end && row->code == code ? row : nullptr;
}

// A code that only changes records gives true just when flushEachDataChanges is on; one that
// unlocks gives true either way.
bool LSRV_CommandMayLetLocksGo(drel::luint32 code, bool flushEachDataChanges) {
  return drel::IsStubCode_unlocks(code) || (flushEachDataChanges && drel::IsStubCode_changes(code));
}

bool LSRV_CommandIsLongWork(drel::luint32 code) { return drel::IsStubCode_unlocks(code); }

void LSRV_Gen_StubBase::RequireRights(const LSRV_CommandPolicy* policy) {
  if (!policy || !policy->needs) return;
  if (!policy->anyOf) {
    mConnection->RequireRights(mContext, policy->needs);
    return;
  }
  // One question; the refusal names the last of the rights.
  mConnection->RequireRight(mContext, policy->needs);
}

drel::smart_ptr<drel::I_Database> LSRV_Gen_StubBase::ChangedDatabase() const { return nullptr; }

void LSRV_Gen_StubBase::AfterDataChange() { mConnection->AfterDataChange(ChangedDatabase()); }

// The count starts at 0, so a holder must have called AddRef before it calls this. The stub is
// gone once 0 is returned.
drel::luint32 LSRV_Gen_StubBase::Release() {
  drel::luint32 n = --mRefCount;
  if (n == 0) delete this;
  return n;
}

void* LSRV_Gen_StubBase::QueryInterface(drel::luint32 iid) {
  static const drel::InterfaceEntry kInterfaces[] = {
      INTERFACE_ITEM(LSRV_Gen_StubBase, drel::I_Unknown, 1),
      INTERFACE_END,
  };
  return drel::InterfaceTableQueryInterface(this, kInterfaces, iid);
}

namespace {

// The registered proxy id of object when lookUp asks for it, else 0.
drel::luint32 Registered(LSRV_StubContext* connection, const drel::I_Unknown* object, bool lookUp) {
  // The 0 of a skipped lookup and that of an unknown object mean the same to the callers: go to
  // the factory.
  return lookUp ? connection->FindProxyId(object) : 0;
}

}  // namespace

void LSRV_Gen_StubBase::PutTableProxy(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Table>& table,
                                      bool lookUp) {
  drel::luint32 id = 0;
  if (table) {
    id = Registered(mConnection, table.get(), lookUp);
    if (id == 0) id = mConnection->CreateTable(mContext, table);
  }
  reply->put_ProxyPtrParam(id);
}

void LSRV_Gen_StubBase::PutFieldProxy(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Table>& table,
                                      const drel::smart_ptr<drel::I_Field>& field, bool lookUp) {
  drel::luint32 id = 0;
  if (field) {
    id = Registered(mConnection, field.get(), lookUp);
    if (id == 0) id = mConnection->CreateField(mContext, table, field->get_Type(), field);
  }
  reply->put_ProxyPtrParam(id);
  // A reader has to test the id before it expects a type: id 0 is the end of this value.
  if (id != 0) reply->put_ULongParam(field->get_Type());
}

void LSRV_Gen_StubBase::PutLinkProxy(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Link>& link,
                                     bool lookUp) {
  drel::luint32 id = 0;
  if (link) {
    id = Registered(mConnection, link.get(), lookUp);
    if (id == 0) id = mConnection->CreateLink(mContext, link->get_Kind(), link);
  }
  reply->put_ProxyPtrParam(id);
  // Written for id 0 as well, unlike the field's type, so the value has the same two parts in both
  // cases.
  reply->put_ShortParam(link ? link->get_Kind() : drel::lint16(1));
}

void LSRV_Gen_StubBase::PutIndexStyleProxy(drel::I_PacketSnd* reply,
                                           const drel::smart_ptr<drel::I_IndexStyle>& style, bool lookUp) {
  drel::luint32 id = 0;
  if (style) {
    id = Registered(mConnection, style.get(), lookUp);
    if (id == 0) id = mConnection->CreateIndexStyle(mContext, style);
  }
  reply->put_ProxyPtrParam(id);
}

void LSRV_Gen_StubBase::PutDatabaseProxy(drel::I_PacketSnd* reply,
                                         const drel::smart_ptr<drel::I_Database>& database, bool lookUp) {
  drel::luint32 id = 0;
  if (database) {
    id = Registered(mConnection, database.get(), lookUp);
    // The factory is not given the database here, so the new remote object does not serve it yet.
    if (id == 0) id = mConnection->CreateDatabase();
  }
  reply->put_ProxyPtrParam(id);
}

void LSRV_Gen_StubBase::PutLocalizableProxy(drel::I_PacketSnd* reply,
                                            const drel::smart_ptr<drel::I_Localizable>& object, bool lookUp) {
  drel::luint32 id = 0;
  if (object) {
    id = Registered(mConnection, object.get(), lookUp);
    if (id == 0) id = mConnection->CreateReserved6();
  }
  reply->put_ProxyPtrParam(id);
}
