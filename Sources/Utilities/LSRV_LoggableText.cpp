/*
 * Shortens and masks statements, and picks an error text's treatment by its code, before either is
 * logged.
 */
#include "Utilities/LSRV_LoggableText.h"

#include "LNETW_Trace.h"
#include "LShared/ErrorCodes.h"

namespace {

const drel::luint32 kMaxLoggedStatement = 3000;

}  // namespace

std::string LoggableStatement(const drel::String& statement) {
  std::u16string text = statement.ToUTF16();
  // Counts UTF-16 units, so a surrogate pair uses two of the 3000.
  if (text.size() > kMaxLoggedStatement) text.resize(kMaxLoggedStatement);
  return drel::wire::MaskQuotedLiterals(drel::String(text));
}

std::string LoggableError(drel::luint32 code, const drel::String& text) {
  const bool serversOwn = drel::IsServerError(code);
  return serversOwn ? drel::wire::LogText(text) : drel::wire::MaskQuotedLiterals(text);
}
