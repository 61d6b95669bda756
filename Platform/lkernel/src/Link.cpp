// LinkBase: what every link does with records, over the pairs its kind keeps (l, r). Each
// find is one statement over the kind's pair select; a walk goes level by level from the
// records it has reached, each record once.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// A walk never goes further than this many levels, whatever levels asks.
const luint32 kWalkLevelLimit = 1u << 20;

// The side names double as the column names of every kind's pair select, so one query text serves
// both directions by swapping Column(from) and Column(Other(from)).
const char* Column(LinkBase::Side side) { return side == LinkBase::kLeft ? "l" : "r"; }
LinkBase::Side Other(LinkBase::Side side) { return side == LinkBase::kLeft ? LinkBase::kRight : LinkBase::kLeft; }

// The records as a JSON array, bound as one text for json_each.
std::string JsonList(const std::vector<luint32>& records) {
  std::string out = "[";
  // Records 3 and 7 become [3,7], and an empty list becomes [], for which json_each yields no
  // rows. However long the list is, the statement keeps one parameter and the same text.
  for (size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + std::to_string(records[i]);
  return out + "]";
}

// A null set counts as an empty one, so the finds and walks over sets need no null check of their
// own.
std::vector<luint32> Items(const smart_ptr<Set>& records) {
  return records ? records->get_Items() : std::vector<luint32>();
}

smart_ptr<Set> ToSet(const std::vector<luint32>& records) {
  smart_ptr<ArraySet> out(new ArraySet(luint32(records.size())));
  // The order of the vector is kept and duplicates are not filtered here; the queries that feed
  // this sort their rows already.
  for (luint32 r : records) out->Append(r);
  return smart_ptr<Set>(out.get());
}

// std::set iterates in ascending order without duplicates, so the answers of walks come out sorted
// like those of the queries.
smart_ptr<Set> ToSet(const std::set<luint32>& records) {
  return ToSet(std::vector<luint32>(records.begin(), records.end()));
}

// Runs sql with bind and answers its first column as RecIDs.
std::vector<luint32> RecordsOf(Database_Imp* db, const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind) {
  Stmt s = db->Prepare(sql);
  // An empty bind is allowed for statements without parameters, such as those of Having and
  // get_Count.
  if (bind) bind(s.get());
  std::vector<luint32> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.push_back(luint32(sqlite3_column_int64(s.get(), 0)));
  // The loop ends on any code but a row. Only SQLITE_DONE means that the rows are complete;
  // without this check a failure midway would pass a partial list off as the whole answer.
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  return out;
}

// Reads the single row of a count(*) through RecordsOf, so errors are thrown in the same way and
// the count is narrowed to 32 bits like a RecID.
luint32 CountOf(Database_Imp* db, const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind) {
  std::vector<luint32> n = RecordsOf(db, sql, bind);
  return n.empty() ? 0 : n.front();
}

void BindList(sqlite3_stmt* s, int index, const std::vector<luint32>& records) {
  const std::string json = JsonList(records);
  // SQLITE_TRANSIENT makes SQLite copy the text. It has to, since json is destroyed on return,
  // before the statement is stepped.
  sqlite3_bind_text(s, index, json.c_str(), int(json.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string RecIDColumnOf(const Table_Imp* table) { return table->RecIDColumn(); }

// ---- interfaces, sides, state

void* LinkBase::QueryInterface(luint32 iid) {
  switch (iid) {
    case I_Link::kIID: return static_cast<I_Link*>(this);
    case I_Storage::kIID: return static_cast<I_Storage*>(static_cast<I_Link*>(this));
    case I_Link2::kIID: return static_cast<I_Link2*>(this);
    // The interface for key values is offered only by the two kinds that link through key fields;
    // other kinds answer null, so a caller can use this query to tell them apart.
    case I_LinkOnValues::kIID:
      return get_Kind() == kOnValues || get_Kind() == kForeignKey ? static_cast<I_LinkOnValues*>(this) : nullptr;
    default: return nullptr;
  }
}

// Never returns. Functions with a result, such as SideOf, end in a call of this without a return
// statement, so an override or a change that came back would leave them without a value.
void LinkBase::Refuse(const std::string& why) const {
  throw xLinkError(kErrLinkRefused, get_LinkName(), String::FromUTF8(why));
}

// The right side is the parent only when left is the many side and right the one side. In all
// other cases, one to one and many to many included, the left side is the parent.
LinkBase::Side LinkBase::Parent() const {
  return SideType(kLeft) == kManySide && SideType(kRight) == kOneSide ? kRight : kLeft;
}

// Every query and change passes through here. Once it returns, the database is open and both
// tables are non-null, so callers use Left(), Right() and the result unchecked. A missing table is
// reported before a closed database.
Database_Imp* LinkBase::RequireDb() const {
  Database_Imp* db = Db();
  if (!db || !Left() || !Right()) throw xLinkError(kErrLinkNotFound, get_LinkName());
  if (!db->get_IsOpen()) ThrowNotOpen(get_LinkName());
  return db;
}

LinkBase::Side LinkBase::SideOf(const smart_ptr<I_Table>& table) const {
  RequireDb();
  const I_Table* t = table.get();
  // Tables are compared by object identity, not by name. A null table matches neither side and
  // ends in the refusal below.
  const bool left = t && t == static_cast<I_Table*>(Left()), right = t && t == static_cast<I_Table*>(Right());
  // A link of a table with itself matches on both sides, and the table alone cannot tell which is
  // meant; such a record is taken as the parent, so finds from it lead to its children.
  if (left && right) return Parent();
  if (left) return kLeft;
  if (right) return kRight;
  Refuse("the link does not join the table " + (table ? table->get_Name().ToUTF8() : std::string("(none)")));
}

LinkBase::Side LinkBase::FromSide(const smart_ptr<I_Table>& fromTable, const smart_ptr<I_Table>& toTable) const {
  // SideOf settles the starting side, and toTable must then be exactly the table opposite. For a
  // table linked with itself both arguments are that table, and the direction is from parent to
  // child.
  const Side from = SideOf(fromTable);
  if (toTable.get() != static_cast<I_Table*>(TableOf(Other(from))))
    Refuse("the link does not join the table " + (toTable ? toTable->get_Name().ToUTF8() : std::string("(none)")) +
           " to that one");
  return from;
}

luint32 LinkBase::PairChangeMask(bool linking) const { return linking ? kPrivInsert : kPrivDelete; }

void LinkBase::RequirePairChange(bool linking) const {
  RequireRight(RequireDb(), PairChangeMask(linking));
}

void LinkBase::RequireRead() const { RequireRight(RequireDb(), kPrivRead); }

void LinkBase::RequireRecord(Side side, luint32 recID) const {
  Table_Imp* t = TableOf(side);
  // NavExists is asked on the table of the given side, so the same number may pass on one side and
  // be refused on the other.
  if (!t || !t->NavExists(recID))
    Refuse("no record " + std::to_string(recID) + " in " + (t ? t->get_Name().ToUTF8() : std::string("(none)")));
}

bool LinkBase::get_IsOpen() const {
  Database_Imp* db = Db();
  // The order matters: get_Exists is reached only with a database that is there and open, so a
  // closed link answers false here.
  return db && db->get_IsOpen() && get_Exists();
}

void LinkBase::Open() {
  RequireDb();
  if (!get_Exists()) Refuse("its storage is not there (Create makes it)");
}

// A client's flush of the link: its sync where the host's runner puts it.
void LinkBase::Flush() { FlushThroughSyncRunner(smart_ptr<I_Database>(RequireDb())); }

smart_ptr<I_Table> LinkBase::get_Table(luint32 index) const {
  // Tables are numbered from 1: 1 is the left, 2 the right, and any other index gives null.
  Table_Imp* t = index == 1 ? Left() : index == 2 ? Right() : nullptr;
  return t ? smart_ptr<I_Table>(t) : nullptr;
}

smart_ptr<I_Database> LinkBase::get_Database() const {
  Database_Imp* db = Db();
  return db ? smart_ptr<I_Database>(db) : nullptr;
}

bool LinkBase::get_IsBetween(smart_ptr<I_Table> first, smart_ptr<I_Table> second) const {
  const I_Table* l = Left();
  const I_Table* r = Right();
  if (!l || !r) return false;
  // Either order of the two tables is accepted. For a table linked with itself both arguments must
  // be that table.
  return (first.get() == l && second.get() == r) || (first.get() == r && second.get() == l);
}

// Answers null for a table outside the link, where SideOf would throw. For a table linked with
// itself the opposite is the same table.
smart_ptr<I_Table> LinkBase::get_OppositeTable(smart_ptr<I_Table> table) const {
  const I_Table* t = table.get();
  if (!t || !Left() || !Right()) return nullptr;
  if (t == static_cast<I_Table*>(Left())) return smart_ptr<I_Table>(Right());
  if (t == static_cast<I_Table*>(Right())) return smart_ptr<I_Table>(Left());
  return nullptr;
}

// ---- the queries over the pairs, written once

std::vector<luint32> LinkBase::Across(Side from, const std::vector<luint32>& records) {
  Database_Imp* db = RequireDb();
  // Nothing to search from means nothing found, without a query; the check of the database has
  // already run, so a closed one still throws. Rights are not checked here: the public finds call
  // RequireRead first.
  if (records.empty()) return {};
  // DISTINCT is needed because several starting records may share a partner: with pairs (1,11) and
  // (2,11), going across from 1 and 2 gives 11 once.
  const std::string sql = std::string("SELECT DISTINCT ") + Column(Other(from)) + " FROM (" + PairsSql() + ") WHERE " +
                          Column(from) + " IN (SELECT value FROM json_each(?1)) ORDER BY 1";
  return RecordsOf(db, sql, [&](sqlite3_stmt* s) { BindList(s, 1, records); });
}

luint32 LinkBase::CountAcross(Side from, luint32 recID) {
  Database_Imp* db = RequireDb();
  // Counts the rows of the pair select for one record, without the DISTINCT of Across; the two
  // agree as long as the select gives each pair once.
  const std::string sql = "SELECT count(*) FROM (" + PairsSql() + ") WHERE " + Column(from) + " = ?1";
  return CountOf(db, sql, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, recID); });
}

// The partners of recID that no other record of its side holds. With pairs (1,10), (1,11) and
// (2,11), from left record 1 this gives only 10, since 11 is also held by 2.
std::vector<luint32> LinkBase::Exclusive(Side from, luint32 recID) {
  Database_Imp* db = RequireDb();
  const std::string pairs = "(" + PairsSql() + ")";
  const char* f = Column(from);
  const char* t = Column(Other(from));
  // ?1 appears twice but is one parameter, bound once. NOT IN is never true against a list that
  // contains a NULL, so the pair select has to leave rows with a NULL side out.
  const std::string sql = std::string("SELECT ") + t + " FROM " + pairs + " WHERE " + f + " = ?1 AND " + t +
                          " NOT IN (SELECT " + t + " FROM " + pairs + " WHERE " + f + " <> ?1) ORDER BY 1";
  return RecordsOf(db, sql, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, recID); });
}

