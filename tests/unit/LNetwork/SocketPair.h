// Connected socket streams over loopback for the tests: a plain pair through ACE's SOCK
// acceptor and connector, or an SSL pair through ACE_SSL on a certificate the test makes.
#pragma once
#include <string>

#include "LNETW_SocketStream.h"

namespace lnetw_test {

struct StreamPair {
  drel::smart_ptr<drel::Binary_Socket_Stream> server;  // the accepted end
  drel::smart_ptr<drel::Binary_Socket_Stream> client;  // the connecting end
};

// Both ends with the given transfer time-out in seconds (0 = none) and write-buffer size.
StreamPair MakeStreamPair(bool ssl, drel::luint32 timeoutSeconds, drel::luint32 bufferSize = 0);

// A listening port on 127.0.0.1 that accepts one connection into a new socket stream. With
// ssl, ACE's process SSL context is given the test certificate first.
class OneShotListener {
 public:
  explicit OneShotListener(bool ssl);
  ~OneShotListener();
  unsigned short Port() const { return mPort; }
  // Waits at most 10 seconds for the connection (and its TLS handshake); null on failure.
  drel::smart_ptr<drel::Binary_Socket_Stream> Accept(drel::luint32 timeoutSeconds);

 private:
  struct Impl;
  Impl* mImpl;
  unsigned short mPort = 0;
  bool mSsl;
};

// Makes (once per process) a self-signed certificate and key with the openssl command and
// installs them in ACE's process SSL context. Returns false when that failed.
bool InstallTestCertificate();

}  // namespace lnetw_test
