// The kernel's own LIKE, GLOB, instr, replace, trim, ltrim and rtrim. SQLite's built-in ones
// give the same results but never look at the statement limits inside one call, and one
// call can run for minutes: a LIKE pattern of 30,000 characters against a text of megabytes
// takes O(pattern x text) steps, so does instr or replace with a long needle, and trim with
// a long set of characters. These give exactly SQLite's answers (same UTF-8 reading, same
// ASCII-only case folding, same escapes and sets, same errors and NULLs) and ask
// StatementMustEnd every few thousand steps, so that a time limit or a stop ends the
// statement within a second; instr and replace search in linear time. A call that is ended
// fails with SQLITE_INTERRUPT, which the kernel reports with the reason of the limits.
#include <cstring>
#include <string_view>
#include <vector>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// Steps of work between two looks at the limits.
const unsigned kStepsPerCheck = 4096;

// The work of one call, measured in steps (characters read, bytes compared or searched).
class Budget {
 public:
  explicit Budget(StatementClock* clock) : mClock(clock) {}
  // Counts n steps; true once the statement must end (and from then on).
  bool Spend(size_t n = 1) {
    if (mEnded) return true;
    mSteps += n;
    if (mSteps < kStepsPerCheck) return false;
    mSteps = 0;
    mEnded = StatementMustEnd(mClock);
    return mEnded;
  }
  bool Ended() const { return mEnded; }

 private:
  StatementClock* mClock;
  size_t mSteps = 0;
  bool mEnded = false;
};

void EndCall(sqlite3_context* context) { sqlite3_result_error_code(context, SQLITE_INTERRUPT); }

Budget BudgetOf(sqlite3_context* context) { return Budget(static_cast<StatementClock*>(sqlite3_user_data(context))); }

// ---- UTF-8 as SQLite reads it (invalid forms included)

