// The budget of the statement parameters decoded ahead of the locks: a decoded form is charged
// what its decoding makes, within a tenth of what the process's resident memory grows by, for
// lists of NULL values, absent values, short texts and bytes, and rows; it holds the same
// values as the locked part's own reading; a decode that would pass the budget keeps nothing
// and leaves the request to be read as before; what a form held goes back when it goes.
#include <ace/Log_Msg.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LNETW_Packet.h"
#include "LShared/Exceptions.h"
#include "MemoryStream.h"
#include "ProxyObjects/Common/LSRV_StatementParams.h"

using namespace drel;
using Kind = LSRV_StatementKind;

namespace {

// A received statement request whose parameters write puts, in its plain form; its
// parameters are not traced.
struct Received {
  explicit Received(const std::function<void(PacketSnd&)>& write) : zip(new ZipCompressor) {
    const u_long quiet = LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY;
    ACE_LOG_MSG->priority_mask(quiet, ACE_Log_Msg::PROCESS);
    ACE_LOG_MSG->priority_mask(quiet, ACE_Log_Msg::THREAD);
    lnetw_test::MemoryStream out;
    std::vector<luint8> bytes;
    {
      PacketSnd p(&out, nullptr, zip.get(), kProtocolVersion);
      p.Init(7, 0x98671062, kProtocolVersion);
      write(p);
      p.SendTo(bytes);
    }
    stream.reset(new lnetw_test::MemoryStream(std::move(bytes)));
    in.reset(new PacketRcv(stream.get(), nullptr, zip.get()));
    in->Receive();
  }
  smart_ptr<ZipCompressor> zip;
  std::unique_ptr<lnetw_test::MemoryStream> stream;
  std::unique_ptr<PacketRcv> in;
};

// A value's full form: present, type, parameter, creation flag (nullable), NULL.
void ValueHead(PacketSnd& p, luint32 type, bool isNull, luint32 param = 0) {
  p.put_BoolParam(true);
  p.put_ULongParam(type);
  p.put_ULongParam(param);
  p.put_BoolParam(true);
  p.put_BoolParam(isNull);
}

// An execute's text, then n elements that element writes.
std::function<void(PacketSnd&)> Execute(luint32 n, const std::function<void(PacketSnd&, luint32)>& element) {
  return [n, element](PacketSnd& p) {
    p.put_StringParam(String("INSERT INTO t VALUES (?)"));
    p.put_ULongParam(n);
    for (luint32 i = 0; i < n; ++i) element(p, i);
  };
}

// The process's resident memory, once the heap has given back the pages it does not use.
long long Resident() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long long kib = 0;
    fields >> key >> kib;
    if (key == "VmRSS:") return kib * 1024;
  }
  return -1;
}

// Whether two lists hold the same values (absent where the other is absent).
bool SameValues(const smart_ptr<ArrayOfValues>& a, const smart_ptr<ArrayOfValues>& b) {
  if (!a || !b) return !a && !b;
  if (a->get_Count() != b->get_Count()) return false;
  for (luint32 i = 0; i < a->get_Count(); ++i) {
    const I_Value* x = a->get_ItemAt(i).get();
    const I_Value* y = b->get_ItemAt(i).get();
    if (!x || !y) {
      if (x || y) return false;
    } else if (x->get_Type() != y->get_Type() || !x->IsEqual(*y)) {
      return false;
    }
  }
  return true;
}

bool SameParams(const LSRV_StatementParams& a, const LSRV_StatementParams& b) {
  if (a.statement != b.statement || !SameValues(a.values, b.values)) return false;
  if (!a.rows || !b.rows) return !a.rows && !b.rows;
  if (a.rows->get_Count() != b.rows->get_Count()) return false;
  for (luint32 i = 0; i < a.rows->get_Count(); ++i)
    if (!SameValues(a.rows->get_ItemAt(i), b.rows->get_ItemAt(i))) return false;
  return true;
}

}  // namespace

