// Registered databases and projects, the open-database map and the holders' use counts.
#include "SystemDatabaseFixture.h"

using drel::smart_ptr;
using drel::String;
using Rows = std::vector<std::vector<std::string>>;

// These tests drive the database registry through its rows in sysdatabase, its map of open
// databases and the use counts of the holders it hands out, and check that the three agree. Each
// fixture test starts with the system database open and a Sales file on disk that no row names
// yet, so registering comes before opening. The holders of one database share a count kept at a
// root holder, and that count decides whether unregistering closes the database now or on the last
// release. The name functions and an empty holder are tested at the end without the fixture.
class RegistryTest : public SystemDatabaseTest {
 protected:
  void SetUp() override {
    SystemDatabaseTest::SetUp();
    Open();
    MakeDatabase(SalesPath());
  }
  std::string SalesPath() const { return Databases() + "/Sales.lrdb"; }
  // Registers Sales by the catalog folder: the kernel's extension is appended.
  void RegisterSales() { mRegistry.RegisterDatabase(String("Sales"), String(Databases()), false); }
  // Ordered by name, so whole results can be compared with literal rows whatever order they were
  // stored in.
  Rows Registrations() { return Query("SELECT name, path, isProject FROM sysdatabase ORDER BY name"); }
  // Without a caller the registry supplies the holder, and the first one becomes the root. A
  // caller passed in is itself returned, attached to the root if the database is already open.
  smart_ptr<LSRV_Database_wrap> OpenSales(LSRV_Database_wrap* caller = nullptr) {
    return mRegistry.OpenRegisteredDatabase(String("sales"), nullptr, nullptr, caller);
  }
};

TEST_F(RegistryTest, RegisteringWritesTheRowAndOpensNothing) {
  RegisterSales();
  // The stored name is lower case without extension ("Sales" gives "sales"), while the path keeps
  // its case and gets the extension appended.
  EXPECT_EQ(Registrations(), (Rows{{"master", MasterPath(), "false"}, {"sales", SalesPath(), "false"}}));
  EXPECT_FALSE(mRegistry.get_OpenDatabase(String("sales")));
  // The probe of the registration state closed what it opened.
  EXPECT_EQ(mRegistry.get_RegistrationState(String("Sales.lrdb")), LSRV_DatabaseRegistry::kRegisteredOpenable);
  // Asks the kernel instead of the registry's map, so a database left open by the probe would show
  // here.
  EXPECT_FALSE(drel::get_Database(String("sales")));

  // A second registration of the same name is refused and adds no row: master and sales remain.
  EXPECT_EQ(ErrorOf([&] { RegisterSales(); }), 0x82510u);
  EXPECT_EQ(Registrations().size(), 2u);

  // Listing: master and sales as databases, the project without its extension.
  mRegistry.RegisterDatabase(String("Report.lrpj"), String(), true);
  EXPECT_EQ(mRegistry.get_RegisteredDatabaseCount(), 2);
  EXPECT_EQ(mRegistry.get_RegisteredProjectCount(), 1);
  std::vector<std::string> names;
  // The index starts at 1 and runs up to and including the count. The names are sorted afterwards,
  // so the test doesn't depend on the order of the index.
  for (drel::luint16 i = 1; i <= mRegistry.get_RegisteredDatabaseCount(); ++i)
    names.push_back(mRegistry.get_RegisteredDatabaseName(i).ToUTF8());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"master", "sales"}));
  EXPECT_EQ(mRegistry.get_RegisteredProjectName(1).ToUTF8(), "report");
  // An index past the count gives an empty name, not an error.
  EXPECT_EQ(mRegistry.get_RegisteredProjectName(7).ToUTF8(), "");
  // With no folder given at registration, the project's path lies in the projects folder and keeps
  // the case of the name.
  EXPECT_EQ(mRegistry.get_DatabasePath(String("report.lrpj")).ToUTF8(), Projects() + "/Report.lrpj");
}

