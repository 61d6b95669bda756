// LSRV_Gen_Stub<I>: what every generated command stub shares.
//
// A stub serves one kernel interface I for one remote object of one session: the session's
// stub context, the owner database (the context value, handed unchanged to the proxy
// factory for every child object) and a counted reference to the served kernel object.
// The generated class adds ExecuteCommand and one handler per method code. Stubs are used
// only under the kernel lock (in their session's requests' locked parts, or its clean-up),
// so the count is plain.
#pragma once
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include "Server/LSRV_Locks.h"

#include <string>

#include "LNETW_Packet.h"
#include "LShared/Packet.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"
#include "ProxyObjects/Generated/LSRV_CommandEnd.h"
#include "ProxyObjects/Generated/LSRV_StubContext.h"

namespace drel {
class I_Database;
class I_Table;
class I_Field;
class I_Link;
class I_IndexStyle;
class I_Localizable;
}  // namespace drel

// What a command's row says besides its wire form: the rights it needs (the kNeeds bits of
// LSRV_StubCodeLists.h: all of them, or with anyOf one of them), whether it changes records
// (the after-change step follows it) and whether it may let the locks go while it runs (it
// runs on its own session's thread then, LSRV_CommandMayLetLocksGo). The same for a code
// that a generated handler serves and for one that a hand-written part takes.
struct LSRV_CommandPolicy {
  drel::luint32 code;
  drel::luint32 needs;
  bool anyOf;
  bool changes;
  bool unlocks;
};

// The release, which every kind of object answers with this code: its row is its kind's
// alone, in no code list (LSRV_StubCodeLists.h), so the lists' answers below leave it out.
const drel::luint32 kReleaseCode = 0x0000000C;

// The row of code among count rows sorted by code, or null.
const LSRV_CommandPolicy* FindPolicy(const LSRV_CommandPolicy* rows, size_t count, drel::luint32 code);

// Whether a request of this method code, to any kind of remote object, may let the server
// and kernel locks go while it runs: its row says so (a key's derivation, a render, a
// flush, a dump, a new database's files, a file that the request or its reply carries), or
// it changes records and flushEachDataChanges syncs after each change. Such a request's
// locked part runs on its own session's thread. A code of another object that only has the
// same number costs nothing but that. Needs no lock.
bool LSRV_CommandMayLetLocksGo(drel::luint32 code, bool flushEachDataChanges);
// Whether the work of such a code without the locks may be long (its row says unlocks): a
// key's derivation, a render, a dump, a flush, a new database's files, a file the request or
// its reply carries; not a change's sync.
bool LSRV_CommandIsLongWork(drel::luint32 code);

// The parts of a stub that do not depend on the served interface: the one dispatch of the
// command rows and the child-object writers.
class LSRV_Gen_StubBase : public drel::I_Unknown {
 public:
  LSRV_Gen_StubBase(LSRV_StubContext* connection, LSRV_Remote_Cmd_Target* context)
      : mConnection(connection), mContext(context) {}

  drel::luint32 AddRef() override { return ++mRefCount; }
  drel::luint32 Release() override;
  // Interface id 1 (this stub's I_Unknown) only; no reference added.
  void* QueryInterface(drel::luint32 iid) override;

  // True when the stub executed the request's method code; false when the code has no
  // handler here (the reply is then untouched).
  virtual bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) = 0;

  LSRV_StubContext* get_Connection() const { return mConnection; }
  LSRV_Remote_Cmd_Target* get_Context() const { return mContext; }

  // The policy of code's row in this stub's command table; null when the row asks nothing
  // (or there is no row).
  virtual const LSRV_CommandPolicy* PolicyOf(drel::luint32 code) const = 0;

  // The one dispatch of a command row, for the generated handlers and the hand-written parts
  // alike: asks the rights code's row needs of the owner database (refused: xConnectionError
  // 0x82519 with the right's word, before run reads anything), runs run, and after a row
  // that changes records the after-change step (for the database ChangedDatabase names),
  // before the reply leaves: a failed flush answers with its error instead. A command that
  // leaves its rest for later has the step follow that rest (LSRV_CommandEnd). The stub may
  // be gone once run returns (a release of its object) when the row changes nothing.
  // Requires the kernel lock.
  template <class Run>
  void Dispatch(drel::luint32 code, Run&& run) {
    const LSRV_CommandPolicy* policy = PolicyOf(code);
    RequireRights(policy);
    if (!policy || !policy->changes) {
      run();
      return;
    }
    LSRV_CommandEnd end([this] { AfterDataChange(); });
    run();
    end.Finish();
  }

 protected:
  ~LSRV_Gen_StubBase() override = default;

  // The database a change through the served object changed; null when the stub serves
  // none (or a statement's runner takes the step itself).
  virtual drel::smart_ptr<drel::I_Database> ChangedDatabase() const;
  // Raises as Dispatch when the owner database refuses a right policy needs; nothing for
  // null or no owner database.
  void RequireRights(const LSRV_CommandPolicy* policy);
  // The after-change step for the database ChangedDatabase names.
  void AfterDataChange();

  // Child objects after the reply is opened. lookUp: the session's registry first, then
  // the factory; otherwise (a new kernel object) the factory at once. A null object is
  // proxy id 0 and no factory call. Require the kernel lock.
  void PutTableProxy(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Table>& table, bool lookUp)
      LSRV_REQUIRES(gKernelLock);
  // Then the field's get_Type as u32 when the id is not 0. table: the field's table, this
  // stub's served table.
  void PutFieldProxy(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Table>& table,
                     const drel::smart_ptr<drel::I_Field>& field, bool lookUp);
  // Then the link's get_Kind as i16, 1 when there is no link.
  void PutLinkProxy(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Link>& link, bool lookUp);
  void PutIndexStyleProxy(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_IndexStyle>& style, bool lookUp);
  // A database the registry does not hold becomes a new database remote object attached to
  // no open database.
  void PutDatabaseProxy(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Database>& database, bool lookUp);
  // The parent of a localizable object: the registered proxy id; one that no remote object
  // of the session serves travels as 0 (the factory makes nothing for it).
  void PutLocalizableProxy(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Localizable>& object, bool lookUp);

  drel::luint32 mRefCount = 0;
  LSRV_StubContext* mConnection;  // not counted: the session outlives its stubs
  LSRV_Remote_Cmd_Target* mContext;        // not counted; passed on, never called here
};

template <class I>
class LSRV_Gen_Stub : public LSRV_Gen_StubBase {
 public:
  LSRV_Gen_Stub(LSRV_StubContext* connection, drel::smart_ptr<I> kernel, LSRV_Remote_Cmd_Target* context)
      : LSRV_Gen_StubBase(connection, context), mKernel(std::move(kernel)) {}

  // Replaces the served kernel object (null allowed); commands that follow act on the new
  // one under the same proxy id. Requires the kernel lock.
  void put_KernelObject(drel::smart_ptr<I> kernel) { mKernel = std::move(kernel); }
  const drel::smart_ptr<I>& get_KernelObject() const { return mKernel; }

 protected:
  drel::smart_ptr<I> mKernel;
};
