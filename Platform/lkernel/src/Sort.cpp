// The Sort of tables and cursors: one ORDER BY over the sort order's fields, each compared as
// the field's searches compare (its index style or its collation; NULL first), ties in the
// order of the records (RecIDs for a table, positions for a cursor). A table sorts its
// column values, a cursor its rows' cells (CursorRows.h): the same SQL ordering on both.
#include "CursorRows.h"
#include "Internal.h"
#include "SystemFields.h"

namespace drel {
namespace kernel {

namespace {

struct SortKey {
  Field_Imp* field;  // null: the record number, which the system fields "RecID" and "OID" follow
  bool descending;
};

// The keys of order over the fields of owner (sorted names it in the error). An item that
// names no field of owner (a field of another table or cursor, a field that is gone, no field
// at all) makes no sort: xFieldError kErrFieldRefused, and nothing is answered.
std::vector<SortKey> SortKeys(const smart_ptr<SortOrder>& order, const FieldOwner* owner, const String& sorted) {
  std::vector<SortKey> keys;
  for (luint32 i = 0; order && i < order->get_Count(); ++i) {
    const SortOrder::Item& item = order->get_Item(i);
    smart_ptr<I_Field> f = QueryInterfaceCast<I_Field>(item.field.get());
    Field_Imp* mine = dynamic_cast<Field_Imp*>(f.get());
    if (!mine || mine->get_Owner() != owner)
      throw xFieldError(kErrFieldRefused, f ? f->get_Name() : String("(no field)"),
                        String("a sort of ") + sorted + String(" takes fields of its own"));
    keys.push_back({dynamic_cast<SystemField_Imp*>(mine) ? nullptr : mine, item.direction != 0});
  }
  return keys;
}

// The order of one field, as Sort(records, field, ascending) asks it.
smart_ptr<SortOrder> OneField(const smart_ptr<I_Field>& field, bool ascending, const String& sorted) {
  if (!field) throw xFieldError(kErrFieldRefused, String("(no field)"), String("a sort of ") + sorted + String(" needs a field"));
  smart_ptr<SortOrder> order(new SortOrder());
  order->Append(smart_ptr<I_Unknown>(field.get()), ascending ? 0 : 1);
  return order;
}

// The record numbers of a stepped statement's first column that records holds (null: all).
smart_ptr<Set> Collect(Database_Imp* db, sqlite3_stmt* s, const smart_ptr<Set>& records) {
  smart_ptr<ArraySet> out(new ArraySet());
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const luint32 r = luint32(sqlite3_column_int64(s, 0));
    if (!records || records->Include(r)) out->Append(r);
  }
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  return smart_ptr<Set>(out.get());
}

}  // namespace

smart_ptr<Set> Table_Imp::Sort(smart_ptr<Set> records, smart_ptr<SortOrder> order) {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivRead);
  std::string by;
  for (const SortKey& k : SortKeys(order, this, mName))
    by += (k.field ? QuoteId(k.field->get_Name()) + k.field->CollateClause() : mRecID) + (k.descending ? " DESC, " : " ASC, ");
  Stmt s = db->Prepare("SELECT " + mRecID + " FROM " + QuoteId(mName) + " WHERE " + NumberedRecords() + " ORDER BY " + by +
                       mRecID);
  return Collect(db, s.get(), records);
}

smart_ptr<Set> Table_Imp::Sort(smart_ptr<Set> records, smart_ptr<I_Field> field, bool ascending) {
  return Sort(records, OneField(field, ascending, mName));
}

smart_ptr<Set> Cursor_Imp::Sort(smart_ptr<Set> records, smart_ptr<SortOrder> order) {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivRead);
  // The rows (r) and, joined on their position, one instance per field of the order.
  std::string from = "_lk_cursor_rows AS r", where = "r.cursor = ?1 AND r.col = -1", by;
  int joined = 0;
  for (const SortKey& k : SortKeys(order, this, String("a cursor"))) {
    if (k.field) {
      const int col = ColumnOf(k.field);
      const std::string key = "k" + std::to_string(joined++);
      from += ", _lk_cursor_rows AS " + key;
      where += " AND " + key + ".cursor = ?1 AND " + key + ".col = " + std::to_string(col) + " AND " + key + ".pos = r.pos";
      by += key + ".value" + ColumnCollateClause(size_t(col));
    } else {
      by += "r.recid";
    }
    by += k.descending ? " DESC, " : " ASC, ";
  }
  Stmt s = db->Prepare("SELECT r.pos FROM " + from + " WHERE " + where + " ORDER BY " + by + "r.pos");
  BindCursorRows(s.get(), 1, this);
  return Collect(db, s.get(), records);
}

smart_ptr<Set> Cursor_Imp::Sort(smart_ptr<Set> records, smart_ptr<I_Field> field, bool ascending) {
  return Sort(records, OneField(field, ascending, String("a cursor")));
}

}  // namespace kernel
}  // namespace drel
