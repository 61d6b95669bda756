// LSRV_Client_Handler_SNMP: the SNMP agent on its UDP port, served by the pool
// threads through the process reactor.
//
// For now it only receives and drops what arrives; the agent's answers come
// with the server services.
#pragma once
#include <ace/Event_Handler.h>
#include <ace/SOCK_Dgram.h>

#include <string>

#include "LShared/Types.h"

class LSRV_Client_Handler_SNMP : public ACE_Event_Handler {
 public:
  // Opens the UDP socket on the port at any local address and keeps both
  // communities (never logged). A socket that cannot be opened makes the
  // reactor registration fail.
  LSRV_Client_Handler_SNMP(drel::luint16 port, const std::string& readCommunity, const std::string& writeCommunity);
  ~LSRV_Client_Handler_SNMP() override;

  ACE_HANDLE get_handle() const override { return mSocket.get_handle(); }
  int handle_input(ACE_HANDLE handle) override;

 private:
  ACE_SOCK_Dgram mSocket;
  std::string mReadCommunity;
  std::string mWriteCommunity;
};
