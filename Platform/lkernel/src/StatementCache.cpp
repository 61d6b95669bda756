/*
 * Lends out prepared statements by their exact text. Get marks an idle entry as leased or prepares
 * a new one, and GiveBack makes it idle again. A leased entry is never erased, because its Lease
 * points into the map; Clear only marks it dropped, GiveBack then finalizes the statement, and the
 * empty entry goes at a later Get, Clear or eviction.
 */
#include "StatementCache.h"

namespace drel {
namespace kernel {

StatementCache::Lease& StatementCache::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    GiveBack();
    mStmt = o.mStmt;
    mEntry = o.mEntry;
    mTag = o.mTag;
    o.mStmt = nullptr;
    o.mEntry = nullptr;
    o.mTag = 0;
  }
  return *this;
}

void StatementCache::Lease::put_Tag(unsigned tag) {
  mTag = tag;
  if (mEntry) mEntry->tag = tag;
}

void StatementCache::Lease::GiveBack() {
  if (!mStmt) return;
  // Reset ends the run, and clearing the bindings lets go of text that BindValue bound in place,
  // whose value may not live on.
  sqlite3_reset(mStmt);
  sqlite3_clear_bindings(mStmt);
  if (!mEntry || mEntry->dropped) {
    sqlite3_finalize(mStmt);
    if (mEntry) mEntry->stmt = nullptr;
  }
  if (mEntry) mEntry->leased = false;
  mStmt = nullptr;
  mEntry = nullptr;
  mTag = 0;
}

int StatementCache::Get(sqlite3* db, const char* text, std::size_t n, Lease& lease, std::size_t* used,
                        bool* prepared) {
  // Gives back what the lease held first, so asking again for the same text finds its entry idle.
  lease = Lease();
  if (prepared) *prepared = false;
  std::string key(text, n);
  auto it = mEntries.find(key);
  if (it != mEntries.end() && !it->second.leased && !it->second.stmt) {
    mEntries.erase(it);  // left by a Clear while it was leased
    it = mEntries.end();
  }
  if (it != mEntries.end() && !it->second.leased) {
    Entry& e = it->second;
    e.leased = true;
    e.lastUse = ++mClock;
    *used = e.used;
    lease = Lease(e.stmt, &e, e.tag);
    return SQLITE_OK;
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, text, int(n), &s, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return rc;
  }
  *used = std::size_t(tail - text);
  // Blanks or comments alone give no statement: nothing is cached, though *used is set.
  if (!s) return SQLITE_OK;
  if (prepared) *prepared = true;
  if (it != mEntries.end()) {  // leased already: this use has a statement of its own
    lease = Lease(s, nullptr, 0);
    return SQLITE_OK;
  }
  if (mEntries.size() >= mCapacity) EvictOne();
  // Growth of an unordered_map does not move its elements, so Entry pointers in other leases stay
  // valid.
  Entry& e = mEntries[std::move(key)];
  e.stmt = s;
  e.used = *used;
  e.leased = true;
  e.lastUse = ++mClock;
  e.tag = 0;
  lease = Lease(s, &e, 0);
  return SQLITE_OK;
}

void StatementCache::EvictOne() {
  auto victim = mEntries.end();
  for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
    if (!it->second.leased && (victim == mEntries.end() || it->second.lastUse < victim->second.lastUse)) victim = it;
  if (victim == mEntries.end()) return;  // every entry in use: the cache grows for now
  sqlite3_finalize(victim->second.stmt);
  mEntries.erase(victim);
}

void StatementCache::Clear() {
  for (auto it = mEntries.begin(); it != mEntries.end();) {
    if (it->second.leased) {
      it->second.dropped = true;
      ++it;
    } else {  // (an entry left by an earlier Clear has no statement: finalize does nothing)
      sqlite3_finalize(it->second.stmt);
      it = mEntries.erase(it);
    }
  }
}

}  // namespace kernel
}  // namespace drel
