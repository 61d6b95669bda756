// The server as the host program sees it: three exported functions and one
// exported abstract class.
//
// Calling order for a host: LorandelServerInitialize once, GetLorandelServerInstance,
// SetName, Start, Wait (blocks while the server runs); Stop, Restart and
// CancelConnection may come from any thread; LorandelServerUninitialize last,
// after Wait has returned.
#pragma once

#define LSRV_EXPORT __attribute__((visibility("default")))

class LSRV_EXPORT LSRV_I_Server {
 public:
  // Defined in the library and exported with it, so that a host can derive from or hold the
  // type (they do nothing: the class has no data).
  LSRV_I_Server();
  LSRV_I_Server(const LSRV_I_Server&);
  LSRV_I_Server& operator=(const LSRV_I_Server&);
  virtual ~LSRV_I_Server();

  // Reads the configuration, opens the ports, starts the pool and the kernel.
  // Returns 0 when the server is running, -1 when the start failed (the server
  // is then stopped again). Never throws.
  virtual int Start() = 0;
  // Waits until the server's threads have ended (following restarts), at most
  // `seconds` (0 = no limit). Returns 0 when they ended, 121 when the time ran
  // out, -1 on failure.
  virtual int Wait(unsigned int seconds) = 0;
  // Stops the server. Returns 0, or -1 when it was not starting, restarting or
  // running. Must not be called on a pool thread.
  virtual int Stop() = 0;
  // Closes everything and starts again with the configuration read anew.
  // Returns 0 when the server runs again, -1 when the new start failed (the
  // server is then stopped). Must not be called on a pool thread.
  virtual int Restart() = 0;
  // Closes the connection with that id. Returns 0; raises drel::xInternalError
  // 0x99513 for an unknown id and drel::xConnectionError 0x82512 when the
  // reactor refuses the removal.
  virtual int CancelConnection(unsigned int connectionId) = 0;
  // The server's name: the base of "<name>.ini", of the log file name and the
  // system-log source. Call before the first Start.
  virtual void SetName(const char* name) = 0;
};

extern "C" {
// Makes the folder of argv[0] the working folder and initialises the
// foundation and ACE. Returns 1 on success, 0 when ACE failed to initialise.
LSRV_EXPORT int LorandelServerInitialize(int argc, const char** argv);
// The one server object of the process (created on first use), or null.
LSRV_EXPORT LSRV_I_Server* GetLorandelServerInstance();
// Forgets the cached databases location and finalises ACE, which destroys the
// server object. Returns the result of ACE::fini.
LSRV_EXPORT int LorandelServerUninitialize();
}
