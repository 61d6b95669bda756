// The INI engine: reading grammar, lookups, the written form, and file safety.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Server/L_Config.h"

using Util::L_Config;

namespace {

// One input text and one lookup in what it gives. Every row must name a section that the text
// creates, even when found is false, because the test stops on a missing section before it looks
// for the key.
struct GrammarCase {
  const char* name;
  const char* text;
  const char* section;  // section that must hold the pair
  const char* key;      // upper-case key looked up
  bool found;
  // Compared only when found is true, so the rows for absent keys leave it empty.
  const char* value;
};

// Example: from "Port = 15432 ; the port" the blanks after the equals sign go and the text up to
// the semicolon stays, which gives "15432 " with its last blank. Keys are held in upper case and
// matched exactly, so looking up "Port" finds nothing where "PORT" would.
const GrammarCase kGrammarCases[] = {
    {"value keeps its trailing blank before a comment", "[GENERAL]\nPort = 15432 ; the port\n", "GENERAL", "PORT", true,
     "15432 "},
    {"no blanks around the equals sign", "[GENERAL]\nPort=15432\n", "GENERAL", "PORT", true, "15432"},
    {"empty value", "[GENERAL]\nPort=\n", "GENERAL", "PORT", true, ""},
    {"comment right after the equals sign", "[GENERAL]\nPort = ;x\n", "GENERAL", "PORT", true, ""},
    {"value keeps its case and inner blanks", "[LOGGING]\nLogFilesLocation = My Logs\n", "LOGGING",
     "LOGFILESLOCATION", true, "My Logs"},
    {"lower-case section and key", "[general]\nport=1\n", "GENERAL", "PORT", true, "1"},
    {"key with digits and underscores", "[SSL]\nport_SSL2=7\n", "SSL", "PORT_SSL2", true, "7"},
    {"section name ends at the first non-alphanumeric", "[MY_SECTION]\nA=1\n", "MY", "A", true, "1"},
    {"blank inside the brackets gives an empty name", "[ GENERAL]\nA=1\n", "", "A", true, "1"},
    {"leading blanks before the key", "[GENERAL]\n   \tThreads = 5\n", "GENERAL", "THREADS", true, "5"},
    {"key alone has an empty value", "[GENERAL]\nkey\nNext=2\n", "GENERAL", "KEY", true, ""},
    {"the line after a key alone is still read", "[GENERAL]\nkey\nNext=2\n", "GENERAL", "NEXT", true, "2"},
    {"key and blanks alone", "[GENERAL]\nkey   \nNext=3\n", "GENERAL", "NEXT", true, "3"},
    {"blanks around the key before the equals sign", "[GENERAL]\nPort   =   8\n", "GENERAL", "PORT", true, "8"},
    {"key without equals ignores the rest of its line", "[GENERAL]\nPort 15432\nX=1\n", "GENERAL", "PORT", true, ""},
    {"carriage return before the line feed", "[GENERAL]\r\nPort=9\r\n", "GENERAL", "PORT", true, "9"},
    {"pairs before the first header are UNNAMED", "Port=4\n[GENERAL]\n", "UNNAMED", "PORT", true, "4"},
    {"header after blank lines", "\n\n  [Bonjour]\nBonjourEnable = 1\n", "BONJOUR", "BONJOURENABLE", true, "1"},
    {"value at the end of the file without a line end", "[GENERAL]\nPort=77", "GENERAL", "PORT", true, "77"},
    {"hash line is a comment", "[GENERAL]\n# Port=1\n", "GENERAL", "PORT", false, ""},
    {"digit line is a comment", "[GENERAL]\n123=1\n", "GENERAL", "123", false, ""},
    {"underscore first is a comment", "[GENERAL]\n_x = 1\n", "GENERAL", "_X", false, ""},
    {"keys are matched exactly", "[GENERAL]\nPort=1\n", "GENERAL", "Port", false, ""},
    {"header without closing bracket", "[GENERAL\nPort=5\n", "GENERAL", "PORT", true, "5"},
};

// Holds no state: each row becomes a test of its own with a fresh L_Config, so no row can see the
// sections of another.
class GrammarTest : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(GrammarTest, ReadsThePair) {
  const GrammarCase& c = GetParam();
  L_Config config('\n', "");
  config.LoadFromText(c.text);
  L_Config::Section* section = config.FindSection(c.section);
  // ASSERT, not EXPECT: the next line goes through the pointer, and a null one would end the whole
  // test program.
  ASSERT_NE(section, nullptr) << c.name;
  L_Config::Pair* pair = section->FindPair(c.key);
  EXPECT_EQ(pair != nullptr, c.found) << c.name;
  // A pair that is missing has failed the check above already; the guard keeps that failure from
  // becoming a null dereference.
  if (pair && c.found) {
    EXPECT_EQ(pair->get_Value(), c.value) << c.name;
  }
}

// The generated test names carry only the row's index, which is why every check streams c.name.
INSTANTIATE_TEST_SUITE_P(Lines, GrammarTest, ::testing::ValuesIn(kGrammarCases));

// There is no expectation here: the test passes when loading and writing neither crash nor throw.
TEST(L_Config, BrokenAndOddLinesNeverFail) {
  // The byte \xff is negative where char is signed, a value the standard character classification
  // functions do not accept unless it is cast first.
  const char* texts[] = {"", "[", "]", "=", "[]\n=\n", "\n\n\n", ";only a comment", "[A]\n[B]\n[A]\n",
                         "x=;;;;\n[[[[\n", "\x01\x02\xff=\n", "A"};
  for (const char* text : texts) {
    L_Config config('\n', "");
    config.LoadFromText(text);
    // Writing walks whatever the odd input left behind, such as nameless or repeated sections.
    config.ToText();
  }
}

TEST(L_Config, SavedFormHasBlankLineAfterEachPairAndUpperCaseKeys) {
  L_Config config('\n', "");
  config.LoadFromText("; head\n\n[general]\nPort = 15432 ; the port\n\nThreads=5\n");
  // Three line ends follow the PORT value: its own, the blank line put after each pair, and the
  // blank line of the source. After THREADS the third one closes the section. The comment behind
  // the value is dropped, while the comment line at the head stays.
  EXPECT_EQ(config.ToText(),
            "; head\n\n\n"
            "[GENERAL]\n\n"
            "PORT = 15432 \n\n\n"
            "THREADS = 5\n\n\n");
}

TEST(L_Config, SecondLoadKeepsHeldSectionsSoSavingAgainGivesTheSameText) {
  const std::string dir = ::testing::TempDir() + "lconfig_reload_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/a.ini";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the next
  // line opens the file.
  std::ofstream(file) << "[GENERAL]\nPort=1\n\n[SSL]\nPort_SSL=2\n";
  // The constructor reads the file itself: PORT is already held as 1 when Load is first called
  // below.
  L_Config config('\n', file);
  config.Save();
  std::stringstream first;
  first << std::ifstream(file).rdbuf();
  // A change by hand is not seen by the same object: the held section stays.
  std::ofstream(file) << "[GENERAL]\nPort=99\n\n[NEW]\nA=1\n";
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.FindSection("GENERAL")->FindPair("PORT")->get_Value(), "1");
  ASSERT_NE(config.FindSection("NEW"), nullptr);
  // The order is rebuilt from the file: SSL is held but no longer listed.
  EXPECT_EQ(config.ToText(), "[GENERAL]\n\nPORT = 1\n\n\n\n[NEW]\n\nA = 1\n\n\n");

