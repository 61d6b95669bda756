// The table and database stubs in-process, over real kernel objects: the reply form of
// each wire word, child objects as proxy ids, incoming proxy ids, codes without a
// handler, the temporary file of CloneDB, the notice line and the closed-database list.
#include <ace/Log_Msg.h>

#include <sstream>
#include <vector>

#include "LShared/Property.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Database.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_FldBlob.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Table.h"
#include "ProxyObjects/Generated/LSQL_LSRV_Gen_SqlDatabase.h"
#include "ProxyObjects/Generated/LSRV_StubCodeLists.h"
#include "StubTestSupport.h"

using namespace drel;
using stubtest::ErrorOf;
using stubtest::Exchange;

namespace {

typedef std::function<void(I_PacketSnd&)> Params;

// The record ids of a Set parameter (either kind); empty for no set.
std::vector<luint32> ReadSet(PacketRcv& r) {
  if (!r.get_BoolParam()) return {};
  smart_ptr<Set> set;
  if (r.get_ByteParam() == Set::kArraySet)
    set = new ArraySet();
  else
    set = new BitSet();
  set->From(&r, true);
  return set->get_Items();
}

class StubsTest : public stubtest::StubTest {
 public:
  void SetUp() override {
    StubTest::SetUp();
    mTableStub = new LSRV_Gen_Table(&mContext, mTable, nullptr);
    mDatabaseStub = new LSRV_Gen_Database(&mContext, mDatabase, nullptr);
  }
  void TearDown() override {
    mTableStub.reset();
    mDatabaseStub.reset();
    StubTest::TearDown();
  }

  // Runs code through stub and answers the reply, checked to be a generated OK reply.
  PacketRcv& Call(LSRV_Gen_StubBase* stub, Exchange& x) {
    EXPECT_TRUE(stub->ExecuteCommand(x.request(), x.reply()));
    PacketRcv& answer = x.Answer();
    EXPECT_EQ(answer.get_ObjectID(), 0u);
    EXPECT_EQ(answer.get_MethodCode(), 0x4Fu);
    return answer;
  }

  // The proxy id get_Field (by name) answers for name; checks the type that follows.
  luint32 FieldId(const char* name, luint32 type) {
    Exchange x(0xF73D8DCB, [&](I_PacketSnd& p) { p.put_StringParam(String(name)); });
    PacketRcv& r = Call(mTableStub.get(), x);
    luint32 id = r.get_ProxyPtrParam();
    EXPECT_EQ(r.get_ULongParam(), type);
    return id;
  }

  // The stub declines the code and leaves the reply alone.
  void ExpectDeclined(bool onDatabase, luint32 code) {
    SCOPED_TRACE(code);
    Exchange x(code);
    LSRV_Gen_StubBase* stub = onDatabase ? static_cast<LSRV_Gen_StubBase*>(mDatabaseStub.get()) : mTableStub.get();
    EXPECT_FALSE(stub->ExecuteCommand(x.request(), x.reply()));
    EXPECT_FALSE(x.Opened());
  }

