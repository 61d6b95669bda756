// The one list of error codes: its rows give the texts, and no code is written anywhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "LShared/ErrorCodes.h"
#include "LShared/Exceptions.h"

using namespace drel;

namespace {

// A code listed without a text of its own reads as a code the tables do not know: its
// message is its first parameter.
TEST(ErrorCodes, ACodeWithoutTextReadsItsFirstParameter) {
  for (luint32 code : {luint32(kErrTableExists), luint32(kErrFieldExists)}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(FindErrorEntry(code), nullptr);
    EXPECT_EQ(lsql::FindErrorEntry(code), nullptr);
    EXPECT_EQ(xException(code, String("people")).get_ErrorString(), String("people"));
  }
  EXPECT_EQ(xException(kErrFieldExists).get_ErrorString(), String("Error 0x8050C"));
}

TEST(ErrorCodes, SqlCodesLiveInTheSqlTable) {
  EXPECT_EQ(FindErrorEntry(kErrSql), nullptr);
  ASSERT_NE(lsql::FindErrorEntry(kErrSql), nullptr);
  EXPECT_EQ(xSqlError(kErrSqlSyntax, String("near x")).get_ErrorString(), String("SQL syntax error: near x"));
}

// The code part of a line: what stands before a line comment, string literals blanked.
std::string CodeOf(const std::string& line) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    else out.push_back(c);
  }
  return out;
}

// The server, the network layer and the stand-ins name every code; only the list writes one.
TEST(ErrorCodes, NoSourceWritesACodeOutsideTheList) {
  std::set<unsigned long> codes;
#define DREL_COLLECT(name, code, text) codes.insert(code);
  DREL_ERROR_TABLE(DREL_COLLECT) DREL_SQL_ERROR_TABLE(DREL_COLLECT)
#undef DREL_COLLECT
  const std::filesystem::path root(LSRV_SOURCE_ROOT);
  const std::regex literal("\\b0[xX][0-9A-Fa-f]+\\b");
  int filesRead = 0;
  for (const char* folder : {"Sources", "LNetwork", "Platform", "Includes", "Host"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      if (entry.path().filename() == "ErrorCodes.h") continue;
      ++filesRead;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const std::string code = CodeOf(line);
        for (std::sregex_iterator it(code.begin(), code.end(), literal), end; it != end; ++it) {
          EXPECT_EQ(codes.count(std::stoul(it->str(), nullptr, 16)), 0u)
              << entry.path().string() << ":" << number << " writes " << it->str();
        }
      }
    }
  }
  EXPECT_GT(filesRead, 100);
}

}  // namespace
