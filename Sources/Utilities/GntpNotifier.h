// A small client of the GNTP 1.0 notification protocol (Growl and its kin) on the local
// machine, with the legacy Growl UDP datagrams as a second transport.
//
// Every message opens its own connection, waits for the listener's answer and closes it.
// Failures go to the standard error stream and are never reported to the caller. No
// exchange waits longer than kGntpWaitMs for the connection or for any one reply line, so a
// silent listener holds the calling thread (which may hold the kernel lock) for a bounded time.
#pragma once
#include <string>

// Transports: GNTP over TCP; any other value selects the legacy UDP datagrams.
constexpr int kGntpTransportTcp = 1;
constexpr int kGntpTransportUdp = 2;

constexpr int kGntpDefaultTcpPort = 23053;
constexpr int kGntpDefaultUdpPort = 9887;
constexpr int kGntpWaitMs = 2000;

// Immutable after construction; exchanges use their own sockets, so any thread may call
// Notify at any time without a lock.
class GntpNotifier {
 public:
  // Copies the texts and registers application and its count notification kinds over the
  // transport at once. password null: no authentication. host: "name" or "name:port"
  // (without a port, 23053 for TCP, 9887 for UDP).
  GntpNotifier(int transport, const char* password, const char* application,
               const char* const* notifications, int count, const char* host = "localhost");

  // Posts one notification of kind name.
  void Notify(const char* name, const char* title, const char* text) const;

  // The texts of one message, exactly as they go on the wire. authField is "" or the
  // password form "MD5:<hash>.<salt>".
  static std::string RegisterMessage(const std::string& authField, const std::string& application,
                                     const char* const* notifications, int count);
  static std::string NotifyMessage(const std::string& authField, const std::string& application,
                                   const char* name, const char* title, const char* text);
  // "MD5:" + MD5(MD5(password bytes + salt)) in upper-case hex + "." + salt in upper-case hex.
  static std::string AuthField(const std::string& password, const unsigned char salt[8]);

 private:
  // The authentication field of one message, with a fresh salt; false when no salt could
  // be drawn (the message is not sent then).
  bool MakeAuthField(std::string* field) const;
  void TcpExchange(const std::string& message, const char* failureText) const;
  void UdpSend(std::string datagram) const;

  std::string mHost;
  bool mHasPassword;
  std::string mPassword;
  std::string mApplication;
  int mTransport;
};
