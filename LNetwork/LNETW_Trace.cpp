#include "LNETW_Trace.h"

namespace drel {
namespace wire {

std::string MaskQuotedLiterals(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inLiteral = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      if (inLiteral && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // a doubled quote inside the literal
        continue;
      }
      inLiteral = !inLiteral;
      out += c;
      if (inLiteral) out += "***";
    } else if (!inLiteral) {
      out += c;
    }
  }
  return out;
}

}  // namespace wire
}  // namespace drel
