// LSRV_ServerServices: the server's services beside its ports: the DNS-SD registrations of
// the ports, each with its Bonjour thread, and the scheduler thread with its schedule lock.
//
// Locks: every operation requires the server lock. The waits for the services' threads run
// with every level of it let go (through the server's unlocked runner), since those
// threads take it on their way (their log set-up). The schedule lock is taken only by the
// scheduler thread, before the kernel lock.
#pragma once
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Manager.h>

#include "ServerObjects/LSRV_ServerSettings.h"
#include "Utilities/LSRV_Bonjour.h"

class L_Server_Base;

class LSRV_ServerServices {
 public:
  // server: whose ports are registered and whose log settings the services' threads take;
  // withoutServerLock runs its argument with every level of the server lock let go.
  LSRV_ServerServices(L_Server_Base& server, LSRV_Bonjour_Registrations::UnlockedWait withoutServerLock);

  // Registers the open ports under the settings' Bonjour names.
  void RegisterBonjourServices(const LSRV_ServerSettings& settings);
  void UnregisterBonjourService();
  // Starts the scheduler thread when ScheduleEnable is set.
  void StartScheduler(const LSRV_ServerSettings& settings);
  // Asks the scheduler thread to end and waits for it.
  void StopScheduler();
  ACE_Recursive_Thread_Mutex& get_ScheduleLock() { return mSchedulerLock; }

 private:
  L_Server_Base& mServer;
  LSRV_Bonjour_Registrations::UnlockedWait mWithoutServerLock;
  LSRV_Bonjour_Registrations mBonjour;
  ACE_Recursive_Thread_Mutex mSchedulerLock;
  ACE_Thread_Manager* mSchedulerThreadManager = nullptr;
};
