// Link remote objects over the wire: CreateLink answering an id and the kind of every link
// kind with the parts of its class, linking and unlinking records, counts and finds both
// ways against SQLite's answers over the same pairs, descendants on a cyclic link of a
// table with itself, the key-field getters of a link on values, the storage commands, the
// proxy ids across a close and re-open (and the error for a link dropped meanwhile), and
// the refusals of changes without the privilege.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DatabaseClient.h"
#include "MethodCodes.h"

namespace {

using dbclient::Client;
using dbclient::CreateLinkRequest;
using dbclient::Prop;
using dbclient::SetOf;
using dbclient::ErrorCode;
using dbclient::ReadSet;
using lclient::Reply;
using lclient::Request;
using sessions::ServerOptions;
using sessions::SessionServer;

typedef std::vector<uint32_t> Ids;

using namespace methods;

const uint32_t kWrongRequest = 0xA000;
const uint32_t kLinkGone = 0x81502;
const uint32_t kLinkRefused = 0x81510;
const uint32_t kNoRight = 0x82519;

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    client.reset(new Client(server));
    db = client->CreateDatabase("links");
  }
  // A table with a string field "name" and the records named in values.
  uint32_t Table(const std::string& name, int records) {
    const uint32_t t = client->CreateTable(db, name);
    client->CreateField(t, "name", 19, 1, 20);
    for (int i = 1; i <= records; ++i)
      EXPECT_TRUE(client->Execute(db, "INSERT INTO " + name + "(name) VALUES ('" + name + std::to_string(i) + "')").IsOK());
    return t;
  }
  // CreateLink: the proxy id, its kind checked.
  uint32_t Link(const std::string& name, int16_t kind, const std::vector<Prop>& props) {
    Reply r = client->Call(CreateLinkRequest(db, name, kind, props));
    EXPECT_TRUE(r.IsOK()) << name << ": " << (r.IsError() ? r.Error().text : "");
    if (!r.IsOK()) return 0;
    const uint32_t id = r.Proxy();
    EXPECT_EQ(r.I16(), kind) << name;
    EXPECT_EQ(r.Left(), 0u);
    return id;
  }
  Reply Pair(uint32_t link, uint32_t code, uint32_t first, uint32_t second) {
    return client->Call(Request(link, code).U32(first).U32(second));
  }
  bool IsLinked(uint32_t link, uint32_t first, uint32_t second) {
    Reply r = Pair(link, Link::kGetIsLinked, first, second);
    EXPECT_TRUE(r.IsOK());
    return r.IsOK() && r.Bool();
  }
  Ids Found(const Request& request) {
    Reply r = client->Call(request);
    EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
    Ids out = r.IsOK() ? ReadSet(r) : Ids();
    EXPECT_EQ(r.Left(), 0u);
    std::sort(out.begin(), out.end());
    return out;
  }

  SessionServer server;
  std::unique_ptr<Client> client;
  uint32_t db = 0;
};