  smart_ptr<LSRV_Gen_Table> mTableStub;
  smart_ptr<LSRV_Gen_Database> mDatabaseStub;
};

struct WordCase {
  const char* what;
  bool onDatabase;
  luint32 code;
  Params params;
  luint16 paramCount;
  std::function<void(PacketRcv&, StubsTest*)> check;
};

TEST_F(StubsTest, EveryReplyWordHasItsForm) {
  const WordCase cases[] = {
      {"u32 get_RecordCount", false, 0x1043CC09, nullptr, 1, [](PacketRcv& r, StubsTest*) { EXPECT_EQ(r.get_ULongParam(), 3u); }},
      {"u16 get_FieldCount", false, 0xA788D503, nullptr, 1, [](PacketRcv& r, StubsTest*) { EXPECT_EQ(r.get_UShortParam(), 2); }},
      {"bool put_RecID", false, 0x8B8AB046, [](I_PacketSnd& p) { p.put_ULongParam(2); }, 1,
       [](PacketRcv& r, StubsTest*) { EXPECT_TRUE(r.get_BoolParam()); }},
      {"bool put_RecID of no record", false, 0x8B8AB046, [](I_PacketSnd& p) { p.put_ULongParam(99); }, 1,
       [](PacketRcv& r, StubsTest*) { EXPECT_FALSE(r.get_BoolParam()); }},
      {"i16 get_Mode", true, 0x8BA20D14, nullptr, 1, [](PacketRcv& r, StubsTest* t) { EXPECT_EQ(r.get_ShortParam(), t->mDatabase->get_Mode()); }},
      {"i32 get_ID", false, 0x9425734D, nullptr, 1, [](PacketRcv& r, StubsTest* t) { EXPECT_EQ(r.get_LongParam(), t->mTable->get_ID()); }},
      {"i64 get_OID", false, 0xCD581569, nullptr, 1, [](PacketRcv& r, StubsTest* t) { EXPECT_EQ(r.get_LLongParam(), t->mTable->get_OID()); }},
      {"u64 get_Size", true, 0xA7E6AE98, nullptr, 1, [](PacketRcv& r, StubsTest*) { EXPECT_GT(r.get_ULLongParam(), 0u); }},
      {"UChar get_TimeSep", true, 0x245C5B17, nullptr, 1, [](PacketRcv& r, StubsTest* t) { EXPECT_EQ(r.get_UCharParam(), t->mDatabase->get_TimeSep()); }},
      {"u16 get_CenturyBound", true, 0x5D530F0C, nullptr, 1,
       [](PacketRcv& r, StubsTest* t) { EXPECT_EQ(r.get_UShortParam(), t->mDatabase->get_CenturyBound()); }},
      {"String get_Name of a table", false, 0xADD678BE, nullptr, 1, [](PacketRcv& r, StubsTest*) {
         String s;
         r.get_StringParam(s);
         EXPECT_EQ(s.ToUTF8(), "people");
       }},
      {"String get_Name of a database", true, 0xF0A164B7, nullptr, 1, [](PacketRcv& r, StubsTest*) {
         String s;
         r.get_StringParam(s);
         EXPECT_EQ(s.ToUTF8(), "shop.lrdb");
       }},
      {"Set SelectAllRecords", false, 0x858DBB45, nullptr, 1,
       [](PacketRcv& r, StubsTest*) { EXPECT_EQ(ReadSet(r), (std::vector<luint32>{1, 2, 3})); }},
      {"Set InvertSelection of a BitSet", false, 0xC3AA67B2,
       [](I_PacketSnd& p) {
         BitSet bits(3);
         bits.Append(1);
         p.put_BoolParam(true);
         bits.To(&p, true);
       },
       1,
       [](PacketRcv& r, StubsTest*) { EXPECT_EQ(ReadSet(r), (std::vector<luint32>{2, 3})); }},
      {"Set parameter of DeleteAllRecords", false, 0x26A2A4F4,
       [](I_PacketSnd& p) {
         ArraySet records;
         records.Append(1);
         records.Append(3);
         p.put_BoolParam(true);
         records.To(&p, true);
       },
       0, [](PacketRcv&, StubsTest* t) { EXPECT_EQ(t->mTable->get_RecordCount(), 1u); }},
      {"bare OK put_Century1", true, 0x707BBBE2, [](I_PacketSnd& p) { p.put_ULongParam(1900); }, 0,
       [](PacketRcv&, StubsTest* t) { EXPECT_EQ(t->mDatabase->get_Century1(), 1900u); }},
      {"Table get_Table by name, the registered id", true, 0x6185891F, [](I_PacketSnd& p) { p.put_StringParam(String("people")); }, 1,
       [](PacketRcv& r, StubsTest* t) { EXPECT_EQ(r.get_ProxyPtrParam(), t->mTableId); }},
      {"Table get_Table by index, the same id", true, 0x0B078C46, [](I_PacketSnd& p) { p.put_ULongParam(1); }, 1,
       [](PacketRcv& r, StubsTest* t) { EXPECT_EQ(r.get_ProxyPtrParam(), t->mTableId); }},
      {"Table GetTableByID of no table", true, 0xAF39C577, [](I_PacketSnd& p) { p.put_LongParam(4242); }, 1,
       [](PacketRcv& r, StubsTest*) { EXPECT_EQ(r.get_ProxyPtrParam(), 0u); }},
      {"Database get_Database, the registered id", false, 0x952E0ABD, nullptr, 1,
       [](PacketRcv& r, StubsTest* t) { EXPECT_EQ(r.get_ProxyPtrParam(), t->mDatabaseId); }},
      {"Field get_Field of no field: id 0 and nothing after", false, 0x0B8F300D, [](I_PacketSnd& p) { p.put_UShortParam(99); }, 1,
       [](PacketRcv& r, StubsTest*) { EXPECT_EQ(r.get_ProxyPtrParam(), 0u); }},
      {"Link get_Link of no link: id 0, kind 1", false, 0x3C1194C2, [](I_PacketSnd& p) { p.put_StringParam(String("nope")); }, 2,
       [](PacketRcv& r, StubsTest*) {
         EXPECT_EQ(r.get_ProxyPtrParam(), 0u);
         EXPECT_EQ(r.get_ShortParam(), 1);
       }},
      {"Link get_Link by index of a database without links", true, 0xD61A2368, [](I_PacketSnd& p) { p.put_ULongParam(1); }, 2,
       [](PacketRcv& r, StubsTest*) {
         EXPECT_EQ(r.get_ProxyPtrParam(), 0u);
         EXPECT_EQ(r.get_ShortParam(), 1);
       }},
      {"IndexStyle get_IndexStyle of none", true, 0x68660E3D, [](I_PacketSnd& p) { p.put_StringParam(String("x")); }, 1,
       [](PacketRcv& r, StubsTest*) { EXPECT_EQ(r.get_ProxyPtrParam(), 0u); }},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange x(c.code, c.params);
    PacketRcv& r = Call(c.onDatabase ? static_cast<LSRV_Gen_StubBase*>(mDatabaseStub.get()) : mTableStub.get(), x);
    EXPECT_EQ(r.get_ParamCount(), c.paramCount);
    c.check(r, this);
  }
}

TEST_F(StubsTest, ReplyEchoesTheRequestVersion) {
  for (luint16 version : {luint16(0x300), luint16(0x352), kProtocolVersion}) {
    Exchange x(0x1043CC09, nullptr, version);
    EXPECT_EQ(Call(mTableStub.get(), x).get_Version(), version);
  }
}

TEST_F(StubsTest, TheSameFieldTwiceGivesTheSameIdAndNewFieldsNewIds) {
  luint32 age = FieldId("age", kTypeULong);
  EXPECT_NE(age, 0u);
  EXPECT_EQ(FieldId("age", kTypeULong), age);

  auto create = [&](const char* name) {
    Exchange x(0x8FFE176D, [&](I_PacketSnd& p) {
      p.put_StringParam(String(name));
      p.put_ULongParam(kTypeString);
      p.put_UShortParam(kFieldNullable);
      smart_ptr<PropertyContainer> props(new PropertyContainer);
      props->Add(new Prop_MaxLen(10));
      PutPropertyContainer(&p, props.get(), nullptr);
    });
    PacketRcv& r = Call(mTableStub.get(), x);
    EXPECT_EQ(r.get_ParamCount(), 2);
    luint32 id = r.get_ProxyPtrParam();
    EXPECT_EQ(r.get_ULongParam(), luint32(kTypeString));
    return id;
  };
  luint32 note = create("note");
  luint32 memo = create("memo");
  EXPECT_NE(note, 0u);
  EXPECT_NE(note, memo);
  EXPECT_EQ(FieldId("note", kTypeString), note);
  EXPECT_EQ(mTable->get_Field(String("note"))->get_MaxLength(), 10u);

  // The field of a table that has no live remote object is refused by the factory.
  mContext.registry.erase(mTable.get());
  std::string text;
  EXPECT_EQ(ErrorOf([&] { create("other"); }, &text), 0x82513u);
}

TEST_F(StubsTest, CreateTableMakesANewRemoteObjectEveryTime) {
  auto create = [&](const char* name) {
    Exchange x(0x164583E9, [&](I_PacketSnd& p) {
      p.put_StringParam(String(name));
      p.put_ShortParam(0);
      p.put_ShortParam(0);
      p.put_ULongParam(1);
    });
    return Call(mDatabaseStub.get(), x).get_ProxyPtrParam();
  };
  luint32 orders = create("orders");
  EXPECT_NE(orders, 0u);
  EXPECT_NE(orders, mTableId);
  Exchange again(0x6185891F, [](I_PacketSnd& p) { p.put_StringParam(String("orders")); });
  EXPECT_EQ(Call(mDatabaseStub.get(), again).get_ProxyPtrParam(), orders);
  EXPECT_EQ(mDatabase->get_TableCount(), 2u);
}

TEST_F(StubsTest, IncomingProxyIdsAreResolvedThroughTheLiveSet) {
  luint32 age = FieldId("age", kTypeULong);
  // Not in the set (never issued, 0, released): 0x82513 with the id in hex, before the
  // kernel is called and without a reply.
  mContext.live.erase(age);
  mContext.registry.erase(mTable->get_Field(String("age")).get());
  for (luint32 id : {luint32(0xDEAD), luint32(0), age}) {
    Exchange x(0x3240609C, [&](I_PacketSnd& p) { p.put_ProxyPtrParam(id); });
    std::string text;
    EXPECT_EQ(ErrorOf([&] { mTableStub->ExecuteCommand(x.request(), x.reply()); }, &text), 0x82513u);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", id);
    EXPECT_EQ(text, hex);
    EXPECT_FALSE(x.Opened());
  }
  EXPECT_EQ(mTable->get_FieldCount(), 2);

  // A live field id sorts by that field: ages 30, 29, 28 give records 3, 2, 1.
  luint32 live = FieldId("age", kTypeULong);
  Exchange sort(0xEC5EFD5D, [&](I_PacketSnd& p) {
    p.put_BoolParam(false);
    p.put_ProxyPtrParam(live);
    p.put_BoolParam(true);
  });
  EXPECT_EQ(ReadSet(Call(mTableStub.get(), sort)), (std::vector<luint32>{3, 2, 1}));

  // A sort order carries its field ids itself: 0 and an unknown id are 0x82513.
  for (luint32 id : {luint32(0), luint32(0xBEEF)}) {
    Exchange x(0x747BAD62, [&](I_PacketSnd& p) {
      p.put_BoolParam(false);
      p.put_ULongParam(1);
      p.put_ProxyPtrParam(id);
      p.put_ULongParam(0);
    });
    EXPECT_EQ(ErrorOf([&] { mTableStub->ExecuteCommand(x.request(), x.reply()); }), 0x82513u);
    EXPECT_FALSE(x.Opened());
  }
}

// The database object takes Create and the CloneDB into another database itself (the key's
// derivation, the new database's files, the target's rights): the stub has no handler for
// them, and leaves the request and the kernel database untouched. What the copy hands the
// kernel is the database object's (the integration tests of copies).
TEST_F(StubsTest, CodesTheDatabaseObjectTakesHaveNoHandlerInTheStub) {
  const luint32 tables = mDatabase->get_TableCount();
  for (const luint32 code : {0xC6C0925Bu, 0x7992099Bu}) {
    SCOPED_TRACE(code);
    Exchange x(code, [&](I_PacketSnd& p) {
      p.put_ProxyPtrParam(mTableId);
      p.put_BoolParam(true);
    });
    EXPECT_FALSE(mDatabaseStub->ExecuteCommand(x.request(), x.reply()));
    EXPECT_FALSE(x.Opened());
    EXPECT_EQ(mDatabase->get_TableCount(), tables);
  }
}

TEST_F(StubsTest, CloneDBToATemporaryFileSendsItAndLeavesNoFile) {
  Exchange x(0x9DEE4E51, [](I_PacketSnd& p) { p.put_BoolParam(true); }, 0x352);
  PacketRcv& r = Call(mDatabaseStub.get(), x);
  EXPECT_EQ(r.get_ParamCount(), 1);
  luint64 size = r.get_ULLongParam();
  ASSERT_GT(size, 16u);
  char magic[16];
  r.get_Data(magic, 16);
  EXPECT_EQ(std::string(magic, 15), "SQLite format 3");
  EXPECT_EQ(TempFileCount(), 0);
  // The copy, the request's own file, is read into the reply with the locks let go.
  EXPECT_EQ(mContext.unlockedRuns, 1);

  // A kernel failure (the database is closed) passes out; no reply, no file.
  mDatabase->Close();
  Exchange failing(0x9DEE4E51, [](I_PacketSnd& p) { p.put_BoolParam(true); });
  EXPECT_NE(ErrorOf([&] { mDatabaseStub->ExecuteCommand(failing.request(), failing.reply()); }), 0u);
  EXPECT_FALSE(failing.Opened());
  EXPECT_EQ(TempFileCount(), 0);
  EXPECT_EQ(mContext.unlockedRuns, 1);
}

// ToFile sends the current record's value whole, byte for byte, the kernel's file read into
// the reply with the locks let go; the file is gone after the reply.
TEST_F(StubsTest, ToFileSendsTheValueReadWithoutTheLocksAndLeavesNoFile) {
  const smart_ptr<I_Field> data = mTable->CreateField(String("data"), kTypeBLOB, kFieldNullable);
  const smart_ptr<I_FldBlob> blob = QueryInterfaceCast<I_FldBlob>(data);
  ASSERT_TRUE(blob);
  const std::string value("\x00\x01 a value\xFF", 12);
  mTable->SetBlank(kForChange);
  blob->WriteData(value.data(), luint32(value.size()));
  mTable->AddRecord();
  smart_ptr<LSRV_Gen_FldBlob> stub = new LSRV_Gen_FldBlob(&mContext, blob, nullptr);

  Exchange x(0xDE68D261);
  PacketRcv& r = Call(stub.get(), x);
  EXPECT_EQ(r.get_ParamCount(), 1);
  ASSERT_EQ(r.get_ULLongParam(), value.size());
  std::string sent(value.size(), '\0');
  r.get_Data(&sent[0], luint32(sent.size()));
  EXPECT_EQ(sent, value);
  EXPECT_EQ(TempFileCount(), 0);
  EXPECT_EQ(mContext.unlockedRuns, 1);
}

TEST_F(StubsTest, CodesWithoutAHandlerAreDeclinedAndTheReplyIsLeftAlone) {
  struct Case {
    bool onDatabase;
    luint32 code;
  } cases[] = {
      {false, 0x79FC637D},  // listed without a handler
      {false, 0x24DE7490},  // AddRecord, taken by the table part first
      {false, 0x12345678},  // not a code of the interface
      {true, 0x6B1E90FA},
      {true, 0x49222BFF},
      {true, 0x583E9091},  // Close, taken by the remote database first
      {true, 0x1043CC09},  // a table code
  };
  for (const Case& c : cases) ExpectDeclined(c.onDatabase, c.code);
}

// A stub that serves no kernel object (yet, or any more) declines its handled codes too,
// rather than calling through null: the request ends as a wrong one.
TEST_F(StubsTest, AStubWithoutItsKernelObjectDeclinesEveryCode) {
  mTableStub->put_KernelObject(nullptr);
  mDatabaseStub->put_KernelObject(nullptr);
  const struct {
    bool onDatabase;
    luint32 code;
  } cases[] = {{false, 0x1043CC09}, {false, 0x858DBB45}, {true, 0xEA79B07C}, {true, 0xFB413628}};
  for (const auto& c : cases) ExpectDeclined(c.onDatabase, c.code);
}

TEST_F(StubsTest, AKernelErrorLeavesTheReplyUnopened) {
  mDatabase->Close();
  Exchange x(0x1043CC09);  // get_RecordCount of a table whose database is closed
  EXPECT_NE(ErrorOf([&] { mTableStub->ExecuteCommand(x.request(), x.reply()); }), 0u);
  EXPECT_FALSE(x.Opened());
}

TEST_F(StubsTest, TheNoticeLineIsWrittenOnlyWhenNoticeIsInTheMask) {
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  std::ostringstream lines;
  log->msg_ostream(&lines, false);
  log->set_flags(ACE_Log_Msg::OSTREAM);
  log->clr_flags(ACE_Log_Msg::STDERR);
  const u_long oldProcess = log->priority_mask(ACE_Log_Msg::PROCESS);
  const u_long oldThread = log->priority_mask(ACE_Log_Msg::THREAD);
  auto run = [&](u_long mask, luint32 code, const Params& params) {
    log->priority_mask(mask, ACE_Log_Msg::PROCESS);
    log->priority_mask(mask, ACE_Log_Msg::THREAD);
    lines.str("");
    Exchange x(code, params);
    mTableStub->ExecuteCommand(x.request(), x.reply());
    return lines.str();
  };
  // Verbosity 3 (0x4B6) holds notice, verbosity 2 (0x4A6) does not.
  std::string shown = run(0x4B6, 0x1043CC09, nullptr);
  EXPECT_NE(shown.find("(UID 77) I_Table 'people' get_RecordCount.\n"), std::string::npos) << shown;
  EXPECT_EQ(run(0x4A6, 0x1043CC09, nullptr), "");
  // put_Name logs the name the table had before.
  shown = run(0x4B6, 0x9E7A2C51, [](I_PacketSnd& p) { p.put_StringParam(String("persons")); });
  EXPECT_NE(shown.find("I_Table 'people' put_Name.\n"), std::string::npos) << shown;
  EXPECT_EQ(mTable->get_Name().ToUTF8(), "persons");

  log->priority_mask(oldProcess, ACE_Log_Msg::PROCESS);
  log->priority_mask(oldThread, ACE_Log_Msg::THREAD);
  log->clr_flags(ACE_Log_Msg::OSTREAM);
  log->set_flags(ACE_Log_Msg::STDERR);
  log->msg_ostream(nullptr, false);
}

// The codes a closed database object passes to its stubs: the settings of a new database,
// its structure and the two codes without a command, all of the database stub, and
// get_BaseDatabase of the SQL database stub.
TEST_F(StubsTest, TheClosedDatabaseListIsTheSettingsAndTheStructureOfANewDatabase) {
  const std::vector<luint32> expected = {
      0x004A83AC, 0x063D5E16, 0x07B25555, 0x0B078C46, 0x10C2E297, 0x164583E9, 0x1DFBEDF1, 0x245C5B17,
      0x3AB96948, 0x413F05A8, 0x422B0106, 0x49222BFF, 0x499EBFA6, 0x5AEEB563, 0x5D530F0C, 0x6185891F,
      0x68660E3D, 0x69E2A2D9, 0x7FBAB33B, 0x8BA20D14, 0x8F2806D4, 0x915A6BEB, 0xA6806AC2, 0xB97610DC,
      0xC0AF978D, 0xCEEEF55F, 0xD61A2368, 0xD93817BE, 0xE5C3D958, 0xEA79B07C, 0xF289EDA3, 0xF98B7319};
  EXPECT_EQ(std::vector<luint32>(kStubCodes_closed, kStubCodes_closed + kStubCodeCount_closed), expected);
  // What needs an open database is not there.
  for (luint32 code : {0xF0A164B7u, 0xC7C23423u, 0x707BBBE2u, 0x0DF24752u, 0xEE6744C4u, 0xFAB1E55Eu, 0x6B1E90FAu,
                       0x7992099Bu, 0x9DEE4E51u, 0xAF39C577u, 0x47618DFBu})
    EXPECT_FALSE(IsStubCode_closed(code)) << std::hex << code;
}

// The release (0xC), which every kind of object answers, may let the locks go as a database
// object (its last use of a database unregistered meanwhile closes it, the log folded in
// without the locks), the row of that kind alone: the code lists, which the request road asks
// knowing the code alone, leave it out, so that the release of a cursor or a table waits for
// nothing and is combined as before. The Close beside it, the database's own command, is in.
TEST_F(StubsTest, OnlyTheDatabaseKindsReleaseMayLetTheLocksGo) {
  const LSRV_CommandPolicy* release = LSRV_Gen_Database::RowPolicy(kReleaseCode);
  ASSERT_NE(release, nullptr);
  EXPECT_TRUE(release->unlocks);
  EXPECT_FALSE(release->changes);
  EXPECT_EQ(release->needs, 0u);
  EXPECT_EQ(LSRV_Gen_Table::RowPolicy(kReleaseCode), nullptr);
  for (const bool flushEach : {false, true}) EXPECT_FALSE(LSRV_CommandMayLetLocksGo(kReleaseCode, flushEach));
  EXPECT_FALSE(LSRV_CommandIsLongWork(kReleaseCode));
  EXPECT_TRUE(LSRV_CommandMayLetLocksGo(0x583E9091, false));
}

}  // namespace

