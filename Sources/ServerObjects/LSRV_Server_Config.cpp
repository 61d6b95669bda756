// The configuration keys of the server, their clamps and defaults, and the
// generated default file.
#include <ace/Guard_T.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Server/LSRV_Server.h"

using drel::luint16;
using drel::luint32;

namespace {

// Numbers are read as atol reads them: leading blanks, a sign, digits; no digits give 0.
long Number(const std::string& v) { return std::atol(v.c_str()); }
bool Bool(const std::string& v) { return Number(v) != 0; }
// Ports and other 16-bit settings take the low 16 bits.
luint16 Low16(const std::string& v) { return luint16(Number(v)); }
luint32 Low32(const std::string& v) { return luint32(Number(v)); }
drel::String Text(const std::string& v) { return drel::String(v); }

// In the order ApplyConfig applies them; within a section the order matters
// (MaxClientTimeout comes before the two keys it sets, so they win).
const std::vector<LSRV_ConfigKey> kConfigKeys = {
    {"GENERAL", "HostingMode", [](LSRV_Server& s, const std::string& v) { s.put_HostingMode(Bool(v)); }},
    {"GENERAL", "SystemCatalog", [](LSRV_Server& s, const std::string& v) { s.put_SystemCatalog(Text(v)); }},
    {"GENERAL", "SystemBackupCatalog",
     [](LSRV_Server& s, const std::string& v) { s.put_SystemBackupCatalog(Text(v)); }},
    {"GENERAL", "SystemProjectCatalog",
     [](LSRV_Server& s, const std::string& v) { s.put_SystemProjectCatalog(Text(v)); }},
    {"GENERAL", "UseOldPasswords", [](LSRV_Server& s, const std::string& v) { s.put_UseOldPasswords(Bool(v)); }},
    {"GENERAL", "FlushEachDataChanges",
     [](LSRV_Server& s, const std::string& v) { s.put_FlushEachDataChanges(Bool(v)); }},
    {"GENERAL", "PrivilegesEnable", [](LSRV_Server& s, const std::string& v) { s.put_PrivilegesEnable(Bool(v)); }},
    {"GENERAL", "Port", [](LSRV_Server& s, const std::string& v) { s.put_Port(Low16(v)); }},
    {"GENERAL", "DisableDNS", [](LSRV_Server& s, const std::string& v) { s.put_UseDNS(Number(v) == 0); }},
    {"GENERAL", "Backlog", [](LSRV_Server& s, const std::string& v) { s.put_Backlog(Low16(v)); }},
    {"GENERAL", "Threads", [](LSRV_Server& s, const std::string& v) { s.put_Threads(Low32(v)); }},
    {"GENERAL", "MaxClientTimeout",
     [](LSRV_Server& s, const std::string& v) {
       s.put_MaxIdleClientTimeout(Low32(v));
       s.put_MaxExecutionClientTimeout(Low32(v));
     }},
    {"GENERAL", "MaxIdleClientTimeout",
     [](LSRV_Server& s, const std::string& v) { s.put_MaxIdleClientTimeout(Low32(v)); }},
    {"GENERAL", "MaxExecutionClientTimeout",
     [](LSRV_Server& s, const std::string& v) { s.put_MaxExecutionClientTimeout(Low32(v)); }},
    {"GENERAL", "MaxTransferTimeout",
     [](LSRV_Server& s, const std::string& v) { s.put_MaxTransferTimeout(Low32(v)); }},
    {"GENERAL", "DefaultAdminName", [](LSRV_Server& s, const std::string& v) { s.put_DefaultAdminName(Text(v)); }},
    {"GENERAL", "DefaultAdminPassword",
     [](LSRV_Server& s, const std::string& v) { s.put_DefaultAdminPassword(Text(v)); }},
    {"HTTP", "Port_HTTP", [](LSRV_Server& s, const std::string& v) { s.put_PortHTTP(Low16(v)); }},
    {"SSL", "Port_SSL", [](LSRV_Server& s, const std::string& v) { s.put_PortSSL(Low16(v)); }},
    {"SSL", "SSL_Certificate", [](LSRV_Server& s, const std::string& v) { s.put_SSLCertificate(Text(v)); }},
    {"SSL", "SSL_PrivateKey", [](LSRV_Server& s, const std::string& v) { s.put_SSLPrivateKey(Text(v)); }},
    {"SNMP", "Port_SNMP", [](LSRV_Server& s, const std::string& v) { s.put_PortSNMP(Low16(v)); }},
    {"SNMP", "SNMP_ReadCommunity",
     [](LSRV_Server& s, const std::string& v) { s.put_SNMPReadCommunity(v); }},
    {"SNMP", "SNMP_WriteCommunity",
     [](LSRV_Server& s, const std::string& v) { s.put_SNMPWriteCommunity(v); }},
    {"BONJOUR", "BonjourEnable", [](LSRV_Server& s, const std::string& v) { s.put_BonjourEnable(Bool(v)); }},
    {"BONJOUR", "BonjourProtocolName",
     [](LSRV_Server& s, const std::string& v) { s.put_BonjourProtocolName(Text(v)); }},
    {"BONJOUR", "BonjourServiceName",
     [](LSRV_Server& s, const std::string& v) { s.put_BonjourServiceName(Text(v)); }},
    {"SCHEDULE", "ScheduleEnable", [](LSRV_Server& s, const std::string& v) { s.put_ScheduleEnable(Bool(v)); }},
    {"LKERNEL", "CacheSize", [](LSRV_Server& s, const std::string& v) { s.put_CacheSize(Low32(v)); }},
    {"LOGGING", "LogToConsole", [](LSRV_Server& s, const std::string& v) { s.put_LogFlag(kLogToConsole, Bool(v)); }},
    {"LOGGING", "LogToFile", [](LSRV_Server& s, const std::string& v) { s.put_LogFlag(kLogToFile, Bool(v)); }},
    {"LOGGING", "LogFilesLocation", [](LSRV_Server& s, const std::string& v) { s.put_LogFilesLocation(Text(v)); }},
    {"LOGGING", "LogToSysLog", [](LSRV_Server& s, const std::string& v) { s.put_LogFlag(kLogToSysLog, Bool(v)); }},
    {"LOGGING", "LogConnectionTraffic",
     [](LSRV_Server& s, const std::string& v) { s.put_LogConnectionTraffic(Bool(v)); }},
    {"LOGGING", "VerboseLevel", [](LSRV_Server& s, const std::string& v) { s.put_VerboseLevel(Low16(v)); }},
};

std::string UpperCase(const char* s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return r;
}

const char kDefaultConfigText[] = R"(; Automatically generated Lorandel Server configuration file
; You can find the description of all possible parameters in this INI file here

[LOGGING]

; Enables logging to the console.
LogToConsole=1

; Enables logging to the file.
LogToFile=1

; Specifies file-log location.
LogFilesLocation=llogs

; Enables logging to the syslog.
LogToSysLog=0

; Specifies how many information produce into logs:
;   0 - display error messages only.
;   1 - display errors and warnings.
;   2 - display errors, warnings and debugging messages.
;   3 - display errors, warnings, debugging messages and command level tracing.
VerboseLevel=2

[LKERNEL]
; The size of database cache in MB.
CacheSize=10

[GENERAL]
; If 1 then disables DNS resolving. 0 - Enabled.
DisableDNS=1

; If 0 then lServer properties are changeable.
HostingMode=0

; Specifies the IDLE timeout in minutes for a client.
; On timeout LServer will disconnect that client.
; 0 - means infinite timeout.
MaxIdleClientTimeout=20

; Specifies the TRANSFER timeout in seconds for a client.
; 0 - means no timeout.
MaxTransferTimeout=20

; Non-secure port to listen. 0 - not listen.
Port=15432

; How many threads to have in pool. Range 1-N.
Threads=5

; The path, where projects are stored.
SystemProjectCatalog=projects

; The path, where sysdatabase are stored.
SystemCatalog=databases

; The full path, where backups are stored. (Folder must exist)
; param absence - means - clients may choose any folder on the server.
; SystemBackupCatalog=

; 1 - Allow to receive not-encrypted passwords.
; 0 - Reject connection with not-encrypted passwords.
UseOldPasswords=0

; 1 - Flush after any data modification.
; 0 - Default value - no flushing.
FlushEachDataChanges=0

; 1 - Check privileges.
; 0 - Default value - no privileges checks.
PrivilegesEnable=0

[HTTP]
; Port to listen HTTP protocol.
; 0 - do not use HTTP port.
Port_HTTP=0

[SSL]
; Secure port to listen by LServer.
; 0 - do not use a secure port.
Port_SSL=15434

; The path, where a certificate is stored.
SSL_Certificate=dummy.pem

; The path, where a private key is stored.
SSL_PrivateKey=key.pem

[SNMP]
; SNMP port to listen by LServer.
; 0 - do not use a SNMP port.
Port_SNMP=15161

[BONJOUR]
; 1 - Try to register in bonjour service.
; 0 - Do not try register.
BonjourEnable=1

; The protocol name of the LServer.
BonjourProtocolName=lorandel

; The service name of the LServer.
;BonjourServiceName=

[SCHEDULE]
; 1 - Run scheduler.
; 0 - No scheduler.
ScheduleEnable=0

)";

}  // namespace

