// Every command of every remote object asks the right its effect implies. With
// PrivilegesEnable on, a user holding one right at a time (READ, INSERT, UPDATE, DELETE, or
// only the open bit 0x10), and one holding none, sends every method code of the generated
// stubs' command tables and of the hand-written parts to the object that serves it. A code
// that needs a right the user lacks is refused with 0x82519 before it reads or changes
// anything: no value in the refusal, and the whole database file (every table of it, the
// kernel's catalogue included, read by SQLite in this process) as it was. A code the user's
// right covers is not refused for a right; one that needs no right but READ changes nothing of
// the file.
// A project's and a report's codes answer to the project's one right, granted with the same
// mask: they run for READ, and without it the project is refused at put_Location.
// The table below says, for each code, what its effect needs; a code of the tables that it
// does not list fails the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CommandRows.h"
#include "DatabaseClient.h"
#include "SyncProbe.h"
#include "TempFolder.h"

namespace {

using lclient::Reply;
using lclient::Request;
using sessions::ServerOptions;
using sessions::SessionServer;

const uint32_t kRead = 1, kInsert = 2, kUpdate = 4, kDelete = 8, kOpenOnly = 0x10;
const uint32_t kNoRight = 0x82519;
const char* const kSecret = "hidden-7f3a";
// The protocol of the user's session: files travel inside the packets, so that a command
// with a file argument or result needs no transfer of chunks.
const uint16_t kUserVersion = 0x310;

// What a code's effect needs: all the rights of its bits, or (kAnyOf) one of them; kAdminOnly
// is refused to every user who is no administrator.
const uint32_t R = kRead, I = kInsert, U = kUpdate, D = kDelete;
const uint32_t kDefinition = kUpdate | kDelete;  // a change of a table's or field's definition
const uint32_t kAll = kRead | kInsert | kUpdate | kDelete;
const uint32_t kLoad = kInsert | kDelete;        // records replaced
const uint32_t kAnyOf = 0x100;
const uint32_t kBuffer = kAnyOf | kInsert | kUpdate;  // a change of the record buffer
const uint32_t kAdminOnly = 0x200;

// The remote object that serves a command table's codes.
enum Group {
  kDatabase, kEncryptable, kField, kFldApproximate, kFldBlob, kFldObjectPtr, kFldPicture, kFldString,
  kIndexStyle, kLink, kLink2, kLinkOnValues, kLocalizable, kStorage, kTable, kCursor, kLProject, kLReport,
  kSqlConnection, kSqlDatabase, kGroupCount
};
const char* const kGroupTables[kGroupCount] = {
    "drel::LSRV_Gen_Database",      "drel::LSRV_Gen_Encryptable",  "drel::LSRV_Gen_Field",
    "drel::LSRV_Gen_FldApproximate", "drel::LSRV_Gen_FldBlob",     "drel::LSRV_Gen_FldObjectPtr",
    "drel::LSRV_Gen_FldPicture",    "drel::LSRV_Gen_FldString",    "drel::LSRV_Gen_IndexStyle",
    "drel::LSRV_Gen_Link",          "drel::LSRV_Gen_Link2",        "drel::LSRV_Gen_LinkOnValues",
    "drel::LSRV_Gen_Localizable",   "drel::LSRV_Gen_Storage",      "drel::LSRV_Gen_Table",
    "drel::lsql::LSRV_Gen_Cursor",  "drel::lsql::LSRV_Gen_LProject", "drel::lsql::LSRV_Gen_LReport",
    "drel::lsql::LSRV_Gen_SqlConnection", "drel::lsql::LSRV_Gen_SqlDatabase",
};

struct Expect {
  Group group;
  uint32_t code;
  uint32_t needs;
  // The request parameters when the table gives none (a code a hand-written part takes):
  // letters as in CommandRows.h, and Z an empty file in the packet, y a byte 0, z a u32 0, N
  // the database's name.
  const char* params = nullptr;
  // The refusal without the rights: 0x82519, or a refusal of the code's own that comes first.
  uint32_t refusal = kNoRight;
};

// One row per code of the command tables, in their order.
const Expect kExpected[] = {
    // drel::LSRV_Gen_Database
    {kDatabase, 0x0000000C, 0},  // Release
    {kDatabase, 0x004A83AC, U},  // put_Mode
    {kDatabase, 0x063D5E16, 0},  // get_IsOpen
    {kDatabase, 0x07B25555, U},  // put_DateFormat
    {kDatabase, 0x0B078C46, 0},  // get_Table
    {kDatabase, 0x0DF24752, 0},  // get_Century2
    {kDatabase, 0x0F0848D3, U},  // Compact
    {kDatabase, 0x10C2E297, U},  // CreateIndexStyle
    {kDatabase, 0x164583E9, I},  // CreateTable
    {kDatabase, 0x1A16DAB3, U},  // DropIndexStyle
    {kDatabase, 0x1DFBEDF1, U},  // put_SegmentSize
    {kDatabase, 0x245C5B17, 0},  // get_TimeSep
    {kDatabase, 0x34EF5561, 0},  // get_Location
    {kDatabase, 0x3AB96948, U},  // SetMacTypes
    {kDatabase, 0x403EED11, kDefinition},  // DropLink
    {kDatabase, 0x413F05A8, 0},  // get_BigEndian
    {kDatabase, 0x422B0106, U},  // put_DateSep
    {kDatabase, 0x43D5764B, R},  // Diagnose
    {kDatabase, 0x47618DFB, 0},  // GetLinkByID
    {kDatabase, 0x49222BFF, 0},  // -
    {kDatabase, 0x499EBFA6, 0},  // get_Link
    {kDatabase, 0x50E90F64, U},  // Defragment
    {kDatabase, 0x53F2685D, U},  // put_SchemaVersion
    {kDatabase, 0x583E9091, 0},  // Close
    {kDatabase, 0x5AEEB563, 0},  // get_DateSep
    {kDatabase, 0x5D530F0C, 0},  // get_CenturyBound
    {kDatabase, 0x6185891F, 0},  // get_Table
    {kDatabase, 0x668C5614, 0},  // GetNextIndStyleID
    {kDatabase, 0x68660E3D, 0},  // get_IndexStyle
    {kDatabase, 0x69E2A2D9, U},  // put_CenturyBound
    {kDatabase, 0x6B1E90FA, 0},  // -
    {kDatabase, 0x707BBBE2, U},  // put_Century1
    {kDatabase, 0x7992099B, R},  // CloneDB
    {kDatabase, 0x7D98FF85, R},  // Diagnose
    {kDatabase, 0x7FBAB33B, 0},  // get_IsRemote
    {kDatabase, 0x827347A4, kAdminOnly},  // ThrowOut
    {kDatabase, 0x853FD2E1, U},  // Reindex
    {kDatabase, 0x8862463F, R},  // get_LastInserted_RecID
    {kDatabase, 0x8BA20D14, 0},  // get_Mode
    {kDatabase, 0x8F2806D4, U},  // put_BigEndian
    {kDatabase, 0x9A4BB06A, D, "T"},  // DropTable
    {kDatabase, 0x9DEE4E51, R},  // CloneDB
    {kDatabase, 0xA6806AC2, 0},  // get_SegmentSize
    {kDatabase, 0xA7E6AE98, 0},  // get_Size
    {kDatabase, 0xAF39C577, 0},  // GetTableByID
    {kDatabase, 0xAF4962F3, 0},  // get_Exists
    {kDatabase, 0xB007D263, U},  // Repair
    {kDatabase, 0xB91014B9, 0, "S"},  // put_Location
    {kDatabase, 0xB97610DC, 0},  // get_DateFormat
    {kDatabase, 0xBD796F13, 0},  // Open
    {kDatabase, 0xC0AF978D, 0},  // get_LinkCount
    {kDatabase, 0xC4F77502, 0},  // get_IsReadOnly
    {kDatabase, 0xC6C0925B, 0},  // Create
    {kDatabase, 0xC7C23423, 0},  // get_Century1
    {kDatabase, 0xCEEEF55F, U},  // CreateLink
    {kDatabase, 0xD61A2368, 0},  // get_Link
    {kDatabase, 0xD68B5FFD, 0},  // get_SchemaVersion
    {kDatabase, 0xD93817BE, 0},  // get_IndexStyleCount
    {kDatabase, 0xE5C3D958, 0},  // -
    {kDatabase, 0xE6C574B5, kLoad, "ZNyS", 0x8251A},  // LoadDump
    {kDatabase, 0xEA79B07C, 0},  // get_TableCount
    {kDatabase, 0xEE6744C4, U},  // put_Century2
    {kDatabase, 0xEFBF6469, 0},  // get_IndexStyle
    {kDatabase, 0xF0A164B7, 0},  // get_Name
    {kDatabase, 0xF289EDA3, 0},  // get_IndexStyle_ByIndex
    {kDatabase, 0xF7009DF9, R},  // Dump
    {kDatabase, 0xF98B7319, U},  // put_TimeSep
    {kDatabase, 0xFAB1E55E, 0},  // Flush
    {kDatabase, 0xFB413628, 0},  // get_IndexCount
    // drel::LSRV_Gen_Encryptable
    {kEncryptable, 0x17FAEEFE, 0},  // VerifyStructureEncryptionKey
    {kEncryptable, 0x2D3B5103, 0},  // get_IsStructureEncrypted
    {kEncryptable, 0x2F863894, kAll},  // ChangeStructureEncryptionKey
    {kEncryptable, 0x60D95C2C, kAll},  // Decrypt
    {kEncryptable, 0x6BBD54CC, kAll},  // ChangeEncryptionKey
    {kEncryptable, 0x7722B028, kAll},  // EncryptStructure
    {kEncryptable, 0x9A52EFC1, 0},  // RegisterChildObject
    {kEncryptable, 0xA50E56AA, 0},  // UseEncryptionKey
    {kEncryptable, 0xABCEEB53, 0},  // CanBeEncrypted
    {kEncryptable, 0xB24E4C88, kAll},  // DecryptStructure
    {kEncryptable, 0xC002FC50, 0},  // UseStructureEncryptionKey
    {kEncryptable, 0xD89FE4DA, kAll},  // Encrypt
    {kEncryptable, 0xDC920638, 0},  // RequiresEncryptionKey
    {kEncryptable, 0xE5A2117D, 0},  // get_IsEncrypted
    {kEncryptable, 0xE9B146E6, 0},  // UnRegisterChildObject
    {kEncryptable, 0xFA6B2990, 0},  // VerifyEncryptionKey
    // drel::LSRV_Gen_Field
    {kField, 0x027D509D, R},  // get_IsNull
    {kField, 0x05D5E897, U},  // Defragment
    {kField, 0x064A9A20, kDefinition},  // put_DefaultValue
    {kField, 0x0836F167, R},  // FindValues
    {kField, 0x0D6DE928, 0},  // get_Indexed
    {kField, 0x1F0204D1, kDefinition},  // InitCloned
    {kField, 0x255CD400, R},  // FindValue
    {kField, 0x2D0C5B76, U},  // Repair
    {kField, 0x2E133584, kDefinition},  // put_Indexed
    {kField, 0x338FFFFE, kBuffer},  // AssignDefault
    {kField, 0x3CB06565, kDefinition},  // put_IndexStyle
    {kField, 0x4AAE2EBE, 0},  // get_IndexStyle
    {kField, 0x4B66D706, 0},  // get_Table
    {kField, 0x4DE7C27C, R},  // Diagnose
    {kField, 0x4F5366AA, 0},  // get_Properties
    {kField, 0x5140A594, 0},  // get_FlagsAlwaysON
    {kField, 0x5430B911, 0},  // get_Name
    {kField, 0x615234C5, U},  // Compact
    {kField, 0x641FB6DD, kBuffer},  // put_IsDirty
    {kField, 0x6AC561BA, kDefinition},  // FinishCreate
    {kField, 0x6C881E2F, 0},  // get_Type
    {kField, 0x6E4B2102, kDefinition},  // put_Unique
    {kField, 0x6FA57C5B, R},  // ValueExists
    {kField, 0x715777EA, kDefinition},  // put_MaxLength
    {kField, 0x71A1F59A, R},  // InvertSelection
    {kField, 0x72D04AB1, 0},  // get_MethodText
    {kField, 0x79DC899C, R},  // FindNotNulls
    {kField, 0x7A8B7521, R},  // get_IsDirty
    {kField, 0x7A93B7D4, R},  // get_RecID
    {kField, 0x7B3AAFA7, 0},  // get_DefaultValue
    {kField, 0x7BDF9EA7, kDefinition},  // put_ID
    {kField, 0x8051BAA2, 0},  // get_ID
    {kField, 0x81FB8134, 0},  // get_IsTemporary
    {kField, 0x83AEF530, R},  // FindDistinct
    {kField, 0x8729A65C, R},  // get_Value
    {kField, 0x90169786, 0},  // get_FlagsAlwaysOFF
    {kField, 0x981EA582, R},  // FindLike
    {kField, 0x99843CFA, kDefinition},  // put_MethodText
    {kField, 0x9BF86044, kDefinition},  // FinishConvert
    {kField, 0xA055C3AE, 0},  // get_Nullable
    {kField, 0xA22ACC45, R},  // FindRangeAsArraySet
    {kField, 0xAA78A5D9, 0},  // -
    {kField, 0xAC4C0D46, R},  // get_Size
    {kField, 0xAEE6CCA6, R},  // FindRanges
    {kField, 0xB02B73E5, 0},  // get_Identity
    {kField, 0xBC34BAE7, 0},  // get_TypeString
    {kField, 0xBCF55D45, kBuffer},  // put_IsNull
    {kField, 0xBD6F9630, R},  // FindValuesAndRanges
    {kField, 0xC8CB04C7, R},  // FindSingleValue
    {kField, 0xCB6F883D, R},  // FindNulls
    {kField, 0xCBA7C3B1, 0},  // get_Unique
    {kField, 0xD44C3EFC, kBuffer},  // SetBlank
    {kField, 0xD5BB8F78, kDefinition},  // put_Nullable
    {kField, 0xD75634F9, U},  // Reindex
    {kField, 0xDFA9FC09, R},  // FindRegEx
    {kField, 0xE0F92142, 0},  // OnDatabaseDestroy
    {kField, 0xE1AAE7C3, R},  // get_Value
    {kField, 0xE26C3105, 0},  // get_MaxLength
    {kField, 0xE603499C, R},  // FindRange
    {kField, 0xE78FDB79, kDefinition},  // put_Name
    {kField, 0xED3696A2, R},  // FindNotValue
    {kField, 0xEFDEFC91, 0},  // get_IsMethod
    {kField, 0xF6B4FF7A, R},  // FindValueAsArraySet
    {kField, 0xF6C60EF6, 0},  // -
    {kField, 0xFDD31CE2, kBuffer},  // put_Value
    // drel::LSRV_Gen_FldApproximate
    {kFldApproximate, 0xA6085363, 0},  // get_Precision
    {kFldApproximate, 0xCD55861E, 0},  // get_Scale
    {kFldApproximate, 0xE3A9CD30, kDefinition},  // put_Scale
    {kFldApproximate, 0xFB63DC05, kDefinition},  // put_Precision
    // drel::LSRV_Gen_FldBlob
    {kFldBlob, 0x0C3B315E, kDefinition},  // put_SegmentSize
    {kFldBlob, 0x0F6520E8, kBuffer},  // DeleteData
    {kFldBlob, 0x1C816579, 0},  // -
    {kFldBlob, 0x1EE92118, kBuffer},  // put_DataSize
    {kFldBlob, 0x496C0077, kDefinition},  // put_Compressed
    {kFldBlob, 0x4D4D3F19, R},  // get_DataSize
    {kFldBlob, 0x50D2D3BC, 0},  // get_SegmentSize
    {kFldBlob, 0x5D6A8E5F, kBuffer},  // FromFile
    {kFldBlob, 0x865C44AD, U},  // Compact
    {kFldBlob, 0x8E405287, U},  // Defragment
    {kFldBlob, 0x9CD5B98C, 0},  // -
    {kFldBlob, 0xB73B007C, 0},  // -
    {kFldBlob, 0xD1928DA5, R},  // get_FirstSegment
    {kFldBlob, 0xDE68D261, R},  // ToFile
    {kFldBlob, 0xEDB7C341, 0},  // get_Compressed
    // drel::LSRV_Gen_FldObjectPtr
    {kFldObjectPtr, 0x2C77A9D1, kDefinition},  // RegisterAsLink
    {kFldObjectPtr, 0x7B110C50, R},  // get_TargetValue
    {kFldObjectPtr, 0x8056D8BA, kDefinition},  // put_OnDelete
    {kFldObjectPtr, 0x84C087BE, 0},  // get_OnDelete
    {kFldObjectPtr, 0x911B4A10, kDefinition},  // ConvertFromRDB
    {kFldObjectPtr, 0xA7F4F749, 0},  // get_Target
    {kFldObjectPtr, 0xDC1FCB37, kBuffer},  // put_TargetValue
    {kFldObjectPtr, 0xF4B8536F, kDefinition},  // put_Target
    // drel::LSRV_Gen_FldPicture
    {kFldPicture, 0x0A30264E, 0},  // get_DefQuality
    {kFldPicture, 0x1D14A279, 0},  // -
    {kFldPicture, 0x266446E4, 0},  // -
    {kFldPicture, 0x37F400AB, kDefinition},  // put_DefQuality
    {kFldPicture, 0x3EDCEED8, 0},  // -
    {kFldPicture, 0x46DDFF09, 0},  // -
    {kFldPicture, 0x4C950834, 0},  // get_PictureType
    {kFldPicture, 0xB1DA8F32, 0},  // -
    // drel::LSRV_Gen_FldString
    {kFldString, 0x0F37E19F, R},  // FindEndsWith
    {kFldString, 0x7F14B9E3, 0},  // SplitToWords
    {kFldString, 0x86AE0993, 0},  // get_IsSingleByte
    {kFldString, 0x94B7291D, R},  // FindStartsWith
    {kFldString, 0xD71868FC, 0},  // get_IndexByWords
    {kFldString, 0xE5439651, R},  // FindContains
    {kFldString, 0xF152D59A, kDefinition},  // put_IndexByWords
    // drel::LSRV_Gen_IndexStyle
    {kIndexStyle, 0x32B06620, U},  // put_Name
    {kIndexStyle, 0x77451AD8, 0},  // get_ID
    {kIndexStyle, 0xB5B9E0D0, 0},  // get_Name
    {kIndexStyle, 0xEA5CD10F, 0},  // get_IsTemporary
    // drel::LSRV_Gen_Link
    {kLink, 0x0CF226FE, 0},  // get_IsSystem
    {kLink, 0x0DE5CBAE, R},  // CountLinked
    {kLink, 0x0E4D1A30, 0},  // get_LinkName
    {kLink, 0x1588D5CC, 0},  // get_OnDelete
    {kLink, 0x1682B373, 0},  // -
    {kLink, 0x174A48AD, 0},  // get_BranchCount
    {kLink, 0x23BDB874, 0},  // get_IsTemporary
    {kLink, 0x339A7B38, R},  // get_IsLinked
    {kLink, 0x41AEDD4C, U},  // Compact
    {kLink, 0x45619D6F, U},  // put_LinkName
    {kLink, 0x4E93E19C, 0},  // get_IsStatic
    {kLink, 0x53E56630, R},  // FindBrothers
    {kLink, 0x566843EA, U},  // put_Owner
    {kLink, 0x5CC84E9F, 0},  // get_Owner
    {kLink, 0x5D4FDEAA, 0},  // get_Database
    {kLink, 0x62A41535, R},  // FindAllLinked
    {kLink, 0x635ABBAD, R},  // Diagnose
    {kLink, 0x64EA21F2, R},  // FindAncestors
    {kLink, 0x65A1BD57, 0},  // get_ID
    {kLink, 0x66540EC7, U},  // Repair
    {kLink, 0x6D56DF36, 0},  // get_OnUpdate
    {kLink, 0x6F4CB173, D},  // UnlinkRecords
    {kLink, 0x700AB329, R},  // FindBrothers
    {kLink, 0x7595F861, 0},  // FlushLink
    {kLink, 0x76692747, D},  // DeleteAllLinkedRecords
    {kLink, 0x7947A2E5, R},  // FindLinked
    {kLink, 0x7D09F089, U},  // put_OnUpdate
    {kLink, 0x9799026A, R},  // IsDeletionAllowedFor
    {kLink, 0xA4F34556, R},  // FindDescendants
    {kLink, 0xB0F22065, 0},  // get_Kind
    {kLink, 0xBC52A31E, R},  // FindDescendants
    {kLink, 0xBD3129F8, R},  // get_Count
    {kLink, 0xBDB4A63A, R},  // FindExclusivelyLinked
    {kLink, 0xBF167815, D},  // UnlinkRecords
    {kLink, 0xC810A204, U},  // put_OnDelete
    {kLink, 0xD2D8CF67, I},  // LinkRecords
    {kLink, 0xD518FA29, U},  // Defragment
    {kLink, 0xE1D45557, 0},  // get_IsBetween
    {kLink, 0xE3B07ADC, 0},  // -
    {kLink, 0xE4C962EB, 0},  // get_Table
    {kLink, 0xE5956D5E, R},  // FindLinkedAsBitSet
    {kLink, 0xE847B3B5, R},  // IsUpdateAllowedFor
    {kLink, 0xEE81A02F, D},  // DeleteLinkedRecords
    {kLink, 0xF31C807E, 0},  // UpdateLinkedRecords
    {kLink, 0xFC3F1642, R},  // FindAncestors
    // drel::LSRV_Gen_Link2
    {kLink2, 0x20FAC2DE, I},  // LinkRecords
    {kLink2, 0x23AA30B3, R},  // CountLinkedParents
    {kLink2, 0x2F958424, R},  // FindAllLinkedIn1Table
    {kLink2, 0x362FC625, R},  // FindAncestors
    {kLink2, 0x3B76F3BA, R},  // FindLinkedChildren
    {kLink2, 0x5129A4A6, R},  // CountLinkedChildren
    {kLink2, 0x51887273, R},  // FindBrothers
    {kLink2, 0x52BBE75F, R},  // FindLinkedParents
    {kLink2, 0x5F38FBC9, R},  // FindAllLinkedInManyTable
    {kLink2, 0x688D18E0, R},  // FindLinkedFromManyTo1
    {kLink2, 0x6B49C8A8, R},  // CopyLinksFrom
    {kLink2, 0x76DDE7EC, R},  // CountLinkedFromManyTo1
    {kLink2, 0x7A202326, R},  // FindBrothers
    {kLink2, 0x80A030D5, R},  // CountLinkedFrom1ToMany
    {kLink2, 0x9362DCBB, R},  // CopyLinksFrom
    {kLink2, 0xA02CD278, R},  // FindLinkedFrom1ToMany
    {kLink2, 0xA46F62A8, R},  // FindDescendants
    {kLink2, 0xB23010EA, R},  // FindAllLinkedParents
    {kLink2, 0xBB6E9A88, 0},  // -
    {kLink2, 0xC43701DA, 0},  // get_OppositeTable
    {kLink2, 0xCB8BD68B, R},  // FindAllLinkedChildren
    {kLink2, 0xD41EC99A, 0},  // get_LeftType
    {kLink2, 0xD6E9CA43, R},  // CopyLinksTo
    {kLink2, 0xDD14CBCE, 0},  // get_RightType
    {kLink2, 0xE8329C9D, D},  // UnlinkRecords
    {kLink2, 0xE9D05853, R},  // FindAncestors
    {kLink2, 0xEE0DF324, R},  // FindDescendants
    // drel::LSRV_Gen_LinkOnValues
    {kLinkOnValues, 0xA37BA9E7, 0},  // get_SecondKeyField
    {kLinkOnValues, 0xB1A91E81, 0},  // get_PrimaryKeyField
    {kLinkOnValues, 0xDA8719A6, 0},  // get_FieldCount
    // drel::LSRV_Gen_Localizable
    {kLocalizable, 0x06AAF381, 0},  // get_HasOwnSettings
    {kLocalizable, 0x0E0E0934, 0},  // get_HasOwnIOConverter
    {kLocalizable, 0x135F7383, kDefinition},  // put_IOEncoding
    {kLocalizable, 0x1D44DC8F, kDefinition},  // put_Parent
    {kLocalizable, 0x240A7928, kDefinition},  // put_CollationAttribute
    {kLocalizable, 0x2EEAC12F, kDefinition},  // put_StorageEncoding
    {kLocalizable, 0x33751D0F, kDefinition},  // put_StorageEncoding
    {kLocalizable, 0x3D907E36, kDefinition},  // put_LocaleName
    {kLocalizable, 0x401EC7BC, kDefinition},  // put_IOEncoding
    {kLocalizable, 0x4526885E, 0},  // -
    {kLocalizable, 0x48CC6226, 0},  // -
    {kLocalizable, 0x57BAD3F8, 0},  // get_HasOwnLocale
    {kLocalizable, 0x63E71E3D, 0},  // get_StorageEncoding
    {kLocalizable, 0x69F3E0B1, 0},  // get_LocaleName
    {kLocalizable, 0x6AA07BB6, 0},  // get_HasOwnCollationAttribute
    {kLocalizable, 0x7A7433AB, 0},  // get_IOEncoding
    {kLocalizable, 0x7D190779, 0},  // -
    {kLocalizable, 0x954DF78B, 0},  // get_NeedSwap
    {kLocalizable, 0x99983337, 0},  // -
    {kLocalizable, 0xA123CEF1, 0},  // get_HasOwnStorageConverter
    {kLocalizable, 0xA91DEFD2, 0},  // -
    {kLocalizable, 0xB8D38EC2, 0},  // -
    {kLocalizable, 0xBB230CE4, kDefinition},  // put_LocaleName
    {kLocalizable, 0xC4781FBC, 0},  // get_Parent
    {kLocalizable, 0xCDC39AC9, 0},  // get_CollationAttribute
    {kLocalizable, 0xD27248C2, 0},  // -
    {kLocalizable, 0xD374A468, 0},  // -
    {kLocalizable, 0xFEF488A2, 0},  // get_HasOwnCollationAttributes
    // drel::LSRV_Gen_Storage
    {kStorage, 0x20AB33D9, 0},  // get_Exists
    {kStorage, 0x21D23452, 0},  // Open
    {kStorage, 0x28880717, 0},  // get_IsReadOnly
    {kStorage, 0x39FAD6B7, 0},  // get_IsOpen
    {kStorage, 0x48C7236D, 0},  // Flush
    {kStorage, 0x5BD27680, D},  // ThrowOut
    {kStorage, 0x62604270, U},  // Create
    {kStorage, 0x91F0FCA3, 0},  // get_Size
    {kStorage, 0xC161314B, 0},  // Close
    // drel::LSRV_Gen_Table
    {kTable, 0x000C24F1, 0},  // get_IndexChanges
    {kTable, 0x001CD167, kDefinition},  // put_OID
    {kTable, 0x072F5399, R},  // FirstRecord
    {kTable, 0x0B8F300D, 0},  // get_Field
    {kTable, 0x0D9BB97A, U},  // put_RecordBufferSize
    {kTable, 0x1043CC09, R},  // get_RecordCount
    {kTable, 0x11567D2B, 0},  // get_LinkCount
    {kTable, 0x13493B10, U, "sh"},  // UpdateAllRecords
    {kTable, 0x1E04A44B, 0},  // SetBlank
    {kTable, 0x2223919D, 0},  // get_RecordBufferSize
    {kTable, 0x24DE7490, I, "h"},  // AddRecord
    {kTable, 0x24EF4FDC, 0},  // SelectNoneRecords
    {kTable, 0x26A2A4F4, D},  // DeleteAllRecords
    {kTable, 0x27EA7C4E, 0},  // get_IsTemporary
    {kTable, 0x3240609C, D},  // DropField
    {kTable, 0x362F16C6, 0},  // get_ForceRead
    {kTable, 0x3C1194C2, 0},  // get_Link
    {kTable, 0x3FED9FEC, 0},  // get_MaxRecordCount
    {kTable, 0x44030A49, 0},  // get_IsSystem
    {kTable, 0x4D852E8A, R},  // Dump
    {kTable, 0x6265D946, R},  // get_PhysicalRecordCount
    {kTable, 0x70139851, 0},  // Flush
    {kTable, 0x725B1F11, R},  // get_EOF
    {kTable, 0x73E0E799, R},  // get_RecID
    {kTable, 0x747BAD62, R},  // Sort
    {kTable, 0x79FC637D, 0},  // -
    {kTable, 0x7EF6F0AB, U},  // Reindex
    {kTable, 0x858DBB45, R},  // SelectAllRecords
    {kTable, 0x8B8AB046, R},  // put_RecID
    {kTable, 0x8D849742, R},  // PrevRecord
    {kTable, 0x8FFE176D, D},  // CreateField
    {kTable, 0x9425734D, 0},  // get_ID
    {kTable, 0x952E0ABD, 0},  // get_Database
    {kTable, 0x95D230EB, 0},  // OnDatabaseDestroy
    {kTable, 0x9E7A2C51, D},  // put_Name
    {kTable, 0x9F589489, I, "Zyz"},  // Import
    {kTable, 0xA0408429, U},  // Compact
    {kTable, 0xA079162E, U},  // put_ForceRead
    {kTable, 0xA788D503, 0},  // get_FieldCount
    {kTable, 0xAB3EF7C6, R},  // get_RecordExists
    {kTable, 0xADD678BE, 0},  // get_Name
    {kTable, 0xB0218492, I, "ZSy"},  // LoadDump
    {kTable, 0xB3DA8037, R},  // LastRecord
    {kTable, 0xB6F222C4, R},  // get_BOF
    {kTable, 0xBC27ACF6, U},  // Repair
    {kTable, 0xC3AA67B2, R},  // InvertSelection
    {kTable, 0xCB8C3922, R},  // Export
    {kTable, 0xCC24267D, R | U, "Ih"},  // UpdateRecord
    {kTable, 0xCD581569, 0},  // get_OID
    {kTable, 0xD174D163, U},  // Defragment
    {kTable, 0xD304C803, D, "I"},  // DeleteRecord
    {kTable, 0xDAB35DAE, R},  // NextRecord
    {kTable, 0xE9C7E055, R},  // Diagnose
    {kTable, 0xEACBC7CF, 0},  // get_Link
    {kTable, 0xEC2ADD4C, R},  // get_Size
    {kTable, 0xEC5EFD5D, R},  // Sort
    {kTable, 0xEE37635A, U},  // put_IndexChanges
    {kTable, 0xF73D8DCB, 0},  // get_Field
    {kTable, 0xFCA544E8, U},  // put_MaxRecordCount
    {kTable, 0xFE4244C2, kDefinition},  // ConvertField
    // drel::lsql::LSRV_Gen_Cursor
    {kCursor, 0x063F0905, 0},  // put_OwnsTable
    {kCursor, 0x1461C567, 0},  // PrevRecord_ODBC
    {kCursor, 0x2019DC70, 0},  // put_Table
    {kCursor, 0x29E64FBA, 0},  // CanDelete
    {kCursor, 0x3030C09C, 0},  // ToArraySet
    {kCursor, 0x34AE164E, R},  // Execute
    {kCursor, 0x41E59869, 0},  // ReduceSelection
    {kCursor, 0x45E009C4, 0},  // NextRecord_ODBC
    {kCursor, 0x649A8028, 0},  // get_Position
    {kCursor, 0x6E82A968, 0},  // get_Table
    {kCursor, 0x71010293, 0},  // Prepare
    {kCursor, 0x81662155, 0},  // CanInsert
    {kCursor, 0x81D1A4B5, 0},  // put_Position
    {kCursor, 0x9B8EE388, 0},  // get_Query
    {kCursor, 0xAFA041B7, 0},  // CanUpdate
    {kCursor, 0xD0A5FC99, 0},  // put_OwnsCursor
    {kCursor, 0xD37A5247, 0},  // get_IsReadOnly
    {kCursor, 0xD3C4792F, 0},  // LastRecord_ODBC
    {kCursor, 0xE84B3B99, 0},  // FirstRecord_ODBC
    {kCursor, 0xEE6CFEB9, D},  // DropRecord
    {kCursor, 0xF71782E1, 0},  // -
    // drel::lsql::LSRV_Gen_LProject
    {kLProject, 0x0707A712, 0},  // get_IsLocked
    {kLProject, 0x0C908256, 0},  // get_IsRemote
    {kLProject, 0x154ECC9E, 0},  // ReportName
    {kLProject, 0x1AC480C6, 0},  // get_Data
    {kLProject, 0x1E219AE9, 0},  // get_IsReadOnly
    {kLProject, 0x248BE73C, 0},  // MakeNewReport
    {kLProject, 0x28FCADD0, 0},  // GetDocument
    {kLProject, 0x2DEB5096, 0},  // MakeNewReport
    {kLProject, 0x308A1248, 0},  // put_Location
    {kLProject, 0x35FF9A37, 0},  // get_ReportCount
    {kLProject, 0x3805E23A, 0},  // Flush
    {kLProject, 0x3F437C68, 0},  // Rename
    {kLProject, 0x40FE22FA, 0},  // Move
    {kLProject, 0x4664B9A9, 0},  // put_IsRestore
    {kLProject, 0x4BA40143, 0},  // get_Path
    {kLProject, 0x5FC78B48, 0},  // Close
    {kLProject, 0x6F7369F1, 0},  // MakeNewReport
    {kLProject, 0x734A59D7, 0},  // get_IsOpen
    {kLProject, 0x86222B3D, 0},  // put_Data
    {kLProject, 0x96A2EC87, 0},  // Delete
    {kLProject, 0x9BFFE482, 0},  // CreateDocument
    {kLProject, 0x9FFEAEB8, 0},  // get_Type
    {kLProject, 0xA218B09D, 0},  // Create
    {kLProject, 0xB7F04819, 0},  // GetDocumentCount
    {kLProject, 0xB870F00E, 0},  // put_Comment
    {kLProject, 0xB9C16521, 0},  // MakeNewReport
    {kLProject, 0xC79B9439, 0},  // Open
    {kLProject, 0xF31DD9EB, 0},  // MakeNewReport
    {kLProject, 0xF783D293, 0},  // get_Name
    // drel::lsql::LSRV_Gen_LReport
    {kLReport, 0x09EA0125, 0},  // get_PaperOrientationLandscape
    {kLReport, 0x0CFBF727, 0},  // set_TopMargin
    {kLReport, 0x0FE2B9E8, 0},  // set_PreviewWidth
    {kLReport, 0x1D8C050A, 0},  // PrintToBuffer
    {kLReport, 0x1F3FC022, 0},  // PrintToDisk
    {kLReport, 0x33436E33, 0},  // set_PaperSize
    {kLReport, 0x340ADE25, 0},  // set_PreviewHeight
    {kLReport, 0x6DA8BB4D, 0},  // get_LeftMargin
    {kLReport, 0x7B9F6C13, 0},  // set_LeftMargin
    {kLReport, 0x8206666B, 0},  // get_PageCount
    {kLReport, 0x9F4B2472, 0},  // get_RightMargin
    {kLReport, 0xA234A66C, 0},  // set_RightMargin
    {kLReport, 0xA725B4E3, 0},  // get_PaperSize
    {kLReport, 0xAE5E3C87, 0},  // get_PreviewHeight
    {kLReport, 0xB2A024C9, 0},  // get_TopMargin
    {kLReport, 0xB6B93028, 0},  // get_PreviewWidth
    {kLReport, 0xC14B66B4, 0},  // get_BottomMargin
    {kLReport, 0xCF107D50, 0},  // set_BottomMargin
    {kLReport, 0xD1BC7A0F, 0},  // PreviewPage
    {kLReport, 0xD715D38C, 0},  // set_PreviewZoom
    {kLReport, 0xEFC6304F, 0},  // set_PaperOrientationLandscape
    {kLReport, 0xF68FBA65, 0},  // get_PreviewZoom
    {kLReport, 0xF6B0E92A, 0},  // -
    {kLReport, 0xFED12C41, 0},  // get_Logs
    // drel::lsql::LSRV_Gen_SqlConnection
    {kSqlConnection, 0x2D6AF7B5, 0},  // get_ActiveDatabase
    {kSqlConnection, 0x44FF61D1, 0, "D"},  // put_ActiveDatabase
    {kSqlConnection, 0x492EBD35, 0},  // SqlQuery
    {kSqlConnection, 0xCB62AE12, 0},  // SqlQueryEx
    {kSqlConnection, 0xE2625E29, 0, "Sz"},  // SqlExecute
    {kSqlConnection, 0xE33A5128, 0, "Shhhz"},  // SqlSelect
    // drel::lsql::LSRV_Gen_SqlDatabase
    {kSqlDatabase, 0x0011A034, 0},  // SqlQueryEx
    {kSqlDatabase, 0x2AD3D8A8, 0},  // -
    {kSqlDatabase, 0x2F539B1A, 0, "Sz"},  // SqlExecute
    {kSqlDatabase, 0x6C668FAF, 0, "Shhhz"},  // SqlSelect
    {kSqlDatabase, 0x88E66B36, 0},  // -
    {kSqlDatabase, 0x915A6BEB, 0},  // get_BaseDatabase
    {kSqlDatabase, 0x98671062, 0},  // SqlExecute
    {kSqlDatabase, 0xD1DDC296, 0},  // SqlQuery
    {kSqlDatabase, 0xEC0C0033, 0},  // get_CursorCount
};

// The codes of the hand-written parts that no command table lists.
const Expect kOwnOnly[] = {
    {kTable, 0x00000007, 0},         // the structure
    {kTable, 0x00000008, R, "cII"},  // the bulk fetch
    {kCursor, 0x00000008, R, "cII"},
};

bool Covers(uint32_t right, uint32_t needs) {
  if (needs & kAdminOnly) return false;
  if (needs & kAnyOf) return (needs & right & kAll) != 0;
  return (needs & kAll & ~right) == 0;
}

// The first lines where two contents differ, for a failure's message.
std::string Difference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t line = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
  return "before: " + a.substr(line, 200) + "\nafter: " + b.substr(line, 200);
}