// The records of one side that occur in at least one pair, or in exactly one. With pairs (1,10),
// (1,11) and (2,11), the left side gives 1 and 2, and with exactlyOne only 2.
std::vector<luint32> LinkBase::Having(Side side, bool exactlyOne) {
  Database_Imp* db = RequireDb();
  const char* c = Column(side);
  const std::string sql = std::string("SELECT ") + c + " FROM (" + PairsSql() + ") GROUP BY " + c +
                          (exactlyOne ? " HAVING count(*) = 1" : "") + " ORDER BY 1";
  return RecordsOf(db, sql, nullptr);
}

bool LinkBase::HasPair(luint32 left, luint32 right) {
  Database_Imp* db = RequireDb();
  const std::string sql = "SELECT count(*) FROM (" + PairsSql() + ") WHERE l = ?1 AND r = ?2";
  return CountOf(db, sql, [&](sqlite3_stmt* s) {
           sqlite3_bind_int64(s, 1, left);
           sqlite3_bind_int64(s, 2, right);
         }) != 0;
}

std::vector<std::pair<luint32, luint32>> LinkBase::AllPairs() {
  Database_Imp* db = RequireDb();
  // All rows are read into memory before the answer is returned, so a caller such as CopyPairs can
  // write pairs while it goes through them without a select still being stepped.
  Stmt s = db->Prepare("SELECT l, r FROM (" + PairsSql() + ") ORDER BY l, r");
  std::vector<std::pair<luint32, luint32>> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
    out.emplace_back(luint32(sqlite3_column_int64(s.get(), 0)), luint32(sqlite3_column_int64(s.get(), 1)));
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  return out;
}

