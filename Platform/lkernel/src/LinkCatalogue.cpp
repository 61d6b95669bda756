// A database's links: the object pointers of its tables and the links of the catalogue table
// _lk_links (links of records and key-field links), made, listed, found and dropped here.
#include <algorithm>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// One row for each link that is not an object pointer. keys1 and keys2 hold field ids as
// comma-separated text and stay empty for a link of records. IF NOT EXISTS lets LoadLinks run the
// statement at every load.
const char* const kLinkCatalogue =
    "CREATE TABLE IF NOT EXISTS _lk_links(id INTEGER PRIMARY KEY, name TEXT NOT NULL, kind INTEGER NOT NULL, "
    "table1 INTEGER NOT NULL, table2 INTEGER NOT NULL, keys1 TEXT NOT NULL, keys2 TEXT NOT NULL, "
    "left_type INTEGER NOT NULL, right_type INTEGER NOT NULL, on_delete INTEGER NOT NULL, "
    "on_update INTEGER NOT NULL, owner INTEGER NOT NULL)";

// Reads back what Ids in LinkKinds.cpp writes. For "12,7" the comma is found at 2, strtoll reads
// 12 and stops there, at becomes 3, then 7 is read and at passes the end. Null or empty text gives
// an empty list, not a list holding 0.
std::vector<lint64> IdsOf(const unsigned char* text) {
  std::vector<lint64> out;
  const std::string s = text ? reinterpret_cast<const char*>(text) : "";
  size_t at = 0;
  while (at < s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(std::strtoll(s.c_str() + at, nullptr, 10));
    at = comma + 1;
  }
  return out;
}

// Every kind but kBinary becomes a KeyLink_Imp, so callers must have sorted out object pointers
// and unknown kinds before.
smart_ptr<CatalogLink_Imp> MakeLink(Database_Imp* db, const LinkDef& def) {
  if (def.kind == I_Link::kBinary) return smart_ptr<CatalogLink_Imp>(new PairLink_Imp(db, def));
  return smart_ptr<CatalogLink_Imp>(new KeyLink_Imp(db, def));
}

// kObjectPtr is left out because an object pointer is kept as a field of its table and has no row
// in _lk_links.
bool IsCatalogKind(lint16 kind) {
  return kind == I_Link::kBinary || kind == I_Link::kForeignKey || kind == I_Link::kOnValues;
}

// Never returns, so callers go on without a return of their own: TableOf and FieldsOf use their
// pointers right after the check.
[[noreturn]] void RefuseLink(const String& name, const std::string& why) {
  throw xLinkError(kErrLinkRefused, name, String::FromUTF8(why));
}

// The properties of CreateLink.
class LinkProperties {
 public:
  LinkProperties(Database_Imp* db, const String& link, const smart_ptr<I_PropertyContainer>& properties)
      : mDb(db), mLink(link), mProperties(properties) {}

  // The table the property names (an object property holding a table, or a name).
  Table_Imp* TableOf(const char* name) const {
    I_Property* p = Find(name, 1);
    if (!p) RefuseLink(mLink, std::string("the property ") + name + " names no table");
    Table_Imp* t = nullptr;
    if (p->get_Type() == kPropObject) {
      smart_ptr<I_Table> table = QueryInterfaceCast<I_Table>(p->get_I_Unknown());
      t = table ? dynamic_cast<Table_Imp*>(table.get()) : nullptr;
      // A table of another database counts as no table, for the link row stores bare table ids,
      // which are looked up in this database.
      if (t && t->Db() != mDb) t = nullptr;
    } else if (const StringProperty* s = dynamic_cast<const StringProperty*>(p)) {
      t = mDb->FindTable(s->get_Value());
    }
    if (!t) RefuseLink(mLink, std::string("the property ") + name + " names no table of the database");
    return t;
  }

