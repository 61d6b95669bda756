// Field_Imp: the searches of I_Field and I_FldString.
//
// Every search is one predicate over the field's column, run as SELECT "RecID" ... WHERE with
// the values bound (never spliced into the text), and its RecIDs kept when the selection
// holds them. A result set is sized by the table's largest RecID, never by what a client
// sent. The pattern searches (LIKE, regular expressions) run in ICU's regular-expression
// engine, and the text searches (starts with, ends with, contains) in SQL, under one time
// limit over the whole search (SearchTime), checked while the pattern compiles, between
// records, inside each match and in the statements, so that no pattern holds the kernel lock
// past kSearchTimeLimitMs; a pattern is at most kSearchPatternLimit characters.
//
// A field of a cursor is searched the same way over the cursor's rows (CursorRows.h): the
// same predicate on the row's cell, in the same comparisons (a column that shows a table's
// field compares as that field does), answering positions, sized by the row count.
#include <unicode/uregex.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "CursorRows.h"
#include "Internal.h"
#include "SystemFields.h"

namespace drel {
namespace kernel {

namespace {

// Values per IN list and ranges per statement: well below SQLite's bound of parameters.
const size_t kValuesPerStatement = 400;
const size_t kRangesPerStatement = 100;

// One search condition over the column with the values its parameters take, in order.
struct Predicate {
  std::string where;
  std::vector<smart_ptr<I_Value>> binds;
};

// What a search reads: the records of a table, numbered by RecID, with the field's column,
// or the rows of a cursor, numbered by position, with the field's cells. Made with the
// right to read, which every search needs.
class Searched {
 public:
  Searched(FieldOwner* owner, const Field_Imp& field) : mField(field.get_Name()) {
    if (!owner) ThrowNotOpen(field.get_Name());
    if (Table_Imp* t = owner->OwnerTableImp()) {
      mDb = t->RequireDb();
      mRows = QuoteId(t->get_Name());
      mCondition = t->NumberedRecords();
      mKey = t->RecIDColumn();
      mColumn = QuoteId(field.get_Name());
      mCollate = field.CollateClause();
      mLast = t->NavLast();
      mTable = t;
    } else if (Cursor_Imp* c = owner->OwnerCursorImp()) {
      mDb = c->RequireDb();
      mRows = "_lk_cursor_rows";
      mCondition = "cursor = ? AND col = ?";
      mKey = "pos";
      const int col = c->ColumnOf(&field);
      if (col >= 0) {
        mColumn = "value";
        mCollate = c->ColumnCollateClause(size_t(col));
      } else {
        // A system field: the row's record in the base table ("OID" orders and compares with it).
        mColumn = SystemFieldIndex(field.get_Name()) == 1 && c->get_Table()
                      ? "((" + std::to_string(c->get_Table()->get_ID()) + " << 32) | recid)"
                      : "recid";
      }
      mLast = c->RowCount();
      mCursor = c;
      mCol = col;
    } else {
      ThrowNotOpen(field.get_Name());
    }
    RequireRight(mDb, kPrivRead);
  }
  Database_Imp* Db() const { return mDb; }
  const String& Field() const { return mField; }
  // The field's value in a statement of Select, and the COLLATE clause of its comparisons.
  const std::string& Column() const { return mColumn; }
  const std::string& Collate() const { return mCollate; }
  // The record number in a statement of Select.
  const std::string& Key() const { return mKey; }
  // The highest record number: the size of the answered sets.
  luint32 Last() const { return mLast; }
  // "SELECT <key><more> FROM <the rows> WHERE (<where>) AND <the rows' condition><tail>", the
  // statement's parameters those of where and then the rows' two (BindRows).
  Stmt Select(const std::string& more, const std::string& where, const std::string& tail) const {
    Stmt s = mDb->Prepare("SELECT " + mKey + more + " FROM " + mRows + " WHERE (" + where + ") AND " + mCondition + tail);
    if (mCursor) {
      const int n = sqlite3_bind_parameter_count(s.get());
      BindCursorRows(s.get(), n - 1, mCursor);
      sqlite3_bind_int64(s.get(), n, mCol);
    }
    return s;
  }
  // The selection's complement among the records.
  smart_ptr<Set> Invert(const smart_ptr<BitSet>& selection) const {
    return mTable ? mTable->InvertSelection(selection) : const_cast<Cursor_Imp*>(mCursor)->InvertSelection(selection);
  }

