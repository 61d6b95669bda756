// Creation, upgrades and re-opening of the system database, inspected through the
// kernel's interfaces.
#include <fstream>

#include "SystemDatabaseFixture.h"

using drel::String;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Creates, upgrades and re-opens the system database, then checks the result through the kernel's
// table and link interfaces and through SQL rows read back as text. The fixture's SetUp starts the
// kernel and hands over the settings but opens nothing, so a test can first place an old or
// damaged file at MasterPath() and then call Open(). Query() turns each row into strings, which is
// why flags, booleans and NULL are compared as text. Tests that look at persistence call Close()
// and then Open() on the same object, so what they read the second time has come through the file.
struct FieldSpec {
  const char* name;
  drel::luint32 type;
  drel::luint32 maxLength;
  bool nullable;
};

// Compares by position, so the order of the columns is part of the expectation. The ASSERT macros
// return from this helper alone; the calling test goes on with its next check.
void ExpectFields(const drel::smart_ptr<drel::I_Table>& table, const std::vector<FieldSpec>& expected) {
  ASSERT_TRUE(table);
  // Checked before the loop, because the loop fetches fields by position and dereferences each
  // one.
  ASSERT_EQ(table->get_FieldCount(), expected.size()) << table->get_Name().ToUTF8();
  for (size_t i = 0; i < expected.size(); ++i) {
    // Field positions start at 1: expected[0] is compared with field 1.
    drel::smart_ptr<drel::I_Field> f = table->get_Field(drel::luint16(i + 1));
    SCOPED_TRACE(table->get_Name().ToUTF8() + "." + expected[i].name);
    EXPECT_EQ(f->get_Name().ToUTF8(), expected[i].name);
    EXPECT_EQ(f->get_Type(), expected[i].type);
    // A maxLength of 0 means that the length is not compared, as for {"is_admin", 2, 0, false}.
    if (expected[i].maxLength) {
      EXPECT_EQ(f->get_MaxLength(), expected[i].maxLength);
    }
    EXPECT_EQ(f->get_Nullable(), expected[i].nullable);
  }
}

// A version-1 system database as an old server left it: plain-text passwords, no
// sysprivilege, no sysevent, no isProject.
struct OldUser {
  const char* name;
  // Plain text, stored as it stands by MakeVersion1; the upgrade test compares the stored value
  // with Digest() of it.
  const char* password;
  bool isAdmin;
};

// Builds the file with the kernel directly, bypassing mSystem, so none of the server's own
// creation steps touch it. The kernel must already be started, and the call must come before
// Open(), which then finds this file at the same path.
void MakeVersion1(const std::string& path, const std::vector<OldUser>& users) {
  drel::smart_ptr<drel::lsql::I_SqlDatabase> sql = drel::lsql::CreateSqlDatabase(0);
  drel::smart_ptr<drel::I_Database> db = sql->get_BaseDatabase();
  db->put_LocationPath(String(path));
  db->Create();
  // The table gets no rows and no isProject field, so the "master" row and that field, which the
  // upgrade test finds later, must come from the open.
  drel::smart_ptr<drel::I_Table> dbs = db->CreateTable(String("sysdatabase"), 0, 0, 1);
  dbs->CreateField(String("name"), drel::kTypeString, 4, 64);
  dbs->CreateField(String("path"), drel::kTypeString, 0, 512);
  drel::smart_ptr<drel::I_Table> t = db->CreateTable(String("sysuser"), 0, 0, 1);
  t->CreateField(String("name"), drel::kTypeString, 4, 64);
  t->CreateField(String("password"), drel::kTypeString, 0, 64);
  t->CreateField(String("is_admin"), drel::kTypeBoolean, 0);
  // Each record is started with SetBlank, filled field by field, and stored by AddRecord.
  for (const OldUser& u : users) {
    t->SetBlank(drel::kForChange);
    t->get_Field(String("name"))->get_Value(drel::kForChange)->put_String(String(u.name));
    t->get_Field(String("password"))->get_Value(drel::kForChange)->put_String(String(u.password));
    t->get_Field(String("is_admin"))->get_Value(drel::kForChange)->put_Boolean(u.isAdmin);
    t->AddRecord();
  }
  // Marks the file as version 1, so that the later open has four versions to climb.
  db->put_SchemaVersion(1);
  db->Close();
}

