// Links of every kind: the finds and counts of a link of records and of a key-field link
// against SQLite's answers over the same pairs, walks over a cyclic link of a table with
// itself, the deletion and update rules for deletions by the kernel and by SQL, the storage
// calls, the record pair of exactly two records, copies, links across a re-open and with
// their tables and key fields dropped, and links through a dump and its load.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

typedef std::vector<luint32> Ids;

Ids Of(const smart_ptr<Set>& set) {
  Ids out = set ? set->get_Items() : Ids();
  std::sort(out.begin(), out.end());
  return out;
}

// A property container: (name, text) string properties and (name, number) u32 properties.
smart_ptr<I_PropertyContainer> Props(std::initializer_list<std::pair<const char*, const char*>> texts,
                                     std::initializer_list<std::pair<const char*, luint32>> numbers = {}) {
  smart_ptr<PropertyContainer> c(new PropertyContainer());
  for (const auto& t : texts) c->Add(smart_ptr<I_Property>(new StringProperty(String(t.first), String(t.second))).get());
  for (const auto& n : numbers) c->Add(smart_ptr<I_Property>(new ULongProperty(String(n.first), n.second)).get());
  return smart_ptr<I_PropertyContainer>(c.get());
}

luint32 ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const xException& e) {
    return e.get_ErrorCode();
  }
  return 0;
}

class LinksTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
  }
  // A table with a name field and n records named "<prefix><i>".
  smart_ptr<I_Table> Table(const char* name, int n, const char* field = "name") {
    smart_ptr<I_Table> t = db->CreateTable(String(name));
    smart_ptr<I_Field> f = CreateStringField(t, String(field), 20, kFieldNullable);
    for (int i = 1; i <= n; ++i) {
      t->SetBlank(kForChange);
      f->get_Value(kForChange)->put_String(String(std::string(name) + std::to_string(i)));
      t->AddRecord();
    }
    return t;
  }
  void Exec(const std::string& sql) { mSql->SqlExecute(String(sql)); }
  // The first column of a statement's rows as RecIDs, ascending.
  Ids Sql(const std::string& sql) {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String(sql));
    Ids out;
    for (bool more = c->FirstRecord(); more; more = c->NextRecord())
      out.push_back(luint32(c->get_Field(1)->get_Value()->get_LLong()));
    std::sort(out.begin(), out.end());
    return out;
  }
  luint32 Count(const std::string& sql) { return Sql(sql).empty() ? 0 : Sql(sql).front(); }

  smart_ptr<I_Database> db;
};

