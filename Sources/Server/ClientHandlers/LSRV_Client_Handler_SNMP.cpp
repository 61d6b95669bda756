#include "Server/ClientHandlers/LSRV_Client_Handler_SNMP.h"

#include <ace/Guard_T.h>

#include "ServerObjects/LSRV_Server.h"

namespace {

// The server's name, " (", its version, " Kernel: ", the kernel's version, ")".
// Takes the server lock for the name.
std::string SysDescrText() {
  LSRV_Server* server = LSRV_Server_Singleton::instance();
  std::string name;
  {
    LSRV_Guard guard(server->get_ServerLock());
    name = server->get_Name().ToUTF8();
  }
  return name + " (" + LSRV_Server::VersionText() + " Kernel: " + LSRV_Server::KernelVersionText() + ")";
}

}  // namespace

LSRV_Client_Handler_SNMP::LSRV_Client_Handler_SNMP(drel::luint16 port, const std::string& readCommunity,
                                                   const std::string& writeCommunity)
    : sagent(port) {
  mTarget.set_read_community(OctetStr(readCommunity.c_str()));
  mTarget.set_write_community(OctetStr(writeCommunity.c_str()));
  mGroup.readCommunity = mTarget.get_read_community();
  mGroup.sysDescr = SysDescrText;
  mGroup.upTime = [this] { return get_UpTime(); };
  mUpTimer.start();
}

LSRV_Client_Handler_SNMP::~LSRV_Client_Handler_SNMP() = default;

int LSRV_Client_Handler_SNMP::handle_get(Pdu& pdu, UdpTarget& target) { return HandleGetRequest(pdu, target, false); }

int LSRV_Client_Handler_SNMP::handle_get_next(Pdu& pdu, UdpTarget& target) {
  return HandleGetRequest(pdu, target, true);
}

int LSRV_Client_Handler_SNMP::handle_set(Pdu&, UdpTarget&) { return 0; }

drel::luint64 LSRV_Client_Handler_SNMP::get_UpTime() const {
  // A stopped copy: the running timer stays as it was started.
  ACE_High_Res_Timer now = mUpTimer;
  now.stop();
  ACE_hrtime_t nanoseconds = 0;
  now.elapsed_time(nanoseconds);
  return drel::luint64(nanoseconds / 10000000u);
}

int LSRV_Client_Handler_SNMP::HandleGetRequest(Pdu& pdu, UdpTarget& target, bool next) {
  if (!HandleSystemGroupGet(mGroup, pdu, target, next)) return 0;
  return respond(pdu, target);
}