// Takes the user's name as its one parameter. Tests index the columns by position: 0 object type,
// 1 flag, 2 option, 3 object name, 4 parent. Ordering by RecID keeps the rows in a fixed order,
// which lets the upgrade test speak of clerk[0], clerk[1] and clerk[2].
const char* const kPrivilegesOfUser =
    "SELECT p.object_type, p.privilege_flag, p.privilege_option, p.object_name, p.parentobject_ptr"
    " FROM sysprivilege p, sysuser u WHERE p.sysuser_ptr = u.RecID AND u.name = ? ORDER BY p.RecID";

}  // namespace

// No file exists at MasterPath() beforehand, so Open() has to take the creating path.
TEST_F(SystemDatabaseTest, FreshCreationGivesTheVersion5DatabaseWithItsAdministratorAndMasterRow) {
  Open();
  EXPECT_EQ(Base()->get_SchemaVersion(), 5);
  EXPECT_TRUE(std::filesystem::exists(MasterPath()));

  ExpectFields(Table("sysdatabase"), {{"name", 19, 64, false}, {"path", 19, 512, false}, {"isProject", 2, 0, false}});
  ExpectFields(Table("sysuser"), {{"name", 19, 64, false}, {"password", 19, 64, false}, {"is_admin", 2, 0, false}});
  ExpectFields(Table("sysprivilege"), {{"sysuser_ptr", 30, 0, false},
                                       {"privilege_flag", 9, 0, true},
                                       {"privilege_option", 2, 0, true},
                                       {"object_type", 5, 0, true},
                                       {"object_name", 20, 500, true},
                                       {"parentobject_ptr", 30, 0, false}});
  ExpectFields(Table("sysevent"), {{"sysdatabase_ptr", 30, 0, false},
                                   {"name", 19, 64, false},
                                   {"enabled", 2, 0, false},
                                   {"preserve_on_completion", 2, 0, false},
                                   {"action", 20, 1024, false},
                                   {"comment", 19, 64, true},
                                   {"created", 18, 0, true},
                                   {"modified", 18, 0, true},
                                   {"last_executed", 18, 0, true},
                                   {"execute_at", 18, 0, true},
                                   {"interval_value", 5, 0, true},
                                   {"interval_unit", 5, 0, true},
                                   {"starts", 18, 0, true},
                                   {"ends", 18, 0, true}});

  // The links by their names, with their on-deletion modes (parentobject_ptr: set NULL).
  const struct {
    const char* link;
    drel::lint16 onDelete;
  } links[] = {{"Lnk_sysprivilege_sysuser", drel::kCascade},
               {"Lnk_sysprivilege_sysprivilege", drel::kSetNull},
               {"Lnk_sysevent_sysdatabase", drel::kCascade}};
  for (const auto& l : links) {
    drel::smart_ptr<drel::I_Link> link = Base()->get_Link(String(l.link));
    // Must stop the test on a missing link, since the next line dereferences it.
    ASSERT_TRUE(link) << l.link;
    EXPECT_EQ(link->get_OnDelete(), l.onDelete) << l.link;
  }

  // The configured password is plain text, while the row must hold its digest.
  EXPECT_EQ(Query("SELECT name, password, is_admin FROM sysuser"),
            (Rows{{kAdminName, Digest(kAdminPassword), "true"}}));
  // 4294967295 is 0xFFFFFFFF, all 32 bits set. The administrator gets one such row for each of the
  // object types 0, 1 and 2.
  EXPECT_EQ(Query("SELECT object_type, privilege_flag, privilege_option, object_name FROM sysprivilege ORDER BY "
                 "object_type"),
            (Rows{{"0", "4294967295", "true", "NULL"}, {"1", "4294967295", "true", "NULL"}, {"2", "4294967295", "true", "NULL"}}));
  EXPECT_EQ(Query("SELECT RecID FROM sysevent"), Rows{});
  EXPECT_EQ(Query("SELECT name, path, isProject FROM sysdatabase"), (Rows{{"master", MasterPath(), "false"}}));
}

