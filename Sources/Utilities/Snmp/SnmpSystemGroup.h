// The answers of the server's SNMP agent: GET and GET-NEXT of sysDescr and sysUpTime of
// the MIB-II system group, for SNMP v1 and v2c, and nothing else.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "Utilities/Snmp/SnmpTypes.h"

constexpr char kSysDescrOid[] = "1.3.6.1.2.1.1.1.0";
constexpr char kSysUpTimeOid[] = "1.3.6.1.2.1.1.3.0";

// What the agent answers with. The functions are called on the thread that handles the
// request, only for a binding that names their object.
struct SnmpSystemGroup {
  // Compared with each request's community; never logged.
  OctetStr readCommunity;
  // sysDescr: the server's name, " (", its version, " Kernel: ", the kernel's version, ")".
  // Takes no lock that a request's locked part holds (the server's reads its text at the start).
  std::function<std::string()> sysDescr;
  // sysUpTime: hundredths of a second since the agent was made.
  std::function<uint64_t()> upTime;
};

// Fills the bindings of a GET (next false) or GET-NEXT request in pdu, which becomes the
// response. Returns false when the request is not to be answered: its community (the
// target's read community) is not the agent's read community; the debug line is logged.
// Otherwise every binding in order gets its object's value; GET-NEXT moves a binding to the
// first of the two objects after its identifier in identifier order. A binding with no such
// object stops the walk with error status noSuchName and its position from 1 as error
// index, the bindings after it left as they came; except that a GET-NEXT past sysUpTime in
// version 2c answers endOfMibView for that binding (keeping its identifier) and goes on.
bool HandleSystemGroupGet(const SnmpSystemGroup& group, Pdu& pdu, const UdpTarget& request,
                          bool next);

// One request datagram in, its response datagram out; nothing for a malformed datagram, a
// wrong read community, a SET, a RESPONSE or any other PDU.
std::optional<std::string> AnswerSnmpRequest(const SnmpSystemGroup& group, const void* data,
                                             size_t size);