  // A new object holds nothing yet, so it takes the file as changed by hand, with Port=99 and NEW;
  // the first object has not saved since that change.
  L_Config again('\n', file);
  again.Save();
  std::stringstream second;
  second << std::ifstream(file).rdbuf();
  again.Load();
  again.Save();
  std::stringstream third;
  third << std::ifstream(file).rdbuf();
  // Loading the written form and saving it again must not pile up blank lines or change anything
  // else.
  EXPECT_EQ(second.str(), third.str());
  EXPECT_NE(first.str(), second.str());
  std::filesystem::remove_all(dir);
}

// The order lists the name twice, but each entry is written with the pairs of the first section,
// so A=2 does not survive a save.
TEST(L_Config, TwoSectionsOfOneNameLookupSeesTheFirstAndSaveWritesItTwice) {
  L_Config config('\n', "");
  config.LoadFromText("[GENERAL]\nA=1\n[GENERAL]\nA=2\n");
  EXPECT_EQ(config.FindSection("GENERAL")->FindPair("A")->get_Value(), "1");
  EXPECT_EQ(config.ToText(), "[GENERAL]\n\nA = 1\n\n\n[GENERAL]\n\nA = 1\n\n\n");
}

TEST(L_Config, GetOrAddAppendsMissingSectionsAndPairs) {
  L_Config config('\n', "");
  config.LoadFromText("[GENERAL]\nA=1\n");
  config.GetOrAddSection("GENERAL").GetOrAddPair("THREADS").SetValue("7");
  // A section without pairs is still written, as its header alone.
  config.GetOrAddSection("HTTP");
  EXPECT_TRUE(config.FindSection("GENERAL")->HasKey("A"));
  EXPECT_EQ(config.ToText(), "[GENERAL]\n\nA = 1\n\nTHREADS = 7\n\n\n[HTTP]\n\n\n");
}