 private:
  String mField;
  Database_Imp* mDb = nullptr;
  std::string mRows, mCondition, mKey, mColumn, mCollate;
  luint32 mLast = 0;
  Table_Imp* mTable = nullptr;
  const Cursor_Imp* mCursor = nullptr;
  int mCol = -1;
};

// Where the RecIDs go: a BitSet over the table, or an ArraySet of at most limit records.
class Collector {
 public:
  Collector(const Searched& searched, const smart_ptr<BitSet>& selection, bool asArray, luint32 limit)
      : mSelection(selection), mLimit(limit) {
    if (asArray) mArray = new ArraySet();
    else mBits = new BitSet(searched.Last());
  }
  bool Full() const { return mArray && mLimit && mArray->get_Count() >= mLimit; }
  // Keeps recID when the selection holds it; answers false once no more is wanted.
  bool Take(luint32 recID) {
    if (mSelection && !mSelection->Include(recID)) return true;
    if (mArray) mArray->Append(recID);
    else mBits->Append(recID);
    return !Full();
  }
  smart_ptr<Set> AsSet() const { return mArray ? smart_ptr<Set>(mArray.get()) : smart_ptr<Set>(mBits.get()); }
  smart_ptr<ArraySet> AsArray() const { return mArray; }

 private:
  smart_ptr<BitSet> mSelection;
  luint32 mLimit;
  smart_ptr<ArraySet> mArray;
  smart_ptr<BitSet> mBits;
};

// Raises what ended a statement of a search: the search's time limit (kErrSearchTimeLimit,
// when time is given and has passed) or SQLite's error.
[[noreturn]] void ThrowSearchStep(const Searched& t, int rc, const SearchTime* time) {
  if (time && (rc & 0xFF) == SQLITE_INTERRUPT && time->Passed()) {
    TakeInterruptReason();
    throw xFieldError(kErrSearchTimeLimit, t.Field());
  }
  ThrowSqlite(t.Db()->Handle(), rc);
}

// The records of the predicate, in out; time: the search's limit, when it has one.
void Run(const Searched& t, const Predicate& p, Collector& out, const SearchTime* time = nullptr) {
  if (out.Full()) return;
  Stmt s = t.Select("", p.where, " ORDER BY " + t.Key());
  for (size_t i = 0; i < p.binds.size(); ++i) BindValue(s.get(), int(i + 1), p.binds[i].get());
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
    if (!out.Take(luint32(sqlite3_column_int64(s.get(), 0)))) return;
  if (rc != SQLITE_DONE) ThrowSearchStep(t, rc, time);
}

struct RegexCloser {
  void operator()(URegularExpression* re) const { uregex_close(re); }
};
typedef std::unique_ptr<URegularExpression, RegexCloser> Regex;

// A LIKE pattern as a regular expression for the whole text: '%' any run, '_' any one
// character, escape making the next character plain, ASCII letters in either case, every
// other character itself.
std::u16string LikeToRegex(const String& pattern, UChar escape, const String& field) {
  const std::u16string p = pattern.ToUTF16();
  std::u16string out;
  bool escaped = false;
  for (char16_t c : p) {
    if (!escaped && escape && c == escape) {
      escaped = true;
      continue;
    }
    if (!escaped && c == u'%') out += u".*";
    else if (!escaped && c == u'_') out += u".";
    else if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))
      out += std::u16string{u'[', char16_t(c | 0x20), char16_t(c & ~0x20), u']'};
    else if ((c >= u'0' && c <= u'9') || c >= 0x80)
      out += c;
    else
      out += std::u16string{u'\\', c};
    escaped = false;
  }
  if (escaped) throw xFieldError(kErrFieldRefused, field, String("the pattern ends with its escape character"));
  return out;
}

// The bytes of its backtracking stack one match may take (ICU's own default, set so that it
// holds): past it the match fails, and the search with it.
const int32_t kMatchStackBytes = 8 << 20;
// The engine's own time limit of one match, in its units of ten thousand steps (some 10 to
// 40 µs each): a few seconds of a processor, a bound that holds whatever the clock's call-back
// does; the clock's kSearchTimeLimitMs over the whole search comes first on all but the
// fastest processors.
const int32_t kMatchTimeUnits = 250000;

// Raises the search's end: an interrupt (a stop, the connection's cancel), else its time limit.
[[noreturn]] void ThrowSearchEnd(const String& field) {
  if (const char* reason = PendingInterrupt()) throw xSqlError(kErrSql, String::FromUTF8(reason));
  throw xFieldError(kErrSearchTimeLimit, field);
}

bool SearchMustEnd(const SearchTime& time) { return time.Passed() || PendingInterrupt() != nullptr; }

// Regular expressions are compiled on threads of their own while the search waits, so that
// the search's time bounds the wait: ICU's compiler makes no call-back, and a pattern of a few
// thousand characters can keep it busy for seconds (a case-insensitive set of all of Unicode
// takes it about 20 ms). A compilation the search gave up on runs to its end on its thread and
// is thrown away. A search never waits behind another's compilation: its own starts at once,
// on an idle thread or a new one. What that lets a client take is bounded instead: one
// compilation given up on, still running, per client (a search of that client meanwhile is
// refused), and kMaxGivenUpCompilations of them in all (a search of any client meanwhile is
// refused); so the threads are at most kMaxGivenUpCompilations + 1, since only the search
// that holds the kernel lock waits for one.
const size_t kMaxGivenUpCompilations = 4;

class Compiler {
 public:
  // Never destroyed: its threads may still be compiling when the process ends.
  static Compiler& Instance() {
    static Compiler* compiler = new Compiler;
    return *compiler;
  }
  // The compiled expression; raises kErrFieldRefused for a bad one or while a bound above
  // is reached, and the search's end (ThrowSearchEnd) when its time is up or an interrupt
  // comes first. Requires the kernel lock (the search's).
  Regex Compile(const std::u16string& expression, uint32_t flags, const SearchTime& time, const String& field) {
    auto job = std::make_shared<Job>();
    job->expression = expression;
    job->flags = flags;
    job->client = GetClientID();
    std::unique_lock<std::mutex> lock(mLock);
    if (mGivenUp.count(job->client))
      throw xFieldError(kErrFieldRefused, field,
                        String("a regular expression of this connection whose search ended at its time limit is "
                               "still compiling: search again once it is done"));
    if (mGivenUp.size() >= kMaxGivenUpCompilations)
      throw xFieldError(kErrFieldRefused, field,
                        String::FromUTF8(std::to_string(mGivenUp.size()) +
                                         " regular expressions whose searches ended at their time limit are still "
                                         "compiling: search again once they are done"));
    mJobs.push_back(job);
    if (mIdle < mJobs.size()) {
      try {
        std::thread([this] { Serve(); }).detach();
      } catch (const std::system_error&) {
        mJobs.pop_back();
        throw xFieldError(kErrFieldRefused, field, String("no thread could be started to compile the expression"));
      }
    }
    mChanged.notify_all();
    while (!job->done) {
      if (SearchMustEnd(time)) {
        job->abandoned = true;
        if (job->started) mGivenUp.insert(job->client);
        lock.unlock();
        ThrowSearchEnd(field);
      }
      mChanged.wait_for(lock, std::chrono::milliseconds(10));
    }
    Regex re(job->re);
    job->re = nullptr;
    if (U_FAILURE(job->status))
      throw xFieldError(kErrFieldRefused, field, String("bad regular expression: ") + String(u_errorName(job->status)));
    return re;
  }

