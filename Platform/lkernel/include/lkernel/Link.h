// Kernel links: drel::I_Link (1001) with its storage drel::I_Storage (1902), the two-sided
// calls drel::I_Link2 (1002) and the key fields of a link on values drel::I_LinkOnValues
// (1008). Every link object answers all three of 1001, 1002 and 1902.
//
// A link joins the records of two tables, table 1 (the left side) and table 2 (the right
// side); its pairs are (a record of table 1, a record of table 2). The kind says where the
// pairs are:
//   kObjectPtr (0)   an object pointer of table 1 (its owner) holding RecIDs of table 2 (its
//                    target): the pointer field is the link (it answers 601 and 604 too);
//                    made with drel::CreateObjectPtr or CreateLink.
//   kBinary (1)      a link of records: the kernel keeps the pairs (its storage) and removes
//                    a record's pairs when the record is deleted.
//   kForeignKey (2), a key-field link: a record of table 1 and one of table 2 are linked
//   kOnValues (3)    while their key fields (pairs of fields, I_LinkOnValues) hold equal
//                    values, none of them NULL; linking copies table 1's values into
//                    table 2's key fields, unlinking sets those to NULL.
//
// Sides: each side has a type, kOneSide or kManySide (get_LeftType, get_RightType). A side
// of type one lets every record of the other side have at most one linked record on it;
// linking a record that has one already replaces that pair. Object pointers are many (table 1)
// to one (table 2); key-field links one (table 1) to many; links of records are many to
// many unless CreateLink's properties say otherwise. The parent side is the side of type
// one when only one side is, else table 1; the child side is the other one. Descendants
// are children, children of children and so on, ancestors the other way; brothers share
// ancestors. In a link of a table with itself a record is on both sides.
//
// The deletion rule (get_OnDelete, drel::EOnDelete) says what deleting a record of the
// parent side does to its linked records of the child side: kCascade deletes them too,
// kRestrict refuses the deletion while there are any, kSetNull and kNoAction delete nothing
// (a key-field link's kSetNull sets their key fields to NULL). It holds for every deletion,
// by the kernel or by SQL (the kernel keeps it as triggers). The update rule
// (get_OnUpdate) does the same for a change of the parent's key fields of a key-field link:
// kCascade carries the new values into the children, kSetNull sets theirs to NULL,
// kRestrict refuses the change while there are children.
//
// Walks (FindDescendants, FindAncestors, FindBrothers): levels is how many steps they go (0:
// as far as there are records); withStart puts the starting records into the answer (they
// are left out otherwise, also when a cycle leads back to them); lastLevelOnly answers only
// the records first reached at the last level gone (at levels steps, or where the walk
// ended). Every record is visited once, so a walk over cyclic links ends. Brothers are the
// records reached by going levels steps up (0 counts as 1) and as many down; without
// lastLevelOnly those of every 1..levels.
//
// Sets answered are new sets for the caller, ArraySets in ascending RecID order unless said
// otherwise. A table argument that is not one of the link's tables, and a record pair that
// is not two records, raise kErrLinkRefused; a link whose table or database is gone raises
// xLinkError 0x81502 with its name (get_LinkName and get_Kind keep answering). A change of
// records or of the link asks the acting client for its privilege first (xConnectionError
// 0x82519: "INSERT" to link, "DELETE" to unlink or delete, "UPDATE" to change the link
// itself or its storage). Every operation requires the kernel lock.
#pragma once
#include "LShared/ErrorCodes.h"
#include "LShared/Location.h"
#include "LShared/Property.h"
#include "LShared/Set.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"
#include "lkernel/Table.h"