TEST(L_Config, SaveReportsWhetherTheFileWasReplaced) {
  const std::string dir = ::testing::TempDir() + "lconfig_report_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/locked");
  const std::string file = dir + "/locked/a.ini";
  std::ofstream(file) << "[GENERAL]\nPort=1\n";
  L_Config config('\n', file);
  config.GetOrAddSection("GENERAL").GetOrAddPair("PORT").SetValue("2");
  // Save does not create missing folders; it reports false.
  EXPECT_FALSE(config.Save(dir + "/missing/a.ini"));
  EXPECT_FALSE(L_Config('\n', "").Save());
  // A folder where the temporary file cannot be made: refused, the file as it was (root may
  // write anyway, and then the save is right to succeed).
  std::filesystem::permissions(dir + "/locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Kept in a variable instead of checked at once, so that the permissions are restored whatever
  // the result.
  const bool written = config.Save();
  // Needed before the second save and remove_all, which both have to change entries in this
  // folder.
  std::filesystem::permissions(dir + "/locked", std::filesystem::perms::owner_all);
  std::stringstream content;
  content << std::ifstream(file).rdbuf();
  // Root is not bound by the permission bits, so the refusal can be expected only of other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(written);
    EXPECT_EQ(content.str(), "[GENERAL]\nPort=1\n");
  }
  // A refused save does not block later ones: the same object succeeds once the folder can be
  // written.
  EXPECT_TRUE(config.Save());
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/locked")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary file left beside it
  std::filesystem::remove_all(dir);
}

TEST(L_Config, SaveAfterAFailedLoadLeavesTheFileAlone) {
  const std::string dir = ::testing::TempDir() + "lconfig_safe_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/keep.ini";
  std::ofstream(file) << "[GENERAL]\nPort=15432\n";
  L_Config config('\n', file);
  // From here memory says 1 and the file says 15432, so the checks below can tell which of the two
  // was written.
  config.GetOrAddSection("GENERAL").GetOrAddPair("PORT").SetValue("1");
  // The file cannot be opened for a moment: the load fails, and what the object
  // holds then (its section order is empty) must not replace the file.
  std::filesystem::rename(file, file + ".away");
  EXPECT_FALSE(config.Load());
  std::filesystem::rename(file + ".away", file);
  // The file is back in place by now, so the refusal comes from the failed load and not from a
  // missing file.
  EXPECT_FALSE(config.Save());
  std::stringstream content;
  content << std::ifstream(file).rdbuf();
  EXPECT_EQ(content.str(), "[GENERAL]\nPort=15432\n");
  // A later successful load makes saving possible again.
  ASSERT_TRUE(config.Load());
  EXPECT_TRUE(config.Save());
  std::stringstream saved;
  saved << std::ifstream(file).rdbuf();
  // The held value 1 wins over the 15432 just read, because a load keeps the sections the object
  // already has.
  EXPECT_EQ(saved.str(), "[GENERAL]\n\nPORT = 1\n\n\n");
  std::filesystem::remove_all(dir);
}

TEST(L_Config, MissingFileLoadFailsAndKeepsSections) {
  L_Config config('\n', "");
  config.LoadFromText("[GENERAL]\nPort=1\n");
  EXPECT_FALSE(config.Load("/nonexistent/folder/x.ini"));
  ASSERT_NE(config.FindSection("GENERAL"), nullptr);
  // The section can still be found but is no longer listed, and the written form follows the list.
  EXPECT_TRUE(config.get_SectionOrder().empty());
}

TEST(L_Config, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  const std::string dir = ::testing::TempDir() + "lconfig_save_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/s.ini";
  std::ofstream(file) << "[GENERAL]\nPort=1\n";
  L_Config config('\n', file);
  config.GetOrAddSection("GENERAL").GetOrAddPair("PORT").SetValue("2");
  // The result is not looked at here; the comparison of the content below would show a failed
  // save.
  config.Save();
  std::stringstream content;
  content << std::ifstream(file).rdbuf();
  EXPECT_EQ(content.str(), "[GENERAL]\n\nPORT = 2\n\n\n");
  size_t files = 0;
  // Counts every entry of the folder, whatever its kind, so any leftover beside s.ini makes the
  // count exceed 1.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
