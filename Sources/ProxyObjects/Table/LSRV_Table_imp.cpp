// LSRV_Table_imp: the record commands, the file commands and EOF / BOF.
#include "ProxyObjects/Table/LSRV_Table_imp.h"
#include "ProxyObjects/Generated/LSRV_StubCodeLists.h"
#include "Server/LSRV_Locks.h"

#include <ace/Log_Msg.h>

#include <memory>

#include "LNETW_Codecs.h"
#include "LNETW_Packet.h"
#include "LNETW_FileTransfer.h"
#include "LNETW_Trace.h"
#include "LNETW_ValueCodecs.h"
#include "LShared/Exceptions.h"
#include "ProxyObjects/Common/LSRV_FileTransfers.h"
#include "ProxyObjects/Common/LSRV_QueryWriters.h"
#include "Utilities/ScopeGuard.h"
#include "ProxyObjects/Table/LSRV_Field.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ServerObjects/LSRV_Server.h"

using drel::lint16;
using drel::luint16;
using drel::luint32;
using drel::String;

namespace {


// Clears the record buffer's changed state when the command ends, however it ends.
class ChangedStateGuard {
 public:
  // The first Clear runs before the guard is complete: if it throws, the destructor does not run
  // and the command ends with that error before it has read a record.
  explicit ChangedStateGuard(const drel::smart_ptr<drel::I_Table>& table) : mTable(table) { Clear(); }
  // Runs when the handler's scope is left, after the reply's values are written, so
  // SendMethodFieldValues still reads the buffer as the command filled it.
  ~ChangedStateGuard() {
    // An exception that left this destructor while another was unwinding would end the process, so
    // it stops here.
    try {
      Clear();
    } catch (...) {
      // The command's own error, if any, is the one reported.
    }
  }

 private:
  void Clear() {
    const luint16 n = mTable->get_FieldCount();
    for (luint16 i = 1; i <= n; ++i)
      if (drel::smart_ptr<drel::I_Field> field = mTable->get_Field(i)) field->put_IsDirty(false);
  }
  // Its own reference, so the table stays alive until the second Clear is done.
  drel::smart_ptr<drel::I_Table> mTable;
};

}  // namespace

// The right each code needs and the step after a change are its row's in the table stub's
// command table (Dispatch); the two codes without a row there need what they say here.
const LSRV_Table_imp::OwnCommand LSRV_Table_imp::kOwnCommands[] = {
    {0x00000007, &LSRV_Table_imp::SendStructure},
    {0x00000008, &LSRV_Table_imp::BulkFetch, LSRV_NoCheck::kNone, drel::kPrivRead},
    {0x13493B10, &LSRV_Table_imp::UpdateAllRecords},
    {0x24DE7490, &LSRV_Table_imp::AddRecord},
    {0x4D852E8A, &LSRV_Table_imp::Dump},
    {0x70139851, &LSRV_Table_imp::Flush},
    {0x725B1F11, &LSRV_Table_imp::GetEOF},
    {0x9F589489, &LSRV_Table_imp::Import},
    {0xB0218492, &LSRV_Table_imp::LoadDump},
    {0xB6F222C4, &LSRV_Table_imp::GetBOF},
    {0xCB8C3922, &LSRV_Table_imp::Export},
    {0xCC24267D, &LSRV_Table_imp::UpdateRecord},
    {0xD304C803, &LSRV_Table_imp::DeleteOneRecord},
    {0xE9C7E055, &LSRV_Table_imp::Diagnose},
};

// The table is moved into the generated base, which is built first; from here on the handlers
// reach it as mKernel. The carrier is kept as a plain pointer and is not deleted here.
LSRV_Table_imp::LSRV_Table_imp(LSRV_Remote_Cmd_Target* carrier, LSRV_Remote_Cmd_Target* owner,
                               drel::smart_ptr<drel::I_Table> table)
    : drel::LSRV_Gen_Table(carrier, std::move(table), owner), mCarrier(carrier) {}

LSRV_Table_imp::~LSRV_Table_imp() {
  // The list is emptied before the first delete, so code that a field object's destructor reaches
  // finds no pointer to an object already deleted.
  std::vector<LSRV_Field*> fields;
  fields.swap(mFieldStubs);
  for (LSRV_Field* field : fields) delete field;
}

// Lets a caller spread a long deletion over several calls. With five field objects and a budget of
// 3, the first call deletes the newest three, leaves the budget at 0 and answers true; a second
// call with 3 deletes the other two, leaves 1 and answers false.
bool LSRV_Table_imp::DeleteFieldStubs(size_t* budget) {
  for (; *budget > 0 && !mFieldStubs.empty(); --*budget) {
    LSRV_Field* field = mFieldStubs.back();
    // Taken off the list before the delete, so the list holds no pointer to a deleted object at
    // any point.
    mFieldStubs.pop_back();
    delete field;
  }
  return !mFieldStubs.empty();
}