  // The key fields of table the properties called name name, in order.
  std::vector<Field_Imp*> FieldsOf(const char* name, Table_Imp* table) const {
    std::vector<Field_Imp*> out;
    // Several properties may share one name: two called Key1 make a key of two fields. Their order
    // counts, as CreateLink pairs the n-th Key1 with the n-th Key2. The loop ends at the first n
    // without a property, so a missing name gives an empty list.
    for (luint32 n = 1; I_Property* p = Find(name, n); ++n) {
      Field_Imp* f = nullptr;
      if (p->get_Type() == kPropObject) {
        smart_ptr<I_Field> field = QueryInterfaceCast<I_Field>(p->get_I_Unknown());
        f = field ? dynamic_cast<Field_Imp*>(field.get()) : nullptr;
        // Looking the field up by name in the table must give the very same object; a field of
        // another table that merely has the same name is refused.
        if (f && table->FindField(f->get_Name()) != f) f = nullptr;
      } else if (const StringProperty* s = dynamic_cast<const StringProperty*>(p)) {
        f = table->FindField(s->get_Value());
      }
      if (!f) RefuseLink(mLink, std::string("the property ") + name + " names no field of " + table->get_Name().ToUTF8());
      const luint32 type = f->get_Type();
      if (type == kTypeBLOB || type == kTypePicture || f->get_IsMethod())
        RefuseLink(mLink, "the field " + f->get_Name().ToUTF8() + " cannot be a key");
      out.push_back(f);
    }
    return out;
  }

  // A cast of null gives null, so a missing property and one of a non-numeric type both end at the
  // fallback.
  lint64 Number(const char* name, lint64 fallback) const {
    I_Property* p = Find(name, 1);
    if (const ULongProperty* u = dynamic_cast<const ULongProperty*>(p)) return u->get_Value();
    if (const LongProperty* l = dynamic_cast<const LongProperty*>(p)) return l->get_Value();
    return fallback;
  }

  // An empty text counts as missing and gives the fallback too.
  String Text(const char* name, const String& fallback) const {
    const StringProperty* s = dynamic_cast<const StringProperty*>(Find(name, 1));
    return s && !s->get_Value().isEmpty() ? s->get_Value() : fallback;
  }

 private:
  // The n-th property called name (from 1), null when there is none.
  I_Property* Find(const char* name, luint32 n) const {
    if (!mProperties) return nullptr;
    const String wanted(name);
    for (luint32 i = 1; i <= mProperties->get_Count(); ++i) {
      I_Property* p = mProperties->get_Property(i);
      // n is lowered only when the name matches, since && stops before it otherwise. With Key1,
      // Key2, Key1 and n = 2, the first lowers n to 1, the second leaves it, and the third brings
      // it to 0 and is returned. n must start at 1 or more.
      if (p && p->get_Name().EqualsNoCase(wanted) && --n == 0) return p;
    }
    return nullptr;
  }

  Database_Imp* mDb;
  String mLink;
  smart_ptr<I_PropertyContainer> mProperties;
};

}  // namespace

void Database_Imp::LoadLinks() {
  Exec(kLinkCatalogue);
  // Emptied first, so that loading again does not list the links twice.
  mLinks.clear();
  // The order by id fixes the places of the links in mLinks, and with them the numbers
  // get_Link(index) answers to.
  Stmt s = Prepare(
      "SELECT id, name, kind, table1, table2, keys1, keys2, left_type, right_type, on_delete, on_update, owner "
      "FROM _lk_links ORDER BY id");
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    LinkDef d;
    d.id = sqlite3_column_int64(s.get(), 0);
    d.name = TextOf(sqlite3_column_text(s.get(), 1), sqlite3_column_bytes(s.get(), 1));
    d.kind = lint16(sqlite3_column_int(s.get(), 2));
    d.table1 = sqlite3_column_int64(s.get(), 3);
    d.table2 = sqlite3_column_int64(s.get(), 4);
    d.keys1 = IdsOf(sqlite3_column_text(s.get(), 5));
    d.keys2 = IdsOf(sqlite3_column_text(s.get(), 6));
    d.leftType = luint16(sqlite3_column_int(s.get(), 7));
    d.rightType = luint16(sqlite3_column_int(s.get(), 8));
    d.onDelete = lint16(sqlite3_column_int(s.get(), 9));
    d.onUpdate = lint16(sqlite3_column_int(s.get(), 10));
    d.owner = sqlite3_column_int64(s.get(), 11);
    // Checked before MakeLink, which would take an unknown kind for a key-field link.
    if (!IsCatalogKind(d.kind)) throw xDBError(kErrFileNotOpened, get_Name(), String("catalogue: link kind"));
    mLinks.push_back(MakeLink(this, d));
  }
  // The loop ends at any code but a row; only SQLITE_DONE means that all rows were read, so an
  // error halfway does not pass for a short list.
  if (rc != SQLITE_DONE) ThrowSqlite(mDb, rc);
}

