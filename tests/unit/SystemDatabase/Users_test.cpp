// Users, password digests and privileges.
#include "SystemDatabaseFixture.h"

using drel::String;
using Rows = std::vector<std::vector<std::string>>;

// Exercises the user registry on a freshly created system database, which SetUp opens before each
// test. Calls go through mUsers with digests in place of passwords, and their effect is checked by
// further registry calls or by reading sysuser and sysprivilege with SQL. Refusals are checked by
// exact error code, and several tests compare the rows before and after to show that a refused
// call wrote nothing.
class UsersTest : public SystemDatabaseTest {
 protected:
  // The base part must run first: it takes the locks, starts the kernel and puts in the settings
  // that Open() works with.
  void SetUp() override {
    SystemDatabaseTest::SetUp();
    Open();
  }
  String D(const char* password) { return String(Digest(password)); }
  // Leaves out the parent column, so that callers can compare whole rows without knowing a RecID.
  Rows PrivilegeRows(const char* user) {
    return Query(
        "SELECT p.object_type, p.privilege_flag, p.privilege_option, p.object_name FROM sysprivilege p, sysuser u"
        " WHERE p.sysuser_ptr = u.RecID AND u.name = ? ORDER BY p.RecID",
        LSRV_SqlValues().Str(String(user)));
  }
};

TEST_F(UsersTest, LoginChecksTheStoredDigestExactly) {
  EXPECT_TRUE(mUsers.CheckLogin(String(kAdminName), D(kAdminPassword)));
  // Names without regard to case; digests exactly.
  EXPECT_TRUE(mUsers.CheckLogin(String("ROOT"), D(kAdminPassword)));
  std::string upper = Digest(kAdminPassword);
  // The cast keeps a negative char away from toupper, for which that would be undefined.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Covers the right digest in upper case, the plain password, another digest, an unknown name,
  // and a name with SQL quoting that must be taken as mere text. All give the same code, so the
  // answer does not tell an unknown name from a wrong password.
  const struct {
    const char* user;
    std::string digest;
  } refused[] = {{kAdminName, upper}, {kAdminName, kAdminPassword}, {kAdminName, Digest("other")},
                 {"nobody", Digest(kAdminPassword)}, {"' OR '1'='1", Digest(kAdminPassword)}};
  for (const auto& r : refused)
    EXPECT_EQ(ErrorOf([&] { mUsers.CheckLogin(String(r.user), String(r.digest)); }), 0x82503u) << r.user;
}

TEST_F(UsersTest, AddedUserLogsInAndHasOneServerRow) {
  mUsers.AddUser(String("Bob"), D("bob-pw"), false);
  // False is a successful login here: the result says whether the user is an administrator, and a
  // refusal is raised as an error.
  EXPECT_FALSE(mUsers.CheckLogin(String("Bob"), D("bob-pw")));
  EXPECT_EQ(PrivilegeRows("Bob"), (Rows{{"0", "0", "false", "NULL"}}));

  const Rows usersBefore = Query("SELECT RecID, name, password, is_admin FROM sysuser ORDER BY RecID");
  const Rows privilegesBefore = Query("SELECT RecID, privilege_flag FROM sysprivilege ORDER BY RecID");
  // Names that differ in letter case count as duplicates. The attempts ask for administrator
  // rights, so an overwrite of Bob's row would show in the comparison below.
  for (const char* name : {"Bob", "bob", "BOB"})
    EXPECT_EQ(ErrorOf([&] { mUsers.AddUser(String(name), D("x"), true); }), 0x82511u) << name;
  // An empty name, a name with a slash, a text that is no digest, and a digest one character
  // short.
  const struct {
    const char* name;
    std::string digest;
  } bad[] = {{"", Digest("x")}, {"a/b", Digest("x")}, {"carl", "plain text"}, {"carl", Digest("x").substr(1)}};
  for (const auto& b : bad)
    EXPECT_EQ(ErrorOf([&] { mUsers.AddUser(String(b.name), String(b.digest), false); }), 0x82520u) << b.name;
  EXPECT_EQ(Query("SELECT RecID, name, password, is_admin FROM sysuser ORDER BY RecID"), usersBefore);
  EXPECT_EQ(Query("SELECT RecID, privilege_flag FROM sysprivilege ORDER BY RecID"), privilegesBefore);
}