void LSRV_Table_imp::ReadSystemFieldIndicator(const drel::smart_ptr<drel::I_Table>& source) {
  drel::smart_ptr<drel::I_TableSystemFields> system = drel::QueryInterfaceCast<drel::I_TableSystemFields>(source);
  // The value is kept, and the transfers test this copy instead of asking the source again; a
  // changed source shows after another call.
  mSystemFields = system ? system->get_SystemFields() : 0;
}

bool LSRV_Table_imp::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const luint32 code = request->get_MethodCode();
  if (const OwnCommand* row = FindOwnCommand(kOwnCommands, code)) {
    // The right is checked before the handler runs, so a refused command has read no parameter and
    // changed nothing in the table. An own code is answered here and does not reach the generated
    // stub's ExecuteCommand.
    mConnection->RequireRights(mContext, row->needs);
    Dispatch(code, [&] { (this->*row->run)(request, reply); });
    return true;
  }
  return drel::LSRV_Gen_Table::ExecuteCommand(request, reply);
}

LSRV_ObjectSession* LSRV_Table_imp::Session() const { return mCarrier->get_Session(); }

void LSRV_Table_imp::LogCommand(const char* what) const {
  // Tested first so that the table's name is not fetched and converted for a line nobody will see.
  if (!drel::wire::LogEnabled(LM_NOTICE)) return;
  drel::wire::LogLine(LM_NOTICE, mCarrier->get_UID(), "I_Table '%s' %s.",
                      drel::wire::LogText(mKernel->get_Name()).c_str(), what);
}

// ---- record commands

void LSRV_Table_imp::AddRecord(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LogCommand("AddRecord");
  ChangedStateGuard changes(mKernel);
  // The client may send just some of the fields. Blanking first gives the others blank values;
  // without it they would keep what the shared buffer held for some other record.
  mKernel->SetBlank(drel::kForChange);
  ReceiveRecord(request);
  const luint32 recID = mKernel->AddRecord();
  // The OK is begun after the kernel has taken the record, so an exception from AddRecord leaves
  // no half-written success reply.
  drel::InitOkReply(request, reply);
  reply->put_ULongParam(recID);
  // The client reads by position: the new RecID, then the system values if the indicator is set,
  // then the method fields. A change of this order breaks the reading side.
  if (mSystemFields) SendNewRecordSystemValues(request, reply, recID);
  SendMethodFieldValues(request, reply);
}

void LSRV_Table_imp::UpdateRecord(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const luint32 recID = request->get_ULongParam();
  if (drel::wire::LogEnabled(LM_NOTICE))
    drel::wire::LogLine(LM_NOTICE, mCarrier->get_UID(), "I_Table '%s' UpdateRecord %d.",
                        drel::wire::LogText(mKernel->get_Name()).c_str(), int(recID));
  // A record that is not there is refused before the values are read: RecID 0 would be
  // the shared current record, and the kernel would answer only after the buffer changed.
  if (recID == 0 || !mKernel->get_RecordExists(recID))
    throw drel::xTableError(drel::kErrRecordNotFound, drel::toString(drel::lint64(recID)), mKernel->get_Name());
  ChangedStateGuard changes(mKernel);
  // The move must come before ReceiveRecord: the received values are laid over the current record,
  // so fields the client left out keep this record's values.
  mKernel->put_RecID(recID);
  ReceiveRecord(request);
  mKernel->UpdateRecord(recID);
  drel::InitOkReply(request, reply);
  SendMethodFieldValues(request, reply);
}

void LSRV_Table_imp::UpdateAllRecords(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  drel::smart_ptr<drel::Set> records;
  // The set stands ahead of the record in the request, so it must be read first. Unlike
  // UpdateRecord, this command neither moves to a record nor sends method values back, since the
  // change is for a set of records.
  drel::GetSet(request, records);
  LogCommand("UpdateAllRecords");
  ChangedStateGuard changes(mKernel);
  ReceiveRecord(request);
  mKernel->UpdateAllRecords(records);
  drel::InitOkReply(request, reply);
}

void LSRV_Table_imp::DeleteOneRecord(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const luint32 recID = request->get_ULongParam();
  LogCommand("DeleteRecord");
  if (recID == 0) throw drel::xConnectionError(drel::kErrWrongParameter);
  // Deletes by number without moving the table first, and needs no ChangedStateGuard because no
  // value enters the record buffer.
  mKernel->DeleteRecord(recID);
  drel::InitOkReply(request, reply);
}

void LSRV_Table_imp::GetEOF(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) { AnswerEnd(request, reply, true); }

void LSRV_Table_imp::GetBOF(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) { AnswerEnd(request, reply, false); }

