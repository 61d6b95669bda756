// LSRV_Table_imp: the hand-written table part of table and cursor remote objects, over the
// generated table stub (drel::LSRV_Gen_Table) of the same kernel table (for a cursor: the
// kernel cursor seen as a table).
//
// It takes the record commands with the owner database's privilege checks (INSERT 2 for
// AddRecord, Import and LoadDump; UPDATE 4 for UpdateRecord and UpdateAllRecords; DELETE 8
// for DeleteRecord and DeleteAllRecords; refused with xConnectionError 0x82519 and the
// word before anything is read), moves whole records between the client and the kernel
// table's record buffer, answers the table structure (code 7, reply 9) and the bulk fetch
// (code 8, reply 10), moves dump, export and import files through temporary files, answers
// EOF and BOF at the client's record, flushes the database after each change when the
// server's FlushEachDataChanges is on, before the reply is written, and answers Flush once
// its sync, made with the global locks let go, is done. Every other code goes to the
// generated stub.
//
// The kernel table's record buffer is shared by every session that uses the table: the
// record commands clear its changed state before they receive a record and whenever they
// end, so that nothing one request left behind is written by another.
//
// It owns the field remote objects made for its table (AddFieldStub); they end with it.
//
// Every operation requires the kernel lock (each handler asserts it) and runs in a locked
// part of its session's requests.
#pragma once
#include <functional>
#include <vector>

#include "ProxyObjects/Common/LSRV_OwnCommands.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Table.h"

class LSRV_Field;
class LSRV_Remote_Cmd_Target;
class LSRV_ObjectSession;
class LSRV_Database;

class LSRV_Table_imp : public drel::LSRV_Gen_Table {
 public:
  // carrier: the table or cursor remote object that carries this part (its session); owner:
  // the carrier's owner database as its remote-object base, or null. Both outlive the part.
  LSRV_Table_imp(LSRV_Remote_Cmd_Target* carrier, LSRV_Remote_Cmd_Target* owner, drel::smart_ptr<drel::I_Table> table);
  // Deletes the field objects.
  ~LSRV_Table_imp() override;

  // The own codes, then the generated stub's; false when neither takes the code.
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;

  // The system-field indicator (interface 2051 of source; 0 when it has none or source is
  // null): non-zero makes the record and structure transfers carry "RecID" and "OID".
  void ReadSystemFieldIndicator(const drel::smart_ptr<drel::I_Table>& source);
  drel::luint16 get_SystemFieldIndicator() const { return mSystemFields; }

  // The field objects of this table, in the order they were made (owned).
  void AddFieldStub(LSRV_Field* field) { mFieldStubs.push_back(field); }
  const std::vector<LSRV_Field*>& get_FieldStubs() const { return mFieldStubs; }
  // Deletes field objects (the newest first) while *budget lasts, one off it for each; true
  // while some remain. Requires the kernel lock.
  bool DeleteFieldStubs(size_t* budget);

  // ---- Record transfer (LSRV_Table_imp_Records.cpp).
  // Reads a received record (u16 k, then k times u16 field index and the value) and only
  // then writes it into the record buffer: an index that names no field raises
  // xFieldError 0x8050B, a size past the request 0x82515, each before anything changed.
  void ReceiveRecord(drel::I_PacketRcv* request);
  // The current record in the record form (the system fields first when the indicator is
  // not 0).
  void SendCurrentRecord(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void SendSystemFieldValues(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // "RecID" and "OID" of the record recID (a cursor: position), without moving.
  void SendNewRecordSystemValues(drel::I_PacketRcv* request, drel::I_PacketSnd* reply, drel::luint32 recID);
  // The current values of the method fields, in field order, nothing else.
  void SendMethodFieldValues(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Code 7: the structure reply (method code 9).
  void SendStructure(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // One field entry: the field object's proxy id (made when the session has none), then
  // the field's description.
  void SendFieldDescription(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Field>& field);
  void SendSystemFieldDescriptions(drel::I_PacketSnd* reply);
  // Code 8 of a table: the bulk-fetch reply (method code 10), positions are RecIDs.
  void BulkFetch(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // u32 count, then up to n records from the current one on, moving forward; the count is
  // the number written, which stops at the reply's byte budget (at least one record is
  // written when n is not 0). The table stays on the last record written. Answers the count.
  drel::luint32 SendRecords(drel::I_PacketRcv* request, drel::I_PacketSnd* reply, drel::luint32 n);
  // The same with next moving the table (a cursor: its position) to the following record;
  // the walk ends early when next answers false.
  drel::luint32 WriteRecordRun(drel::I_PacketSnd* reply, drel::luint32 n, const std::function<bool()>& next);

  // The word of a bulk fetch's notice line for a direction byte ('f' "first", 'l' "last",
  // 'p' "previous", 'n' "next"); null for 'd' and any other byte.
  static const char* BulkFetchWord(drel::luint8 direction);
  // The byte budget of a bulk-fetch reply, well below the packet bound.
  static const drel::luint32 kBulkFetchBudget = 16u * 1024 * 1024;

 private:
  typedef LSRV_OwnCommand<LSRV_Table_imp> OwnCommand;
  static const OwnCommand kOwnCommands[];
  class RecordWriter;

  void AddRecord(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void UpdateRecord(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void UpdateAllRecords(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // RecID 0 (the current record, which belongs to whichever session moved the shared table
  // last) is refused (0x82520) before the kernel is called.
  void DeleteOneRecord(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The client's file is written to its temporary file without the locks when it comes in
  // the request (the rows' unlocks: on the session's own thread); the kernel reads it under
  // them.
  void Import(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void LoadDump(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The kernel writes the file of Dump, Export and Diagnose under the locks; the file is read
  // into the reply without them (the rows' unlocks: on the session's own thread).
  void Dump(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void Export(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void Diagnose(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Commits, then syncs with the locks let go (FlushForSession) before the OK.
  void Flush(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetEOF(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetBOF(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // get_EOF (eof) or get_BOF after positioning on the client's record.
  void AnswerEnd(drel::I_PacketRcv* request, drel::I_PacketSnd* reply, bool eof);

  // The notice line "I_Table '<name>' <what>." of the own commands.
  void LogCommand(const char* what) const;
  LSRV_ObjectSession* Session() const;

  LSRV_Remote_Cmd_Target* mCarrier;
  drel::luint16 mSystemFields = 0;
  std::vector<LSRV_Field*> mFieldStubs;
};
