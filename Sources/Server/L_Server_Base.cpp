#include "Server/L_Server_Base.h"

#include <ace/Get_Opt.h>
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_stdlib.h>

#include <cstdio>
#include <cstdlib>

#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "LShared/Location.h"
#include "LShared/Startup.h"

using drel::luint16;
using drel::luint32;

namespace {

// Verbose level -> ACE priority mask. Trace (0x002), error (0x080) and
// emergency (0x400) are always on.
const luint32 kPriorityMasks[] = {
    0x482,  // 0: trace, error, emergency
    0x4A2,  // 1: and warning
    0x4A6,  // 2: and debug
    0x4B6,  // 3: and notice
    0x4BE,  // 4: and info
};

}  // namespace

luint32 PriorityMaskForVerboseLevel(luint16 level) { return kPriorityMasks[level > 4 ? 4 : level]; }

LSRV_I_Server::LSRV_I_Server() = default;
LSRV_I_Server::LSRV_I_Server(const LSRV_I_Server&) = default;
LSRV_I_Server& LSRV_I_Server::operator=(const LSRV_I_Server&) = default;
LSRV_I_Server::~LSRV_I_Server() = default;

L_Server_Base::L_Server_Base(luint16 port, luint16 backlog)
    : PORT(port), BACKLOG(backlog), mConfig('\n', std::string()) {}

L_Server_Base::~L_Server_Base() {
  // Threads that still point at the stream must not write to a closed file.
  ACE_LOG_MSG->msg_ostream(nullptr, false);
}

int L_Server_Base::Start() {
  try {
    if (LoadConfig() == -1 || ParseArgs(0, nullptr) == -1) {
      Stop();
      return -1;
    }
    OpenLogFile();
    if (Open() == -1 || BeginServing() == -1) {
      Stop();
      return -1;
    }
    return 0;
  } catch (const drel::xException& e) {
    // A kernel or system-database exception fails the start like a failed step.
    drel::wire::LogLine(LM_ERROR, "ERROR: %s", drel::wire::LogText(e.get_ErrorString()).c_str());
    Stop();
    return -1;
  } catch (...) {
    drel::wire::LogLine(LM_ERROR, "ERROR: the start failed");
    Stop();
    return -1;
  }
}

int L_Server_Base::Wait(unsigned int) {
  ApplyLogSettings();
  return 0;
}

int L_Server_Base::Stop() {
  ApplyLogSettings();
  return 0;
}

int L_Server_Base::Restart() {
  ApplyLogSettings();
  return 0;
}

int L_Server_Base::CancelConnection(unsigned int) {
  ApplyLogSettings();
  return 0;
}

drel::smart_ptr<drel::I_Location> L_Server_Base::GetLogsCatalogLocation() {
  return drel::I_Disk_Location::GetAppLocation()->get_ChildLocation(drel::String("llogs"));
}

void L_Server_Base::SetName(const char* name) { mName = drel::String(name ? name : ""); }

std::string L_Server_Base::get_ConfigFileName() const { return std::string(mName.ToUTF8()) + ".ini"; }

void L_Server_Base::OpenLogFile() {
  LSRV_RequireHeld(mLock, "the log file is opened without the server lock");
  bool open = false;
  {
    LSRV_Guard logLock(mLogLock);
    open = mLogFile.is_open();
  }
  // The folder is a setting, read under the server lock, not the log lock. Only the start
  // opens the file, under the server lock: nobody opens it meanwhile.
  std::string path;
  if (!open) {
    drel::smart_ptr<drel::I_Location> folder = GetLogsCatalogLocation();
    const drel::String fileName = mName + drel::String("_") + drel::GetLogTimeStamp(true) + drel::String(".log");
    path = folder ? folder->get_ChildLocation(fileName)->get_Path().ToUTF8() : fileName.ToUTF8();
  }
  LSRV_Guard logLock(mLogLock);
  if (!open) {
    // A failed open leaves the stream failed; the other outputs still work.
    mLogFile.open(path, std::ios::out | std::ios::trunc);
    if (mLogFile.is_open()) {
      // Every line reaches the file at once (another process may be reading it,
      // and nothing is lost when the process ends abruptly).
      mLogFile << std::unitbuf;
      mLogFilePath = path;
    }
  }
  ApplyLogOutputsLocked();
  ApplyVerboseLevelLocked();
}