TEST_F(RegistryTest, NamesThatAreNotPlainAreRefusedAndNotStored) {
  // The last name needs its explicit length of 3: without it the string would end at the zero byte
  // and become the plain name "a".
  const std::string names[] = {"", ".", "..", "../evil", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    EXPECT_EQ(ErrorOf([&] { mRegistry.RegisterDatabase(String(name), String(), false); }), 0x82520u) << name;
    EXPECT_EQ(ErrorOf([&] { mRegistry.RegisterDatabase(String(name), String(Databases()), true); }), 0x82520u)
        << name;
  }
  EXPECT_EQ(Registrations().size(), 1u);
}

TEST_F(RegistryTest, OpenAttachReleaseWithUseCountsAtTheRoot) {
  RegisterSales();
  smart_ptr<LSRV_Database_wrap> first = mRegistry.OpenRegisteredDatabase(String("SALES.lrdb"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get_DatabaseName().ToUTF8(), "sales");
  EXPECT_EQ(first->get_UseCount(), 1u);
  EXPECT_EQ(mRegistry.get_OpenDatabase(String("sales")), first);
  EXPECT_TRUE(first->get_BaseDatabase()->get_IsOpen());

  smart_ptr<LSRV_Database_wrap> second(new LSRV_Database_wrap);
  EXPECT_EQ(OpenSales(second.get()), second);
  EXPECT_EQ(second->get_Parent(), first.get());
  EXPECT_EQ(second->get_BaseDatabase(), first->get_BaseDatabase());
  // Both holders read 2 because the count is the root's. Releasing through either one lowers what
  // the other sees.
  EXPECT_EQ(first->get_UseCount(), 2u);
  EXPECT_EQ(second->get_UseCount(), 2u);

  EXPECT_EQ(mRegistry.ReleaseDatabase(first.get()), 1u);
  EXPECT_EQ(second->get_UseCount(), 1u);
  EXPECT_EQ(mRegistry.ReleaseDatabase(second.get()), 0u);
  // Registered databases stay open without users until they are unregistered or the
  // server stops.
  EXPECT_TRUE(first->get_BaseDatabase()->get_IsOpen());
  EXPECT_EQ(mRegistry.ReleaseDatabase(second.get()), 0u);  // never below 0

  // Held separately so that the database can still be asked whether it is open after its
  // registration is gone.
  const smart_ptr<drel::I_Database> db = first->get_BaseDatabase();
  // True means closed at once, which needs a count of 0; with users left the call returns false
  // and the close waits.
  EXPECT_TRUE(mRegistry.UnregisterDatabase(String("Sales"), false));
  EXPECT_FALSE(db->get_IsOpen());
  EXPECT_FALSE(mRegistry.get_OpenDatabase(String("sales")));
  EXPECT_EQ(Registrations().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(SalesPath()));
  EXPECT_EQ(ErrorOf([&] { OpenSales(); }), 0x82504u);
}

TEST_F(RegistryTest, UnregisteredInUseClosesOnTheLastReleaseWhicheverHolderGoesLast) {
  // The second round can register and open the same name again only because the first ended with
  // the database closed and out of the map.
  for (bool rootLast : {false, true}) {
    SCOPED_TRACE(rootLast ? "root released last" : "attached holder released last");
    RegisterSales();
    smart_ptr<LSRV_Database_wrap> root = OpenSales();
    smart_ptr<LSRV_Database_wrap> attached(new LSRV_Database_wrap);
    OpenSales(attached.get());
    const smart_ptr<drel::I_Database> db = root->get_BaseDatabase();

    EXPECT_FALSE(mRegistry.UnregisterDatabase(String("sales"), false));
    EXPECT_EQ(Registrations().size(), 1u);  // the row goes at once
    EXPECT_TRUE(db->get_IsOpen());

    LSRV_Database_wrap* firstOut = rootLast ? attached.get() : root.get();
    // A counted reference, unlike firstOut, since the two resets below drop the test's other
    // references before the last release.
    smart_ptr<LSRV_Database_wrap> lastOut = rootLast ? root : attached;
    EXPECT_EQ(mRegistry.ReleaseDatabase(firstOut), 1u);
    EXPECT_TRUE(db->get_IsOpen());
    EXPECT_TRUE(mRegistry.get_OpenDatabase(String("sales")));
    // Only the last holder remains referenced: an attached holder keeps its root alive.
    root.reset();
    attached.reset();
    EXPECT_EQ(mRegistry.ReleaseDatabase(lastOut.get()), 0u);
    EXPECT_FALSE(db->get_IsOpen());
    EXPECT_FALSE(mRegistry.get_OpenDatabase(String("sales")));
  }
}

// While a holder's database is marked as being replaced (a load or a clone into it lets the
// locks go while its file reaches the disk), nobody else begins to use it: an open, by a
// holder of its own or by a new one, is refused with 0x8251A and counts nothing; the mark,
// set through any holder, is the root's and goes the same way.
TEST_F(RegistryTest, NoOpenWhileTheDatabaseIsBeingReplaced) {
  RegisterSales();
  smart_ptr<LSRV_Database_wrap> root = OpenSales();
  smart_ptr<LSRV_Database_wrap> attached(new LSRV_Database_wrap);
  OpenSales(attached.get());
  ASSERT_EQ(root->get_UseCount(), 2u);
  attached->put_BeingReplaced(true);
  EXPECT_TRUE(root->get_BeingReplaced());
  smart_ptr<LSRV_Database_wrap> other(new LSRV_Database_wrap);
  EXPECT_EQ(ErrorOf([&] { OpenSales(); }), 0x8251Au);
  EXPECT_EQ(ErrorOf([&] { OpenSales(other.get()); }), 0x8251Au);
  EXPECT_EQ(root->get_UseCount(), 2u);
  // The refused open must not leave the holder half attached; the same holder is used again below,
  // taking the count from 2 to 3.
  EXPECT_FALSE(other->get_Parent());
  EXPECT_FALSE(root->get_CloseOnLastRelease());  // the other mark is untouched

  root->put_BeingReplaced(false);
  EXPECT_FALSE(attached->get_BeingReplaced());
  EXPECT_EQ(OpenSales(other.get()), other);
  EXPECT_EQ(root->get_UseCount(), 3u);
}

TEST_F(RegistryTest, RegisteringAgainCancelsThePendingClose) {
  RegisterSales();
  smart_ptr<LSRV_Database_wrap> holder = OpenSales();
  EXPECT_FALSE(mRegistry.UnregisterDatabase(String("sales"), false));
  EXPECT_TRUE(holder->get_CloseOnLastRelease());

  // Registering restores the row and clears the mark on the open holder, so the release to 0 below
  // leaves the database open.
  RegisterSales();
  EXPECT_FALSE(holder->get_CloseOnLastRelease());
  EXPECT_EQ(Registrations(), (Rows{{"master", MasterPath(), "false"}, {"sales", SalesPath(), "false"}}));
  EXPECT_EQ(mRegistry.ReleaseDatabase(holder.get()), 0u);
  EXPECT_TRUE(holder->get_BaseDatabase()->get_IsOpen());
  EXPECT_EQ(mRegistry.get_OpenDatabase(String("sales")), holder);
}

TEST_F(RegistryTest, UnregisterRefusalsAndDroppingFiles) {
  // The system database's own entry is refused with its own code, also when written with capitals
  // and extension; an unknown name gets 0x82504.
  EXPECT_EQ(ErrorOf([&] { mRegistry.UnregisterDatabase(String("Master.lrdb"), false); }), 0x8250Fu);
  EXPECT_EQ(ErrorOf([&] { mRegistry.UnregisterDatabase(String("nosuch"), false); }), 0x82504u);
  EXPECT_EQ(Registrations().size(), 1u);
  EXPECT_TRUE(mSystem.get_IsOpen());

  RegisterSales();
  OpenSales();
  // The holder returned above was not kept, so it is fetched from the map. Its use must be given
  // back first, or unregistering would return false and leave the close pending.
  mRegistry.ReleaseDatabase(mRegistry.get_OpenDatabase(String("sales")).get());
  EXPECT_TRUE(mRegistry.UnregisterDatabase(String("sales"), true));
  EXPECT_FALSE(std::filesystem::exists(SalesPath()));
}

TEST_F(RegistryTest, RegisteredFileThatCannotBeOpenedHasState1) {
  RegisterSales();
  // The row stays while its file goes, which separates "registered but not openable" from "not
  // registered".
  std::filesystem::remove(SalesPath());
  EXPECT_EQ(mRegistry.get_RegistrationState(String("sales")), LSRV_DatabaseRegistry::kRegisteredNotOpenable);
  EXPECT_EQ(mRegistry.get_RegistrationState(String("other")), LSRV_DatabaseRegistry::kNotRegistered);
  EXPECT_NE(ErrorOf([&] { OpenSales(); }), 0u);
  // A failed open must leave no entry in the map.
  EXPECT_FALSE(mRegistry.get_OpenDatabase(String("sales")));
}

TEST_F(RegistryTest, CloseDatabasesClosesEveryOpenDatabaseInNameOrder) {
  MakeDatabase(Databases() + "/alpha.lrdb");
  mRegistry.RegisterDatabase(String("alpha"), String(Databases()), false);
  RegisterSales();
  // Sales is opened before alpha, so closing in the order of opening would fail the checks below.
  // Both holders still count a use, which doesn't stop the close.
  smart_ptr<LSRV_Database_wrap> sales = OpenSales();
  smart_ptr<LSRV_Database_wrap> alpha = mRegistry.OpenRegisteredDatabase(String("alpha"), nullptr, nullptr, nullptr);
  LogCapture log;
  Close();
  const std::string text = log.text();
  const size_t a = text.find("Database 'alpha' closed\n");
  const size_t m = text.find("Database 'master' closed\n");
  const size_t s = text.find("Database 'sales' closed\n");
  // Each position must be found before the order is compared: npos is the largest value, so a
  // missing line for sales would otherwise pass as coming last.
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(m, std::string::npos) << text;
  ASSERT_NE(s, std::string::npos) << text;
  EXPECT_LT(a, m);
  EXPECT_LT(m, s);
  EXPECT_FALSE(sales->get_BaseDatabase()->get_IsOpen());
  EXPECT_FALSE(alpha->get_BaseDatabase()->get_IsOpen());
  EXPECT_TRUE(mRegistry.get_OpenDatabases().empty());
}

TEST(DatabaseNames, ExtensionsAndPlainNames) {
  // The extension matches in any case and the rest keeps its case. It stays on when another dot
  // precedes it ("a.b.lrdb"), when nothing does (".lrdb"), or when it is the project extension.
  const struct {
    const char* in;
    const char* stripped;
  } cases[] = {{"a.lrdb", "a"}, {"Sales.LRDB", "Sales"}, {"a.b.lrdb", "a.b.lrdb"}, {".lrdb", ".lrdb"},
               {"sales", "sales"}, {"a.lrpj", "a.lrpj"}};
  for (const auto& c : cases) EXPECT_EQ(StripDatabaseExtension(String(c.in)).ToUTF8(), c.stripped) << c.in;
  EXPECT_EQ(StripProjectExtension(String("Report.lrpj")).ToUTF8(), "Report");
  EXPECT_EQ(NormalizeDatabaseName(String("Sales.lrdb")), String("sales"));
  EXPECT_TRUE(IsPlainName(String("sales.lrdb")));
  EXPECT_FALSE(IsPlainName(String("..")));
}

TEST(DatabaseHolder, EmptyHolderCountsNeverBelowZero) {
  smart_ptr<LSRV_Database_wrap> h(new LSRV_Database_wrap);
  EXPECT_EQ(h->get_UseCount(), 0u);
  // A release too many leaves the count at 0, so the next use counts as 1.
  h->DecUseCount();
  EXPECT_EQ(h->get_UseCount(), 0u);
  h->IncUseCount();
  EXPECT_EQ(h->get_UseCount(), 1u);
  EXPECT_EQ(h->QueryInterface(1), static_cast<void*>(h.get()));
  EXPECT_EQ(h->QueryInterface(2), nullptr);
  EXPECT_TRUE(h->get_DatabaseName().isEmpty());
}
