#include "Utilities/LSRV_Bonjour.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Thread_Mutex.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "LNETW_Trace.h"

const char* const kBonjourLibraryName = "libdns_sd.so.1";
const char* const kBonjourLibraryEnv = "LSRV_DNSSD_LIBRARY";

namespace {

// ---------------------------------------------------------------------------
// The library, loaded once per chosen name.

using RegisterFn = DNSServiceErrorType(DNSSD_API*)(DNSServiceRef*, DNSServiceFlags, uint32_t,
                                                    const char*, const char*, const char*,
                                                    const char*, uint16_t, uint16_t,
                                                    const void*, DNSServiceRegisterReply,
                                                    void*);
using SockFDFn = int(DNSSD_API*)(DNSServiceRef);
using ProcessResultFn = DNSServiceErrorType(DNSSD_API*)(DNSServiceRef);
using DeallocateFn = void(DNSSD_API*)(DNSServiceRef);

// All four or none: a library that lacks one of them counts as missing.
struct DnsSdFunctions {
  RegisterFn Register = nullptr;
  SockFDFn RefSockFD = nullptr;
  ProcessResultFn ProcessResult = nullptr;
  DeallocateFn RefDeallocate = nullptr;
};

class DnsSdLibrary {
 public:
  // A copy of the function table; all null when the library is missing.
  // Takes the library's own mutex (innermost; held only here).
  DnsSdFunctions Functions() {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, lock_, DnsSdFunctions());
    if (!tried_) {
      tried_ = true;
      functions_ = Load(ChosenName());
    }
    return functions_;
  }

  void SetName(const char* name) {
    ACE_GUARD(ACE_Thread_Mutex, guard, lock_);
    name_ = name ? name : "";
    tried_ = false;
    functions_ = DnsSdFunctions();
  }

 private:
  std::string ChosenName() const {
    if (!name_.empty()) return name_;
    const char* env = std::getenv(kBonjourLibraryEnv);
    return env && *env ? env : kBonjourLibraryName;
  }

  // The handle is never closed: a reference made by the library may outlive a
  // change of the chosen name in a careless caller, and unmapping buys nothing.
  static DnsSdFunctions Load(const std::string& name) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return DnsSdFunctions();
    DnsSdFunctions f;
    f.Register = reinterpret_cast<RegisterFn>(dlsym(handle, "DNSServiceRegister"));
    f.RefSockFD = reinterpret_cast<SockFDFn>(dlsym(handle, "DNSServiceRefSockFD"));
    f.ProcessResult = reinterpret_cast<ProcessResultFn>(dlsym(handle, "DNSServiceProcessResult"));
    f.RefDeallocate = reinterpret_cast<DeallocateFn>(dlsym(handle, "DNSServiceRefDeallocate"));
    if (!f.Register || !f.RefSockFD || !f.ProcessResult || !f.RefDeallocate) return DnsSdFunctions();
    return f;
  }

  ACE_Thread_Mutex lock_;
  bool tried_ = false;
  std::string name_;
  DnsSdFunctions functions_;
};

DnsSdLibrary& Library() {
  static DnsSdLibrary library;
  return library;
}

// The four calls; without the library each fails as DNS-SD itself would
// answer an unknown failure.
DNSServiceErrorType CallRegister(DNSServiceRef* reference, const char* name, const char* type,
                                 uint16_t portInNetworkOrder) {
  const DnsSdFunctions f = Library().Functions();
  if (!f.Register) return kDNSServiceErr_Unknown;
  return f.Register(reference, 0, 0, name, type, nullptr, nullptr, portInNetworkOrder, 0,
                    nullptr, BonjourRegisterReply, nullptr);
}

int CallRefSockFD(DNSServiceRef reference) {
  const DnsSdFunctions f = Library().Functions();
  return reference && f.RefSockFD ? f.RefSockFD(reference) : -1;
}

DNSServiceErrorType CallProcessResult(DNSServiceRef reference) {
  const DnsSdFunctions f = Library().Functions();
  return reference && f.ProcessResult ? f.ProcessResult(reference) : kDNSServiceErr_Unknown;
}

void CallRefDeallocate(DNSServiceRef reference) {
  const DnsSdFunctions f = Library().Functions();
  if (reference && f.RefDeallocate) f.RefDeallocate(reference);
}

// ---------------------------------------------------------------------------
// The stop request: a flag, and an eventfd that every Bonjour thread polls
// beside its socket. Nobody reads the eventfd while a stop is requested, so one
// write keeps it readable and wakes every thread, present and starting.
struct StopRequest {
  std::atomic<bool> requested{false};
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // lives as long as the process
};

StopRequest& Stop() {
  static StopRequest stop;
  return stop;
}

void RequestStop() {
  StopRequest& stop = Stop();
  stop.requested.store(true);
  const uint64_t one = 1;
  if (stop.wakeFd >= 0) (void)!write(stop.wakeFd, &one, sizeof one);
}

// Only while no Bonjour thread exists: a thread would otherwise see a stale wake-up.
void ClearStop() {
  StopRequest& stop = Stop();
  stop.requested.store(false);
  uint64_t count = 0;
  if (stop.wakeFd >= 0) (void)!read(stop.wakeFd, &count, sizeof count);
}

std::atomic<BonjourLogSetup> gLogSetup{nullptr};

// Without a wake-up descriptor (eventfd failed) the wait is bounded, so that the
// stop flag is still seen.
constexpr int kWaitWithoutWakeUpMs = 1000;

// The pending error of a socket that poll reported with POLLERR.
int SocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error != 0 ? error : EIO;
}

}  // namespace