void LSRV_Table_imp::AnswerEnd(drel::I_PacketRcv* request, drel::I_PacketSnd* reply, bool eof) {
  LSRV_RequireKernelLock();
  const luint32 recID = request->get_ULongParam();
  LogCommand(eof ? "get_EOF" : "get_BOF");
  // At the client's record: the shared table's current one may be another session's.
  mKernel->put_RecID(recID);
  drel::InitOkReply(request, reply);
  reply->put_BoolParam(eof ? mKernel->get_EOF() : mKernel->get_BOF());
}

// ---- file commands

void LSRV_Table_imp::Dump(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  // Each parameter is read in its own statement because C++ does not fix the order in which call
  // arguments are evaluated, and the packet must be read in the order it was written.
  const drel::luint8 a = request->get_ByteParam();
  const lint16 b = request->get_ShortParam();
  const bool c = request->get_BoolParam();
  const lint16 d = request->get_ShortParam();
  std::unique_ptr<char[]> e(request->get_NewCharStr());
  LogCommand("Dump");
  const drel::smart_ptr<drel::I_Location> location = NewTemporaryFile();
  // Set before the kernel writes, so the temporary file is also thrown out when Dump or the
  // sending fails.
  ScopeGuard guard = MakeScopeGuard(&ThrowOutFileAt, location);
  mKernel->Dump(location, a, b, c, d, e.get());
  drel::InitOkReply(request, reply);
  SendFileResult(Session(), reply, location.get());
}

void LSRV_Table_imp::LoadDump(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  // The rest of the command is handed over as a function that runs once the file is there. Its
  // request and reply hide the outer ones, and it asserts the kernel lock anew because the locks
  // may have been let go in between.
  ReceiveFileArgument(Session(), request, reply, [this](drel::I_PacketRcv* request, drel::I_PacketSnd* reply,
                                                        drel::I_Location* file) {
    LSRV_RequireKernelLock();
    const drel::luint8 a = request->get_ByteParam();
    std::unique_ptr<char[]> e(request->get_NewCharStr());
    LogCommand("LoadDump");
    mKernel->LoadDump(drel::smart_ptr<drel::I_Location>(file), a, e.get());
    drel::InitOkReply(request, reply);
  });
}

void LSRV_Table_imp::Export(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const luint32 kind = request->get_ULongParam();
  drel::smart_ptr<drel::PropertyContainer> properties;
  drel::GetPropertyContainer(request, mConnection->get_ProxyResolver(), properties);
  const drel::smart_ptr<drel::I_Location> location = NewTemporaryFile();
  ScopeGuard guard = MakeScopeGuard(&ThrowOutFileAt, location);
  LogCommand("Export");
  // The count the kernel answers is kept until the file is in the reply, because the client
  // expects it after the file data.
  const luint32 n = mKernel->Export(kind, location, drel::smart_ptr<drel::I_PropertyContainer>(properties.get()));
  drel::InitOkReply(request, reply);
  SendFileResult(Session(), reply, location.get());
  reply->put_ULongParam(n);
}

void LSRV_Table_imp::Import(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const luint32 kind = request->get_ULongParam();
  // kind stands before the file in the request and is captured by value, so the function does not
  // depend on this frame's variables. The properties and the limit are read inside it, after the
  // file.
  ReceiveFileArgument(Session(), request, reply, [this, kind](drel::I_PacketRcv* request, drel::I_PacketSnd* reply,
                                                              drel::I_Location* file) {
    LSRV_RequireKernelLock();
    drel::smart_ptr<drel::PropertyContainer> properties;
    drel::GetPropertyContainer(request, mConnection->get_ProxyResolver(), properties);
    const luint32 limit = request->get_ULongParam();
    LogCommand("Import");
    mKernel->Import(kind, drel::smart_ptr<drel::I_Location>(file),
                    drel::smart_ptr<drel::I_PropertyContainer>(properties.get()), limit);
    drel::InitOkReply(request, reply);
    // This is the record count of the whole table after the import, not the number of records
    // imported: 10 records before and 5 added answer 15.
    reply->put_ULongParam(mKernel->get_RecordCount());
  });
}

void LSRV_Table_imp::Flush(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LogCommand("Flush");
  // Comes before the OK, so a flush that throws is not reported to the client as done.
  FlushForSession(Session(), mKernel->get_Database());
  drel::InitOkReply(request, reply);
}

void LSRV_Table_imp::Diagnose(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const lint16 level = request->get_ShortParam();
  const bool wantsReport = request->get_BoolParam();
  LogCommand("Diagnose");
  // Without a wanted report the location is null and the reply ends after the result; the client
  // knows from its own request whether file data follows.
  const drel::smart_ptr<drel::I_Location> location = wantsReport ? NewTemporaryFile() : nullptr;
  ScopeGuard guard = MakeScopeGuard(&ThrowOutFileAt, location);
  const bool sound = mKernel->Diagnose(location, level);
  drel::InitOkReply(request, reply);
  reply->put_BoolParam(sound);
  // The report, the request's own file, is read into the reply with the locks let go.
  if (location) Session()->RunWithoutGlobalLocks([&] { drel::PutFileData(reply, location.get()); });
}