TEST_F(Links, CreateLinkAnswersAnIdAndTheKindWhoseClassServesIt) {
  const uint32_t a = Table("a", 2), b = Table("b", 2);
  const uint32_t name = client->Field(a, "name", 19);
  const uint32_t bname = client->Field(b, "name", 19);
  struct Kind {
    const char* name;
    int16_t kind;
    std::vector<Prop> props;
    bool onValues;
    bool field;  // an object-pointer object: the field commands too
  } kinds[] = {
      {"records", 1, {{"Table1", "", a}, {"Table2", "b"}}, false, false},
      {"keys", 2, {{"Table1", "a"}, {"Table2", "b"}, {"Key1", "name"}, {"Key2", "", bname}}, false, false},
      {"values", 3, {{"Table1", "", a}, {"Table2", "", b}, {"Key1", "", name}, {"Key2", "name"}}, true, false},
      {"pointer", 0, {{"Table1", "a"}, {"Table2", "b"}, {"Field", "b_ptr"}}, false, true},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const uint32_t link = Link(k.name, k.kind, k.props);
    ASSERT_NE(link, 0u);
    // The same link by name: the same id and kind.
    Reply byName = client->Named(db, Database::kGetLinkByName, k.name);
    ASSERT_TRUE(byName.IsOK());
    EXPECT_EQ(byName.Proxy(), link);
    EXPECT_EQ(byName.I16(), k.kind);
    EXPECT_EQ(client->Call(link, Link::kGetLinkName).Str(), k.name);
    EXPECT_EQ(client->Call(link, Link::kGetKind).I16(), k.kind);
    EXPECT_TRUE(client->Call(link, Storage::kGetExists).Bool());
    Reply owner = client->Call(link, Link::kGetOwner);
    EXPECT_EQ(owner.Proxy(), a);
    EXPECT_EQ(owner.Left(), 0u);
    EXPECT_EQ(client->Call(Request(link, Link2::kGetOppositeTable).Proxy(a)).Proxy(), b);
    // The link-on-values part only on a link on values; the field part only on a pointer.
    Reply count = client->Call(link, LinkOnValues::kGetFieldCount);
    if (k.onValues) EXPECT_EQ(count.U16(), 1u);
    else EXPECT_EQ(ErrorCode(count), kWrongRequest);
    Reply field = client->Call(link, Field::kGetName);
    if (k.field) EXPECT_EQ(field.Str(), "b_ptr");
    else EXPECT_EQ(ErrorCode(field), kWrongRequest);
    // Codes the link stubs list without a handler.
    for (uint32_t code : {0x1682B373u, 0xE3B07ADCu, 0xBB6E9A88u}) EXPECT_EQ(ErrorCode(client->Call(link, code)), kWrongRequest);
    // Diagnose with and without the report.
    Reply plain = client->Call(Request(link, Link::kDiagnose).I16(1).Bool(false));
    ASSERT_TRUE(plain.IsOK()) << plain.Error().text;
    EXPECT_TRUE(plain.Bool());
    EXPECT_EQ(plain.Left(), 0u);
    Reply report = client->Call(Request(link, Link::kDiagnose).I16(1).Bool(true));
    ASSERT_TRUE(report.IsOK());
    EXPECT_TRUE(report.Bool());
    const lclient::Bytes text = report.Data(size_t(report.U64()));
    EXPECT_NE(std::string(text.begin(), text.end()).find(std::string("Link '") + k.name + "'"), std::string::npos);
  }
  // The pointer made by CreateLink is the field of its table: one object both ways.
  EXPECT_EQ(client->Field(a, "b_ptr", 30), client->Named(db, Database::kGetLinkByName, "pointer").Proxy());
  // Refusals come back as errors, and the session goes on.
  EXPECT_EQ(ErrorCode(client->Call(CreateLinkRequest(db, "records", 1, {{"Table1", "a"}, {"Table2", "b"}}))), kLinkRefused);
  EXPECT_EQ(ErrorCode(client->Call(CreateLinkRequest(db, "odd", 7, {{"Table1", "a"}, {"Table2", "b"}}))), kLinkRefused);
  EXPECT_EQ(ErrorCode(client->Call(CreateLinkRequest(db, "half", 1, {{"Table1", "a"}}))), kLinkRefused);
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find("I_Link 'records' get_LinkName."), std::string::npos);
  EXPECT_NE(logs.find("I_Storage 'pointer' get_Exists."), std::string::npos);
  EXPECT_NE(logs.find("I_Link2 'keys' get_OppositeTable."), std::string::npos);
  EXPECT_NE(logs.find("I_LinkOnValues ' ' get_FieldCount."), std::string::npos);
  EXPECT_NE(logs.find("I_Link 'values' Diagnose."), std::string::npos);
}

