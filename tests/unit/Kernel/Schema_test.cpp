// Schema: every field type and flag, identity of kernel objects, close and re-open, files
// that are missing, damaged or not kernel databases.
#include <fstream>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

// Builds database structures through the kernel's interfaces and reads them back, often after
// closing and opening the file, so that the answers have to come from disk. TypeCase rows drive
// the first test, which creates one field for each and compares it after the re-open. The other
// tests cover refused names, object identity, location and open errors, interface ids and stored
// settings. Files are reached through the fixture's mDir, and a database needs its location before
// Open or Create. Refusals are checked by exception type or error code, often followed by a look
// at what was left behind.
struct TypeCase {
  luint32 type;
  luint16 flags;
  luint32 maxLength;
};
// Row order matters: the row at index n becomes field "fn" and is later read back as field number
// n + 1. So kTypeString, at index 18, is created as f18 and checked as field 19. A row added here
// is picked up by both loops, but a new blob-like or string-like type must also join the interface
// checks at the end of the test.
const TypeCase kTypes[] = {
    {kTypeEnum, 0, 0},         {kTypeBoolean, kFieldNullable, 0}, {kTypeByte, kFieldIndexed, 0},
    {kTypeShort, 0, 0},        {kTypeUShort, kFieldUnique, 0},    {kTypeMedium, 0, 0},
    {kTypeUMedium, 0, 0},      {kTypeLong, kFieldNullable | kFieldIndexed, 0},
    {kTypeULong, 0, 0},        {kTypeLLong, 0, 0},                {kTypeULLong, 0, 0},
    {kTypeFloat, 0, 0},        {kTypeDouble, kFieldNullable, 0},  {kTypeLDouble, 0, 0},
    {kTypeDecimal, 0, 0},      {kTypeDate, 0, 0},                 {kTypeTime, 0, 0},
    {kTypeDateTime, kFieldNullable, 0}, {kTypeString, kFieldUnique | kFieldNullable, 64},
    {kTypeVarChar, 0, 500},    {kTypeFixedBinary, 0, 0},          {kTypeVarBinary, 0, 0},
    {kTypeBLOB, kFieldNullable, 0}, {kTypeText, kFieldNullable, 0}, {kTypePicture, kFieldNullable, 0},
};

TEST_F(KernelTest, EveryFieldTypeAndFlagSurvivesReopen) {
  smart_ptr<I_Database> db = NewDatabase();
  smart_ptr<I_Table> t = db->CreateTable(String("all_types"), 0, 0, 1);
  int i = 0;
  for (const TypeCase& c : kTypes) {
    String name = String("f") + toString(i++);
    smart_ptr<I_Field> f = t->CreateField(name, c.type, c.flags, c.maxLength);
    ASSERT_TRUE(f) << c.type;
    EXPECT_EQ(f->get_Type(), c.type);
  }
  db->put_SchemaVersion(5);
  db = Reopen(db);
  EXPECT_EQ(db->get_SchemaVersion(), 5);
  // Created in lower case and looked up in capitals, so the lookup must ignore case. The table is
  // fetched again because the old pointer belongs to the time before the re-open.
  t = db->get_Table(String("ALL_TYPES"));
  ASSERT_TRUE(t);
  // Has to stop the test on a mismatch: the loop below runs to the table's own field count, and a
  // surplus field would index past the end of kTypes.
  ASSERT_EQ(t->get_FieldCount(), sizeof(kTypes) / sizeof(kTypes[0]));
  for (luint16 k = 1; k <= t->get_FieldCount(); ++k) {
    const TypeCase& c = kTypes[k - 1];
    smart_ptr<I_Field> f = t->get_Field(k);
    SCOPED_TRACE(f->get_Name().ToUTF8());
    EXPECT_EQ(f->get_Type(), c.type);
    EXPECT_EQ(f->get_Nullable(), (c.flags & kFieldNullable) != 0);
    EXPECT_EQ(f->get_Indexed(), (c.flags & kFieldIndexed) != 0);
    EXPECT_EQ(f->get_Unique(), (c.flags & kFieldUnique) != 0);
    EXPECT_EQ(f->get_MaxLength(), c.maxLength);
    EXPECT_EQ(f->get_ID(), k);
    // The two interface checks overlap on purpose: kTypeText answers both as blob and as string,
    // kTypeBLOB and kTypePicture only as blob, and the fixed and variable binary types as neither.
    EXPECT_EQ(QueryInterfaceCast<I_FldBlob>(f) != nullptr,
              c.type == kTypeBLOB || c.type == kTypeText || c.type == kTypePicture);
    EXPECT_EQ(QueryInterfaceCast<I_FldString>(f) != nullptr,
              c.type == kTypeString || c.type == kTypeVarChar || c.type == kTypeText);
  }
}