luint32 LinkBase::get_Count() {
  RequireRead();
  Database_Imp* db = RequireDb();
  return CountOf(db, "SELECT count(*) FROM (" + PairsSql() + ")", nullptr);
}

// ---- pairs

void LinkBase::ChangePair(luint32 left, luint32 right, bool linking) {
  // Right and records are checked before BeginWrite, so a refusal starts no write. Touched comes
  // last and is not reached if AddPair or RemovePair throws.
  RequirePairChange(linking);
  RequireRecord(kLeft, left);
  RequireRecord(kRight, right);
  Database_Imp* db = RequireDb();
  db->BeginWrite();
  if (linking) AddPair(left, right);
  else if (HasPair(left, right)) RemovePair(left, right);
  db->Touched();
}

namespace {
// Guards the array forms, in which records[0] is the left record and records[1] the right one; a
// null array or any other count is refused before an element is read.
void RequirePair(const LinkBase& link, const luint32* records, luint32 count) {
  if (!records || count != 2) link.Refuse("a record pair is two records, not " + std::to_string(count));
}
}  // namespace

bool LinkBase::get_IsLinked(const luint32* records, luint32 count) {
  RequirePair(*this, records, count);
  RequireRead();
  return HasPair(records[0], records[1]);
}

void LinkBase::LinkRecords(const luint32* records, luint32 count) {
  RequirePair(*this, records, count);
  ChangePair(records[0], records[1], true);
}