std::string Hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// Every table of an SQLite database file as text: the schema, then each table's rows in
// rowid order. Read from the live file (WAL) by a connection of this process, which sees
// what the server has committed: each reply follows its commit.
std::string Contents(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot read " << path;
    return out;
  }
  // The server's checkpoints hold the file for a moment.
  sqlite3_busy_timeout(db, 30000);
  // Appends the rows of sql, one line each; answers their first column.
  auto rows = [&](const std::string& sql) {
    std::vector<std::string> first;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      out += "[" + sql + ": " + sqlite3_errmsg(db) + "]\n";
      return first;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* v = sqlite3_column_text(s, i);
        const std::string cell = v ? std::string(reinterpret_cast<const char*>(v), size_t(sqlite3_column_bytes(s, i))) : "NULL";
        if (i == 0) first.push_back(cell);
        row += (i ? "|" : "") + cell;
      }
      out += row + "\n";
    }
    sqlite3_finalize(s);
    return first;
  };
  const std::vector<std::string> tables =
      rows("SELECT name, type, sql FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  rows("SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE type <> 'table' ORDER BY name");
  for (const std::string& table : tables) {
    if (table.rfind("sqlite_", 0) == 0) continue;
    std::string quoted = "\"";
    for (char ch : table) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += "\"";
    out += "== " + table + "\n";
    rows("SELECT * FROM " + quoted + " ORDER BY 1");
  }
  sqlite3_close(db);
  return out;
}