TEST_F(KernelTest, UniqueFieldRefusesADuplicate) {
  smart_ptr<I_Database> db = NewDatabase();
  smart_ptr<I_Table> t = db->CreateTable(String("users"));
  CreateStringField(t, String("name"), 64, kFieldUnique);
  t->SetBlank(kForChange);
  t->get_Field(String("name"))->get_Value(kForChange)->put_String(String("zx"));
  t->AddRecord();
  // No SetBlank or new value comes between the two calls, so the second one offers "zx" again and
  // meets the unique flag.
  EXPECT_THROW(t->AddRecord(), xException);
  EXPECT_EQ(t->get_RecordCount(), 1u);
}

TEST_F(KernelTest, NamesThatAreTakenOrReservedAreRefused) {
  smart_ptr<I_Database> db = NewDatabase();
  smart_ptr<I_Table> t = db->CreateTable(String("t"));
  // Differs from the existing "t" only in case, so table names must be compared without it.
  EXPECT_THROW(db->CreateTable(String("T")), xTableError);
  EXPECT_THROW(db->CreateTable(String("_lk_tables")), xTableError);
  t->CreateField(String("a"), kTypeLong, 0);
  // "a" is already a field of this table, rowid and oid are SQLite's own names for a row's number,
  // and the last entry is the empty name.
  for (const char* bad : {"a", "RecID", "oid", "rowid", ""})
    EXPECT_THROW(t->CreateField(String(bad), kTypeLong, 0), xException) << bad;
  // The name "x" is free, so only the unknown type 99 can cause the refusal.
  EXPECT_THROW(t->CreateField(String("x"), 99, 0), xFeatureError);
}

TEST_F(KernelTest, AskingTwiceGivesTheSameObjectAndClosedObjectsKeepTheirNames) {
  smart_ptr<I_Database> db = NewDatabase();
  smart_ptr<I_Table> users = db->CreateTable(String("sysuser"));
  smart_ptr<I_Table> privs = db->CreateTable(String("sysprivilege"));
  CreateStringField(users, String("name"), 64, kFieldUnique);
  CreateObjectPtr(privs, String("sysuser_ptr"), users, kCascade, kFieldIndexed, String("Lnk_sysprivilege_sysuser"));
  // Comparing raw pointers tests identity: lookup by name and by number, which starts at 1, must
  // give one object and not two equal ones.
  EXPECT_EQ(db->get_Table(String("sysuser")).get(), db->get_Table(1).get());
  EXPECT_EQ(db->get_Table(String("sysuser")).get(), users.get());
  EXPECT_EQ(users->get_Field(String("name")).get(), users->get_Field(1).get());
  smart_ptr<I_Link> link = db->get_Link(String("Lnk_sysprivilege_sysuser"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link.get(), privs->get_Link(String("Lnk_sysprivilege_sysuser")).get());
  EXPECT_EQ(link.get(), users->get_Link(1).get());
  EXPECT_EQ(link.get(), db->get_Link(1).get());
  smart_ptr<I_Field> field = users->get_Field(1);
  smart_ptr<I_Field> ptr = privs->get_Field(1);
  // A link and its pointer field are the same object seen through two interfaces.
  EXPECT_EQ(QueryInterfaceCast<I_Field>(link).get(), ptr.get());

  // Objects still held after Close answer names and types, while counting records or renaming a
  // field needs the open database and raises xDBError.
  db->Close();
  EXPECT_FALSE(db->get_IsOpen());
  EXPECT_EQ(users->get_Name(), String("sysuser"));
  EXPECT_EQ(field->get_Name(), String("name"));
  EXPECT_EQ(field->get_Type(), luint32(kTypeString));
  EXPECT_EQ(link->get_LinkName(), String("Lnk_sysprivilege_sysuser"));
  EXPECT_THROW(users->get_RecordCount(), xDBError);
  EXPECT_THROW(field->put_Name(String("other")), xDBError);

  db->Open();
  smart_ptr<I_Table> again = db->get_Table(String("sysuser"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.get(), db->get_Table(String("sysuser")).get());
}

TEST_F(KernelTest, OpenOfAMissingFileRaises0x59502) {
  smart_ptr<lsql::I_SqlDatabase> sql = lsql::CreateSqlDatabase(0);
  smart_ptr<I_Database> db = sql->get_BaseDatabase();
  db->put_LocationPath(String(mDir.File("master.lrdb")));
  try {
    db->Open();
    FAIL() << "opened a missing file";
  } catch (const xException& e) {
    EXPECT_EQ(e.get_ErrorCode(), 0x59502u);
  }
  EXPECT_FALSE(db->get_IsOpen());
  // Version 0 means no file. An empty file would raise xDBError here, as the next test shows, so
  // this also proves that the failed Open created none.
  EXPECT_EQ(GetDatabaseVersionAt(String(mDir.File("master.lrdb"))), 0u);
}

TEST_F(KernelTest, DamagedOrForeignFilesGiveAKernelErrorOnOpen) {
  // A file of text, an empty file, a kernel database with its header overwritten.
  std::ofstream(mDir.File("text.lrdb")) << "this is not a database";
  // The temporary stream closes at the end of the statement, leaving a file of zero bytes.
  std::ofstream(mDir.File("empty.lrdb"));
  {
    smart_ptr<I_Database> db = NewDatabase("broken.lrdb");
    db->CreateTable(String("t"))->CreateField(String("a"), kTypeLong, 0);
    db->Close();
    // Opening for both reading and writing keeps the rest of the file; output mode alone would
    // truncate it. The stream closes with this block, so the bytes are on disk before Open is
    // tried.
    std::fstream f(mDir.File("broken.lrdb"), std::ios::in | std::ios::out | std::ios::binary);
    // The literal has 79 characters, so 80 bytes take in its terminating zero; a larger count
    // would read beyond it.
    f.write("garbage garbage garbage garbage garbage garbage garbage garbage garbage garbage", 80);
  }
  for (const char* name : {"text.lrdb", "empty.lrdb", "broken.lrdb"}) {
    smart_ptr<I_Database> db = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
    db->put_LocationPath(String(mDir.File(name)));
    try {
      db->Open();
      ADD_FAILURE() << name << " opened";
    } catch (const xException& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x59505u) << name;
    }
    EXPECT_FALSE(db->get_IsOpen()) << name;
    EXPECT_THROW(GetDatabaseVersionAt(String(mDir.File(name))), xDBError) << name;
  }
  // The foreign text file is left as it was.
  std::ifstream in(mDir.File("text.lrdb"));
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "this is not a database");
}

