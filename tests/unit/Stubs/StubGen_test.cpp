// The generator refuses a command table that does not hold, naming the file and line, so
// that a wrong row is a build error rather than a wrong command.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

const char* const kHeader =
    "class drel::LSRV_Gen_X\ninterface drel::I_X\ninclude lkernel/X.h\nword I_X\nlogname get_Name()\n";

// Runs the generator's check over the tables; answers its exit status and its output.
int Check(const std::string& tables, std::string& output) {
  std::string command = std::string(STUBGEN_COMMAND) + " --check " + tables + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  char buffer[512];
  while (p && fgets(buffer, sizeof buffer, p)) output += buffer;
  return p ? pclose(p) : -1;
}

TEST(StubGen, RefusesATableThatDoesNotHold) {
  struct Case {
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
  char tmpl[] = "/tmp/stubgen_test_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string tables;
  for (const Case& c : cases) {
    std::ofstream(dir + "/" + c.file + ".stub") << c.table;
    tables += " " + dir + "/" + c.file + ".stub";
  }
  std::ofstream(dir + "/good.stub") << kHeader << "0x00000001 | a | - | a() | u32\n"
                                    << "0x00000002 | b | Value v, Values vs, Range r, Ranges rs | b(v, vs, r, rs) | u32=0, Value\n"
                                    << "0x00000003 | c | u32 x | c(x) | - | taken:P\n"
                                    << "0x00000004 | d | - | d() | - | needs:DELETE+UPDATE\n"
                                    << "0x00000005 | e | - | e() | - | needs:INSERT/UPDATE\n"
                                    << "0x00000006 | f | - | - | - | taken:P unlocks\n";
  std::string output;
  EXPECT_NE(Check(tables + " " + dir + "/good.stub", output), 0);
  for (const Case& c : cases) {
    std::string line = dir + "/" + c.file + ".stub";
    size_t at = output.find(line);
    ASSERT_NE(at, std::string::npos) << c.file << "\n" << output;
    std::string rest = output.substr(at, output.find('\n', at) - at);
    EXPECT_NE(rest.find(c.message), std::string::npos) << rest;
  }
  EXPECT_EQ(output.find("good.stub"), std::string::npos) << output;
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
