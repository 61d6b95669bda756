// The Bonjour registrations, threads and reply callback over a stand-in DNS-SD
// library loaded in place of the real one.
#include "BonjourTestSupport.h"
#include "StubDnsSd.h"
#include "Utilities/LSRV_Bonjour.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace bonjour_test;

namespace {

// The stand-in's control functions, reached through the same handle the loader
// gets (dlopen of one path returns one library).
struct Stub {
  // These stay null when the library cannot be opened or a symbol is not found in it.
  StubDnsSdResetFn reset = nullptr;
  StubDnsSdStatsFn stats = nullptr;
  StubDnsSdOnDeallocateFn onDeallocate = nullptr;
  StubDnsSdAnswerFn answer = nullptr;

  static Stub& Get() {
    static Stub stub = [] {
      Stub s;
      void* handle = dlopen(STUB_DNSSD_PATH, RTLD_NOW | RTLD_LOCAL);
      if (!handle) return s;
      s.reset = reinterpret_cast<StubDnsSdResetFn>(dlsym(handle, "StubDnsSdReset"));
      s.stats = reinterpret_cast<StubDnsSdStatsFn>(dlsym(handle, "StubDnsSdStats"));
      s.onDeallocate = reinterpret_cast<StubDnsSdOnDeallocateFn>(dlsym(handle, "StubDnsSdOnDeallocate"));
      s.answer = reinterpret_cast<StubDnsSdAnswerFn>(dlsym(handle, "StubDnsSdAnswer"));
      return s;
    }();
    return stub;
  }
};

// The most Bonjour threads seen running inside any DNSServiceRefDeallocate.
std::atomic<int> gRunningAtDeallocation{0};
// Raises the maximum without a lock. With seen at 0 and running at 2, the exchange stores 2; had
// another thread stored 3 meanwhile, the failed exchange loads 3 into seen and the loop ends,
// since 2 is not greater.
void OnDeallocate() {
  const int running = Running();
  int seen = gRunningAtDeallocation.load();
  while (running > seen && !gRunningAtDeallocation.compare_exchange_weak(seen, running)) {
  }
}

// Priority and text are compared together. A withdrawal logs this once, however many registrations
// it ends: the case with three open ports expects a single line.
const Line kUnregistered{LM_TRACE, "Bonjour service unregistered\n"};

class BonjourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes first because Configure calls through these pointers; a fatal failure in SetUp
    // also keeps the test's body from running.
    ASSERT_NE(Stub::Get().reset, nullptr) << dlerror();
    SetBonjourLibraryName(STUB_DNSSD_PATH);
    SetBonjourLogSetup(&TestLogSetup);
    CaptureThisThread();
    Configure(0, 0, 0, kStubNoAnswer);
  }

  // Begins a new round, also in the middle of a test: counts start from zero again, which is why
  // the restart test expects one deallocation after its second round and not two. Call it only
  // while no Bonjour thread runs, or that thread's lines and records would mix with the new
  // round's.
  void Configure(int registerResult, int replyError, int processResult, int socketMode) {
    const StubDnsSdConfig config = {registerResult, replyError, processResult, socketMode};
    Stub::Get().reset(&config);
    Stub::Get().onDeallocate(&OnDeallocate);
    Log().Clear();
    ResetThreads();
    gRunningAtDeallocation = 0;
  }

  static StubStats Stats() {
    StubStats stats;
    Stub::Get().stats(&stats);
    return stats;
  }

  // After a withdrawal: every reference deallocated once, each only after every
  // Bonjour thread had ended, and none used afterwards.
  static void ExpectWithdrawn(int registrations) {
    const StubStats stats = Stats();
    EXPECT_EQ(stats.deallocations, registrations);
    EXPECT_EQ(stats.usesAfterDeallocation, 0);
    // The hook keeps the highest count seen, so zero here covers every deallocation of the round
    // and not just the last one.
    EXPECT_EQ(gRunningAtDeallocation.load(), 0);
    EXPECT_EQ(Running(), 0);
  }
};

// --- Registration of the open ports --------------------------------------

struct PortsCase {
  const char* label;
  const char* serviceName;  // "" lets the daemon choose (passed as null)
  // A port of 0 is not open and must give no registration: 0, 15434, 0 expects the SSL entry
  // alone.
  uint16_t plain, ssl, http;
  // The test compares by index, so the entries must stand in the order plain, SSL, HTTP.
  std::vector<std::pair<std::string, uint16_t>> expected;  // service type and port, in order
  // GoogleTest finds this by argument-dependent lookup and prints the label for a failed case
  // instead of the struct's raw bytes.
  friend void PrintTo(const PortsCase& c, std::ostream* os) { *os << c.label; }
};

class BonjourPortsTest : public BonjourTest, public ::testing::WithParamInterface<PortsCase> {};

