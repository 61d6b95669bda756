// Helpers of the life-cycle tests: temporary folders, free ports, raw sockets,
// configuration files, certificates and child processes. All network traffic
// goes to 127.0.0.1.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace lifecycle {

// A new empty folder below the test's temporary folder.
std::string MakeTempFolder(const std::string& tag);
// A TCP port that nothing listens on at the moment.
uint16_t FreePort();
// Connects to 127.0.0.1:port; -1 when refused.
int Connect(uint16_t port);
// Reads exactly n bytes within the time limit; false on EOF, error or time-out.
bool ReadExactly(int fd, unsigned char* out, size_t n, int timeoutMs);
// Reads the 4-byte greeting; returns it as a number, or -1.
long ReadGreeting(int fd, int timeoutMs = 10000);
// True when the peer closed the connection within the time limit.
bool WaitForEof(int fd, int timeoutMs);
// A listening socket on the port (to take it away from the server); -1 on failure.
int Listen(uint16_t port);
// Writes text to path.
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
// The text of every log file in a folder, concatenated.
std::string ReadLogs(const std::string& folder);
// Number of times needle occurs in text.
size_t Count(const std::string& text, const std::string& needle);
// A self-signed certificate and key (PEM) made with openssl; false on failure.
bool MakeCertificate(const std::string& certificate, const std::string& key);

// Ports and folders of one test server.
struct ServerSetup {
  std::string folder;
  std::string logs;
  uint16_t port = 0;
  uint16_t sslPort = 0;  // 0: closed
  uint16_t httpPort = 0;
  unsigned idleMinutes = 20;
  bool bonjour = false;
  std::string certificate = "dummy.pem";
  std::string key = "key.pem";
};
// The configuration text for a setup (SNMP closed, logs and catalogs in the folder).
std::string ConfigText(const ServerSetup& setup);

}  // namespace lifecycle
