// Kernel fields: drel::I_Field (601) and the kind interfaces a field answers by its type.
//
// A field belongs to a table (or to a cursor) and holds one value object: the field's value
// in the current record of its table. The value object is the same object for the field's
// whole life, so a caller may keep it and read it again after each move of the table.
// Every operation requires the kernel lock. Operations that change the schema raise
// xDBError when the database is closed; get_Name and get_Type answer after a close.
#pragma once
#include "LShared/ErrorCodes.h"
#include "LShared/Location.h"
#include "LShared/Property.h"
#include "LShared/Set.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"
#include "LShared/Value.h"

namespace drel {

class I_Table;
class I_Database;
class I_IndexStyle;

// Field errors of the search, file and setting calls below: kErrFieldRefused (xFieldError,
// the field's name and the reason) for an argument the call cannot take, changing nothing;
// kErrSearchTimeLimit (xFieldError, the field's name) when a pattern search ran longer than
// kSearchTimeLimitMs, after which the kernel lock is given back without an answer.
const luint32 kSearchTimeLimitMs = 5000;
// Sets that limit (0: back to kSearchTimeLimitMs), for tests that reach it sooner. Requires
// the kernel lock.
void SetSearchTimeLimit(luint32 milliseconds);
// The pattern searches (FindLike, FindRegEx, and I_FldString's FindStartsWith, FindEndsWith and
// FindContains) take a pattern or text of at most 4096 characters (UTF-16 units); a longer
// one raises kErrFieldRefused ("the pattern is longer than 4096 characters"). Their
// kSearchTimeLimitMs covers the whole search: the pattern's compilation, every record's
// match and the statements that read the records. A stop, or the cancel of the acting
// client's connection, ends one as it ends a statement (xSqlError 0x51505, "interrupted: ...").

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
  // for them. put_MethodText gives a method field another expression (the table is made
  // anew around it, its records, indexes, triggers and links kept; UPDATE privilege): a text
  // that is no such expression raises xSqlError 0x51504 / 0x51505 and changes nothing. A
  // field stays stored or computed: a text for a stored field, or an empty one for a method
  // field, raises kErrFieldRefused.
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

  // ---- Searches over the records of the field's table (a cursor's field raises
  // xFeatureError 0xA000). A selection, when given, restricts the search to its records.
  // Each answers a new set for the caller: a BitSet sized by the table's largest RecID, or,
  // for the AsArraySet forms, an ArraySet in ascending RecID order holding at most maxCount
  // records (0: no limit). A value is converted to the field's type before it is compared;
  // a search that needs a value and gets none raises kErrFieldRefused. Text compares as
  // the field's index style orders it (code points when it has none). The last i16 is a
  // search preference, accepted and not used. Nothing here changes data.
  //
  // Records whose value equals value (value NULL: the NULL records).
  virtual smart_ptr<Set> FindValue(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16 preference = 0) = 0;
  virtual smart_ptr<ArraySet> FindValueAsArraySet(smart_ptr<I_Value> value, smart_ptr<BitSet> selection,
                                                  luint32 maxCount, lint16 preference = 0) = 0;
  // The other records of the selection: those whose value is not value (NULL records
  // included unless value is NULL).
  virtual smart_ptr<Set> FindNotValue(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16 preference = 0) = 0;
  // Records equal to any of the values (null entries are skipped; no array: no record).
  virtual smart_ptr<Set> FindValues(smart_ptr<ArrayOfValues> values, smart_ptr<BitSet> selection,
                                    lint16 preference = 0) = 0;
  // Records within the range: each end included or not, a null end open. NULL never is.
  virtual smart_ptr<Set> FindRange(smart_ptr<Range> range, smart_ptr<BitSet> selection, lint16 preference = 0) = 0;
  virtual smart_ptr<ArraySet> FindRangeAsArraySet(smart_ptr<Range> range, smart_ptr<BitSet> selection,
                                                  luint32 maxCount, lint16 preference = 0) = 0;
  // Records within any of the ranges (null entries skipped); with values too, or equal to
  // any of the values.
  virtual smart_ptr<Set> FindRanges(smart_ptr<ArrayOfRanges> ranges, smart_ptr<BitSet> selection,
                                    lint16 preference = 0) = 0;
  virtual smart_ptr<Set> FindValuesAndRanges(smart_ptr<ArrayOfValues> values, smart_ptr<ArrayOfRanges> ranges,
                                             smart_ptr<BitSet> selection, lint16 preference = 0) = 0;
  // The first (lowest) RecID whose value equals value, 0 when none does.
  virtual luint32 FindSingleValue(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16 preference = 0) = 0;
  virtual smart_ptr<Set> FindNulls(smart_ptr<BitSet> selection, lint16 preference = 0) = 0;
  virtual smart_ptr<Set> FindNotNulls(smart_ptr<BitSet> selection, lint16 preference = 0) = 0;
  // For each distinct value in the selection (NULL counts as one), its lowest RecID there.
  virtual smart_ptr<Set> FindDistinct(smart_ptr<BitSet> selection, lint16 preference = 0) = 0;
  // Records whose text matches the LIKE pattern: '%' any run of characters, '_' any one
  // character, escape (0: none) makes the next character plain; ASCII letters match in
  // either case. Runs under kSearchTimeLimitMs.
  virtual smart_ptr<Set> FindLike(smart_ptr<I_Value> pattern, UChar escape, smart_ptr<BitSet> selection,
                                  lint16 preference = 0) = 0;
  // Records whose text holds a match of the ICU regular expression pattern (a bad pattern
  // raises kErrFieldRefused). Runs under kSearchTimeLimitMs.
  virtual smart_ptr<Set> FindRegEx(smart_ptr<I_Value> pattern, smart_ptr<BitSet> selection,
                                   lint16 preference = 0) = 0;
  // Whether a record of the selection has the value; count, when given, receives how many.
  virtual bool ValueExists(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, luint32* count,
                           lint16 preference = 0) = 0;
  // The records of the field's table that are not in selection (all for null).
  virtual smart_ptr<Set> InvertSelection(smart_ptr<BitSet> selection) = 0;

