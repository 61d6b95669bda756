// The system fields "RecID" and "OID", and what tables and cursors answer of them.
#include "SystemFields.h"

namespace drel {
namespace kernel {

namespace {

// Nullable, because the value reads as null whenever the owner has no record to answer for.
FieldDef SystemDef(int which) {
  FieldDef d;
  d.name = String(which == 0 ? "RecID" : "OID");
  d.type = which == 0 ? kTypeRecID : kTypeOID;
  d.flags = kFieldNullable;
  return d;
}

}  // namespace

int SystemFieldIndex(const String& name) {
  if (name.EqualsNoCase(String("RecID"))) return 0;
  if (name.EqualsNoCase(String("OID"))) return 1;
  return -1;
}

// Position 0 keeps the field apart from the ordinary ones, which AttachField numbers from 1.
SystemField_Imp::SystemField_Imp(FieldOwner* owner, int which)
    : Field_Imp(owner, SystemDef(which), 0), mWhich(which) {}

// Asks the owner anew and writes the answer into the field's value object. An owner's answer of 0
// means no record and becomes null, as does a field that has lost its owner.
void SystemField_Imp::Refresh(luint32 recID) const {
  FieldOwner* owner = get_Owner();
  const lint64 v = owner ? owner->OwnerSystemValue(mWhich, recID) : 0;
  if (v == 0) {
    Value()->put_IsNull(true);
  } else if (mWhich == 0) {
    Value()->put_ULong(luint32(v));
  } else {
    Value()->put_LLong(v);
  }
}

smart_ptr<I_Value> SystemField_Imp::get_Value(lint16) {
  Refresh(0);
  return smart_ptr<I_Value>(Value());
}

bool SystemField_Imp::get_IsNull() const {
  Refresh(0);
  return Value()->get_IsNull();
}

// Refresh reads 0 as the current record, so a request for record 0 is answered with null here
// instead of being passed on.
smart_ptr<I_Value> SystemField_Imp::LoadValue(luint32 recID) {
  if (recID == 0)
    Value()->put_IsNull(true);
  else
    Refresh(recID);
  return smart_ptr<I_Value>(Value());
}

void SystemField_Imp::put_Name(const String&) { Refuse(); }

void SystemField_Imp::Refuse() const {
  throw xFeatureError(kErrFeature, get_Name() + String(" is a system field"));
}

// ---- tables

Field_Imp* Table_Imp::SystemField(const String& name) const {
  const int which = SystemFieldIndex(name);
  if (which < 0) return nullptr;
  if (!mSystemFields[which]) {
    if (!mDb) return nullptr;  // a detached table has no fields
    mSystemFields[which] = new SystemField_Imp(const_cast<Table_Imp*>(this), which);
  }
  return mSystemFields[which].get();
}

// With recID 0 the current record answers without a query; another number must exist in the table.
// The OID holds the table's id in its upper 32 bits and the record number in the lower: table 3,
// record 5 gives 12884901893. put_OID takes it apart again.
lint64 Table_Imp::OwnerSystemValue(int which, luint32 recID) {
  luint32 r = mCurrent;
  if (recID != 0) r = (mDb && mDb->get_IsOpen() && NavExists(recID)) ? recID : 0;
  if (r == 0) return 0;
  return which == 0 ? lint64(r) : (lint64(mId) << 32) | r;
}

// A negative mKind means not read yet. The catalogue is asked once and the answer kept; a table
// without a row counts as kind 0.
luint16 Table_Imp::get_SystemFields() const {
  if (mKind < 0) {
    if (!mDb || !mDb->get_IsOpen()) return 0;
    Stmt s = mDb->Prepare("SELECT kind FROM _lk_tables WHERE id = ?");
    sqlite3_bind_int64(s.get(), 1, mId);
    mKind = sqlite3_step(s.get()) == SQLITE_ROW ? lint32(sqlite3_column_int64(s.get(), 0)) : 0;
  }
  return (mKind & kTableKindSystemFields) ? 1 : 0;
}

// ---- cursors

Field_Imp* Cursor_Imp::SystemField(const String& name) const {
  const int which = SystemFieldIndex(name);
  if (which < 0) return nullptr;
  if (!mSystemFields[which]) mSystemFields[which] = new SystemField_Imp(const_cast<Cursor_Imp*>(this), which);
  return mSystemFields[which].get();
}

// Positions count from 1, and 0 stands for the cursor's own position. Outside the list, or where
// the record number is not positive, the answer is 0, which the field shows as null. A cursor
// without a base table has no OID.
lint64 Cursor_Imp::OwnerSystemValue(int which, luint32 pos) {
  if (pos == 0) pos = mPos;
  if (pos < 1 || pos > mRecIDs.size()) return 0;
  const lint64 recID = mRecIDs[pos - 1];
  if (recID <= 0) return 0;
  if (which == 0) return recID;
  return mBase ? (lint64(mBase->Id()) << 32) | recID : 0;
}

}  // namespace kernel
}  // namespace drel