void LinkBase::UnlinkRecords(const luint32* records, luint32 count) {
  RequirePair(*this, records, count);
  ChangePair(records[0], records[1], false);
}

void LinkBase::LinkRecords(luint32 left, luint32 right) { ChangePair(left, right, true); }

void LinkBase::UnlinkRecords(luint32 left, luint32 right) { ChangePair(left, right, false); }

void LinkBase::UnlinkRecords(luint32 recID, smart_ptr<I_Table> table, lint16) {
  const Side side = SideOf(table);
  RequirePairChange(false);
  Database_Imp* db = RequireDb();
  db->BeginWrite();
  // Across has returned the full list before the first RemovePair, so pairs are not removed from
  // under the select that finds them. In a table linked with itself recID counts as the parent,
  // and only the pairs to its children go.
  for (luint32 other : Across(side, {recID})) {
    // RemovePair takes the left record first, whichever side recID is on.
    if (side == kLeft) RemovePair(recID, other);
    else RemovePair(other, recID);
  }
  db->Touched();
}

// ---- finds and counts of I_Link

smart_ptr<Set> LinkBase::FindLinked(luint32 recID, smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable, lint16) {
  RequireRead();
  return ToSet(Across(FromSide(fromTable, toTable), {recID}));
}

luint32 LinkBase::CountLinked(luint32 recID, smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable, lint16) {
  RequireRead();
  return CountAcross(FromSide(fromTable, toTable), recID);
}

smart_ptr<Set> LinkBase::FindExclusivelyLinked(luint32 recID, smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable,
                                               lint16) {
  RequireRead();
  return ToSet(Exclusive(FromSide(fromTable, toTable), recID));
}

smart_ptr<Set> LinkBase::FindAllLinked(smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable, lint16) {
  RequireRead();
  return ToSet(Having(FromSide(fromTable, toTable), false));
}

smart_ptr<Set> LinkBase::FindLinkedAsBitSet(smart_ptr<Set> records, smart_ptr<I_Table> fromTable,
                                            smart_ptr<I_Table> toTable, lint16) {
  RequireRead();
  const Side from = FromSide(fromTable, toTable);
  const std::vector<luint32> found = Across(from, Items(records));
  Table_Imp* to = TableOf(Other(from));
  // The bit set is sized from NavLast of the table the found records belong to, not of the table
  // the search starts from.
  smart_ptr<BitSet> out(new BitSet(to ? to->NavLast() : 0));
  for (luint32 r : found) out->Append(r);
  return smart_ptr<Set>(out.get());
}

// ---- the two-sided finds of I_Link2

luint32 LinkBase::CountLinkedParents(luint32 child) { RequireRead(); return CountAcross(Child(), child); }
// The starting side is the opposite of what is asked for: children are reached from Parent(),
// parents from Child(). The forms named ManyTo1 and 1ToMany take the same two routes.
luint32 LinkBase::CountLinkedChildren(luint32 parent) { RequireRead(); return CountAcross(Parent(), parent); }
luint32 LinkBase::CountLinkedFromManyTo1(luint32 recID) { RequireRead(); return CountAcross(Child(), recID); }
luint32 LinkBase::CountLinkedFrom1ToMany(luint32 recID) { RequireRead(); return CountAcross(Parent(), recID); }
smart_ptr<Set> LinkBase::FindLinkedParents(luint32 child) { RequireRead(); return ToSet(Across(Child(), {child})); }
smart_ptr<Set> LinkBase::FindLinkedChildren(luint32 parent) { RequireRead(); return ToSet(Across(Parent(), {parent})); }
smart_ptr<Set> LinkBase::FindLinkedFromManyTo1(luint32 recID) { RequireRead(); return ToSet(Across(Child(), {recID})); }
smart_ptr<Set> LinkBase::FindLinkedFrom1ToMany(luint32 recID) { RequireRead(); return ToSet(Across(Parent(), {recID})); }
// Having looks at the side it answers for, so this gives the parents with at least one child, not
// the children.
smart_ptr<Set> LinkBase::FindAllLinkedIn1Table() { RequireRead(); return ToSet(Having(Parent(), false)); }
smart_ptr<Set> LinkBase::FindAllLinkedInManyTable() { RequireRead(); return ToSet(Having(Child(), false)); }
smart_ptr<Set> LinkBase::FindAllLinkedParents() { RequireRead(); return ToSet(Having(Parent(), false)); }
smart_ptr<Set> LinkBase::FindAllLinkedChildren() { RequireRead(); return ToSet(Having(Child(), false)); }