  // ---- Definition.
  // The field's settings as properties: "Name" and "TypeString" (String), "Type" (u32),
  // "Nullable", "Indexed", "Unique" (bool), "MaxLen" (u32) of string kinds, "MethodText"
  // (String) of method fields and "IndexStyle" (String, the style's name) when it has one.
  virtual smart_ptr<PropertyContainer> get_Properties() const = 0;
  // Makes this field, a field of table of the same type as source, take source's settings:
  // flags, maximum length, method text, default value, index style, word index and the
  // settings of its kind (an object pointer its target and on-deletion mode). Raises
  // kErrFieldRefused when source or table is missing, table is not this field's table or
  // the types differ.
  virtual void InitCloned(smart_ptr<I_Field> source, smart_ptr<I_Table> table) = 0;
  // Completes a creation: this field of table, of the type given, takes the flags and the
  // properties ("MaxLen") as I_Table::CreateField takes them. Raises kErrFieldRefused when
  // table is not the field's table or the type is not the field's.
  virtual void FinishCreate(smart_ptr<I_Table> table, luint32 type, luint16 flags,
                            smart_ptr<PropertyContainer> properties) = 0;
  // Completes a conversion: table's ConvertField of this field to the type, flags and
  // properties. Raises kErrFieldRefused when table is not the field's table.
  virtual void FinishConvert(smart_ptr<I_Table> table, luint32 type, luint16 flags,
                             smart_ptr<PropertyContainer> properties) = 0;
  // The index style the field's index and its comparisons of text follow (null: none, code
  // point order). Setting one of another database, or a temporary one, raises
  // kErrFieldRefused; null removes it. The index is rebuilt.
  virtual smart_ptr<I_IndexStyle> get_IndexStyle() const = 0;
  virtual void put_IndexStyle(smart_ptr<I_IndexStyle> style) = 0;
  // Checks the field (its column, its index, its values against its type) and, when path is
  // not empty, writes a report there; answers whether the field is sound.
  virtual bool DiagnoseToPath(const String& path, lint32 level) = 0;
  bool Diagnose(const smart_ptr<I_Location>& location, lint32 level) {
    return DiagnoseToPath(location ? location->get_Path() : String(), level);
  }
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

  // The first segment of the current value: the current RecID when the value has data, 0
  // when it is NULL (the data of one record is one segment here).
  virtual luint32 get_FirstSegment() const = 0;
  // Shortens the current value to size bytes (a text to whole characters within size) and
  // marks the field changed. A size above the current data size raises kErrFieldRefused
  // and changes nothing: the data only shrinks.
  virtual void put_DataSize(luint32 size) = 0;
  // The data of a value is kept whole by SQLite: nothing to move; Compact answers true.
  virtual bool Compact(luint32 reserved) = 0;
  virtual void Defragment() = 0;
  // Writes the current value's data into the file at the location (made or emptied; a
  // NULL value gives an empty file). Raises xOSFileError when it cannot be written.
  virtual void ToFile(smart_ptr<I_Location> file) = 0;
  // Makes the data of the file at the location the current value and marks the field
  // changed. A missing or empty file, or one larger than a value may be, raises
  // kErrFieldRefused and leaves the value as it was.
  virtual void FromFile(smart_ptr<I_Location> file) = 0;
};