TEST_P(BonjourPortsTest, RegistersEachOpenPortWithItsTypeAndOneThreadEach) {
  const PortsCase& c = GetParam();
  {
    LSRV_Bonjour_Registrations registrations;
    registrations.RegisterPorts(c.serviceName, "lorandel", c.plain, c.ssl, c.http);
    const int n = static_cast<int>(c.expected.size());
    EXPECT_EQ(registrations.Registrations(), c.expected.size());
    ASSERT_TRUE(WaitRunning(n));

    const StubStats stats = Stats();
    // Fatal on a mismatch, because the loop below indexes both the records and the expected
    // entries up to n.
    ASSERT_EQ(stats.registrations, n);
    for (int i = 0; i < n; ++i) {
      const StubRegistration& r = stats.registration[i];
      SCOPED_TRACE(r.type);
      EXPECT_EQ(r.type, c.expected[i].first);
      // The port is handed over in network byte order: 15432 is 0x3C48, which a little-endian
      // machine holds as 0x483C, or 18492, until ntohs turns it back.
      EXPECT_EQ(ntohs(r.portNetworkOrder), c.expected[i].second);
      EXPECT_STREQ(r.name, c.serviceName);
      // For an empty service name the line above expects an empty text in the record, so only this
      // flag tells a null name from an empty string.
      EXPECT_EQ(r.nameIsNull, !*c.serviceName);
      EXPECT_EQ(r.flags, 0u);
      EXPECT_EQ(r.interfaceIndex, 0u);
      EXPECT_TRUE(r.domainIsNull);
      EXPECT_TRUE(r.hostIsNull);
      EXPECT_EQ(r.txtLength, 0);
      EXPECT_EQ(r.callback, reinterpret_cast<const void*>(&BonjourRegisterReply));
      EXPECT_EQ(r.context, nullptr);
    }

    std::lock_guard<std::recursive_mutex> server(ServerLock());  // as the server's clean-up
    // The callback gives the lock up just for the wait, since a thread still in its log set-up
    // needs it to get on and end. It takes the lock back before returning, because the guard above
    // unlocks it at the end of the block.
    registrations.Withdraw([](const std::function<void()>& wait) {
      ServerLock().unlock();
      wait();
      ServerLock().lock();
    });
    EXPECT_EQ(registrations.Registrations(), 0u);
    ExpectWithdrawn(n);
  }
  // Only the unregistration line, and only when something was registered.
  const std::vector<Line> expected =
      c.expected.empty() ? std::vector<Line>{} : std::vector<Line>{kUnregistered};
  // Read after the registrations object is gone, so a second unregistration line from its
  // destructor would fail the comparison too.
  EXPECT_EQ(Log().Lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, BonjourPortsTest,
    ::testing::Values(
        PortsCase{"PlainAndHttp", "Lorandel Test", 15432, 0, 8080,
                  {{"_lorandel._tcp", 15432}, {"_lorandel-http._tcp", 8080}}},
        PortsCase{"AllThreeWithTheComputersName", "", 15432, 15434, 8080,
                  {{"_lorandel._tcp", 15432}, {"_lorandel-ssl._tcp", 15434},
                   {"_lorandel-http._tcp", 8080}}},
        PortsCase{"SslOnly", "Lorandel Test", 0, 15434, 0, {{"_lorandel-ssl._tcp", 15434}}},
        PortsCase{"NoneOpen", "", 0, 0, 0, {}}),
    [](const ::testing::TestParamInfo<PortsCase>& info) { return std::string(info.param.label); });

// --- What the daemon answers, and how the thread ends ----------------------

struct OutcomeCase {
  const char* label;
  int replyError;
  int processResult;
  int socketMode;
  // Must not be empty: the test waits for the text of the last line before it compares them all.
  std::vector<Line> lines;  // logged by the thread, in order
  bool threadEnds;          // the thread ends by itself after these lines
  friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.label; }
};

class BonjourOutcomeTest : public BonjourTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(BonjourOutcomeTest, LogsTheOutcomeAndStopsCleanly) {
  const OutcomeCase& c = GetParam();
  Configure(0, c.replyError, c.processResult, c.socketMode);
  {
    LSRV_Bonjour_Registrations registrations;
    registrations.RegisterPorts("", "lorandel", 15432, 0, 0);
    ASSERT_EQ(registrations.Registrations(), 1u);
    ASSERT_TRUE(Log().WaitFor(c.lines.back().second));
    // A thread logs its last line before it ends, so its end has to be waited for. A thread that
    // goes on serving must still be counted at this point.
    if (c.threadEnds)
      EXPECT_TRUE(WaitRunning(0));
    else
      EXPECT_EQ(Running(), 1);
    EXPECT_EQ(Log().Lines(), c.lines);

    registrations.Withdraw();
    ExpectWithdrawn(1);  // a thread that ended on an error still leaves its registration
  }
  std::vector<Line> expected = c.lines;
  expected.push_back(kUnregistered);
  EXPECT_EQ(Log().Lines(), expected);  // nothing at the stop
}

