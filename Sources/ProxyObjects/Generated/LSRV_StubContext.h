// LSRV_StubContext: what a generated command stub needs of its session, and nothing more.
//
// The session (through the remote-object base, on behalf of its LSRV_ObjectSession) implements it
// and hands it to every stub it builds; the stubs never see the session's containers, the
// proxy factory or the socket streams themselves. Every operation is called in a locked part
// of the session's requests, with the server and kernel locks held by the thread that runs
// it: the session's own thread, which holds the session lock too, or another session's that
// runs the queue meanwhile (LSRV_Combiner). The stub handler asserts the kernel lock.
#pragma once
#include <functional>

#include "LShared/Types.h"
#include "LShared/Unknown.h"

// The owner database (the database remote object) is passed on as its remote-object base:
// the stubs hand it to the factory unchanged and never use it.
class LSRV_Remote_Cmd_Target;

namespace drel {
class I_Database;
class I_ProxyResolver;
class I_Table;
class I_Field;
class I_Link;
class I_IndexStyle;
}  // namespace drel

class LSRV_StubContext {
 public:
  virtual ~LSRV_StubContext() = default;

  // The session's connection id, the %d of "(UID %d)".
  virtual drel::luint32 get_UID() const = 0;

  // An incoming proxy id: the remote object of that id in the session's live-proxy set and
  // its served kernel object (get_KernelObject), with a reference added, or null when it
  // serves none. For iid 401 (drel::I_Database) a database remote object gives the base
  // database it serves (the kernel object of its database stub), not its holder. The stub
  // asks the result for iid itself. Raises xConnectionError 0x82513 with the id in hex as
  // its text when the id is not in the set (0 included).
  virtual drel::smart_ptr<drel::I_Unknown> ResolveKernelObject(drel::luint32 proxyId, drel::luint32 iid) = 0;

  // The resolver the compound codecs use for the proxy ids inside property containers and
  // sort orders (the same live-proxy set). Owned by the session.
  virtual drel::I_ProxyResolver* get_ProxyResolver() = 0;

  // The session's drel::StubRegistry: the proxy id registered for the address of this
  // kernel interface, 0 when none is.
  virtual drel::luint32 FindProxyId(const drel::I_Unknown* kernelInterface) = 0;

  // The proxy factory (LSRV_Protocol_Factory_2_0), read under the session lock and called
  // after releasing it. Each makes the remote object of a kernel object that is not null
  // and answers its proxy id; the factory registers and lists it as its kinds require.
  // A new database remote object attached to no open database, not registered.
  virtual drel::luint32 CreateDatabase() = 0;
  virtual drel::luint32 CreateTable(LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Table>& table) = 0;
  // Raises (0x82513) when the table has no live remote object carrying a table part; then
  // no field object is made.
  virtual drel::luint32 CreateField(LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Table>& table,
                                    drel::luint32 fieldType, const drel::smart_ptr<drel::I_Field>& field) = 0;
  // kind is the link's get_Kind: 0 an object-pointer remote object, 3 a link on values,
  // any other a plain link.
  virtual drel::luint32 CreateLink(LSRV_Remote_Cmd_Target* owner, drel::lint16 kind, const drel::smart_ptr<drel::I_Link>& link) = 0;
  virtual drel::luint32 CreateIndexStyle(LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_IndexStyle>& style) = 0;
  // Raises xConnectionError 0x82519 with the word of mask's last right (drel::PrivilegeWord)
  // when owner (the owner database of a stub; nothing is asked for null) refuses the
  // session's user what any bit of mask stands for: the same question and refusal as the
  // kernel's own check of the acting client.
  virtual void RequireRight(LSRV_Remote_Cmd_Target* owner, drel::luint32 mask) = 0;
  // RequireRight for every right of needs (the record-right bits of lkernel/Privileges.h), one
  // at a time in the order READ, INSERT, UPDATE, DELETE: the refusal names the first one
  // missing. Nothing for 0.
  void RequireRights(LSRV_Remote_Cmd_Target* owner, drel::luint32 needs);
  // After a command changed records of database: wakes the scheduler when it is the system
  // database, then flushes it when FlushEachDataChanges is on (a failed flush raises, and
  // the command answers with that error instead of its reply). Nothing for null.
  virtual void AfterDataChange(const drel::smart_ptr<drel::I_Database>& database) = 0;
  // Runs work with the server and kernel locks let go and taken back after it, also when it
  // raises (LSRV_ObjectSession::RunWithoutGlobalLocks: the session lock stays held): for a
  // row that may let the locks go, the read of its own temporary file into its reply. work
  // touches no kernel object.
  virtual void RunWithoutGlobalLocks(const std::function<void()>& work) = 0;

  // Makes nothing: the parent of a localizable object travels as 0.
  virtual drel::luint32 CreateReserved6() = 0;
};
