// A DNS-SD library stand-in for the life-cycle tests. The server registers its
// ports while it is still starting (after its listeners opened, before it
// runs); the registration of the plain port here connects to that port as a
// client would, checks that no greeting arrives while the server is not yet
// running, and leaves the socket's number in LIFECYCLE_EARLY_FD. Every
// registration then fails, so the server starts no Bonjour thread.
#include <arpa/inet.h>
#include <dns_sd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" {

DNSServiceErrorType DNSSD_API DNSServiceRegister(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                                 const char* regtype, const char*, const char*, uint16_t port,
                                                 uint16_t, const void*, DNSServiceRegisterReply, void*) {
  if (std::string(regtype).find("-") != std::string::npos) return kDNSServiceErr_Unknown;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = port;  // already in network byte order
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    setenv("LIFECYCLE_EARLY_FD", "-1", 1);
    return kDNSServiceErr_Unknown;
  }
  pollfd p{fd, POLLIN, 0};
  // Nothing may arrive while the server starts.
  const bool greetedEarly = poll(&p, 1, 300) > 0;
  setenv("LIFECYCLE_EARLY_FD", std::to_string(fd).c_str(), 1);
  setenv("LIFECYCLE_EARLY_GREETED", greetedEarly ? "1" : "0", 1);
  return kDNSServiceErr_Unknown;
}

int DNSSD_API DNSServiceRefSockFD(DNSServiceRef) { return -1; }
DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef) { return kDNSServiceErr_Unknown; }
void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef) {}

}  // extern "C"