// String kinds (19 String, 20 VarChar, 24 text; interface 607).
class I_FldString : public I_Unknown {
 public:
  static const luint32 kIID = 607;
  // With the word index on, the kernel keeps an index of the words of the field's values
  // (the words of SplitToWords), rebuilt when it is turned on.
  virtual bool get_IndexByWords() const = 0;
  virtual void put_IndexByWords(bool v) = 0;
  virtual bool get_IsSingleByte() const = 0;
  // Records whose text begins with, ends with or contains the text of value, character for
  // character: nothing in it is a pattern ('%' and '_' are characters). The empty text is
  // in every text. Searches as I_Field's.
  virtual smart_ptr<Set> FindStartsWith(smart_ptr<I_Value> value, smart_ptr<BitSet> selection,
                                        lint16 preference = 0) = 0;
  virtual smart_ptr<Set> FindEndsWith(smart_ptr<I_Value> value, smart_ptr<BitSet> selection,
                                      lint16 preference = 0) = 0;
  virtual smart_ptr<Set> FindContains(smart_ptr<I_Value> value, smart_ptr<BitSet> selection,
                                      lint16 preference = 0) = 0;
  // The words of text by ICU's word boundaries (runs of letters, digits or ideographs;
  // spaces and punctuation are not words), in order, separated by one blank.
  virtual String SplitToWords(const String& text) const = 0;
};

// Approximate (floating-point) kinds (12 float, 13 double; interface 602): the precision
// and scale the field is declared with, kept in the catalogue (0: not given). Precision
// and scale run from 0 to 38, and a scale above a precision that is given raises
// kErrFieldRefused. Values are stored as they come.
class I_FldApproximate : public I_Unknown {
 public:
  static const luint32 kIID = 602;
  virtual luint16 get_Precision() const = 0;
  virtual void put_Precision(luint16 precision) = 0;
  virtual luint16 get_Scale() const = 0;
  virtual void put_Scale(luint16 scale) = 0;
};

// Picture kind (25; interface 605).
class I_FldPicture : public I_Unknown {
 public:
  static const luint32 kIID = 605;
  // The kinds of picture data, told by their first bytes.
  enum EPictureType : lint16 { kPictNone = 0, kPictJPEG = 1, kPictPNG = 2, kPictGIF = 3, kPictBMP = 4, kPictTIFF = 5 };
  // The default quality of pictures stored compressed, 0 to 100 (75 until set; above 100
  // raises kErrFieldRefused).
  virtual luint16 get_DefQuality() const = 0;
  virtual void put_DefQuality(luint16 quality) = 0;
  // The kind of the current value's data by its magic bytes (kPictNone for NULL, empty or
  // unknown data).
  virtual lint16 get_PictureType() const = 0;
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
  // Turns a link on values into pointers: every record of the pointer's table points at the
  // target record whose targetKey equals the record's key (the lowest such RecID; NULL when
  // none does). key must be a field of the pointer's table, targetKey one of the target
  // table; otherwise kErrFieldRefused and nothing changes.
  virtual void ConvertFromRDB(smart_ptr<I_Field> key, smart_ptr<I_Field> targetKey) = 0;
};

// Interface 651 of a field: its value at a given RecID, without moving the table.
class I_FieldEx : public I_Unknown {
 public:
  static const luint32 kIID = 651;
  // Loads the field's value object with the field's value in record recID (NULL when
  // there is no such record) and returns it.
  virtual smart_ptr<I_Value> LoadValue(luint32 recID) = 0;
  // The field's position in its table's numbering (see I_TableEx::get_FieldBase).
  virtual luint16 get_Position() const = 0;
  // The field's table, as I_Field::get_Table.
  virtual smart_ptr<I_Table> get_Table() const = 0;
};

// Index styles (901): a named collation of a database, kept in its catalogue, that the
// indexes and the comparisons of text of the fields carrying it follow. Its ordering is the
// ICU collator of the locale its name gave when it was made ("sv", "de@collation=phonebook";
// a name that names no locale gets ICU's root order); a rename keeps the order. A temporary
// style (made with the flag) lives until its database closes and is carried by no field.
class I_IndexStyle : public I_Unknown {
 public:
  static const luint32 kIID = 901;
  virtual String get_Name() const = 0;
  // Renames the style (its order stays); a name another style has raises kErrFieldRefused.
  virtual void put_Name(const String& name) = 0;
  // The style's number in its database, from 1.
  virtual luint32 get_ID() const = 0;
  virtual bool get_IsTemporary() const = 0;
  // The ICU locale of its order.
  virtual String get_Locale() const = 0;
};

}  // namespace drel