TEST_F(LinksTest, ALinkOfRecordsFindsAndCountsWhatSqliteFindsOverTheSamePairs) {
  smart_ptr<I_Table> a = Table("a", 8), b = Table("b", 9);
  smart_ptr<I_Link> link = db->CreateLink(String("ab"), I_Link::kBinary, Props({{"Table1", "a"}, {"Table2", "b"}}), false, false);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->get_Kind(), I_Link::kBinary);
  EXPECT_EQ(db->get_Link(String("AB")).get(), link.get());
  EXPECT_EQ(db->GetLinkByID(link->get_ID()).get(), link.get());
  EXPECT_EQ(a->get_Link(String("ab")).get(), link.get());
  // The same pairs into a plain table that SQLite answers about.
  Exec("CREATE TABLE mirror(l INTEGER, r INTEGER)");
  for (luint32 l = 1; l <= 8; ++l)
    for (luint32 r = 1; r <= 9; ++r)
      if ((l * 7 + r * 3) % 5 == 0 || (l == 2 && r == 9)) {
        const luint32 pair[2] = {l, r};
        link->LinkRecords(pair, 2);
        Exec("INSERT INTO mirror VALUES(" + std::to_string(l) + ", " + std::to_string(r) + ")");
      }
  smart_ptr<I_Link2> two = QueryInterfaceCast<I_Link2>(link);
  ASSERT_TRUE(two);
  auto check = [&]() {
    EXPECT_EQ(link->get_Count(), Count("SELECT count(*) FROM mirror"));
    for (luint32 l = 1; l <= 8; ++l) {
      const std::string x = std::to_string(l);
      EXPECT_EQ(Of(link->FindLinked(l, a, b)), Sql("SELECT r FROM mirror WHERE l = " + x)) << l;
      EXPECT_EQ(link->CountLinked(l, a, b, 0), Sql("SELECT r FROM mirror WHERE l = " + x).size());
      EXPECT_EQ(Of(link->FindExclusivelyLinked(l, a, b, 0)),
                Sql("SELECT r FROM mirror WHERE l = " + x + " AND r NOT IN (SELECT r FROM mirror WHERE l <> " + x + ")"));
      EXPECT_EQ(Of(two->FindLinkedChildren(l)), Of(link->FindLinked(l, a, b)));
    }
    for (luint32 r = 1; r <= 9; ++r) {
      EXPECT_EQ(Of(link->FindLinked(r, b, a)), Sql("SELECT l FROM mirror WHERE r = " + std::to_string(r))) << r;
      EXPECT_EQ(two->CountLinkedParents(r), Sql("SELECT l FROM mirror WHERE r = " + std::to_string(r)).size());
    }
    EXPECT_EQ(Of(link->FindAllLinked(a, b, 0)), Sql("SELECT DISTINCT l FROM mirror"));
    EXPECT_EQ(Of(link->FindAllLinked(b, a, 0)), Sql("SELECT DISTINCT r FROM mirror"));
    smart_ptr<ArraySet> some(new ArraySet());
    some->Append(1);
    some->Append(4);
    smart_ptr<Set> bits = link->FindLinkedAsBitSet(smart_ptr<Set>(some.get()), a, b, 0);
    EXPECT_EQ(bits->get_Kind(), Set::kBitSet);
    EXPECT_EQ(Of(bits), Sql("SELECT DISTINCT r FROM mirror WHERE l IN (1, 4)"));
  };
  check();
  const luint32 linked[2] = {2, 9}, notLinked[2] = {1, 2};
  EXPECT_TRUE(link->get_IsLinked(linked, 2));
  EXPECT_FALSE(link->get_IsLinked(notLinked, 2));
  // Unlinking one pair, and every pair of a record.
  link->UnlinkRecords(linked, 2);
  Exec("DELETE FROM mirror WHERE l = 2 AND r = 9");
  EXPECT_FALSE(link->get_IsLinked(linked, 2));
  link->UnlinkRecords(5, b, 0);
  Exec("DELETE FROM mirror WHERE r = 5");
  two->UnlinkRecords(3, 6);
  Exec("DELETE FROM mirror WHERE l = 3 AND r = 6");
  check();
  // A record pair is two records, of records that are there.
  const luint32 three[3] = {1, 2, 3};
  EXPECT_EQ(ErrorOf([&] { link->LinkRecords(three, 3); }), kErrLinkRefused);
  EXPECT_EQ(ErrorOf([&] { link->get_IsLinked(three, 1); }), kErrLinkRefused);
  EXPECT_EQ(ErrorOf([&] { link->UnlinkRecords(nullptr, 2); }), kErrLinkRefused);
  const luint32 missing[2] = {1, 99};
  EXPECT_EQ(ErrorOf([&] { link->LinkRecords(missing, 2); }), kErrLinkRefused);
  // A table the link does not join.
  smart_ptr<I_Table> c = Table("c", 1);
  EXPECT_EQ(ErrorOf([&] { link->FindLinked(1, a, c); }), kErrLinkRefused);
  EXPECT_EQ(ErrorOf([&] { link->FindLinked(1, nullptr, b); }), kErrLinkRefused);
  check();
}

