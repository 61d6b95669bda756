// The walks of the record navigator (drel::I_TableEx) that the bulk fetch takes: each is
// one query (a table) or arithmetic (a cursor), however far it goes, so that no walk steps
// one RecID at a time under the kernel lock.
#include <algorithm>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// The one integer of a query's first row, or 0 when it gives none.
luint32 FirstInteger(Database_Imp* db, sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return luint32(sqlite3_column_int64(s, 0));
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  return 0;
}

}  // namespace

luint32 Table_Imp::NavCount(luint32 from, luint32 to, luint32 limit) {
  Database_Imp* db = RequireDb();
  if (from > to || limit == 0) return 0;
  Lease s = db->Statement("SELECT count(*) FROM (SELECT 1 FROM " + QuoteId(mName) + " WHERE " + mRecID +
                          " BETWEEN ? AND ? LIMIT ?)");
  sqlite3_bind_int64(s.get(), 1, from);
  sqlite3_bind_int64(s.get(), 2, to);
  sqlite3_bind_int64(s.get(), 3, limit);
  return FirstInteger(db, s.get());
}

luint32 Table_Imp::NavStep(luint32 recID, luint32 steps, bool forward) {
  Database_Imp* db = RequireDb();
  if (steps == 0) return NavExists(recID) ? recID : 0;
  Lease s = db->Statement("SELECT " + mRecID + " FROM " + QuoteId(mName) + " WHERE " + NumberedRecords(forward ? '>' : '<') +
                          " ORDER BY " + mRecID + (forward ? "" : " DESC") + " LIMIT 1 OFFSET ?");
  sqlite3_bind_int64(s.get(), 1, recID);
  sqlite3_bind_int64(s.get(), 2, lint64(steps) - 1);
  return FirstInteger(db, s.get());
}

luint32 Table_Imp::NavFromEnd(luint32 steps, bool fromLast) {
  Database_Imp* db = RequireDb();
  if (steps == 0) return 0;
  Lease s = db->Statement("SELECT " + mRecID + " FROM " + QuoteId(mName) + " WHERE " + NumberedRecords() +
                          " ORDER BY " + mRecID + (fromLast ? " DESC" : "") + " LIMIT 1 OFFSET ?");
  sqlite3_bind_int64(s.get(), 1, lint64(steps) - 1);
  return FirstInteger(db, s.get());
}

// A cursor's records are its positions 1..n.

luint32 Cursor_Imp::NavCount(luint32 from, luint32 to, luint32 limit) {
  const luint64 n = mRecIDs.size();
  const luint64 lo = std::max<luint64>(from, 1), hi = std::min<luint64>(to, n);
  if (lo > hi) return 0;
  return luint32(std::min<luint64>(hi - lo + 1, limit));
}

luint32 Cursor_Imp::NavStep(luint32 p, luint32 steps, bool forward) {
  const lint64 n = lint64(mRecIDs.size());
  if (steps == 0) return get_RecordExists(p) ? p : 0;
  // Positions strictly after (before) p, then steps - 1 further.
  lint64 at = forward ? std::max<lint64>(p, 0) + steps : std::min<lint64>(p, n + 1) - lint64(steps);
  return at >= 1 && at <= n ? luint32(at) : 0;
}

luint32 Cursor_Imp::NavFromEnd(luint32 steps, bool fromLast) {
  const luint64 n = mRecIDs.size();
  if (steps == 0 || steps > n) return 0;
  return fromLast ? luint32(n - steps + 1) : steps;
}

}  // namespace kernel
}  // namespace drel