TEST_F(UsersTest, DroppedUserCannotLogIn) {
  mUsers.AddUser(String("eve"), D("eve-pw"), false);
  EXPECT_FALSE(mUsers.CheckLogin(String("eve"), D("eve-pw")));
  mUsers.DropUser(String("EVE"), String());
  EXPECT_EQ(ErrorOf([&] { mUsers.CheckLogin(String("eve"), D("eve-pw")); }), 0x82503u);
  // The look-up reports a missing user with 0x82520, whereas login and drop use 0x82503.
  EXPECT_EQ(ErrorOf([&] { mUsers.GetUserRecID(String("eve")); }), 0x82520u);
  EXPECT_EQ(ErrorOf([&] { mUsers.DropUser(String("eve"), String()); }), 0x82503u);
  // The others stay.
  EXPECT_TRUE(mUsers.CheckLogin(String(kAdminName), D(kAdminPassword)));
}

TEST_F(UsersTest, NoOneDropsTheirOwnLoginNorTheLastAdministrator) {
  mUsers.AddUser(String("ann"), D("a"), true);
  const Rows before = Query("SELECT RecID, name FROM sysuser ORDER BY RecID");
  // Acting and dropped names are compared without regard to case, so "Ann" cannot drop "ANN". With
  // ann also an administrator, the refusal for the configured one rests on the own-login rule, not
  // on being the last.
  const struct {
    const char* user;
    const char* acting;
    drel::luint32 code;
  } refused[] = {{"ann", "ann", 0x82518}, {"ANN", "Ann", 0x82518}, {kAdminName, kAdminName, 0x82518}};
  for (const auto& r : refused)
    EXPECT_EQ(ErrorOf([&] { mUsers.DropUser(String(r.user), String(r.acting)); }), r.code) << r.user;
  EXPECT_EQ(Query("SELECT RecID, name FROM sysuser ORDER BY RecID"), before);
  // One administrator drops another; the one left stays, whoever asks.
  mUsers.DropUser(String("ann"), String(kAdminName));
  // Bea is no administrator, so her presence does not free the last one to be dropped. The code is
  // now 0x8250F, also when the acting name is empty.
  mUsers.AddUser(String("bea"), D("b"), false);
  EXPECT_EQ(ErrorOf([&] { mUsers.DropUser(String(kAdminName), String("bea")); }), 0x8250Fu);
  EXPECT_EQ(ErrorOf([&] { mUsers.DropUser(String(kAdminName), String()); }), 0x8250Fu);
  EXPECT_TRUE(mUsers.CheckLogin(String(kAdminName), D(kAdminPassword)));
  mUsers.DropUser(String("bea"), String(kAdminName));
}

TEST_F(UsersTest, ChangedPasswordReplacesTheOldDigest) {
  mUsers.AddUser(String("fay"), D("old"), false);
  mUsers.ChangePassword(String("Fay"), D("new"));
  EXPECT_FALSE(mUsers.CheckLogin(String("fay"), D("new")));
  EXPECT_EQ(ErrorOf([&] { mUsers.CheckLogin(String("fay"), D("old")); }), 0x82503u);
  // Plain text is refused as malformed with 0x82520, an unknown user with 0x82503; the login at
  // the end shows that neither call changed the digest.
  EXPECT_EQ(ErrorOf([&] { mUsers.ChangePassword(String("fay"), String("new")); }), 0x82520u);
  EXPECT_EQ(ErrorOf([&] { mUsers.ChangePassword(String("nobody"), D("x")); }), 0x82503u);
  EXPECT_FALSE(mUsers.CheckLogin(String("fay"), D("new")));
}