// ---- walks

std::vector<std::vector<luint32>> LinkBase::Levels(const std::vector<luint32>& start, bool down, luint32 levels) {
  // Element k of the answer holds the records reached at step k + 1; the start itself is not part
  // of it.
  const Side from = down ? Parent() : Child();
  // Only a link of a table with itself goes on past the first level: elsewhere the records
  // reached are of the other table.
  const bool onward = Left() == Right();
  // Zero asks for as many levels as there are, up to the cap.
  const luint32 limit = levels == 0 || levels > kWalkLevelLimit ? kWalkLevelLimit : levels;
  // The start counts as visited, so cycles end. With parent and child pairs (1,2), (2,3), (3,1),
  // going down from 1 gives levels {2} and {3}; the third step meets only 1 again and the walk
  // stops. The set also drops duplicates in the start.
  std::set<luint32> visited(start.begin(), start.end());
  std::vector<std::vector<luint32>> out;
  std::vector<luint32> frontier(visited.begin(), visited.end());
  while (!frontier.empty() && out.size() < limit) {
    std::vector<luint32> next;
    // Between two different tables the visited set must not be consulted: record 5 of one table
    // and record 5 of the other share a number but are different records, and the test would drop
    // a valid partner.
    for (luint32 r : Across(from, frontier))
      if (!onward || visited.insert(r).second) next.push_back(r);
    // An empty level is never stored, so the size of the answer is the depth really reached;
    // RunWalk relies on this.
    if (next.empty()) break;
    out.push_back(next);
    if (!onward) break;
    frontier.swap(next);
  }
  return out;
}

smart_ptr<Set> LinkBase::RunWalk(Walk walk, std::vector<luint32> start, luint32 levels, bool withStart, bool lastOnly) {
  RequireDb();
  RequireRead();
  // Collects in a set because brothers can be found by way of several levels; each record is
  // answered once.
  std::set<luint32> answer;
  if (walk == kBrothers) {
    // Up k levels and down k again, for every k up to levels (only k = levels: lastOnly).
    const std::vector<std::vector<luint32>> up = Levels(start, false, levels == 0 ? 1 : levels);
    // With parent and child pairs (1,2), (1,3), (2,4), (3,5), two levels from 4 go up to {2} and
    // then {1}. For k = 1, down from 2 gives only 4; for k = 2, down from 1 gives {2,3} and then
    // {4,5}. Less the start, the answer is 5.
    for (size_t k = 1; k <= up.size(); ++k) {
      // The last level is the highest one reached, not the one asked for: if five are asked but
      // only two exist above the start, k = 2 is used.
      if (lastOnly && k != up.size()) continue;
      const std::vector<std::vector<luint32>> down = Levels(up[k - 1], true, luint32(k));
      // Only the level exactly k steps down is of the start's generation. If the way down ended
      // sooner, its last level belongs to another generation and is left out.
      if (down.size() == k) answer.insert(down.back().begin(), down.back().end());
    }
    // Going up and down again leads back to the start, which is not its own brother. It is put
    // back below only when withStart asks for it.
    for (luint32 r : start) answer.erase(r);
  } else {
    const std::vector<std::vector<luint32>> reached = Levels(start, walk == kDown, levels);
    // Without lastOnly all levels are merged; with it only the deepest one reached counts, which
    // may lie above the level asked for.
    for (size_t k = 0; k < reached.size(); ++k)
      if (!lastOnly || k + 1 == reached.size()) answer.insert(reached[k].begin(), reached[k].end());
  }
  if (withStart) answer.insert(start.begin(), start.end());
  return ToSet(answer);
}