TEST_F(LinksTest, AKeyFieldLinkJoinsOnItsKeysAndNamesThem) {
  smart_ptr<I_Table> customers = Table("customers", 3, "code");
  smart_ptr<I_Table> orders = Table("orders", 5, "customer");
  Exec("UPDATE orders SET customer = 'customers1' WHERE RecID IN (1, 2); UPDATE orders SET customer = 'customers3' "
       "WHERE RecID = 4; UPDATE orders SET customer = NULL WHERE RecID = 5");
  smart_ptr<I_Link> link = db->CreateLink(
      String("bought"), I_Link::kOnValues,
      Props({{"Table1", "customers"}, {"Table2", "orders"}, {"Key1", "code"}, {"Key2", "customer"}}), false, false);
  const std::string join = "SELECT b.RecID FROM customers a JOIN orders b ON a.code = b.customer WHERE a.RecID = ";
  for (luint32 c = 1; c <= 3; ++c) EXPECT_EQ(Of(link->FindLinked(c, customers, orders)), Sql(join + std::to_string(c)));
  EXPECT_EQ(Of(link->FindLinked(4, orders, customers)), Ids({3}));
  EXPECT_EQ(link->get_Count(), 3u);
  // Linking copies the key values; unlinking empties the child's.
  const luint32 pair[2] = {2, 5};
  link->LinkRecords(pair, 2);
  EXPECT_EQ(Sql("SELECT RecID FROM orders WHERE customer = 'customers2'"), Ids({5}));
  link->UnlinkRecords(pair, 2);
  EXPECT_EQ(Sql("SELECT RecID FROM orders WHERE customer IS NULL"), Ids({5}));
  smart_ptr<I_LinkOnValues> keys = QueryInterfaceCast<I_LinkOnValues>(link);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->get_FieldCount(), 1u);
  EXPECT_EQ(keys->get_PrimaryKeyField(1).get(), customers->get_Field(String("code")).get());
  EXPECT_EQ(keys->get_SecondKeyField(1).get(), orders->get_Field(String("customer")).get());
  EXPECT_FALSE(keys->get_PrimaryKeyField(2));
  EXPECT_FALSE(keys->get_SecondKeyField(0));
  // The key field answers its table and its position there.
  smart_ptr<I_FieldEx> ex = QueryInterfaceCast<I_FieldEx>(keys->get_SecondKeyField(1));
  EXPECT_EQ(ex->get_Table().get(), orders.get());
  EXPECT_EQ(ex->get_Position() - QueryInterfaceCast<I_TableEx>(orders)->get_FieldBase(), 1);
  // A link of records has no key fields.
  smart_ptr<I_Link> plain = db->CreateLink(String("plain"), I_Link::kBinary,
                                           Props({{"Table1", "customers"}, {"Table2", "orders"}}), false, false);
  EXPECT_FALSE(QueryInterfaceCast<I_LinkOnValues>(plain));
  // Keys that do not fit.
  EXPECT_EQ(ErrorOf([&] {
              db->CreateLink(String("bad"), I_Link::kOnValues,
                             Props({{"Table1", "customers"}, {"Table2", "orders"}, {"Key1", "code"}}), false, false);
            }),
            kErrLinkRefused);
  EXPECT_EQ(ErrorOf([&] {
              db->CreateLink(String("bad"), I_Link::kForeignKey,
                             Props({{"Table1", "customers"}, {"Table2", "orders"}, {"Key1", "nope"}, {"Key2", "customer"}}),
                             false, false);
            }),
            kErrLinkRefused);
}