TEST_F(Links, LinkedRecordsCountsAndFindsBothWaysAsSqliteAnswers) {
  const uint32_t a = Table("a", 6), b = Table("b", 7);
  const uint32_t link = Link("ab", 1, {{"Table1", "a"}, {"Table2", "b"}});
  // The same pairs in a plain table, for SQLite to answer about.
  ASSERT_TRUE(client->Execute(db, "CREATE TABLE mirror(l INTEGER, r INTEGER)").IsOK());
  for (uint32_t l = 1; l <= 6; ++l)
    for (uint32_t r = 1; r <= 7; ++r)
      if ((l + 2 * r) % 4 == 1) {
        ASSERT_TRUE(Pair(link, Link::kLinkRecords, l, r).IsOK());
        ASSERT_TRUE(client->Execute(db, "INSERT INTO mirror VALUES (" + std::to_string(l) + ", " + std::to_string(r) + ")").IsOK());
      }
  auto mirror = [&](const std::string& select) {
    Ids out;
    Reply r = client->Call(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16(select)).I16(1).I16(2).I16(1).U32(0));
    EXPECT_TRUE(r.IsOK()) << select;
    if (r.IsOK())
      for (int64_t v : cursorreply::ReadIntegerColumn(r, lclient::kVersion)) out.push_back(uint32_t(v));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(IsLinked(link, 1, 2));
  EXPECT_FALSE(IsLinked(link, 1, 1));
  // Unlinking a pair.
  ASSERT_TRUE(Pair(link, Link::kUnlinkRecordsByRecords, 1, 2).IsOK());
  ASSERT_TRUE(client->Execute(db, "DELETE FROM mirror WHERE l = 1 AND r = 2").IsOK());
  EXPECT_FALSE(IsLinked(link, 1, 2));
  EXPECT_EQ(client->Call(link, Link::kGetCount).U32(), mirror("SELECT count(*) FROM mirror").front());
  for (uint32_t l = 1; l <= 6; ++l) {
    const Ids expected = mirror("SELECT r FROM mirror WHERE l = " + std::to_string(l));
    EXPECT_EQ(Found(Request(link, Link::kFindLinked).U32(l).Proxy(a).Proxy(b).I16(0)), expected) << l;
    EXPECT_EQ(Found(Request(link, Link2::kFindLinkedChildren).U32(l)), expected) << l;
    Reply n = client->Call(Request(link, Link::kCountLinked).U32(l).Proxy(a).Proxy(b).I16(0));
    EXPECT_EQ(n.U32(), expected.size());
  }
  for (uint32_t r = 1; r <= 7; ++r) {
    const Ids expected = mirror("SELECT l FROM mirror WHERE r = " + std::to_string(r));
    EXPECT_EQ(Found(Request(link, Link::kFindLinked).U32(r).Proxy(b).Proxy(a).I16(0)), expected) << r;
    EXPECT_EQ(Found(Request(link, Link2::kFindLinkedParents).U32(r)), expected) << r;
  }
  // A table the link does not join is refused; a proxy id of a field reaches the kernel as
  // no table; an id that is not the session's fails before the kernel.
  const uint32_t c = Table("c", 1);
  EXPECT_EQ(ErrorCode(client->Call(Request(link, Link::kFindLinked).U32(1).Proxy(a).Proxy(c).I16(0))), kLinkRefused);
  EXPECT_EQ(ErrorCode(client->Call(Request(link, Link::kFindLinked).U32(1).Proxy(client->Field(a, "name", 19)).Proxy(b).I16(0))),
            kLinkRefused);
  EXPECT_EQ(ErrorCode(client->Call(Request(link, Link::kFindLinked).U32(1).Proxy(0x7FFFFFF0).Proxy(b).I16(0))), 0x82513u);
  EXPECT_EQ(ErrorCode(Pair(link, Link::kLinkRecords, 1, 99)), kLinkRefused);
  // The copy of a link turned round, and deleting the linked records of a record.
  const uint32_t back = Link("ba", 1, {{"Table1", "b"}, {"Table2", "a"}});
  ASSERT_TRUE(client->Call(Request(back, Link2::kCopyLinksFromByLink).Proxy(link)).IsOK());
  EXPECT_EQ(client->Call(back, Link::kGetCount).U32(), client->Call(link, Link::kGetCount).U32());
  EXPECT_EQ(Found(Request(back, Link::kFindLinked).U32(3).Proxy(b).Proxy(a).I16(0)),
            mirror("SELECT l FROM mirror WHERE r = 3"));
  ASSERT_TRUE(client->Call(Request(link, Link::kDeleteLinkedRecords).U32(3).Proxy(a).Bool(false).I16(0)).IsOK());
  EXPECT_EQ(mirror("SELECT RecID FROM b"), mirror("SELECT RecID FROM b WHERE RecID NOT IN (SELECT r FROM mirror WHERE l = 3)"));
}

