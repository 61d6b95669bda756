// Any datagram: decoding never reads past it; what decodes encodes again to bytes that
// decode to the same message; the agent's answer, when there is one, decodes too.
#include <ace/Log_Msg.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Utilities/Snmp/SnmpBer.h"
#include "Utilities/Snmp/SnmpSystemGroup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SnmpSystemGroup group = [] {
    ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);  // the wrong-community line
    SnmpSystemGroup g;
    g.readCommunity = OctetStr("tarnel");
    g.sysDescr = [] { return std::string("fuzz (1 Kernel: 1 )"); };
    g.upTime = [] { return uint64_t(12345); };
    return g;
  }();

  Pdu pdu;
  UdpTarget target;
  if (snmp::DecodeMessage(data, size, &pdu, &target)) {
    std::string again;
    if (!snmp::EncodeMessage(pdu, target, &again)) std::abort();
    Pdu back;
    UdpTarget backTarget;
    if (!snmp::DecodeMessage(again.data(), again.size(), &back, &backTarget) || !(back == pdu) ||
        backTarget.get_version() != target.get_version() ||
        backTarget.get_read_community() != target.get_read_community())
      std::abort();
  }
  if (const auto answer = AnswerSnmpRequest(group, data, size)) {
    Pdu response;
    if (!snmp::DecodeMessage(answer->data(), answer->size(), &response, &target)) std::abort();
  }
  return 0;
}
