// The method codes the session fuzz target chooses from: one group per command table of the
// generated stubs and per hand-written command part, written at build time by
// method_codes.py (which also documents the signature letters).
#pragma once
#include <cstddef>
#include <cstdint>

namespace sessionfuzz {

struct MethodCode {
  std::uint32_t code;
  // The request parameters of a table row with a handler, one letter each; "" otherwise.
  const char* signature;
};

struct CodeGroup {
  const char* name;  // the stub class, or the source file of a hand-written part
  const MethodCode* codes;
  std::size_t count;
};

extern const CodeGroup kCodeGroups[];
extern const std::size_t kCodeGroupCount;

}  // namespace sessionfuzz