smart_ptr<Set> LinkBase::WalkFrom(Walk walk, std::vector<luint32> start, const smart_ptr<I_Table>& table,
                                  luint32 levels, bool withStart, bool lastOnly) {
  // A walk down starts from parents, one up or to brothers from children; table's records
  // on the other side have none.
  const Side side = SideOf(table);
  const Side needed = walk == kDown ? Parent() : Child();
  // In a table linked with itself every record can be both parent and child, so walks in both
  // directions fit, although SideOf names only the parent side.
  const bool fits = side == needed || TableOf(needed) == TableOf(side);
  // Records on the wrong side are no error: the answer is the start alone, or nothing.
  if (!fits) return ToSet(withStart ? start : std::vector<luint32>());
  return RunWalk(walk, std::move(start), levels, withStart, lastOnly);
}

// The forms with a table check through WalkFrom that the records are on the side the walk starts
// from. Zero levels means all the way down or up, but for brothers it means one level.
smart_ptr<Set> LinkBase::FindDescendants(luint32 recID, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                                         bool lastLevelOnly) {
  return WalkFrom(kDown, {recID}, table, levels, withStart, lastLevelOnly);
}
smart_ptr<Set> LinkBase::FindDescendants(smart_ptr<Set> records, smart_ptr<I_Table> table, luint32 levels,
                                         bool withStart, bool lastLevelOnly) {
  return WalkFrom(kDown, Items(records), table, levels, withStart, lastLevelOnly);
}
smart_ptr<Set> LinkBase::FindAncestors(luint32 recID, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                                       bool lastLevelOnly) {
  return WalkFrom(kUp, {recID}, table, levels, withStart, lastLevelOnly);
}
smart_ptr<Set> LinkBase::FindAncestors(smart_ptr<Set> records, smart_ptr<I_Table> table, luint32 levels,
                                       bool withStart, bool lastLevelOnly) {
  return WalkFrom(kUp, Items(records), table, levels, withStart, lastLevelOnly);
}
smart_ptr<Set> LinkBase::FindBrothers(luint32 recID, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                                      bool lastLevelOnly) {
  return WalkFrom(kBrothers, {recID}, table, levels, withStart, lastLevelOnly);
}
smart_ptr<Set> LinkBase::FindBrothers(smart_ptr<Set> records, smart_ptr<I_Table> table, luint32 levels,
                                      bool withStart, bool lastLevelOnly) {
  return WalkFrom(kBrothers, Items(records), table, levels, withStart, lastLevelOnly);
}
// Without a table the RecIDs are taken as they are: as parents for a walk down, as children for a
// walk up or to brothers. No side is checked.
smart_ptr<Set> LinkBase::FindDescendants(luint32 recID, luint32 levels, bool withStart, bool lastLevelOnly) {
  return RunWalk(kDown, {recID}, levels, withStart, lastLevelOnly);
}
smart_ptr<Set> LinkBase::FindDescendants(smart_ptr<Set> records, luint32 levels, bool withStart, bool lastLevelOnly) {
  return RunWalk(kDown, Items(records), levels, withStart, lastLevelOnly);
}
smart_ptr<Set> LinkBase::FindAncestors(luint32 recID, luint32 levels, bool withStart, bool lastLevelOnly) {
  return RunWalk(kUp, {recID}, levels, withStart, lastLevelOnly);
}
smart_ptr<Set> LinkBase::FindAncestors(smart_ptr<Set> records, luint32 levels, bool withStart, bool lastLevelOnly) {
  return RunWalk(kUp, Items(records), levels, withStart, lastLevelOnly);
}
smart_ptr<Set> LinkBase::FindBrothers(luint32 recID, luint32 levels, bool withStart, bool lastLevelOnly) {
  return RunWalk(kBrothers, {recID}, levels, withStart, lastLevelOnly);
}
smart_ptr<Set> LinkBase::FindBrothers(smart_ptr<Set> records, luint32 levels, bool withStart, bool lastLevelOnly) {
  return RunWalk(kBrothers, Items(records), levels, withStart, lastLevelOnly);
}

// ---- deletions and rules

void LinkBase::DeleteRecords(Side side, const std::vector<luint32>& records) {
  Database_Imp* db = RequireDb();
  // The delete right is asked for even when there is nothing to delete, so a caller without it is
  // refused whatever the data holds.
  RequireRight(db, kPrivDelete);
  if (records.empty()) return;
  smart_ptr<Set> set = ToSet(records);
  TableOf(side)->DeleteAllRecords(set);
}

