// Start-up switches, the log time stamp, the report library, session properties and counters.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LShared/Exceptions.h"
#include "LShared/Location.h"
#include "LShared/Startup.h"
#include "LShared/Statistics.h"
#include "TempFolder.h"

using namespace drel;

// Another extension is set first, so finding lrdb afterwards shows that the init wrote it, not
// that it was there from the start.
TEST(Startup, InitRestoresTheDefaultExtensions) {
  gDrelMallocUseMutex = 1;
  SetExtensions(String("lrpj"), String(), String(), String());
  Init_LorandelDlls(false);
  EXPECT_EQ(gDescriptionExt, String("lrdb"));
  gWarningsMode |= 1;
  EXPECT_EQ(gWarningsMode & 1, 1u);
  gWarningsMode &= ~luint32(1);
  EXPECT_EQ(gWarningsMode.load(), 0u);
}

TEST(Startup, LogTimeStampForms) {
  std::string file = GetLogTimeStamp(true).ToUTF8();
  EXPECT_TRUE(std::regex_match(file, std::regex("[0-9]{8}_[0-9]{6}_[0-9]{3}"))) << file;
  std::string text = GetLogTimeStamp(false).ToUTF8();
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << text;
  // Later stamps never sort before earlier ones.
  std::string later = GetLogTimeStamp(true).ToUTF8();
  // The fields have fixed widths, so plain string order serves. Equal stamps are allowed, because
  // both calls can fall within one tick of the stamp.
  EXPECT_LE(file, later);
}

TEST(Startup, AbsentReportLibraryIsReportedWithAReason) {
  Dl_info info;
  // dladdr returns 0 on failure. On success dli_fname names the module that holds LoadLProjectDll,
  // which tells where the foundation was loaded from.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&LoadLProjectDll), &info), 0);
  const std::filesystem::path foundation = std::filesystem::canonical(info.dli_fname);
  if (std::filesystem::exists(foundation.parent_path() / "libLReport.so")) {
    // The build puts the library beside the foundation: this check runs again in a copy of
    // this program and of the foundation in a folder of their own, where it is not found.
    TempFolder bin("startup_noreport");
    ASSERT_FALSE(bin.path().empty());
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    std::filesystem::copy_file(self, bin / "unit_LShared");
    std::filesystem::copy_file(foundation, bin / foundation.filename().string());
    // The filter limits the child to this test. With no report library beside its foundation, the
    // child passes over this branch and runs the checks below, so it starts no child of its own.
    // popen pipes standard output only, hence 2>&1.
    const std::string command = "env -u LD_LIBRARY_PATH '" + (bin / "unit_LShared") +
                                "' --gtest_filter=Startup.AbsentReportLibraryIsReportedWithAReason 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char chunk[512];
    // Reads to the end of the output before pclose, which would otherwise close the pipe on a
    // child still writing.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, child)) > 0;) output.append(chunk, n);
    EXPECT_EQ(pclose(child), 0) << output;
    // Exit status 0 is not enough: a filter that matches no test, or a test that skips itself, can
    // end with 0 as well.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
    return;
  }
  EXPECT_FALSE(LoadLProjectDll());
  const std::string reason = GetLProjectDllError().ToUTF8();
  EXPECT_NE(reason.find("libLReport.so"), std::string::npos) << reason;
  // Asking again gives the same answer.
  EXPECT_FALSE(LoadLProjectDll());
  EXPECT_EQ(GetLProjectDllError().ToUTF8(), reason);
}

TEST(GlobalProperties, LanguageAndItsId) {
  smart_ptr<GlobalProperties> props(new GlobalProperties);
  EXPECT_TRUE(props->get_Language().isEmpty());
  EXPECT_EQ(props->get_LanguageID(), 0u);
  struct Case {
    const char* language;
    luint32 id;
  } cases[] = {{"en_US", 0x409}, {"de_DE", 0x407}, {"fr", 0x0C}, {"", 0}};
  // One object takes the cases in turn, so the empty language at the end must bring the id back
  // from 0x0C to 0. Without a country only the low part is set: fr gives 0x0C, en_US gives 0x400 +
  // 0x09.
  for (const Case& c : cases) {
    props->put_Language(String(c.language));
    EXPECT_EQ(props->get_Language(), String(c.language));
    EXPECT_EQ(props->get_LanguageID(), c.id) << c.language;
  }
}

TEST(Statistics, IncrementsFromManyThreadsAreAllCounted) {
  Statistics stats;
  const int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&stats, t] {
      // Neighbouring threads start on different counters and then alternate. Each thread adds
      // 10000 to both, which makes 80000 per counter over eight threads; a lost update would leave
      // less.
      for (int i = 0; i < kEach; ++i) stats.Increment(luint32((t + i) % 2));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stats.get_Value(0), luint64(kThreads) * kEach / 2);
  EXPECT_EQ(stats.get_Value(1), luint64(kThreads) * kEach / 2);
  // Valid indexes end at kCounterCount - 1, so the count itself is the first one refused.
  EXPECT_THROW(stats.Increment(Statistics::kCounterCount), xInternalError);
  // This counter belongs to the whole process and may not start at 0, so the difference is
  // checked.
  luint64 before = gServerStatistics.get_Value(0);
  gServerStatistics.Increment(0);
  EXPECT_EQ(gServerStatistics.get_Value(0), before + 1);
}

TEST(Errors, EveryCodeTheSystemRaisesHasItsText) {
  const luint32 codes[] = {0xA000,  0x2C000, 0x59501, 0x59502, 0x59503, 0x59504, 0x59505, 0x59506,
                           0x59507, 0x59508, 0x60508, 0x6050A, 0x6050B, 0x6050D, 0x61501, 0x61502, 0x61505,
                           0x70503, 0x70505, 0x8050B, 0x81502, 0x81510, 0x82503, 0x82504, 0x82509, 0x8250B,
                           0x8250D, 0x8250E, 0x8250F, 0x82510, 0x82511, 0x82512, 0x82513, 0x82514, 0x82515,
                           0x82517, 0x82518, 0x82519, 0x82520, 0x99000, 0x99513};
  for (luint32 code : codes) EXPECT_NE(FindErrorEntry(code), nullptr) << std::hex << code;
  EXPECT_EQ(xOSFileError(0x59503, String("/x"), String("No such file or directory")).get_ErrorString(),
            String("File '/x' cannot be created: No such file or directory"));
}