// The proxy of the child of object that the code answers for the name text (a table of a
// database, a field of a table); 0 when it is refused.
uint32_t Named(lclient::Connection& c, uint32_t object, uint32_t code, const std::string& text) {
  Reply r = c.Call(Request(object, code, kUserVersion).Str16(lclient::Utf16(text)));
  EXPECT_TRUE(r.IsOK()) << Hex(code) << " " << text << ": " << (r.IsError() ? r.Error().text : "");
  return r.IsOK() ? r.Proxy() : 0u;
}

// The remote objects of one session of the user, the codes' targets.
struct Objects {
  uint32_t db = 0, connection = 0, table = 0, string = 0, ratio = 0, blob = 0, picture = 0, pointer = 0;
  uint32_t link = 0, values = 0, style = 0, cursor = 0, project = 0, report = 0;
  // The project's own database object, the session's current database once the project has
  // its location.
  uint32_t projectDb = 0;
  // The field "name" of the table u, the object pointer's target: opened only by a row whose
  // setup asks for it.
  uint32_t targetName = 0;
  // The objects that serve the codes of group: the encryption and localisation parts are
  // parts of the database, table and field objects alike. A project and its report exist
  // only for a user with the project's one right (bit 1, "ACCESS PROJECT"), which is
  // granted with READ.
  typedef uint32_t Objects::*Member;
  static std::vector<Member> For(Group group) {
    switch (group) {
      case kDatabase: case kSqlDatabase: return {&Objects::db};
      case kEncryptable: case kLocalizable: return {&Objects::db, &Objects::table, &Objects::string};
      case kField: case kFldString: return {&Objects::string};
      case kFldApproximate: return {&Objects::ratio};
      case kFldBlob: return {&Objects::blob};
      case kFldPicture: return {&Objects::picture};
      case kFldObjectPtr: return {&Objects::pointer};
      case kIndexStyle: return {&Objects::style};
      case kLink: case kLink2: case kStorage: return {&Objects::link};
      case kLinkOnValues: return {&Objects::values};
      case kTable: return {&Objects::table};
      case kCursor: return {&Objects::cursor};
      case kSqlConnection: return {&Objects::connection};
      case kLProject: return {&Objects::project};
      case kLReport: return {&Objects::report};
      default: return {};
    }
  }
};

class CommandRights : public ::testing::TestWithParam<uint32_t> {
 protected:
  CommandRights() : CommandRights(ServerOptions()) {}
  explicit CommandRights(ServerOptions options) : server([&options] {
    options.privilegesEnable = true;
    options.verboseLevel = 2;  // the greeting's line, few others
    return options;
  }()) {}

  void SetUp() override {
    master = admin.Call(admin.Id(), 13).objectId;
    Admin("CREATE USER bob PASSWORD 'pw'");
  }
  void Admin(const std::string& sql) {
    Reply r = admin.Call(Request(master, 0xE2625E29).Str16(lclient::Utf16(sql)).U32(0));
    ASSERT_TRUE(r.IsOK()) << sql << ": " << (r.IsError() ? r.Error().text : "");
  }
  Reply AdminCall(const Request& r) {
    Reply reply = admin.Call(r);
    EXPECT_TRUE(reply.IsOK()) << Hex(r.MethodCode()) << ": " << (reply.IsError() ? reply.Error().text : "");
    return reply;
  }

  // A database of its own for the codes that follow, the user granted right on it: two
  // tables with a field of every kind and records (the secret among them), a link of
  // records with a pair, a link on values, an object pointer and an index style. The
  // administrator's table stands on the first record.
  void Build(uint32_t right) {
    name = "rights" + std::to_string(++built);
    const uint32_t db = adminDb = admin.CreateDatabase(name);
    const uint32_t t = admin.CreateTable(db, "t"), u = admin.CreateTable(db, "u");
    admin.CreateField(t, "n", 9, 1);
    const uint32_t s = admin.CreateField(t, "s", 19, 1, 30);
    admin.CreateField(t, "r", 13, 1);
    admin.CreateField(t, "b", 23, 1);
    admin.CreateField(t, "x", 24, 1);
    admin.CreateField(t, "p", 25, 1);
    admin.CreateField(u, "name", 19, 1, 30);
    ASSERT_TRUE(admin.Execute(db, "INSERT INTO t (n, s, r, x) VALUES (1, 'hidden-7f3a', 1.5, 'hidden-7f3a'), (2, 'two', 2.5, 'two')").IsOK());
    ASSERT_TRUE(admin.Execute(db, "INSERT INTO u (name) VALUES ('hidden-7f3a'), ('two')").IsOK());
    using dbclient::Prop;
    const uint32_t lk = AdminCall(dbclient::CreateLinkRequest(db, "lk", 1, {{"Table1", "", t}, {"Table2", "u"}})).Proxy();
    AdminCall(dbclient::CreateLinkRequest(db, "vals", 3, {{"Table1", "", t}, {"Table2", "", u}, {"Key1", "", s}, {"Key2", "name"}}));
    AdminCall(dbclient::CreateLinkRequest(db, "ptr", 0, {{"Table1", "t"}, {"Table2", "u"}, {"Field", "u_ptr"}}));
    AdminCall(Request(lk, 0xD2D8CF67).U32(1).U32(1));
    AdminCall(Request(db, 0x10C2E297).Str16(lclient::Utf16("sv")).Bool(false));
    AdminCall(Request(t, 0x8B8AB046).U32(1));
    // A project with a report document; the user gets the same mask on it.
    const uint32_t project = adminProject = admin.Call(admin.Id(), 17).objectId;
    AdminCall(Request(project, 0x308A1248).Str16(lclient::Utf16("p" + name)));
    AdminCall(Request(project, 0xA218B09D));
    AdminCall(Request(project, 0xC79B9439));
    AdminCall(Request(project, 0x9BFFE482).Str16(u"Cities").Str16(u"report").Str16(u"/"));
    AdminCall(Request(project, 0x86222B3D).Str16(u"Cities").Str16(u"Cities"));
    if (right) {
      Admin("GRANT " + std::to_string(right) + " ON DATABASE " + name + " TO bob");
      Admin("GRANT " + std::to_string(right) + " ON PROJECT p" + name + " TO bob");
    }
    file.clear();
    for (const auto& entry : std::filesystem::directory_iterator(server.folder() + "/databases")) {
      const std::string f = entry.path().filename().string();
      if (f.rfind(name + ".", 0) == 0 && f.find('-') == std::string::npos) file = entry.path().string();
    }
    ASSERT_FALSE(file.empty()) << name;
  }

