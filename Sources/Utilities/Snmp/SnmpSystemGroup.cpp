/*
 * Answers a request by editing it: the decoded Pdu has its bindings filled in place, is retyped as
 * a response and is encoded again. The request id, version and community therefore return to the
 * sender as they came. A table ties each served identifier to the function of SnmpSystemGroup that
 * supplies its value.
 */
#include "Utilities/Snmp/SnmpSystemGroup.h"

#include <ace/Log_Msg.h>

#include "Utilities/Snmp/SnmpBer.h"

namespace {

enum class SystemObject { kDescr, kUpTime };

// The objects the agent serves, in identifier order (the order of a walk).
struct SystemGroupRow {
  const char* oid;
  SystemObject object;
};
const SystemGroupRow kSystemGroup[] = {
    {kSysDescrOid, SystemObject::kDescr},
    {kSysUpTimeOid, SystemObject::kUpTime},
};

// Returning the first row greater than oid gives the nearest successor only while the table stays
// sorted. With next, 1.3 finds sysDescr and sysDescr's own identifier finds sysUpTime.
const SystemGroupRow* FindObject(const Oid& oid, bool next) {
  for (const SystemGroupRow& row : kSystemGroup) {
    const Oid rowOid(row.oid);
    if (next ? oid < rowOid : oid == rowOid) return &row;
  }
  return nullptr;
}

}  // namespace

bool HandleSystemGroupGet(const SnmpSystemGroup& group, Pdu& pdu, const UdpTarget& request,
                          bool next) {
  if (request.get_read_community() != group.readCommunity) {
    ACE_DEBUG((LM_DEBUG, "LSRV_Client_Handler_SNMP::handle_get: invalid read community recvd\n"));
    return false;
  }
  // The request may carry any numbers in these fields, so they are reset before the loop.
  pdu.set_error_status(SNMP_ERROR_SUCCESS);
  pdu.set_error_index(0);
  for (int i = 0; i < pdu.get_vb_count(); ++i) {
    Vb vb;
    // vb is a copy; changes reach the response only through set_vb.
    pdu.get_vb(vb, i);
    const SystemGroupRow* row = FindObject(vb.get_oid(), next);
    if (!row) {
      if (next && request.get_version() == version2c) {
        vb.set_exception(SmiSyntax::EndOfMibView);
        pdu.set_vb(vb, i);
        continue;
      }
      pdu.set_error_status(SNMP_ERROR_NO_SUCH_NAME);
      pdu.set_error_index(i + 1);
      break;
    }
    vb.set_oid(Oid(row->oid));
    if (row->object == SystemObject::kDescr)
      vb.set_value(OctetStr(group.sysDescr ? group.sysDescr() : std::string()));
    else
      vb.set_value(TimeTicks(group.upTime ? group.upTime() : 0));
    pdu.set_vb(vb, i);
  }
  return true;
}

std::optional<std::string> AnswerSnmpRequest(const SnmpSystemGroup& group, const void* data,
                                             size_t size) {
  Pdu pdu;
  UdpTarget request;
  if (!snmp::DecodeMessage(data, size, &pdu, &request)) return std::nullopt;
  const uint8_t type = pdu.get_type();
  if (type != sNMP_PDU_GET && type != sNMP_PDU_GETNEXT) return std::nullopt;
  if (!HandleSystemGroupGet(group, pdu, request, type == sNMP_PDU_GETNEXT)) return std::nullopt;
  pdu.set_type(sNMP_PDU_RESPONSE);
  std::string answer;
  if (!snmp::EncodeMessage(pdu, request, &answer)) return std::nullopt;
  return answer;
}
