// The agent side of SNMP on one UDP port, as ACE's ASNMP `sagent` gives it: an event
// handler that reads each request datagram, decodes it and hands GET, GET-NEXT and SET
// requests to the virtual handlers; `respond` sends the answer.
#pragma once
#include <ace/Event_Handler.h>
#include <ace/SOCK_Dgram.h>

#include "Utilities/Snmp/SnmpTypes.h"

class sagent : public ACE_Event_Handler {
 public:
  // Opens the UDP socket on port at any local address (see valid()).
  explicit sagent(unsigned short port);
  ~sagent() override;
  sagent(const sagent&) = delete;
  sagent& operator=(const sagent&) = delete;

  // The socket could be opened.
  bool valid() const { return mSocket.get_handle() != ACE_INVALID_HANDLE; }
  ACE_HANDLE get_handle() const override { return mSocket.get_handle(); }

  // One datagram: a malformed one, a RESPONSE and any other PDU are dropped without an
  // answer; a GET, GET-NEXT or SET goes to its handler with the target of its sender (the
  // request's version and community as the read community). Always 0: the agent stays
  // registered. Run by one reactor thread at a time.
  int handle_input(ACE_HANDLE fd = ACE_INVALID_HANDLE) override;

  // Each returns what it wants handle_input to ignore (0 as a rule); to answer, a handler
  // calls respond.
  virtual int handle_get(Pdu& pdu, UdpTarget& target) = 0;
  virtual int handle_get_next(Pdu& pdu, UdpTarget& target) = 0;
  virtual int handle_set(Pdu& pdu, UdpTarget& target) = 0;

  // Sends pdu as the RESPONSE to target (its address, version and read community).
  // 0 when sent, -1 when it could not be encoded or sent.
  int respond(Pdu& pdu, UdpTarget& target);

 private:
  ACE_SOCK_Dgram mSocket;
};