// The rules are triggers on the linked tables: a client's SQL deletion fires them like the
// kernel's, and the trigger reaches the kernel's pairs under the confinement of client SQL.
TEST_F(Links, AClientsSqlDeletionFollowsTheRules) {
  Table("p", 3);
  Table("c", 3);
  // Table 1 is the parent of each.
  const uint32_t cascade = Link("pc", 1, {{"Table1", "p"}, {"Table2", "c"}});
  const uint32_t restrict = Link("cp", 1, {{"Table1", "c"}, {"Table2", "p"}});
  ASSERT_TRUE(client->Call(Request(cascade, Link::kPutOnDelete).I16(2)).IsOK());
  ASSERT_TRUE(client->Call(Request(restrict, Link::kPutOnDelete).I16(3)).IsOK());
  ASSERT_TRUE(Pair(cascade, Link::kLinkRecords, 1, 1).IsOK());
  ASSERT_TRUE(Pair(cascade, Link::kLinkRecords, 2, 2).IsOK());
  ASSERT_TRUE(Pair(restrict, Link::kLinkRecords, 3, 3).IsOK());
  const auto records = [&](const std::string& table) {
    Reply r = client->Call(Request(client->Named(db, Database::kGetTableByName, table).Proxy(), 0x1043CC09));
    EXPECT_TRUE(r.IsOK());
    return r.IsOK() ? r.U32() : 0u;
  };
  // Cascade: the linked record of c and the pair go with p's record.
  ASSERT_TRUE(client->Execute(db, "DELETE FROM p WHERE RecID = 1").IsOK());
  EXPECT_EQ(client->Call(cascade, Link::kGetCount).U32(), 1u);
  EXPECT_TRUE(IsLinked(cascade, 2, 2));
  EXPECT_EQ(records("c"), 2u);
  // Restrict: c's record 3 has a linked record and stays, with the pair.
  EXPECT_NE(ErrorCode(client->Execute(db, "DELETE FROM c WHERE RecID = 3")), 0u);
  EXPECT_TRUE(IsLinked(restrict, 3, 3));
  EXPECT_EQ(records("c"), 2u);
}

TEST_F(Links, DescendantsOfACyclicLinkOfATableWithItselfEnd) {
  const uint32_t nodes = Table("nodes", 6);
  const uint32_t link = Link("next", 1, {{"Table1", "nodes"}, {"Table2", "nodes"}});
  // 1 -> 2 -> 3 -> 1, 3 -> 4, 4 -> 4; 5 and 6 alone.
  for (auto p : std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {2, 3}, {3, 1}, {3, 4}, {4, 4}})
    ASSERT_TRUE(Pair(link, Link::kLinkRecords, p.first, p.second).IsOK());
  EXPECT_EQ(Found(Request(link, Link::kFindDescendantsByRecord).U32(1).Proxy(nodes).U32(0).Bool(false).Bool(false)), Ids({2, 3, 4}));
  EXPECT_EQ(Found(Request(link, Link::kFindDescendantsByRecord).U32(1).Proxy(nodes).U32(0).Bool(true).Bool(false)), Ids({1, 2, 3, 4}));
  EXPECT_EQ(Found(Request(link, Link::kFindDescendantsByRecord).U32(2).Proxy(nodes).U32(1).Bool(false).Bool(false)), Ids({3}));
  EXPECT_EQ(Found(Request(link, Link2::kFindDescendantsByRecord).U32(4).U32(0).Bool(false).Bool(false)), Ids());
  Request ofSet(link, Link::kFindDescendantsByRecords);
  SetOf(ofSet, {5, 3}).Proxy(nodes).U32(0).Bool(false).Bool(false);
  EXPECT_EQ(Found(ofSet), Ids({1, 2, 4}));
  // An absent set walks from nothing.
  EXPECT_EQ(Found(Request(link, Link::kFindDescendantsByRecords).Bool(false).Proxy(nodes).U32(0).Bool(false).Bool(false)), Ids());
}