TEST_F(LinksTest, WalksOverACyclicLinkEndWithEveryRecordOnce) {
  smart_ptr<I_Table> nodes = Table("nodes", 6);
  smart_ptr<I_Link> link = db->CreateLink(String("next"), I_Link::kBinary, Props({{"Table1", "nodes"}, {"Table2", "nodes"}}),
                                          false, false);
  // 1 -> 2 -> 3 -> 1, 3 -> 4, 5 -> 4; 6 alone.
  for (auto p : std::vector<std::pair<luint32, luint32>>{{1, 2}, {2, 3}, {3, 1}, {3, 4}, {5, 4}}) {
    const luint32 pair[2] = {p.first, p.second};
    link->LinkRecords(pair, 2);
  }
  smart_ptr<I_Link2> two = QueryInterfaceCast<I_Link2>(link);
  struct Case {
    const char* what;
    std::function<smart_ptr<Set>()> walk;
    Ids expected;
  } cases[] = {
      {"descendants", [&] { return link->FindDescendants(1, nodes, 0, false, false); }, {2, 3, 4}},
      {"descendants with the start", [&] { return link->FindDescendants(1, nodes, 0, true, false); }, {1, 2, 3, 4}},
      {"one level", [&] { return link->FindDescendants(1, nodes, 1, false, false); }, {2}},
      {"the second level only", [&] { return link->FindDescendants(1, nodes, 2, false, true); }, {3}},
      {"the last level reached", [&] { return two->FindDescendants(1, 0, false, true); }, {4}},
      {"ancestors", [&] { return link->FindAncestors(4, nodes, 0, false, false); }, {1, 2, 3, 5}},
      {"ancestors of a set", [&] {
         smart_ptr<ArraySet> s(new ArraySet());
         s->Append(2);
         s->Append(6);
         return two->FindAncestors(smart_ptr<Set>(s.get()), 0, false, false);
       }, {1, 3}},
      {"brothers", [&] { return link->FindBrothers(4, nodes, 1, false, false); }, {1}},
      {"brothers with the start", [&] { return two->FindBrothers(4, 1, true, false); }, {1, 4}},
      {"a record without links", [&] { return link->FindDescendants(6, nodes, 0, false, false); }, {}},
      {"no set", [&] { return two->FindDescendants(smart_ptr<Set>(), 0, false, false); }, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Of(c.walk()), c.expected) << c.what;

  // An object pointer of a table with itself: its children point at it.
  smart_ptr<I_Table> staff = Table("staff", 4);
  smart_ptr<I_Field> boss = CreateObjectPtr(staff, String("boss"), staff, kNoAction, 0);
  Exec("UPDATE staff SET boss = 1 WHERE RecID IN (2, 3); UPDATE staff SET boss = 3 WHERE RecID = 4; "
       "UPDATE staff SET boss = 4 WHERE RecID = 1");
  smart_ptr<I_Link> reports = QueryInterfaceCast<I_Link>(boss);
  ASSERT_TRUE(reports);
  EXPECT_EQ(Of(reports->FindDescendants(1, staff, 0, false, false)), Ids({2, 3, 4}));
  EXPECT_EQ(Of(reports->FindAncestors(2, staff, 0, false, false)), Ids({1, 3, 4}));
  EXPECT_EQ(Of(reports->FindBrothers(2, staff, 1, false, false)), Ids({3}));
}

TEST_F(LinksTest, RulesHoldForDeletionsByTheKernelAndBySql) {
  struct Case {
    const char* what;
    lint16 kind;
    lint16 onDelete;
    bool bySql;
    Ids childrenLeft;  // of orders 1..4 (1 and 2 belong to customer 1)
    bool refused;
  } cases[] = {
      {"records, cascade", I_Link::kBinary, kCascade, true, {3, 4}, false},
      {"records, restrict", I_Link::kBinary, kRestrict, false, {1, 2, 3, 4}, true},
      {"records, set null", I_Link::kBinary, kSetNull, true, {1, 2, 3, 4}, false},
      {"values, cascade", I_Link::kOnValues, kCascade, false, {3, 4}, false},
      {"values, restrict", I_Link::kForeignKey, kRestrict, true, {1, 2, 3, 4}, true},
      {"values, set null", I_Link::kOnValues, kSetNull, true, {1, 2, 3, 4}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = "p" + std::to_string(++n), k = "k" + std::to_string(n);
    smart_ptr<I_Table> customers = Table(p.c_str(), 2, "code");
    smart_ptr<I_Table> orders = Table(k.c_str(), 4, "customer");
    Exec("UPDATE " + k + " SET customer = '" + p + "1' WHERE RecID IN (1, 2); UPDATE " + k + " SET customer = '" + p +
         "2' WHERE RecID IN (3, 4)");
    smart_ptr<I_Link> link = db->CreateLink(
        String("rule" + std::to_string(n)), c.kind,
        Props({{"Table1", p.c_str()}, {"Table2", k.c_str()}, {"Key1", "code"}, {"Key2", "customer"}}, {{"OnDelete", luint32(c.onDelete)}}),
        false, false);
    EXPECT_EQ(link->get_OnDelete(), c.onDelete);
    if (c.kind == I_Link::kBinary)
      for (auto pr : std::vector<std::pair<luint32, luint32>>{{1, 1}, {1, 2}, {2, 3}, {2, 4}}) {
        const luint32 pair[2] = {pr.first, pr.second};
        link->LinkRecords(pair, 2);
      }
    EXPECT_EQ(link->IsDeletionAllowedFor(customers, 1, 0), !c.refused);
    EXPECT_TRUE(link->IsDeletionAllowedFor(orders, 1, 0));
    const luint32 refusal = ErrorOf([&] {
      if (c.bySql) Exec("DELETE FROM " + p + " WHERE RecID = 1");
      else customers->DeleteRecord(1);
    });
    EXPECT_EQ(refusal != 0, c.refused) << std::hex << refusal;
    EXPECT_EQ(Sql("SELECT RecID FROM " + k), c.childrenLeft);
    EXPECT_EQ(customers->get_RecordCount(), c.refused ? 2u : 1u);
    // Under set null and cascade nothing links to the deleted record any more.
    if (!c.refused) { EXPECT_EQ(link->get_Count(), 2u); }
    if (c.kind != I_Link::kBinary && c.onDelete == kSetNull) {
      EXPECT_EQ(Sql("SELECT RecID FROM " + k + " WHERE customer IS NULL"), Ids({1, 2}));
    }
  }
  // The update rule of a key-field link follows a change of the parent's key.
  smart_ptr<I_Link> rule = db->get_Link(String("rule4"));
  rule->put_OnUpdate(kCascade);
  Exec("UPDATE p4 SET code = 'renamed' WHERE RecID = 2");
  EXPECT_EQ(Sql("SELECT RecID FROM k4 WHERE customer = 'renamed'"), Ids({3, 4}));
  rule->put_OnUpdate(kRestrict);
  EXPECT_FALSE(rule->IsUpdateAllowedFor(db->get_Table(String("p4")), 2, 0));
  EXPECT_NE(ErrorOf([&] { Exec("UPDATE p4 SET code = 'again' WHERE RecID = 2"); }), 0u);
  EXPECT_EQ(ErrorOf([&] { rule->put_OnDelete(7); }), kErrLinkRefused);
  // A link of records has no update rule; records and pointers have none to keep.
  EXPECT_EQ(ErrorOf([&] { db->get_Link(String("rule1"))->put_OnUpdate(kCascade); }), kErrLinkRefused);
}

TEST_F(LinksTest, UpdateLinkedRecordsActsAsAChangeOfTheParentsKeysWould) {
  smart_ptr<I_Table> customers = Table("cust", 3, "code");
  smart_ptr<I_Table> orders = Table("ord", 5, "customer");
  // Orders 1, 2 of customer 1; 3 of customer 2; 4 of customer 3, whose code customer 2 shares
  // after the update below; 5 of none.
  Exec("UPDATE ord SET customer = 'cust1' WHERE RecID IN (1, 2); UPDATE ord SET customer = 'cust2' WHERE RecID = 3;"
       "UPDATE ord SET customer = 'cust3' WHERE RecID = 4; UPDATE ord SET customer = NULL WHERE RecID = 5");
  smart_ptr<I_Link> link = db->CreateLink(
      String("bought"), I_Link::kOnValues,
      Props({{"Table1", "cust"}, {"Table2", "ord"}, {"Key1", "code"}, {"Key2", "customer"}}), false, false);
  const std::string linked = "SELECT RecID FROM ord WHERE customer IS NOT NULL";
  struct Case {
    lint16 rule;
    luint32 customer;
    luint32 refusal;  // 0: done
    Ids stillLinked;  // the orders with a key afterwards
  } cases[] = {
      {kNoAction, 1, 0, {1, 2, 3, 4}},
      {kCascade, 1, 0, {1, 2, 3, 4}},          // they hold the parent's values already
      {kRestrict, 1, kErrLinkRefused, {1, 2, 3, 4}},
      {kRestrict, 2, 0, {1, 2, 3, 4}},         // customer 3 shares its code: the orders stay his
      {kSetNull, 2, 0, {1, 2, 3, 4}},
      {kSetNull, 1, 0, {3, 4}},
  };
  Exec("UPDATE cust SET code = 'cust3' WHERE RecID = 2");  // bypasses no rule: none yet
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rule) + "/" + std::to_string(c.customer));
    link->put_OnUpdate(c.rule);
    EXPECT_EQ(link->IsUpdateAllowedFor(customers, c.customer, 0), c.refusal == 0 || c.rule != kRestrict);
    EXPECT_EQ(ErrorOf([&] { link->UpdateLinkedRecords(c.customer, customers, false, 0); }), c.refusal);
    EXPECT_EQ(Sql(linked), c.stillLinked);
  }
  // From a child, of a record that is not there, or on a link whose RecIDs never change: refused.
  EXPECT_EQ(ErrorOf([&] { link->UpdateLinkedRecords(1, orders, false, 0); }), kErrLinkRefused);
  EXPECT_EQ(ErrorOf([&] { link->UpdateLinkedRecords(9, customers, false, 0); }), kErrLinkRefused);
  smart_ptr<I_Link> pairs = db->CreateLink(String("pairs"), I_Link::kBinary,
                                           Props({{"Table1", "cust"}, {"Table2", "ord"}}), false, false);
  EXPECT_EQ(pairs->get_OnUpdate(), kNoAction);
  EXPECT_TRUE(pairs->IsUpdateAllowedFor(customers, 1, 0));
  EXPECT_EQ(ErrorOf([&] { pairs->put_OnUpdate(kSetNull); }), kErrLinkRefused);
  EXPECT_EQ(ErrorOf([&] { pairs->UpdateLinkedRecords(1, customers, false, 0); }), kErrLinkRefused);
}

