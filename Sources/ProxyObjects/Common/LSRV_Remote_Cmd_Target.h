// LSRV_Remote_Cmd_Target: base of every remote object, the server-side proxy of one kernel
// object that a client addresses by its proxy id.
//
// The object enters its session's live-proxy set at the end of this base's construction
// (which draws its proxy id) and leaves it at the start of this base's destruction, so a
// request naming the id reaches the object exactly while it lives. The session holds no
// reference on it; its owner's lists decide its end (the session's release of its objects,
// the database object's child arrays).
//
// Concrete remote objects (databases, tables, fields, cursors, SQL connections, projects,
// reports) derive from LSRV_Remote_Cmd_Target_Ex<I>, answer ExecuteCommand from their own
// codes and then their command parts in their fixed order, and end the chain with
// OnWrongRequest.
//
// Threads: constructed, used and destroyed on the thread serving one of the session's
// requests (or its clean-up), with the kernel lock held.
#pragma once
#include <ace/Guard_T.h>

#include <functional>
#include <memory>

#include "LShared/Exceptions.h"
#include "LShared/Packet.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"
#include "ProxyObjects/Generated/LSRV_StubContext.h"
#include "Server/LSRV_Locks.h"

class LSRV_ObjectSession;
class LSRV_Database;
class LSRV_Encryptable_imp;

LSRV_Lock& GetKernelMutex();

namespace drel {
// The foundation's interface of remote objects.
class I_RemoteProxy : public I_Unknown {
 public:
  static const luint32 kIID = 1802;
};
}  // namespace drel

// The base is also the context of the generated stubs it builds as its command parts: it
// answers them from its session (live-proxy set, registry, proxy factory). Its stubs never
// outlive it.
class LSRV_Remote_Cmd_Target : public drel::Unknown_Imp<drel::I_RemoteProxy>, public LSRV_StubContext {
 public:
  // Enters the session's live-proxy set (the proxy id is drawn there). Requires the kernel
  // lock. The session must outlive the object.
  explicit LSRV_Remote_Cmd_Target(LSRV_ObjectSession* session);
  // Leaves the live-proxy set. Requires the kernel lock.
  ~LSRV_Remote_Cmd_Target() override;

  // 1802 (drel::I_RemoteProxy): the object itself, no reference added; null for other ids.
  void* QueryInterface(drel::luint32 iid) override;

