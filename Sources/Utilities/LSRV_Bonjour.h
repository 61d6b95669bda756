// DNS-SD (Bonjour) announcement of the server's open ports.
//
// The DNS-SD client library is loaded at run time, never linked: when it (or one
// of the four functions used here) is missing, every DNS-SD call fails with
// kDNSServiceErr_Unknown (-65537), each registration logs its failure and the
// server runs without Bonjour.
//
// Each successful registration is served by one Bonjour thread. The thread waits
// with poll() on the registration's socket and on a process-wide wake-up of its
// own, and hands the daemon's answers to the library, which calls
// BonjourRegisterReply on that thread. Withdrawing the registrations requests a
// stop, wakes every thread, waits until all of them have ended and only then
// deallocates the references, so no thread ever touches a deallocated reference.
//
// Nothing here takes the kernel lock or the server lock; the loader has an
// innermost mutex of its own, held only while the function table is read. The
// only other lock a Bonjour thread takes is inside the log set-up hook (the
// server's ApplyLogSettings, which takes the log lock), which it calls before
// anything else.
#pragma once

#include <dns_sd.h>

#include <ace/Thread_Manager.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// The DNS-SD library

// File name of the DNS-SD library loaded by default (Debian's avahi compatibility
// library), and the environment variable whose value, when set, replaces it.
extern const char* const kBonjourLibraryName;  // "libdns_sd.so.1"
extern const char* const kBonjourLibraryEnv;   // "LSRV_DNSSD_LIBRARY"

// Chooses the library that the next DNS-SD call loads: a file name as dlopen takes
// it; null goes back to the environment variable, else kBonjourLibraryName. The
// library loaded so far is forgotten (it stays mapped). Call it only while no
// registration exists (before a start, or in tests). Thread safe.
void SetBonjourLibraryName(const char* name);

// True when the DNS-SD library and its four functions could be loaded; loads the
// library on first use. Thread safe.
bool BonjourLibraryAvailable();

// ---------------------------------------------------------------------------
// The Bonjour thread and the register-reply callback

// Applies the server's log outputs and priority mask to the calling thread; ACE
// keeps them per thread. The server installs a function that calls its
// ApplyLogSettings (which takes the log lock). Null: the thread keeps the log
// settings it inherited. Thread safe; set it before the first registration.
using BonjourLogSetup = void (*)();
void SetBonjourLogSetup(BonjourLogSetup setup);

// The DNSServiceRegisterReply given to every registration (no context). Logs
//   error 0:      "Bonjour service registered as <name>.<type><domain>" (trace),
//   error -65548: "Name in use, please choose another <name>.<type><domain>" (error),
//   other:        "Error <code>" (error).
// Changes no state. Runs on the registration's Bonjour thread, inside
// DNSServiceProcessResult.
void DNSSD_API BonjourRegisterReply(DNSServiceRef reference, DNSServiceFlags flags,
                                    DNSServiceErrorType errorCode, const char* name,
                                    const char* serviceType, const char* domain,
                                    void* context);

// Thread body; the argument is the registration's DNSServiceRef, which the thread
// only uses, never deallocates. Calls the log set-up hook first, then until a stop
// is requested (tested before the first wait and after every wake-up) waits for
// the reference's socket and processes one result. An interrupted wait (EINTR) is
// retried. Ends after one error line when the socket fails ("Bonjour thread error
// <errno>"; a reference without a socket counts as EBADF) or when processing
// fails ("Bonjour thread error returned <code>"); ends without a line on a stop.
// Returns 0.
ACE_THR_FUNC_RETURN BonjourThread(void* reference);

// ---------------------------------------------------------------------------
// The server's registrations

// One DNS-SD registration per open port of the server, each with its Bonjour
// thread on the thread manager that this object owns (not ACE's process thread
// manager, so the server's wait for its pool threads never waits for them).
//
// Not thread safe: the server calls it under the server lock, one call at a time,
// from the thread that starts, restarts or stops the server. It never takes the
// kernel lock or the server lock; the only lock it takes is the loader's own
// innermost mutex, held while it reads the library's function table.
class LSRV_Bonjour_Registrations {
 public:
  // The port kinds, in the order in which they are registered.
  enum Kind { kPlain = 0, kSSL = 1, kHTTP = 2 };

  // Runs `wait` with the server lock released completely and takes the lock again
  // to the same depth afterwards. Withdraw needs it because a Bonjour thread that
  // is just starting waits for the server lock in the log set-up hook.
  using UnlockedWait = std::function<void(const std::function<void()>& wait)>;

  LSRV_Bonjour_Registrations();
  // Withdraws what is still registered (waiting for the threads directly).
  ~LSRV_Bonjour_Registrations();
  LSRV_Bonjour_Registrations(const LSRV_Bonjour_Registrations&) = delete;
  LSRV_Bonjour_Registrations& operator=(const LSRV_Bonjour_Registrations&) = delete;

  // "_" + protocolName + "._tcp", "-ssl._tcp" or "-http._tcp".
  static std::string ServiceType(const std::string& protocolName, Kind kind);

  // Registers each of the three ports that is not 0, in the order plain, SSL,
  // HTTP: DNSServiceRegister with no flags, all interfaces, the service name
  // (empty: the daemon uses the computer's name), the kind's service type, the
  // default domain and host, the port in network byte order, no TXT record,
  // BonjourRegisterReply and no context. A failure logs "ERROR: Cannot initialize
  // bonjour service (error code <code>)" at error level and the next port is
  // tried; a success starts the registration's Bonjour thread. Clears the stop
  // request first. Registrations still held from an earlier call are withdrawn
  // first (without UnlockedWait: call Withdraw at every stop and restart).
  // Called by the server's open with the server lock held (BonjourEnable on).
  void RegisterPorts(const std::string& serviceName, const std::string& protocolName,
                     uint16_t plainPort, uint16_t sslPort, uint16_t httpPort);

  // Requests the stop, wakes every Bonjour thread, waits until all have ended
  // (through `unlocked` when given, else directly), then deallocates every
  // reference and logs "Bonjour service unregistered" at trace level. Does
  // nothing, and logs nothing, when no registration is held. Called by the
  // server's clean-up at every stop and restart, with the server lock held.
  void Withdraw(const UnlockedWait& unlocked = nullptr);

  // Number of registrations held (successful DNSServiceRegister calls).
  size_t Registrations() const { return references_.size(); }

 private:
  void Register(const std::string& serviceName, const std::string& serviceType, uint16_t port);

  ACE_Thread_Manager threads_;
  std::vector<DNSServiceRef> references_;
};