void L_Server_Base::ApplyLogSettings() {
  LSRV_Guard logLock(mLogLock);
  ApplyLogOutputsLocked();
  ApplyVerboseLevelLocked();
}

void L_Server_Base::ApplyLogOutputs() {
  LSRV_Guard logLock(mLogLock);
  ApplyLogOutputsLocked();
}

void L_Server_Base::ApplyVerboseLevel() {
  LSRV_Guard logLock(mLogLock);
  ApplyVerboseLevelLocked();
}

void L_Server_Base::ApplyLogOutputsLocked() {
  ACE_Log_Msg* log = ACE_LOG_MSG;
  if (mLogFlags & kLogToSysLog) log->open(mName.ToUTF8().c_str(), ACE_Log_Msg::SYSLOG);
  if (mLogFlags & kLogToFile) {
    if (mLogFile.is_open() && mLogFile.good()) log->msg_ostream(&mLogFile, false);
    log->set_flags(ACE_Log_Msg::OSTREAM);
  } else {
    log->clr_flags(ACE_Log_Msg::OSTREAM);
  }
  if (mLogFlags & kLogToConsole)
    log->set_flags(ACE_Log_Msg::STDERR);
  else
    log->clr_flags(ACE_Log_Msg::STDERR);
}

void L_Server_Base::ApplyVerboseLevelLocked() {
  ACE_LOG_MSG->priority_mask(PriorityMaskForVerboseLevel(VERBOSELEVEL), ACE_Log_Msg::PROCESS);
}

void L_Server_Base::put_VerboseLevel(luint16 level) {
  LSRV_Guard logLock(mLogLock);
  VERBOSELEVEL = level > 4 ? 4 : level;
  if (VERBOSELEVEL > 2)
    drel::gWarningsMode |= 1u;
  else
    drel::gWarningsMode &= ~1u;
}

void L_Server_Base::put_LogFlag(luint32 flag, bool on) {
  LSRV_Guard logLock(mLogLock);
  mLogFlags = on ? (mLogFlags | flag) : (mLogFlags & ~flag);
}

luint16 L_Server_Base::get_VerboseLevel() const {
  LSRV_Guard logLock(mLogLock);
  return VERBOSELEVEL;
}

luint32 L_Server_Base::get_LogFlags() const {
  LSRV_Guard logLock(mLogLock);
  return mLogFlags;
}

std::string L_Server_Base::get_LogFilePath() const {
  LSRV_Guard logLock(mLogLock);
  return mLogFilePath;
}

void L_Server_Base::put_Backlog(luint16 backlog) { BACKLOG = backlog < 5 ? 5 : backlog > 100 ? 100 : backlog; }

int L_Server_Base::LoadConfig() {
  const std::string fileName = get_ConfigFileName();
  if (mConfig.Load(fileName)) return ApplyConfig(mConfig);
  // Neither readable nor writable: the built-in values stay in force.
  if (WriteDefaultConfig(fileName) != -1 && mConfig.Load(fileName)) ApplyConfig(mConfig);
  return 0;
}

int L_Server_Base::ParseArgs(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return 0;
  ACE_Get_Opt options(argc, argv, ACE_TEXT("p:b:v:t:"), 1, 0, ACE_Get_Opt::PERMUTE_ARGS);
  for (int c; (c = options()) != -1;) {
    const char* arg = options.opt_arg();
    switch (c) {
      case 'p':
        PORT = luint16(Util::L_Config::ReadNumber(arg));
        break;
      case 'b':
        put_Backlog(luint16(Util::L_Config::ReadNumber(arg)));
        break;
      case 'v':
        put_VerboseLevel(luint16(Util::L_Config::ReadNumber(arg)));
        break;
      default:  // -t and unknown options are accepted and ignored
        break;
    }
  }
  return 0;
}

void L_Server_Base::Usage() {
  std::printf(
      "usage: \n\t[-p (port number - default 15432)] \n\t[-b (backlog value) - default 5] \n\t[-v (verbose "
      "level) - default 2]\n");
  std::exit(1);
}

int L_Server_Base::ReleaseServerLockCompletely() { return mLock.ReleaseCompletely(); }

void L_Server_Base::ReacquireServerLock(int levels) { mLock.Reacquire(levels); }