// A caller can still hold a link when the list lets go of it, so each is detached from the
// database first.
void Database_Imp::DetachLinks() {
  for (auto& l : mLinks) l->Detach();
  mLinks.clear();
}

// Object pointers come first, table by table, then the catalogue links. With two pointers the
// first catalogue link has index 3; one more pointer moves it to 4, so an index holds only until
// links are made or dropped. The pointers returned do not keep the links alive.
std::vector<LinkBase*> Database_Imp::AllLinks() const {
  std::vector<LinkBase*> out;
  for (auto& t : mTables)
    for (auto& l : t->Links()) out.push_back(l.get());
  for (auto& l : mLinks) out.push_back(l.get());
  return out;
}

std::vector<LinkBase*> Database_Imp::LinksOf(const Table_Imp* table) const {
  // Its own pointers, the pointers of other tables at it, then the other links that join it.
  std::vector<LinkBase*> out;
  for (auto& l : table->Links()) out.push_back(l.get());
  // The table itself is skipped here: a pointer from the table to itself is already in the list
  // from the loop above.
  for (auto& t : mTables)
    if (t.get() != table)
      for (auto& l : t->Links())
        if (l->Field() && l->Field()->Def().targetTableId == table->Id()) out.push_back(l.get());
  // Field id 0 asks about the table alone.
  for (auto& l : mLinks)
    if (l->Uses(table, 0)) out.push_back(l.get());
  return out;
}

luint32 Database_Imp::get_LinkCount() const { return luint32(AllLinks().size()); }

// Indexes run from 1; 0 or one past the end gives null.
smart_ptr<I_Link> Database_Imp::get_Link(luint32 index) const {
  const std::vector<LinkBase*> links = AllLinks();
  return index >= 1 && index <= links.size() ? smart_ptr<I_Link>(links[index - 1]) : nullptr;
}

// Case does not count, so "Orders" and "ORDERS" are one name, here and in the check of CreateLink.
smart_ptr<I_Link> Database_Imp::get_Link(const String& name) const {
  for (LinkBase* l : AllLinks())
    if (l->get_LinkName().EqualsNoCase(name)) return smart_ptr<I_Link>(l);
  return nullptr;
}

smart_ptr<I_Link> Database_Imp::GetLinkByID(lint32 id) const {
  for (LinkBase* l : AllLinks())
    if (l->get_ID() == id) return smart_ptr<I_Link>(l);
  return nullptr;
}

smart_ptr<I_Link> Database_Imp::CreateLink(const String& name, lint16 kind,
                                           const smart_ptr<I_PropertyContainer>& properties, bool, bool) {
  Handle();
  RequireRight(this, kPrivUpdate);
  if (name.isEmpty() || get_Link(name)) RefuseLink(name, "a link needs a name no other link has");
  if (kind != I_Link::kObjectPtr && !IsCatalogKind(kind)) RefuseLink(name, "no link kind " + std::to_string(kind));
  const LinkProperties props(this, name, properties);
  LinkDef d;
  d.name = name;
  d.kind = kind;
  Table_Imp* t1 = props.TableOf("Table1");
  Table_Imp* t2 = props.TableOf("Table2");
  // Table 1 owns a new link until put_Owner says otherwise.
  d.table1 = d.owner = t1->Id();
  d.table2 = t2->Id();
  d.onDelete = lint16(props.Number("OnDelete", kNoAction));
  d.onUpdate = lint16(props.Number("OnUpdate", kNoAction));
  if (d.onDelete < kNoAction || d.onDelete > kRestrict || d.onUpdate < kNoAction || d.onUpdate > kRestrict)
    RefuseLink(name, "no such rule");
  // An object pointer takes a way of its own: the new pointer field is the link, named by the
  // property Field or else like the link itself. No row of _lk_links is written, so this returns
  // before the catalogue steps.
  if (kind == I_Link::kObjectPtr) {
    if (d.onUpdate != kNoAction) RefuseLink(name, "an object pointer has no update rule");
    smart_ptr<I_Field> pointer = CreateObjectPtr(smart_ptr<I_Table>(t1), props.Text("Field", name),
                                                 smart_ptr<I_Table>(t2), d.onDelete, 0, name);
    return QueryInterfaceCast<I_Link>(pointer);
  }
  if (kind == I_Link::kBinary) {
    // Without these properties each record may have many partners on both sides.
    d.leftType = luint16(props.Number("LeftType", kManySide));
    d.rightType = luint16(props.Number("RightType", kManySide));
    for (luint16 side : {d.leftType, d.rightType})
      if (side != kOneSide && side != kManySide) RefuseLink(name, "a side is of type one (1) or many (2)");
    if (d.onUpdate != kNoAction) RefuseLink(name, "a link of records has no update rule: RecIDs do not change");
  } else {
    // The sides of a key-field link are fixed: table 1 is the parent with the keys, table 2 holds
    // the children that repeat their values.
    d.leftType = kOneSide;
    d.rightType = kManySide;
    const std::vector<Field_Imp*> k1 = props.FieldsOf("Key1", t1), k2 = props.FieldsOf("Key2", t2);
    // Fields are matched by position: Key1 (a, b) and Key2 (x, y) mean a = x and b = y. Lists of
    // unequal length leave a field without a partner.
    if (k1.empty() || k1.size() != k2.size()) RefuseLink(name, "the key fields come in pairs, one pair at least");
    // Ids are stored, not names, so renaming a key field leaves the row valid.
    for (Field_Imp* f : k1) d.keys1.push_back(f->Def().id);
    for (Field_Imp* f : k2) d.keys2.push_back(f->Def().id);
  }
  // A failing statement takes the whole link back (the change's undo detaches it).
  StructureChange change(this);
  smart_ptr<CatalogLink_Imp> link = MakeLink(this, d);
  mLinks.push_back(link);
  // The row comes first because writing it gives the link its id, from which the names of storage
  // and triggers are built. Storage comes before the rules, since a link of records writes no
  // triggers while its pair table is absent.
  link->WriteRow();
  link->MakeStorage();
  link->WriteRules();
  SchemaChanged();
  change.Done();
  return smart_ptr<I_Link>(link.get());
}

