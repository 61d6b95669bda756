// Kernel fields: drel::I_Field (601) and the kind interfaces a field answers by its type.
//
// A field belongs to a table (or to a cursor) and holds one value object: the field's value
// in the current record of its table. The value object is the same object for the field's
// whole life, so a caller may keep it and read it again after each move of the table.
// Every operation requires the kernel lock. Operations that change the schema raise
// xDBError when the database is closed; get_Name and get_Type answer after a close.
#pragma once
#include "LShared/Set.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"
#include "LShared/Value.h"

namespace drel {

class I_Table;
class I_Database;

// Field flags as CreateField takes them.
enum EFieldFlags : luint16 {
  kFieldNone = 0,
  kFieldNullable = 1,
  kFieldIndexed = 2,
  kFieldUnique = 4,
};

// Modes of get_Value / put_IsNull / SetBlank: kForChange marks the field as changed, so that
// UpdateRecord and UpdateAllRecords write it.
enum EValueMode : lint16 { kForRead = 0, kForChange = 2 };

// On-deletion modes of object pointers (what deleting a target record does to the records
// that point at it).
enum EOnDelete : lint16 { kNoAction = 0, kSetNull = 1, kCascade = 2, kRestrict = 3 };

class I_Field : public I_Unknown {
 public:
  static const luint32 kIID = 601;

  virtual String get_Name() const = 0;
  // Renames the field (column and catalogue). Raises xFieldError 0x8050B... for a taken name.
  virtual void put_Name(const String& name) = 0;
  // The kernel field-type code (drel::EValueType).
  virtual luint32 get_Type() const = 0;
  // The type's name, e.g. "ULong". The argument is reserved (may be null).
  virtual String get_TypeString(const char* reserved = nullptr) const = 0;
  virtual bool get_Nullable() const = 0;
  virtual void put_Nullable(bool v) = 0;
  virtual bool get_Indexed() const = 0;
  virtual void put_Indexed(bool v) = 0;
  virtual bool get_Unique() const = 0;
  virtual void put_Unique(bool v) = 0;
  // Maximum length of string kinds (0 otherwise). put_MaxLength answers whether it applied.
  virtual luint32 get_MaxLength() const = 0;
  virtual bool put_MaxLength(luint32 v) = 0;
  // Method (calculated) fields: the text, given when the field is made (CreateField's
  // methodText), is an SQLite expression over fields of the same record, which SQLite
  // computes (a generated column; see the kernel's MethodFields.h). Records take no value
  // for them. put_MethodText raises xFeatureError 0xA000 for any other text than the
  // field's own.
  virtual bool get_IsMethod() const = 0;
  virtual String get_MethodText() const = 0;
  virtual void put_MethodText(const String& text) = 0;
  // Position of the field in its table, from 1.
  virtual luint16 get_ID() const = 0;
  virtual void put_ID(luint16 id) = 0;
  // Bytes the field's data takes in its table.
  virtual luint64 get_Size() = 0;
  virtual bool get_Identity() const = 0;
  virtual bool get_IsTemporary() const = 0;
  virtual luint16 get_FlagsAlwaysON() const = 0;
  virtual luint16 get_FlagsAlwaysOFF() const = 0;

  // The value a blank record gets (null when none was set); the caller holds it.
  virtual smart_ptr<I_Value> get_DefaultValue() const = 0;
  virtual void put_DefaultValue(smart_ptr<I_Value> value) = 0;

  // The field's own value object (current record). With kForChange the field counts as
  // changed for the next UpdateRecord / UpdateAllRecords.
  virtual smart_ptr<I_Value> get_Value(lint16 mode = kForRead) = 0;
  // Copies value into the field's value and marks the field changed.
  virtual void put_Value(smart_ptr<I_Value> value) = 0;
  virtual bool get_IsNull() const = 0;
  virtual void put_IsNull(bool isNull, lint16 mode = kForChange) = 0;
  virtual bool get_IsDirty() const = 0;
  virtual void put_IsDirty(bool dirty) = 0;
  // Blank value (default, else NULL when nullable, else zero).
  virtual void SetBlank(lint16 mode = kForChange) = 0;
  virtual void AssignDefault() = 0;
  // The RecID of the current record of the field's table (0 when none).
  virtual luint32 get_RecID() const = 0;
  // The field's table (a cursor's fields answer the cursor); null after a close.
  virtual smart_ptr<I_Table> get_Table() const = 0;

  // Maintenance: nothing to do for SQLite; kept for the interface.
  virtual void Compact() = 0;
  virtual void Defragment() = 0;
  virtual void Reindex() = 0;
  virtual void Repair() = 0;
  virtual void OnDatabaseDestroy() = 0;
};

// BLOB kinds (23 BLOB, 24 text, 25 picture; interface 603): the data of the current record.
class I_FldBlob : public I_Unknown {
 public:
  static const luint32 kIID = 603;
  // Size of the data in bytes (0 for NULL).
  virtual luint32 get_DataSize() const = 0;
  // Copies up to size bytes of the data to buffer; returns the number copied.
  virtual luint32 ReadData(void* buffer, luint32 size) const = 0;
  // Replaces the data by size bytes from buffer (not NULL any more); marks the field changed.
  virtual void WriteData(const void* buffer, luint32 size) = 0;
  // Sets the data to NULL; marks the field changed.
  virtual void DeleteData() = 0;
  virtual luint32 get_SegmentSize() const = 0;
  virtual void put_SegmentSize(luint32 size) = 0;
  virtual bool get_Compressed() const = 0;
  virtual void put_Compressed(bool v) = 0;
};

// String kinds (19 String, 20 VarChar, 24 text; interface 607).
class I_FldString : public I_Unknown {
 public:
  static const luint32 kIID = 607;
  virtual bool get_IndexByWords() const = 0;
  virtual void put_IndexByWords(bool v) = 0;
  virtual bool get_IsSingleByte() const = 0;
};

// Object pointers (type 30; interface 604): a field holding the RecID of a record of the
// target table. The same object is the link "Lnk_<table>_<target>" (drel::I_Link, kind 0).
class I_FldObjectPtr : public I_Unknown {
 public:
  static const luint32 kIID = 604;
  // The target table, null after a close.
  virtual smart_ptr<I_Table> get_Target() const = 0;
  // Changes the target table (existing pointers are kept as numbers).
  virtual void put_Target(smart_ptr<I_Table> table) = 0;
  virtual lint16 get_OnDelete() const = 0;
  // Sets the on-deletion mode (drel::EOnDelete) for later deletions of target records.
  virtual void put_OnDelete(lint16 mode) = 0;
  // The RecID the field points at in the current record (0 when NULL).
  virtual luint32 get_TargetValue() const = 0;
  virtual void put_TargetValue(luint32 recID) = 0;
  virtual void RegisterAsLink(bool flag) = 0;
};

// Interface 651 of a field: its value at a given RecID, without moving the table.
class I_FieldEx : public I_Unknown {
 public:
  static const luint32 kIID = 651;
  // Loads the field's value object with the field's value in record recID (NULL when
  // there is no such record) and returns it.
  virtual smart_ptr<I_Value> LoadValue(luint32 recID) = 0;
  virtual luint16 get_Position() const = 0;
};

// Index styles (901). This kernel keeps no index styles; the interface exists for the
// database operations that name it.
class I_IndexStyle : public I_Unknown {
 public:
  static const luint32 kIID = 901;
  virtual String get_Name() const = 0;
};

}  // namespace drel