  // A new session of the user and its objects on the current database (none but the
  // database object when it does not open).
  // version: the protocol the session logs in with (from 0x352 on, files travel in chunks).
  std::unique_ptr<lclient::Connection> Session(uint32_t right, Objects* objects, uint16_t version = kUserVersion) {
    auto c = sessions::Open(server.port());
    Reply login = c->Call(sessions::LoginRequest(c->ConnectionId(), "pw", version, "utf-16", 1, "bob"));
    EXPECT_TRUE(login.IsOK());
    auto call = [&](Request r) { return c->Call(r); };
    auto named = [&](uint32_t object, uint32_t code, const std::string& text) { return Named(*c, object, code, text); };
    Objects& o = *objects;
    o.db = call(Request(c->ConnectionId(), 6, kUserVersion)).objectId;
    EXPECT_TRUE(call(Request(o.db, 0xB91014B9, kUserVersion).Str16(lclient::Utf16(name))).IsOK());
    Reply opened = call(Request(o.db, 0xBD796F13, kUserVersion));
    if (!right) {
      EXPECT_EQ(dbclient::ErrorCode(opened), kNoRight);
      return c;
    }
    EXPECT_TRUE(opened.IsOK()) << (opened.IsError() ? opened.Error().text : "");
    o.connection = call(Request(c->ConnectionId(), 13, kUserVersion)).objectId;
    o.table = named(o.db, 0x6185891F, "t");
    o.string = named(o.table, 0xF73D8DCB, "s");
    o.ratio = named(o.table, 0xF73D8DCB, "r");
    o.blob = named(o.table, 0xF73D8DCB, "b");
    o.picture = named(o.table, 0xF73D8DCB, "p");
    o.pointer = named(o.table, 0xF73D8DCB, "u_ptr");
    o.link = named(o.db, 0x499EBFA6, "lk");
    o.values = named(o.db, 0x499EBFA6, "vals");
    o.style = named(o.db, 0x68660E3D, "sv");
    if (right & kRead) {
      Reply r = call(Request(o.db, 0x6C668FAF, kUserVersion).Str16(lclient::Utf16("SELECT n, s FROM t")).I16(2).I16(2).I16(1).U32(0));
      EXPECT_TRUE(r.IsOK());
      if (r.IsOK() && r.Bool()) o.cursor = r.Proxy();
    }
    const uint32_t project = call(Request(c->ConnectionId(), 17, kUserVersion)).objectId;
    Reply located = call(Request(project, 0x308A1248, kUserVersion).Str16(lclient::Utf16("p" + name)));
    if (!(right & kRead)) {
      EXPECT_EQ(dbclient::ErrorCode(located), kNoRight) << "a project without ACCESS PROJECT";
      return c;
    }
    EXPECT_TRUE(located.IsOK());
    o.projectDb = call(Request(c->ConnectionId(), methods::SessionCommands::kPing)).objectId;
    EXPECT_TRUE(call(Request(project, 0xC79B9439, kUserVersion)).IsOK());
    o.project = project;
    Reply made = call(Request(project, 0xF31DD9EB, kUserVersion)
                          .Str16(u"Cities")
                          .Proxy(o.db)
                          .Str16(lclient::Utf16("SELECT n, s FROM t"))
                          .I16(1).I16(2).I16(1).U32(0));
    EXPECT_TRUE(made.IsOK()) << (made.IsError() ? made.Error().text : "");
    if (made.IsOK()) o.report = made.Proxy();
    return c;
  }

  // A database object of session c opened on database.
  uint32_t OpenDatabase(lclient::Connection& c, const std::string& database) {
    const uint32_t db = c.Call(Request(c.ConnectionId(), 6, kUserVersion)).objectId;
    EXPECT_TRUE(c.Call(Request(db, 0xB91014B9, kUserVersion).Str16(lclient::Utf16(database))).IsOK());
    EXPECT_TRUE(c.Call(Request(db, 0xBD796F13, kUserVersion)).IsOK()) << database;
    return db;
  }

  // The request of a code with parameters of the kinds its letters say.
  Request Make(uint32_t object, uint32_t code, const std::string& params, const Objects& o) const {
    Request r(object, code, kUserVersion);
    for (char letter : params) {
      switch (letter) {
        case 'b': r.Bool(false); break;
        case 'c': r.UChar(u'f'); break;
        case 'h': r.I16(0); break;
        case 'H': r.U16(1); break;
        case 'i': r.I32(1); break;
        case 'I': r.U32(1); break;
        case 'z': r.U32(0); break;
        case 'q': r.I64(1); break;
        case 'Q': r.U64(1); break;
        case 'y': r.U8(0); break;
        case 'S': r.Str16(lclient::Utf16("x")); break;
        case 'N': r.Str16(lclient::Utf16(name)); break;
        case 'C': r.Str("x"); break;
        case 'P': r.BeginCompound().U32(0).EndCompound(); break;
        case 's': dbclient::SetOf(r, {1, 2}); break;
        case 'B': r.BeginCompound().Bool(true).U8(2).U32(8).U32(1).U8(3).EndCompound(); break;
        case 'O': r.U32(1).U32(o.string).U32(1); break;
        case 'K': dbclient::Key(r, "k"); break;
        case 'V': dbclient::TextValue(r, "hidden-7f3a"); break;
        case 'R': r.U32(1).U32(1); break;
        case 'Z': r.U64(0); break;
        case 'D': case 'E': case 'W': r.Proxy(o.db); break;
        case 'F': r.Proxy(o.string); break;
        case 'Y': r.Proxy(o.style); break;
        case 'L': r.Proxy(o.link); break;
        case 'T': r.Proxy(o.table); break;
        case 'U': r.Proxy(o.cursor); break;
        default: break;  // nothing for a word the test does not write
      }
    }
    return r;
  }

  // Runs every code under right (0: none, the database does not open).
  void RunEveryCode(uint32_t right) {
    std::map<std::pair<int, uint32_t>, const rights::StubRow*> stubRows;
    std::map<std::string, int> groups;
    for (int g = 0; g < kGroupCount; ++g) groups[kGroupTables[g]] = g;
    for (const rights::StubRow& row : rights::kStubRows) {
      ASSERT_TRUE(groups.count(row.table)) << row.table;
      stubRows[{groups[row.table], row.code}] = &row;
    }
    std::vector<Expect> expected(std::begin(kExpected), std::end(kExpected));
    std::set<std::pair<int, uint32_t>> listed;
    for (const Expect& e : expected) {
      EXPECT_TRUE(stubRows.count({e.group, e.code})) << kGroupTables[e.group] << " has no code " << Hex(e.code);
      listed.insert({e.group, e.code});
    }
    for (const auto& row : stubRows)
      EXPECT_TRUE(listed.count(row.first)) << row.second->table << " " << Hex(row.first.second) << " "
                                           << row.second->method << ": the test says nothing of what it needs";
    expected.insert(expected.end(), std::begin(kOwnOnly), std::end(kOwnOnly));

    Build(right);
    std::string before = Contents(file);
    ASSERT_NE(before.find(kSecret), std::string::npos);
    size_t refused = 0, ran = 0, skipped = 0;
    std::vector<std::pair<const Expect*, Objects::Member>> runs;
    for (const Expect& e : expected) {
      for (Objects::Member target : Objects::For(e.group)) runs.push_back({&e, target});
      if (Objects::For(e.group).empty()) ++skipped;
    }
    for (const auto& run : runs) {
      const Expect& e = *run.first;
      const auto stub = stubRows.find({e.group, e.code});
      const std::string method = stub != stubRows.end() ? stub->second->method : "-";
      Objects objects;
      std::unique_ptr<lclient::Connection> c = Session(right, &objects);
      const uint32_t object = objects.*run.second;
      SCOPED_TRACE(std::string(kGroupTables[e.group]) + " " + Hex(e.code) + " " + method + " on object " +
                   std::to_string(object) + " under " + std::to_string(right));
      if (!object) {
        ++skipped;
        continue;
      }
      const std::string params = e.params ? e.params : stub != stubRows.end() ? stub->second->params : "";
      Reply reply = c->Call(Make(object, e.code, params, objects));
      const uint32_t error = dbclient::ErrorCode(reply);
      if (!right) {
        // The database object did not open: nothing reaches the database.
        ++refused;
        const std::string after = Contents(file);
        EXPECT_TRUE(after == before) << "a command of an object that did not open changed the database\n"
                                     << Difference(before, after);
        continue;
      }
      if (!Covers(right, e.needs) && e.needs) {
        ++refused;
        EXPECT_EQ(error, e.refusal) << "not refused: " << (reply.IsError() ? reply.Error().text : "");
        if (reply.IsError()) {
          EXPECT_EQ(reply.Error().text.find(kSecret), std::string::npos) << reply.Error().text;
        }
        const std::string after = Contents(file);
        EXPECT_TRUE(after == before) << "a refused command changed the database\n" << Difference(before, after);
        continue;
      }
      ++ran;
      EXPECT_NE(error, kNoRight) << "refused: " << (reply.IsError() ? reply.Error().text : "");
      const std::string after = Contents(file);
      if (after == before) continue;
      EXPECT_NE(e.needs & (kInsert | kUpdate | kDelete), 0u)
          << "a command that needs no right to change anything changed the database\n" << Difference(before, after);
      Build(right);
      before = Contents(file);
    }
    EXPECT_GT(refused + ran, right ? 300u : 100u);
    std::printf("under %u: %zu refused, %zu ran, %zu without an object (cursors, projects and reports without READ)\n", right,
                refused, ran, skipped);
  }

  SessionServer server;
  dbclient::Client admin{server};
  uint32_t master = 0;
  uint32_t adminDb = 0;  // the administrator's object of the database Build made last
  uint32_t adminProject = 0;  // the administrator's object of its project, open
  int built = 0;
  std::string name, file;
};

TEST_P(CommandRights, EveryCodeAsksTheRightsItsEffectNeeds) { RunEveryCode(GetParam()); }

INSTANTIATE_TEST_SUITE_P(EachSingleRight, CommandRights, ::testing::Values(0u, kRead, kInsert, kUpdate, kDelete, kOpenOnly),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           switch (info.param) {
                             case 0: return std::string("None");
                             case kRead: return std::string("Read");
                             case kInsert: return std::string("Insert");
                             case kUpdate: return std::string("Update");
                             case kDelete: return std::string("Delete");
                             default: return std::string("OpenOnly");
                           }
                         });

// A clone into another database object replaces that database's records: it needs a load's
// rights there (INSERT and DELETE), besides READ on the database it copies.
class CloneRights : public CommandRights {};

TEST_F(CloneRights, ACloneIntoAnotherDatabaseNeedsALoadsRightsThere) {
  Build(kRead);
  const std::string source = name;
  Build(kOpenOnly);
  const std::string target = name, targetFile = file, before = Contents(file);
  auto c = sessions::Open(server.port());
  ASSERT_TRUE(c->Call(sessions::LoginRequest(c->ConnectionId(), "pw", kUserVersion, "utf-16", 1, "bob")).IsOK());
  const uint32_t from = OpenDatabase(*c, source), into = OpenDatabase(*c, target);
  Reply cloned = c->Call(Request(from, 0x7992099B, kUserVersion).Proxy(into).Bool(true));
  ASSERT_TRUE(cloned.IsError());
  const Reply::ErrorInfo refusal = cloned.Error();
  EXPECT_EQ(refusal.code, kNoRight);
  EXPECT_NE(refusal.text.find("INSERT"), std::string::npos) << refusal.text;
  EXPECT_TRUE(Contents(targetFile) == before) << "the clone changed its target";
}


// A request of an encryption command with its keys.
Request Keyed(uint32_t object, uint32_t code, std::initializer_list<const char*> keys) {
  Request r(object, code, kUserVersion);
  for (const char* key : keys) dbclient::Key(r, key);
  return r;
}

// Every row that changes records has its after-change step before its reply: with
// FlushEachDataChanges on, the change is synced before the client reads the OK. The kernel's
// sync probe writes a line once each sync has returned, and says whether the thread held
// the server or kernel lock; a flush's line must be there when the reply comes, and no line
// of the command may say the locks were held. Each row runs on a database of its own, by a
// user holding all four rights. A row the tables tag as changing records that this table
// does not say how to run fails the test.
class ChangeSyncs : public CommandRights {
 protected:
  ChangeSyncs() : ChangeSyncs(true) {}
  explicit ChangeSyncs(bool flushEachDataChanges) : CommandRights(ProbedOptions(flushEachDataChanges)) {
    syncprobe::Off();
  }
  static ServerOptions ProbedOptions(bool flushEachDataChanges) {
    syncprobe::On();
    ServerOptions options;
    options.flushEachDataChanges = flushEachDataChanges;
    return options;
  }
  // The probe's lines so far: "<what> <file> locked <0|1>".
  std::vector<std::string> Syncs() const { return syncprobe::Lines(server.folder()); }
  // The reply to request and the probe's lines written until it came.
  Reply CallProbed(lclient::Connection& session, const Request& request, std::vector<std::string>* added) const {
    return syncprobe::CallProbed(server.folder(), session, request, added);
  }
  // A session of the user with all rights on a new database, encrypted (then the session's
  // alone) or plain.
  std::unique_ptr<lclient::Connection> SessionOfNewDatabase(bool encrypted, Objects* objects) {
    Build(kAll);
    if (encrypted) AdminCall(Request(adminDb, 0x583E9091));  // the encryption needs the database to itself
    std::unique_ptr<lclient::Connection> session = Session(kAll, objects);
    if (encrypted) {
      Reply done = session->Call(Keyed(objects->db, methods::Encryptable::kEncrypt, {"k1"}));
      EXPECT_TRUE(done.IsOK()) << (done.IsError() ? done.Error().text : "");
    }
    return session;
  }
  // The probe's line of a flush of the current database's file without the locks.
  std::string FlushedLine() const { return "flush " + std::filesystem::path(file).filename().string() + " locked 0"; }
  // The table t holds records records.
  static void ExpectRecordsOfT(lclient::Connection& session, const Objects& objects, uint32_t records) {
    Reply counted = session.Call(Request(objects.table, methods::Table::kGetRecordCount, kUserVersion));
    ASSERT_TRUE(counted.IsOK()) << (counted.IsError() ? counted.Error().text : "");
    EXPECT_EQ(counted.U32(), records);
  }
  // The administrator's statements that change the system database, sent to it and to a
  // database of the administrator's: flushEach tells this server's FlushEachDataChanges.
  void ExpectSystemChangesSyncedWithoutTheLocks(bool flushEach);
  // Sends request: its reply is OK, after the probe's line flushed once, and no line before
  // it was written with the locks held.
  void ExpectSyncedOnceWithoutTheLocks(lclient::Connection& session, const Request& request, const std::string& flushed) const {
    std::vector<std::string> lines;
    Reply reply = CallProbed(session, request, &lines);
    ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    size_t flushes = 0;
    for (const std::string& line : lines) {
      if (line == flushed) ++flushes;
      EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "a sync with the locks held: " << line;
    }
    EXPECT_EQ(flushes, 1u) << "the log was not synced before the reply";
  }
};

