// The run-time configuration variables: the configuration keys read and changed by name
// while the server runs, and the write-back of a change into "<name>.ini" after the locks.
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <string>

#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/LSRV_Settings.h"

using drel::String;
using Use = LSRV_VariableUse;

namespace {

// A variable's name: its key in upper case.
std::string VariableName(const LSRV_Setting& row) {
  std::string name(row.key);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return name;
}

// The row of a variable, matched without regard to letter case or, when exact, as given
// (upper case); null for none.
const LSRV_Setting* FindVariable(const String& name, bool exact) {
  if (name.isEmpty()) return nullptr;
  const std::string text = name.ToUTF8();
  size_t count = 0;
  const LSRV_Setting* rows = LSRV_Settings(&count);
  for (const LSRV_Setting* row = rows; row != rows + count; ++row) {
    if (row->variable == Use::kNone) continue;
    if (exact ? text == VariableName(*row) : name.EqualsNoCase(String(row->key))) return row;
  }
  return nullptr;
}

bool Answered(Use use) { return use == Use::kReadSet || use == Use::kReadOnly || use == Use::kRefused; }
bool Written(Use use) { return use == Use::kReadSet || use == Use::kSetOnly; }

}  // namespace

bool LSRV_Server::GetVariable(const String& name, String& value) {
  LSRV_RequireHeld(mLock, "a variable is read without the server lock");
  const LSRV_Setting* row = FindVariable(name, false);
  if (row == nullptr || !Answered(row->variable)) return false;
  value = String::FromUTF8(row->get(*this));
  return true;
}

String LSRV_Server::get_VariableSection(const String& name) {
  const LSRV_Setting* row = FindVariable(name, false);
  return row && Written(row->variable) ? String(row->section) : String();
}

int LSRV_Server::ApplyVariable(const String& name, const String& value) {
  LSRV_RequireHeld(mLock, "a variable is applied without the server lock");
  if (mSettings.get_HostingMode()) throw drel::xConnectionError(drel::kErrNotAllowed);
  const LSRV_Setting* row = FindVariable(name, true);
  if (row == nullptr || row->variable == Use::kReadOnly) return -1;
  // The value is written into the configuration file as given: a line break would end
  // the key's line there and let the rest of the value add keys or sections of its own.
  const std::u16string units = value.ToUTF16();
  if (units.find_first_of(u"\r\n") != std::u16string::npos || units.find(u'\0') != std::u16string::npos)
    throw drel::xConnectionError(drel::kErrWrongParameter, name);
  if (row->variable == Use::kRefused) throw drel::xConnectionError(drel::kErrNotAllowed);
  const bool exactlyOne = value.ToUTF8() == "1";
  row->put(*this, row->type == LSRV_SettingType::kLogOutput && !exactlyOne ? String("0") : value);
  return row->applyNow ? row->applyNow(*this) : 1;
}

int LSRV_Server::SetVariable(const String& name, const String& value) {
  const int result = ApplyVariable(name, value);
  if (result == -1) return -1;
  // Made in the configuration held in memory, which a restart reads the file into (the
  // sections held keep their content), and written from a copy of it after the locks. The
  // key is written as the variable's name.
  const std::string section = get_VariableSection(name).ToUTF8();
  mConfig.GetOrAddSection(section).GetOrAddPair(name.ToUTF8()).SetValue(value.ToUTF8());
  mSettingsFile.Keep(mConfig, section, name.ToUTF8());
  mSettingsUnwritten = true;
  return result;
}

bool LSRV_Server::TakeSettingsUnwritten() {
  LSRV_RequireHeld(mLock, "a change of the settings is taken without the server lock");
  const bool unwritten = mSettingsUnwritten;
  mSettingsUnwritten = false;
  return unwritten;
}

void LSRV_Server::WriteSettingsFile() {
  LSRV_RequireNotHeld(mLock, "the configuration file is written under the server lock");
  LSRV_RequireNotHeld(GetKernelMutex(), "the configuration file is written under the kernel lock");
  mSettingsFile.Write();
}