const char* LSRV_Server::DefaultConfigText() { return kDefaultConfigText; }

const std::vector<LSRV_ConfigKey>& LSRV_Server::ConfigKeys() { return kConfigKeys; }

int LSRV_Server::ApplyConfig(Util::L_Config& config) {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mLock, 0);
  for (const LSRV_ConfigKey& row : kConfigKeys) {
    // A missing section is added in memory only; a missing key leaves its
    // setting as it is (a restart keeps the current value).
    Util::L_Config::Section& section = config.GetOrAddSection(row.section);
    if (const Util::L_Config::Pair* pair = section.FindPair(UpperCase(row.key))) row.apply(*this, pair->get_Value());
  }
  return 0;
}

int LSRV_Server::WriteDefaultConfig(const std::string& fileName) {
  // Through a temporary file and a rename: an existing file is never left
  // truncated. A file that cannot be written is not reported.
  Util::L_Config::WriteFileReplacing(fileName, kDefaultConfigText);
  return 0;
}

void LSRV_Server::put_CacheSize(luint32 megabytes) { mCacheSize = megabytes > 1024 ? 1024 : megabytes == 0 ? 1 : megabytes; }

void LSRV_Server::put_SystemBackupCatalog(const drel::String& s) {
  const std::string text = s.ToUTF8();
  mSystemBackupCatalog = (!text.empty() && text[0] == ';') ? drel::String() : s;
}
