// Method fields: the check of a method text and the generated-column clause.
#include "MethodFields.h"

#include <cctype>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

[[noreturn]] void Refuse(const char* why) {
  throw xSqlError(kErrSqlSyntax, String("method text: ") + String(why));
}

// Refuses a text that could leave the parentheses it is put in: a ';', a comment, a
// parenthesis closed that was not opened here, or one left open; quoted literals and names
// ('...', "...", `...`, [...]) are skipped whole and must end.
void CheckExpression(const std::string& text) {
  int depth = 0;
  bool any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= text.size()) Refuse("a quote that does not end");
        if (text[j] == close) {
          // A doubled quote stands for one inside the literal.
          if (close != ']' && j + 1 < text.size() && text[j + 1] == close) {
            ++j;
            continue;
          }
          break;
        }
      }
      i = j;
      any = true;
      continue;
    }
    if (c == ';') Refuse("';' is not allowed");
    if ((c == '-' && i + 1 < text.size() && text[i + 1] == '-') || (c == '/' && i + 1 < text.size() && text[i + 1] == '*'))
      Refuse("comments are not allowed");
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) Refuse("')' without '('");
    if (!std::isspace(static_cast<unsigned char>(c))) any = true;
  }
  if (depth != 0) Refuse("'(' without ')'");
  if (!any) Refuse("empty");
}

}  // namespace

std::string MethodColumnClause(const String& methodText) {
  const std::string text = methodText.ToUTF8();
  CheckExpression(text);
  return "GENERATED ALWAYS AS (" + text + ") VIRTUAL";
}

bool Table_Imp::HasMethodFields() const {
  for (auto& f : mFields)
    if (f->get_IsMethod()) return true;
  return false;
}

}  // namespace kernel
}  // namespace drel