  // The kernel object this proxy stands for, with a reference; null for objects without one.
  virtual drel::smart_ptr<drel::I_Unknown> get_KernelObject() = 0;
  // The kernel object a stub is given for this object's proxy id when it asks for the
  // interface iid (LSRV_StubContext::ResolveKernelObject): get_KernelObject, but where a kind
  // serves that interface by another kernel object.
  virtual drel::smart_ptr<drel::I_Unknown> get_KernelObjectFor(drel::luint32 iid) { return get_KernelObject(); }
  // Executes one request addressed to this object and writes its reply. Returns true when a
  // part took the method code; raises drel::xException for a refused request (the request
  // loop answers it with an error reply) and "Wrong request" when no part takes the code.
  // Requires the session, server and kernel locks (the request loop holds them).
  virtual bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) = 0;
  virtual bool IsSpecial() { return false; }
  // The database remote object this object belongs to (its privileges and date format apply
  // to the request); null for objects without one.
  virtual LSRV_Database* get_OwnerDatabase() = 0;
  // A child of this object (a cursor of a database) that ends by its own command leaves this
  // object's lists; nothing for an object without such lists.
  virtual void ForgetChild(LSRV_Remote_Cmd_Target* child) {}
  // The encryption part of this object (a database, table or field object), or null.
  virtual LSRV_Encryptable_imp* get_EncryptionPart() const { return nullptr; }
  // Raises unless this is an open database object whose file no one else uses (what a
  // change of its encryption, which rewrites the file, needs): xConnectionError 0x82517 with
  // the database's name when it is not open, xEncryptionError when it is shared. An object of
  // another kind is no open database: the not-open error without a name.
  virtual void RequireSoleOpenUse() const;
  // Runs rewrite, the kernel call that writes this open database's file anew (a change of
  // its encryption, after RequireSoleOpenUse), with the kernel's syncs of the new file made
  // with the server and kernel locks let go while the database is marked as being replaced
  // (LSRV_Database_wrap::get_BeingReplaced), a database of the registry's only (a report
  // project's own among them, whose file keeps the project's extension); an object of
  // another kind with them held. Requires the kernel lock, in the locked part of a request
  // whose row may let the locks go.
  virtual void RewriteOwnFile(const std::function<void()>& rewrite) { rewrite(); }
  virtual drel::lint32 put_Value8(drel::lint32 v) { return mValue8 = v; }
  virtual drel::lint32 put_Value9(drel::lint32 v) { return mValue9 = v; }
  virtual drel::lint32 get_Value9() { return mValue9; }

  // A child object whose kernel object a copy into its database took away (CloneDB into
  // it, LoadDump over it) keeps its proxy id: from then on every request to it is answered
  // with why, which names what is gone, until a later copy or open brings a kernel object of
  // its name back (Revive). It ends with its owner, as every child does. A table marks its
  // field objects gone with it.
  virtual void MarkGone(const drel::xException& why) { mGone.reset(new drel::xException(why)); }
  void Revive() { mGone.reset(); }
  bool IsGone() const { return mGone != nullptr; }
  // Raises the error MarkGone gave, if any: the request loop's check before ExecuteCommand.
  void RequireNotGone() const {
    if (mGone) throw *mGone;
  }

  drel::luint32 get_ProxyID() const { return mProxyID; }
  LSRV_ObjectSession* get_Session() const { return mSession; }
  // ---- LSRV_StubContext, on behalf of the session.
  // The session's connection id, the %d of "(UID %d)".
  drel::luint32 get_UID() const override;
  drel::smart_ptr<drel::I_Unknown> ResolveKernelObject(drel::luint32 proxyId, drel::luint32 iid) override;
  drel::I_ProxyResolver* get_ProxyResolver() override;
  drel::luint32 FindProxyId(const drel::I_Unknown* kernelInterface) override;
  // A database object found in no registry joins the session's database list; the current
  // database stays as it was.
  drel::luint32 CreateDatabase() override;
  drel::luint32 CreateTable(LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Table>& table) override;
  drel::luint32 CreateField(LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Table>& table,
                            drel::luint32 fieldType, const drel::smart_ptr<drel::I_Field>& field) override;
  drel::luint32 CreateLink(LSRV_Remote_Cmd_Target* owner, drel::lint16 kind,
                           const drel::smart_ptr<drel::I_Link>& link) override;
  drel::luint32 CreateIndexStyle(LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_IndexStyle>& style) override;
  drel::luint32 CreateReserved6() override { return 0; }
  void RunWithoutGlobalLocks(const std::function<void()>& work) override;
  // The owner database's HasPrivilege; the session's server for the flush and the system
  // database.
  void RequireRight(LSRV_Remote_Cmd_Target* owner, drel::luint32 mask) override;
  void AfterDataChange(const drel::smart_ptr<drel::I_Database>& database) override;

 protected:
  // Logs "ERROR: Wrong request" and raises drel::xFeatureError 0xA000 with the request's
  // method code as text. Never returns.
  [[noreturn]] void OnWrongRequest(drel::I_PacketRcv* request);
  // Opens the bare OK reply of a request (drel::InitOkReply).
  static void OpenOkReply(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);

  // Registration of served kernel interfaces in the session's drel::StubRegistry: each
  // non-null interface is entered under this object's id unless an entry is there already
  // (the first registration wins), then the debug line "<kind> '<name>' remoteID <id>
  // registered." Unregister erases the keys whatever id they hold. Require the kernel lock.
  void RegisterInterfaces(const char* kind, const drel::String& name, const drel::I_Unknown* const* interfaces,
                          int count);
  void UnregisterInterfaces(const char* kind, const drel::String& name, const drel::I_Unknown* const* interfaces,
                            int count);

 private:
  LSRV_ObjectSession* mSession;
  drel::lint32 mValue8 = -1;
  drel::lint32 mValue9 = 0;
  drel::luint32 mProxyID = 0;
  std::unique_ptr<drel::xException> mGone;
};

// The layer of a remote object that serves the kernel interface I (for a database proxy:
// its LSRV_Database_wrap holder). The served object is not counted here; the object's
// command parts hold the counted references.
template <class I>
class LSRV_Remote_Cmd_Target_Ex : public LSRV_Remote_Cmd_Target {
 public:
  explicit LSRV_Remote_Cmd_Target_Ex(LSRV_ObjectSession* session) : LSRV_Remote_Cmd_Target(session) {}

  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return nullptr; }
  LSRV_Database* get_OwnerDatabase() override { return nullptr; }
  // Stores the kernel lock and the object; takes no reference.
  virtual void put_KernelObject(I* object) {
    mKernelLock = &GetKernelMutex();
    mServed = object;
  }
  // The served object, without a reference.
  I* KernelObject() const { return mServed; }

 protected:
  LSRV_Lock* mKernelLock = &GetKernelMutex();
  I* mServed = nullptr;
};

// The served object reached by a handler that requires the kernel lock: made only while
// the calling thread holds lock (the request's; it ends the process otherwise).
template <class I>
class LockedKernelPtr {
 public:
  LockedKernelPtr(LSRV_Lock& lock, I* object) : mObject(object) {
    LSRV_RequireHeld(lock, "a command reaches its kernel object without the kernel lock");
  }
  I* operator->() const { return mObject; }
  I* get() const { return mObject; }

 private:
  I* mObject;
};
