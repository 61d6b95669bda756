// The configuration file of the server: its keys applied from the settings table, and the
// default file made from it.
#include <ace/Guard_T.h>

#include <string>

#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/LSRV_Settings.h"


namespace {

std::string UpperCase(const char* s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return r;
}

}  // namespace

const char* LSRV_Server::DefaultConfigText() {
  static const std::string text = LSRV_DefaultConfigText();
  return text.c_str();
}

int LSRV_Server::ApplyConfig(Util::L_Config& config) {
  LSRV_RequireHeld(mLock, "the configuration is applied without the server lock");
  size_t count = 0;
  const LSRV_Setting* rows = LSRV_Settings(&count);
  for (const char* name : kSettingSections) {
    // A missing section is added in memory only; a missing key leaves its
    // setting as it is (a restart keeps the current value).
    Util::L_Config::Section& section = config.GetOrAddSection(name);
    for (const LSRV_Setting* row = rows; row != rows + count; ++row) {
      if (std::string(row->section) != name) continue;
      if (const Util::L_Config::Pair* pair = section.FindPair(UpperCase(row->key)))
        row->put(*this, drel::String(pair->get_Value()));
    }
  }
  return 0;
}

int LSRV_Server::WriteDefaultConfig(const std::string& fileName) {
  // Through a temporary file and a rename: an existing file is never left
  // truncated. A file that cannot be written is not reported.
  Util::L_Config::WriteFileReplacing(fileName, DefaultConfigText());
  return 0;
}
