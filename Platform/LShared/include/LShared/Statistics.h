// Per-session properties the kernel reads, and the server's counters.
#pragma once
#include <atomic>
#include <mutex>

#include "LShared/String.h"
#include "LShared/Unknown.h"

namespace drel {

// The kernel's per-client properties: the session's language. Counted; each session holds
// one. Thread safe.
class GlobalProperties : public Unknown_Imp<I_Unknown> {
 public:
  static const luint32 kIID = 1205;
  GlobalProperties() = default;
  void* QueryInterface(luint32 iid) override;

  // The language as a locale name ("en_US", "de"); empty means the kernel's default.
  void put_Language(const String& language);
  // A copy of the language (a copy, so that another thread may change it meanwhile).
  String get_Language() const;
  // The Windows language id of the language ("en_US" -> 0x409), 0 for an empty or unknown
  // language.
  luint32 get_LanguageID() const;

 private:
  mutable std::mutex mMutex;  // guards mLanguage
  String mLanguage;
};

// Counters that many threads increment. Thread safe.
class Statistics {
 public:
  // Counter 0 counts logins, counter 1 ends of sessions.
  static constexpr luint32 kCounterCount = 2;

  // Adds one to counter; raises xInternalError 0x99000 for a counter out of range.
  void Increment(luint32 counter);
  // The counter's value; raises as Increment.
  luint64 get_Value(luint32 counter) const;

 private:
  std::atomic<luint64> mCounters[kCounterCount] = {};
};

// The server's counters.
extern Statistics gServerStatistics;

}  // namespace drel