TEST_F(UsersTest, SetPrivilegeAddsUnderTheServerRowThenUpdates) {
  mUsers.AddUser(String("Gus"), D("g"), false);
  const drel::luint32 user = mUsers.GetUserRecID(String("gus"));
  // Object type 0 is the server row, the expected parent of the rows added below.
  const drel::luint32 serverRow = mUsers.GetPrivilegeRowID(user, 0);

  mUsers.SetPrivilege(1, String("gus"), String("db1.lrdb"), 0x3, true);
  const Rows added = Query("SELECT privilege_flag, privilege_option, object_name, parentobject_ptr FROM sysprivilege"
                          " WHERE sysuser_ptr = ? AND object_type = 1",
                          LSRV_SqlValues().ULong(user));
  // "db1.lrdb" is stored without its extension, which is why the next call with "db1" updates this
  // row to 7 instead of adding one.
  EXPECT_EQ(added, (Rows{{"3", "true", "db1", std::to_string(serverRow)}}));

  mUsers.SetPrivilege(1, String("gus"), String("db1"), 0x7, true);
  // A flag of 0 for an object without a row adds none, so the query still finds the db1 row alone.
  mUsers.SetPrivilege(1, String("gus"), String("db2"), 0, true);  // nothing to write
  EXPECT_EQ(Query("SELECT privilege_flag FROM sysprivilege WHERE sysuser_ptr = ? AND object_type = 1",
                 LSRV_SqlValues().ULong(user)),
            (Rows{{"7"}}));

  // Every database (NULL name) plus db1; db2 has its own row that db1 ignores.
  mUsers.SetPrivilege(1, String("gus"), String(), 0x10, true);
  mUsers.SetPrivilege(1, String("gus"), String("db2"), 0x100, true);
  // The flags of the NULL-name row are combined with the object's own: db1 has 0x10 | 0x7 = 0x17,
  // db2 has 0x10 | 0x100 = 0x110, and db3, without a row, has 0x10.
  const struct {
    const char* object;
    drel::luint32 mask;
  } cases[] = {{"db1", 0x17}, {"DB1.lrdb", 0x17}, {"db2", 0x110}, {"db3", 0x10}};
  for (const auto& c : cases)
    EXPECT_EQ(mUsers.GetPrivilegeFlags(1, String("GUS"), String(c.object)), c.mask) << c.object;
  EXPECT_EQ(mUsers.GetPrivilegeFlags(2, String("gus"), String("db1")), 0u);
  // Reading the flags of an unknown user gives 0, while setting them raises an error.
  EXPECT_EQ(mUsers.GetPrivilegeFlags(1, String("nobody"), String("db1")), 0u);
  EXPECT_EQ(ErrorOf([&] { mUsers.SetPrivilege(1, String("nobody"), String("db1"), 1, true); }), 0x82520u);
}

TEST_F(UsersTest, DroppedUsersPrivilegesGoWithIt) {
  // SQLite hands the highest RecID out again once its row is gone: a user added after a
  // drop must not find the dropped user's privileges waiting for it.
  mUsers.AddUser(String("hal"), D("h"), false);
  // Kept before the drop, since the name can no longer be resolved afterwards.
  const drel::luint32 hal = mUsers.GetUserRecID(String("hal"));
  mUsers.SetPrivilege(1, String("hal"), String("db1"), 0x7, true);
  mUsers.DropUser(String("hal"), String());
  // Searches by the saved number and not through PrivilegeRows, whose join with sysuser would hide
  // rows left without a user.
  EXPECT_EQ(Query("SELECT count(*) FROM sysprivilege WHERE sysuser_ptr = ?", LSRV_SqlValues().ULong(hal)),
            (Rows{{"0"}}));
  mUsers.AddUser(String("ivy"), D("i"), false);
  EXPECT_EQ(mUsers.GetPrivilegeFlags(1, String("ivy"), String("db1")), 0u);
  EXPECT_EQ(PrivilegeRows("ivy"), (Rows{{"0", "0", "false", "NULL"}}));
}