TEST_F(SystemDatabaseTest, TriggersGiveNewUsersTheirServerRowAndFollowIsAdmin) {
  Open();
  // Inserts with plain SQL instead of mUsers.AddUser, so the privilege row found next cannot be
  // the work of the user registry.
  mSystem.Execute("INSERT INTO sysuser (name, password, is_admin) VALUES (?, ?, ?)",
                  LSRV_SqlValues().Str(String("ann")).Str(String(Digest("a"))).Bool(false));
  EXPECT_EQ(Query(kPrivilegesOfUser, LSRV_SqlValues().Str(String("ann"))), (Rows{{"0", "0", "false", "NULL", "NULL"}}));

  // The result must still be a single row: the existing server row goes from flag 0 to all bits,
  // and no second one is added.
  mSystem.Execute("UPDATE sysuser SET is_admin = ? WHERE name = ?", LSRV_SqlValues().Bool(true).Str(String("ann")));
  EXPECT_EQ(Query(kPrivilegesOfUser, LSRV_SqlValues().Str(String("ann"))),
            (Rows{{"0", "4294967295", "true", "NULL", "NULL"}}));
}

TEST_F(SystemDatabaseTest, Version1IsUpgradedTo5InOneOpenWithDigestsAndPrivilegeRows) {
  // Covers an administrator, an ordinary user and an empty password, which must also be replaced
  // by its digest.
  const std::vector<OldUser> old = {{"boss", "top secret", true}, {"clerk", "letmein", false}, {"nopw", "", false}};
  MakeVersion1(MasterPath(), old);
  Open();
  EXPECT_EQ(Base()->get_SchemaVersion(), 5);
  for (const OldUser& u : old)
    EXPECT_EQ(Query("SELECT password FROM sysuser WHERE name = ?", LSRV_SqlValues().Str(String(u.name))),
              (Rows{{Digest(u.password)}}))
        << u.name;

  // Version 3: a server row with all bits for everyone, option = is_admin; the database
  // row under it with all bits for an administrator and 0 otherwise. Version 4: the
  // project row, without a parent.
  const Rows clerk = Query(kPrivilegesOfUser, LSRV_SqlValues().Str(String("clerk")));
  // Stops here on a wrong count, because the rows are indexed below.
  ASSERT_EQ(clerk.size(), 3u);
  EXPECT_EQ(clerk[0], (std::vector<std::string>{"0", "4294967295", "false", "NULL", "NULL"}));
  // Compared cell by cell, as the parent's RecID is not known in advance; it is looked up and
  // matched further down.
  EXPECT_EQ(clerk[1][0], "1");
  EXPECT_EQ(clerk[1][1], "0");
  EXPECT_EQ(clerk[1][2], "false");
  EXPECT_NE(clerk[1][4], "NULL");  // parent: the server row
  EXPECT_EQ(clerk[2], (std::vector<std::string>{"2", "0", "false", "NULL", "NULL"}));
  // Finds the RecID of the type 0 row on its own, to prove that the parent is this user's server
  // row and not just some non-NULL value.
  const Rows serverRowOfClerk = Query(
      "SELECT p.RecID FROM sysprivilege p, sysuser u WHERE p.sysuser_ptr = u.RecID AND u.name = ? AND p.object_type = 0",
      LSRV_SqlValues().Str(String("clerk")));
  EXPECT_EQ(clerk[1][4], serverRowOfClerk.at(0).at(0));

  const Rows boss = Query(kPrivilegesOfUser, LSRV_SqlValues().Str(String("boss")));
  ASSERT_EQ(boss.size(), 3u);
  for (const auto& row : boss) {
    EXPECT_EQ(row[1], "4294967295");
    EXPECT_EQ(row[2], "true");
  }

  // The tables added whenever they are missing, and the one "master" row.
  EXPECT_TRUE(Table("sysevent"));
  EXPECT_TRUE(Table("sysdatabase")->get_Field(String("isProject")));
  EXPECT_EQ(Query("SELECT name, isProject FROM sysdatabase"), (Rows{{"master", "false"}}));

  // A second open of the upgraded file hashes nothing again.
  Close();
  // Were the digests taken for plain text here, the clerk's password would become
  // Digest(Digest("letmein")) and the login would be lost.
  Open();
  EXPECT_EQ(Query("SELECT password FROM sysuser WHERE name = ?", LSRV_SqlValues().Str(String("clerk"))),
            (Rows{{Digest("letmein")}}));
}

