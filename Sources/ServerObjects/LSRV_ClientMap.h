// LSRV_ClientMap: the server's live connections by connection id, filled by the accept
// strategies and emptied by the connections' close.
//
// Locks: the map's own lock, taken last and around the map alone, guards every use of the
// map. An entry comes in with that lock alone: the accept, on a reactor thread, waits for no
// work that holds the server lock. An entry leaves only with the server lock held as well
// (taken by the caller), so that a thread holding the server lock may use the handlers of a
// copy of the map (get_Map) until it lets that lock go: none of them is closed meanwhile. The
// cancel of a connection takes only the map's lock, so it never waits for work that holds
// the server lock.
#pragma once
#include <ace/Thread_Mutex.h>

#include <map>

#include "LShared/Types.h"

class L_TP_Reactor_ClientHandler_Ex;

class LSRV_ClientMap {
 public:
  typedef std::map<drel::luint32, L_TP_Reactor_ClientHandler_Ex*> Map;

  // Takes only the map's lock.
  void Add(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler);
  // Removes the id's entry when it is that handler's (a handle is reused by the next
  // connection). Requires the server lock.
  void Remove(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler);
  // Whether the id's entry is that handler's. Takes only the map's lock.
  bool Holds(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler);
  // A copy of the map, taken under the map's lock. Its handlers stay valid while the caller
  // holds the server lock (none leaves the map meanwhile); a new connection may come in.
  Map get_Map();
  // Cancels the connection of the id (L_TP_Reactor_ClientHandler_Ex::Cancel) with the
  // map's lock held, so that it cannot leave the map and close its socket meanwhile;
  // false when there is none. Takes only the map's lock.
  bool Cancel(drel::luint32 connectionId);
  // The id's handler now, null when none. Takes only the map's lock.
  L_TP_Reactor_ClientHandler_Ex* Find(drel::luint32 connectionId);

 private:
  Map mMap;
  ACE_Thread_Mutex mLock;
};