 private:
  struct Job {
    std::u16string expression;
    uint32_t flags = 0;
    luint32 client = 0;
    URegularExpression* re = nullptr;
    UErrorCode status = U_ZERO_ERROR;
    bool started = false;
    bool done = false;
    bool abandoned = false;
  };

  void Serve() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
      ++mIdle;
      mChanged.wait(lock, [this] { return !mJobs.empty(); });
      --mIdle;
      std::shared_ptr<Job> job = mJobs.front();
      mJobs.pop_front();
      if (job->abandoned) continue;
      job->started = true;
      lock.unlock();
      UErrorCode status = U_ZERO_ERROR;
      UParseError where;
      URegularExpression* re = uregex_open(reinterpret_cast<const UChar*>(job->expression.data()),
                                           int32_t(job->expression.size()), job->flags, &where, &status);
      if (U_FAILURE(status) && re) {
        uregex_close(re);
        re = nullptr;
      }
      lock.lock();
      if (job->abandoned) {
        if (re) uregex_close(re);
        mGivenUp.erase(job->client);
        continue;
      }
      job->re = re;
      job->status = status;
      job->done = true;
      mChanged.notify_all();
    }
  }

  std::mutex mLock;
  std::condition_variable mChanged;
  std::deque<std::shared_ptr<Job>> mJobs;
  // The clients whose compilation given up on still runs.
  std::set<luint32> mGivenUp;
  // Threads waiting for a job.
  size_t mIdle = 0;
};