void LinkBase::DeleteLinkedRecords(luint32 recID, smart_ptr<I_Table> table, bool exclusiveOnly, lint16) {
  const Side from = SideOf(table);
  // With exclusiveOnly, records also linked to another record of the table stay: with pairs
  // (1,10), (1,11) and (2,11), deleting those of 1 takes 10 and keeps 11. Otherwise both go.
  DeleteRecords(Other(from), exclusiveOnly ? Exclusive(from, recID) : Across(from, {recID}));
}

void LinkBase::DeleteAllLinkedRecords(smart_ptr<I_Table> table, bool exclusiveOnly, lint16) {
  const Side from = SideOf(table);
  // Here exclusive means that the record occurs in exactly one pair, whichever record of the table
  // holds it.
  DeleteRecords(Other(from), Having(Other(from), exclusiveOnly));
}

void LinkBase::UpdateLinkedRecords(luint32 recID, smart_ptr<I_Table> table, bool, lint16) {
  const Side from = SideOf(table);
  if (get_Kind() != kForeignKey && get_Kind() != kOnValues)
    Refuse(std::string(get_Kind() == kObjectPtr ? "an object pointer" : "a link of records") +
           " has no update rule: RecIDs do not change");
  RequireRecord(from, recID);
  // The rule acts on the children of a parent (table 1 of a key-field link).
  if (TableOf(from) != TableOf(Parent())) Refuse("the update rule acts on the records of the parent table");
  // Only the kinds linked by key fields get this far, with an existing record of the parent table.
  switch (get_OnUpdate()) {
    case kRestrict:
      if (Restricted(table, recID, kRestrict))
        Refuse("record " + std::to_string(recID) + " has linked records, which the update rule keeps");
      break;
    case kSetNull: {
      // The children that no other parent's keys hold: those a change of recID's keys unlinks.
      const std::vector<luint32> children = Exclusive(Parent(), recID);
      // With no child to unlink, no delete right is needed and no write is begun.
      if (children.empty()) break;
      RequirePairChange(false);
      Database_Imp* db = RequireDb();
      db->BeginWrite();
      for (luint32 child : children) RemovePair(recID, child);
      db->Touched();
      break;
    }
    default:
      // kCascade: the children take the parent's key values, which they hold already;
      // kNoAction: nothing.
      RequireRead();
      break;
  }
}

bool LinkBase::Restricted(smart_ptr<I_Table> table, luint32 recID, lint16 rule) {
  const Side side = SideOf(table);
  const bool parent = side == Parent() || TableOf(Parent()) == TableOf(side);
  // Only a restrict rule on the parent side can hold a record back; a child may go at any time, as
  // may a parent under any other rule.
  if (rule != kRestrict || !parent) return false;
  // The children of a key-field link stay linked to another parent that holds the same keys:
  // its rules act (and restrict) only for the children no other parent holds.
  if (get_Kind() == kForeignKey || get_Kind() == kOnValues) return !Exclusive(Parent(), recID).empty();
  // For links of other kinds any child restricts. With pairs (1,11) and (2,11), record 1 is
  // restricted here, while under a key-field link it is free, because 11 stays with 2.
  return CountAcross(Parent(), recID) != 0;
}

bool LinkBase::IsDeletionAllowedFor(smart_ptr<I_Table> table, luint32 recID, lint16) {
  RequireRead();
  // False only if the deletion rule is kRestrict and recID has children that count for it; this
  // asks and changes nothing.
  return !Restricted(table, recID, get_OnDelete());
}

bool LinkBase::IsUpdateAllowedFor(smart_ptr<I_Table> table, luint32 recID, lint16) {
  RequireRead();
  return !Restricted(table, recID, get_OnUpdate());
}

// ---- copies

LinkBase* LinkBase::Of(const smart_ptr<I_Link2>& link) { return link ? dynamic_cast<LinkBase*>(link.get()) : nullptr; }

