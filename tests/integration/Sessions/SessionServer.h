// A server of its own for one test: the host program run as a child in a new temporary
// folder, with free loopback ports and a configuration written for the test. Stopped with
// SIGTERM at the end (or by the test). All traffic goes to 127.0.0.1.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "LClient.h"

namespace sessions {

struct ServerOptions {
  bool ssl = false;
  bool useOldPasswords = false;
  unsigned idleMinutes = 20;
  unsigned threads = 3;
  bool schedule = false;
  bool privilegesEnable = false;
  unsigned transferSeconds = 10;
  unsigned executionMinutes = 0;  // MaxExecutionClientTimeout
  bool flushEachDataChanges = false;
  // 4 logs every packet's parameters; large replies ask for less.
  unsigned verboseLevel = 4;
  // Opens the HTTP port on a free port of its own (httpPort()).
  bool http = false;
  // The host program to run (empty: the one of this build).
  std::string host;
};

class SessionServer {
 public:
  // Starts the host and waits until the plain port greets (up to 60 seconds), on other free
  // ports when the host could not take its own; aborts the test when it does not start.
  explicit SessionServer(const ServerOptions& options = ServerOptions());
  // Stops the host when it still runs and removes the folder.
  ~SessionServer();

  uint16_t port() const { return mPort; }
  uint16_t sslPort() const { return mSslPort; }
  uint16_t httpPort() const { return mHttpPort; }
  // The host's process id (-1 once it has stopped).
  pid_t pid() const { return mPid; }
  // SIGTERM, then the host's exit code (-1 when it did not end within 60 seconds).
  int Stop();
  // SIGKILL: the host ends at once, as in a crash; its folder stays.
  void Kill();
  // Starts the host again in the same folder, on the same ports and configuration, after
  // Stop or Kill; waits until the plain port greets (aborts the test when it does not).
  void Relaunch();
  // The folder the host runs in.
  const std::string& folder() const { return mFolder; }
  // Every log line the server wrote so far.
  std::string Logs() const;

 private:
  enum class LaunchResult { kGreeted, kExited, kSilent };
  // The configuration file, with the ports of this object.
  void WriteConfiguration(const ServerOptions& options);
  // Runs the host and waits up to 60 seconds for its greeting: kExited when the host ended
  // first (mPid is then -1), kSilent when it still runs without greeting.
  LaunchResult Launch();

  std::string mFolder;
  std::string mHost;
  uint16_t mPort = 0;
  uint16_t mSslPort = 0;
  uint16_t mHttpPort = 0;
  pid_t mPid = -1;
};

// The administrator of every test server and the password's digest as clients send it.
extern const char* const kAdmin;
extern const char* const kPassword;
std::string Md5Hex(const std::string& text);
// How often part occurs in text (log lines, say).
size_t Count(const std::string& text, const std::string& part);

// A login request (session code 1): encoding, byte order, name as UTF-16, then the digest
// of password (raw 32 bytes from 0x310 on) or, for older versions, the password string.
lclient::Request LoginRequest(uint32_t connectionId, const std::string& password, uint16_t version = lclient::kVersion,
                              const std::string& encoding = "utf-16", int16_t byteOrder = 1,
                              const std::string& name = kAdmin);

// Session code 6, a new database object, with a client date and time format ('.' and ':',
// field order 1, century bound 20 in 1900 and 2000).
lclient::Request NewDatabaseRequest(uint32_t connectionId);

// A connection that has read its greeting.
std::unique_ptr<lclient::Connection> Open(uint16_t port, bool ssl = false);
// A connection that has logged in as the administrator (the OK reply checked).
std::unique_ptr<lclient::Connection> OpenLoggedIn(uint16_t port, bool ssl = false);
// The same, whose calls wait up to seconds for their reply: for requests that take long on a
// loaded machine, whose wait a test measures rather than has cut by the time-out.
std::unique_ptr<lclient::Connection> OpenLoggedInPatiently(uint16_t port, int seconds = 60);
// The same as another user; raises lclient::ClientError when the login is refused.
std::unique_ptr<lclient::Connection> OpenLoggedInAs(uint16_t port, const std::string& name, const std::string& password,
                                                    bool ssl = false);

}  // namespace sessions