namespace drel {

class I_Database;
class I_Field;
class I_Table;

// kErrLinkRefused: a link refused a request (xLinkError, the link's name and the reason);
// nothing changed.

// Side types of a link (get_LeftType, get_RightType).
enum ELinkSide : luint16 { kOneSide = 1, kManySide = 2 };

// The storage of a link (1902). A link of records keeps its pairs in it; a key-field link
// keeps an index of table 2's key fields there; an object pointer's storage is its column,
// which is there while the pointer is. The storage opens and closes with its database.
class I_Storage : public I_Unknown {
 public:
  static const luint32 kIID = 1902;
  virtual bool get_Exists() const = 0;
  // Whether the storage is there and its database open.
  virtual bool get_IsOpen() const = 0;
  virtual bool get_IsReadOnly() const = 0;
  // Makes the storage when it is not there (a link of records starts without pairs).
  virtual void Create() = 0;
  // Nothing to do while the database is open (xDBError 0x59506 when it is not);
  // kErrLinkRefused when the storage is not there.
  virtual void Open() = 0;
  // Nothing: the storage is shared by every user of its database and closes with it.
  virtual void Close() = 0;
  // Commits the database's changes, as I_Database::Flush.
  virtual void Flush() = 0;
  // Removes the storage (a link of records loses its pairs; the link stays, without
  // storage, until Create). Needs the DELETE privilege; an object pointer refuses it
  // (kErrLinkRefused): its storage is the pointer field, which DropLink removes.
  virtual void ThrowOut() = 0;
  // Bytes the storage takes in its file (SQLite's page statistics); an object pointer's
  // the bytes of its column's values.
  virtual luint64 get_Size() = 0;
};

// Links between tables (1001).
class I_Link : public I_Storage {
 public:
  static const luint32 kIID = 1001;
  enum EKind : lint16 { kObjectPtr = 0, kBinary = 1, kForeignKey = 2, kOnValues = 3 };

  // Names are unique among the links of a database (letter case ignored).
  virtual String get_LinkName() const = 0;
  virtual void put_LinkName(const String& name) = 0;
  virtual lint16 get_Kind() const = 0;
  virtual lint32 get_ID() const = 0;
  virtual lint16 get_OnDelete() const = 0;
  virtual void put_OnDelete(lint16 mode) = 0;
  virtual lint16 get_OnUpdate() const = 0;
  virtual void put_OnUpdate(lint16 mode) = 0;
  // 2: the tables the link joins, 1 and 2 (an object pointer: 1 its owner, 2 its target).
  virtual luint16 get_BranchCount() const = 0;
  virtual smart_ptr<I_Table> get_Table(luint32 index) const = 0;
  // The owner: table 1 unless put_Owner chose table 2 (an object pointer's is its table).
  virtual smart_ptr<I_Table> get_Owner() const = 0;
  virtual void put_Owner(smart_ptr<I_Table> table) = 0;
  virtual smart_ptr<I_Database> get_Database() const = 0;
  virtual bool get_IsTemporary() const = 0;
  virtual bool get_IsSystem() const = 0;
  // Whether the pairs are fixed by the data alone (false for every link here).
  virtual bool get_IsStatic() const = 0;
  // Whether the link joins these two tables, in either order.
  virtual bool get_IsBetween(smart_ptr<I_Table> first, smart_ptr<I_Table> second) const = 0;
  // Number of linked record pairs.
  virtual luint32 get_Count() = 0;

  // A record pair: records[0] of table 1, records[1] of table 2; count must be 2.
  virtual bool get_IsLinked(const luint32* records, luint32 count) = 0;
  // Links the pair (both records must exist).
  virtual void LinkRecords(const luint32* records, luint32 count) = 0;
  virtual void UnlinkRecords(const luint32* records, luint32 count) = 0;
  // Unlinks every pair in which recID is the record of table (of a link of a table with
  // itself: the parent).
  virtual void UnlinkRecords(luint32 recID, smart_ptr<I_Table> table, lint16 reserved) = 0;

  // The records of toTable linked to record recID of fromTable (of a link of a table with
  // itself: its children).
  virtual smart_ptr<Set> FindLinked(luint32 recID, smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable,
                                    lint16 reserved = 0) = 0;
  virtual luint32 CountLinked(luint32 recID, smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable,
                              lint16 reserved) = 0;
  // Those of FindLinked that are linked to no other record of fromTable.
  virtual smart_ptr<Set> FindExclusivelyLinked(luint32 recID, smart_ptr<I_Table> fromTable,
                                               smart_ptr<I_Table> toTable, lint16 reserved) = 0;
  // The records of fromTable that are linked to any record of toTable.
  virtual smart_ptr<Set> FindAllLinked(smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable,
                                       lint16 reserved) = 0;
  // The records of toTable linked to any of records of fromTable, as a BitSet (null
  // records: none).
  virtual smart_ptr<Set> FindLinkedAsBitSet(smart_ptr<Set> records, smart_ptr<I_Table> fromTable,
                                            smart_ptr<I_Table> toTable, lint16 reserved) = 0;