// The pattern's text, refused past kSearchPatternLimit.
String SearchPattern(const smart_ptr<I_Value>& pattern, const String& field) {
  if (!pattern) throw xFieldError(kErrFieldRefused, field, String("a search needs a pattern"));
  String text = pattern->get_String();
  if (text.length() > kSearchPatternLimit)
    throw xFieldError(kErrFieldRefused, field,
                      String::FromUTF8("the pattern is longer than " + std::to_string(kSearchPatternLimit) + " characters"));
  return text;
}

// The expression compiled, with the engine's own bounds of time and stack.
Regex Compile(const std::u16string& expression, bool dotAll, const SearchTime& time, const String& field) {
  Regex re = Compiler::Instance().Compile(expression, dotAll ? UREGEX_DOTALL : 0, time, field);
  UErrorCode status = U_ZERO_ERROR;
  uregex_setTimeLimit(re.get(), kMatchTimeUnits, &status);
  uregex_setStackLimit(re.get(), kMatchStackBytes, &status);
  return re;
}

}  // namespace

// ---- the shared parts

smart_ptr<I_Value> Field_Imp::SearchValue(const smart_ptr<I_Value>& value) const {
  if (!value) throw xFieldError(kErrFieldRefused, mDef.name, String("a search needs a value"));
  // Of the field's type, without its maximum length: a longer text is compared whole.
  luint32 noLength = 0;
  smart_ptr<I_Value> v = internal::CreateValue(mDef.type, 1, &noLength);
  v->Assign(*value);
  return v;
}

namespace {

// The condition of equality with v (NULL: the NULL records).
void AddEquals(Predicate& p, const std::string& col, const std::string& collate, const smart_ptr<I_Value>& v) {
  if (v->get_IsNull()) {
    p.where = col + " IS NULL";
    return;
  }
  p.where = col + " = ?" + collate;
  p.binds.push_back(v);
}

// The condition of one range, or an empty text for a range that holds nothing.
std::string RangeCondition(const Range& r, const std::string& col, const std::string& collate,
                           std::vector<smart_ptr<I_Value>>& binds, const std::function<smart_ptr<I_Value>(const smart_ptr<I_Value>&)>& convert) {
  std::string c = col + " IS NOT NULL";
  if (r.get_Left() && !r.get_Left()->get_IsNull()) {
    c += " AND " + col + (r.get_LeftIncluded() ? " >= ?" : " > ?") + collate;
    binds.push_back(convert(r.get_Left()));
  }
  if (r.get_Right() && !r.get_Right()->get_IsNull()) {
    c += " AND " + col + (r.get_RightIncluded() ? " <= ?" : " < ?") + collate;
    binds.push_back(convert(r.get_Right()));
  }
  return "(" + c + ")";
}

}  // namespace

