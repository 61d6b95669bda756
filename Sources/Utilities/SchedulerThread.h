// Body of the scheduler thread (spawned by LSRV_Server::StartScheduler).
#pragma once
#include <ace/config-lite.h>

// Thread body, no argument; returns when the server stops or restarts.
ACE_THR_FUNC_RETURN SchedulerThread(void* unused);