TEST_F(Links, TheKeyFieldGettersOfALinkOnValuesAnswerTableAndPosition) {
  const uint32_t customers = client->CreateTable(db, "customers");
  client->CreateField(customers, "region", 19, 1, 10);
  client->CreateField(customers, "code", 19, 1, 10);
  const uint32_t orders = client->CreateTable(db, "orders");
  client->CreateField(orders, "amount", 9, 1);
  client->CreateField(orders, "region", 19, 1, 10);
  client->CreateField(orders, "customer", 19, 1, 10);
  const uint32_t link = Link("bought", 3,
                             {{"Table1", "customers"}, {"Table2", "orders"}, {"Key1", "region"}, {"Key2", "region"},
                              {"Key1", "code"}, {"Key2", "customer"}});
  EXPECT_EQ(client->Call(link, LinkOnValues::kGetFieldCount).U16(), 2u);
  struct Getter {
    uint32_t code;
    uint16_t index;
    uint32_t table;
    uint16_t position;
  } getters[] = {
      {LinkOnValues::kGetPrimaryKeyField, 1, customers, 1}, {LinkOnValues::kGetPrimaryKeyField, 2, customers, 2}, {LinkOnValues::kGetSecondKeyField, 1, orders, 2},
      {LinkOnValues::kGetSecondKeyField, 2, orders, 3},     {LinkOnValues::kGetPrimaryKeyField, 3, 0, 0},         {LinkOnValues::kGetSecondKeyField, 0, 0, 0},
  };
  for (const Getter& g : getters) {
    Reply r = client->Call(Request(link, g.code).U16(g.index));
    ASSERT_TRUE(r.IsOK());
    EXPECT_EQ(r.Proxy(), g.table) << std::hex << g.code << " " << g.index;
    EXPECT_EQ(r.U16(), g.position) << std::hex << g.code << " " << g.index;
    EXPECT_EQ(r.Left(), 0u);
  }
  // Both getters log the one line.
  const std::string logs = server.Logs();
  size_t lines = 0;
  for (size_t at = logs.find("I_LinkOnValues get_PrimaryKeyField."); at != std::string::npos;
       at = logs.find("I_LinkOnValues get_PrimaryKeyField.", at + 1))
    ++lines;
  EXPECT_EQ(lines, 6u);
  // A session that has no object for the key's table yet gets one made by the getter.
  Client other(server);
  const uint32_t mine = other.NewDatabase("links");
  ASSERT_TRUE(other.Call(mine, Database::kOpen).IsOK());
  Reply found = other.Named(mine, Database::kGetLinkByName, "bought");
  const uint32_t theirs = found.Proxy();
  Reply key = other.Call(Request(theirs, LinkOnValues::kGetSecondKeyField).U16(1));
  const uint32_t table = key.Proxy();
  ASSERT_NE(table, 0u);
  EXPECT_EQ(other.Named(mine, Database::kGetTableByName, "orders").Proxy(), table);
}

TEST_F(Links, StorageSizeIsAU64AndCloseKeepsThePairs) {
  Table("a", 50);
  Table("b", 50);
  const uint32_t link = Link("ab", 1, {{"Table1", "a"}, {"Table2", "b"}});
  auto size = [&]() {
    Reply r = client->Call(link, Storage::kGetSize);
    EXPECT_TRUE(r.IsOK());
    const uint64_t bytes = r.U64();
    EXPECT_EQ(r.Left(), 0u);
    return bytes;
  };
  const uint64_t empty = size();
  EXPECT_GT(empty, 0u);
  for (uint32_t l = 1; l <= 50; ++l)
    for (uint32_t r = 1; r <= 50; r += 3) ASSERT_TRUE(Pair(link, Link::kLinkRecords, l, r).IsOK());
  EXPECT_GT(size(), empty);
  // Close of the storage closes nothing that others share.
  ASSERT_TRUE(client->Call(link, Storage::kClose).IsOK());
  EXPECT_TRUE(client->Call(link, Storage::kGetIsOpen).Bool());
  EXPECT_TRUE(IsLinked(link, 4, 7));
  ASSERT_TRUE(client->Call(link, Storage::kThrowOut).IsOK());
  EXPECT_FALSE(client->Call(link, Storage::kGetExists).Bool());
  EXPECT_EQ(ErrorCode(Pair(link, Link::kGetIsLinked, 4, 7)), kLinkRefused);
  ASSERT_TRUE(client->Call(link, Storage::kCreate).IsOK());
  EXPECT_TRUE(client->Call(link, Storage::kGetExists).Bool());
  EXPECT_FALSE(IsLinked(link, 4, 7));
  // An object pointer's storage is its field, which ThrowOut must not drop.
  const uint32_t pointer = Link("pointer", 0, {{"Table1", "a"}, {"Table2", "b"}, {"Field", "b_ptr"}});
  EXPECT_EQ(ErrorCode(client->Call(pointer, Storage::kThrowOut)), kLinkRefused);
  EXPECT_TRUE(client->Call(pointer, Storage::kGetExists).Bool());
  ASSERT_TRUE(Pair(pointer, Link::kLinkRecords, 1, 2).IsOK());
  EXPECT_TRUE(IsLinked(pointer, 1, 2));
}

