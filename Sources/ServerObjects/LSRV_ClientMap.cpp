/*
 * Keeps raw handler pointers by id, each access under a scoped guard; where the guard cannot be
 * taken, the method returns at once with its empty result and the map untouched.
 */
#include "ServerObjects/LSRV_ClientMap.h"

#include <ace/Guard_T.h>

#include "Server/L_TP_Reactor_ClientHandler.h"

using drel::luint32;

void LSRV_ClientMap::Add(luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) {
  ACE_GUARD(ACE_Thread_Mutex, guard, mLock);
  // Replaces an entry already there: after Add(7, A) and Add(7, B), Remove(7, A) finds B and
  // leaves it.
  mMap[connectionId] = handler;
}

void LSRV_ClientMap::Remove(luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) {
  ACE_GUARD(ACE_Thread_Mutex, guard, mLock);
  auto it = mMap.find(connectionId);
  if (it != mMap.end() && it->second == handler) {
    mMap.erase(it);
  }
}

LSRV_ClientMap::Map LSRV_ClientMap::get_Map() {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, mLock, Map());
  return mMap;
}

bool LSRV_ClientMap::Holds(luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, mLock, false);
  const auto it = mMap.find(connectionId);
  return it != mMap.end() && it->second == handler;
}

bool LSRV_ClientMap::Cancel(luint32 connectionId) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, mLock, false);
  const auto it = mMap.find(connectionId);
  if (it == mMap.end()) return false;
  it->second->Cancel();
  return true;
}

L_TP_Reactor_ClientHandler_Ex* LSRV_ClientMap::Find(luint32 connectionId) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, mLock, nullptr);
  const auto it = mMap.find(connectionId);
  // The map's lock ends with this return; from then on only a server lock held by the caller keeps
  // the handler from leaving.
  return it == mMap.end() ? nullptr : it->second;
}
