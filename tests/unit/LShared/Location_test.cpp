// Locations, temporary files, path helpers and the kernel's file extensions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "LShared/Exceptions.h"
#include "LShared/Location.h"
#include "TempFolder.h"
#include "TestHelpers.h"

using namespace drel;

namespace {

// Checks temporary files, child locations, folder creation, the path helpers and the global file
// extensions. CountEntries counts the direct entries of a folder, which lets the first test show
// that twenty calls left exactly twenty files. ScopedTmpDir steers where temporary files go while
// it is in scope. The working folder and the extensions belong to the whole process, so the tests
// that change them set them back.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

TEST(TempFile, EachCallCreatesANewPrivateFileInTheTempFolder) {
  TestFolder dir;
  ScopedTmpDir tmp(dir.path());
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    smart_ptr<I_Disk_Location> loc = I_Disk_Location::GetTempFile(String("LServer"));
    ASSERT_TRUE(loc);
    std::string path = loc->get_Path().ToUTF8();
    // Searching backwards from position 0 can match at the start or not at all, which makes this a
    // starts-with test.
    EXPECT_EQ(path.rfind(dir.path() + "/LServer", 0), 0u) << path;
    EXPECT_TRUE(seen.insert(path).second) << "name given twice: " << path;
    struct stat st;
    // The file must exist on return: the call creates it and does not merely invent a name.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(CountEntries(dir.path()), 20u);
}

TEST(TempFile, NeverHandsOutAnExistingFile) {
  TestFolder dir;
  ScopedTmpDir tmp(dir.path());
  // A file someone else made, with contents: every later temporary file must be another one.
  smart_ptr<I_Disk_Location> first = I_Disk_Location::GetTempFile(String("LServer"));
  // The text is a marker. If a later call opened and emptied this file, the read at the end would
  // no longer find it.
  std::ofstream(first->get_Path().ToUTF8()) << "someone else's data";
  for (int i = 0; i < 50; ++i) {
    smart_ptr<I_Disk_Location> loc = I_Disk_Location::GetTempFile(String("LServer"));
    EXPECT_NE(loc->get_Path(), first->get_Path());
  }
  std::ifstream in(first->get_Path().ToUTF8());
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "someone else's data");
}

TEST(TempFile, RejectsPrefixesThatLeaveTheTempFolderAndFallsBackToTmp) {
  // This prefix would lead to the parent of the temporary folder.
  EXPECT_EQ(ErrorOf([] { I_Disk_Location::GetTempFile(String("../x")); }), 0x59501u);
  ScopedTmpDir relative("relative/folder");  // not absolute: ignored
  smart_ptr<I_Disk_Location> loc = I_Disk_Location::GetTempFile(String("LServer"));
  EXPECT_EQ(loc->get_Path().ToUTF8().rfind("/tmp/LServer", 0), 0u);
  ::unlink(loc->get_Path().ToUTF8().c_str());
}

TEST(Location, ChildrenStayInsideTheirFolder) {
  smart_ptr<I_Disk_Location> base = CreateDiskLocation(String("/srv/databases"));
  // An empty name stands for the folder itself. The names "." and ".." are refused as a whole, so
  // "..x" passes, and a backslash is an ordinary character here while a slash is refused.
  struct Case {
    const char* name;
    const char* path;  // null: refused with 0x59501
  } cases[] = {
      {"master.lrdb", "/srv/databases/master.lrdb"},
      {"", "/srv/databases"},
      {"..x", "/srv/databases/..x"},
      {"a\\b", "/srv/databases/a\\b"},
      {"..", nullptr},
      {".", nullptr},
      {"../etc", nullptr},
      {"a/b", nullptr},
      {"/etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path) {
      EXPECT_EQ(base->get_ChildLocation(String(c.name))->get_Path(), String(c.path));
    } else {
      try {
        base->get_ChildLocation(String(c.name));
        // Reached when nothing was thrown; it records the failure and lets the remaining cases
        // run.
        ADD_FAILURE() << "accepted";
      } catch (const xOSFileError& e) {
        EXPECT_EQ(e.get_ErrorCode(), 0x59501u);
      }
    }
  }
  // A slash at the end of the base is not doubled.
  EXPECT_EQ(CreateDiskLocation(String("/srv/"))->get_ChildLocation(String("x"))->get_Path(), String("/srv/x"));
  // An empty base adds no slash, which would turn the relative x into the absolute /x.
  EXPECT_EQ(CreateDiskLocation(String(""))->get_ChildLocation(String("x"))->get_Path(), String("x"));
  EXPECT_EQ(base->get_Name(), String("databases"));
  smart_ptr<I_Location> plain = base;
  EXPECT_TRUE(QueryInterfaceCast<I_Disk_Location>(plain));
}