const char* const kFullName = "StubHost._lorandel._tcp.local.";

// An error in the reply is only logged and the thread serves on, while a failing processing call
// or socket ends it. ProcessingFails expects the reply's line before the error, so a reply
// delivered by the failing call still counts.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, BonjourOutcomeTest,
    ::testing::Values(
        OutcomeCase{"Registered", kDNSServiceErr_NoError, 0, kStubAnswerWaiting,
                    {{LM_TRACE, std::string("Bonjour service registered as ") + kFullName + "\n"}},
                    false},
        OutcomeCase{"NameConflict", kDNSServiceErr_NameConflict, 0, kStubAnswerWaiting,
                    {{LM_ERROR,
                      std::string("Name in use, please choose another ") + kFullName + "\n"}},
                    false},
        OutcomeCase{"OtherError", kDNSServiceErr_BadParam, 0, kStubAnswerWaiting,
                    {{LM_ERROR, "Error -65540\n"}}, false},
        OutcomeCase{"ProcessingFails", kDNSServiceErr_NoError, kDNSServiceErr_BadState,
                    kStubAnswerWaiting,
                    {{LM_TRACE, std::string("Bonjour service registered as ") + kFullName + "\n"},
                     {LM_ERROR, "Bonjour thread error returned -65542\n"}},
                    true},
        OutcomeCase{"NoSocket", kDNSServiceErr_NoError, 0, kStubNoSocket,
                    {{LM_ERROR, "Bonjour thread error 9\n"}}, true},
        OutcomeCase{"SocketError", kDNSServiceErr_NoError, 0, kStubPendingError,
                    {{LM_ERROR, "Bonjour thread error 111\n"}}, true}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.label); });

// --- Stopping -------------------------------------------------------------

TEST_F(BonjourTest, StopWhileWaitingEndsWithoutErrorAndARestartServesAgain) {
  LSRV_Bonjour_Registrations registrations;
  registrations.RegisterPorts("", "lorandel", 15432, 0, 0);
  ASSERT_TRUE(WaitRunning(1));
  // Makes sure the stop below meets a thread that is already in its wait, and not one still
  // starting up.
  ASSERT_TRUE(WaitUntilPolling(ThreadId(0)));

  // Shows that the callback ran at all; without it, the check inside the lambda could be skipped
  // unnoticed.
  bool waitedUnlocked = false;
  {
    std::lock_guard<std::recursive_mutex> server(ServerLock());
    registrations.Withdraw([&](const std::function<void()>& wait) {
      ServerLock().unlock();
      wait();
      waitedUnlocked = true;
      EXPECT_EQ(Running(), 0);  // the wait returns only after the thread ended
      ServerLock().lock();
    });
  }
  EXPECT_TRUE(waitedUnlocked);
  ExpectWithdrawn(1);
  EXPECT_EQ(Log().Lines(), std::vector<Line>{kUnregistered});

  // A restart clears the stop request: the new thread waits and serves.
  Configure(0, kDNSServiceErr_NoError, 0, kStubNoAnswer);
  // The same object is used again, so it must accept new registrations after a withdrawal.
  registrations.RegisterPorts("", "lorandel", 15432, 0, 0);
  ASSERT_TRUE(WaitRunning(1));
  ASSERT_TRUE(WaitUntilPolling(ThreadId(0)));
  ASSERT_EQ(Stub::Get().answer(0), 0);
  ASSERT_TRUE(Log().WaitFor("Bonjour service registered as"));
  EXPECT_EQ(Running(), 1);
  // No callback is needed here, as this thread does not hold the server lock.
  registrations.Withdraw();
  ExpectWithdrawn(1);
}

// At a start the new thread waits for the server lock in its log set-up; a stop
// that comes before the lock was released must not wait for it with the lock held.
TEST_F(BonjourTest, WithdrawRightAfterRegisteringDoesNotDeadlockOnTheServerLock) {
  LSRV_Bonjour_Registrations registrations;
  {
    std::lock_guard<std::recursive_mutex> server(ServerLock());
    std::lock_guard<std::recursive_mutex> again(ServerLock());  // held twice, released fully
    registrations.RegisterPorts("", "lorandel", 15432, 15434, 0);
    // The mutex is recursive and becomes free only when its count reaches zero. One unlock would
    // take it from 2 to 1, leaving the new threads blocked and the wait without an end. Both locks
    // are taken again so that each guard has one to release.
    registrations.Withdraw([](const std::function<void()>& wait) {
      ServerLock().unlock();
      ServerLock().unlock();
      wait();
      ServerLock().lock();
      ServerLock().lock();
    });
  }
  ExpectWithdrawn(2);
  EXPECT_EQ(Log().Lines(), std::vector<Line>{kUnregistered});
}