TEST_F(LinksTest, StorageOfALinkOfRecords) {
  smart_ptr<I_Table> a = Table("a", 300), b = Table("b", 300);
  smart_ptr<I_Link> link = db->CreateLink(String("ab"), I_Link::kBinary, Props({{"Table1", "a"}, {"Table2", "b"}}), false, false);
  smart_ptr<I_Storage> storage = QueryInterfaceCast<I_Storage>(link);
  ASSERT_TRUE(storage);
  EXPECT_EQ(static_cast<I_Storage*>(link.get()), storage.get());
  EXPECT_TRUE(storage->get_Exists());
  EXPECT_TRUE(storage->get_IsOpen());
  EXPECT_FALSE(storage->get_IsReadOnly());
  const luint64 empty = storage->get_Size();
  EXPECT_GT(empty, 0u);
  for (luint32 l = 1; l <= 300; ++l)
    for (luint32 r = l; r <= 300; r += 7) {
      const luint32 pair[2] = {l, r};
      link->LinkRecords(pair, 2);
    }
  EXPECT_GT(storage->get_Size(), empty);
  // Close has nothing to close while the database is open; the pairs stay.
  storage->Close();
  storage->Open();
  EXPECT_TRUE(storage->get_IsOpen());
  const luint32 pairs = link->get_Count();
  EXPECT_GT(pairs, 6000u);
  storage->ThrowOut();
  EXPECT_FALSE(storage->get_Exists());
  EXPECT_FALSE(storage->get_IsOpen());
  EXPECT_EQ(ErrorOf([&] { storage->Open(); }), kErrLinkRefused);
  EXPECT_EQ(ErrorOf([&] { link->get_Count(); }), kErrLinkRefused);
  // Records go as before: no rule is left that names the storage.
  a->DeleteRecord(1);
  Exec("DELETE FROM b WHERE RecID = 2");
  storage->Create();
  EXPECT_TRUE(storage->get_Exists());
  EXPECT_EQ(link->get_Count(), 0u);

  // An object pointer's storage is its field: always there, never thrown out.
  smart_ptr<I_Field> pointer = CreateObjectPtr(a, String("b_ptr"), b, kNoAction, 0);
  smart_ptr<I_Storage> column = QueryInterfaceCast<I_Storage>(pointer);
  ASSERT_TRUE(column);
  EXPECT_TRUE(QueryInterfaceCast<I_Link2>(pointer));
  EXPECT_EQ(static_cast<I_Storage*>(QueryInterfaceCast<I_Link>(pointer).get()), column.get());
  EXPECT_TRUE(column->get_Exists());
  EXPECT_EQ(ErrorOf([&] { column->ThrowOut(); }), kErrLinkRefused);
  EXPECT_TRUE(column->get_Exists());
  Exec("UPDATE a SET b_ptr = RecID WHERE RecID <= 10");
  EXPECT_EQ(column->get_Size(), 9u * 4u);  // record 1 of a is gone
}