// The object a row that changes records is sent to: the group's, a new database object of
// the session (a load into a new database), or the link on values.
enum class Target { kGroups, kNewDatabase, kValues };

// How a row that changes records is sent: its object, and its parameters after the code.
struct ChangeCase {
  Group group;
  uint32_t code;
  std::function<void(Request&, const Objects&, const std::string& dump)> params;
  Target target = Target::kGroups;
  // What the row needs opened in its session first, beyond the objects every session has.
  std::function<void(lclient::Connection&, Objects&)> setup = nullptr;
};

// Opens the field "name" of the table u: the key an object pointer converts to.
void OpenTargetName(lclient::Connection& c, Objects& o) {
  o.targetName = Named(c, Named(c, o.db, 0x6185891F, "u"), 0xF73D8DCB, "name");
}

void Statement(Request& r, const char* sql) { r.Str16(lclient::Utf16(sql)); }
// The cursor options of a query (location, lock type, direction) and no values.
void QueryTail(Request& r) { r.I16(2).I16(2).I16(1).U32(0); }
void File(Request& r, const std::string& bytes) { r.U64(bytes.size()).Data(bytes.data(), bytes.size()); }

const ChangeCase kChangeCases[] = {
    {kDatabase, 0xE6C574B5,  // LoadDump into a new database
     [](Request& r, const Objects&, const std::string& dump) { File(r, dump), r.Str16(u"loaded").U8(2).Str(""); },
     Target::kNewDatabase},
    // ConvertFromRDB: t's pointers to u follow t.s matched with u.name.
    {kFldObjectPtr, 0x911B4A10, [](Request& r, const Objects& o, const std::string&) { r.Proxy(o.string).Proxy(o.targetName); },
     Target::kGroups, OpenTargetName},
    {kLink, 0x6F4CB173, [](Request& r, const Objects& o, const std::string&) { r.U32(1).Proxy(o.table).I16(0); }},
    {kLink, 0x76692747, [](Request& r, const Objects& o, const std::string&) { r.Proxy(o.table).Bool(false).I16(0); }},
    {kLink, 0xBF167815, [](Request& r, const Objects&, const std::string&) { r.U32(1).U32(1); }},
    {kLink, 0xD2D8CF67, [](Request& r, const Objects&, const std::string&) { r.U32(2).U32(2); }},
    {kLink, 0xEE81A02F, [](Request& r, const Objects& o, const std::string&) { r.U32(1).Proxy(o.table).Bool(false).I16(0); }},
    {kLink, 0xF31C807E, [](Request& r, const Objects& o, const std::string&) { r.U32(1).Proxy(o.table).Bool(false).I16(0); },
     Target::kValues},
    {kLink2, 0x20FAC2DE, [](Request& r, const Objects&, const std::string&) { r.U32(2).U32(2); }},
    {kLink2, 0x6B49C8A8, [](Request& r, const Objects& o, const std::string&) { r.Proxy(o.link).Proxy(o.link); }},
    {kLink2, 0x9362DCBB, [](Request& r, const Objects& o, const std::string&) { r.Proxy(o.link); }},
    {kLink2, 0xD6E9CA43, [](Request& r, const Objects& o, const std::string&) { r.Proxy(o.link).Proxy(o.link); }},
    {kLink2, 0xE8329C9D, [](Request& r, const Objects&, const std::string&) { r.U32(1).U32(1); }},
    {kTable, 0x13493B10, [](Request& r, const Objects&, const std::string&) { r.Bool(false).I16(0); }},
    {kTable, 0x24DE7490, [](Request& r, const Objects&, const std::string&) { r.I16(0); }},
    {kTable, 0x26A2A4F4, [](Request& r, const Objects&, const std::string&) { dbclient::SetOf(r, {2}); }},
    {kTable, 0x9F589489, [](Request& r, const Objects&, const std::string&) { r.U32(0), File(r, "7\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\n"), r.U32(0).U32(0); }},
    {kTable, 0xB0218492, [](Request& r, const Objects&, const std::string&) { File(r, "LKDUMP\t1\nEND\n"), r.U8(0).Str(""); }},
    {kTable, 0xCC24267D, [](Request& r, const Objects&, const std::string&) { r.U32(1).I16(0); }},
    {kTable, 0xD304C803, [](Request& r, const Objects&, const std::string&) { r.U32(2); }},
    {kSqlConnection, 0x492EBD35,
     [](Request& r, const Objects&, const std::string&) { Statement(r, "UPDATE t SET n = n + 1"), QueryTail(r); }},
    {kSqlConnection, 0xCB62AE12,
     [](Request& r, const Objects&, const std::string&) { Statement(r, "UPDATE t SET n = n + 1"), r.U16(0), QueryTail(r); }},
    {kSqlConnection, 0xE2625E29,
     [](Request& r, const Objects&, const std::string&) { Statement(r, "INSERT INTO t (n) VALUES (3)"), r.U32(0); }},
    {kSqlDatabase, 0x0011A034,
     [](Request& r, const Objects&, const std::string&) { Statement(r, "UPDATE t SET n = n + 1"), r.U16(0), QueryTail(r); }},
    {kSqlDatabase, 0x2F539B1A,
     [](Request& r, const Objects&, const std::string&) { Statement(r, "INSERT INTO t (n) VALUES (3)"), r.U32(0); }},
    {kSqlDatabase, 0x98671062,
     [](Request& r, const Objects&, const std::string&) { Statement(r, "INSERT INTO t (n) VALUES (3)"), r.U32(0); }},
    {kSqlDatabase, 0xD1DDC296,
     [](Request& r, const Objects&, const std::string&) { Statement(r, "UPDATE t SET n = n + 1"), QueryTail(r); }},
};

TEST_F(ChangeSyncs, EveryChangeOfRecordsIsSyncedWithoutTheLocksBeforeItsReply) {
  std::map<std::string, int> groups;
  for (int g = 0; g < kGroupCount; ++g) groups[kGroupTables[g]] = g;
  std::set<std::pair<int, uint32_t>> tagged, cased;
  for (const rights::StubRow& row : rights::kStubRows)
    if (row.changes) tagged.insert({groups[row.table], row.code});
  for (const ChangeCase& c : kChangeCases) cased.insert({c.group, c.code});
  for (const auto& row : tagged)
    EXPECT_TRUE(cased.count(row)) << kGroupTables[row.first] << " " << Hex(row.second)
                                  << " changes records: the test says nothing of how to run it";
  for (const auto& c : cased)
    EXPECT_TRUE(tagged.count(c)) << kGroupTables[c.first] << " " << Hex(c.second) << " is not tagged as changing records";

  for (const ChangeCase& c : kChangeCases) {
    SCOPED_TRACE(std::string(kGroupTables[c.group]) + " " + Hex(c.code));
    Build(kAll);
    Objects objects;
    std::unique_ptr<lclient::Connection> session = Session(kAll, &objects);
    Reply dumped = session->Call(dbclient::DumpRequest(objects.db));
    ASSERT_TRUE(dumped.IsOK());
    const std::string dump = dbclient::FileDataOf(dumped);
    if (c.group == kSqlConnection) {
      ASSERT_TRUE(session->Call(Request(objects.connection, 0x44FF61D1, kUserVersion).Proxy(objects.db)).IsOK());
    }
    const uint32_t object = c.target == Target::kNewDatabase
                                ? session->Call(Request(session->ConnectionId(), 6, kUserVersion)).objectId
                                : c.target == Target::kValues ? objects.values : objects.*Objects::For(c.group).front();
    ASSERT_NE(object, 0u);
    if (c.setup) c.setup(*session, objects);
    Request request(object, c.code, kUserVersion);
    c.params(request, objects, dump);
    const size_t before = Syncs().size();
    Reply reply = session->Call(request);
    // Read as soon as the reply is in: the sync's line was written before it left.
    const std::vector<std::string> syncs = Syncs();
    EXPECT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    if (!reply.IsOK()) continue;
    size_t flushes = 0;
    for (size_t i = before; i < syncs.size(); ++i) {
      if (syncs[i].rfind("flush ", 0) == 0) ++flushes;
      EXPECT_EQ(syncs[i].find(" locked 1"), std::string::npos) << "a sync with the locks held: " << syncs[i];
    }
    EXPECT_GE(flushes, 1u) << "the reply came before the change was synced";
  }
}