TEST_F(Links, IdsStayAcrossCloseAndReopenAndALinkGoneIsNamed) {
  Table("a", 3);
  Table("b", 3);
  const uint32_t records = Link("records", 1, {{"Table1", "a"}, {"Table2", "b"}});
  const uint32_t values = Link("values", 3, {{"Table1", "a"}, {"Table2", "b"}, {"Key1", "name"}, {"Key2", "name"}});
  const uint32_t pointer = Link("pointer", 0, {{"Table1", "b"}, {"Table2", "a"}, {"Field", "a_ptr"}});
  ASSERT_TRUE(Pair(records, Link::kLinkRecords, 2, 3).IsOK());
  ASSERT_TRUE(Pair(pointer, Link::kLinkRecords, 1, 3).IsOK());
  ASSERT_TRUE(client->Call(db, Database::kClose).IsOK());
  Reply reopened = client->Call(db, Database::kOpen);
  ASSERT_TRUE(reopened.IsOK()) << reopened.Error().text;
  // The same ids reach the re-opened links.
  EXPECT_EQ(client->Call(records, Link::kGetLinkName).Str(), "records");
  EXPECT_TRUE(IsLinked(records, 2, 3));
  EXPECT_EQ(client->Call(values, LinkOnValues::kGetFieldCount).U16(), 1u);
  EXPECT_TRUE(IsLinked(pointer, 1, 3));
  EXPECT_EQ(client->Named(db, Database::kGetLinkByName, "values").Proxy(), values);
  EXPECT_EQ(client->Named(db, Database::kGetLinkByName, "pointer").Proxy(), pointer);
  // A link this client drops itself stays in its database object: the next open names it.
  ASSERT_TRUE(client->Call(Request(db, Database::kDropLink).Proxy(values)).IsOK());
  ASSERT_TRUE(client->Call(db, Database::kClose).IsOK());
  Reply gone = client->Call(db, Database::kOpen);
  ASSERT_TRUE(gone.IsError());
  Reply::ErrorInfo e = gone.Error();
  EXPECT_EQ(e.code, kLinkGone);
  EXPECT_NE(e.text.find("values"), std::string::npos) << e.text;
  EXPECT_TRUE(client->Call(client->Id(), 3).IsOK());
}