TEST_F(LinksTest, LinksLastAcrossAReopenAndGoWithTheirTablesAndKeys) {
  Table("a", 3);
  Table("b", 3);
  Table("c", 3, "ref");
  smart_ptr<I_Link> ab = db->CreateLink(String("ab"), I_Link::kBinary,
                                        Props({{"Table1", "a"}, {"Table2", "b"}}, {{"LeftType", kOneSide}}), false, false);
  smart_ptr<I_Link> ac = db->CreateLink(String("ac"), I_Link::kForeignKey,
                                        Props({{"Table1", "a"}, {"Table2", "c"}, {"Key1", "name"}, {"Key2", "ref"}}), false, false);
  smart_ptr<I_Link> ptr = db->CreateLink(String("pointer"), I_Link::kObjectPtr,
                                         Props({{"Table1", "c"}, {"Table2", "b"}, {"Field", "b_ptr"}}), false, false);
  ASSERT_TRUE(ptr);
  EXPECT_EQ(ptr->get_Kind(), I_Link::kObjectPtr);
  EXPECT_TRUE(db->get_Table(String("c"))->get_Field(String("b_ptr")));
  // Left of type one: a record of b has one record of a, the new pair replaces the old.
  const luint32 first[2] = {1, 2}, second[2] = {3, 2};
  ab->LinkRecords(first, 2);
  ab->LinkRecords(second, 2);
  EXPECT_EQ(ab->get_Count(), 1u);
  EXPECT_EQ(QueryInterfaceCast<I_Link2>(ab)->get_LeftType(), kOneSide);
  const lint32 abId = ab->get_ID(), acId = ac->get_ID();
  EXPECT_NE(abId, acId);
  const luint32 links = db->get_LinkCount();
  EXPECT_EQ(links, 3u);

  db = Reopen(db);
  EXPECT_EQ(ab->get_LinkName(), String("ab"));  // the old object keeps its name and kind
  EXPECT_EQ(ab->get_Kind(), I_Link::kBinary);
  EXPECT_EQ(ErrorOf([&] { ab->get_Count(); }), 0x81502u);
  smart_ptr<I_Link> again = db->get_Link(String("ab"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_ID(), abId);
  const luint32 pair[2] = {3, 2};
  EXPECT_TRUE(again->get_IsLinked(pair, 2));
  EXPECT_EQ(db->get_LinkCount(), links);
  EXPECT_EQ(db->GetLinkByID(acId)->get_LinkName(), String("ac"));
  // Names are the links' own.
  EXPECT_EQ(ErrorOf([&] {
              db->CreateLink(String("AC"), I_Link::kBinary, Props({{"Table1", "a"}, {"Table2", "b"}}), false, false);
            }),
            kErrLinkRefused);
  EXPECT_EQ(ErrorOf([&] { again->put_LinkName(String("pointer")); }), kErrLinkRefused);
  again->put_LinkName(String("renamed"));
  EXPECT_EQ(db->get_Link(String("renamed")).get(), again.get());
  EXPECT_EQ(ErrorOf([&] { db->CreateLink(String("x"), 9, Props({{"Table1", "a"}, {"Table2", "b"}}), false, false); }),
            kErrLinkRefused);
  EXPECT_EQ(ErrorOf([&] { db->CreateLink(String("x"), I_Link::kBinary, Props({{"Table1", "a"}}), false, false); }),
            kErrLinkRefused);
  // A key field dropped takes its link along; a table its links of records.
  smart_ptr<I_Table> c = db->get_Table(String("c"));
  c->DropField(c->get_Field(String("ref")));
  EXPECT_FALSE(db->get_Link(String("ac")));
  db->DropTable(db->get_Table(String("b")));
  EXPECT_FALSE(db->get_Link(String("renamed")));
  EXPECT_FALSE(db->get_Link(String("pointer")));
  EXPECT_EQ(db->get_LinkCount(), 0u);
  // (Read through a connection of the test's own: client SQL does not reach SQLite's tables.)
  db->Flush();
  for (const char* kind : {"_lk_pairs_*", "_lk_link_*", "_lk_keys_*"})
    for (const std::string& name : kerneltest::SchemaNames(db->get_LocationPath().ToUTF8(), kind))
      ADD_FAILURE() << "left behind: " << name;
  // DropLink drops it with its storage.
  smart_ptr<I_Link> aa = db->CreateLink(String("aa"), I_Link::kBinary, Props({{"Table1", "a"}, {"Table2", "a"}}), false, false);
  db->DropLink(aa);
  EXPECT_FALSE(db->get_Link(String("aa")));
  EXPECT_EQ(ErrorOf([&] { aa->get_Count(); }), 0x81502u);
}

TEST_F(LinksTest, CopiesTakeThePairsOfLinksBetweenTheSameTables) {
  smart_ptr<I_Table> a = Table("a", 4), b = Table("b", 4);
  smart_ptr<I_Link> ab = db->CreateLink(String("ab"), I_Link::kBinary, Props({{"Table1", "a"}, {"Table2", "b"}}), false, false);
  smart_ptr<I_Link> ba = db->CreateLink(String("ba"), I_Link::kBinary, Props({{"Table1", "b"}, {"Table2", "a"}}), false, false);
  smart_ptr<I_Link> other = db->CreateLink(String("aa"), I_Link::kBinary, Props({{"Table1", "a"}, {"Table2", "a"}}), false, false);
  const luint32 p1[2] = {1, 2}, p2[2] = {4, 3};
  ab->LinkRecords(p1, 2);
  ab->LinkRecords(p2, 2);
  QueryInterfaceCast<I_Link2>(ba)->CopyLinksFrom(QueryInterfaceCast<I_Link2>(ab));
  // Turned round: b's 2 is linked to a's 1.
  EXPECT_EQ(Of(ba->FindLinked(2, b, a)), Ids({1}));
  EXPECT_EQ(ba->get_Count(), 2u);
  EXPECT_EQ(ErrorOf([&] { QueryInterfaceCast<I_Link2>(other)->CopyLinksFrom(QueryInterfaceCast<I_Link2>(ab)); }),
            kErrLinkRefused);
  EXPECT_EQ(ErrorOf([&] { QueryInterfaceCast<I_Link2>(ab)->CopyLinksFrom(smart_ptr<I_Link2>()); }), kErrLinkRefused);
  // Deleting the linked records of a record.
  ab->DeleteLinkedRecords(1, a, false, 0);
  EXPECT_EQ(b->get_RecordCount(), 3u);
  EXPECT_EQ(ba->get_Count(), 1u);  // its pair with the deleted record went too
  // A link of records has no update rule to apply.
  EXPECT_EQ(ErrorOf([&] { ab->UpdateLinkedRecords(1, a, false, 0); }), kErrLinkRefused);
}

TEST_F(LinksTest, ADumpCarriesTheLinksAndTheirPairs) {
  Table("a", 4);
  Table("b", 4, "ref");
  Exec("UPDATE b SET ref = 'a2' WHERE RecID IN (1, 3)");
  smart_ptr<I_Link> ab = db->CreateLink(String("ab"), I_Link::kBinary,
                                        Props({{"Table1", "a"}, {"Table2", "b"}}, {{"OnDelete", kCascade}}), false, false);
  db->CreateLink(String("values"), I_Link::kOnValues,
                 Props({{"Table1", "a"}, {"Table2", "b"}, {"Key1", "name"}, {"Key2", "ref"}}), false, false);
  smart_ptr<I_Link> gone = db->CreateLink(String("gone"), I_Link::kBinary, Props({{"Table1", "b"}, {"Table2", "b"}}), false, false);
  ab->put_Owner(db->get_Table(String("b")));
  for (auto p : std::vector<std::pair<luint32, luint32>>{{1, 2}, {4, 2}, {4, 4}}) {
    const luint32 pair[2] = {p.first, p.second};
    ab->LinkRecords(pair, 2);
  }
  gone->ThrowOut();
  const String dump(mDir.File("links.dump"));
  db->DumpToPath(dump, 0, 0, false, 0, nullptr);
  db->Close();
  smart_ptr<lsql::I_SqlDatabase> sql = lsql::CreateSqlDatabase(1);
  smart_ptr<I_Database> loaded = sql->get_BaseDatabase();
  loaded->LoadDumpFromPath(dump, String(mDir.File("loaded.lrdb")), 2, nullptr);
  smart_ptr<I_Link> pairs = loaded->get_Link(String("ab"));
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->get_Count(), 3u);
  EXPECT_EQ(pairs->get_OnDelete(), kCascade);
  EXPECT_EQ(pairs->get_Owner()->get_Name(), String("b"));
  smart_ptr<I_Table> a = loaded->get_Table(String("a")), b = loaded->get_Table(String("b"));
  EXPECT_EQ(Of(pairs->FindLinked(4, a, b)), Ids({2, 4}));
  smart_ptr<I_Link> values = loaded->get_Link(String("values"));
  ASSERT_TRUE(values);
  EXPECT_EQ(values->get_Kind(), I_Link::kOnValues);
  EXPECT_EQ(Of(values->FindLinked(2, a, b)), Ids({1, 3}));
  EXPECT_FALSE(loaded->get_Link(String("gone"))->get_Exists());
  // The rules came along: the cascade deletes a's 4's records of b.
  a->DeleteRecord(4);
  EXPECT_EQ(b->get_RecordCount(), 2u);
}

