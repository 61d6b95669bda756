// drel::I_Localizable (1004): the locale, collation and text-encoding settings of a
// database, of a table and of a string or text field (types 19, 20, 24 of a table).
//
// Each object keeps settings of its own or takes them from its parent: a field from its
// table, a table from its database, a database from the system. The system's settings are
// fixed: no locale (text orders by its code points), no collation attributes, I/O encoding
// and storage encoding "UTF-8". An object answers its effective settings: its own, else its
// parent's effective ones.
//
// The effective collation of a string or text field is an ICU collator of the effective
// locale (the root locale when only attributes are set) with the effective attributes; with
// neither anywhere in the chain it is the code point order. The kernel registers it with
// SQLite under the field's own collation name: the column of a field the kernel made
// declares it (so that SQL's ORDER BY and comparisons of the column follow it), and the
// field's index and its searches follow it unless the field carries an index style. A
// change of the settings is a change of the structure (lkernel/Database.h): one that alters
// a field's effective collation registers the new collator and rebuilds the indexes that
// use it in the same savepoint; when that would make two values of a unique index equal,
// the change is refused and everything stays as it was.
//
// Refusals raise xFieldError kErrFieldRefused (0x80510) with the object's name and the
// reason, changing nothing: an unknown locale (a language or region ICU does not know, or a
// collation keyword value it has no collation for), an attribute or value ICU does not take,
// an encoding ICU has no converter for, a storage encoding other than UTF-8 and UTF-16 (LE
// or BE), a storage encoding of an open database other than its file's (the file's text
// encoding is chosen when the database is made), a parent that is not a structural ancestor.
// A change needs the UPDATE privilege of the acting client (xConnectionError 0x82519).
//
// The settings are kept in the database's catalogue. A closed database answers and takes
// its own settings in memory: those are what Create makes the database with (its storage
// encoding the file's text encoding); Open reads the file's. Every call requires the kernel
// lock; the calls of a table or field of a closed database raise xDBError 0x59506.
#pragma once
#include "LShared/String.h"
#include "LShared/Unknown.h"

namespace drel {

// Collation attributes and values are ICU's numbers (UColAttribute, UColAttributeValue).
enum ECollationAttribute : lint16 {
  kCollFrenchCollation = 0,
  kCollAlternateHandling = 1,
  kCollCaseFirst = 2,
  kCollCaseLevel = 3,
  kCollNormalizationMode = 4,
  kCollStrength = 5,
  kCollHiraganaQuaternaryMode = 6,
  kCollNumericCollation = 7,
};
enum ECollationValue : lint16 {
  kCollDefault = -1,  // as put: drop the object's own value; as got: the order is code points
  kCollPrimary = 0,
  kCollSecondary = 1,
  kCollTertiary = 2,
  kCollQuaternary = 3,
  kCollIdentical = 15,
  kCollOff = 16,
  kCollOn = 17,
  kCollShifted = 20,
  kCollNonIgnorable = 21,
  kCollLowerFirst = 24,
  kCollUpperFirst = 25,
};

class I_Localizable : public I_Unknown {
 public:
  static const luint32 kIID = 1004;

  // The object its settings come from when it has none of its own: its structural parent
  // unless put_Parent chose another ancestor; null for the system. The caller holds it.
  virtual smart_ptr<I_Localizable> get_Parent() const = 0;
  // Chooses the ancestor settings come from: one of the object's structural ancestors (a
  // field's table or database, a table's database), or null for the system. Anything else
  // (another object, the object itself, a descendant) is refused. With dropOwn the object's
  // own settings are dropped as well, so that it takes every setting from the parent.
  virtual void put_Parent(smart_ptr<I_Localizable> parent, bool dropOwn) = 0;

  // The effective locale, canonical ("de_DE", "de@collation=phonebook"; "" for none). The
  // text is valid until the next call on the object.
  virtual const char* get_LocaleName() const = 0;
  // Sets the object's own locale; an empty name drops it (the parent's applies again).
  virtual void put_LocaleName(const String& name) = 0;
  virtual void put_LocaleName(const char* name) = 0;

  // The effective value of an attribute: the object's own, else its parent's, else the
  // collator's default for the effective locale; kCollDefault when the order is code points.
  virtual lint16 get_CollationAttribute(lint16 attribute) const = 0;
  // Sets the object's own value; kCollDefault drops it.
  virtual void put_CollationAttribute(lint16 attribute, lint16 value) = 0;

  // The encoding of text read and written in single-byte form (ICU's canonical converter
  // name). This kernel takes and gives text as drel::String, so it converts nothing with it.
  virtual String get_IOEncoding() const = 0;
  // Sets the object's own I/O encoding (any converter ICU has); empty drops it.
  virtual void put_IOEncoding(const String& name) = 0;
  virtual void put_IOEncoding(const char* name) = 0;
  // The encoding text is stored in: "UTF-8", "UTF-16LE" or "UTF-16BE" ("UTF-16" is kept as
  // the machine's order). A database's is its file's; every text of a file is stored in
  // that one encoding, and a table's or field's own setting is kept and answered.
  virtual String get_StorageEncoding() const = 0;
  virtual void put_StorageEncoding(const String& name) = 0;
  virtual void put_StorageEncoding(const char* name) = 0;

  // Whether the object has settings of its own: any at all, a locale, any attribute, the
  // attribute, a storage encoding, an I/O encoding.
  virtual bool get_HasOwnSettings() const = 0;
  virtual bool get_HasOwnLocale() const = 0;
  virtual bool get_HasOwnCollationAttributes() const = 0;
  virtual bool get_HasOwnCollationAttribute(lint16 attribute) const = 0;
  virtual bool get_HasOwnStorageConverter() const = 0;
  virtual bool get_HasOwnIOConverter() const = 0;
  // Whether the effective storage encoding is UTF-16 of the other byte order than the
  // machine's.
  virtual bool get_NeedSwap() const = 0;
};

}  // namespace drel
