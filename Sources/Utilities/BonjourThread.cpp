#include "Utilities/BonjourThread.h"

// No DNS-SD processing yet: the thread ends at once.
ACE_THR_FUNC_RETURN BonjourThread(void*) { return 0; }