// A dump set aside (its records read from a copy of the pages, its file written with no lock)
// writes the bytes Dump writes, of the database as it was when it was set aside: tables made
// by the kernel and by SQL, links with their pairs, triggers; a database with a method field
// is dumped whole when it is set aside.
TEST_F(LinksTest, ADumpSetAsideWritesWhatDumpWritesAsTheDatabaseWasThen) {
  Table("a", 40);
  Table("b", 30, "ref");
  Exec("CREATE TABLE s (n, t)");
  Exec("INSERT INTO s (n, t) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
       "SELECT x * 0.5, 'text ' || x FROM c");
  Exec("CREATE TRIGGER s_keep AFTER DELETE ON s BEGIN SELECT 1; END");
  smart_ptr<I_Link> ab = db->CreateLink(String("ab"), I_Link::kBinary, Props({{"Table1", "a"}, {"Table2", "b"}}), false, false);
  for (luint32 l = 1; l <= 40; l += 3) {
    const luint32 pair[2] = {l, (l % 30) + 1};
    ab->LinkRecords(pair, 2);
  }
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  const std::string whole = mDir.File("whole.dump"), aside = mDir.File("aside.dump");
  db->DumpToPath(String(whole), 0, 0, false, 0, nullptr);
  std::unique_ptr<DumpAside> set = SetDumpAside(db, 0, 0, false, 0, nullptr);
  ASSERT_TRUE(set);
  // What changes after the dump was set aside is not in it.
  Exec("DELETE FROM s WHERE n > 10");
  Exec("INSERT INTO a (name) VALUES ('later')");
  set->WriteFile(String(aside));
  EXPECT_EQ(read(aside), read(whole));
  EXPECT_NE(read(whole).find("RECORD\tI3000\tR1500\tT-"), std::string::npos);

  ASSERT_TRUE(db->get_Table(String("a"))->CreateField(String("twice"), kTypeLong, 0, 0, String("RecID * 2")));
  db->DumpToPath(String(whole), 0, 0, false, 0, nullptr);
  set = SetDumpAside(db, 0, 0, false, 0, nullptr);
  ASSERT_TRUE(set);
  Exec("DELETE FROM a WHERE RecID > 10");
  set->WriteFile(String(aside));
  EXPECT_EQ(read(aside), read(whole));
}

}  // namespace
