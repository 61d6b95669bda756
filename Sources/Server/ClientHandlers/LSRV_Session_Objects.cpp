/*
 * Tracks the remote objects of one session from entry to teardown. Insert gives an object its id,
 * later requests resolve that id through Find or FindOrThrow, and Erase drops the entry again.
 * Beside this map stand lists with different ownership: projects are held by reference, while SQL
 * connections and databases are plain pointers that teardown deletes. ReleaseBatch does the
 * teardown in bounded steps, and ReleaseAll repeats it until nothing is left.
 */
#include "Server/ClientHandlers/LSRV_Session_Objects.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "LShared/Exceptions.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/SqlConnection/LSRV_SqlConnection.h"
#include "Server/LSRV_Locks.h"

using drel::luint32;

LSRV_Session_Objects::LSRV_Session_Objects() : mStubRegistry(new drel::StubRegistry) {}

// ---- live-proxy set

luint32 LSRV_Session_Objects::Insert(LSRV_Remote_Cmd_Target* object, luint32 connectionId, luint32 most) {
  if (mLiveProxies.size() >= most) throw drel::xConnectionError(drel::kErrTooManyObjects, drel::toString(drel::lint64(most)));
  for (;;) {
    const luint32 id = mNextProxyId++;
    // The counter wraps to 0 after the largest 32-bit id, so ids still in use can come up again
    // and are passed over. With connectionId 1, the first object skips 1 and gets 2.
    if (id == 0 || id == connectionId || mLiveProxies.count(id)) continue;
    mLiveProxies[id] = object;
    return id;
  }
}

void LSRV_Session_Objects::Erase(LSRV_Remote_Cmd_Target* object) {
  auto it = mLiveProxies.find(object->get_ProxyID());
  // The pointer is compared as well as the id, so an object that was never entered cannot remove
  // another one stored under the same id.
  if (it != mLiveProxies.end() && it->second == object) mLiveProxies.erase(it);
}

LSRV_Remote_Cmd_Target* LSRV_Session_Objects::Find(luint32 proxyId) const {
  auto it = mLiveProxies.find(proxyId);
  return it == mLiveProxies.end() ? nullptr : it->second;
}

LSRV_Remote_Cmd_Target* LSRV_Session_Objects::FindOrThrow(luint32 proxyId) const {
  LSRV_Remote_Cmd_Target* object = Find(proxyId);
  if (!object) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", proxyId);
    throw drel::xConnectionError(drel::kErrUnknownObject, drel::String(text));
  }
  return object;
}

// ---- lists

void LSRV_Session_Objects::AddProject(LSRV_Remote_Cmd_Target* project) {
  LSRV_RequireKernelLock();
  project->AddRef();
  mProjects.push_back(project);
}

void LSRV_Session_Objects::RemoveProject(LSRV_Remote_Cmd_Target* project) {
  LSRV_RequireKernelLock();
  auto it = std::find(mProjects.begin(), mProjects.end(), project);
  if (it == mProjects.end()) return;
  // The entry goes before the reference: Release may destroy the project, and the list must not
  // still point at it then.
  mProjects.erase(it);
  project->Release();
}

void LSRV_Session_Objects::ReleaseProjects() {
  while (!mProjects.empty()) RemoveProject(mProjects.front());
}

void LSRV_Session_Objects::AddSqlConnection(LSRV_SqlConnection* connection) {
  LSRV_RequireKernelLock();
  mSqlConnections.push_back(connection);
}

void LSRV_Session_Objects::RemoveSqlConnection(LSRV_SqlConnection* connection) {
  LSRV_RequireKernelLock();
  // From the end: the session's end deletes the newest first.
  auto it = std::find(mSqlConnections.rbegin(), mSqlConnections.rend(), connection);
  // The base() of a reverse iterator points one element past the match, so the iterator is
  // advanced first to erase the match itself.
  if (it != mSqlConnections.rend()) mSqlConnections.erase(std::next(it).base());
}

void LSRV_Session_Objects::AddDatabase(LSRV_Database* database) {
  LSRV_RequireKernelLock();
  mDatabases.push_back(database);
  put_Current(database);
}

void LSRV_Session_Objects::RemoveDatabase(LSRV_Database* database) {
  auto it = std::find(mDatabases.rbegin(), mDatabases.rend(), database);
  if (it == mDatabases.rend()) return;
  mDatabases.erase(std::next(it).base());
  put_Current(nullptr);
}

bool LSRV_Session_Objects::IsDatabaseObject(luint32 proxyId) const {
  return std::any_of(mDatabases.begin(), mDatabases.end(),
                     [proxyId](const LSRV_Database* database) { return database->get_ProxyID() == proxyId; });
}

void LSRV_Session_Objects::put_Current(LSRV_Database* database) {
  mCurrent = database;
  // The id is copied here so that its readers need not touch the database object.
  mCurrentId.store(database ? database->get_ProxyID() : 0, std::memory_order_relaxed);
}

void LSRV_Session_Objects::NoteCurrentName() {
  LSRV_RequireKernelLock();
  LSRV_Database_wrap* holder = mCurrent ? mCurrent->KernelObject() : nullptr;
  const drel::String& name = holder ? holder->get_DatabaseName() : drel::String();
  if (!(name == mCurrentName)) mCurrentName = name;
}

// ---- the end of the objects

void LSRV_Session_Objects::ReleaseAll() {
  LSRV_RequireKernelLock();
  while (ReleaseBatch(~size_t(0))) {
  }
  put_Current(nullptr);
}

// One allowance covers all three lists: with most = 3, two projects and two SQL connections, a
// call releases both projects and one connection, then returns true.
bool LSRV_Session_Objects::ReleaseBatch(size_t most) {
  LSRV_RequireKernelLock();
  for (; most > 0 && !mProjects.empty(); --most) RemoveProject(mProjects.back());
  // SQL connections before the database objects, whose close would tell each of them. Each
  // destructor takes its object out of its list; one that does not is taken out here, so
  // the loops always end.
  for (; most > 0 && !mSqlConnections.empty(); --most) {
    LSRV_SqlConnection* last = mSqlConnections.back();
    delete last;
    if (!mSqlConnections.empty() && mSqlConnections.back() == last) mSqlConnections.pop_back();
  }
  while (most > 0 && !mDatabases.empty()) {
    LSRV_Database* last = mDatabases.back();
    // A true result or a spent allowance leaves the database in the list, so the next batch
    // resumes with the same one.
    if (last->DeleteChildrenInSteps(&most) || most == 0) break;
    delete last;
    --most;
    if (!mDatabases.empty() && mDatabases.back() == last) mDatabases.pop_back();
  }
  if (mDatabases.empty()) put_Current(nullptr);
  return !(mProjects.empty() && mSqlConnections.empty() && mDatabases.empty());
}
