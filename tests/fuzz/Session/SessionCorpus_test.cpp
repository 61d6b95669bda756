// Replays the committed corpus of the session fuzz target through the in-process server:
// every input must leave nothing that does not hold (SessionFuzz.h). An input that once
// found a fault is committed under a name that says what it was, and is a test of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SessionFuzz.h"

namespace {

std::vector<char> Read(const std::string& name) {
  std::ifstream file(std::string(SESSION_CORPUS_DIR) + "/" + name, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string Replay(const std::string& name) {
  const std::vector<char> bytes = Read(name);
  return sessionfuzz::RunOne(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The inputs libFuzzer named by their SHA-1 (40 hexadecimal digits) are the corpus; the
// others are the named inputs of faults found.
bool IsCorpusName(const std::string& name) {
  return name.size() == 40 && std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(c) != 0; });
}

std::vector<std::string> Files(bool corpus) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(SESSION_CORPUS_DIR)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && IsCorpusName(name) == corpus) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SessionCorpus, EveryInputLeavesEverySessionWellServed) {
  const std::vector<std::string> names = Files(true);
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) EXPECT_EQ(Replay(name), "") << name;
}

class FaultFound : public ::testing::TestWithParam<std::string> {};

TEST_P(FaultFound, StaysMended) { EXPECT_EQ(Replay(GetParam()), ""); }

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FaultFound, ::testing::ValuesIn(Files(false)), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FaultFound);

}  // namespace