TEST_F(KernelTest, CreateOverAnExistingFileIsRefused) {
  smart_ptr<I_Database> db = NewDatabase("a.lrdb");
  // Closed first, so the refusal below comes from the file being there and not from a database
  // still open on it.
  db->Close();
  smart_ptr<I_Database> other = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
  other->put_LocationPath(String(mDir.File("a.lrdb")));
  EXPECT_THROW(other->Create(), xDBError);
  // A version above 0 shows that the refused Create left a readable database: a missing file would
  // give 0, a damaged one would throw.
  EXPECT_GT(GetDatabaseVersionAt(String(mDir.File("a.lrdb"))), 0u);
}

TEST_F(KernelTest, OpenDatabasesAreFoundByName) {
  smart_ptr<I_Database> db = NewDatabase("Sales.lrdb");
  EXPECT_EQ(db->get_Name(), String("Sales.lrdb"));
  // Lookup ignores case and accepts the name with or without its extension. Closing ends it, even
  // while db still holds the object.
  EXPECT_EQ(get_Database(String("sales")).get(), db.get());
  EXPECT_EQ(get_Database(String("SALES.lrdb")).get(), db.get());
  EXPECT_FALSE(get_Database(String("other")));
  db->Close();
  EXPECT_FALSE(get_Database(String("sales")));
}

