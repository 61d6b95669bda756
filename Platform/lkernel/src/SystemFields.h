// The system fields "RecID" (type 28) and "OID" (type 29) of tables and cursors.
//
// They are reached by name only (get_Field), never among the fields 1..n, and have no
// column and no catalogue row: their value is their owner's (FieldOwner::OwnerSystemValue),
// read afresh whenever it is asked for, so it follows the current record. Writes into them
// are ignored (the record decides its RecID); schema changes are refused.
#pragma once
#include "Internal.h"

namespace drel {
namespace kernel {

class SystemField_Imp final : public Field_Imp {
 public:
  // which: 0 "RecID", 1 "OID".
  SystemField_Imp(FieldOwner* owner, int which);

  // The value of the current record, afresh.
  smart_ptr<I_Value> get_Value(lint16 mode) override;
  bool get_IsNull() const override;
  // The value of record recID (for a cursor: position recID).
  smart_ptr<I_Value> LoadValue(luint32 recID) override;

  // Ignored: a system field takes no value.
  void put_Value(smart_ptr<I_Value>) override {}
  void put_IsNull(bool, lint16) override {}
  void SetBlank(lint16) override {}
  void AssignDefault() override {}
  void WriteData(const void*, luint32) override {}
  void DeleteData() override {}
  bool get_IsDirty() const override { return false; }
  void put_IsDirty(bool) override {}

  // Refused: xFeatureError 0xA000.
  void put_Name(const String& name) override;
  void put_Nullable(bool) override { Refuse(); }
  void put_Indexed(bool) override { Refuse(); }
  void put_Unique(bool) override { Refuse(); }
  bool put_MaxLength(luint32) override { Refuse(); }
  void put_MethodText(const String&) override { Refuse(); }
  void put_DefaultValue(smart_ptr<I_Value>) override { Refuse(); }
  void Reindex() override {}

 private:
  [[noreturn]] void Refuse() const;
  // Loads the value object with the owner's value of record recID (0: current).
  void Refresh(luint32 recID) const;
  int mWhich;
};

// 0 for "RecID", 1 for "OID" (any letter case), -1 for every other name.
int SystemFieldIndex(const String& name);

}  // namespace kernel
}  // namespace drel
