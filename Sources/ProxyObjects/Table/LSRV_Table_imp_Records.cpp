// LSRV_Table_imp: record transfer in both directions, the table structure and the bulk
// fetch of tables.
#include <ace/Log_Msg.h>
#include "Server/LSRV_Locks.h"

#include <algorithm>
#include <vector>

#include "LNETW_Codecs.h"
#include "LNETW_Trace.h"
#include "LNETW_ValueCodecs.h"
#include "LShared/Exceptions.h"
#include "ProxyObjects/Common/LSRV_QueryWriters.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Table/LSRV_Table_imp.h"

using drel::luint16;
using drel::luint32;
using drel::String;
using drel::wire::LogEnabled;

namespace {

const luint32 kReplyStructure = 9;
const luint32 kReplyBulkFetch = 10;
// The largest value a RecID can have, used as the upper end when records are counted to the end of
// the table.
const luint32 kLastRecID = 0xFFFFFFFF;


}  // namespace

// The record form of one table, with what each record needs fetched once: the fields,
// their own value objects (which follow the current record) and the values' packet forms.
class LSRV_Table_imp::RecordWriter {
 public:
  // Build it with the table on the first record to write, then call Write once after each move.
  // The field look-ups and interface queries are thus paid once per run, not once per record.
  RecordWriter(const drel::smart_ptr<drel::I_Table>& table, bool systemFields) {
    if (systemFields) {
      mSystem[0] = table->get_Field(String("RecID"));
      mSystem[1] = table->get_Field(String("OID"));
    }
    mWithSystem = systemFields;
    const luint16 n = table->get_FieldCount();
    for (luint16 i = 1; i <= n; ++i) {
      Entry e;
      e.field = table->get_Field(i);
      // Blob fields get no value object: their data is read anew for each record in Write.
      if (drel::IsBlobType(e.field->get_Type())) {
        e.blob = drel::QueryInterfaceCast<drel::I_FldBlob>(e.field);
      } else {
        e.value = e.field->get_Value(drel::kForRead);
        e.form = drel::QueryInterfaceCast<drel::I_Serializable>(e.value);
      }
      mEntries.push_back(e);
    }
  }

  void Write(drel::I_PacketSnd* reply) {
    // The system fields' values are made afresh for the current record when asked.
    if (mWithSystem)
      for (const drel::smart_ptr<drel::I_Field>& field : mSystem)
        drel::PutValueData(reply, field ? field->get_Value(drel::kForRead).get() : nullptr, nullptr);
    // A blob goes out as a null flag and, when not null, its size and bytes; other fields go out
    // through PutValueData. The entries carry no index, so the reader relies on field order.
    for (Entry& e : mEntries) {
      if (e.value) {
        drel::PutValueData(reply, e.value.get(), e.form.get());
        continue;
      }
      const bool isNull = e.field->get_IsNull();
      reply->put_BoolParam(isNull);
      if (isNull) continue;
      const luint32 size = e.blob ? e.blob->get_DataSize() : 0;
      mBuffer.resize(size);
      // The size sent is the number of bytes ReadData really gave, not the size announced, so the
      // length and the data that follows always agree.
      const luint32 got = size ? e.blob->ReadData(mBuffer.data(), size) : 0;
      reply->put_ULongParam(got);
      reply->put_Data(mBuffer.data(), got);
    }
  }

 private:
  // Either value and form are set, or blob is; Write tells the two kinds apart by whether value is
  // null.
  struct Entry {
    drel::smart_ptr<drel::I_Field> field;
    drel::smart_ptr<drel::I_FldBlob> blob;
    drel::smart_ptr<drel::I_Value> value;
    drel::smart_ptr<drel::I_Serializable> form;
  };
  bool mWithSystem = false;
  drel::smart_ptr<drel::I_Field> mSystem[2];
  std::vector<Entry> mEntries;
  // Reused for every blob of the run, so that its memory is not allocated afresh for each record.
  std::vector<char> mBuffer;
};

