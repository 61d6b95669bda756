#include "SocketPair.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

using namespace drel;

namespace lnetw_test {

namespace {

// Writes to a socket whose peer is gone must fail with an error, not end the process.
const bool gNoSigPipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The value serves only to run the initializer at program start, before a test writes to a
  // socket.
  return true;
}();

smart_ptr<Binary_Socket_Stream> NewStream(bool ssl, luint32 timeout, luint32 bufferSize) {
  I_IStream* in = CreateSocketStream(timeout, bufferSize, ssl);
  return smart_ptr<Binary_Socket_Stream>(dynamic_cast<Binary_Socket_Stream*>(in));
}

}  // namespace

bool InstallTestCertificate() {
  // The static runs its initializer once, even with several threads calling, and keeps a failure
  // too: later calls return false without trying again.
  static const bool installed = [] {
    char dir[] = "/tmp/lnetw_certXXXXXX";
    if (!::mkdtemp(dir)) return false;
    std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
                          " -out " + cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    ACE_SSL_Context* context = ACE_SSL_Context::instance();
    bool ok = context->certificate(cert.c_str(), SSL_FILETYPE_PEM) == 0 &&
              context->private_key(key.c_str(), SSL_FILETYPE_PEM) == 0;
    // ACE has loaded both files by now, and the directory can be removed only when empty.
    std::remove(cert.c_str());
    std::remove(key.c_str());
    ::rmdir(dir);
    return ok;
  }();
  return installed;
}

struct OneShotListener::Impl {
  ACE_SOCK_Acceptor plain;
  ACE_SSL_SOCK_Acceptor ssl;
};

OneShotListener::OneShotListener(bool ssl) : mImpl(new Impl), mSsl(ssl) {
  if (ssl && !InstallTestCertificate()) throw std::runtime_error("no test certificate");
  // Port 0 lets the system choose a free port; the real number is read back after open.
  ACE_INET_Addr any(u_short(0), "127.0.0.1");
  int rc = ssl ? mImpl->ssl.open(any, 1) : mImpl->plain.open(any, 1);
  if (rc != 0) throw std::runtime_error("cannot listen");
  ACE_INET_Addr bound;
  if (ssl)
    mImpl->ssl.get_local_addr(bound);
  else
    mImpl->plain.get_local_addr(bound);
  mPort = bound.get_port_number();
}

OneShotListener::~OneShotListener() {
  mImpl->plain.close();
  mImpl->ssl.close();
  delete mImpl;
}

smart_ptr<Binary_Socket_Stream> OneShotListener::Accept(luint32 timeoutSeconds) {
  smart_ptr<Binary_Socket_Stream> stream = NewStream(mSsl, timeoutSeconds, 0);
  ACE_Time_Value wait(10);
  int rc;
  if (mSsl)
    rc = mImpl->ssl.accept(*dynamic_cast<SSL_SOCK_Stream*>(stream.get()), nullptr, &wait);
  else
    rc = mImpl->plain.accept(*dynamic_cast<SOCK_Stream*>(stream.get()), nullptr, &wait);
  return rc == 0 ? stream : nullptr;
}

StreamPair MakeStreamPair(bool ssl, luint32 timeoutSeconds, luint32 bufferSize) {
  OneShotListener listener(ssl);
  StreamPair pair;
  pair.client = NewStream(ssl, timeoutSeconds, bufferSize);
  ACE_INET_Addr target(listener.Port(), "127.0.0.1");
  // The TLS handshake needs both ends at once: the connect runs on its own thread.
  std::future<int> connected = std::async(std::launch::async, [&] {
    ACE_Time_Value wait(10);
    if (ssl) {
      ACE_SSL_SOCK_Connector connector;
      return connector.connect(*dynamic_cast<SSL_SOCK_Stream*>(pair.client.get()), target, &wait);
    }
    ACE_SOCK_Connector connector;
    return connector.connect(*dynamic_cast<SOCK_Stream*>(pair.client.get()), target, &wait);
  });
  pair.server = listener.Accept(timeoutSeconds);
  // get() waits for the connecting thread and comes first, so that thread is done with the locals
  // it uses by reference before anything is thrown or returned.
  if (connected.get() != 0 || !pair.server) throw std::runtime_error("no connection");
  return pair;
}

}  // namespace lnetw_test