TEST(DecodeBudget, AFormIsChargedWhatItTakesOfTheResidentMemory) {
  struct Case {
    const char* what;
    Kind kind;
    std::function<void(PacketSnd&)> write;
  };
  const Case cases[] = {
      {"NULL texts", Kind::kExecute, Execute(1000000, [](PacketSnd& p, luint32) { ValueHead(p, kTypeString, true); })},
      // 12 million slots written of 20.97 million grown: the pages beyond are not resident.
      {"absent values", Kind::kExecute, Execute(12000000, [](PacketSnd& p, luint32) { p.put_BoolParam(false); })},
      {"short texts", Kind::kExecute,
       Execute(600000,
               [](PacketSnd& p, luint32 i) {
                 ValueHead(p, kTypeString, false);
                 p.put_StringParam(String(std::string(i % 40, 'x')));
               })},
      // Each keeps the buffer of the 200 units it received.
      {"texts cut to their maximum length", Kind::kExecute,
       Execute(200000,
               [](PacketSnd& p, luint32) {
                 ValueHead(p, kTypeString, false, 4);
                 p.put_StringParam(String(std::string(200, 'c')));
               })},
      {"one long text", Kind::kExecute,
       Execute(1,
               [](PacketSnd& p, luint32) {
                 ValueHead(p, kTypeText, false);
                 p.put_StringParam(String(std::string(30u << 20, 't')));
               })},
      {"short bytes", Kind::kExecute,
       Execute(600000,
               [](PacketSnd& p, luint32 i) {
                 ValueHead(p, kTypeVarBinary, false);
                 const std::string bytes(i % 48, 'b');
                 p.put_ULongParam(luint32(bytes.size()));
                 if (!bytes.empty()) p.put_Data(bytes.data(), luint32(bytes.size()));
               })},
      {"rows of numbers", Kind::kExecuteRows,
       Execute(150000,
               [](PacketSnd& p, luint32 i) {
                 p.put_ULongParam(6);
                 for (luint32 k = 0; k < 6; ++k) {
                   ValueHead(p, kTypeLong, false);
                   p.put_LongParam(lint32(i * 6 + k));
                 }
               })},
  };
  LSRV_DecodeBudget budget(luint64(8) << 30, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received request(c.write);
    const long long before = Resident();
    std::shared_ptr<const LSRV_DecodedStatement> decoded = LSRV_DecodedStatement::Decode(c.kind, request.in.get(), budget);
    const long long grown = Resident() - before;
    ASSERT_TRUE(decoded);
    ASSERT_FALSE(decoded->failure);
    const double charged = double(decoded->charge.get_Bytes());
    EXPECT_EQ(budget.get_HeldBytes(), decoded->charge.get_Bytes());
    EXPECT_GT(grown, 50ll << 20);
    EXPECT_LE(std::fabs(charged - double(grown)), 0.1 * double(grown))
        << "charged " << charged << " bytes, the resident memory grew by " << grown;
    // The locked part's own reading, from the position the decode kept, gives the same.
    EXPECT_TRUE(SameParams(decoded->params, LSRV_StatementParams::Read(c.kind, request.in.get())));
    decoded.reset();
    EXPECT_EQ(budget.get_HeldBytes(), 0u);
  }
}

TEST(DecodeBudget, AFormThatWouldPassTheBudgetIsLeftToTheLockedPart) {
  const luint64 limit = luint64(16) << 20;
  LSRV_DecodeBudget budget(limit, luint64(1) << 20);
  const auto nulls = [](luint32 n) {
    return Execute(n, [](PacketSnd& p, luint32) { ValueHead(p, kTypeString, true); });
  };
  // About 10 MiB each: one fits, two do not.
  Received first(nulls(40000)), second(nulls(40000)), small(nulls(100));
  std::shared_ptr<const LSRV_DecodedStatement> held = LSRV_DecodedStatement::Decode(Kind::kExecute, first.in.get(), budget);
  ASSERT_TRUE(held);
  const luint64 heldBytes = budget.get_HeldBytes();
  EXPECT_GT(heldBytes, luint64(8) << 20);

  EXPECT_FALSE(LSRV_DecodedStatement::Decode(Kind::kExecute, second.in.get(), budget));
  EXPECT_EQ(budget.get_HeldBytes(), heldBytes) << "the form given up gave back what it took";
  // Its request is read whole, as the locked part reads it.
  LSRV_StatementParams read = LSRV_StatementParams::Read(Kind::kExecute, second.in.get());
  ASSERT_TRUE(read.values);
  EXPECT_EQ(read.values->get_Count(), 40000u);
  // A small form still fits beside the first, also once large forms hold the whole limit.
  EXPECT_TRUE(LSRV_DecodedStatement::Decode(Kind::kExecute, small.in.get(), budget));
  {
    // Large forms hold the whole limit (taken here directly): a form of 2,000 values, too
    // large for the reserve's forms though the reserve could hold it, is left to the locked
    // part; the small one is decoded from the reserve.
    const luint64 rest = limit - budget.get_HeldBytes();
    ASSERT_TRUE(budget.Take(rest));
    Received large(nulls(2000));
    EXPECT_FALSE(LSRV_DecodedStatement::Decode(Kind::kExecute, large.in.get(), budget));
    std::shared_ptr<const LSRV_DecodedStatement> fromReserve =
        LSRV_DecodedStatement::Decode(Kind::kExecute, small.in.get(), budget);
    ASSERT_TRUE(fromReserve);
    EXPECT_GT(budget.get_HeldBytes(), limit);
    fromReserve.reset();
    budget.Give(rest);
  }

  // Once the first form goes, the second fits.
  held.reset();
  EXPECT_EQ(budget.get_HeldBytes(), 0u);
  Received again(nulls(40000));
  held = LSRV_DecodedStatement::Decode(Kind::kExecute, again.in.get(), budget);
  ASSERT_TRUE(held);
  // The same but for the heap's rounding of a block here or there.
  EXPECT_NEAR(double(budget.get_HeldBytes()), double(heldBytes), 0.01 * double(heldBytes));
}

TEST(DecodeBudget, AFailedDecodeHoldsOnlyItsError) {
  LSRV_DecodeBudget budget(luint64(64) << 20, 0);
  // Announces one value more than it carries.
  Received broken([](PacketSnd& p) {
    p.put_StringParam(String("SELECT ?"));
    p.put_ULongParam(30001);
    for (int i = 0; i < 30000; ++i) ValueHead(p, kTypeString, true);
  });
  std::shared_ptr<const LSRV_DecodedStatement> decoded = LSRV_DecodedStatement::Decode(Kind::kExecute, broken.in.get(), budget);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->failure);
  try {
    std::rethrow_exception(decoded->failure);
  } catch (const xException& e) {
    EXPECT_EQ(e.get_ErrorCode(), 0x82515u);
  }
  EXPECT_LT(budget.get_HeldBytes(), 1024u);
  decoded.reset();
  EXPECT_EQ(budget.get_HeldBytes(), 0u);
}
