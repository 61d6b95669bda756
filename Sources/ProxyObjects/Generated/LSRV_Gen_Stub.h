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

#include "LShared/Packet.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"
#include "ProxyObjects/Generated/LSRV_StubContext.h"

namespace drel {
class I_Database;
class I_Table;
class I_Field;
class I_Link;
class I_IndexStyle;
class I_Localizable;
}  // namespace drel

// The parts of a stub that do not depend on the served interface: the child-object writers.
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

 protected:
  ~LSRV_Gen_StubBase() override = default;

  // The steps the command tables give a code (BeginCommand, EndCommand of each stub).
  // Raises xConnectionError 0x82519 with right as its text when the owner database refuses
  // the session what mask stands for; nothing is asked without an owner database.
  void RequireRight(drel::luint32 mask, const char* right) { mConnection->RequireRight(mContext, mask, right); }
  // After a command changed records of database (null: nothing to do).
  void AfterDataChange(const drel::smart_ptr<drel::I_Database>& database) { mConnection->AfterDataChange(database); }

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
