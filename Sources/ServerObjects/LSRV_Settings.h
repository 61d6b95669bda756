// The server's settings: one row each, from which the configuration file's reader
// (ApplyConfig), the run-time configuration variables, the generated default file and the
// README's table of settings are made.
#pragma once
#include <string>

#include "LShared/String.h"

class LSRV_Server;

// How a setting's text is read: flags are on for a number that is not 0; numbers as
// Util::L_Config::ReadNumber reads them (the setter clamps or cuts them); texts as written.
// A log output is a flag of the file that a variable change switches on for the exact text
// "1" only.
enum class LSRV_SettingType { kFlag, kLogOutput, kNumber, kText };

// How the running server offers a setting as a configuration variable, named as its key in
// upper case.
enum class LSRV_VariableUse {
  kNone,      // not a variable: never answered, a change is refused (-1)
  kReadSet,   // answered and changed; a change is written into the setting's section
  kSetOnly,   // changed and written, never answered
  kReadOnly,  // answered; a change is refused (-1)
  kRefused,   // answered; a change raises 0x8250F and is never written
};

// How the default file writes a setting.
enum class LSRV_FileForm {
  kAbsent,     // not in the file
  kKeyLine,    // its comment lines, then "<key>=<default>"
  kCommented,  // its comment lines alone (the key's own line commented out among them)
};

struct LSRV_Setting {
  const char* section;       // of the configuration file; "" for a variable that is no key
  const char* key;           // as the file and the README write it; matched in upper case
  LSRV_SettingType type;
  const char* builtIn;       // the built-in value as text; null for a key with none of its own
  const char* range;         // what the setter makes of other values, for the README; "" none
  LSRV_VariableUse variable;
  const char* meaning;       // for the README
  LSRV_FileForm fileForm;
  const char* fileComment;   // the default file's lines above the key (each ending "\n")
  // The setting's current value as text: numbers in decimal, flags "1" or "0"; null for
  // a secret.
  std::string (*get)(LSRV_Server& server);
  // Applies a value text (from the file or a variable change) to the server; null for a
  // variable that is no key.
  void (*put)(LSRV_Server& server, const drel::String& value);
  // For a variable change, what the running server does at once; answers what
  // ApplyVariable returns. Null: nothing more, the answer is 1.
  int (*applyNow)(LSRV_Server& server);
};

// The rows in the order of the default file (its sections in the order of
// kSettingSections); a row that only changes others (MaxClientTimeout) stands before them.
const LSRV_Setting* LSRV_Settings(size_t* count);

// The sections of the configuration file in the order ApplyConfig reads them (and adds the
// missing ones in memory).
extern const char* const kSettingSections[8];

// The default configuration file's text, made from the rows.
std::string LSRV_DefaultConfigText();
