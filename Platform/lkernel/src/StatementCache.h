// Prepared statements of one connection kept by their text, so that a statement run again
// is not prepared again: a statement is leased, used, and given back reset with its bindings
// cleared.
//
// A database keeps two caches, one for client text (prepared and run under the confinement)
// and one for the kernel's own statements: the same text never shares an entry between
// them, since SQLite checks the authorizer when it prepares a statement (and again when it
// prepares it anew after a schema change, under whatever the connection's state is then).
// Statements prepared with sqlite3_prepare_v2 follow schema changes by themselves; Clear
// after one drops the idle entries anyway, so that no statement of a dropped table stays.
// Each entry keeps a tag word that its user puts when the statement is prepared (what a
// client statement needs, Database_Imp::PrepareClientText), and every lease of it carries it.
//
// Requires the kernel lock, like everything of the connection. The cache must be cleared
// (and every lease given back) before its connection closes.
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <unordered_map>

namespace drel {
namespace kernel {

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : mCapacity(capacity) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  struct Entry;
  // A statement in use: reset, unbound and given back to the cache at its end (finalized
  // when it was not cached).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : mStmt(o.mStmt), mEntry(o.mEntry), mTag(o.mTag) {
      o.mStmt = nullptr, o.mEntry = nullptr, o.mTag = 0;
    }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { GiveBack(); }
    sqlite3_stmt* get() const { return mStmt; }
    explicit operator bool() const { return mStmt != nullptr; }
    // The tag of the statement (0 until put); put_Tag keeps it with the cached entry too.
    unsigned tag() const { return mTag; }
    void put_Tag(unsigned tag);

   private:
    friend class StatementCache;
    Lease(sqlite3_stmt* s, Entry* e, unsigned tag) : mStmt(s), mEntry(e), mTag(tag) {}
    void GiveBack();
    sqlite3_stmt* mStmt = nullptr;
    Entry* mEntry = nullptr;  // null: not cached
    unsigned mTag = 0;
  };

  // The statement of the first statement in [text, text + n), prepared on first use;
  // *used is set to the bytes it took (up to its tail). A text whose statement is leased
  // already (a nested use) gets a statement of its own. Answers the SQLite result code of
  // the prepare (the lease is empty then, and for a text of blanks and comments). *prepared
  // (when given) tells whether the statement was prepared by this call (its tag is 0 then).
  int Get(sqlite3* db, const char* text, std::size_t n, Lease& lease, std::size_t* used, bool* prepared = nullptr);
  // Finalizes the idle statements; a leased one is finalized when it comes back.
  void Clear();

  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    std::size_t used = 0;
    bool leased = false;
    bool dropped = false;  // finalize when given back
    unsigned tag = 0;
    unsigned long long lastUse = 0;
  };

 private:
  void EvictOne();
  std::size_t mCapacity;
  unsigned long long mClock = 0;
  std::unordered_map<std::string, Entry> mEntries;
};

}  // namespace kernel
}  // namespace drel
