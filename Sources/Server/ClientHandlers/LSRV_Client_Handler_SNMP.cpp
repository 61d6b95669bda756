#include "Server/ClientHandlers/LSRV_Client_Handler_SNMP.h"

#include <ace/INET_Addr.h>

LSRV_Client_Handler_SNMP::LSRV_Client_Handler_SNMP(drel::luint16 port, const std::string& readCommunity,
                                                   const std::string& writeCommunity)
    : mReadCommunity(readCommunity), mWriteCommunity(writeCommunity) {
  mSocket.open(ACE_INET_Addr(port));
}

LSRV_Client_Handler_SNMP::~LSRV_Client_Handler_SNMP() { mSocket.close(); }

int LSRV_Client_Handler_SNMP::handle_input(ACE_HANDLE) {
  char datagram[2048];
  ACE_INET_Addr from;
  mSocket.recv(datagram, sizeof datagram, from);
  return 0;
}
