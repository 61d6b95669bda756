#include "LNETW_Trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include "LShared/Exceptions.h"

namespace drel {
namespace wire {

namespace {

const char kMask[] = "***";

// SQLite's classes of bytes, as its tokenizer uses them.
bool IsSqlDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsSqlAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Letters, digits, '_', '$' and every byte of a non-ASCII character.
bool IsIdChar(unsigned char c) { return IsSqlAlpha(c) || IsSqlDigit(c) || c == '_' || c == '$' || c >= 0x80; }
// sqlite3Isspace: the ASCII white space, vertical tab included.
bool IsSqlSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte at i, or 0 past the end: SQLite reads a NUL-terminated text.
unsigned char At(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }

// The end of the parameter token that begins at i with '$', ':', '@' or '#' (Tcl's forms
// included: "$a::b", "$a(any text without white space)").
std::size_t VariableEnd(std::string_view s, std::size_t i) {
  std::size_t j = i + 1, letters = 0;
  for (unsigned char c; (c = At(s, j)) != 0; ++j) {
    if (IsIdChar(c)) {
      ++letters;
    } else if (c == '(' && letters > 0) {
      do ++j;
      while ((c = At(s, j)) != 0 && !IsSqlSpace(c) && c != ')');
      if (c == ')') ++j;
      return j;
    } else if (c == ':' && At(s, j + 1) == ':') {
      ++j;
    } else {
      break;
    }
  }
  return j;
}

// Appends one code point's escape.
void AppendEscape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

// The length of the valid UTF-8 character at i (1 to 4), or 0 when the byte there does not
// begin one; cp is its code point.
std::size_t Utf8Character(std::string_view s, std::size_t i, unsigned& cp) {
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t n = 0;
  unsigned min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string LogText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  std::string unit;
  for (std::size_t i = 0; i < text.size();) {
    unit.clear();
    unsigned cp = 0;
    const std::size_t n = Utf8Character(text, i, cp);
    if (n == 0) {
      AppendEscape(unit, "\\x%02X", static_cast<unsigned char>(text[i]));
      i += 1;
    } else {
      if (cp == '\n')
        unit = "\\n";
      else if (cp == '\r')
        unit = "\\r";
      else if (cp == '\t')
        unit = "\\t";
      else if (cp == '\\')
        unit = "\\\\";
      else if (cp < 0x20 || cp == 0x7F)
        AppendEscape(unit, "\\x%02X", cp);
      else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
        AppendEscape(unit, "\\u%04X", cp);
      else
        unit.assign(text.data() + i, n);
      i += n;
    }
    if (out.size() + unit.size() > maxBytes) break;
    out += unit;
  }
  return out;
}

std::string LogText(const String& text, std::size_t maxBytes) { return LogText(text.ToUTF8(), maxBytes); }

namespace {

const char kLinePrefix[] = "%D (TID %t): ";

// errno is taken first, as ACE's own macros take it, so that %m shows the caller's failure;
// nothing is built while the priority is off. The session's number (null: none) is written
// into the format as digits: it holds no '%'.
void LogPrefixedLine(ACE_Log_Priority priority, const int* uid, const char* format, va_list args) {
  const int error = ACE_Log_Msg::last_error_adapter();
  if (!LogEnabled(priority)) return;
  std::string line = kLinePrefix;
  if (uid) line += "(UID " + std::to_string(*uid) + ") ";
  line += format;
  line += '\n';
  ACE_Log_Msg* log = ACE_LOG_MSG;
  log->conditional_set(__FILE__, __LINE__, 0, error);
  log->log(line.c_str(), priority, args);
}

}  // namespace

void LogLine(ACE_Log_Priority priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogPrefixedLine(priority, nullptr, format, args);
  va_end(args);
}

void LogLine(ACE_Log_Priority priority, int uid, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogPrefixedLine(priority, &uid, format, args);
  va_end(args);
}

void LogCaughtException(const char* step) {
  std::string text;
  try {
    try {
      throw;
    } catch (const xException& e) {
      text = MaskQuotedLiterals(e.get_ErrorString());
    } catch (const std::exception& e) {
      text = MaskQuotedLiterals(e.what());
    } catch (...) {
      text = "an unknown exception";
    }
    LogLine(LM_WARNING, "WARNING: %s failed: %s", step, text.c_str());
  } catch (...) {
    // Nothing of a failed log line reaches the caller, which is already handling a failure.
  }
}

// Comments are masked as literals are, not shown: a statement of the kernel's own dialect
// reads "--" inside a name (CREATE USER a--b PASSWORD '...'), so what SQLite takes for a
// comment may hold what another reader takes for a literal.
std::string MaskQuotedLiterals(std::string_view s, std::size_t maxBytes) {
  std::string masked;
  masked.reserve(s.size());
  // Appends the token [from, to) with its contents masked: open, "***", and close when the
  // token was closed.
  const auto mask = [&](std::size_t from, std::size_t to, std::size_t openLength, std::size_t closeLength, bool closed) {
    masked.append(s.data() + from, openLength);
    masked += kMask;
    if (closed) masked.append(s.data() + to - closeLength, closeLength);
  };
  // Each byte of masked gives at least one byte of the result: what lies past maxBytes of
  // masked would be cut anyway.
  for (std::size_t i = 0; i < s.size() && masked.size() <= maxBytes;) {
    const unsigned char c = At(s, i);
    std::size_t j = i + 1;
    if (c == 0) {
      masked += '\0';
      masked += kMask;
      break;
    }
    if (c == '\'' || c == '"' || c == '`') {
      // A doubled delimiter stands for one inside the token.
      unsigned char d = 0;
      for (; (d = At(s, j)) != 0; ++j) {
        if (d != c) continue;
        if (At(s, j + 1) != c) break;
        ++j;
      }
      const bool closed = d == c;
      if (closed) ++j;
      if (c == '`' && closed)
        masked.append(s.data() + i, j - i);
      else
        mask(i, j, 1, 1, closed);
      if (!closed) break;
    } else if (c == '[') {
      while (At(s, j) != 0 && At(s, j) != ']') ++j;
      const bool closed = At(s, j) == ']';
      if (!closed) {
        mask(i, j, 1, 1, false);
        break;
      }
      ++j;
      masked.append(s.data() + i, j - i);
    } else if (c == '-' && At(s, i + 1) == '-') {
      j = i + 2;
      while (At(s, j) != 0 && At(s, j) != '\n') ++j;
      mask(i, j, 2, 0, false);
    } else if (c == '/' && At(s, i + 1) == '*' && At(s, i + 2) != 0) {
      unsigned char d = At(s, i + 2);
      for (j = i + 3; (d != '*' || At(s, j) != '/') && (d = At(s, j)) != 0; ++j) {
      }
      const bool closed = d != 0;
      if (closed) ++j;
      mask(i, j, 2, 2, closed);
    } else if ((c == 'x' || c == 'X') && At(s, i + 1) == '\'') {
      // A blob ends at the next quote, whatever stands between.
      j = i + 2;
      while (At(s, j) != 0 && At(s, j) != '\'') ++j;
      const bool closed = At(s, j) == '\'';
      if (closed) ++j;
      mask(i, j, 2, 1, closed);
    } else if (c == '$' || c == ':' || c == '@' || c == '#') {
      j = VariableEnd(s, i);
      masked.append(s.data() + i, j - i);
    } else if (c == 0xEF && At(s, i + 1) == 0xBB && At(s, i + 2) == 0xBF) {
      // A byte order mark that begins a token is white space: a blob may follow it.
      j = i + 3;
      masked.append(s.data() + i, j - i);
    } else if (IsIdChar(c)) {
      // A word or a number, whatever SQLite makes of it: no quote or comment begins inside.
      while (IsIdChar(At(s, j))) ++j;
      masked.append(s.data() + i, j - i);
    } else {
      masked += char(c);
    }
    i = j;
  }
  return LogText(masked, maxBytes);
}

std::string MaskQuotedLiterals(const String& text, std::size_t maxBytes) {
  return MaskQuotedLiterals(text.ToUTF8(), maxBytes);
}

}  // namespace wire
}  // namespace drel