void LinkBase::CopyPairs(LinkBase* from, LinkBase* to) {
  if (from == to) return;
  from->RequireDb();
  to->RequireDb();
  bool turned = false;
  // The same orientation is tested first, so between two links of one table with itself the pairs
  // are copied as they are, not turned.
  if (from->Left() == to->Left() && from->Right() == to->Right()) turned = false;
  else if (from->Left() == to->Right() && from->Right() == to->Left()) turned = true;
  else to->Refuse("the link " + from->get_LinkName().ToUTF8() + " joins other tables");
  to->RequirePairChange(true);
  Database_Imp* db = to->RequireDb();
  db->BeginWrite();
  for (const auto& p : from->AllPairs()) {
    // A turned pair swaps its ends: (4,9) of a link from A to B is added as (9,4) to a link from B
    // to A.
    const luint32 l = turned ? p.second : p.first, r = turned ? p.first : p.second;
    // Pairs already there are skipped, so the target keeps its own pairs and copying again adds
    // nothing.
    if (!to->HasPair(l, r)) to->AddPair(l, r);
  }
  db->Touched();
}

void LinkBase::CopyLinksFrom(smart_ptr<I_Link2> link) {
  LinkBase* from = Of(link);
  // Of gives null both for a null link and for one that is not a LinkBase, whose pairs cannot be
  // read here.
  if (!from) Refuse("no link to copy from");
  CopyPairs(from, this);
}

void LinkBase::CopyLinksFrom(smart_ptr<I_Link2> first, smart_ptr<I_Link2> second) {
  // One of the two may be missing; only when neither can be used is the call refused. The links
  // are copied one after the other, so the result joins the pairs of both.
  if (!Of(first) && !Of(second)) Refuse("no link to copy from");
  if (LinkBase* a = Of(first)) CopyPairs(a, this);
  if (LinkBase* b = Of(second)) CopyPairs(b, this);
}

void LinkBase::CopyLinksTo(smart_ptr<I_Link2> first, smart_ptr<I_Link2> second) {
  if (!Of(first) && !Of(second)) Refuse("no link to copy to");
  if (LinkBase* a = Of(first)) CopyPairs(this, a);
  if (LinkBase* b = Of(second)) CopyPairs(this, b);
}

// ---- key fields

smart_ptr<I_Field> LinkBase::get_PrimaryKeyField(luint16 index) const {
  const std::vector<Field_Imp*> keys = KeyFields(kLeft);
  // Key fields are numbered from 1: index 1 is keys[0], while 0 or an index past the last gives
  // null.
  return index >= 1 && index <= keys.size() ? smart_ptr<I_Field>(keys[index - 1]) : nullptr;
}

smart_ptr<I_Field> LinkBase::get_SecondKeyField(luint16 index) const {
  const std::vector<Field_Imp*> keys = KeyFields(kRight);
  return index >= 1 && index <= keys.size() ? smart_ptr<I_Field>(keys[index - 1]) : nullptr;
}

// ---- diagnosis

bool LinkBase::DiagnoseKind(std::string&) { return true; }

bool LinkBase::DiagnoseToPath(const String& path, lint32) {
  std::string report = "Link '" + get_LinkName().ToUTF8() + "' (kind " + std::to_string(get_Kind()) + ")\n";
  bool sound = true;
  Table_Imp* l = Left();
  Table_Imp* r = Right();
  // Tested before RequireDb, which would throw: a table that is gone is a finding for the report.
  // A closed database still throws.
  if (!Db() || !l || !r) {
    report += "  a table of the link is gone\n";
    sound = false;
  } else {
    RequireDb();
    report += "  tables '" + l->get_Name().ToUTF8() + "' and '" + r->get_Name().ToUTF8() + "'\n";
    sound = DiagnoseKind(report);
    // The pairs are read only when the kind's own check passed, since AllPairs runs over the
    // storage which that check has judged.
    if (sound) {
      luint32 pairs = 0, dangling = 0;
      for (const auto& p : AllPairs()) {
        ++pairs;
        // A pair counts once even if both its ends are missing, so dangling never exceeds pairs.
        if (!l->NavExists(p.first) || !r->NavExists(p.second)) ++dangling;
      }
      report += "  " + std::to_string(pairs) + " linked pairs\n";
      if (dangling) {
        report += "  " + std::to_string(dangling) + " pairs name records that are not there\n";
        sound = false;
      }
    }
  }
  report += sound ? "  sound\n" : "  NOT sound\n";
  // With an empty path nothing is written and only the verdict is returned. Otherwise "wb"
  // replaces an existing file and keeps line ends as they are on every platform.
  if (!path.isEmpty()) {
    FILE* f = std::fopen(path.ToUTF8().c_str(), "wb");
    if (!f) throw xOSFileError(kErrFileNotWritten, path, String("cannot be written"));
    std::fwrite(report.data(), 1, report.size(), f);
    std::fclose(f);
  }
  return sound;
}

}  // namespace kernel
}  // namespace drel
