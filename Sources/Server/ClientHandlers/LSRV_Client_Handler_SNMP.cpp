#include "Server/ClientHandlers/LSRV_Client_Handler_SNMP.h"

#include "ServerObjects/LSRV_Server.h"

namespace {

// The server's name, " (", its version, " Kernel: ", the kernel's version, ")". The host
// names the server before it starts, and the agent is made at the start: the text is read
// once then, so that a get takes no lock (the server lock is held for every request's
// locked part, a long statement's too).
std::string SysDescrText() {
  LSRV_Server* server = LSRV_Server_Singleton::instance();
  return server->get_Name().ToUTF8() + " (" + LSRV_Server::VersionText() + " Kernel: " +
         LSRV_Server::KernelVersionText() + ")";
}

}  // namespace

LSRV_Client_Handler_SNMP::LSRV_Client_Handler_SNMP(drel::luint16 port, const std::string& readCommunity,
                                                   const std::string& writeCommunity)
    : sagent(port) {
  mTarget.set_read_community(OctetStr(readCommunity.c_str()));
  mTarget.set_write_community(OctetStr(writeCommunity.c_str()));
  mGroup.readCommunity = mTarget.get_read_community();
  mGroup.sysDescr = [text = SysDescrText()] { return text; };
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