namespace {

// A Set parameter of records 1 and 3.
void RecordsOneAndThree(I_PacketSnd& p) {
  ArraySet records;
  records.Append(1);
  records.Append(3);
  p.put_BoolParam(true);
  records.To(&p, true);
}

// The command table's tags reach the generated handler: the right is asked for before
// anything is read or changed, and the change is reported to the session after the kernel
// call, before the reply.
TEST_F(StubsTest, ARecordChangeAsksItsRightFirstAndReportsTheChange) {
  Exchange x(0x26A2A4F4, RecordsOneAndThree);
  Call(mTableStub.get(), x);
  EXPECT_EQ(mContext.rightsAsked, (std::vector<std::string>{"DELETE"}));
  EXPECT_EQ(mContext.changed, (std::vector<const I_Database*>{mDatabase.get()}));
  EXPECT_EQ(mTable->get_RecordCount(), 1u);
}

TEST_F(StubsTest, ARefusedRightChangesNothingAndReportsNoChange) {
  mContext.refusedRights = 8;
  Exchange x(0x26A2A4F4, RecordsOneAndThree);
  std::string text;
  EXPECT_EQ(ErrorOf([&] { mTableStub->ExecuteCommand(x.request(), x.reply()); }, &text), 0x82519u);
  EXPECT_EQ(text, "DELETE");
  EXPECT_FALSE(x.Opened());
  EXPECT_TRUE(mContext.changed.empty());
  EXPECT_EQ(mTable->get_RecordCount(), 3u);
}

// A hand-written part runs a code it takes through the same dispatch, with the code's row;
// codes the table tags with nothing ask for nothing.
TEST_F(StubsTest, TheStepsOfACodeTakenByAHandWrittenPartComeFromItsRow) {
  const struct {
    luint32 code;
    const char* right;
    bool changes;
  } cases[] = {
      {0x24DE7490, "INSERT", true},   // AddRecord
      {0xCC24267D, "UPDATE", true},   // UpdateRecord
      {0x13493B10, "UPDATE", true},   // UpdateAllRecords
      {0xD304C803, "DELETE", true},   // DeleteRecord
      {0x9F589489, "INSERT", true},   // Import
      {0xB0218492, "INSERT", true},   // LoadDump
      {0x4D852E8A, "READ", false},    // Dump
      {0x1043CC09, "READ", false},    // get_RecordCount
      {0x70139851, nullptr, false},   // Flush
      {0xA788D503, nullptr, false},   // get_FieldCount
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    mContext.rightsAsked.clear();
    mContext.changed.clear();
    bool ran = false;
    mTableStub->Dispatch(c.code, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(mContext.rightsAsked, c.right ? std::vector<std::string>{c.right} : std::vector<std::string>{});
    EXPECT_EQ(mContext.changed.size(), c.changes ? 1u : 0u);
  }
}

}  // namespace
