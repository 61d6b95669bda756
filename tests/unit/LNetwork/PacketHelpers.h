// Packets around a parameter area, for the encoding and codec tests.
#pragma once
#include <ace/Log_Msg.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "LNETW_Codecs.h"
#include "LNETW_Packet.h"
#include "MemoryStream.h"
#include "TestSupport.h"

namespace lnetw_test {

// The parameter area (as hex) that write puts into a packet, and the packet's count.
inline std::string WrittenArea(const std::function<void(drel::PacketSnd&)>& write,
                               drel::I_Converter* converter = nullptr, drel::luint16* count = nullptr) {
  MemoryStream s;
  drel::smart_ptr<drel::ZipCompressor> zip(new drel::ZipCompressor);
  drel::PacketSnd p(&s, converter, zip.get(), drel::kProtocolVersion);
  p.Init(0, drel::kReplyOK, drel::kProtocolVersion);
  write(p);
  if (count) *count = p.get_ParamCount();
  p.Send();
  std::vector<drel::luint8> b = s.Output();
  return ToHex(std::vector<drel::luint8>(b.begin() + 26, b.end() - 4));
}

// The lines that work logs on this thread with info lines enabled.
inline std::string InfoLog(const std::function<void()>& work) {
  std::ostringstream out;
  ACE_Log_Msg* log = ACE_LOG_MSG;
  const u_long mask = log->priority_mask(ACE_Log_Msg::PROCESS);
  log->priority_mask(mask | LM_INFO, ACE_Log_Msg::PROCESS);
  log->msg_ostream(&out);
  log->set_flags(ACE_Log_Msg::OSTREAM);
  log->clr_flags(ACE_Log_Msg::STDERR);
  work();
  log->clr_flags(ACE_Log_Msg::OSTREAM);
  log->set_flags(ACE_Log_Msg::STDERR);
  log->msg_ostream(nullptr);
  log->priority_mask(mask, ACE_Log_Msg::PROCESS);
  return out.str();
}

// The trace lines that write makes on a packet.
inline std::string TraceLines(const std::function<void(drel::PacketSnd&)>& write) {
  return InfoLog([&] { WrittenArea(write); });
}

// A received packet (read with its converter) whose parameter area is the given hex.
struct ReceivedArea {
  explicit ReceivedArea(const std::string& hex, drel::I_Converter* converter = nullptr)
      : zip(new drel::ZipCompressor), in(&stream, converter, zip.get()) {
    std::vector<drel::luint8> params = Hex(hex);
    drel::PacketSnd p(&stream, nullptr, zip.get(), drel::kProtocolVersion);
    p.Init(0, 1, drel::kProtocolVersion);
    p.put_Data(params.data(), drel::luint32(params.size()));
    p.Send();
    stream.LoopBack();
    in.Receive();
  }
  MemoryStream stream;
  drel::smart_ptr<drel::ZipCompressor> zip;
  drel::PacketRcv in;
};

// The test's own live-proxy set: ids to kernel objects, and the numbers objects travel as.
class MapResolver : public drel::I_ProxyResolver {
 public:
  drel::smart_ptr<drel::I_Unknown> ResolveProxy(drel::luint32 id) override {
    auto it = live.find(id);
    return it == live.end() ? nullptr : it->second;
  }
  drel::luint32 get_ObjectNumber(drel::I_Unknown* object) override {
    auto it = numbers.find(object);
    return it == numbers.end() ? 0 : it->second;
  }
  std::map<drel::luint32, drel::smart_ptr<drel::I_Unknown>> live;
  std::map<drel::I_Unknown*, drel::luint32> numbers;
};

}  // namespace lnetw_test
