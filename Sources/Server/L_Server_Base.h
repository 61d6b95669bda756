// L_Server_Base: framework base of the server object.
//
// Holds the settings every server has (ports, backlog, log outputs, verbose
// level, name, configuration) and the server lock, and runs Start as a template
// method over the virtual hooks below.
//
// Locks: the server lock (recursive) guards everything here and in the derived
// classes but the log's state (its file, its output flags, the verbose level), which the
// log lock guards: every thread the server starts applies the log settings first, and so
// needs no other lock. Order across the system: session lock, server lock, kernel lock,
// log lock; none of the server's locks is taken while the log lock is held.
#pragma once
#include "Server/LSRV_Locks.h"

#include <fstream>
#include <string>

#include "LShared/Location.h"
#include "LShared/String.h"
#include "Server/L_Config.h"
#include "Server/LSRV_I_Server.h"

// Log output flags.
enum : drel::luint32 {
  kLogToConsole = 0x01,
  kLogToFile = 0x04,
  kLogToSysLog = 0x80,
};

// ACE priority mask of a verbose level (levels above 4 count as 4):
// 0 0x482, 1 0x4A2, 2 0x4A6, 3 0x4B6, 4 0x4BE.
drel::luint32 PriorityMaskForVerboseLevel(drel::luint16 level);

class L_Server_Base : public LSRV_I_Server {
 public:
  L_Server_Base(drel::luint16 port, drel::luint16 backlog);
  ~L_Server_Base() override;

  // Requires the server lock (the reactor server's Start takes it). LoadConfig, ParseArgs
  // (no arguments), OpenLogFile, Open, BeginServing; a failed step, or an exception from
  // one, runs Stop and gives -1.
  int Start() override LSRV_REQUIRES(mLock);
  // Base bodies: apply the calling thread's log settings; return 0.
  int Wait(unsigned int seconds) override;
  int Stop() override;
  int Restart() override;
  int CancelConnection(unsigned int connectionId) override;
  void SetName(const char* name) override;

  // Opens the process's log file once ("<name>_<time stamp>.log" in the logs
  // folder, whatever LogToFile says), then applies the log settings to the
  // calling thread. The start calls it. Requires the server lock (the logs folder is
  // a setting); takes the log lock.
  void OpenLogFile() LSRV_REQUIRES(mLock);
  // Reads "<name>.ini" (writing the default file first when it cannot be
  // opened) and applies it. Returns 0 in every case. Requires the server lock.
  virtual int LoadConfig() LSRV_REQUIRES(mLock);
  // Applies the keys of config to the server. Requires the server lock.
  virtual int ApplyConfig(Util::L_Config& config) LSRV_REQUIRES(mLock) = 0;
  // Writes the default configuration text to fileName; 0.
  virtual int WriteDefaultConfig(const std::string& fileName) { return 0; }
  // Options "p:b:v:t:" (-p port, -b backlog, -v verbose level); always 0.
  virtual int ParseArgs(int argc, char** argv);
  // The start's work after the configuration and the log file. Requires the server lock.
  virtual int Open() LSRV_REQUIRES(mLock) { return 0; }
  // The start's last step: the server runs, and the threads whose work must not begin
  // before the start has ended start (their first step, the log settings, waits for no
  // lock). Requires the server lock.
  virtual int BeginServing() LSRV_REQUIRES(mLock) { return 0; }
  // Prints the usage text and ends the process with exit code 1.
  virtual void Usage();

  // Applies the log outputs, then the priority mask, to the calling thread's
  // ACE log object (ACE keeps the outputs per thread): every thread the server starts
  // calls it first. Each takes the log lock, and no other.
  void ApplyLogSettings() LSRV_EXCLUDES(mLogLock);
  void ApplyLogOutputs() LSRV_EXCLUDES(mLogLock);
  void ApplyVerboseLevel() LSRV_EXCLUDES(mLogLock);

  // Setters with the configuration's clamps. The log's take the log lock. A verbose level
  // above 4 gives 4; 3 and 4 set the warnings bit.
  void put_VerboseLevel(drel::luint16 level) LSRV_EXCLUDES(mLogLock);
  void put_LogFlag(drel::luint32 flag, bool on) LSRV_EXCLUDES(mLogLock);
  void put_Backlog(drel::luint16 backlog);  // 5 to 100
  void put_Port(drel::luint16 port) { PORT = port; }
  void put_PortSSL(drel::luint16 port) { PORT_SSL = port; }
  void put_PortHTTP(drel::luint16 port) { PORT_HTTP = port; }
  void put_PortSNMP(drel::luint16 port) { PORT_SNMP = port; }
  void put_UseDNS(bool on) { mUseDNS = on; }
  void put_LogConnectionTraffic(bool on) { mLogConnectionTraffic = on; }

  drel::luint16 get_Port() const { return PORT; }
  drel::luint16 get_PortSSL() const { return PORT_SSL; }
  drel::luint16 get_PortHTTP() const { return PORT_HTTP; }
  drel::luint16 get_PortSNMP() const { return PORT_SNMP; }
  drel::luint16 get_Backlog() const { return BACKLOG; }
  // Take the log lock.
  drel::luint16 get_VerboseLevel() const LSRV_EXCLUDES(mLogLock);
  drel::luint32 get_LogFlags() const LSRV_EXCLUDES(mLogLock);
  bool get_UseDNS() const { return mUseDNS; }
  bool get_LogConnectionTraffic() const { return mLogConnectionTraffic; }
  const drel::String& get_Name() const { return mName; }
  // "<name>.ini" in the working folder.
  std::string get_ConfigFileName() const;
  // The full path of the process's log file (empty before OpenLogFile). Takes the log lock.
  std::string get_LogFilePath() const LSRV_EXCLUDES(mLogLock);
  Util::L_Config& get_Config() { return mConfig; }
  LSRV_Lock& get_ServerLock() LSRV_RETURN_CAPABILITY(mLock) { return mLock; }

  // The folder of the log files: "llogs" beside the application here;
  // LSRV_Server takes LogFilesLocation. Computed at each use; a new reference.
  virtual drel::smart_ptr<drel::I_Location> GetLogsCatalogLocation();

 protected:
  // The two halves of ApplyLogSettings, for a caller that holds the log lock.
  void ApplyLogOutputsLocked() LSRV_REQUIRES(mLogLock);
  void ApplyVerboseLevelLocked() LSRV_REQUIRES(mLogLock);
  // Releases every level of the server lock this thread holds; returns the count.
  int ReleaseServerLockCompletely();
  void ReacquireServerLock(int levels);

  LSRV_Lock mLock;
  // The log lock: innermost, held only while the log's state is read or applied.
  mutable LSRV_Lock mLogLock;
  drel::luint16 PORT;
  drel::luint16 PORT_SSL = 15434;
  drel::luint16 PORT_HTTP = 0;
  drel::luint16 PORT_SNMP = 15161;
  drel::luint16 BACKLOG;
  drel::luint16 VERBOSELEVEL LSRV_GUARDED_BY(mLogLock) = 2;
  drel::luint32 mLogFlags LSRV_GUARDED_BY(mLogLock) = kLogToConsole | kLogToFile;
  Util::L_Config mConfig;
  // Opened under the log lock; ACE writes each line to it under a lock of its own.
  std::ofstream mLogFile LSRV_GUARDED_BY(mLogLock);
  std::string mLogFilePath LSRV_GUARDED_BY(mLogLock);
  bool mUseDNS = false;
  drel::String mName;
  bool mLogConnectionTraffic = false;
};
