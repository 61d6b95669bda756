// Control of the stand-in DNS-SD library that the Bonjour tests load in place of
// the real one. The test reaches these functions through dlopen/dlsym of the
// same file, so that it never links the stand-in's DNS-SD symbols itself.
#pragma once

#include <stdint.h>

extern "C" {

// What the socket of a new reference looks like.
enum StubSocketMode {
  kStubAnswerWaiting = 0,  // a socket pair with one answer ready to read
  kStubNoAnswer = 1,       // a socket pair that stays silent until StubDnsSdAnswer
  kStubNoSocket = 2,       // DNSServiceRefSockFD answers -1
  kStubPendingError = 3,   // a UDP socket with a pending error (ECONNREFUSED)
};

struct StubDnsSdConfig {
  int registerResult;  // DNSServiceRegister's result; not 0: no reference is made
  int replyError;      // error code handed to the reply callback
  int processResult;   // DNSServiceProcessResult's result, after the callback
  int socketMode;      // StubSocketMode
};

// The arguments of one successful DNSServiceRegister.
struct StubRegistration {
  char name[64];
  int nameIsNull;
  char type[64];
  uint32_t flags;
  uint32_t interfaceIndex;
  int domainIsNull;
  int hostIsNull;
  uint16_t portNetworkOrder;
  uint16_t txtLength;
  int txtIsNull;
  const void* callback;
  const void* context;
};

enum { kStubMaxRegistrations = 8 };

struct StubStats {
  int registrations;
  StubRegistration registration[kStubMaxRegistrations];
  int processCalls;
  int deallocations;
  int usesAfterDeallocation;  // SockFD, ProcessResult or Deallocate on a deallocated reference
};

typedef void (*StubObserver)(void);

typedef void (*StubDnsSdResetFn)(const StubDnsSdConfig*);
typedef void (*StubDnsSdStatsFn)(StubStats*);
typedef void (*StubDnsSdOnDeallocateFn)(StubObserver);
typedef int (*StubDnsSdAnswerFn)(int);

// Forgets every reference and count and takes the new configuration.
void StubDnsSdReset(const StubDnsSdConfig* config);
void StubDnsSdStats(StubStats* stats);
// Called inside every DNSServiceRefDeallocate, before the reference is released.
void StubDnsSdOnDeallocate(StubObserver observer);
// Makes the socket of the index-th registration readable; 0 on success.
int StubDnsSdAnswer(int index);
}