// ---- I_Field

namespace {

// One predicate's records in the form asked.
Collector Search(const Searched& t, const Predicate& p, const smart_ptr<BitSet>& selection, bool asArray, luint32 limit) {
  Collector out(t, selection, asArray, limit);
  Run(t, p, out);
  return out;
}

}  // namespace

smart_ptr<Set> Field_Imp::FindValue(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  Predicate p;
  AddEquals(p, t.Column(), t.Collate(), SearchValue(value));
  return Search(t, p, selection, false, 0).AsSet();
}

smart_ptr<ArraySet> Field_Imp::FindValueAsArraySet(smart_ptr<I_Value> value, smart_ptr<BitSet> selection,
                                                   luint32 maxCount, lint16) {
  const Searched t(mOwner, *this);
  Predicate p;
  AddEquals(p, t.Column(), t.Collate(), SearchValue(value));
  return Search(t, p, selection, true, maxCount).AsArray();
}

smart_ptr<Set> Field_Imp::FindNotValue(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  Predicate p;
  AddEquals(p, t.Column(), t.Collate(), SearchValue(value));
  p.where = "NOT coalesce(" + p.where + ", 0)";
  return Search(t, p, selection, false, 0).AsSet();
}

smart_ptr<Set> Field_Imp::FindValues(smart_ptr<ArrayOfValues> values, smart_ptr<BitSet> selection, lint16) {
  return FindValuesAndRanges(values, nullptr, selection, 0);
}

smart_ptr<Set> Field_Imp::FindRange(smart_ptr<Range> range, smart_ptr<BitSet> selection, lint16) {
  if (!range) throw xFieldError(kErrFieldRefused, mDef.name, String("a search needs a range"));
  smart_ptr<ArrayOfRanges> one(new ArrayOfRanges());
  one->AddItem(range);
  return FindValuesAndRanges(nullptr, one, selection, 0);
}

smart_ptr<ArraySet> Field_Imp::FindRangeAsArraySet(smart_ptr<Range> range, smart_ptr<BitSet> selection,
                                                   luint32 maxCount, lint16) {
  const Searched t(mOwner, *this);
  if (!range) throw xFieldError(kErrFieldRefused, mDef.name, String("a search needs a range"));
  Predicate p;
  p.where = RangeCondition(*range, t.Column(), t.Collate(), p.binds,
                           [this](const smart_ptr<I_Value>& v) { return SearchValue(v); });
  return Search(t, p, selection, true, maxCount).AsArray();
}

smart_ptr<Set> Field_Imp::FindRanges(smart_ptr<ArrayOfRanges> ranges, smart_ptr<BitSet> selection, lint16) {
  return FindValuesAndRanges(nullptr, ranges, selection, 0);
}