TEST_F(KernelTest, InterfacesAnswerTheirIds) {
  smart_ptr<I_Database> db = NewDatabase();
  smart_ptr<I_Table> t = db->CreateTable(String("t"));
  smart_ptr<I_Table> u = db->CreateTable(String("u"));
  smart_ptr<I_Field> p = CreateObjectPtr(t, String("p"), u, kSetNull, kFieldIndexed);
  EXPECT_TRUE(db->QueryInterface(401));
  EXPECT_TRUE(db->QueryInterface(451));
  EXPECT_TRUE(db->QueryInterface(502));
  EXPECT_TRUE(db->QueryInterface(lsql::I_SqlDatabase::kIID));
  EXPECT_TRUE(t->QueryInterface(2001));
  EXPECT_TRUE(t->QueryInterface(2051));
  EXPECT_TRUE(p->QueryInterface(601));
  EXPECT_TRUE(p->QueryInterface(604));
  EXPECT_TRUE(p->QueryInterface(651));
  EXPECT_TRUE(p->QueryInterface(1001));
  // Field 1 is p itself, which answers to 604 but must not claim 603.
  EXPECT_FALSE(t->get_Field(1)->QueryInterface(603));
  smart_ptr<I_FldObjectPtr> op = QueryInterfaceCast<I_FldObjectPtr>(p);
  op->put_OnDelete(kCascade);
  EXPECT_EQ(op->get_OnDelete(), kCascade);
  EXPECT_EQ(op->get_Target().get(), u.get());
  smart_ptr<I_Encryptable> enc = QueryInterfaceCast<I_Encryptable>(db);
  EXPECT_FALSE(enc->RequiresEncryptionKey());
  EXPECT_NO_THROW(enc->VerifyEncryptionKey(nullptr));
  EXPECT_NO_THROW(enc->VerifyStructureEncryptionKey(nullptr));
  EXPECT_NO_THROW(enc->UseEncryptionKey(nullptr));
  smart_ptr<lsql::I_SqlConnection> local = lsql::GetLocalConnection();
  EXPECT_TRUE(local->QueryInterface(1956));
}

}  // namespace

namespace {

TEST_F(KernelTest, FoundationLocationsAndPropertyContainersServeAsArguments) {
  smart_ptr<I_Database> db = lsql::CreateSqlDatabase(0)->get_BaseDatabase();
  smart_ptr<I_Location> where(CreateDiskLocation(String(mDir.File("master.lrdb"))));
  EXPECT_EQ(GetDatabaseVersion(where), 0u);  // nothing there yet
  db->put_Location(where);
  // Mode and segment size are set before Create and compared after the re-open, so they must have
  // been stored in the file.
  db->put_Mode(1);
  db->put_SegmentSize(32768);
  db->Create();
  EXPECT_EQ(db->get_Location()->get_Path(), where->get_Path());
  EXPECT_GT(GetDatabaseVersion(where), 0u);
  smart_ptr<I_Table> t = db->CreateTable(String("sysdatabase"), 0, 0, 1);
  smart_ptr<PropertyContainer> props(new PropertyContainer());
  smart_ptr<Prop_MaxLen> maxLen(new Prop_MaxLen());
  props->Add(maxLen.get());
  maxLen->put_Value(64);
  smart_ptr<I_Field> name = t->CreateField(String("name"), kTypeString, kFieldUnique, smart_ptr<I_PropertyContainer>(props.get()));
  // The container holds the same maxLen object, so the change reaches the next CreateField. The
  // field already made keeps 64, because the length is taken when the field is created.
  maxLen->put_Value(512);
  smart_ptr<I_Field> path = t->CreateField(String("path"), kTypeString, 0, smart_ptr<I_PropertyContainer>(props.get()));
  smart_ptr<I_Field> flag = t->CreateField(String("isProject"), kTypeBoolean, 0, smart_ptr<I_PropertyContainer>());
  EXPECT_EQ(name->get_MaxLength(), 64u);
  EXPECT_EQ(path->get_MaxLength(), 512u);
  EXPECT_EQ(flag->get_MaxLength(), 0u);
  db = Reopen(db);
  EXPECT_EQ(db->get_Mode(), 1);
  EXPECT_EQ(db->get_SegmentSize(), 32768u);
  smart_ptr<I_Location> report(CreateDiskLocation(String(mDir.File("report.txt"))));
  EXPECT_TRUE(db->Diagnose(report, 1));
  EXPECT_TRUE(report->get_Exists());
  EXPECT_TRUE(db->Diagnose(nullptr, 1));
}

TEST_F(KernelTest, TheDatabaseFormatObjectIsTheOneTheGettersRead) {
  smart_ptr<I_Database> db = NewDatabase();
  db->get_DTFormat().mDateSep = u'.';
  EXPECT_EQ(db->get_DateSep(), u'.');
  // Set through the setter, the bound is stored and is still 30 after the re-open, unlike the
  // separator written directly into the format object.
  db->put_CenturyBound(30);
  EXPECT_EQ(db->get_DTFormat().mCenturyBound, 30);
  db = Reopen(db);
  EXPECT_EQ(db->get_CenturyBound(), 30);
  EXPECT_EQ(db->get_DateSep(), u'/');  // direct writes are per session, not stored
}

}  // namespace
