// LSRV_ClientMap: the server's live connections by connection id, filled by the accept
// strategies and emptied by the connections' close.
//
// Locks: a change holds the server lock (taken by the caller) and takes the map's own
// lock; a reader holds either. The map's lock is taken last, around the map alone, so
// that the cancel of a connection, which takes only it, never waits for work that holds
// the server lock.
#pragma once
#include <ace/Thread_Mutex.h>

#include <map>

#include "LShared/Types.h"

class L_TP_Reactor_ClientHandler_Ex;

class LSRV_ClientMap {
 public:
  typedef std::map<drel::luint32, L_TP_Reactor_ClientHandler_Ex*> Map;

  // Requires the server lock.
  void Add(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler);
  // Removes the id's entry when it is that handler's (a handle is reused by the next
  // connection). Requires the server lock.
  void Remove(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler);
  // Whether the id's entry is that handler's. Takes only the map's lock.
  bool Holds(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler);
  // Requires the server lock.
  const Map& get_Map() const { return mMap; }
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
