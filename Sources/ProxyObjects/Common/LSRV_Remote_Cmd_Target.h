// LSRV_Remote_Cmd_Target: base of every remote object, the server-side proxy of one kernel
// object that a client addresses by its proxy id.
//
// The object enters its session's live-proxy set at the end of this base's construction
// (which draws its proxy id) and leaves it at the start of this base's destruction, so a
// request naming the id reaches the object exactly while it lives. The session holds no
// reference on it; its own lists decide its end (LSRV_Client_Handler::ReleaseObjects).
//
// Concrete remote objects (databases, tables, fields, cursors, SQL connections, projects,
// reports) derive from it, answer ExecuteCommand from their command parts in their own order
// and end the chain with OnWrongRequest.
//
// Threads: constructed, used and destroyed on the thread serving one of the session's
// requests (or its clean-up), with the kernel lock held.
#pragma once
#include "LShared/Packet.h"
#include "LShared/Unknown.h"

class LSRV_Client_Handler;
class LSRV_Remote_Cmd_Target;
// The remote object of a database; the owner database of the objects that belong to it.
typedef LSRV_Remote_Cmd_Target LSRV_Database;

class LSRV_Remote_Cmd_Target : public drel::Unknown_Imp<drel::I_Unknown> {
 public:
  // Enters the session's live-proxy set (the proxy id is drawn there). Requires the kernel
  // lock. The session must outlive the object.
  explicit LSRV_Remote_Cmd_Target(LSRV_Client_Handler* session);
  // Leaves the live-proxy set. Requires the kernel lock.
  ~LSRV_Remote_Cmd_Target() override;

  void* QueryInterface(drel::luint32) override { return nullptr; }

  // The kernel object this proxy stands for, with a reference; null for objects without one.
  virtual drel::smart_ptr<drel::I_Unknown> get_KernelObject() = 0;
  // Executes one request addressed to this object and writes its reply. Returns true when a
  // part took the method code; raises drel::xException for a refused request (the request
  // loop answers it with an error reply) and "Wrong request" when no part takes the code.
  // Requires the session, server and kernel locks (the request loop holds them).
  virtual bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) = 0;
  // The database remote object this object belongs to (its privileges and date format apply
  // to the request); null for objects without one.
  virtual LSRV_Database* get_OwnerDatabase() = 0;

  drel::luint32 get_ProxyID() const { return mProxyID; }
  LSRV_Client_Handler* get_Session() const { return mSession; }

 protected:
  // Raises the "Wrong request" error (drel::xFeatureError 0xA000) for the request's code.
  [[noreturn]] void OnWrongRequest(drel::I_PacketRcv* request);

 private:
  LSRV_Client_Handler* mSession;
  drel::luint32 mProxyID = 0;
};
