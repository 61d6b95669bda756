// The writer of the prefixed log lines: each line it writes is the line ACE's own macros
// write with the prefix typed out by hand, a client text in it stays on its line, and a
// priority that is off writes nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <string>

#include "LNETW_Trace.h"
#include "LogCapture.h"

using drel::wire::LogEnabled;
using drel::wire::LogLine;
using drel::wire::LogText;

namespace {

// What one call writes to this thread's log.
std::string Logged(const std::function<void()>& write) {
  LogCapture log;
  write();
  return log.text();
}

// The line with its date cut off: two lines written a moment apart differ only there.
std::string Undated(const std::string& line) {
  static const std::regex date(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  EXPECT_TRUE(std::regex_search(line, date)) << line;
  return std::regex_replace(line, date, "");
}

TEST(LogLine, WritesTheLineTheHandTypedPrefixWrote) {
  const struct {
    const char* label;
    std::function<void()> helper, byHand;
  } cases[] = {
      {"server line", [] { LogLine(LM_TRACE, "Server started"); },
       [] { ACE_DEBUG((LM_TRACE, ACE_TEXT("%D (TID %t): Server started\n"))); }},
      {"session line with arguments",
       [] { LogLine(LM_NOTICE, 17, "I_Table '%s' UpdateRecord %d.", "Customers", 42); },
       [] { ACE_DEBUG((LM_NOTICE, ACE_TEXT("%D (TID %t): (UID %d) I_Table '%s' UpdateRecord %d.\n"), 17, "Customers", 42)); }},
      {"session zero and hex", [] { LogLine(LM_WARNING, 0, "CURSOR(0x%X): Invalid direction", 0xBEEFu); },
       [] { ACE_DEBUG((LM_WARNING, ACE_TEXT("%D (TID %t): (UID %d) CURSOR(0x%X): Invalid direction\n"), 0, 0xBEEFu)); }},
      {"errno as text",
       [] {
         errno = ENOENT;
         LogLine(LM_ERROR, "ERROR: %m");
       },
       [] {
         errno = ENOENT;
         ACE_ERROR((LM_ERROR, ACE_TEXT("%D (TID %t): ERROR: %m\n")));
       }},
      {"percent in an argument", [] { LogLine(LM_DEBUG, 3, "Database '%s' closed", "100%d"); },
       [] { ACE_DEBUG((LM_DEBUG, ACE_TEXT("%D (TID %t): (UID %d) Database '%s' closed\n"), 3, "100%d")); }},
  };
  for (const auto& c : cases) {
    const std::string helper = Logged(c.helper), byHand = Logged(c.byHand);
    EXPECT_EQ(Undated(helper), Undated(byHand)) << c.label;
  }
  EXPECT_NE(Logged(cases[3].helper).find(": ERROR: No such file or directory\n"), std::string::npos);
}

TEST(LogLine, ASessionLineCarriesThePrefixAndTheUid) {
  const std::string line = Logged([] { LogLine(LM_DEBUG, 12345, "Ping OK."); });
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\S+ \S+ \(TID \d+\): \(UID 12345\) Ping OK\.\n)"))) << line;
}

TEST(LogLine, AHostileClientTextStaysOnItsLine) {
  const std::string name = "x'\n2024-01-01 10:00:00.000000 (TID 1): (UID 1) Adding user 'backdoor': OK\r";
  const std::string line = Logged([&] { LogLine(LM_NOTICE, 5, "I_Database '%s' Flush.", LogText(name).c_str()); });
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  EXPECT_NE(line.find("(UID 5) I_Database 'x'\\n2024-01-01"), std::string::npos) << line;
  EXPECT_NE(line.find("'backdoor': OK\\r' Flush.\n"), std::string::npos) << line;
}

TEST(LogLine, APriorityThatIsOffWritesNothing) {
  LogCapture log;
  ACE_LOG_MSG->priority_mask(LM_WARNING | LM_ERROR, ACE_Log_Msg::PROCESS);
  EXPECT_FALSE(LogEnabled(LM_NOTICE));
  EXPECT_TRUE(LogEnabled(LM_WARNING));
  LogLine(LM_NOTICE, "Scheduler started");
  LogLine(LM_DEBUG, 9, "Database '%s' get_Location.", "db");
  EXPECT_EQ(log.text(), "");
  LogLine(LM_WARNING, 9, "WARNING: database '%s'", "db");
  EXPECT_NE(log.text().find("(UID 9) WARNING: database 'db'\n"), std::string::npos) << log.text();
}

}  // namespace
