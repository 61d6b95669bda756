// Statements and error texts as the log lines may show them.
#pragma once
#include <string>

#include "LShared/String.h"

// The statement as it may be logged: its first 3000 characters, masked as
// drel::wire::MaskQuotedLiterals masks them, so that no value (a password in an
// administrator's statement) reaches the log and no character of it breaks the line.
std::string LoggableStatement(const drel::String& statement);
// An error's text as it may be logged: the server's own texts (codes 0x825xx) with their
// control characters escaped (drel::wire::LogText), every other text, which may quote the
// statement that failed with its literals, masked as a statement is.
std::string LoggableError(drel::luint32 code, const drel::String& text);
