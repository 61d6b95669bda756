// LSRV_DecodeBudget: a bound on the memory that the statement parameters decoded ahead of
// their requests' locked parts (LSRV_DecodedStatement) take together.
//
// A decoded form takes far more than its packet (about 250 bytes for a NULL value of 11,
// 8 for an absent one of 1), and the requests that wait for the locks hold it. Each form is
// charged by what its decoding makes, as it makes it (LSRV_DecodeMeter): the values, their
// texts and bytes, the arrays and their growth, at the heap's own sizes. A decode that would
// pass the budget stops there and keeps nothing; its request is then decoded by its locked
// part, as every request was before parameters were decoded ahead. What a form holds is
// given back when the form is released.
//
// Thread safe: the count is atomic. A charge belongs to one form, used by one thread at a
// time.
#pragma once
#include <atomic>

#include "LNETW_ValueCodecs.h"
#include "LShared/String.h"

// Beside its limit a budget keeps a reserve that only small forms (of at most kSmallFormBytes)
// may take: a statement of a few values, an administrator's KILL CONNECTION among them, is
// still decoded ahead while large forms take the whole limit. A connection waits with one
// request at a time, so the process's reserve holds a small form for each of its 1024
// connections.
class LSRV_DecodeBudget {
 public:
  // The process's budget of decoded forms: 1.5 GiB, so that the largest form a single
  // packet makes (some 5.5 million NULL values, about 1.3 GiB) is still decoded ahead, and
  // 64 MiB besides for small forms.
  static const drel::luint64 kProcessBytes = drel::luint64(1536) << 20;
  static const drel::luint64 kProcessReserveBytes = drel::luint64(64) << 20;
  static const drel::luint64 kSmallFormBytes = drel::luint64(64) << 10;
  static LSRV_DecodeBudget& Process();

  LSRV_DecodeBudget(drel::luint64 limit, drel::luint64 reserve) : mLimit(limit), mReserve(reserve) {}
  LSRV_DecodeBudget(const LSRV_DecodeBudget&) = delete;
  LSRV_DecodeBudget& operator=(const LSRV_DecodeBudget&) = delete;

  // What all charges hold now (their exact bytes, and what a decode under way holds ahead).
  drel::luint64 get_HeldBytes() const { return mHeld.load(); }

  // Takes bytes when they fit under the limit, or the limit and the reserve for a small
  // form; false, with nothing taken, otherwise.
  bool Take(drel::luint64 bytes, bool smallForm = false);
  void Give(drel::luint64 bytes);

 private:
  const drel::luint64 mLimit;
  const drel::luint64 mReserve;
  std::atomic<drel::luint64> mHeld{0};
};

// What one decoded form holds of a budget; all of it goes back at the charge's end.
class LSRV_DecodeCharge {
 public:
  explicit LSRV_DecodeCharge(LSRV_DecodeBudget& budget) : mBudget(budget) {}
  ~LSRV_DecodeCharge() { mBudget.Give(mTaken); }
  LSRV_DecodeCharge(const LSRV_DecodeCharge&) = delete;
  LSRV_DecodeCharge& operator=(const LSRV_DecodeCharge&) = delete;

  // Adds bytes to the form's charge; false, with nothing added, when the budget has not
  // that much room. The budget is asked for a slice at a time, not for every value.
  bool Add(drel::luint64 bytes);
  // Takes bytes off the form's charge (memory its decoding let go of).
  void Remove(drel::luint64 bytes);
  // Gives the budget back what was asked for ahead and not used.
  void Settle();
  // The bytes charged to the form.
  drel::luint64 get_Bytes() const { return mBytes; }

 private:
  LSRV_DecodeBudget& mBudget;
  drel::luint64 mBytes = 0;  // charged to the form
  drel::luint64 mTaken = 0;  // taken from the budget: mBytes and a slice ahead
};

// Charges a form with what its decoding makes, as the value codecs make it (see
// drel::I_ValueArrayMeter), and ends the decoding with LSRV_DecodeMeter::Spent at the first
// piece that would pass the budget: an array's slots before they grow, a value once it has
// been read (only then is its text's or bytes' length known; they take at most twice the
// packet bytes they came in). The sizes are those of the heap: each block counts with its
// allocator's header and rounding; an array's slots count as the foundation grows
// them (ten, then doubled) and, in a block of many pages, as far as they are written (the
// pages beyond are not resident).
class LSRV_DecodeMeter final : public drel::I_ValueArrayMeter {
 public:
  // Raised when the budget has no room for what the decoding makes next.
  struct Spent {};

  explicit LSRV_DecodeMeter(LSRV_DecodeCharge& charge) : mCharge(charge) {}
  // The decoded form's own object (of bytes) and the statement's text.
  void ObjectMade(size_t bytes);
  void TextRead(const drel::String& text);
  void ValueRead(const drel::I_Value* value, drel::luint32 packetBytes) override;
  void ElementAdding(const void* array, drel::luint32 count) override;
  // The end of the decoding: what a grown array let go of and the unused slice go back.
  void Finish();

 private:
  void Charge(drel::luint64 bytes);
  void ReleasePending();

  LSRV_DecodeCharge& mCharge;
  // The block an array's growth replaced: freed once the element is in.
  drel::luint64 mPendingRelease = 0;
  // The array last charged, and the count below which its elements change nothing charged
  // (its slots stay in the same block and the same written pages).
  const void* mQuietArray = nullptr;
  drel::luint64 mQuietBelow = 0;
};