void LSRV_Table_imp::ReceiveRecord(drel::I_PacketRcv* request) {
  // Everything is read and checked first; the record buffer changes only afterwards.
  struct Received {
    drel::smart_ptr<drel::I_Field> field;
    // present false means the client named the field but sent no value: the second pass then
    // leaves that field as it is, which differs from setting it to null.
    bool blob = false, present = true, isNull = false;
    std::vector<char> bytes;
    drel::smart_ptr<drel::I_Value> value;
  };
  const luint16 k = request->get_UShortParam();
  std::vector<Received> received;
  // An entry takes at least three bytes, a two-byte index and a flag, so the bytes left bound the
  // reservation. A request that claims 60000 fields with 30 bytes left reserves room for 10.
  received.reserve(std::min<luint32>(k, request->get_BytesLeft() / 3));
  for (luint16 i = 0; i < k; ++i) {
    const luint16 index = request->get_UShortParam();
    Received r;
    r.field = mKernel->get_Field(index);
    if (!r.field) throw drel::xFieldError(drel::kErrFieldNotFound, drel::toString(drel::lint64(index)));
    r.blob = drel::IsBlobType(r.field->get_Type());
    if (r.blob) {
      // The flag's sense is the reverse of the one below: here true means null, there true means a
      // value is present.
      r.isNull = request->get_BoolParam();
      if (!r.isNull) {
        const luint32 size = request->get_ULongParam();
        // Checked before the resize, so a false size cannot cause a large allocation.
        if (size > request->get_BytesLeft()) throw drel::xConnectionError(drel::kErrMalformed);
        r.bytes.resize(size);
        if (size) request->get_Data(r.bytes.data(), size);
      }
    } else {
      // Looks ahead at the flag, then steps back, because GetValueData reads the same flag again
      // as part of the value.
      request->SaveReadPosition();
      r.present = request->get_BoolParam();
      request->RestoreReadPosition();
      // A clone has the field's own value type, so the packet is decoded the right way while the
      // record buffer stays untouched.
      r.value = r.field->get_Value(drel::kForRead)->Clone();
      drel::GetValueData(request, r.value.get());
    }
    received.push_back(std::move(r));
  }
  // The entries are applied in packet order, so when a plain field is named twice with a value the
  // later one stands.
  for (Received& r : received) {
    if (r.blob) {
      if (r.isNull) {
        r.field->put_IsNull(true, drel::kForChange);
      } else if (drel::smart_ptr<drel::I_FldBlob> blob = drel::QueryInterfaceCast<drel::I_FldBlob>(r.field)) {
        blob->WriteData(r.bytes.data(), luint32(r.bytes.size()));
      }
    } else if (r.present) {
      if (r.value->get_IsNull())
        r.field->put_IsNull(true, drel::kForChange);
      else
        r.field->get_Value(drel::kForChange)->Assign(*r.value);
    }
  }
}

void LSRV_Table_imp::SendCurrentRecord(drel::I_PacketRcv*, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  RecordWriter(mKernel, mSystemFields != 0).Write(reply);
}

void LSRV_Table_imp::SendSystemFieldValues(drel::I_PacketRcv*, drel::I_PacketSnd* reply) {
  for (const char* name : {"RecID", "OID"}) {
    drel::smart_ptr<drel::I_Field> field = mKernel->get_Field(String(name));
    drel::PutValueData(reply, field ? field->get_Value(drel::kForRead).get() : nullptr, nullptr);
  }
}

void LSRV_Table_imp::SendNewRecordSystemValues(drel::I_PacketRcv*, drel::I_PacketSnd* reply, luint32 recID) {
  for (const char* name : {"RecID", "OID"}) {
    drel::smart_ptr<drel::I_FieldEx> field = drel::QueryInterfaceCast<drel::I_FieldEx>(mKernel->get_Field(String(name)));
    // The value is loaded by record number, so the shared table need not be moved to the new
    // record. A missing field still writes an entry, from a null value, and the reader stays in
    // step.
    drel::smart_ptr<drel::I_Value> value = field ? field->LoadValue(recID) : nullptr;
    drel::PutValueData(reply, value.get(), nullptr);
  }
}