smart_ptr<Set> Field_Imp::FindValuesAndRanges(smart_ptr<ArrayOfValues> values, smart_ptr<ArrayOfRanges> ranges,
                                              smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  const std::string col = t.Column(), collate = t.Collate();
  Collector out(t, selection, false, 0);
  // The values: IN lists of bounded length, and one condition for NULL among them.
  std::vector<smart_ptr<I_Value>> pending;
  bool nullWanted = false;
  auto flush = [&] {
    if (pending.empty()) return;
    Predicate p;
    p.where = col + collate + " IN (?";
    for (size_t i = 1; i < pending.size(); ++i) p.where += ", ?";
    p.where += ")";
    p.binds.swap(pending);
    Run(t, p, out);
  };
  for (luint32 i = 0; values && i < values->get_Count(); ++i) {
    smart_ptr<I_Value> v = values->get_ItemAt(i);
    if (!v) continue;
    v = SearchValue(v);
    if (v->get_IsNull()) nullWanted = true;
    else pending.push_back(v);
    if (pending.size() == kValuesPerStatement) flush();
  }
  flush();
  if (nullWanted) Run(t, Predicate{col + " IS NULL", {}}, out);
  // The ranges: OR of bounded length.
  Predicate p;
  size_t inStatement = 0;
  for (luint32 i = 0; ranges && i < ranges->get_Count(); ++i) {
    smart_ptr<Range> r = ranges->get_ItemAt(i);
    if (!r) continue;
    p.where += (inStatement ? " OR " : "") +
               RangeCondition(*r, col, collate, p.binds, [this](const smart_ptr<I_Value>& v) { return SearchValue(v); });
    if (++inStatement == kRangesPerStatement) {
      Run(t, p, out);
      p = Predicate();
      inStatement = 0;
    }
  }
  if (inStatement) Run(t, p, out);
  return out.AsSet();
}

luint32 Field_Imp::FindSingleValue(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) {
  smart_ptr<ArraySet> found = FindValueAsArraySet(value, selection, 1, 0);
  return found->get_Count() ? found->get_ItemAt(0) : 0;
}

smart_ptr<Set> Field_Imp::FindNulls(smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  Collector out(t, selection, false, 0);
  Run(t, Predicate{t.Column() + " IS NULL", {}}, out);
  return out.AsSet();
}

smart_ptr<Set> Field_Imp::FindNotNulls(smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  Collector out(t, selection, false, 0);
  Run(t, Predicate{t.Column() + " IS NOT NULL", {}}, out);
  return out.AsSet();
}

smart_ptr<Set> Field_Imp::FindDistinct(smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  // The records in the order of their values, each marked when its value differs from the
  // one before (as the field's style compares): the first of each group in the selection.
  const std::string col = t.Column(), order = col + t.Collate();
  const std::string& recID = t.Key();
  Stmt s = t.Select(", (" + order + ") IS NOT lag(" + col + ") OVER w", "1",
                    " WINDOW w AS (ORDER BY " + order + ", " + recID + ") ORDER BY " + order + ", " + recID);
  Collector out(t, selection, false, 0);
  bool first = true, taken = false;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    if (first || sqlite3_column_int(s.get(), 1)) taken = false;
    first = false;
    const luint32 recID = luint32(sqlite3_column_int64(s.get(), 0));
    if (!taken && (!selection || selection->Include(recID))) {
      out.Take(recID);
      taken = true;
    }
  }
  if (rc != SQLITE_DONE) ThrowSqlite(t.Db()->Handle(), rc);
  return out.AsSet();
}

