// Replays the committed fuzz corpus through the receive packet and the readers: ok-* inputs
// are read whole, bad-* inputs are refused with a connection, stream or conversion error,
// and none crashes or raises anything else.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PacketFuzz.h"

TEST(PacketCorpus, EveryInputIsReadOrRefusedCleanly) {
  DIR* dir = ::opendir(LNETW_CORPUS_DIR);
  ASSERT_NE(dir, nullptr) << LNETW_CORPUS_DIR;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 20u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(LNETW_CORPUS_DIR) + "/" + name, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    lnetw_fuzz::Outcome outcome = lnetw_fuzz::FuzzOnePacket(data.data(), data.size());
    if (name.rfind("ok-", 0) == 0) {
      EXPECT_EQ(outcome, lnetw_fuzz::Outcome::Accepted);
    } else if (name.rfind("bad-", 0) == 0) {
      EXPECT_EQ(outcome, lnetw_fuzz::Outcome::Refused);
    }
  }
}
