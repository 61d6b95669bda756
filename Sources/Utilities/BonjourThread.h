// Body of a Bonjour thread (one per successful DNS-SD registration).
#pragma once
#include <ace/config-lite.h>

// Thread body; the argument is the registration's DNS-SD service reference.
ACE_THR_FUNC_RETURN BonjourThread(void* serviceRef);
