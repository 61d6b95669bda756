#include "Utilities/Snmp/sagent.h"

#include <sys/socket.h>

#include <ace/INET_Addr.h>

#include "Utilities/Snmp/SnmpBer.h"

sagent::sagent(unsigned short port) {
  // A failed open leaves the handle invalid; valid() tells the owner.
  mSocket.open(ACE_INET_Addr(port));
}

sagent::~sagent() { mSocket.close(); }

int sagent::handle_input(ACE_HANDLE) {
  // The largest UDP payload; anything longer arrives truncated and fails to decode.
  static constexpr size_t kMaxDatagram = 65507;
  char buffer[kMaxDatagram];
  ACE_INET_Addr peer;
  // Never waits: a dispatch with no datagram left is no event.
  const ssize_t n = mSocket.recv(buffer, sizeof buffer, peer, MSG_DONTWAIT);
  if (n <= 0) return 0;
  Pdu pdu;
  UdpTarget target;
  if (!snmp::DecodeMessage(buffer, size_t(n), &pdu, &target)) return 0;
  const sockaddr_in* address = static_cast<const sockaddr_in*>(peer.get_addr());
  if (peer.get_type() != AF_INET) return 0;
  target.set_address(*address);
  switch (pdu.get_type()) {
    case sNMP_PDU_GET:
      handle_get(pdu, target);
      break;
    case sNMP_PDU_GETNEXT:
      handle_get_next(pdu, target);
      break;
    case sNMP_PDU_SET:
      handle_set(pdu, target);
      break;
    default:
      break;
  }
  return 0;
}

int sagent::respond(Pdu& pdu, UdpTarget& target) {
  pdu.set_type(sNMP_PDU_RESPONSE);
  std::string datagram;
  if (!snmp::EncodeMessage(pdu, target, &datagram)) return -1;
  sockaddr_in to = target.get_address();
  const ACE_INET_Addr peer(&to, sizeof to);
  return mSocket.send(datagram.data(), datagram.size(), peer) == ssize_t(datagram.size()) ? 0 : -1;
}
