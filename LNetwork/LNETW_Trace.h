// The server's log lines: the one test of a level, the writer of the prefixed lines, the
// info-level "SND: ..." trace lines of the stream and packet writers, and the forms in which
// client texts may stand in any log line.
#pragma once
#include <ace/Log_Msg.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "LShared/String.h"

namespace drel {
namespace wire {

// True when lines of the priority would be logged on this thread: the one way to ask. A
// caller whose arguments cost something to build (a LogText, a masked statement) tests it
// before it builds them.
inline bool LogEnabled(ACE_Log_Priority priority) { return ACE_LOG_MSG->log_priority_enabled(priority) != 0; }

// Logs one line "<date> (TID <thread>): <text>\n" at the priority, where <text> is the format
// with its arguments as ACE_Log_Msg formats them (printf's conversions, and %m for the text of
// errno as it was on entry). ACE reads some letters as its own directives: "%l" is the line
// number, so a long goes in as %d with an int cast. Writes nothing when the priority is off.
// Client texts go in as LogText(...), statements as MaskQuotedLiterals(...); the format itself
// is the caller's literal.
void LogLine(ACE_Log_Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same for a line of one session: "<date> (TID <thread>): (UID <uid>) <text>\n".
void LogLine(ACE_Log_Priority priority, int uid, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The most bytes one client text takes in a log line. ACE cuts a line at 4096 bytes, its
// line end included, and the next line then runs on behind it.
const std::size_t kMaxLoggedText = 3000;

// A client text (a name, a location, a login, an error text, a value) as it may stand in a
// log line: UTF-8 in and out, no character of it ends or begins a line. Written as escapes:
// "\n", "\r", "\t", "\\", every other byte below 0x20 and 0x7F as "\xNN", the C1 controls
// and U+2028, U+2029 as "\uNNNN", and every byte that is not part of a valid UTF-8
// character as "\xNN". The result is cut after at most maxBytes bytes, between characters.
std::string LogText(std::string_view utf8, std::size_t maxBytes = kMaxLoggedText);
std::string LogText(const String& text, std::size_t maxBytes = kMaxLoggedText);
inline std::string LogText(const std::string& utf8, std::size_t maxBytes = kMaxLoggedText) {
  return LogText(std::string_view(utf8), maxBytes);
}
inline std::string LogText(const char* utf8, std::size_t maxBytes = kMaxLoggedText) {
  return LogText(std::string_view(utf8), maxBytes);
}

// A statement, or a message that may quote one, as it may stand in a log line. The text is
// read as SQLite's tokenizer reads it: the contents of every string literal ('...', with ''
// inside), blob literal (x'...'), double-quoted token ("...", which SQLite reads as a string
// when no column has its name) and comment (-- to the line's end, /* to */) are replaced by
// "***" ('abc' -> '***', -- note -> --***); a token left open hides the rest of the text, and
// so does a NUL byte, where SQLite stops reading. Identifiers in [...] and `...` and
// parameters ($name(...), :name, @name, #name, ?NNN) are kept, so a quote inside one of them,
// or inside a comment, shifts nothing. Then as LogText (escapes, cut after maxBytes bytes).
std::string MaskQuotedLiterals(std::string_view utf8, std::size_t maxBytes = kMaxLoggedText);
std::string MaskQuotedLiterals(const String& text, std::size_t maxBytes = kMaxLoggedText);
inline std::string MaskQuotedLiterals(const std::string& utf8, std::size_t maxBytes = kMaxLoggedText) {
  return MaskQuotedLiterals(std::string_view(utf8), maxBytes);
}
inline std::string MaskQuotedLiterals(const char* utf8, std::size_t maxBytes = kMaxLoggedText) {
  return MaskQuotedLiterals(std::string_view(utf8), maxBytes);
}

// Called inside a catch block whose work goes on after a failure: logs the warning
// "<step> failed: <text>" with the text of the exception being handled (an xException's
// error text or a std::exception's what(), as MaskQuotedLiterals shows it; "an unknown
// exception" for any other). Raises nothing.
void LogCaughtException(const char* step);

}  // namespace wire
}  // namespace drel