void LSRV_Table_imp::SendMethodFieldValues(drel::I_PacketRcv*, drel::I_PacketSnd* reply) {
  const luint16 n = mKernel->get_FieldCount();
  for (luint16 i = 1; i <= n; ++i) {
    drel::smart_ptr<drel::I_Field> field = mKernel->get_Field(i);
    // No index or count goes with the values, so the client must know from the structure which
    // fields are methods.
    if (field && field->get_IsMethod()) drel::PutValueData(reply, field->get_Value(drel::kForRead).get(), nullptr);
  }
}

void LSRV_Table_imp::SendStructure(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  // The structure has a reply code of its own, so the reply is begun with Init here and not with
  // InitOkReply.
  reply->Init(0, kReplyStructure, request->get_Version());
  const luint16 n = mKernel->get_FieldCount();
  reply->put_UShortParam(n);
  reply->put_UShortParam(mSystemFields);
  reply->put_ULongParam(mKernel->get_RecordCount());
  if (mSystemFields) SendSystemFieldDescriptions(reply);
  for (luint16 i = 1; i <= n; ++i) SendFieldDescription(reply, mKernel->get_Field(i));
}

void LSRV_Table_imp::SendSystemFieldDescriptions(drel::I_PacketSnd* reply) {
  SendFieldDescription(reply, mKernel->get_Field(String("RecID")));
  SendFieldDescription(reply, mKernel->get_Field(String("OID")));
}

void LSRV_Table_imp::SendFieldDescription(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Field>& field) {
  luint32 id = 0;
  if (field) {
    const luint32 type = field->get_Type();
    // An id the session already has for this kernel field is used again, so a repeated structure
    // request makes no second field object.
    id = mConnection->FindProxyId(field.get());
    // The factory registers the new field object and lists it with this part.
    if (id == 0) id = mConnection->CreateField(mContext, mKernel, type, field);
  }
  // A missing field is sent as id 0 with no description after it; the reader must stop at the 0.
  reply->put_ProxyPtrParam(id);
  if (field) WriteFieldDescription(reply, field);
}

const char* LSRV_Table_imp::BulkFetchWord(drel::luint8 direction) {
  switch (direction) {
    case 'f': return "first";
    case 'l': return "last";
    case 'p': return "previous";
    case 'n': return "next";
    default: return nullptr;
  }
}

luint32 LSRV_Table_imp::SendRecords(drel::I_PacketRcv*, drel::I_PacketSnd* reply, luint32 n) {
  return WriteRecordRun(reply, n, [this] { return mKernel->NextRecord(); });
}

luint32 LSRV_Table_imp::WriteRecordRun(drel::I_PacketSnd* reply, luint32 n, const std::function<bool()>& next) {
  LSRV_RequireKernelLock();
  // The place of the count is remembered because n is written as a forecast and corrected below if
  // the run ends early.
  const luint32 countAt = reply->get_PacketSize();
  reply->put_ULongParam(n);
  if (n == 0) return 0;
  RecordWriter writer(mKernel, mSystemFields != 0);
  luint32 written = 0;
  for (;;) {
    const luint32 before = reply->get_PacketSize();
    writer.Write(reply);
    // The room for the rest at the first record's size, within the budget, taken at once.
    if (written == 0 && n > 1) {
      // Computed in 64 bits since the product can pass 32. A first record of 200 bytes with n 1000
      // reserves 199800 bytes; one of 1 MB with n 100 is held to the 16 MB budget.
      const drel::luint64 rest = drel::luint64(reply->get_PacketSize() - before) * (n - 1);
      reply->ReserveParams(luint32(std::min<drel::luint64>(rest, kBulkFetchBudget)));
    }
    // Tested before next, so the table is not moved past the last record written. The budget is
    // also tested after a write, so one record goes out however large it is.
    if (++written == n) break;
    // The budget holds only where the count can be corrected afterwards.
    if (countAt != 0 && reply->get_PacketSize() >= kBulkFetchBudget) break;
    if (!next()) break;
  }
  // If the count cannot be corrected the command fails, because a client that trusts a count too
  // high would read past the records.
  if (written != n && !reply->put_ULongAt(countAt, written))
    drel::ThrowInternalError(__FILE__, __func__, "the record count of a reply cannot be corrected");
  return written;
}

