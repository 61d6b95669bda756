// Any text through every translation step: each either gives a text or raises the kernel's
// SQL error, and never reads outside the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LShared/Exceptions.h"
#include "SqlDialect.h"

using namespace drel::kernel::dialect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto fields = [](const std::string& table) { return table.size() % 2 ? std::string("\"a\", \"b\"") : std::string(); };
  (void)AddInsertColumns(text, fields);
  (void)SelectListNamesRecID(text);
  const size_t first = FirstStatementLength(text);
  if (first > text.size()) __builtin_trap();
  (void)RecIDAsRowid(text.substr(0, first));
  (void)WithRecIDColumn(text, "rowid");
  (void)IdentifiersIn(text);
  if (Recognize(text) == Kind::kKernelTrigger) {
    try {
      TriggerPlan plan = TranslateTrigger(text, fields);
      (void)plan;
    } catch (const drel::xSqlError&) {
      // A statement that does not parse is refused; that is the expected outcome.
    }
  }
  return 0;
}
