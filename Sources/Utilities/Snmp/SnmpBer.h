// BER encoding and decoding of SNMP v1 and v2c messages, limited to what the server's
// agent exchanges: GET, GET-NEXT, SET and RESPONSE PDUs whose bindings hold INTEGER,
// OCTET STRING, NULL, OBJECT IDENTIFIER, TimeTicks or one of the SNMPv2 exceptions.
//
// Datagrams come from anyone on the network: the decoder checks every length against
// what is left of its input and never reads past it.
#pragma once
#include <cstddef>
#include <string>

#include "Utilities/Snmp/SnmpTypes.h"

namespace snmp {

// Decodes one datagram into pdu and the target's version and read community (the
// community the message carried). False, with pdu and target in an unspecified state, for
// anything truncated or with a length beyond its end, a length form other than definite
// in at most 4 bytes, an unknown tag, a version other than 1 or 2c, an INTEGER that does
// not fit 32 bits, an identifier arc above 2^32 - 1 or more than kMaxOidArcs arcs, or bytes
// after the message.
bool DecodeMessage(const void* data, size_t size, Pdu* pdu, UdpTarget* target);

// Encodes pdu (its type as it stands) with the target's version and read community as the
// community. False, leaving out untouched, when a binding's identifier or identifier value
// cannot be encoded (see Oid::valid).
bool EncodeMessage(const Pdu& pdu, const UdpTarget& target, std::string* out);

}  // namespace snmp
