/*
 * Provides the surroundings in which generated stubs run without a server or a network. SetUp
 * builds a kernel with a small database and enters its objects in the fake context, whose two maps
 * lead from an id to an object and from an object back to its id. A test then writes a request
 * through an Exchange, lets a stub handle it and reads the reply from memory. TearDown undoes
 * SetUp, dropping the references to kernel objects before the kernel shuts down.
 */
#include "StubTestSupport.h"

#include <ace/Log_Msg.h>
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LShared/Property.h"
#include "lkernel/Field.h"
#include "lkernel/Table.h"

using namespace drel;

namespace stubtest {

// An unknown id is refused with its value in hex as the error's text: 0xDEAD gives "DEAD" and 0
// gives "0".
smart_ptr<I_Unknown> FakeContext::ResolveKernelObject(luint32 id, luint32 iid) {
  auto it = live.find(id);
  if (it == live.end()) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", id);
    throw xConnectionError(0x82513, String(hex));
  }
  // An entry made by AddDatabase has a null kernel, so only a request for I_Database gets the
  // base; another interface gets null.
  if (iid == I_Database::kIID && it->second.base) return smart_ptr<I_Unknown>(it->second.base.get());
  return it->second.kernel;
}

luint32 FakeContext::CreateField(LSRV_Remote_Cmd_Target*, const smart_ptr<I_Table>& table, luint32,
                                 const smart_ptr<I_Field>& f) {
  // Counted before the check below, so refused calls are included.
  ++factoryCalls;
  // The factory finds the field's table among the session's live remote objects.
  if (FindProxyId(table.get()) == 0) throw xConnectionError(0x82513);
  return Register(Add({f, nullptr, "field"}), f.get());
}

Exchange::Exchange(luint32 code, const std::function<void(I_PacketSnd&)>& params, luint16 version)
    : mZip(new ZipCompressor),
      mRequest(&mRequestStream, nullptr, mZip.get()),
      mReply(&mReplyStream, nullptr, mZip.get(), version),
      mAnswer(&mReplyStream, nullptr, mZip.get()) {
  // The sending packet is needed only here; what it wrote stays in the request stream, from which
  // mRequest reads it.
  PacketSnd out(&mRequestStream, nullptr, mZip.get(), version);
  out.Init(0x1234, code, version);
  if (params) params(out);
  out.Send();
  mRequestStream.LoopBack();
  mRequest.Receive();
}

PacketRcv& Exchange::Answer() {
  mReply.Send();
  mReplyStream.LoopBack();
  mAnswer.Receive();
  return mAnswer;
}

// Only an xException is turned into a code; other exceptions pass through. Without an exception,
// text keeps its old contents.
luint32 ErrorOf(const std::function<void()>& f, std::string* text) {
  try {
    f();
  } catch (const xException& e) {
    if (text) *text = e.get_Param(0).ToUTF8();
    return e.get_ErrorCode();
  }
  return 0;
}

void StubTest::SetUp() {
  // Taken before any kernel work and released as the last step of TearDown.
  mKernelLock.reset(new LSRV_Guard(GetKernelMutex()));
  char tmpl[] = "/tmp/stubs_test_XXXXXX";
  mDir = mkdtemp(tmpl);
  const char* old = std::getenv("TMPDIR");
  // An unset variable and an empty one are both kept as "", and TearDown unsets it for either.
  mOldTmp = old ? old : "";
  setenv("TMPDIR", mDir.c_str(), 1);
  LorandelInit_imp(9u << 20, nullptr, nullptr, nullptr);
  // Errors only: the packets' info lines and the stubs' notice lines stay out of the output
  // (the notice test sets its own mask).
  ACE_Log_Msg::instance()->priority_mask(LM_ERROR, ACE_Log_Msg::PROCESS);

  mSql = lsql::CreateSqlDatabase(1);
  mDatabase = mSql->get_BaseDatabase();
  mDatabase->put_LocationPath(String(mDir + "/shop.lrdb"));
  mDatabase->Create();
  mTable = mDatabase->CreateTable(String("people"));
  mTable->CreateField(String("name"), kTypeString, kFieldNullable, 40);
  mTable->CreateField(String("age"), kTypeULong, kFieldNullable);
  const char* names[] = {"Ann", "Bob", "Cy"};
  // Gives Ann 30, Bob 29 and Cy 28 as records 1 to 3, so ascending age is the reverse of record
  // order.
  for (int i = 0; i < 3; ++i) {
    mTable->SetBlank();
    mTable->get_Field(String("name"))->get_Value(kForChange)->put_String(String(names[i]));
    mTable->get_Field(String("age"))->get_Value(kForChange)->put_ULong(luint32(30 - i));
    mTable->AddRecord();
  }
  mDatabase->Flush();
  // Ids start at 100, so the database gets 100 and the table 101.
  mDatabaseId = mContext.AddDatabase(mDatabase);
  mTableId = mContext.Register(mContext.Add({mTable, nullptr, "table"}), mTable.get());
}

void StubTest::TearDown() {
  mTable.reset();
  // A test may have closed the database itself.
  if (mDatabase && mDatabase->get_IsOpen()) mDatabase->Close();
  // These entries hold counted references to kernel objects, so they must go before the shutdown.
  mContext.live.clear();
  mContext.registry.clear();
  mDatabase.reset();
  mSql.reset();
  LorandelShutDown();
  if (mOldTmp.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", mOldTmp.c_str(), 1);
  std::system(("rm -rf '" + mDir + "'").c_str());
  mKernelLock.reset();
}

// The database file lies in the same folder but lacks the prefix, so it is not counted. A folder
// that cannot be opened gives 0.
int StubTest::TempFileCount() const {
  int n = 0;
  if (DIR* d = opendir(mDir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "LServer", 7) == 0) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace stubtest
