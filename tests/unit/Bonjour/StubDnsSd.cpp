// A stand-in DNS-SD client library: the four calls the server uses, answering as
// the test configured, and counting what the caller did with its references.
#include "StubDnsSd.h"

#include <dns_sd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct _DNSServiceRef_t {
  int fds[2] = {-1, -1};  // fds[0] is what DNSServiceRefSockFD hands out
  bool deallocated = false;
  std::string name;
  std::string type;
  DNSServiceRegisterReply callback = nullptr;
  void* context = nullptr;
};

namespace {

std::mutex gLock;
StubDnsSdConfig gConfig = {0, 0, 0, kStubNoAnswer};
StubStats gStats;
StubObserver gObserver = nullptr;
// Deallocated references are kept until the next reset, so a late use is
// counted instead of touching freed memory.
std::vector<std::unique_ptr<_DNSServiceRef_t>> gReferences;

void CloseAll(_DNSServiceRef_t& r) {
  for (int& fd : r.fds) {
    if (fd >= 0) close(fd);
    // Marking the slot as closed makes a second call harmless. Deallocation and the next reset
    // both close the same reference, and by then the number may belong to another file.
    fd = -1;
  }
}

// A UDP socket connected to a port that nobody listens on, after one datagram:
// the ICMP answer leaves ECONNREFUSED pending on it.
int SocketWithPendingError() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  // The address has port 0, so bind picks a free port and getsockname writes the chosen one back
  // for the connect below.
  socklen_t length = sizeof address;
  if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (probe >= 0) close(probe);
    return -1;
  }
  close(probe);  // its port is now closed
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  // The socket has to be connected: Linux reports the ICMP refusal of a datagram only to a
  // connected UDP socket.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, "x", 1, 0) != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sets up the descriptors for one mode. On failure some may already be open, and the caller closes
// them. A mode outside the enum fails as well.
bool MakeSocket(_DNSServiceRef_t& r, int mode) {
  switch (mode) {
    case kStubAnswerWaiting:
      return socketpair(AF_UNIX, SOCK_STREAM, 0, r.fds) == 0 && write(r.fds[1], "a", 1) == 1;
    case kStubNoAnswer:
      return socketpair(AF_UNIX, SOCK_STREAM, 0, r.fds) == 0;
    case kStubNoSocket:
      return true;
    case kStubPendingError:
      r.fds[0] = SocketWithPendingError();
      return r.fds[0] >= 0;
  }
  return false;
}

void CopyText(char (&to)[64], const char* from) {
  // strncpy writes no final NUL when the source fills the space, so at most 63 bytes are copied
  // and the last one is set by hand.
  std::strncpy(to, from ? from : "", sizeof to - 1);
  to[sizeof to - 1] = '\0';
}

}  // namespace

extern "C" {

DNSServiceErrorType DNSSD_API DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                 uint32_t interfaceIndex, const char* name,
                                                 const char* regtype, const char* domain,
                                                 const char* host, uint16_t port,
                                                 uint16_t txtLen, const void* txtRecord,
                                                 DNSServiceRegisterReply callBack,
                                                 void* context) {
  std::lock_guard<std::mutex> guard(gLock);
  // A configured failure leaves *sdRef untouched and counts nothing, so the statistics cover
  // successful calls only.
  if (gConfig.registerResult != 0) return gConfig.registerResult;
  auto r = std::make_unique<_DNSServiceRef_t>();
  if (!MakeSocket(*r, gConfig.socketMode)) {
    CloseAll(*r);
    return kDNSServiceErr_Unknown;
  }
  // Plays the daemon that fills in the computer's name for a null or empty one. The statistics
  // below keep the name as the caller passed it.
  r->name = name && *name ? name : "StubHost";
  r->type = regtype ? regtype : "";
  r->callback = callBack;
  r->context = context;
  // From the ninth registration on the arguments are dropped, but the count still rises, so it can
  // exceed the array's size.
  if (gStats.registrations < kStubMaxRegistrations) {
    StubRegistration& s = gStats.registration[gStats.registrations];
    CopyText(s.name, name);
    s.nameIsNull = name == nullptr;
    CopyText(s.type, regtype);
    s.flags = flags;
    s.interfaceIndex = interfaceIndex;
    s.domainIsNull = domain == nullptr;
    s.hostIsNull = host == nullptr;
    s.portNetworkOrder = port;
    s.txtLength = txtLen;
    s.txtIsNull = txtRecord == nullptr;
    s.callback = reinterpret_cast<const void*>(callBack);
    s.context = context;
  }
  ++gStats.registrations;
  *sdRef = r.get();
  // The object stays at its heap address when the pointer moves, so the handle given to the caller
  // remains valid. The position in this vector is the index that StubDnsSdAnswer takes.
  gReferences.push_back(std::move(r));
  return kDNSServiceErr_NoError;
}

int DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef) {
  std::lock_guard<std::mutex> guard(gLock);
  if (sdRef->deallocated) {
    ++gStats.usesAfterDeallocation;
    return -1;
  }
  return sdRef->fds[0];
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef) {
  DNSServiceRegisterReply callback;
  std::string name, type;
  void* context;
  int replyError, result;
  {
    // Everything the callback needs is copied under the lock, and the callback runs after its
    // release. gLock is not recursive, so a callback that called back into this library would
    // otherwise deadlock.
    std::lock_guard<std::mutex> guard(gLock);
    ++gStats.processCalls;
    if (sdRef->deallocated) {
      ++gStats.usesAfterDeallocation;
      return kDNSServiceErr_BadReference;
    }
    char answer;
    // Takes one answer byte, and blocks if none has arrived yet. With no socket or with a pending
    // error the read fails, and the callback is not called.
    if (read(sdRef->fds[0], &answer, 1) != 1) return kDNSServiceErr_Unknown;
    callback = sdRef->callback;
    name = sdRef->name;
    type = sdRef->type + ".";  // daemons report the type with its final dot
    context = sdRef->context;
    replyError = gConfig.replyError;
    result = gConfig.processResult;
  }
  if (callback) callback(sdRef, 0, replyError, name.c_str(), type.c_str(), "local.", context);
  return result;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  StubObserver observer;
  {
    std::lock_guard<std::mutex> guard(gLock);
    observer = gObserver;
  }
  // Runs without the lock so that the observer may read the statistics. It also runs for a
  // repeated deallocation, before that is counted as a late use.
  if (observer) observer();
  std::lock_guard<std::mutex> guard(gLock);
  if (sdRef->deallocated) {
    ++gStats.usesAfterDeallocation;
    return;
  }
  sdRef->deallocated = true;
  CloseAll(*sdRef);
  ++gStats.deallocations;
}

void StubDnsSdReset(const StubDnsSdConfig* config) {
  std::lock_guard<std::mutex> guard(gLock);
  // The references do not close their sockets when destroyed, so this comes before the clear.
  // Handles from before the reset dangle afterwards, so no thread may still be using one.
  for (auto& r : gReferences) CloseAll(*r);
  gReferences.clear();
  gConfig = *config;
  gStats = StubStats();
  // The observer is dropped too, so a test installs it after the reset.
  gObserver = nullptr;
}

void StubDnsSdStats(StubStats* stats) {
  std::lock_guard<std::mutex> guard(gLock);
  *stats = gStats;
}

void StubDnsSdOnDeallocate(StubObserver observer) {
  std::lock_guard<std::mutex> guard(gLock);
  gObserver = observer;
}

int StubDnsSdAnswer(int index) {
  std::lock_guard<std::mutex> guard(gLock);
  if (index < 0 || index >= static_cast<int>(gReferences.size())) return -1;
  _DNSServiceRef_t& r = *gReferences[index];
  // fds[1] is -1 in the modes without a socket pair and after deallocation, so those answer -1 as
  // well.
  return r.fds[1] >= 0 && write(r.fds[1], "a", 1) == 1 ? 0 : -1;
}

}  // extern "C"
