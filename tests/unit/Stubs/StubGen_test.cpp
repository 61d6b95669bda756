// The generator refuses a command table that does not hold, naming the file and line, so
// that a wrong row is a build error rather than a wrong command.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TempFolder.h"

namespace {

const char* const kHeader =
    "class drel::LSRV_Gen_X\ninterface drel::I_X\ninclude lkernel/X.h\nword I_X\nlogname get_Name()\n";

// Runs the generator with arguments (the check: "--check" and the tables); answers its exit
// status and its output.
int RunStubgen(const std::string& arguments, std::string& output) {
  // The arguments reach the shell unquoted, so spaces separate them and a path must not contain
  // one. The redirection brings both output streams into the one pipe read below.
  std::string command = std::string(STUBGEN_COMMAND) + " " + arguments + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  // A line longer than 511 characters arrives in pieces, which the append joins again. Nothing is
  // cleared here, so a caller that reuses its string must empty it first.
  char buffer[512];
  while (p && fgets(buffer, sizeof buffer, p)) output += buffer;
  // This is the wait status from pclose rather than a bare exit code, so callers only compare it
  // with 0. The -1 for a pipe that could not be opened counts as a failure too.
  return p ? pclose(p) : -1;
}

// The bad tables and a good one go through a single check, so the generator has to carry on past a
// refused table and report the others as well. The exit status covers the whole run; which table
// was refused, and why, is read from the output by file name.
TEST(StubGen, RefusesATableThatDoesNotHold) {
  struct Case {
    // The stem of the file written for the case. It is also the key to the case's line in the
    // output, so it must be unique.
    const char* file;
    std::string table;
    const char* message;
  } cases[] = {
      {"order", std::string(kHeader) + "0x00000002 | a | - | a() | u32\n0x00000001 | b | - | b() | u32\n", "sorted"},
      {"twice", std::string(kHeader) + "0x00000001 | a | - | a() | u32\n0x00000001 | b | - | b() | u32\n", "twice"},
      {"digits", std::string(kHeader) + "0x001 | a | - | a() | u32\n", ".stub:6:"},
      {"request", std::string(kHeader) + "0x00000001 | a | u128 x | a(x) | -\n", "u128"},
      {"reply", std::string(kHeader) + "0x00000001 | a | - | a() | Blob\n", "Blob"},
      {"interface", std::string(kHeader) + "0x00000001 | a | ProxyPtr(7) x | a(x) | -\n", "id 7"},
      {"directive", "class drel::LSRV_Gen_X\n0x00000001 | a | - | a() | -\n", "missing directive 'interface'"},
      {"literal", std::string(kHeader) + "0x00000001 | a | - | a() | u32=x, bool\n", "literal"},
      {"literalword", std::string(kHeader) + "0x00000001 | a | - | a() | String=1\n", "literal"},
      {"taken", std::string(kHeader) + "0x00000001 | a | u32 x | a(x) | - | taken:P taken:Q\n", "taken by one part"},
      {"right", std::string(kHeader) + "0x00000001 | a | - | a() | - | needs:WRITE\n", "needs rights of"},
      {"rights", std::string(kHeader) + "0x00000001 | a | - | a() | - | needs:READ+INSERT/UPDATE\n", "not both"},
      {"needstwice", std::string(kHeader) + "0x00000001 | a | - | a() | - | needs:READ needs:DELETE\n", "one needs tag"},
      {"takenby", std::string(kHeader) + "0x00000001 | a | taken by P | - | -\n", "tag taken:<part>"},
      {"nodatabase", std::string(kHeader) + "0x00000001 | a | - | a() | - | changes\n", "directive 'database'"},
      {"viadatabase", std::string(kHeader) + "database via(7) get_Database()\n0x00000001 | a | - | a() | - | changes\n", "id 7"},
  };
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
  char tmpl[] = "/tmp/stubgen_test_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string tables;
  for (const Case& c : cases) {
    // The temporary stream closes at the end of the statement, so the table is complete on disk
    // before the generator runs.
    std::ofstream(dir + "/" + c.file + ".stub") << c.table;
    tables += " " + dir + "/" + c.file + ".stub";
  }
  // Forms close to the refused ones that must pass: rights joined by + alone or by / alone, where
  // READ+INSERT/UPDATE mixes the two, and the literal u32=0, where u32=x is refused.
  std::ofstream(dir + "/good.stub") << kHeader << "0x00000001 | a | - | a() | u32\n"
                                    << "0x00000002 | b | Value v, Values vs, Range r, Ranges rs | b(v, vs, r, rs) | u32=0, Value\n"
                                    << "0x00000003 | c | u32 x | c(x) | - | taken:P\n"
                                    << "0x00000004 | d | - | d() | - | needs:DELETE+UPDATE\n"
                                    << "0x00000005 | e | - | e() | - | needs:INSERT/UPDATE\n"
                                    << "0x00000006 | f | - | - | - | taken:P unlocks\n";
  std::string output;
  EXPECT_NE(RunStubgen("--check" + tables + " " + dir + "/good.stub", output), 0);
  for (const Case& c : cases) {
    std::string line = dir + "/" + c.file + ".stub";
    // The search includes the folder and ".stub", so the case "right" cannot match the line of
    // "rights".
    size_t at = output.find(line);
    // Stops here because substr would throw if it were given npos as its start.
    ASSERT_NE(at, std::string::npos) << c.file << "\n" << output;
    std::string rest = output.substr(at, output.find('\n', at) - at);
    EXPECT_NE(rest.find(c.message), std::string::npos) << rest;
  }
  EXPECT_EQ(output.find("good.stub"), std::string::npos) << output;
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The tests' method codes header: every row's code under its table's namespace, a name that
// rows share told apart by their parameters, then the hand-kept codes; a hand-kept code that
// a row of its namespace lists, or a line that is no code, is refused with its file and line.
TEST(StubGen, TheCodesHeaderNamesEveryRowAndKeepsTheHandKeptCodesApart) {
  TempFolder dir("stubgen_codes_");
  ASSERT_FALSE(dir.path().empty());
  // The rows cover the naming: two get_Field rows become kGetFieldByIndex and kGetFieldByName, a
  // row without a name becomes kCode00000003, and Dump stays kDump without parameters but becomes
  // kDumpByFile with one.
  std::ofstream(dir / "X.stub") << kHeader << "0x00000001 | get_Field | u16 index | get_Field(index) | u32\n"
                                << "0x00000002 | get_Field | String name | get_Field(name) | u32\n"
                                << "0x00000003 | - | - | - | -\n"
                                << "0x00000004 | Dump | - | - | - | taken:P\n"
                                << "0x00000005 | Dump | TempFile file | Dump(file) | FileData file\n"
                                << "0x00000006 | FirstRecord_ODBC | - | FirstRecord() | bool\n";
  // Session reuses 0x00000003, which is also a row of X; that is accepted because the namespaces
  // differ.
  std::ofstream(dir / "good.txt") << "# a comment\nSession kPing 0x00000003  # the session's ping\nX kRelease 0x0000000C\n";
  std::ofstream(dir / "row.txt") << "\nX kGetField 0x00000001\n";
  std::ofstream(dir / "shape.txt") << "Session kPing 3\n";
  const std::string header = dir / "MethodCodes.h";
  std::string output;
  ASSERT_EQ(RunStubgen("--codes " + header + " " + (dir / "good.txt") + " " + (dir / "X.stub"), output), 0) << output;
  std::stringstream text;
  text << std::ifstream(header).rdbuf();
  for (const char* line : {"namespace X {", "constexpr std::uint32_t kGetFieldByIndex = 0x00000001;",
                           "constexpr std::uint32_t kGetFieldByName = 0x00000002;",
                           "constexpr std::uint32_t kCode00000003 = 0x00000003;",
                           "constexpr std::uint32_t kDump = 0x00000004;",
                           "constexpr std::uint32_t kDumpByFile = 0x00000005;",
                           "constexpr std::uint32_t kFirstRecordODBC = 0x00000006;", "namespace Session {",
                           "constexpr std::uint32_t kPing = 0x00000003;  // the session's ping",
                           "constexpr std::uint32_t kRelease = 0x0000000C;"})
    EXPECT_NE(text.str().find(line), std::string::npos) << line << "\n" << text.str();
  const struct {
    const char* file;
    const char* message;
  } refused[] = {
      {"row.txt", "row.txt:2: 0x00000001 is a row of the X table"},
      {"shape.txt", "shape.txt:1: a hand-kept code is"},
  };
  for (const auto& c : refused) {
    // RunStubgen appends, so text left from the previous case could otherwise satisfy this one's
    // search.
    output.clear();
    EXPECT_NE(RunStubgen("--codes " + (dir / "refused.h") + " " + (dir / c.file) + " " + (dir / "X.stub"), output), 0);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
  }
}

}  // namespace
