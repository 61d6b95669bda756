// The settings table: the README's table of settings is made from it, the built-in values
// are its defaults, and the file and the variables read a number alike.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Server/L_Config.h"
#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/LSRV_Settings.h"

namespace {

const char* UseText(LSRV_VariableUse use) {
  switch (use) {
    case LSRV_VariableUse::kReadSet: return "read, set";
    case LSRV_VariableUse::kSetOnly: return "set";
    case LSRV_VariableUse::kReadOnly:
    case LSRV_VariableUse::kRefused: return "read";
    case LSRV_VariableUse::kNone: break;
  }
  return "—";
}

const char* TypeText(LSRV_SettingType type) {
  switch (type) {
    case LSRV_SettingType::kFlag:
    case LSRV_SettingType::kLogOutput: return "flag";
    case LSRV_SettingType::kNumber: return "number";
    case LSRV_SettingType::kText: break;
  }
  return "text";
}

// The README's table of the configuration file's keys, as the rows make it.
std::string ReadmeTable() {
  std::string table =
      "| section | key | type | default | range | variable | meaning |\n"
      "|---|---|---|---|---|---|---|\n";
  size_t count = 0;
  const LSRV_Setting* rows = LSRV_Settings(&count);
  for (const LSRV_Setting* row = rows; row != rows + count; ++row) {
    if (!*row->section) continue;
    const std::string builtIn = !row->builtIn ? "—" : !*row->builtIn ? "(empty)" : row->builtIn;
    table += std::string("| ") + row->section + " | " + row->key + " | " + TypeText(row->type) + " | " + builtIn +
             " | " + row->range + " | " + UseText(row->variable) + " | " + row->meaning + " |\n";
  }
  return table;
}

// The README's table: from its header line to the first line that is not a row.
std::string TableOfReadme() {
  std::ifstream in(std::string(LSRV_SOURCE_ROOT) + "/README.md");
  std::string line, table;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line.rfind("| section | key | type |", 0) != 0) continue;
    if (line.empty() || line[0] != '|') break;
    inside = true;
    table += line + "\n";
  }
  return table;
}

TEST(Settings, TheReadmeTableIsMadeFromTheRows) {
  EXPECT_EQ(TableOfReadme(), ReadmeTable()) << "README.md's table of settings should read:\n" << ReadmeTable();
}

// A fresh server holds each setting's built-in value, as the table states it.
TEST(Settings, AFreshServerHoldsTheBuiltInValues) {
  LSRV_Server fresh;
  size_t count = 0;
  const LSRV_Setting* rows = LSRV_Settings(&count);
  for (const LSRV_Setting* row = rows; row != rows + count; ++row) {
    if (!row->builtIn || !row->get) continue;
    EXPECT_EQ(row->get(fresh), row->builtIn) << row->key;
  }
}

// One way of reading a number, for the file, the variables and the command line.
TEST(Settings, TheFileAndTheVariablesReadANumberAlike) {
  const struct {
    const char* text;
    long value;
  } cases[] = {{"42", 42},   {"  42", 42},   {"+7", 7},       {"-1", -1},   {"12abc", 12},
               {"abc", 0},   {"", 0},        {"0x10", 0},     {"\t9", 9},   {"99999999999999999999", LONG_MAX}};
  LSRV_Server server;
  // The configuration and the variables require the server lock, which the start and a
  // request's locked part hold.
  LSRV_Guard serverLock(server.get_ServerLock());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Util::L_Config::ReadNumber(c.text), c.value);
    Util::L_Config config('\n', "");
    config.LoadFromText(std::string("[GENERAL]\nMaxTransferTimeout=") + c.text + "\n");
    server.ApplyConfig(config);
    const drel::luint32 fromFile = server.get_MaxTransferTimeout();
    server.put_MaxTransferTimeout(12345);
    ASSERT_EQ(server.ApplyVariable(drel::String("MAXTRANSFERTIMEOUT"), drel::String(c.text)), 1);
    EXPECT_EQ(server.get_MaxTransferTimeout(), fromFile);
    EXPECT_EQ(fromFile, drel::luint32(c.value));
  }
}

}  // namespace
