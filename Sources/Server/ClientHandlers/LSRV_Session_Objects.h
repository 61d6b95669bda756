// LSRV_Session_Objects: the table of one session's live remote objects: the live-proxy set
// (proxy id -> remote object) with the next id to draw, the registry of the kernel
// interfaces they serve, the session's database objects, SQL connections and report
// projects, and its current database.
//
// Locks: every operation requires the kernel lock (a request's, or the session's end's,
// which holds it too), except get_CurrentId, get_CurrentName and IsDatabaseObject, which the
// session lock alone keeps; none takes a lock.
#pragma once
#include "Server/LSRV_Locks.h"
#include <atomic>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "LShared/String.h"
#include "LShared/StubRegistry.h"

class LSRV_Database;
class LSRV_Remote_Cmd_Target;
class LSRV_SqlConnection;

class LSRV_Session_Objects {
 public:
  LSRV_Session_Objects();

  // ---- The live-proxy set.
  // Enters a remote object; returns its new proxy id: non-zero, not used by another live
  // object and never connectionId. Raises xConnectionError 0x82525 (the bound in its text)
  // when the set holds `most` objects already.
  drel::luint32 Insert(LSRV_Remote_Cmd_Target* object, drel::luint32 connectionId, drel::luint32 most) LSRV_REQUIRES(gKernelLock);
  // Removes the object (nothing when it is not there).
  void Erase(LSRV_Remote_Cmd_Target* object) LSRV_REQUIRES(gKernelLock);
  // The live object with this id, or null.
  LSRV_Remote_Cmd_Target* Find(drel::luint32 proxyId) const LSRV_REQUIRES(gKernelLock);
  // Like Find, but raises xConnectionError 0x82513 (the id in hexadecimal) for an unknown id.
  LSRV_Remote_Cmd_Target* FindOrThrow(drel::luint32 proxyId) const LSRV_REQUIRES(gKernelLock);
  // The live object registered for a kernel interface, or null.
  LSRV_Remote_Cmd_Target* FindServing(const void* kernelObject) const LSRV_REQUIRES(gKernelLock) { return Find(mStubRegistry->Find(kernelObject)); }
  drel::luint32 get_Count() const LSRV_REQUIRES(gKernelLock) { return drel::luint32(mLiveProxies.size()); }
  // The registry with one reference added.
  drel::smart_ptr<drel::StubRegistry> get_StubRegistry() const { return mStubRegistry; }

  // ---- The lists. The project list holds one reference on each entry; the database and
  // SQL-connection lists hold none (ReleaseAll deletes those objects).
  void AddProject(LSRV_Remote_Cmd_Target* project) LSRV_REQUIRES(gKernelLock);
  // Removes the first occurrence and releases the list's reference; nothing when absent.
  void RemoveProject(LSRV_Remote_Cmd_Target* project) LSRV_REQUIRES(gKernelLock);
  void ReleaseProjects() LSRV_REQUIRES(gKernelLock);
  const std::vector<LSRV_Remote_Cmd_Target*>& get_Projects() const LSRV_REQUIRES(gKernelLock) { return mProjects; }
  void AddSqlConnection(LSRV_SqlConnection* connection) LSRV_REQUIRES(gKernelLock);
  void RemoveSqlConnection(LSRV_SqlConnection* connection) LSRV_REQUIRES(gKernelLock);
  const std::vector<LSRV_SqlConnection*>& get_SqlConnections() const LSRV_REQUIRES(gKernelLock) { return mSqlConnections; }
  // Appends a database object and makes it the current database.
  void AddDatabase(LSRV_Database* database) LSRV_REQUIRES(gKernelLock);
  // Takes a database object out of the list; when it was there, there is no current
  // database any more.
  void RemoveDatabase(LSRV_Database* database) LSRV_REQUIRES(gKernelLock);
  const std::vector<LSRV_Database*>& get_Databases() const LSRV_REQUIRES(gKernelLock) { return mDatabases; }
  // Whether proxyId names one of the session's database objects: asked before a request's
  // locks, under the session lock alone (the list changes only in the session's own requests
  // and its end, which hold the session lock too).
  bool IsDatabaseObject(drel::luint32 proxyId) const;
  LSRV_Database* get_Current() const LSRV_REQUIRES(gKernelLock) { return mCurrent; }
  void put_Current(LSRV_Database* database) LSRV_REQUIRES(gKernelLock);
  // The proxy id of the current database (0 for none), set with it by the session's own
  // requests and its close: a ping reads it under the session lock alone, without the
  // kernel lock.
  drel::luint32 get_CurrentId() const { return mCurrentId.load(std::memory_order_relaxed); }
  // Copies the current database's name as its holder knows it (empty for none, or for a
  // holder without a name yet), for the ping's debug line; called at the end of every
  // locked part of the session's requests, whose own commands are what changes it.
  void NoteCurrentName() LSRV_REQUIRES(gKernelLock);
  // The copy; read by the ping under the session lock alone (it is written while the session
  // lock is held by the thread whose request it ends).
  const drel::String& get_CurrentName() const { return mCurrentName; }

  // ---- The end of the objects.
  // Releases the projects, deletes every database object and every SQL connection (whatever
  // their counts); the live-proxy set is then empty, and there is no current database.
  void ReleaseAll() LSRV_REQUIRES(gKernelLock);
  // Releases at most `most` objects (the projects, the SQL connections, then each database
  // object's children and the object itself, the newest first); true while some remain.
  // Each costs about the same, whatever the session holds besides.
  bool ReleaseBatch(size_t most) LSRV_REQUIRES(gKernelLock);

 private:
  std::unordered_map<drel::luint32, LSRV_Remote_Cmd_Target*> mLiveProxies;
  drel::luint32 mNextProxyId = 1;
  drel::smart_ptr<drel::StubRegistry> mStubRegistry;
  std::vector<LSRV_Database*> mDatabases;
  std::vector<LSRV_SqlConnection*> mSqlConnections;
  std::vector<LSRV_Remote_Cmd_Target*> mProjects;
  LSRV_Database* mCurrent = nullptr;
  std::atomic<drel::luint32> mCurrentId{0};
  drel::String mCurrentName;
};