void SetBonjourLibraryName(const char* name) { Library().SetName(name); }

bool BonjourLibraryAvailable() { return Library().Functions().Register != nullptr; }

void SetBonjourLogSetup(BonjourLogSetup setup) { gLogSetup.store(setup); }

void DNSSD_API BonjourRegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType errorCode,
                                    const char* name, const char* serviceType,
                                    const char* domain, void*) {
  if (errorCode == kDNSServiceErr_NoError || errorCode == kDNSServiceErr_NameConflict) {
    const std::string full = drel::wire::LogText(std::string(name ? name : "") + "." +
                                                 (serviceType ? serviceType : "") + (domain ? domain : ""));
    if (errorCode == kDNSServiceErr_NoError)
      drel::wire::LogLine(LM_TRACE, "Bonjour service registered as %s", full.c_str());
    else
      drel::wire::LogLine(LM_ERROR, "Name in use, please choose another %s", full.c_str());
    return;
  }
  drel::wire::LogLine(LM_ERROR, "Error %d", static_cast<int>(errorCode));
}

ACE_THR_FUNC_RETURN BonjourThread(void* argument) {
  if (const BonjourLogSetup setup = gLogSetup.load()) setup();

  DNSServiceRef reference = static_cast<DNSServiceRef>(argument);
  const StopRequest& stop = Stop();
  const int fd = CallRefSockFD(reference);

  while (!stop.requested.load()) {
    // poll ignores a negative descriptor and would wait for the wake-up alone;
    // a reference without a socket is a socket failure.
    if (fd < 0) {
      drel::wire::LogLine(LM_ERROR, "Bonjour thread error %d", EBADF);
      break;
    }
    pollfd waitSet[2] = {{fd, POLLIN, 0}, {stop.wakeFd, POLLIN, 0}};
    const nfds_t count = stop.wakeFd >= 0 ? 2 : 1;
    const int ready = poll(waitSet, count, stop.wakeFd >= 0 ? -1 : kWaitWithoutWakeUpMs);
    if (ready < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      drel::wire::LogLine(LM_ERROR, "Bonjour thread error %d", error);
      break;
    }
    if (ready == 0 || (count == 2 && waitSet[1].revents != 0)) continue;  // the loop tests the stop

    const short events = waitSet[0].revents;
    int socketError = 0;
    if (events & POLLNVAL)
      socketError = EBADF;
    else if ((events & POLLERR) && !(events & POLLIN))
      socketError = SocketError(fd);
    if (socketError != 0) {
      drel::wire::LogLine(LM_ERROR, "Bonjour thread error %d", socketError);
      break;
    }
    // Readable or hung up: the library reads the answer (or the end of the
    // daemon's connection) and reports what it found.
    const DNSServiceErrorType result = CallProcessResult(reference);
    if (result != kDNSServiceErr_NoError) {
      drel::wire::LogLine(LM_ERROR, "Bonjour thread error returned %d", static_cast<int>(result));
      break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------

LSRV_Bonjour_Registrations::LSRV_Bonjour_Registrations() = default;

LSRV_Bonjour_Registrations::~LSRV_Bonjour_Registrations() { Withdraw(); }

std::string LSRV_Bonjour_Registrations::ServiceType(const std::string& protocolName, Kind kind) {
  static const char* const kSuffixes[] = {"._tcp", "-ssl._tcp", "-http._tcp"};  // by Kind
  return "_" + protocolName + kSuffixes[kind];
}

void LSRV_Bonjour_Registrations::RegisterPorts(const std::string& serviceName,
                                               const std::string& protocolName,
                                               uint16_t plainPort, uint16_t sslPort,
                                               uint16_t httpPort) {
  Withdraw();
  ClearStop();  // no Bonjour thread exists here
  const struct {
    Kind kind;
    uint16_t port;
  } ports[] = {{kPlain, plainPort}, {kSSL, sslPort}, {kHTTP, httpPort}};
  for (const auto& p : ports)
    if (p.port != 0) Register(serviceName, ServiceType(protocolName, p.kind), p.port);
}

void LSRV_Bonjour_Registrations::Register(const std::string& serviceName,
                                          const std::string& serviceType, uint16_t port) {
  DNSServiceRef reference = nullptr;
  // An empty name goes as null: both mean "the computer's name" to Apple's
  // library, but avahi's compatibility library refuses "" with BadParam.
  const DNSServiceErrorType error =
      CallRegister(&reference, serviceName.empty() ? nullptr : serviceName.c_str(),
                   serviceType.c_str(), htons(port));
  if (error != kDNSServiceErr_NoError) {
    // %d, not %ld: ACE reads "%l" as the line number.
    drel::wire::LogLine(LM_ERROR, "ERROR: Cannot initialize bonjour service (error code %d)", static_cast<int>(error));
    return;
  }
  // Held from here on, thread or not: the registration stays until Withdraw.
  references_.push_back(reference);
  if (threads_.spawn(BonjourThread, reference, THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED) == -1)
    drel::wire::LogLine(LM_ERROR, "ERROR: Cannot start the Bonjour thread: %m");
}

void LSRV_Bonjour_Registrations::Withdraw(const UnlockedWait& unlocked) {
  if (references_.empty()) return;
  RequestStop();
  // Joinable threads: the wait returns only when every thread has really ended,
  // so no thread can still be using a reference deallocated below.
  const std::function<void()> join = [this] { threads_.wait(); };
  if (unlocked)
    unlocked(join);
  else
    join();
  for (DNSServiceRef reference : references_) CallRefDeallocate(reference);
  references_.clear();
  drel::wire::LogLine(LM_TRACE, "Bonjour service unregistered");
}