std::atomic<int> gSignals{0};
// A signal handler may do only async-signal-safe work, which the increment of a lock-free atomic
// is.
void CountSignal(int) { ++gSignals; }

TEST_F(BonjourTest, InterruptedWaitIsRetried) {
  struct sigaction action = {};
  action.sa_handler = &CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll returns EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  LSRV_Bonjour_Registrations registrations;
  registrations.RegisterPorts("", "lorandel", 15432, 0, 0);
  ASSERT_TRUE(WaitRunning(1));
  ASSERT_TRUE(WaitUntilPolling(ThreadId(0)));
  // Aimed at the Bonjour thread itself; a signal sent to the process could be handled by another
  // thread and leave the wait undisturbed.
  ASSERT_EQ(pthread_kill(ThreadHandle(0), SIGUSR1), 0);
  // The handler runs at some moment after pthread_kill returns, so its count is awaited, with a
  // bound that keeps a lost signal from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (gSignals.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(gSignals.load(), 1);
  ASSERT_TRUE(WaitUntilPolling(ThreadId(0)));  // back in the wait

  // Still serving: the answer that follows is processed.
  ASSERT_EQ(Stub::Get().answer(0), 0);
  ASSERT_TRUE(Log().WaitFor("Bonjour service registered as"));
  EXPECT_EQ(Running(), 1);
  registrations.Withdraw();
  ExpectWithdrawn(1);
  // The whole log is compared, so an interruption taken for an error would show up as an extra
  // line.
  EXPECT_EQ(Log().Lines(),
            (std::vector<Line>{{LM_TRACE, std::string("Bonjour service registered as ") +
                                              kFullName + "\n"},
                               kUnregistered}));
  sigaction(SIGUSR1, &previous, nullptr);
}

// --- Failed registrations and a missing library ----------------------------

struct FailureCase {
  const char* label;
  const char* library;
  // Matters only when the library can be used: both library cases leave it at 0 and still expect
  // an error code.
  int registerResult;
  const char* code;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }
};

class BonjourFailureTest : public BonjourTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BonjourFailureTest, EachPortLogsItsFailureAndNoThreadStarts) {
  const FailureCase& c = GetParam();
  Configure(c.registerResult, 0, 0, kStubNoAnswer);
  SetBonjourLibraryName(c.library);
  {
    LSRV_Bonjour_Registrations registrations;
    registrations.RegisterPorts("", "lorandel", 15432, 15434, 0);
    EXPECT_EQ(registrations.Registrations(), 0u);
    // With nothing registered, a withdrawal must do nothing and log nothing.
    registrations.Withdraw();
  }
  EXPECT_EQ(ThreadId(0), 0);  // no Bonjour thread ever ran
  const Line failure{LM_ERROR, std::string("ERROR: Cannot initialize bonjour service (error code ") +
                                   c.code + ")\n"};
  // Two ports are open and each reports its own failure, so the same line is expected twice.
  EXPECT_EQ(Log().Lines(), (std::vector<Line>{failure, failure}));  // and no unregistration
  EXPECT_EQ(Stats().deallocations, 0);
}

// A library that loads but lacks the DNS-SD functions must give the same code as one that cannot
// be found.
INSTANTIATE_TEST_SUITE_P(
    Failures, BonjourFailureTest,
    ::testing::Values(FailureCase{"RegisterFails", STUB_DNSSD_PATH, kDNSServiceErr_BadParam, "-65540"},
                      FailureCase{"LibraryMissing", "/nonexistent/libdns_sd.so.1", 0, "-65537"},
                      FailureCase{"LibraryWithoutDnsSd", "libz.so.1", 0, "-65537"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

TEST_F(BonjourTest, LibraryNameComesFromTheSetterThenTheEnvironment) {
  EXPECT_TRUE(BonjourLibraryAvailable());  // the setter's stand-in
  // Null drops the name set before, which lets the environment variable decide.
  SetBonjourLibraryName(nullptr);
  setenv(kBonjourLibraryEnv, "/nonexistent/libdns_sd.so.1", 1);
  EXPECT_FALSE(BonjourLibraryAvailable());
  SetBonjourLibraryName(nullptr);
  setenv(kBonjourLibraryEnv, STUB_DNSSD_PATH, 1);
  EXPECT_TRUE(BonjourLibraryAvailable());
  // The variable and the library name belong to the whole process, so both are put back for the
  // tests that follow.
  unsetenv(kBonjourLibraryEnv);
  SetBonjourLibraryName(STUB_DNSSD_PATH);
}

}  // namespace
