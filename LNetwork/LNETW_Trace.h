// The info-level "SND: ..." trace lines of the stream and packet writers.
#pragma once
#include <ace/Log_Msg.h>

#include <string>
#include <string_view>

namespace drel {
namespace wire {

// True when lines of the priority would be logged on this thread; callers test it before
// they format a line.
inline bool LogEnabled(ACE_Log_Priority priority) { return ACE_LOG_MSG->log_priority_enabled(priority) != 0; }

// True when info lines would be logged on this thread; writers test it before they format.
inline bool TraceEnabled() { return LogEnabled(LM_INFO); }

// Text for a log line with what stands between single quotes replaced by "***" ('abc' ->
// '***'; a quote that is not closed hides the rest): statements, and messages that quote
// them, may carry secrets. UTF-8 in and out (a quote is never part of another character).
std::string MaskQuotedLiterals(std::string_view utf8);

}  // namespace wire
}  // namespace drel
