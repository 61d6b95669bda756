// The run-time configuration variables: the configuration keys read and changed by name
// while the server runs, and the write-back of a change into "<name>.ini".
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <string>

#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "Server/LSRV_Server.h"

using drel::luint16;
using drel::luint32;
using drel::String;

namespace {

// A number as the foundation reads it (0 when the text holds none).
drel::lint64 Number(const String& v) { return v.parseInt(); }
bool NotZero(const String& v) { return Number(v) != 0; }
luint16 Low16(const String& v) { return luint16(Number(v)); }
luint32 Low32(const String& v) { return luint32(Number(v)); }
// The log outputs are switched on by the exact text "1" only.
bool ExactlyOne(const String& v) { return v.ToUTF8() == "1"; }

std::string Decimal(drel::luint64 n) { return std::to_string(n); }
std::string Flag(bool on) { return on ? "1" : "0"; }

int SetLogFlag(LSRV_Server& s, luint32 flag, const String& v) {
  s.put_LogFlag(flag, ExactlyOne(v));
  s.ApplyLogOutputs();
  return 1;
}

// One variable: its name (upper case), the section a change is written into (empty: a
// change is never written), its reader (null: not answered) and its setter (null: not a
// settable name, answered -1). A setter answers what ApplyVariable returns.
struct VariableRow {
  const char* name;
  const char* section;
  std::string (*get)(LSRV_Server& s);
  int (*set)(LSRV_Server& s, const String& v);
};

const VariableRow kVariables[] = {
    {"BACKLOG", "GENERAL", [](LSRV_Server& s) { return Decimal(s.get_Backlog()); },
     [](LSRV_Server& s, const String& v) { return s.put_Backlog(Low16(v)), 1; }},
    {"BONJOURENABLE", "BONJOUR", [](LSRV_Server& s) { return Flag(s.get_BonjourEnable()); },
     [](LSRV_Server& s, const String& v) { return s.put_BonjourEnable(NotZero(v)), 1; }},
    {"BONJOURPROTOCOLNAME", "BONJOUR", [](LSRV_Server& s) { return s.get_BonjourProtocolName().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { return s.put_BonjourProtocolName(v), 1; }},
    {"BONJOURSERVICENAME", "BONJOUR", [](LSRV_Server& s) { return s.get_BonjourServiceName().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { return s.put_BonjourServiceName(v), 1; }},
    {"CACHESIZE", "LKERNEL", [](LSRV_Server& s) { return Decimal(s.get_CacheSize()); },
     [](LSRV_Server& s, const String& v) { return s.put_CacheSize(Low32(v)), 1; }},
    {"DISABLEDNS", "GENERAL", [](LSRV_Server& s) { return Flag(!s.get_UseDNS()); },
     [](LSRV_Server& s, const String& v) { return s.put_UseDNS(Number(v) == 0), 1; }},
    {"FLUSHEACHDATACHANGES", "GENERAL", [](LSRV_Server& s) { return Flag(s.get_FlushEachDataChanges()); },
     [](LSRV_Server& s, const String& v) { return s.put_FlushEachDataChanges(NotZero(v)), 1; }},
    {"HOSTINGMODE", "", [](LSRV_Server& s) { return Flag(s.get_HostingMode()); },
     [](LSRV_Server&, const String&) -> int { throw drel::xConnectionError(drel::kErrNotAllowed); }},
    {"KERNEL", "", [](LSRV_Server&) { return std::string(LSRV_Server::KernelVersionText()); }, nullptr},
    {"LOGCONNECTIONTRAFFIC", "LOGGING", nullptr, [](LSRV_Server&, const String&) { return 1; }},
    {"LOGFILESLOCATION", "LOGGING", [](LSRV_Server& s) { return s.get_LogFilesLocation().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { return s.put_LogFilesLocation(v), 1; }},
    {"LOGTOCONSOLE", "LOGGING", [](LSRV_Server& s) { return Flag(s.get_LogFlags() & kLogToConsole); },
     [](LSRV_Server& s, const String& v) { return SetLogFlag(s, kLogToConsole, v); }},
    {"LOGTOFILE", "LOGGING", [](LSRV_Server& s) { return Flag(s.get_LogFlags() & kLogToFile); },
     [](LSRV_Server& s, const String& v) { return SetLogFlag(s, kLogToFile, v); }},
    {"LOGTOSYSLOG", "LOGGING", [](LSRV_Server& s) { return Flag(s.get_LogFlags() & kLogToSysLog); },
     [](LSRV_Server& s, const String& v) { return SetLogFlag(s, kLogToSysLog, v); }},
    {"MAXCLIENTTIMEOUT", "GENERAL", [](LSRV_Server& s) { return Decimal(s.get_MaxIdleClientTimeout()); },
     [](LSRV_Server& s, const String& v) {
       s.put_MaxIdleClientTimeout(Low32(v));
       s.put_MaxExecutionClientTimeout(Low32(v));
       return 1;
     }},
    {"MAXEXECUTIONCLIENTTIMEOUT", "GENERAL", nullptr,
     [](LSRV_Server& s, const String& v) { return s.put_MaxExecutionClientTimeout(Low32(v)), 1; }},
    {"MAXIDLECLIENTTIMEOUT", "GENERAL", nullptr,
     [](LSRV_Server& s, const String& v) { return s.put_MaxIdleClientTimeout(Low32(v)), 1; }},
    {"MAXTRANSFERTIMEOUT", "GENERAL", [](LSRV_Server& s) { return Decimal(s.get_MaxTransferTimeout()); },
     [](LSRV_Server& s, const String& v) { return s.put_MaxTransferTimeout(Low32(v)), 1; }},
    {"PORT", "GENERAL", [](LSRV_Server& s) { return Decimal(s.get_Port()); },
     [](LSRV_Server& s, const String& v) { return s.put_Port(Low16(v)), 1; }},
    {"PORT_HTTP", "HTTP", [](LSRV_Server& s) { return Decimal(s.get_PortHTTP()); },
     [](LSRV_Server& s, const String& v) { return s.put_PortHTTP(Low16(v)), 1; }},
    {"PORT_SNMP", "SNMP", [](LSRV_Server& s) { return Decimal(s.get_PortSNMP()); },
     [](LSRV_Server& s, const String& v) { return s.put_PortSNMP(Low16(v)), 1; }},
    {"PORT_SSL", "SSL", [](LSRV_Server& s) { return Decimal(s.get_PortSSL()); },
     [](LSRV_Server& s, const String& v) { return s.put_PortSSL(Low16(v)), 1; }},
    {"PRIVILEGESENABLE", "GENERAL", [](LSRV_Server& s) { return Flag(s.get_PrivilegesEnable()); },
     [](LSRV_Server& s, const String& v) { return s.put_PrivilegesEnable(NotZero(v)), 1; }},
    {"SCHEDULEENABLE", "SCHEDULE", [](LSRV_Server& s) { return Flag(s.get_ScheduleEnable()); },
     [](LSRV_Server& s, const String& v) { return s.put_ScheduleEnable(NotZero(v)), 1; }},
    {"SSL_CERTIFICATE", "SSL", [](LSRV_Server& s) { return s.get_SSLCertificate().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { return s.put_SSLCertificate(v), 1; }},
    {"SSL_PRIVATEKEY", "SSL", [](LSRV_Server& s) { return s.get_SSLPrivateKey().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { return s.put_SSLPrivateKey(v), 1; }},
    {"SYSTEMBACKUPCATALOG", "GENERAL", [](LSRV_Server& s) { return s.get_SystemBackupCatalog().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { return s.put_SystemBackupCatalog(v), 1; }},
    {"SYSTEMCATALOG", "GENERAL", [](LSRV_Server& s) { return s.get_SystemCatalog().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { return s.put_SystemCatalog(v), 1; }},
    {"SYSTEMPROJECTCATALOG", "GENERAL", [](LSRV_Server& s) { return s.get_SystemProjectCatalog().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { return s.put_SystemProjectCatalog(v), 1; }},
    {"THREADS", "GENERAL", [](LSRV_Server& s) { return Decimal(s.get_Threads()); },
     [](LSRV_Server& s, const String& v) { return s.put_Threads(Low32(v)), 1; }},
    {"USEOLDPASSWORDS", "GENERAL", [](LSRV_Server& s) { return Flag(s.get_UseOldPasswords()); },
     [](LSRV_Server& s, const String& v) { return s.put_UseOldPasswords(NotZero(v)), 1; }},
    {"VERBOSELEVEL", "LOGGING", [](LSRV_Server& s) { return Decimal(s.get_VerboseLevel()); },
     [](LSRV_Server& s, const String& v) {
       s.put_VerboseLevel(Low16(v));
       s.ApplyVerboseLevel();
       return 0;
     }},
    {"VERSION", "", [](LSRV_Server&) { return std::string(LSRV_Server::VersionText()); }, nullptr},
};

// The row of a name, compared without regard to letter case; null for none.
const VariableRow* FindVariable(const String& name) {
  if (name.isEmpty()) return nullptr;
  for (const VariableRow& row : kVariables)
    if (name.EqualsNoCase(String(row.name))) return &row;
  return nullptr;
}

// The row of an upper-case name, matched exactly.
const VariableRow* FindVariableExact(const String& name) {
  const std::string text = name.ToUTF8();
  for (const VariableRow& row : kVariables)
    if (text == row.name) return &row;
  return nullptr;
}

}  // namespace

bool LSRV_Server::GetVariable(const String& name, String& value) {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mLock, false);
  const VariableRow* row = FindVariable(name);
  if (row == nullptr || row->get == nullptr) return false;
  value = String::FromUTF8(row->get(*this));
  return true;
}

String LSRV_Server::get_VariableSection(const String& name) {
  const VariableRow* row = FindVariable(name);
  return row ? String(row->section) : String();
}

int LSRV_Server::ApplyVariable(const String& name, const String& value) {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mLock, -1);
  if (mHostingMode) throw drel::xConnectionError(drel::kErrNotAllowed);
  const VariableRow* row = FindVariableExact(name);
  if (row == nullptr || row->set == nullptr) return -1;
  // The value is written into the configuration file as given: a line break would end
  // the key's line there and let the rest of the value add keys or sections of its own.
  const std::u16string units = value.ToUTF16();
  if (units.find_first_of(u"\r\n") != std::u16string::npos || units.find(u'\0') != std::u16string::npos)
    throw drel::xConnectionError(drel::kErrWrongParameter, name);
  return row->set(*this, value);
}

int LSRV_Server::SetVariable(const String& name, const String& value) {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mLock, -1);
  const int result = ApplyVariable(name, value);
  if (result == -1) return -1;
  // The file is read again; the sections already held keep their content as it is in
  // memory, earlier changes included. The key is written as the variable's name.
  mConfig.Load();
  Util::L_Config::Section& section = mConfig.GetOrAddSection(get_VariableSection(name).ToUTF8());
  section.GetOrAddPair(name.ToUTF8()).SetValue(value.ToUTF8());
  // A file that cannot be read again or rewritten keeps the change in memory only.
  if (!mConfig.Save())
    ACE_DEBUG((LM_WARNING,
               ACE_TEXT("%D (TID %t): WARNING: the configuration file '%s' could not be written: %s changed in memory only\n"),
               drel::wire::LogText(get_ConfigFileName()).c_str(), drel::wire::LogText(name).c_str()));
  return result;
}