void Database_Imp::DropLink(smart_ptr<I_Link> link) {
  Handle();
  if (!link) return;
  LinkBase* base = dynamic_cast<LinkBase*>(link.get());
  // This also turns away a link that was detached earlier, as it no longer belongs to this
  // database.
  if (!base || base->get_Database().get() != static_cast<I_Database*>(this))
    throw xLinkError(kErrLinkNotFound, link->get_LinkName());
  RequireRight(this, kPrivUpdate);
  if (Link_Imp* pointer = dynamic_cast<Link_Imp*>(base)) {
    if (!pointer->Field() || !pointer->Left()) throw xLinkError(kErrLinkNotFound, link->get_LinkName());
    // The pointer field is the link's storage, so dropping the link drops the field with all its
    // values.
    pointer->Left()->DropField(smart_ptr<I_Field>(pointer->Field()));
    return;
  }
  auto it = std::find_if(mLinks.begin(), mLinks.end(),
                         [&](const smart_ptr<CatalogLink_Imp>& l) { return static_cast<LinkBase*>(l.get()) == base; });
  if (it == mLinks.end()) throw xLinkError(kErrLinkNotFound, link->get_LinkName());
  // Keeps the link alive after the erase, for the Detach at the end.
  smart_ptr<CatalogLink_Imp> hold(*it);
  StructureChange change(this);
  hold->DropAll();
  mLinks.erase(it);
  change.Done();
  // Detached last: DropAll needs the link's database, and so does an undo when a step above fails.
  hold->Detach();
}

// Without a field the id is 0 and the table alone decides. With both given either match is enough,
// so every catalogue link of the table goes, not just those with the field in their key.
void Database_Imp::DropLinksOf(const Table_Imp* table, const Field_Imp* field) {
  const lint64 fieldId = field ? field->Def().id : 0;
  std::vector<smart_ptr<CatalogLink_Imp>> gone;
  StructureChange change(this);
  // Runs backwards, so that an erase moves only links already looked at: after erasing 2, the
  // places 1 and 0 are unchanged.
  for (size_t i = mLinks.size(); i-- > 0;) {
    if (!mLinks[i]->Uses(table, fieldId)) continue;
    gone.push_back(mLinks[i]);
    mLinks[i]->DropAll();
    mLinks.erase(mLinks.begin() + lint64(i));
  }
  change.Done();
  // Let go only once the change holds: an undo gives the links back their database.
  for (auto& l : gone) l->Detach();
}

}  // namespace kernel
}  // namespace drel