namespace {

// The match engine's periodic call-back (every few thousand steps of a match): false ends
// the match once the search's time is up or an interrupt came. The engine's own time limit
// counts its steps, not the clock, and a process that gets a share of a loaded machine's
// processors runs them many times slower: only the clock bounds the time the lock is held.
UBool U_CALLCONV GoOn(const void* time, int32_t) { return !SearchMustEnd(*static_cast<const SearchTime*>(time)); }

// The records whose text the expression matches (whole: a LIKE pattern; anywhere: a regular
// expression), under the search's time limit.
smart_ptr<Set> MatchText(const Searched& t, const String& field, URegularExpression* re, bool whole,
                         const smart_ptr<BitSet>& selection, const SearchTime& time) {
  Stmt s = t.Select(", " + t.Column(), t.Column() + " IS NOT NULL", " ORDER BY " + t.Key());
  UErrorCode callbackStatus = U_ZERO_ERROR;
  uregex_setMatchCallback(re, &GoOn, &time, &callbackStatus);
  Collector out(t, selection, false, 0);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const luint32 recID = luint32(sqlite3_column_int64(s.get(), 0));
    if (SearchMustEnd(time)) ThrowSearchEnd(field);
    if (selection && !selection->Include(recID)) continue;
    // Binary data is no text: it matches no pattern (as SQLite's LIKE has it).
    if (sqlite3_column_type(s.get(), 1) == SQLITE_BLOB) continue;
    const UChar* text = static_cast<const UChar*>(sqlite3_column_text16(s.get(), 1));
    const int32_t units = sqlite3_column_bytes16(s.get(), 1) / 2;
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(re, text ? text : u"", text ? units : 0, &status);
    const bool hit = whole ? uregex_matches(re, 0, &status) : uregex_find(re, 0, &status);
    if (status == U_REGEX_STOPPED_BY_CALLER || status == U_REGEX_TIME_OUT) ThrowSearchEnd(field);
    if (status == U_REGEX_STACK_OVERFLOW)
      throw xFieldError(kErrFieldRefused, field,
                        String::FromUTF8("the match needs more than " + std::to_string(kMatchStackBytes) +
                                         " bytes of backtracking"));
    if (U_FAILURE(status))
      throw xFieldError(kErrFieldRefused, field, String("the match failed: ") + String(u_errorName(status)));
    if (hit) out.Take(recID);
  }
  if (rc != SQLITE_DONE) ThrowSearchStep(t, rc, &time);
  return out.AsSet();
}

}  // namespace

smart_ptr<Set> Field_Imp::FindLike(smart_ptr<I_Value> pattern, UChar escape, smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  const String text = SearchPattern(pattern, mDef.name);
  const SearchTime time;
  Regex re = Compile(LikeToRegex(text, escape, mDef.name), true, time, mDef.name);
  return MatchText(t, mDef.name, re.get(), true, selection, time);
}

smart_ptr<Set> Field_Imp::FindRegEx(smart_ptr<I_Value> pattern, smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  const String text = SearchPattern(pattern, mDef.name);
  const SearchTime time;
  Regex re = Compile(text.ToUTF16(), false, time, mDef.name);
  return MatchText(t, mDef.name, re.get(), false, selection, time);
}

bool Field_Imp::ValueExists(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, luint32* count, lint16) {
  smart_ptr<Set> found = FindValue(value, selection, 0);
  if (count) *count = found->get_Count();
  return found->get_Count() != 0;
}

smart_ptr<Set> Field_Imp::InvertSelection(smart_ptr<BitSet> selection) {
  return Searched(mOwner, *this).Invert(selection);
}

// ---- I_FldString: plain text, character for character

namespace {

smart_ptr<Set> FindText(const Searched& t, const String& field, const std::string& condition, const smart_ptr<I_Value>& value,
                        const smart_ptr<BitSet>& selection) {
  if (!value) throw xFieldError(kErrFieldRefused, field, String("a search needs a value"));
  luint32 noLength = 0;
  smart_ptr<I_Value> text = internal::CreateValue(kTypeString, 1, &noLength);
  text->put_String(SearchPattern(value, field));
  Collector out(t, selection, false, 0);
  const SearchTime time;
  Run(t, Predicate{t.Column() + " IS NOT NULL AND " + condition, {text}}, out, &time);
  return out.AsSet();
}

}  // namespace

smart_ptr<Set> Field_Imp::FindStartsWith(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  const std::string& col = t.Column();
  return FindText(t, mDef.name, "substr(" + col + ", 1, length(?1)) = ?1", value, selection);
}

smart_ptr<Set> Field_Imp::FindEndsWith(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  const std::string& col = t.Column();
  return FindText(t, mDef.name, "(length(?1) = 0 OR substr(" + col + ", -length(?1)) = ?1)", value, selection);
}

smart_ptr<Set> Field_Imp::FindContains(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) {
  const Searched t(mOwner, *this);
  return FindText(t, mDef.name, "instr(" + t.Column() + ", ?1) > 0", value, selection);
}

}  // namespace kernel
}  // namespace drel
