#include "Utilities/SchedulerThread.h"

// No events are run yet: the thread ends at once.
ACE_THR_FUNC_RETURN SchedulerThread(void*) { return 0; }