  // Walks from recID (or the records of a set; null: none) of table.
  virtual smart_ptr<Set> FindDescendants(luint32 recID, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                                         bool lastLevelOnly) = 0;
  virtual smart_ptr<Set> FindDescendants(smart_ptr<Set> records, smart_ptr<I_Table> table, luint32 levels,
                                         bool withStart, bool lastLevelOnly) = 0;
  virtual smart_ptr<Set> FindAncestors(luint32 recID, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                                       bool lastLevelOnly) = 0;
  virtual smart_ptr<Set> FindAncestors(smart_ptr<Set> records, smart_ptr<I_Table> table, luint32 levels,
                                       bool withStart, bool lastLevelOnly) = 0;
  virtual smart_ptr<Set> FindBrothers(luint32 recID, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                                      bool lastLevelOnly) = 0;
  virtual smart_ptr<Set> FindBrothers(smart_ptr<Set> records, smart_ptr<I_Table> table, luint32 levels,
                                      bool withStart, bool lastLevelOnly) = 0;

  // Deletes the records of the other table linked to recID of table (exclusiveOnly: only
  // those linked to no other record of table). DELETE privilege.
  virtual void DeleteLinkedRecords(luint32 recID, smart_ptr<I_Table> table, bool exclusiveOnly,
                                   lint16 reserved) = 0;
  // Deletes the records of the other table linked to any record of table (exclusiveOnly:
  // only those linked to exactly one).
  virtual void DeleteAllLinkedRecords(smart_ptr<I_Table> table, bool exclusiveOnly, lint16 reserved) = 0;
  // Applies the update rule to the records linked to record recID of table now, as a change
  // of recID's key fields would (the flag is accepted and not used): kCascade keeps them
  // linked (they hold recID's key values), kSetNull sets the key fields of those no other
  // parent's keys hold to NULL (UPDATE privilege), kRestrict raises kErrLinkRefused while
  // there are any (IsUpdateAllowedFor false), kNoAction does nothing. Key-field links only,
  // from a record of their parent table (table 1): an object pointer and a link of records,
  // whose RecIDs never change, have no update rule (get_OnUpdate kNoAction, put_OnUpdate
  // refuses any other, IsUpdateAllowedFor true) and refuse this with kErrLinkRefused; so does
  // a record of the child table or a record that is not there.
  virtual void UpdateLinkedRecords(luint32 recID, smart_ptr<I_Table> table, bool flag, lint16 reserved) = 0;
  // Whether the deletion (the change of the key fields) of record recID of table is allowed
  // by the link's rule: false only under kRestrict for a parent that has children.
  virtual bool IsDeletionAllowedFor(smart_ptr<I_Table> table, luint32 recID, lint16 reserved) = 0;
  virtual bool IsUpdateAllowedFor(smart_ptr<I_Table> table, luint32 recID, lint16 reserved) = 0;

