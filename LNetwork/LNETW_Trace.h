// The info-level "SND: ..." trace lines of the stream and packet writers.
#pragma once
#include <ace/Log_Msg.h>

namespace drel {
namespace wire {

// True when info lines would be logged on this thread; writers test it before they format.
inline bool TraceEnabled() { return ACE_LOG_MSG->log_priority_enabled(LM_INFO) != 0; }

}  // namespace wire
}  // namespace drel
