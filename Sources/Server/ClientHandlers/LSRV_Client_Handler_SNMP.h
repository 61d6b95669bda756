// LSRV_Client_Handler_SNMP: the server's SNMP agent on its UDP port.
//
// Answers GET and GET-NEXT of sysDescr and sysUpTime of the MIB-II system group
// for SNMP v1 and v2c, and nothing else (the answers themselves are in
// Utilities/Snmp/SnmpSystemGroup.h). A request with another community than the
// read community, a SET and any other PDU get no answer; a malformed datagram
// is dropped. The communities are never logged.
//
// Threads: an event handler of the process reactor, whose input the pool
// threads serve one at a time. The server core makes it in its open, removes
// it from the reactor in its close and deletes it once the pool threads have
// ended.
#pragma once
#include <ace/High_Res_Timer.h>

#include <string>

#include "LShared/Types.h"
#include "Utilities/Snmp/SnmpSystemGroup.h"
#include "Utilities/Snmp/sagent.h"

class LSRV_Client_Handler_SNMP : public sagent {
 public:
  // Opens the UDP socket on the port at any local address (a socket that
  // cannot be opened makes the reactor registration fail), keeps both
  // communities (each up to its first zero byte) and starts the uptime.
  LSRV_Client_Handler_SNMP(drel::luint16 port, const std::string& readCommunity, const std::string& writeCommunity);
  ~LSRV_Client_Handler_SNMP() override;

  // GET and GET-NEXT: the answer sent, or nothing for a wrong read community
  // (a debug line without the community). 0, or -1 when the answer could not
  // be sent. Run on a pool thread; they take no lock (the sysDescr text is read at the start).
  int handle_get(Pdu& pdu, UdpTarget& target) override;
  int handle_get_next(Pdu& pdu, UdpTarget& target) override;
  // SET is not served: 0, nothing sent.
  int handle_set(Pdu& pdu, UdpTarget& target) override;

  // Hundredths of a second since the agent was made.
  drel::luint64 get_UpTime() const;

 protected:
  int HandleGetRequest(Pdu& pdu, UdpTarget& target, bool next);

 private:
  // The read and the write community (the write community is kept but never
  // compared, since SET is not served).
  UdpTarget mTarget;
  ACE_High_Res_Timer mUpTimer;
  SnmpSystemGroup mGroup;
};