TEST(LinkPrivileges, ChangesThroughLinksNeedTheirRights) {
  ServerOptions options;
  options.privilegesEnable = true;
  SessionServer server(options);
  Client admin(server);
  const uint32_t db = admin.CreateDatabase("guarded");
  for (const char* t : {"a", "b"}) {
    const uint32_t table = admin.CreateTable(db, t);
    admin.CreateField(table, "name", 19, 1, 20);
    ASSERT_TRUE(admin.Execute(db, std::string("INSERT INTO ") + t + "(name) VALUES ('one'), ('two')").IsOK());
  }
  Reply made = admin.Call(CreateLinkRequest(db, "ab", 1, {{"Table1", "a"}, {"Table2", "b"}}));
  ASSERT_TRUE(made.IsOK());
  const uint32_t adminLink = made.Proxy();
  ASSERT_TRUE(admin.Call(Request(adminLink, Link::kLinkRecords).U32(1).U32(1)).IsOK());
  ASSERT_TRUE(admin.Call(CreateLinkRequest(db, "ba", 1, {{"Table1", "b"}, {"Table2", "a"}})).IsOK());
  ASSERT_TRUE(admin.Execute(db, "CREATE USER bob PASSWORD 'bobs-pw'").IsOK());
  // Bob may open the database (bit 1) and change nothing.
  const uint32_t master = admin.NewDatabase("master");
  ASSERT_TRUE(admin.Call(master, Database::kOpen).IsOK());
  ASSERT_TRUE(admin.Execute(master,
                            "INSERT INTO sysprivilege(sysuser_ptr, privilege_flag, privilege_option, object_type, "
                            "object_name) SELECT RecID, 1, 1, 1, 'guarded' FROM sysuser WHERE name = 'bob'")
                  .IsOK());

  Client bob(server, "bob", "bobs-pw");
  const uint32_t mine = bob.NewDatabase("guarded");
  ASSERT_TRUE(bob.Call(mine, Database::kOpen).IsOK());
  const uint32_t link = bob.Named(mine, Database::kGetLinkByName, "ab").Proxy();
  const uint32_t other = bob.Named(mine, Database::kGetLinkByName, "ba").Proxy();
  const uint32_t a = bob.Named(mine, Database::kGetTableByName, "a").Proxy();
  ASSERT_NE(link, 0u);
  struct Refusal {
    const char* what;
    Request request;
    const char* right;
  } refusals[] = {
      {"LinkRecords", Request(link, Link::kLinkRecords).U32(2).U32(2), "INSERT"},
      {"UnlinkRecords", Request(link, Link::kUnlinkRecordsByRecords).U32(1).U32(1), "DELETE"},
      {"CopyLinksFrom", Request(other, Link2::kCopyLinksFromByLink).Proxy(link), "INSERT"},
      {"DeleteLinkedRecords", Request(link, Link::kDeleteLinkedRecords).U32(1).Proxy(a).Bool(false).I16(0), "DELETE"},
      {"ThrowOut", Request(link, Storage::kThrowOut), "DELETE"},
      {"put_OnDelete", Request(link, Link::kPutOnDelete).I16(2), "UPDATE"},
      {"CreateLink", CreateLinkRequest(mine, "mine", 1, {{"Table1", "a"}, {"Table2", "b"}}), "UPDATE"},
      {"DropLink", Request(mine, Database::kDropLink).Proxy(link), "UPDATE"},
  };
  // The refusal of a missing right, the right named in its text.
  const auto refused = [](Reply reply, const std::string& right) {
    ASSERT_TRUE(reply.IsError());
    Reply::ErrorInfo e = reply.Error();
    EXPECT_EQ(e.code, kNoRight);
    EXPECT_NE(e.text.find(right), std::string::npos) << e.text;
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    refused(bob.Call(r.request), r.right);
  }
  // Reading goes on, and nothing changed.
  Reply linked = bob.Call(Request(link, Link::kGetIsLinked).U32(1).U32(1));
  ASSERT_TRUE(linked.IsOK());
  EXPECT_TRUE(linked.Bool());
  EXPECT_EQ(bob.Call(link, Link::kGetCount).U32(), 1u);
  EXPECT_TRUE(bob.Call(link, Storage::kGetExists).Bool());

  // With INSERT alone Bob links records but reads no pairs: finds, counts and walks need READ.
  ASSERT_TRUE(admin.Execute(master, "UPDATE sysprivilege SET privilege_flag = 2 WHERE object_name = 'guarded'").IsOK());
  Client writer(server, "bob", "bobs-pw");
  const uint32_t written = writer.NewDatabase("guarded");
  ASSERT_TRUE(writer.Call(written, Database::kOpen).IsOK());
  const uint32_t ab = writer.Named(written, Database::kGetLinkByName, "ab").Proxy();
  const uint32_t wa = writer.Named(written, Database::kGetTableByName, "a").Proxy();
  const uint32_t wb = writer.Named(written, Database::kGetTableByName, "b").Proxy();
  EXPECT_TRUE(writer.Call(Request(ab, Link::kLinkRecords).U32(2).U32(1)).IsOK());
  const Request reads[] = {
      Request(ab, Link::kGetIsLinked).U32(1).U32(1),
      Request(ab, Link::kGetCount),
      Request(ab, Link::kCountLinked).U32(1).Proxy(wa).Proxy(wb).I16(0),
      Request(ab, Link::kFindLinked).U32(1).Proxy(wa).Proxy(wb).I16(0),
      Request(ab, Link2::kFindLinkedChildren).U32(1),
      Request(ab, Link::kFindDescendantsByRecord).U32(1).Proxy(wa).U32(0).Bool(false).Bool(false),
  };
  for (const Request& read : reads) refused(writer.Call(read), "READ");
  // The administrator has every right.
  EXPECT_TRUE(admin.Call(Request(adminLink, Link::kLinkRecords).U32(2).U32(2)).IsOK());
  EXPECT_TRUE(admin.Call(adminLink, Storage::kThrowOut).IsOK());
}

}  // namespace