  // Maintenance: FlushLink commits the database's changes; Repair rebuilds the storage's
  // indexes; Compact and Defragment have nothing to do on SQLite.
  virtual void FlushLink(bool reserved) = 0;
  virtual void Compact() = 0;
  virtual void Defragment() = 0;
  virtual void Repair() = 0;
  // Checks the link (its tables and fields, every pair against the records, a link of
  // records its storage) and, when path is not empty, writes a report there; answers
  // whether the link is sound.
  virtual bool DiagnoseToPath(const String& path, lint32 level) = 0;
  bool Diagnose(const smart_ptr<I_Location>& location, lint32 level) {
    return DiagnoseToPath(location ? location->get_Path() : String(), level);
  }
};

// The two-sided calls (1002). Parents and children as the header says; "1" and "many" are
// the sides of type one and many (a link whose sides have the same type: table 1 and
// table 2), so From1ToMany finds children and FromManyTo1 parents.
class I_Link2 : public I_Unknown {
 public:
  static const luint32 kIID = 1002;
  virtual luint16 get_LeftType() const = 0;
  virtual luint16 get_RightType() const = 0;
  // The link's other table (of a link of a table with itself, that table); null for a table
  // that is not the link's.
  virtual smart_ptr<I_Table> get_OppositeTable(smart_ptr<I_Table> table) const = 0;
  // left of table 1, right of table 2.
  virtual void LinkRecords(luint32 left, luint32 right) = 0;
  virtual void UnlinkRecords(luint32 left, luint32 right) = 0;
  virtual luint32 CountLinkedParents(luint32 child) = 0;
  virtual luint32 CountLinkedChildren(luint32 parent) = 0;
  virtual luint32 CountLinkedFromManyTo1(luint32 recID) = 0;
  virtual luint32 CountLinkedFrom1ToMany(luint32 recID) = 0;
  virtual smart_ptr<Set> FindLinkedParents(luint32 child) = 0;
  virtual smart_ptr<Set> FindLinkedChildren(luint32 parent) = 0;
  virtual smart_ptr<Set> FindLinkedFromManyTo1(luint32 recID) = 0;
  virtual smart_ptr<Set> FindLinkedFrom1ToMany(luint32 recID) = 0;
  // The records that have a pair: of the one side, of the many side, of the parent side,
  // of the child side.
  virtual smart_ptr<Set> FindAllLinkedIn1Table() = 0;
  virtual smart_ptr<Set> FindAllLinkedInManyTable() = 0;
  virtual smart_ptr<Set> FindAllLinkedParents() = 0;
  virtual smart_ptr<Set> FindAllLinkedChildren() = 0;
  // Walks as I_Link's, from records of the parent side (descendants) or of the child side
  // (ancestors, brothers).
  virtual smart_ptr<Set> FindDescendants(luint32 recID, luint32 levels, bool withStart, bool lastLevelOnly) = 0;
  virtual smart_ptr<Set> FindDescendants(smart_ptr<Set> records, luint32 levels, bool withStart,
                                         bool lastLevelOnly) = 0;
  virtual smart_ptr<Set> FindAncestors(luint32 recID, luint32 levels, bool withStart, bool lastLevelOnly) = 0;
  virtual smart_ptr<Set> FindAncestors(smart_ptr<Set> records, luint32 levels, bool withStart,
                                       bool lastLevelOnly) = 0;
  virtual smart_ptr<Set> FindBrothers(luint32 recID, luint32 levels, bool withStart, bool lastLevelOnly) = 0;
  virtual smart_ptr<Set> FindBrothers(smart_ptr<Set> records, luint32 levels, bool withStart,
                                      bool lastLevelOnly) = 0;
  // Copies the pairs of link (of both links; a null one is skipped) into this link, or this
  // link's pairs into both links. The links must join the same two tables (a link that
  // joins them the other way round gets the pairs turned round); INSERT privilege on the
  // link that receives them.
  virtual void CopyLinksFrom(smart_ptr<I_Link2> link) = 0;
  virtual void CopyLinksFrom(smart_ptr<I_Link2> first, smart_ptr<I_Link2> second) = 0;
  virtual void CopyLinksTo(smart_ptr<I_Link2> first, smart_ptr<I_Link2> second) = 0;
};

// The key fields of a key-field link (1008), in pairs: the i-th field of table 1 matches the
// i-th of table 2 (i from 1).
class I_LinkOnValues : public I_Unknown {
 public:
  static const luint32 kIID = 1008;
  virtual luint16 get_FieldCount() const = 0;
  // The i-th key field of table 1 / of table 2; null for an index outside 1..count.
  virtual smart_ptr<I_Field> get_PrimaryKeyField(luint16 index) const = 0;
  virtual smart_ptr<I_Field> get_SecondKeyField(luint16 index) const = 0;
};

// The properties I_Database::CreateLink reads (an absent one takes its default; others are
// not used):
//   "Table1", "Table2"  the tables: an object property holding the table, or a string
//                       property with its name (required);
//   "Key1", "Key2"      kinds 2 and 3: the key fields, of table 1 and of table 2, a field
//                       object or a field name; repeated for further pairs, in order;
//   "Field"             kind 0: the name of the new pointer field of table 1 (default the
//                       link's name);
//   "LeftType", "RightType"  kind 1: kOneSide or kManySide (u32; default many);
//   "OnDelete", "OnUpdate"   the rules (i32 or u32; default kNoAction).
}  // namespace drel