TEST_F(SystemDatabaseTest, SecondOpenOfAVersion5DatabaseChangesNothing) {
  Open();
  // RecIDs are part of each snapshot, so rows that were deleted and written again under new
  // numbers would show up as a change.
  const char* const snapshot[] = {
      "SELECT RecID, name, path, isProject FROM sysdatabase ORDER BY RecID",
      "SELECT RecID, name, password, is_admin FROM sysuser ORDER BY RecID",
      "SELECT RecID, sysuser_ptr, privilege_flag, privilege_option, object_type, object_name, parentobject_ptr "
      "FROM sysprivilege ORDER BY RecID",
      "SELECT RecID FROM sysevent",
  };
  std::vector<Rows> before;
  for (const char* s : snapshot) before.push_back(Query(s));
  Close();

  Open();
  EXPECT_EQ(Base()->get_SchemaVersion(), 5);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(Query(snapshot[i]), before[i]) << snapshot[i];
  // Open() registers "master" on each call, and the second registration must not add another row.
  EXPECT_EQ(Query("SELECT name FROM sysdatabase WHERE name = ?", LSRV_SqlValues().Str(String("master"))).size(), 1u);
}

TEST_F(SystemDatabaseTest, FailuresToOpenOrCreateAreLoggedAndRaised) {
  const struct {
    const char* what;
    bool damagedFile;  // else: the databases catalog is missing
    const char* line;
  } cases[] = {
      {"damaged master.lrdb", true, "Cannot open 'master' database\n"},
      {"missing SystemCatalog folder", false,
       "Cannot create 'master' database.Make sure [SystemCatalog] variable points to an existing path\n"},
  };
  // The order of the cases matters: the changed catalog is put into mSystem and not restored, so
  // the damaged-file case, which needs the good folder, comes first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LSRV_SystemSettings settings = mSystem.get_Settings();
    if (c.damagedFile) {
      // The temporary stream is destroyed at the end of this statement, so the text is written and
      // the file closed before the open.
      std::ofstream(MasterPath()) << "this is not a kernel database";
    } else {
      settings.databasesCatalog = drel::CreateDiskLocation(String(mFolder + "/no-such-folder"));
    }
    mSystem.put_Settings(settings);
    LogCapture log;
    // ErrorOf gives the raised error's code; 0 would mean that the open went through.
    EXPECT_NE(ErrorOf([&] { mSystem.OpenSystemDatabase(); }), 0u);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    EXPECT_FALSE(mSystem.get_IsOpen());
    Close();
    // Does nothing in the case where no file was made; otherwise it clears the damaged one.
    std::filesystem::remove(MasterPath());
  }
  // A failed creation must not make the missing folder on its way.
  EXPECT_FALSE(std::filesystem::exists(mFolder + "/no-such-folder"));
}

TEST_F(SystemDatabaseTest, NoPasswordOrDigestReachesTheLog) {
  // Capturing starts before Open(), so that the creation of the administrator from the configured
  // password is covered too.
  LogCapture log;
  Open();
  mUsers.AddUser(String("dave"), String(Digest("dave-pw")), false);
  // The refused duplicate and the refused login below are deliberate: error paths tend to log
  // their arguments.
  EXPECT_EQ(ErrorOf([&] { mUsers.AddUser(String("dave"), String(Digest("dave-pw")), false); }), 0x82511u);
  mUsers.ChangePassword(String("dave"), String(Digest("dave-pw2")));
  EXPECT_NE(ErrorOf([&] { mUsers.CheckLogin(String("dave"), String(Digest("wrong"))); }), 0u);
  // Closed before the text is read, so that messages from closing are searched as well.
  Close();
  const std::string text = log.text();
  // "dave-pw" is a prefix of "dave-pw2", so the search for it would find either password in plain
  // text.
  for (const std::string& secret : {std::string(kAdminPassword), Digest(kAdminPassword), std::string("dave-pw"),
                                    Digest("dave-pw"), Digest("dave-pw2")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}