const unsigned char kUtf8Trans1[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// The character at *z, moving *z past it: a lead byte takes every continuation byte after
// it; a result below 0x80 from several bytes, a surrogate or U+FFFE/U+FFFF is U+FFFD.
unsigned ReadUtf8(const unsigned char** z) {
  unsigned c = *((*z)++);
  if (c >= 0xc0) {
    c = kUtf8Trans1[c - 0xc0];
    while ((**z & 0xc0) == 0x80) c = (c << 6) + (0x3f & *((*z)++));
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

inline unsigned Read(const unsigned char*& z) { return *z < 0x80 ? *z++ : ReadUtf8(&z); }

inline void SkipUtf8(const unsigned char*& z) {
  if (*(z++) >= 0xc0)
    while ((*z & 0xc0) == 0x80) ++z;
}

inline unsigned ToLowerAscii(unsigned c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
inline unsigned ToUpperAscii(unsigned c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// ---- LIKE and GLOB

struct PatternInfo {
  unsigned matchAll;  // '%' or '*' (0: none)
  unsigned matchOne;  // '_' or '?' (0: none)
  unsigned matchSet;  // '[' for GLOB, 0 for LIKE
  bool noCase;
};
const PatternInfo kLike = {'%', '_', 0, true};
const PatternInfo kGlob = {'*', '?', '[', false};

enum Outcome { kMatch, kNoMatch, kNoWildcardMatch, kEnded };

// Whether text matches pattern (both NUL-terminated). matchOther is the escape character
// (LIKE) or '[' (GLOB). A wildcard tries each place in the text where the pattern's next
// character could follow; kNoWildcardMatch says that no later place can match either,
// which keeps the search at O(pattern x text) steps, each counted in budget.
Outcome Compare(const unsigned char* pattern, const unsigned char* text, const PatternInfo& info, unsigned matchOther,
                Budget& budget) {
  const unsigned matchOne = info.matchOne, matchAll = info.matchAll;
  const unsigned char* escaped = nullptr;  // one past the last escaped pattern character
  unsigned c, c2;
  while ((c = Read(pattern)) != 0) {
    if (budget.Spend()) return kEnded;
    if (c == matchAll) {
      // Runs of the wildcard and of single-character matches: each of those takes one.
      while ((c = Read(pattern)) == matchAll || (c == matchOne && matchOne != 0)) {
        if (c == matchOne && ReadUtf8(&text) == 0) return kNoWildcardMatch;
      }
      if (c == 0) return kMatch;
      if (c == matchOther) {
        if (info.matchSet == 0) {
          c = ReadUtf8(&pattern);
          if (c == 0) return kNoWildcardMatch;
        } else {
          // A set right after the wildcard: tried at every place.
          while (*text) {
            const Outcome o = Compare(pattern - 1, text, info, matchOther, budget);
            if (o != kNoMatch) return o;
            SkipUtf8(text);
          }
          return kNoWildcardMatch;
        }
      }
      if (c < 0x80) {
        char stop[3] = {char(c), 0, 0};
        if (info.noCase) {
          stop[0] = char(ToUpperAscii(c));
          stop[1] = char(ToLowerAscii(c));
        }
        for (;;) {
          const size_t skipped = std::strcspn(reinterpret_cast<const char*>(text), stop);
          if (budget.Spend(skipped)) return kEnded;
          text += skipped;
          if (*text == 0) break;
          ++text;
          const Outcome o = Compare(pattern, text, info, matchOther, budget);
          if (o != kNoMatch) return o;
        }
      } else {
        while ((c2 = Read(text)) != 0) {
          if (budget.Spend()) return kEnded;
          if (c2 != c) continue;
          const Outcome o = Compare(pattern, text, info, matchOther, budget);
          if (o != kNoMatch) return o;
        }
      }
      return kNoWildcardMatch;
    }
    if (c == matchOther) {
      if (info.matchSet == 0) {
        c = ReadUtf8(&pattern);
        if (c == 0) return kNoMatch;
        escaped = pattern;
      } else {
        unsigned prior = 0;
        bool seen = false, invert = false;
        c = ReadUtf8(&text);
        if (c == 0) return kNoMatch;
        c2 = ReadUtf8(&pattern);
        if (c2 == '^') {
          invert = true;
          c2 = ReadUtf8(&pattern);
        }
        if (c2 == ']') {
          if (c == ']') seen = true;
          c2 = ReadUtf8(&pattern);
        }
        while (c2 && c2 != ']') {
          if (budget.Spend()) return kEnded;
          if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0) {
            c2 = ReadUtf8(&pattern);
            if (c >= prior && c <= c2) seen = true;
            prior = 0;
          } else {
            if (c == c2) seen = true;
            prior = c2;
          }
          c2 = ReadUtf8(&pattern);
        }
        if (c2 == 0 || (seen ^ invert) == 0) return kNoMatch;
        continue;
      }
    }
    c2 = Read(text);
    if (c == c2) continue;
    if (info.noCase && c < 0x80 && c2 < 0x80 && ToLowerAscii(c) == ToLowerAscii(c2)) continue;
    if (c == matchOne && pattern != escaped && c2 != 0) continue;
    return kNoMatch;
  }
  return *text == 0 ? kMatch : kNoMatch;
}

// like(pattern, text [, escape]) and glob(pattern, text): the operators X LIKE Y [ESCAPE E]
// and X GLOB Y call them with Y first.
void PatternFunction(sqlite3_context* context, int argc, sqlite3_value** argv, const PatternInfo& base) {
  // Built so, SQLite's own matches no BLOB on either side.
  static const bool kBlobsNeverMatch = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  if (kBlobsNeverMatch && (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
    sqlite3_result_int(context, 0);
    return;
  }
  const unsigned char* pattern = sqlite3_value_text(argv[0]);
  const unsigned char* text = sqlite3_value_text(argv[1]);
  sqlite3* db = sqlite3_context_db_handle(context);
  if (sqlite3_value_bytes(argv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  PatternInfo info = base;
  unsigned escape = info.matchSet;
  if (argc == 3) {
    // The escape is one character; one that is a wildcard is no wildcard then.
    const unsigned char* e = sqlite3_value_text(argv[2]);
    if (!e) return;
    size_t characters = 0;
    for (const unsigned char* z = e; *z; ++characters) SkipUtf8(z);
    if (characters != 1) {
      sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = ReadUtf8(&e);
    if (escape == info.matchAll) info.matchAll = 0;
    if (escape == info.matchOne) info.matchOne = 0;
  }
  if (!pattern || !text) return;
  Budget budget = BudgetOf(context);
  const Outcome o = Compare(pattern, text, info, escape, budget);
  if (o == kEnded) return EndCall(context);
  sqlite3_result_int(context, o == kMatch);
}

void Like(sqlite3_context* context, int argc, sqlite3_value** argv) { PatternFunction(context, argc, argv, kLike); }
void Glob(sqlite3_context* context, int argc, sqlite3_value** argv) { PatternFunction(context, argc, argv, kGlob); }

// ---- searching bytes in linear time

// The places where needle occurs in haystack, each found in order by the Knuth-Morris-Pratt
// automaton (O(haystack + needle) steps); overlapping: whether a match may begin inside the
// one before.
class Searcher {
 public:
  explicit Searcher(std::string_view needle) : mNeedle(needle), mFail(needle.size() + 1, 0) {
    size_t k = 0;
    for (size_t i = 1; i < needle.size(); ++i) {
      while (k > 0 && needle[i] != needle[k]) k = mFail[k];
      if (needle[i] == needle[k]) ++k;
      mFail[i + 1] = k;
    }
  }
  // Calls found(start) for each match in order, until it answers false; false when the
  // budget ran out first.
  template <class Found>
  bool Each(std::string_view haystack, bool overlapping, Budget& budget, Found found) const {
    const size_t n = mNeedle.size();
    size_t k = 0;
    for (size_t i = 0; i < haystack.size(); ++i) {
      if ((i & 1023) == 0 && budget.Spend(1024)) return false;
      while (k > 0 && haystack[i] != mNeedle[k]) k = mFail[k];
      if (haystack[i] == mNeedle[k]) ++k;
      if (k == n) {
        if (!found(i + 1 - n)) return true;
        k = overlapping ? mFail[k] : 0;
      }
    }
    return true;
  }

 private:
  std::string_view mNeedle;
  std::vector<size_t> mFail;
};

// instr(haystack, needle): the 1-based character (BLOBs: byte) where needle first occurs,
// 0 when it does not, 1 for an empty needle; NULL when either is NULL. A BLOB against a
// non-BLOB compares both as text.
void Instr(sqlite3_context* context, int, sqlite3_value** argv) {
  const int typeHaystack = sqlite3_value_type(argv[0]), typeNeedle = sqlite3_value_type(argv[1]);
  if (typeHaystack == SQLITE_NULL || typeNeedle == SQLITE_NULL) return;
  if (sqlite3_value_bytes(argv[1]) <= 0) {
    sqlite3_result_int(context, 1);
    return;
  }
  sqlite3_value* copies[2] = {nullptr, nullptr};
  struct Free {
    sqlite3_value** values;
    ~Free() {
      sqlite3_value_free(values[0]);
      sqlite3_value_free(values[1]);
    }
  } freeCopies{copies};
  const unsigned char *haystack, *needle;
  int nHaystack, nNeedle;
  bool isText = true;
  if (typeHaystack == SQLITE_BLOB && typeNeedle == SQLITE_BLOB) {
    haystack = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
    nHaystack = sqlite3_value_bytes(argv[0]);
    needle = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
    nNeedle = sqlite3_value_bytes(argv[1]);
    isText = false;
  } else if (typeHaystack != SQLITE_BLOB && typeNeedle != SQLITE_BLOB) {
    haystack = sqlite3_value_text(argv[0]);
    nHaystack = sqlite3_value_bytes(argv[0]);
    needle = sqlite3_value_text(argv[1]);
    nNeedle = sqlite3_value_bytes(argv[1]);
  } else {
    copies[0] = sqlite3_value_dup(argv[0]);
    copies[1] = sqlite3_value_dup(argv[1]);
    haystack = copies[0] ? sqlite3_value_text(copies[0]) : nullptr;
    needle = copies[1] ? sqlite3_value_text(copies[1]) : nullptr;
    nHaystack = haystack ? sqlite3_value_bytes(copies[0]) : 0;
    nNeedle = needle ? sqlite3_value_bytes(copies[1]) : 0;
    if (!haystack || !needle) return sqlite3_result_error_nomem(context);
  }
  if (!needle || (nHaystack && !haystack)) return sqlite3_result_error_nomem(context);
  if (nNeedle > nHaystack) {
    sqlite3_result_int(context, 0);
    return;
  }
  const std::string_view hay(reinterpret_cast<const char*>(haystack), size_t(nHaystack));
  // A text match counts only where a character begins (or at the very start), as SQLite
  // steps through the text character by character.
  auto beginsCharacter = [&](size_t at) { return !isText || at == 0 || (haystack[at] & 0xc0) != 0x80; };
  Budget budget = BudgetOf(context);
  size_t found = std::string_view::npos;
  const bool finished = Searcher(std::string_view(reinterpret_cast<const char*>(needle), size_t(nNeedle)))
                            .Each(hay, true, budget, [&](size_t at) {
                              if (!beginsCharacter(at)) return true;
                              found = at;
                              return false;
                            });
  if (!finished) return EndCall(context);
  if (found == std::string_view::npos) {
    sqlite3_result_int(context, 0);
    return;
  }
  lint64 position = 1;
  for (size_t i = 1; i <= found; ++i) {
    if (isText && (haystack[i] & 0xc0) == 0x80) continue;
    ++position;
  }
  sqlite3_result_int64(context, position);
}

// replace(text, pattern, replacement): every occurrence of pattern, from the left and not
// overlapping, replaced; text unchanged for an empty pattern (one whose first byte is 0
// counts as empty); NULL when any is NULL. Bytes, not characters, as SQLite does.
void Replace(sqlite3_context* context, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  if (!text) return;
  const int nText = sqlite3_value_bytes(argv[0]);
  const unsigned char* pattern = sqlite3_value_text(argv[1]);
  if (!pattern) return;
  if (pattern[0] == 0) {
    sqlite3_result_text(context, reinterpret_cast<const char*>(text), nText, SQLITE_TRANSIENT);
    return;
  }
  const int nPattern = sqlite3_value_bytes(argv[1]);
  const unsigned char* replacement = sqlite3_value_text(argv[2]);
  if (!replacement) return;
  const int nReplacement = sqlite3_value_bytes(argv[2]);
  const std::string_view source(reinterpret_cast<const char*>(text), size_t(nText));
  const Searcher searcher(std::string_view(reinterpret_cast<const char*>(pattern), size_t(nPattern)));
  Budget budget = BudgetOf(context);
  // Counted first, then written into a result of its exact size.
  lint64 matches = 0;
  if (!searcher.Each(source, false, budget, [&](size_t) { return ++matches, true; })) return EndCall(context);
  const lint64 size = lint64(nText) + matches * (lint64(nReplacement) - nPattern);
  if (size > sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1))
    return sqlite3_result_error_toobig(context);
  char* out = static_cast<char*>(sqlite3_malloc64(sqlite3_uint64(size) + 1));
  if (!out) return sqlite3_result_error_nomem(context);
  size_t from = 0, to = 0;
  const bool written = searcher.Each(source, false, budget, [&](size_t at) {
    std::memcpy(out + to, text + from, at - from);
    to += at - from;
    std::memcpy(out + to, replacement, size_t(nReplacement));
    to += size_t(nReplacement);
    from = at + size_t(nPattern);
    return true;
  });
  if (!written) {
    sqlite3_free(out);
    return EndCall(context);
  }
  std::memcpy(out + to, text + from, size_t(nText) - from);
  to += size_t(nText) - from;
  out[to] = 0;
  sqlite3_result_text64(context, out, to, sqlite3_free, SQLITE_UTF8);
}

// trim(text [, characters]), ltrim, rtrim (Ends: bit 1 the start, bit 2 the end): the
// characters of the set (a space when none is given) taken off while one of them is there,
// the first one of the set in its order that is there each time, compared as bytes. NULL
// when either is NULL; an empty set changes nothing. O(text x set) steps, as SQLite's, each
// counted.
template <int Ends>
void Trim(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const unsigned char* in = sqlite3_value_text(argv[0]);
  if (!in) return;
  size_t n = size_t(sqlite3_value_bytes(argv[0]));
  static const unsigned char kSpace[] = " ";
  const unsigned char* set = kSpace;
  if (argc == 2 && !(set = sqlite3_value_text(argv[1]))) return;
  Budget budget = BudgetOf(context);
  // Where each character of the set begins, and its bytes (in SQLite's heap, which the
  // kernel's heap bound covers).
  size_t count = 0;
  for (const unsigned char* z = set; *z; ++count) {
    if (budget.Spend()) return EndCall(context);
    SkipUtf8(z);
  }
  if (count > 0) {
    struct Character {
      const unsigned char* at;
      size_t length;
    };
    Character* characters = static_cast<Character*>(sqlite3_malloc64(count * sizeof(Character)));
    if (!characters) return sqlite3_result_error_nomem(context);
    count = 0;
    for (const unsigned char* z = set; *z; ++count) {
      const unsigned char* start = z;
      SkipUtf8(z);
      characters[count] = {start, size_t(z - start)};
    }
    // The length of the set's first character found at the start (at end: the end) of the
    // n bytes at in; 0 when none is; ~0 when the statement must end.
    auto taken = [&](bool atEnd) -> size_t {
      for (size_t i = 0; i < count; ++i) {
        if (budget.Spend()) return ~size_t(0);
        const size_t length = characters[i].length;
        if (length <= n && std::memcmp(atEnd ? in + n - length : in, characters[i].at, length) == 0) return length;
      }
      return 0;
    };
    bool ended = false;
    for (int end = 1; end <= 2 && !ended; ++end) {
      if (!(Ends & end)) continue;
      while (n > 0) {
        const size_t length = taken(end == 2);
        if (length == ~size_t(0)) ended = true;
        if (length == 0 || ended) break;
        if (end == 1) in += length;
        n -= length;
      }
    }
    sqlite3_free(characters);
    if (ended) return EndCall(context);
  }
  sqlite3_result_text64(context, reinterpret_cast<const char*>(in), n, SQLITE_TRANSIENT, SQLITE_UTF8);
}

struct Function {
  const char* name;
  int arguments;
  void (*run)(sqlite3_context*, int, sqlite3_value**);
};
const Function kFunctions[] = {
    {"like", 2, &Like},     {"like", 3, &Like},       {"glob", 2, &Glob},       {"instr", 2, &Instr},
    {"replace", 3, &Replace}, {"trim", 1, &Trim<3>},  {"trim", 2, &Trim<3>},    {"ltrim", 1, &Trim<1>},
    {"ltrim", 2, &Trim<1>}, {"rtrim", 1, &Trim<2>},   {"rtrim", 2, &Trim<2>},
};

}  // namespace

void InstallBoundedFunctions(sqlite3* db, StatementClock* clock) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (const Function& f : kFunctions)
    sqlite3_create_function_v2(db, f.name, f.arguments, flags, clock, f.run, nullptr, nullptr, nullptr);
}

}  // namespace kernel
}  // namespace drel