// A new database's files reach the disk before its Create (or the statement CREATE DATABASE)
// answers, each sync made without the locks: its mark (and folder), the working file it was
// built in, the folder of its rename.
TEST_F(ChangeSyncs, ANewDatabaseOrProjectReachesTheDiskWithoutTheLocks) {
  const struct {
    const char* name;
    std::function<Request()> create;  // to a new object, named
  } cases[] = {
      {"madefresh", [this] { return Request(admin.NewDatabase("madefresh"), 0xC6C0925B); }},
      {"projectfresh",
       [this] {
         const uint32_t project = admin.Call(admin.Id(), 17).objectId;
         AdminCall(Request(project, 0x308A1248).Str16(u"projectfresh"));
         return Request(project, 0xA218B09D);
       }},
      {"statedfresh",
       [this] {
         // On a database object not attached to a file yet (a query's command runs there).
         Request r(admin.Call(sessions::NewDatabaseRequest(admin.Id())).objectId, 0x0011A034);
         Statement(r, "CREATE DATABASE statedfresh"), r.U16(0), QueryTail(r);
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request create = c.create();
    const size_t before = Syncs().size();
    Reply made = admin.Call(create);
    const std::vector<std::string> syncs = Syncs();
    ASSERT_TRUE(made.IsOK()) << (made.IsError() ? made.Error().text : "");
    // "<what> <file name> locked <0|1>": the mark is "<file>.new1", the working file
    // "<file>.create<n>".
    bool mark = false, working = false, folder = false;
    for (size_t i = before; i < syncs.size(); ++i) {
      const std::string& line = syncs[i];
      mark = mark || (line.rfind("file ", 0) == 0 && line.find(".new1 ") != std::string::npos);
      working = working || (line.rfind("file ", 0) == 0 && line.find(".create") != std::string::npos);
      folder = folder || line.rfind("folder ", 0) == 0;
      EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "a sync with the locks held: " << line;
    }
    EXPECT_TRUE(mark) << "the mark was not synced";
    EXPECT_TRUE(working) << "the working file was not synced";
    EXPECT_TRUE(folder) << "no folder was synced";
  }
}

// Without FlushEachDataChanges a statement's part may run on any session's thread (one that
// runs the queue of the locks), where nothing can let the locks go.
class UnflushedSyncs : public ChangeSyncs {
 protected:
  UnflushedSyncs() : ChangeSyncs(false) {}

  // Four sessions of the user on the current database that keep the queue of the locks busy,
  // from the start to Stop, with queries that any thread may run for them: a few
  // milliseconds of the kernel each, no rows and no syncs.
  class BusyQueue {
   public:
    explicit BusyQueue(UnflushedSyncs& test) : mBusy(4) {
      static const char* const kQuery =
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT x FROM c WHERE x < 0";
      for (Busy& b : mBusy) b.c = test.Session(kAll, &b.o);
      for (Busy& b : mBusy)
        mThreads.emplace_back([&b, this] {
          while (!mStop) {
            Reply r = b.c->Call(Request(b.o.db, 0x6C668FAF, kUserVersion).Str16(lclient::Utf16(kQuery)).I16(2).I16(2).I16(1).U32(0));
            if (!r.IsOK()) return;
            ++b.answered;
          }
        });
    }
    ~BusyQueue() { Stop(); }
    // Ends the queries; each session must have had some answered.
    void Stop() {
      mStop = true;
      for (std::thread& t : mThreads) t.join();
      mThreads.clear();
      for (const Busy& b : mBusy) EXPECT_GT(b.answered, 0) << "a busy session's query failed or never ran";
      mBusy.clear();
    }

   private:
    struct Busy {
      std::unique_ptr<lclient::Connection> c;
      Objects o;
      int answered = 0;
    };
    std::vector<Busy> mBusy;
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
  };
};

// Whichever thread runs the queue of the locks, a CREATE DATABASE statement's syncs are made
// without them: its part runs on its own session's thread while four other sessions keep
// the queue busy with queries that any thread may run for them.
TEST_F(UnflushedSyncs, ACreateDatabaseStatementSyncsWithoutTheLocksAmongOthersQueries) {
  Build(kAll);
  BusyQueue busy(*this);
  for (int i = 0; i < 12; ++i) {
    const std::string made = "stated" + std::to_string(i);
    SCOPED_TRACE(made);
    Request r(admin.Call(sessions::NewDatabaseRequest(admin.Id())).objectId, 0x0011A034);
    Statement(r, ("CREATE DATABASE " + made).c_str()), r.U16(0), QueryTail(r);
    const size_t before = Syncs().size();
    Reply reply = admin.Call(r);
    const std::vector<std::string> syncs = Syncs();
    ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    // The queries sync nothing: every line is the statement's.
    for (size_t line = before; line < syncs.size(); ++line)
      EXPECT_EQ(syncs[line].find(" locked 1"), std::string::npos) << "a sync with the locks held: " << syncs[line];
  }
}

// A file that a request carries whole (below the protocol of chunked files) is written to its
// temporary file with the locks let go, whichever thread runs the queue of the locks: a
// database's load into a new database and over the open one, a table's import and load,
// each in turn while four other sessions keep the queue busy. The probe notes the write
// ("receive <file> locked <0|1>") before the reply leaves. A file whose size passes the
// packet's bytes is refused as malformed, no file written from it, and the session goes on;
// one beyond the packet's bound ends its connection, and the others go on.
TEST_F(UnflushedSyncs, AFileARequestCarriesIsWrittenWithoutTheLocksAmongOthersQueries) {
  // The busy sessions use the first database; the loads replace the second, which nobody
  // else holds open.
  Build(kAll);
  const std::string busyName = name;
  Build(kAll);
  AdminCall(Request(adminDb, 0x583E9091));
  Objects objects;
  std::unique_ptr<lclient::Connection> session = Session(kAll, &objects);
  Reply dumped = session->Call(dbclient::DumpRequest(objects.db));
  ASSERT_TRUE(dumped.IsOK());
  const std::string dump = dbclient::FileDataOf(dumped);
  const std::string loaded = name;
  name = busyName;
  BusyQueue busy(*this);
  int made = 0;
  const struct {
    const char* what;
    std::function<Request()> request;
  } cases[] = {
      {"load into a new database",
       [&] {
         Request r(session->Call(Request(session->ConnectionId(), 6, kUserVersion)).objectId, 0xE6C574B5, kUserVersion);
         File(r, dump), r.Str16(lclient::Utf16("received" + std::to_string(++made))).U8(2).Str("");
         return r;
       }},
      {"load over the open database",
       [&] {
         Request r(objects.db, 0xE6C574B5, kUserVersion);
         File(r, dump), r.Str16(lclient::Utf16(loaded)).U8(1).Str("");
         return r;
       }},
      {"table Import",
       [&] {
         Request r(objects.table, methods::Table::kImport, kUserVersion);
         r.U32(0), File(r, "7\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\n"), r.U32(0).U32(0);
         return r;
       }},
      {"table LoadDump",
       [&] {
         Request r(objects.table, methods::Table::kLoadDump, kUserVersion);
         File(r, "LKDUMP\t1\nEND\n"), r.U8(0).Str("");
         return r;
       }},
  };
  for (int round = 0; round < 8; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      std::vector<std::string> lines;
      Reply reply = CallProbed(*session, c.request(), &lines);
      ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
      // The loads' own syncs are another matter (ACopyOrALoadReachesTheDiskWithoutTheLocks).
      size_t received = 0;
      for (const std::string& line : lines) {
        if (line.rfind("receive LServer", 0) != 0) continue;
        ++received;
        EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "with the locks held: " << line;
      }
      EXPECT_EQ(received, 1u) << "the file was not written from the request";
    }
  }
  // The size says 16 bytes, the packet holds 2.
  std::vector<std::string> lines;
  Request malformed(objects.table, methods::Table::kImport, kUserVersion);
  malformed.U32(0).U64(16).U8(1).U8(2);
  Reply refused = CallProbed(*session, malformed, &lines);
  EXPECT_EQ(dbclient::ErrorCode(refused), 0x82515u);
  for (const std::string& line : lines) EXPECT_NE(line.rfind("receive ", 0), 0u) << line;
  std::vector<std::string> after;
  EXPECT_TRUE(CallProbed(*session, cases[2].request(), &after).IsOK()) << "the session did not go on";
  // Nor can a file pass the packet's bound (64 MiB): the header of a request that announces
  // more gets the notice 0x82515 before anything of it is kept, and only its own connection
  // closes.
  lclient::Bytes header = malformed.Encode();
  const uint32_t beyond = 64u * 1024 * 1024 + 1;
  header.resize(10);
  for (int i = 0; i < 4; ++i) header[4 + i] = uint8_t(beyond >> (24 - 8 * i));
  session->SendBytes(header);
  Reply notice = session->Receive();
  ASSERT_TRUE(notice.IsNotice());
  EXPECT_EQ(notice.Error().code, 0x82515u);
  EXPECT_TRUE(session->WaitForClose());
  busy.Stop();
  AdminCall(Request(admin.Id(), methods::SessionCommands::kPing));
}

// A file a copy, a load or a change of encryption writes anew reaches the disk before the
// command answers, each sync made without the locks: the working file it was built in, then
// the folder of its rename. A clone to a file, a load over the open database, a clone into
// another open database, then each rewrite of the database's keys in turn; then the same of
// a report project's own database, whose working file keeps the project's extension.
// A load of dump over the open database object db of that name.
Request LoadOver(uint32_t db, const std::string& dump, const std::string& name) {
  Request r(db, 0xE6C574B5, kUserVersion);
  File(r, dump), r.Str16(lclient::Utf16(name)).U8(1).Str("");
  return r;
}

TEST_F(ChangeSyncs, ACopyOrALoadReachesTheDiskWithoutTheLocks) {
  // The administrator's objects let the databases and the project go: a load or a clone
  // replaces a database only where nobody else has it open.
  Build(kAll);
  const std::string other = name;
  AdminCall(Request(adminDb, 0x583E9091));
  Build(kAll);
  AdminCall(Request(adminDb, 0x583E9091));
  AdminCall(Request(adminProject, methods::LProject::kClose));
  Objects objects;
  std::unique_ptr<lclient::Connection> session = Session(kAll, &objects);
  Reply dumped = session->Call(dbclient::DumpRequest(objects.db));
  ASSERT_TRUE(dumped.IsOK());
  const std::string dump = dbclient::FileDataOf(dumped);
  Reply projectDumped = session->Call(dbclient::DumpRequest(objects.projectDb));
  ASSERT_TRUE(projectDumped.IsOK()) << (projectDumped.IsError() ? projectDumped.Error().text : "");
  const std::string projectDump = dbclient::FileDataOf(projectDumped);
  const uint32_t into = OpenDatabase(*session, other);
  struct Case {
    std::string what;
    std::string working;  // the working file's kind: "<file>.<kind><n>"
    Request request;
  };
  std::vector<Case> cases = {
      {"clone to a file", ".clone", Request(objects.db, 0x9DEE4E51, kUserVersion).Bool(true)},
      {"clone to a file without the records", ".clone", Request(objects.db, 0x9DEE4E51, kUserVersion).Bool(false)},
      {"load over the open database", ".load", LoadOver(objects.db, dump, name)},
      {"clone into another database", ".load", Request(objects.db, 0x7992099B, kUserVersion).Proxy(into).Bool(true)},
  };
  // Each rewrite of the keys in turn, of the database, then of the project's own.
  const struct {
    uint32_t db;
    const char* of;
    const char* working;
  } rewritten[] = {{objects.db, "", ".rekey"}, {objects.projectDb, "project ", ".lrpj.rekey"}};
  for (const auto& r : rewritten) {
    auto add = [&](const char* what, uint32_t code, std::initializer_list<const char*> keys) {
      cases.push_back({r.of + std::string(what), r.working, Keyed(r.db, code, keys)});
    };
    namespace Encryptable = methods::Encryptable;
    add("Encrypt", Encryptable::kEncrypt, {"k1"});
    // A copy of the encrypted file, made through the encrypting VFS.
    for (const bool withData : {true, false})
      cases.push_back({r.of + std::string("clone of the encrypted database to a file") + (withData ? "" : " without the records"),
                       ".clone", Request(r.db, 0x9DEE4E51, kUserVersion).Bool(withData)});
    // A load built through the encrypting VFS, with the target's keys.
    if (r.db == objects.db)
      cases.push_back({"clone into the encrypted database", ".load", Request(into, 0x7992099B, kUserVersion).Proxy(r.db).Bool(true)});
    add("ChangeEncryptionKey", Encryptable::kChangeEncryptionKey, {"k1", "k2"});
    add("EncryptStructure", Encryptable::kEncryptStructure, {"s1"});
    add("ChangeStructureEncryptionKey", Encryptable::kChangeStructureEncryptionKey, {"s1", "s2"});
    add("ChangeEncryptionKey with a structure key", Encryptable::kChangeEncryptionKey, {"k2", "k3"});
    add("DecryptStructure", Encryptable::kDecryptStructure, {"s2"});
    add("Decrypt", Encryptable::kDecrypt, {"k3"});
  }
  cases.push_back({"load over the project's database", ".lrpj.load", LoadOver(objects.projectDb, projectDump, "p" + name)});
  cases.push_back({"clone into the project's database", ".lrpj.load",
                   Request(objects.db, 0x7992099B, kUserVersion).Proxy(objects.projectDb).Bool(true)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Syncs().size();
    Reply reply = session->Call(c.request);
    const std::vector<std::string> syncs = Syncs();
    ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    // The working file's sync comes first, the folder's after it. SQLite syncs nothing of
    // the working file (nor of its journal or log): it is synced once, whole, by the kernel.
    size_t working = syncs.size(), folder = syncs.size();
    for (size_t i = before; i < syncs.size(); ++i) {
      const std::string& line = syncs[i];
      if (working == syncs.size() && line.rfind("file ", 0) == 0 && line.find(c.working) != std::string::npos) working = i;
      if (working < i && line.rfind("folder ", 0) == 0) folder = i;
      EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "a sync with the locks held: " << line;
      EXPECT_FALSE(line.rfind("sqlite ", 0) == 0 && line.find(c.working) != std::string::npos)
          << "SQLite synced the working file: " << line;
    }
    EXPECT_LT(working, syncs.size()) << "the working file was not synced";
    EXPECT_LT(folder, syncs.size()) << "the folder was not synced after the working file";
  }
}

// While a command writes a report project's file (a new project, a load or a clone into its
// database, a change of its encryption), it lets the locks go for its syncs: another
// session is served meanwhile, as though no project's file were being written (its own
// database's file named as ever: the kernel's file extensions are the defaults then), and
// its open of the project is refused with 0x8251A while the project's file is being
// replaced. The command's first sync is held in the probe's note until the other session
// has its answers.
TEST_F(ChangeSyncs, WhileAProjectsFileIsWrittenOthersAreServedAndItsOpenIsRefused) {
  Build(kAll);
  AdminCall(Request(adminProject, methods::LProject::kClose));
  // The project's dump, taken whole by a session of the old protocol, which then lets the
  // project go; the session that writes the project's file sends its files in chunks (one
  // a request carried would be noted, and so held, as it is received).
  std::string projectDump;
  {
    Objects dumping;
    std::unique_ptr<lclient::Connection> old = Session(kAll, &dumping);
    Reply projectDumped = old->Call(dbclient::DumpRequest(dumping.projectDb));
    ASSERT_TRUE(projectDumped.IsOK());
    projectDump = dbclient::FileDataOf(projectDumped);
    ASSERT_TRUE(old->Call(Request(dumping.project, methods::LProject::kClose)).IsOK());
  }
  Objects objects;
  std::unique_ptr<lclient::Connection> session = Session(kAll, &objects, lclient::kVersion);
  const std::string project = "p" + name, fresh = "pfresh";
  Admin("GRANT 15 ON PROJECT " + fresh + " TO bob");
  // The other session's objects: the database, open, and a project object at the project.
  const uint32_t otherDb = admin.NewDatabase(name);
  AdminCall(Request(otherDb, methods::Database::kOpen));
  const uint32_t otherProject = admin.Call(admin.Id(), methods::SessionCommands::kProjectFacility).objectId;
  AdminCall(Request(otherProject, methods::LProject::kPutLocation).Str16(lclient::Utf16(project)));
  const std::string projects = server.folder() + "/projects";
  const struct {
    const char* what;
    std::string file;  // the project's file name without its extension
    std::function<Request()> command;
    bool replaced;  // an open project's file: the other session's open is refused
    std::string upload = "";  // a file sent in one chunk after the command (none: nothing)
  } cases[] = {
      {"a new project", fresh,
       [&] {
         const uint32_t made = session->Call(Request(session->ConnectionId(), methods::SessionCommands::kProjectFacility, kUserVersion)).objectId;
         EXPECT_TRUE(session->Call(Request(made, methods::LProject::kPutLocation, kUserVersion).Str16(lclient::Utf16(fresh))).IsOK());
         return Request(made, methods::LProject::kCreate, kUserVersion);
       },
       false},
      {"load over the project's database", project,
       [&] { return Request(objects.projectDb, 0xE6C574B5, lclient::kVersion).Str16(lclient::Utf16(project)).U8(1).Str(""); },
       true, projectDump},
      {"Encrypt of the project's database", project,
       [&] { return Keyed(objects.projectDb, methods::Encryptable::kEncrypt, {"k1"}); }, true},
      {"clone into the project's database", project,
       [&] { return Request(objects.db, methods::Database::kCloneDBByDatabase, kUserVersion).Proxy(objects.projectDb).Bool(true); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Request command = c.command();
    std::set<std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(projects)) before.insert(entry.path().filename().string());
    syncprobe::Held held(server.folder());
    session->Send(command);
    if (!c.upload.empty()) {
      Request chunk(0, 15, 0x300);
      chunk.U32(uint32_t(c.upload.size())).U64(0).Data(c.upload.data(), c.upload.size());
      Reply ack = session->Call(chunk);
      ASSERT_TRUE(ack.IsOK()) << (ack.IsError() ? ack.Error().text : "");
    }
    // A file of the project's name appears (its mark, or the working file) before the
    // command's first sync, which then waits in the probe: the command has let the locks go
    // or holds them until Release.
    bool begun = false;
    const auto start = std::chrono::steady_clock::now();
    while (!begun && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      for (const auto& entry : std::filesystem::directory_iterator(projects)) {
        const std::string f = entry.path().filename().string();
        begun = begun || (f.rfind(c.file + ".lrpj.", 0) == 0 && !before.count(f));
      }
      if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(begun) << "no file of the project appeared";
    Reply exists = admin.Call(Request(otherDb, methods::Database::kGetExists));
    Reply opened = c.replaced ? admin.Call(Request(otherProject, methods::LProject::kOpen)) : Reply();
    held.Release();
    Reply reply = session->Receive();
    ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    ASSERT_TRUE(exists.IsOK()) << (exists.IsError() ? exists.Error().text : "");
    EXPECT_TRUE(exists.Bool()) << "another database's file was named with the project's extension";
    if (c.replaced) {
      EXPECT_EQ(dbclient::ErrorCode(opened), 0x8251Au) << "the project opened while its file was replaced";
    }
  }
}

// A load over an open database, or a clone into one, closes that database before the new
// file takes its place. Its log, holding a change no flush folded in, is folded in first
// with the locks let go, so that the close syncs nothing under them; what the new file holds
// is the copy's alone (an encrypted database's new file has its keys, and must never meet
// its old log). Plain and encrypted, loaded and cloned into.
TEST_F(UnflushedSyncs, AReplacedDatabasesLogIsFoldedInWithoutTheLocks) {
  const struct {
    const char* what;
    bool encrypted, clone;
  } cases[] = {
      {"a load over a plain database", false, false},
      {"a load over an encrypted database", true, false},
      {"a clone into a plain database", false, true},
      {"a clone into an encrypted database", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The administrator's objects let the databases go: a load, a clone or an encryption
    // replaces a database only where nobody else has it open.
    Build(kAll);
    AdminCall(Request(adminDb, 0x583E9091));
    const std::string target = name;
    if (c.clone) Build(kAll);
    Objects objects;
    std::unique_ptr<lclient::Connection> session = Session(kAll, &objects);
    Reply dumped = session->Call(dbclient::DumpRequest(objects.db));
    ASSERT_TRUE(dumped.IsOK());
    const std::string dump = dbclient::FileDataOf(dumped);
    const uint32_t replaced = c.clone ? OpenDatabase(*session, target) : objects.db;
    if (c.encrypted) {
      ASSERT_TRUE(session->Call(Keyed(replaced, methods::Encryptable::kEncrypt, {"k1"})).IsOK());
    }
    Request change(replaced, 0x2F539B1A, kUserVersion);
    Statement(change, "INSERT INTO t (n) VALUES (3)"), change.U32(0);
    ASSERT_TRUE(session->Call(change).IsOK());
    Request request = c.clone ? Request(objects.db, 0x7992099B, kUserVersion).Proxy(replaced).Bool(true)
                              : Request(replaced, 0xE6C574B5, kUserVersion);
    if (!c.clone) File(request, dump), request.Str16(lclient::Utf16(target)).U8(1).Str("");
    std::vector<std::string> lines;
    Reply reply = CallProbed(*session, request, &lines);
    ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    for (const std::string& line : lines)
      EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "a sync with the locks held: " << line;
    // The two records of t that Build made, without the change.
    Reply counted = session->Call(Request(Named(*session, replaced, 0x6185891F, "t"), methods::Table::kGetRecordCount, kUserVersion));
    ASSERT_TRUE(counted.IsOK()) << (counted.IsError() ? counted.Error().text : "");
    EXPECT_EQ(counted.U32(), 2u);
  }
}

// The maintenance and flush commands of a database's parts and a project's document changes
// sync nothing with the locks held, while the database's log holds a change no flush folded
// in: a Compact commits and leaves its rewrite to the log as any change does; a link's (or
// its storage's) Flush and a project's change of its documents sync with the locks let go,
// before the reply.
TEST_F(UnflushedSyncs, MaintenanceAndTheFlushesOfPartsAndProjectsSyncWithoutTheLocks) {
  Build(kAll);
  Objects objects;
  std::unique_ptr<lclient::Connection> session = Session(kAll, &objects);
  const std::string database = std::filesystem::path(file).filename().string(), project = "p" + name + ".lrpj";
  const struct {
    const char* what;
    Request request;
    const std::string* flushed;  // the file whose flush the reply follows; null: none
  } cases[] = {
      {"a database's Compact", Request(objects.db, methods::Database::kCompact, kUserVersion), nullptr},
      {"a database's Defragment", Request(objects.db, methods::Database::kDefragment, kUserVersion), nullptr},
      {"a link's FlushLink", Request(objects.link, methods::Link::kFlushLink, kUserVersion).Bool(false), &database},
      {"a link storage's Flush", Request(objects.link, methods::Storage::kFlush, kUserVersion), &database},
      {"a project's Flush", Request(objects.project, methods::LProject::kFlush, kUserVersion), &project},
      {"a project's CreateDocument",
       Request(objects.project, methods::LProject::kCreateDocument, kUserVersion).Str16(u"Towns").Str16(u"report").Str16(u"/"),
       &project},
      {"a project's put_Data",
       Request(objects.project, methods::LProject::kPutData, kUserVersion).Str16(u"Towns").Str16(u"the towns"), &project},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request change(objects.db, 0x2F539B1A, kUserVersion);
    Statement(change, "INSERT INTO u (name) VALUES ('three')"), change.U32(0);
    ASSERT_TRUE(session->Call(change).IsOK());
    std::vector<std::string> lines;
    Reply reply = CallProbed(*session, c.request, &lines);
    ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    size_t flushes = 0;
    for (const std::string& line : lines) {
      if (c.flushed && line == "flush " + *c.flushed + " locked 0") ++flushes;
      EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "a sync with the locks held: " << line;
    }
    if (c.flushed) {
      EXPECT_GE(flushes, 1u) << "the reply came before the flush had synced";
    }
  }
}

// An encrypted database's flushes fold its log in on the checkpointer's connection and sync
// it, with the locks let go, before the reply.
// A session's Flush of the database or a table, and the flush after each change of records
// under FlushEachDataChanges (a statement's, a table's command's).
TEST_F(ChangeSyncs, AnEncryptedDatabaseIsFlushedWithoutTheLocks) {
  Objects objects;
  std::unique_ptr<lclient::Connection> session = SessionOfNewDatabase(true, &objects);
  const auto insert = [&objects] {
    Request r(objects.db, 0x2F539B1A, kUserVersion);
    Statement(r, "INSERT INTO t (n) VALUES (3)"), r.U32(0);
    return r;
  };
  // The first commit to a log begun afresh writes the log's header, which SQLite syncs within
  // that commit: one change before the rows, whose commits add to the log.
  ASSERT_TRUE(session->Call(insert()).IsOK());
  const std::string flushed = FlushedLine();
  const struct {
    const char* what;
    Request request;
  } cases[] = {
      {"Flush", Request(objects.db, methods::Database::kFlush, kUserVersion)},
      {"a table's Flush", Request(objects.table, methods::Table::kFlush, kUserVersion)},
      {"a statement's change", insert()},
      {"a table's change", Request(objects.table, methods::Table::kAddRecord, kUserVersion).I16(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSyncedOnceWithoutTheLocks(*session, c.request, flushed);
  }
}

// Change after change under FlushEachDataChanges, each flush folding the database's log in,
// plain or encrypted: no commit syncs SQLite's files with the
// locks held, not the first to a new log (whose header SQLite would sync within the commit)
// nor one after a fold (which would begin the log afresh, with a new header), and none of
// the changes is lost.
TEST_F(ChangeSyncs, ChangeAfterChangeSyncsNothingWithTheLocks) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Objects objects;
    std::unique_ptr<lclient::Connection> session = SessionOfNewDatabase(encrypted, &objects);
    const std::string flushed = FlushedLine();
    const int kChanges = 6;
    for (int i = 0; i < kChanges; ++i) {
      SCOPED_TRACE(i);
      Request change(objects.db, 0x2F539B1A, kUserVersion);
      Statement(change, "INSERT INTO t (n) VALUES (3)"), change.U32(0);
      ExpectSyncedOnceWithoutTheLocks(*session, i % 2 ? Request(objects.table, methods::Table::kAddRecord, kUserVersion).I16(0) : change,
                                      flushed);
    }
    // The first header of a new log was not synced within its commit: the flush after it
    // synced the log's folder too, which SQLite's sync of that header did.
    const std::vector<std::string> syncs = Syncs();
    const std::string logFolder = "folder " + std::filesystem::path(file).filename().string() + "-wal locked 0";
    EXPECT_NE(std::find(syncs.begin(), syncs.end(), logFolder), syncs.end()) << "the new log's folder was not synced";
    // The two records of t that Build made, and the changes.
    ExpectRecordsOfT(*session, objects, 2u + kChanges);
  }
}

// Changes that write a database's log, plain or encrypted, past the thousand pages at which
// the checkpointer empties the log it folded in: no commit syncs with the locks held (neither
// the fold nor the emptied log's new header), the log is emptied (it ends shorter than the
// pages written), and nothing is lost.
TEST_F(ChangeSyncs, ALogPastAThousandPagesIsEmptiedWithoutTheLocks) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Objects objects;
    std::unique_ptr<lclient::Connection> session = SessionOfNewDatabase(encrypted, &objects);
    const std::string flushed = FlushedLine();
    // About 150 pages of 4 KiB each: ten of them are half again the thousand pages.
    const int kChanges = 10;
    const std::string kBigRow = "INSERT INTO t (n, x) VALUES (3, hex(randomblob(300000)))";
    for (int i = 0; i < kChanges; ++i) {
      SCOPED_TRACE(i);
      Request change(objects.db, 0x2F539B1A, kUserVersion);
      Statement(change, kBigRow.c_str()), change.U32(0);
      ExpectSyncedOnceWithoutTheLocks(*session, change, flushed);
    }
    std::error_code error;
    const auto logBytes = std::filesystem::file_size(file + "-wal", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_LT(logBytes, uintmax_t(kChanges) * 300000) << "the log was never emptied";
    // An encrypted database's log index stays in the server's memory: no file holds it.
    EXPECT_EQ(std::filesystem::exists(file + "-shm"), !encrypted);
    ExpectRecordsOfT(*session, objects, 2u + kChanges);
  }
}

// A clone to a file, placed beside the databases and registered, opens as a database of its
// own without a sync under the locks: the copy is in the log's mode already, so that its
// first open switches nothing (a switch commits and syncs a journal and the file).
TEST_F(ChangeSyncs, TheFirstOpenOfAClonedFileSyncsNothingWithTheLocks) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Objects objects;
    std::unique_ptr<lclient::Connection> session = SessionOfNewDatabase(encrypted, &objects);
    Reply cloned = session->Call(Request(objects.db, methods::Database::kCloneDBByLocation, kUserVersion).Bool(true));
    ASSERT_TRUE(cloned.IsOK()) << (cloned.IsError() ? cloned.Error().text : "");
    const std::string bytes = dbclient::FileDataOf(cloned), copy = name + "copy";
    std::ofstream(server.folder() + "/databases/" + copy + ".lrdb", std::ios::binary) << bytes;
    Admin("REGISTER DATABASE " + copy);
    Admin("GRANT " + std::to_string(kAll) + " ON DATABASE " + copy + " TO bob");
    const uint32_t db = session->Call(Request(session->ConnectionId(), 6, kUserVersion)).objectId;
    ASSERT_TRUE(session->Call(Request(db, 0xB91014B9, kUserVersion).Str16(lclient::Utf16(copy))).IsOK());
    if (encrypted) {
      ASSERT_TRUE(session->Call(Keyed(db, methods::Encryptable::kUseEncryptionKey, {"k1"})).IsOK());
    }
    std::vector<std::string> lines;
    Reply opened = CallProbed(*session, Request(db, 0xBD796F13, kUserVersion), &lines);
    ASSERT_TRUE(opened.IsOK()) << (opened.IsError() ? opened.Error().text : "");
    for (const std::string& line : lines) EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "a sync with the locks held: " << line;
  }
}

// A file that a reply carries whole, made by the kernel under the locks, is read into the
// reply with them let go: a dump or an export not sent in chunks, a diagnosis report of a
// database, table, field or link, a BLOB value, a clone to a file. The probe notes each such
// read ("send <file> locked <0|1>") before the reply leaves; the file's bytes end the reply
// (but for an export's count).
TEST_F(ChangeSyncs, AFileARepliesCarriesIsReadWithoutTheLocks) {
  Build(kAll);
  Objects objects;
  std::unique_ptr<lclient::Connection> session = Session(kAll, &objects);
  ASSERT_TRUE(session->Call(Request(objects.table, methods::Table::kPutRecID, kUserVersion).U32(1)).IsOK());
  const struct {
    const char* what;
    Request request;
    bool flag;     // a bool before the file data
    size_t after;  // the bytes after it
  } cases[] = {
      {"Dump", dbclient::DumpRequest(objects.db), false, 0},
      {"Diagnose to a file", Request(objects.db, 0x43D5764B, kUserVersion).I16(1).Bool(true), true, 0},
      {"ToFile", Request(objects.blob, 0xDE68D261, kUserVersion), false, 0},
      {"clone to a file", Request(objects.db, 0x9DEE4E51, kUserVersion).Bool(true), false, 0},
      {"table Dump", Request(objects.table, methods::Table::kDump, kUserVersion).U8(1).I16(0).Bool(false).I16(0).Str(""),
       false, 0},
      {"table Export", Request(objects.table, methods::Table::kExport, kUserVersion).U32(0).U32(0), false, 4},
      {"table Diagnose", Request(objects.table, methods::Table::kDiagnose, kUserVersion).I16(1).Bool(true), true, 0},
      {"field Diagnose", Request(objects.string, methods::Field::kDiagnose, kUserVersion).I16(1).Bool(true), true, 0},
      {"link Diagnose", Request(objects.link, methods::Link::kDiagnose, kUserVersion).I16(1).Bool(true), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    Reply reply = CallProbed(*session, c.request, &lines);
    ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    if (c.flag) reply.Bool();
    const lclient::Bytes bytes = reply.Data(size_t(reply.U64()));
    EXPECT_EQ(reply.Left(), c.after);
    size_t sent = 0;
    for (const std::string& line : lines) {
      if (line.rfind("send LServer", 0) == 0) ++sent;
      EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "with the locks held: " << line;
    }
    EXPECT_EQ(sent, 1u) << "the file was not read into the reply";
  }
}



// The probe's lines of one request: the number of the system database's syncs among them,
// each made without the locks; a line of any sync with the locks held fails the test.
size_t SystemSyncsWithoutTheLocks(const std::vector<std::string>& lines) {
  size_t flushes = 0;
  for (const std::string& line : lines) {
    if (line == "flush master.lrdb locked 0") ++flushes;
    EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "a sync with the locks held: " << line;
  }
  return flushes;
}

// An administrator's statement that changes the system database (its users, rights,
// registrations, variables, events) has that database flushed before its reply, the sync made
// with the locks let go once the statement has ended. Each is sent to the system database
// and to a database of the administrator's, whose statements reach the system database too.
void ChangeSyncs::ExpectSystemChangesSyncedWithoutTheLocks(bool flushEach) {
  Build(kAll);
  // "@" is the round's mark, "#" the administrator's database: each round its own names.
  const struct {
    const char* what;
    const char* sql;
    bool onSystemOnly;
    bool changesSystem = true;
  } cases[] = {
      {"CREATE USER", "CREATE USER carol@ PASSWORD 'pw'", false},
      {"GRANT", "GRANT 3 ON DATABASE # TO carol@", false},
      {"REVOKE", "REVOKE 1 ON DATABASE # FROM carol@", false},
      {"DROP USER", "DROP USER carol@", false},
      {"REGISTER DATABASE", "REGISTER DATABASE extra@", false},
      {"UNREGISTER DATABASE", "UNREGISTER DATABASE extra@", false},
      {"SET VARIABLE", "SET VARIABLE MAXTRANSFERTIMEOUT = '3@'", false, false},
      {"a write to sysevent",
       "INSERT INTO sysevent (name, enabled, preserve_on_completion, action) VALUES ('probe@', 0, 1, 'SELECT 1')", true,
       false},
  };
  const struct {
    const char* name;
    uint32_t object, execute;
  } targets[] = {{"the system database", master, 0xE2625E29}, {"a database of the administrator's", adminDb, 0x2F539B1A}};
  for (size_t round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      if (c.onSystemOnly && targets[round].object != master) continue;
      SCOPED_TRACE(std::string(c.what) + " sent to " + targets[round].name);
      std::string sql;
      for (const char* p = c.sql; *p; ++p) sql += *p == '@' ? std::to_string(round) : *p == '#' ? name : std::string(1, *p);
      std::vector<std::string> lines;
      const Request request = Request(targets[round].object, targets[round].execute).Str16(lclient::Utf16(sql)).U32(0);
      Reply reply = CallProbed(*admin.c, request, &lines);
      ASSERT_TRUE(reply.IsOK()) << sql << ": " << (reply.IsError() ? reply.Error().text : "");
      const size_t flushes = SystemSyncsWithoutTheLocks(lines);
      // A variable is the settings file's, and a write to sysevent a statement as any other:
      // the system database is flushed then only as the database changed under
      // FlushEachDataChanges.
      if (c.changesSystem || (flushEach && targets[round].object == master)) {
        EXPECT_GE(flushes, 1u) << "the reply came before the system database was synced";
      }
    }
  }
}

TEST_F(ChangeSyncs, AStatementThatChangesTheSystemDatabaseIsSyncedWithoutTheLocks) {
  ExpectSystemChangesSyncedWithoutTheLocks(true);
}

TEST_F(UnflushedSyncs, AStatementThatChangesTheSystemDatabaseIsSyncedWithoutTheLocks) {
  ExpectSystemChangesSyncedWithoutTheLocks(false);
}

// A database's close that a client's request brings about syncs nothing with the locks held,
// while its log holds a change no flush folded in: the log is folded into the file with the
// locks let go, before the reply, and then the database closes with nothing left to sync.
// The last Close of a database unregistered while it was open, the release (0xC) of the
// last database object that held it so, the end of the session that held it so, an
// UNREGISTER DATABASE (the statement, and the session command) of a database that nobody
// holds but the server's registry, and a ThrowOut, which drops the files. A closed database
// keeps the change: a new registration of its file finds it.
TEST_F(UnflushedSyncs, AClientsCloseOfADatabaseSyncsWithoutTheLocks) {
  enum class By { kClose, kRelease, kSessionEnd, kStatement, kSelection, kSessionCommand, kThrowOut };
  const struct {
    const char* what;
    By by;
  } cases[] = {
      {"the last Close after an UNREGISTER", By::kClose},
      {"the release of the last object after an UNREGISTER", By::kRelease},
      {"the session's end after an UNREGISTER", By::kSessionEnd},
      {"an UNREGISTER DATABASE statement", By::kStatement},
      {"an UNREGISTER DATABASE statement sent as a selection", By::kSelection},
      {"the session command that unregisters", By::kSessionCommand},
      {"a ThrowOut", By::kThrowOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Build(kAll);
    AdminCall(Request(adminDb, 0x583E9091));
    const std::string database = std::filesystem::path(file).filename().string();
    Objects objects;
    std::unique_ptr<lclient::Connection> session = Session(kAll, &objects);
    Request change(objects.db, 0x2F539B1A, kUserVersion);
    Statement(change, "INSERT INTO t (n) VALUES (3)"), change.U32(0);
    ASSERT_TRUE(session->Call(change).IsOK());
    const bool heldOpen = c.by == By::kClose || c.by == By::kRelease || c.by == By::kSessionEnd;
    if (heldOpen) {
      Admin("UNREGISTER DATABASE " + name);
    } else {
      ASSERT_TRUE(session->Call(Request(objects.db, 0x583E9091, kUserVersion)).IsOK());
    }
    std::vector<std::string> lines;
    Reply reply;
    const size_t before = Syncs().size();
    const auto adminProbed = [&](const Request& r, dbclient::Client& by) {
      Reply answer = by.Call(r);
      const std::vector<std::string> syncs = Syncs();
      lines.assign(syncs.begin() + std::min(before, syncs.size()), syncs.end());
      return answer;
    };
    switch (c.by) {
      case By::kClose: reply = CallProbed(*session, Request(objects.db, 0x583E9091, kUserVersion), &lines); break;
      case By::kRelease: reply = CallProbed(*session, Request(objects.db, methods::Database::kRelease, kUserVersion), &lines); break;
      case By::kSessionEnd: {
        session.reset();
        // The end runs after the disconnect: its flush's line, at the latest in a generous while.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
          const std::vector<std::string> syncs = Syncs();
          lines.assign(syncs.begin() + std::min(before, syncs.size()), syncs.end());
          const auto flushed = [&](const std::string& line) { return line.rfind("flush " + database + " ", 0) == 0; };
          if (std::any_of(lines.begin(), lines.end(), flushed) || std::chrono::steady_clock::now() > deadline) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;
      }
      case By::kStatement:
        reply = adminProbed(Request(master, 0xE2625E29).Str16(lclient::Utf16("UNREGISTER DATABASE " + name)).U32(0), admin);
        break;
      case By::kSelection:
        reply = adminProbed(Request(master, 0xE33A5128)
                                .Str16(lclient::Utf16("UNREGISTER DATABASE " + name))
                                .I16(1)
                                .I16(2)
                                .I16(1)
                                .U32(0),
                            admin);
        break;
      case By::kSessionCommand: {
        // An administrator's session that holds no object of the database.
        dbclient::Client other(server);
        reply = adminProbed(Request(other.Id(), 0x0D6FF79A).Str(name), other);
        break;
      }
      case By::kThrowOut: {
        const uint32_t db = admin.Call(sessions::NewDatabaseRequest(admin.Id())).objectId;
        AdminCall(Request(db, 0xB91014B9).Str16(lclient::Utf16(name)));
        AdminCall(Request(db, 0xBD796F13));
        reply = adminProbed(Request(db, 0x827347A4), admin);
        break;
      }
    }
    if (c.by != By::kSessionEnd) {
      ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    }
    bool folded = false;
    for (const std::string& line : lines) {
      folded = folded || line == "flush " + database + " locked 0";
      EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "a sync with the locks held: " << line;
    }
    if (c.by == By::kThrowOut) {
      EXPECT_FALSE(folded) << "a dropped file's log was folded in";
      EXPECT_FALSE(std::filesystem::exists(file)) << file;
      continue;
    }
    EXPECT_TRUE(folded) << "the close came before its log was folded in";
    Admin("REGISTER DATABASE " + name);
    const uint32_t reopened = admin.NewDatabase(name);
    Reply opened = admin.Call(reopened, dbclient::kOpen);
    ASSERT_TRUE(opened.IsOK()) << (opened.IsError() ? opened.Error().text : "");
    EXPECT_EQ(admin.Texts(reopened, "SELECT CAST(count(*) AS TEXT) FROM t"), std::vector<std::string>{"3"});
    EXPECT_TRUE(admin.Call(reopened, dbclient::kClose).IsOK());
  }
}

// The server's stop closes the databases open then with their logs folded in, the locks let
// go (nobody is served any more): an encrypted database's, which only its own connection
// folds in, holding a change no flush covered (its session still connected), and the system
// database's; and a database unregistered while the administrator's session had it open,
// which the end of that session at the stop closes. Nothing syncs with the locks held.
TEST_F(UnflushedSyncs, TheStopFoldsTheOpenDatabasesLogsInWithoutTheLocks) {
  Objects objects;
  std::unique_ptr<lclient::Connection> session = SessionOfNewDatabase(true, &objects);
  Request change(objects.db, 0x2F539B1A, kUserVersion);
  Statement(change, "INSERT INTO t (n) VALUES (3)"), change.U32(0);
  ASSERT_TRUE(session->Call(change).IsOK());
  const uint32_t spare = admin.CreateDatabase("spare");
  ASSERT_TRUE(admin.Execute(spare, "CREATE TABLE s (n INTEGER)").IsOK());
  ASSERT_TRUE(admin.Execute(spare, "INSERT INTO s (n) VALUES (1)").IsOK());
  Admin("UNREGISTER DATABASE spare");
  const size_t before = Syncs().size();
  ASSERT_EQ(server.Stop(), 0);
  const std::vector<std::string> syncs = Syncs();
  const std::vector<std::string> lines(syncs.begin() + std::min(before, syncs.size()), syncs.end());
  const std::string database = std::filesystem::path(file).filename().string();
  for (const std::string& folded : {"sqlite " + database + " locked 0", std::string("flush master.lrdb locked 0"),
                                    std::string("flush spare.lrdb locked 0")})
    EXPECT_NE(std::find(lines.begin(), lines.end(), folded), lines.end()) << "not folded in at the stop: " << folded;
  for (const std::string& line : lines) EXPECT_EQ(line.find(" locked 1"), std::string::npos) << line;
}

// The temporary folder of the server a test starts on another file system than its
// databases (a memory file system), for the life of the object; none where the machine has
// no such file system. The servers' own folders stay where they were (TEST_TMPDIR names it
// meanwhile).
struct OtherFileSystemTemp {
  OtherFileSystemTemp() : folder("/dev/shm/lserver_copy") {
    const std::string databases = ::testing::TempDir();
    struct stat here {}, there {};
    if (folder.path().empty() || ::stat(databases.c_str(), &here) != 0 || ::stat(folder.path().c_str(), &there) != 0 ||
        here.st_dev == there.st_dev)
      return;
    const char* old = std::getenv("TEST_TMPDIR");
    if (old) oldTestTmpDir = old;
    ::setenv("TEST_TMPDIR", databases.c_str(), 1);
    scope.emplace(folder.path());
  }
  ~OtherFileSystemTemp() {
    if (!scope) return;
    if (oldTestTmpDir)
      ::setenv("TEST_TMPDIR", oldTestTmpDir->c_str(), 1);
    else
      ::unsetenv("TEST_TMPDIR");
  }
  TempFolder folder;
  std::optional<std::string> oldTestTmpDir;
  std::optional<ScopedTmpDir> scope;
};

class CopySyncs : protected OtherFileSystemTemp, public ChangeSyncs {};

// A clone to a file in a temporary folder on another file system is copied there byte by
// byte, into a working file beside it, with the locks let go as its sync is; the client
// reads the whole copy.
TEST_F(CopySyncs, ACopyToAnotherFileSystemIsMadeWithoutTheLocks) {
  if (!scope) GTEST_SKIP() << "no memory file system apart from the databases'";
  Build(kAll);
  Objects objects;
  std::unique_ptr<lclient::Connection> session = Session(kAll, &objects);
  for (const bool withData : {true, false}) {
    SCOPED_TRACE(withData ? "with the records" : "without the records");
    std::vector<std::string> lines;
    Reply reply = CallProbed(*session, Request(objects.db, 0x9DEE4E51, kUserVersion).Bool(withData), &lines);
    ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    bool copied = false;
    for (const std::string& line : lines) {
      copied = copied || (line.rfind("copy ", 0) == 0 && line.find(".clone") != std::string::npos);
      EXPECT_EQ(line.find(" locked 1"), std::string::npos) << "a copy or a sync with the locks held: " << line;
    }
    EXPECT_TRUE(copied) << "the copy was not made byte by byte";
    const std::string bytes = dbclient::FileDataOf(reply);
    const std::string copy = folder / "copy.lrdb";
    std::ofstream(copy, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    int64_t rows = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr) == SQLITE_OK && sqlite3_step(count) == SQLITE_ROW)
      rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    std::filesystem::remove(copy);
    EXPECT_EQ(rows, withData ? 2 : 0);
  }
}

// An administrator's session command that changes the system database (a user, a password,
// a registration of a database or a project, in both forms of each; a database thrown out)
// has that database synced before its reply, with the locks let go, whichever thread runs
// the queue of the locks: its part runs on its own session's thread while four other
// sessions keep the queue busy. So has a request that fails after its change (a grant to
// two users, the second unknown), answered with its own error after the sync.
TEST_F(UnflushedSyncs, AnAdministratorsCommandThatChangesTheSystemDatabaseIsSyncedWithoutTheLocks) {
  namespace codes = methods::Admin;
  Build(kAll);
  BusyQueue busy(*this);
  const auto text = [](Request& r, bool utf16, const std::string& s) -> Request& {
    return utf16 ? r.Str16(lclient::Utf16(s)) : r.Str(s);
  };
  const auto digest = [](Request& r, const std::string& password) {
    const std::string d = sessions::Md5Hex(password);
    r.Data(d.data(), d.size());
  };
  // "@" stands for the round's own names.
  const struct {
    const char* what;
    uint32_t code, utf16Code;
    std::function<void(Request&, bool utf16, const std::string& name)> params;
  } cases[] = {
      {"add user", codes::kAddUser, codes::kAddUser16,
       [&](Request& r, bool u, const std::string& n) { text(r, u, "dave" + n), digest(r, "pw"), r.Bool(false); }},
      {"change password", codes::kChangePassword, codes::kChangePassword16,
       [&](Request& r, bool u, const std::string& n) { text(r, u, "dave" + n), digest(r, "other"); }},
      {"remove user", codes::kRemoveUser, codes::kRemoveUser16,
       [&](Request& r, bool u, const std::string& n) { text(r, u, "dave" + n); }},
      {"register database", codes::kRegisterDatabase, codes::kRegisterDatabase16,
       [&](Request& r, bool u, const std::string& n) { text(text(r, u, "extra" + n), u, ""); }},
      {"unregister database", codes::kUnregisterDatabase, codes::kUnregisterDatabase16,
       [&](Request& r, bool u, const std::string& n) { text(r, u, "extra" + n); }},
      {"register project", codes::kRegisterProject, codes::kRegisterProject16,
       [&](Request& r, bool u, const std::string& n) { text(text(r, u, "plan" + n), u, ""); }},
      {"unregister project", codes::kUnregisterProject, codes::kUnregisterProject16,
       [&](Request& r, bool u, const std::string& n) { text(r, u, "plan" + n); }},
  };
  for (int round = 0; round < 8; ++round) {
    for (const bool utf16 : {false, true}) {
      const std::string names = std::to_string(round) + (utf16 ? "w" : "s");
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (utf16 ? " (UTF-16)" : "") + ", round " + std::to_string(round));
        Request request(admin.Id(), utf16 ? c.utf16Code : c.code);
        c.params(request, utf16, names);
        std::vector<std::string> lines;
        Reply reply = CallProbed(*admin.c, request, &lines);
        ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
        EXPECT_GE(SystemSyncsWithoutTheLocks(lines), 1u) << "the reply came before the system database was synced";
      }
    }
    SCOPED_TRACE("ThrowOut, round " + std::to_string(round));
    const uint32_t doomed = admin.CreateDatabase("doomed" + std::to_string(round));
    ASSERT_TRUE(admin.Call(doomed, methods::Database::kClose).IsOK());
    std::vector<std::string> lines;
    Reply thrown = CallProbed(*admin.c, Request(doomed, methods::Database::kThrowOut), &lines);
    ASSERT_TRUE(thrown.IsOK()) << (thrown.IsError() ? thrown.Error().text : "");
    EXPECT_GE(SystemSyncsWithoutTheLocks(lines), 1u) << "the reply came before the system database was synced";
  }
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("a grant that fails after its change, round " + std::to_string(round));
    std::vector<std::string> lines;
    const std::string grant = "GRANT " + std::to_string(round + 1) + " ON DATABASE " + name + " TO bob, nosuch";
    Reply failed = CallProbed(*admin.c, Request(master, 0xE2625E29).Str16(lclient::Utf16(grant)).U32(0), &lines);
    ASSERT_TRUE(failed.IsError()) << grant;
    EXPECT_EQ(failed.Error().code, 0x82520u) << failed.Error().text;
    EXPECT_GE(SystemSyncsWithoutTheLocks(lines), 1u) << "the error came before the system database was synced";
  }
  busy.Stop();
}

}  // namespace