void LSRV_Table_imp::BulkFetch(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const drel::luint8 direction = request->get_ByteParam();
  const luint32 position = request->get_ULongParam();
  const luint32 count = request->get_ULongParam();
  reply->Init(0, kReplyBulkFetch, request->get_Version());
  drel::smart_ptr<drel::I_TableEx> nav = drel::QueryInterfaceCast<drel::I_TableEx>(mKernel);
  // Each walk is one query of the navigator, however far it goes; the number of records
  // left from r is counted no further than the count asked for.
  auto runFrom = [&](luint32 r) {
    // RecID 0 stands for no record. When nothing is found the reply ends after the false flag,
    // without a record count.
    const bool found = r != 0 && mKernel->put_RecID(r);
    reply->put_BoolParam(found);
    if (found) SendRecords(request, reply, nav->NavCount(r, kLastRecID, count));
    return found;
  };
  bool found = false;
  switch (direction) {
    case 'f':
      found = mKernel->FirstRecord();
      reply->put_BoolParam(found);
      // Held to the table's record count so that the count written first is normally right
      // already.
      if (found) SendRecords(request, reply, std::min(count, mKernel->get_RecordCount()));
      break;
    case 'l':
      // The last count records; a count of 0 stands on the last record and sends none.
      found = runFrom(count == 0 ? nav->NavLast() : nav->NavFromEnd(count, true));
      break;
    case 'p': {
      // The count records before the first record at or after position.
      const luint32 at = nav->NavExists(position) ? position : nav->NavStep(position, 1, true);
      found = runFrom(at == 0 ? 0 : nav->NavStep(at, count, false));
      break;
    }
    case 'n':
      // Starts at the next record that exists: with records 2, 5 and 9, position 5 starts at 9.
      found = runFrom(nav->NavStep(position, 1, true));
      break;
    case 'd':
      // Unlike 'n', this takes the very next number and does not look for the next existing
      // record.
      found = runFrom(position + 1);  // 0 after the last RecID: none
      break;
    default:
      if (LogEnabled(LM_WARNING))
        drel::wire::LogLine(LM_WARNING, mCarrier->get_UID(), "TABLE(%s): Invalid direction",
                            drel::wire::LogText(mKernel->get_Name()).c_str());
      // The reply keeps its method code but carries no found flag.
      return;
  }
  if (!LogEnabled(LM_NOTICE)) return;
  const std::string name = drel::wire::LogText(mKernel->get_Name());
  // A direction without a word is 'd' here, logged as a range of numbers: position 10 and count 5
  // give 11 - 15. The count is the one asked for, not the number sent.
  if (const char* word = BulkFetchWord(direction))
    drel::wire::LogLine(LM_NOTICE, mCarrier->get_UID(), "TABLE(%s): Bulk Fetch [%s %d records] : %s", name.c_str(),
                        word, int(count), found ? "OK" : "FALSE");
  else
    drel::wire::LogLine(LM_NOTICE, mCarrier->get_UID(), "TABLE(%s): Bulk Fetch [records %d - %d] : %s", name.c_str(),
                        int(position + 1), int(position + count), found ? "OK" : "FALSE");
}
