// The table of the server's settings and the default configuration file made from it.
#include "ServerObjects/LSRV_Settings.h"

#include "ServerObjects/LSRV_Server.h"

using drel::luint16;
using drel::luint32;
using drel::String;
using Type = LSRV_SettingType;
using Use = LSRV_VariableUse;
using Form = LSRV_FileForm;

namespace {

// The number reader behind every flag and number row, so that a text means the same from the
// configuration file as from a variable change. The result is a plain long: nothing is clamped
// here, and On, Low16 or Low32 decide what becomes of it before the setter sees it.
long Number(const String& v) { return Util::L_Config::ReadNumber(v.ToUTF8()); }
// Any number but 0 is on, so a log output with the text "2" in the file is switched on. The same
// "2" in a variable change switches it off, since ApplyVariable passes "0" to a kLogOutput row for
// every text but exactly "1". Plain kFlag rows take the text as given both ways.
bool On(const String& v) { return Number(v) != 0; }
// Ports and other 16-bit settings take the low 16 bits.
luint16 Low16(const String& v) { return luint16(Number(v)); }
// The conversion wraps and does not fail: a Number of -1 becomes 4294967295. A range checked by
// the setter is therefore checked on the unsigned value, and -1 counts as very large, not as below
// the minimum.
luint32 Low32(const String& v) { return luint32(Number(v)); }

// The unsigned 64-bit parameter holds the 16-bit and 32-bit settings alike without loss. The
// getters pass what the server holds now, so that a reader of the variable sees the value after
// the cut or clamp, not the text that was sent.
std::string Decimal(drel::luint64 n) { return std::to_string(n); }
// The getters of the log outputs pass a masked bit, which turns into a bool on the way in:
// whatever the position of the bit, the answer is "1" and never the mask's number. It is also the
// one text that switches a log output on, so an answered value can be sent back unchanged.
std::string Flag(bool on) { return on ? "1" : "0"; }

// The comma runs the change first and then answers 1, the same answer ApplyVariable gives for a
// row without an applyNow. The three log outputs share this function, because put_LogFlag has
// already changed the one flag that differs.
int ApplyLogOutputs(LSRV_Server& s) { return s.ApplyLogOutputs(), 1; }
// Answers 0 where the other rows answer 1. SetVariable takes only -1 as a refusal, so the new
// level is still kept and written to the file. An applyNow that answered -1 would leave the server
// changed and the file without the change.
int ApplyVerboseLevel(LSRV_Server& s) { return s.ApplyVerboseLevel(), 0; }

// Shared range text of the three time-outs that can be switched off. It is words for the README
// only: the rows hand 0 to their setters like any other number.
const char kNoLimit[] = "0 = no limit";
// Shared range text of the port rows, which all go through Low16. For example 80000 gives 80000 -
// 65536 = 14464, and 65536 gives 0, which closes the port although the text was not "0".
const char kClosed[] = "0 = closed; the low 16 bits of a larger number";

// clang-format off
const LSRV_Setting kSettings[] = {
    {"LOGGING", "LogToConsole", Type::kLogOutput, "1", "", Use::kReadSet,
     "log to standard error (at run time only the text \"1\" switches it on)",
     Form::kKeyLine, "\n; Enables logging to the console.\n",
     [](LSRV_Server& s) { return Flag(s.get_LogFlags() & kLogToConsole); },
     [](LSRV_Server& s, const String& v) { s.put_LogFlag(kLogToConsole, On(v)); }, ApplyLogOutputs},
    {"LOGGING", "LogToFile", Type::kLogOutput, "1", "", Use::kReadSet,
     "log to the file (the file is created either way)",
     Form::kKeyLine, "; Enables logging to the file.\n",
     [](LSRV_Server& s) { return Flag(s.get_LogFlags() & kLogToFile); },
     [](LSRV_Server& s, const String& v) { s.put_LogFlag(kLogToFile, On(v)); }, ApplyLogOutputs},
    {"LOGGING", "LogFilesLocation", Type::kText, "llogs", "", Use::kReadSet,
     "folder of the log files (\"llogs\" is the folder beside the executable, created when missing; any other "
     "path must exist)",
     Form::kKeyLine, "; Specifies file-log location.\n",
     [](LSRV_Server& s) { return s.get_Settings().get_LogFilesLocation().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_LogFilesLocation(v); }, nullptr},
    {"LOGGING", "LogToSysLog", Type::kLogOutput, "0", "", Use::kReadSet, "log to the system log",
     Form::kKeyLine, "; Enables logging to the syslog.\n",
     [](LSRV_Server& s) { return Flag(s.get_LogFlags() & kLogToSysLog); },
     [](LSRV_Server& s, const String& v) { s.put_LogFlag(kLogToSysLog, On(v)); }, ApplyLogOutputs},
    {"LOGGING", "VerboseLevel", Type::kNumber, "2", "above 4 counts as 4", Use::kReadSet,
     "0 errors (and start/stop lines), 1 + warnings, 2 + debug, 3 + notice (command level), 4 + info (packet "
     "traces); a change applies at once",
     Form::kKeyLine,
     "; Specifies how many information produce into logs:\n"
     ";   0 - display error messages only.\n"
     ";   1 - display errors and warnings.\n"
     ";   2 - display errors, warnings and debugging messages.\n"
     ";   3 - display errors, warnings, debugging messages and command level tracing.\n",
     [](LSRV_Server& s) { return Decimal(s.get_VerboseLevel()); },
     [](LSRV_Server& s, const String& v) { s.put_VerboseLevel(Low16(v)); }, ApplyVerboseLevel},
    {"LOGGING", "LogConnectionTraffic", Type::kFlag, "0", "", Use::kSetOnly, "kept, no effect",
     Form::kAbsent, "",
     [](LSRV_Server& s) { return Flag(s.get_LogConnectionTraffic()); },
     [](LSRV_Server& s, const String& v) { s.put_LogConnectionTraffic(On(v)); }, nullptr},
    {"LKERNEL", "CacheSize", Type::kNumber, "10", "1 to 1024 (0 gives 1, compared unsigned)", Use::kReadSet,
     "kernel cache in MB",
     Form::kKeyLine, "; The size of database cache in MB.\n",
     [](LSRV_Server& s) { return Decimal(s.get_Settings().get_CacheSize()); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_CacheSize(Low32(v)); }, nullptr},
    {"GENERAL", "DisableDNS", Type::kFlag, "1", "", Use::kReadSet, "0 resolves peer host names for the log lines",
     Form::kKeyLine, "; If 1 then disables DNS resolving. 0 - Enabled.\n",
     [](LSRV_Server& s) { return Flag(!s.get_UseDNS()); },
     [](LSRV_Server& s, const String& v) { s.put_UseDNS(Number(v) == 0); }, nullptr},
    {"GENERAL", "HostingMode", Type::kFlag, "0", "", Use::kRefused,
     "1 refuses every run-time change of a setting (itself never changes at run time)",
     Form::kKeyLine, "; If 0 then lServer properties are changeable.\n",
     [](LSRV_Server& s) { return Flag(s.get_Settings().get_HostingMode()); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_HostingMode(On(v)); }, nullptr},
    {"GENERAL", "MaxClientTimeout", Type::kNumber, nullptr, "", Use::kReadSet,
     "sets both of the two below (either, when present, wins); read at run time, the idle time-out",
     Form::kAbsent, "",
     [](LSRV_Server& s) { return Decimal(s.get_MaxIdleClientTimeout()); },
     [](LSRV_Server& s, const String& v) {
       // This row must stay above the two rows it sets. With MaxClientTimeout=30 and
       // MaxExecutionClientTimeout=5 in the file, rows applied from the top give idle 30 and then
       // execution 30, which the later row turns into 5. Placed below them, it would overwrite
       // both. Its built-in value is null because it has no value of its own, only those of the
       // two others.
       s.put_MaxIdleClientTimeout(Low32(v));
       // The getter above answers the idle time-out alone, so a later change of only the execution
       // time-out does not show when this variable is read.
       s.put_MaxExecutionClientTimeout(Low32(v));
     }, nullptr},
    {"GENERAL", "MaxIdleClientTimeout", Type::kNumber, "20", kNoLimit, Use::kSetOnly,
     "minutes an idle connection is kept (checked every minute)",
     Form::kKeyLine,
     "; Specifies the IDLE timeout in minutes for a client.\n"
     "; On timeout LServer will disconnect that client.\n"
     "; 0 - means infinite timeout.\n",
     [](LSRV_Server& s) { return Decimal(s.get_MaxIdleClientTimeout()); },
     [](LSRV_Server& s, const String& v) { s.put_MaxIdleClientTimeout(Low32(v)); }, nullptr},
    {"GENERAL", "MaxExecutionClientTimeout", Type::kNumber, "0", kNoLimit, Use::kSetOnly,
     "minutes a statement may run (see \"What an OK reply promises\" for what 0 costs; 1 is recommended); also "
     "shortens the check interval",
     Form::kAbsent, "",
     [](LSRV_Server& s) { return Decimal(s.get_MaxExecutionClientTimeout()); },
     [](LSRV_Server& s, const String& v) { s.put_MaxExecutionClientTimeout(Low32(v)); }, nullptr},
    {"GENERAL", "MaxTransferTimeout", Type::kNumber, "20", kNoLimit, Use::kReadSet,
     "seconds a connection may wait for the next bytes of a packet it has begun (or of its TLS handshake, or the "
     "next chunk or acknowledgement of a file transfer), or keep replies waiting that the client does not read, "
     "before it is closed; also the time a new connection has to log in (30 seconds when this is 0)",
     Form::kKeyLine,
     "; Specifies the TRANSFER timeout in seconds for a client.\n"
     "; 0 - means no timeout.\n",
     [](LSRV_Server& s) { return Decimal(s.get_MaxTransferTimeout()); },
     [](LSRV_Server& s, const String& v) { s.put_MaxTransferTimeout(Low32(v)); }, nullptr},
    {"GENERAL", "Port", Type::kNumber, "15432", kClosed, Use::kReadSet, "plain port",
     Form::kKeyLine, "; Non-secure port to listen. 0 - not listen.\n",
     [](LSRV_Server& s) { return Decimal(s.get_Port()); },
     [](LSRV_Server& s, const String& v) { s.put_Port(Low16(v)); }, nullptr},
    {"GENERAL", "Threads", Type::kNumber, "5", "1 to 100", Use::kReadSet, "pool threads",
     Form::kKeyLine, "; How many threads to have in pool. Range 1-N.\n",
     [](LSRV_Server& s) { return Decimal(s.get_Threads()); },
     [](LSRV_Server& s, const String& v) { s.put_Threads(Low32(v)); }, nullptr},
    {"GENERAL", "Backlog", Type::kNumber, "20", "5 to 100, of the low 16 bits", Use::kReadSet,
     "listen queue of every port",
     Form::kAbsent, "",
     [](LSRV_Server& s) { return Decimal(s.get_Backlog()); },
     [](LSRV_Server& s, const String& v) { s.put_Backlog(Low16(v)); }, nullptr},
    {"GENERAL", "AdminReservedConnections", Type::kNumber, "10", "0 to 100 (above 100 gives 100)", Use::kReadSet,
     "connection slots kept back for administrators: the highest socket handles below the 1024 the server can "
     "serve, where a plain user's login gets the notice 0x82521 (\"Connections and their bounds\")",
     Form::kAbsent, "",
     [](LSRV_Server& s) { return Decimal(s.get_AdminReservedConnections()); },
     [](LSRV_Server& s, const String& v) { s.put_AdminReservedConnections(Low32(v)); }, nullptr},
    {"GENERAL", "SystemProjectCatalog", Type::kText, "projects", "", Use::kReadSet, "folder of the report projects",
     Form::kKeyLine, "; The path, where projects are stored.\n",
     [](LSRV_Server& s) { return s.get_Settings().get_SystemProjectCatalog().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_SystemProjectCatalog(v); }, nullptr},
    {"GENERAL", "SystemCatalog", Type::kText, "databases", "", Use::kReadSet,
     "folder of the system database and the databases",
     Form::kKeyLine, "; The path, where sysdatabase are stored.\n",
     [](LSRV_Server& s) { return s.get_Settings().get_SystemCatalog().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_SystemCatalog(v); }, nullptr},
    {"GENERAL", "SystemBackupCatalog", Type::kText, "", "a value that begins with ';' counts as empty",
     Use::kReadSet, "folder for backups",
     Form::kCommented,
     "; The full path, where backups are stored. (Folder must exist)\n"
     "; param absence - means - clients may choose any folder on the server.\n"
     "; SystemBackupCatalog=\n",
     [](LSRV_Server& s) { return s.get_Settings().get_SystemBackupCatalog().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_SystemBackupCatalog(v); }, nullptr},
    {"GENERAL", "UseOldPasswords", Type::kFlag, "0", "", Use::kReadSet,
     "accept logins that send the password in clear",
     Form::kKeyLine,
     "; 1 - Allow to receive not-encrypted passwords.\n"
     "; 0 - Reject connection with not-encrypted passwords.\n",
     [](LSRV_Server& s) { return Flag(s.get_Settings().get_UseOldPasswords()); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_UseOldPasswords(On(v)); }, nullptr},
    {"GENERAL", "FlushEachDataChanges", Type::kFlag, "0", "", Use::kReadSet,
     "flush (sync to the disk) after each data change",
     Form::kKeyLine,
     "; 1 - Flush after any data modification.\n"
     "; 0 - Default value - no flushing.\n",
     [](LSRV_Server& s) { return Flag(s.get_Settings().get_FlushEachDataChanges()); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_FlushEachDataChanges(On(v)); }, nullptr},
    {"GENERAL", "PrivilegesEnable", Type::kFlag, "0", "", Use::kReadSet, "check privileges",
     Form::kKeyLine,
     "; 1 - Check privileges.\n"
     "; 0 - Default value - no privileges checks.\n",
     [](LSRV_Server& s) { return Flag(s.get_Settings().get_PrivilegesEnable()); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_PrivilegesEnable(On(v)); }, nullptr},
    {"GENERAL", "DefaultAdminName", Type::kText, "zx", "", Use::kNone,
     "administrator made with a new system database; change it before the first start",
     Form::kAbsent, "",
     [](LSRV_Server& s) { return s.get_Settings().get_DefaultAdminName().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_DefaultAdminName(v); }, nullptr},
    {"GENERAL", "DefaultAdminPassword", Type::kText, "zx", "", Use::kNone,
     "that administrator's password; change it before the first start (never logged)",
     Form::kAbsent, "",
     [](LSRV_Server& s) { return s.get_Settings().get_DefaultAdminPassword().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_DefaultAdminPassword(v); }, nullptr},
    {"HTTP", "Port_HTTP", Type::kNumber, "0", kClosed, Use::kReadSet, "HTTP port",
     Form::kKeyLine,
     "; Port to listen HTTP protocol.\n"
     "; 0 - do not use HTTP port.\n",
     [](LSRV_Server& s) { return Decimal(s.get_PortHTTP()); },
     [](LSRV_Server& s, const String& v) { s.put_PortHTTP(Low16(v)); }, nullptr},
    {"SSL", "Port_SSL", Type::kNumber, "15434", kClosed, Use::kReadSet, "SSL port",
     Form::kKeyLine,
     "; Secure port to listen by LServer.\n"
     "; 0 - do not use a secure port.\n",
     [](LSRV_Server& s) { return Decimal(s.get_PortSSL()); },
     [](LSRV_Server& s, const String& v) { s.put_PortSSL(Low16(v)); }, nullptr},
    {"SSL", "SSL_Certificate", Type::kText, "dummy.pem", "", Use::kReadSet,
     "PEM file of the certificate, relative to the server's folder unless absolute; a start fails when it does "
     "not load or does not match the key",
     Form::kKeyLine, "; The path, where a certificate is stored.\n",
     [](LSRV_Server& s) { return s.get_SSLCertificate().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { s.put_SSLCertificate(v); }, nullptr},
    {"SSL", "SSL_PrivateKey", Type::kText, "key.pem", "", Use::kReadSet,
     "PEM file of the private key, read as the certificate is",
     Form::kKeyLine, "; The path, where a private key is stored.\n",
     [](LSRV_Server& s) { return s.get_SSLPrivateKey().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { s.put_SSLPrivateKey(v); }, nullptr},
    {"SNMP", "Port_SNMP", Type::kNumber, "15161", kClosed, Use::kReadSet, "SNMP agent (UDP)",
     Form::kKeyLine,
     "; SNMP port to listen by LServer.\n"
     "; 0 - do not use a SNMP port.\n",
     [](LSRV_Server& s) { return Decimal(s.get_PortSNMP()); },
     [](LSRV_Server& s, const String& v) { s.put_PortSNMP(Low16(v)); }, nullptr},
    {"SNMP", "SNMP_ReadCommunity", Type::kText, "tarnel", "", Use::kNone,
     "read community of the agent (never logged)",
     Form::kAbsent, "",
     nullptr,
     [](LSRV_Server& s, const String& v) { s.put_SNMPReadCommunity(v.ToUTF8()); }, nullptr},
    {"SNMP", "SNMP_WriteCommunity", Type::kText, "wendoxa", "", Use::kNone,
     "write community of the agent (never logged)",
     Form::kAbsent, "",
     nullptr,
     [](LSRV_Server& s, const String& v) { s.put_SNMPWriteCommunity(v.ToUTF8()); }, nullptr},
    {"BONJOUR", "BonjourEnable", Type::kFlag, "1", "", Use::kReadSet, "announce the open ports through DNS-SD",
     Form::kKeyLine,
     "; 1 - Try to register in bonjour service.\n"
     "; 0 - Do not try register.\n",
     [](LSRV_Server& s) { return Flag(s.get_Settings().get_BonjourEnable()); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_BonjourEnable(On(v)); }, nullptr},
    {"BONJOUR", "BonjourProtocolName", Type::kText, "lorandel", "", Use::kReadSet,
     "service types `_<name>._tcp`, `_<name>-ssl._tcp`, `_<name>-http._tcp`",
     Form::kKeyLine, "; The protocol name of the LServer.\n",
     [](LSRV_Server& s) { return s.get_Settings().get_BonjourProtocolName().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_BonjourProtocolName(v); }, nullptr},
    {"BONJOUR", "BonjourServiceName", Type::kText, "", "", Use::kReadSet,
     "service name (empty: the computer's name)",
     Form::kCommented,
     "; The service name of the LServer.\n"
     ";BonjourServiceName=\n",
     [](LSRV_Server& s) { return s.get_Settings().get_BonjourServiceName().ToUTF8(); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_BonjourServiceName(v); }, nullptr},
    {"SCHEDULE", "ScheduleEnable", Type::kFlag, "0", "", Use::kReadSet, "run the scheduler of SQL events",
     Form::kKeyLine,
     "; 1 - Run scheduler.\n"
     "; 0 - No scheduler.\n",
     [](LSRV_Server& s) { return Flag(s.get_Settings().get_ScheduleEnable()); },
     [](LSRV_Server& s, const String& v) { s.get_Settings().put_ScheduleEnable(On(v)); }, nullptr},
    // Variables that are no key of the file.
    {"", "Version", Type::kText, nullptr, "", Use::kReadOnly, "the server's version text",
     Form::kAbsent, "",
     [](LSRV_Server&) { return std::string(LSRV_Server::VersionText()); }, nullptr, nullptr},
    {"", "Kernel", Type::kText, nullptr, "", Use::kReadOnly, "the kernel's version text",
     Form::kAbsent, "",
     [](LSRV_Server&) { return std::string(LSRV_Server::KernelVersionText()); }, nullptr, nullptr},
};
// clang-format on

const char kPreamble[] =
    "; Automatically generated Lorandel Server configuration file\n"
    "; You can find the description of all possible parameters in this INI file here\n"
    "\n";

}  // namespace

// Every section named in the rows must be listed here, except the empty one of Version and Kernel,
// which are no keys of the file. The order is independent of the default file's:
// LSRV_DefaultConfigText follows the rows and starts with LOGGING, which is last here. The count 8
// is repeated in the header, and a new section has to raise both; with too few names the rest of
// the array would be null pointers.
const char* const kSettingSections[8] = {"GENERAL", "HTTP", "SSL", "SNMP", "BONJOUR", "SCHEDULE", "LKERNEL", "LOGGING"};

// Gives other files the way to walk the table, which is local to this one. The count is written
// without a test, so the caller must pass a valid pointer. The rows are constant and live as long
// as the program, so a row found may be kept, as FindVariable's callers do while they use its
// functions.
const LSRV_Setting* LSRV_Settings(size_t* count) {
  *count = sizeof kSettings / sizeof kSettings[0];
  return kSettings;
}

// Builds the text in one pass over the rows: a section line when the section changes, then the
// row's comment lines, its key line if it has one, and an empty line. The row
// MaxIdleClientTimeout, for example, gives its three comment lines, "MaxIdleClientTimeout=20" and
// an empty line. Nothing is written to disk here, and the server's current values play no part.
std::string LSRV_DefaultConfigText() {
  std::string text = kPreamble;
  // Starts as the empty name, which no written row has, so the first row always opens its section.
  // The variables with an empty section are kAbsent and never reach the comparison.
  const char* section = "";
  // The rows of one section must stand together. A row put among those of another section would
  // open its own section there and make the other's line appear a second time below it.
  for (const LSRV_Setting& row : kSettings) {
    // Skipped before the section test, so a section whose rows are all absent would get no line of
    // its own. The test also keeps the rows with a null built-in value (MaxClientTimeout, Version,
    // Kernel) away from the key line below, where a null pointer must not be appended to a string.
    // The administrator's and the SNMP communities' built-in values stay out of the file in the
    // same way.
    if (row.fileForm == Form::kAbsent) continue;
    // Compared as strings, because equal literals in different rows need not have the same
    // address; a comparison of the pointers could repeat a section line for every row.
    if (std::string(row.section) != section) {
      section = row.section;
      text += std::string("[") + section + "]\n";
    }
    // Taken as it stands, so each comment must end with a line break. Without it the key would be
    // joined to the comment's last line and be commented out with it. The first row also begins
    // with a line break, which puts an empty line under [LOGGING].
    text += row.fileComment;
    // A kCommented row adds no key line: its comment already shows the key behind a semicolon, so
    // the generated file sets no value for it. A kKeyLine row must have a built-in value that is
    // not null; an empty text would be accepted and give "key=".
    if (row.fileForm == Form::kKeyLine) text += std::string(row.key) + "=" + row.builtIn + "\n";
    // Written for kCommented rows as well, so the entries stay apart and the whole text ends with
    // an empty line.
    text += "\n";
  }
  return text;
}
