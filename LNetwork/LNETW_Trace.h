// The info-level "SND: ..." trace lines of the stream and packet writers.
#pragma once
#include <ace/Log_Msg.h>

#include <string>
#include <string_view>

namespace drel {
namespace wire {

// True when info lines would be logged on this thread; writers test it before they format.
inline bool TraceEnabled() { return ACE_LOG_MSG->log_priority_enabled(LM_INFO) != 0; }

// Text for a log line with what stands between single quotes replaced by "***" ('abc' ->
// '***'; a quote that is not closed hides the rest): statements, and messages that quote
// them, may carry secrets. UTF-8 in and out (a quote is never part of another character).
std::string MaskQuotedLiterals(std::string_view utf8);

}  // namespace wire
}  // namespace drel