TEST(Location, CreateFolderMakesParentsAndRefusesAFileInTheWay) {
  TestFolder dir;
  // None of the three levels exists yet, so one call has to make them all.
  smart_ptr<I_Disk_Location> deep = CreateDiskLocation(String::FromUTF8(dir / "a/b/c"));
  EXPECT_FALSE(deep->get_Exists());
  CreateFolder(deep.get());
  EXPECT_TRUE(deep->get_IsFolder());
  CreateFolder(deep.get());  // exists already: fine
  std::ofstream(dir / "file") << "x";
  smart_ptr<I_Disk_Location> file = CreateDiskLocation(String::FromUTF8(dir / "file"));
  EXPECT_TRUE(file->get_Exists());
  EXPECT_FALSE(file->get_IsFolder());
  // That something exists under the name is not enough for CreateFolder: it has to be a folder.
  try {
    CreateFolder(file.get());
    ADD_FAILURE() << "a file stood in the way";
  } catch (const xOSFileError& e) {
    EXPECT_EQ(e.get_ErrorCode(), 0x59504u);
  }
}

TEST(Location, AppLocationIsTheWorkingFolder) {
  TestFolder dir;
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The expected value comes from getcwd and not from dir.path(), because getcwd resolves symbolic
  // links and the two texts may differ.
  char now[4096];
  ASSERT_TRUE(::getcwd(now, sizeof now));
  String app = I_Disk_Location::GetAppLocation()->get_Path();
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(app, String(now));
}

TEST(PathHelpers, NameOfAFullPath) {
  // Both slash and backslash end the folder part. Nothing follows the last slash of "dir/", so its
  // name is empty, and ".." is returned as it stands.
  const char* cases[][2] = {
      {"a/b/c.lrdb", "c.lrdb"}, {"c.lrdb", "c.lrdb"}, {"/c", "c"},     {"dir/", ""},
      {"C:\\x\\y", "y"},        {"a\\b/c", "c"},      {"", ""},        {"../..", ".."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(ExtractNameFromFullPath(String(c[0])), String(c[1]));
    EXPECT_EQ(ExtractNameFromFullPath(String(c[0]).AsUTF16()), String(c[1]));
  }
  // The name keeps the character width of its input, even where 16-bit text would fit single
  // bytes.
  EXPECT_TRUE(ExtractNameFromFullPath(String("a/b")).get_IsSingleByte());
  EXPECT_FALSE(ExtractNameFromFullPath(String(u"a/b")).get_IsSingleByte());
}

TEST(PathHelpers, FolderOfAPath) {
  // The slashes before the name go with it, so "a//b" gives "a". If nothing but slashes stands
  // before the name, one is kept as the root, as for "//x".
  const char* cases[][2] = {
      {"/usr/bin/lserver", "/usr/bin"}, {"bin/lserver", "bin"}, {"lserver", ""}, {"/lserver", "/"},
      {"a//b", "a"},                    {"a/b/", "a/b"},        {"", ""},        {"//x", "/"},
      {"./lserver", "."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(ExtractDirectoryFromPath(String(c[0])), String(c[1]));
    char buf[260];
    EXPECT_TRUE(ExtractDirectoryFromPath(c[0], buf, sizeof buf));
    EXPECT_STREQ(buf, c[1]);
  }
  // A folder part that does not fit is never cut: the buffer stays empty.
  char small[5] = "zzzz";
  EXPECT_FALSE(ExtractDirectoryFromPath("abcde/x", small, sizeof small));
  EXPECT_STREQ(small, "");
  // Four characters and the final zero fill the 5 bytes exactly; "abcde" would need 6.
  EXPECT_TRUE(ExtractDirectoryFromPath("abcd/x", small, sizeof small));
  EXPECT_STREQ(small, "abcd");
}

TEST(Extensions, DefaultsChangesAndNameChecks) {
  SetDefaultExtentions();
  EXPECT_EQ(gDescriptionExt, String("lrdb"));
  EXPECT_TRUE(ExtRequired());
  SetExtensions(String("lrpj"), String(), String(), String());
  EXPECT_EQ(gDescriptionExt, String("lrpj"));
  SetExtensions(String(), String("d"), String("b"), String("i"));
  // The description extension alone decides: it is empty now, while the other three are set.
  EXPECT_FALSE(ExtRequired());
  EXPECT_EQ(gIndexExt, String("i"));
  SetDefaultExtentions();
  EXPECT_EQ(gDescriptionExt, String("lrdb"));
  EXPECT_TRUE(gDataExt.isEmpty() && gBlobExt.isEmpty() && gIndexExt.isEmpty());

  // A dot counts if the last part of the path has text on both sides of it. "a.b." passes by its
  // first dot; "a.", ".lrdb" and "dir.x/a" have no such dot.
  struct Case {
    const char* name;
    bool has;
  } cases[] = {
      {"a.lrdb", true}, {"a.b.c", true}, {"a", false},          {".lrdb", false},
      {"a.", false},    {"", false},     {"dir.x/a", false},    {"dir/a.lrdb", true},
      {"x\\a.b", true}, {"a.b.", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasExtension(String(c.name)), c.has) << c.name;
}
