/*
 * Keeps the server's users and their privileges as rows of sysuser and sysprivilege, reached
 * through Select and Execute of the system database. The lookups behind logins and privilege
 * checks require the server lock and the kernel lock; the operations that change rows require the
 * kernel lock. User names are matched without regard to case, while digests are compared exactly.
 * A change first makes its checks, raising xConnectionError when one fails, then writes its row
 * and ends in Flush, which commits it.
 */
#include "ServerObjects/LSRV_UserRegistry.h"

#include <ace/Guard_T.h>

#include "LShared/Exceptions.h"
#include "ServerObjects/LSRV_Database_wrap.h"
#include "LShared/Exceptions.h"

using drel::luint16;
using drel::luint32;
using drel::smart_ptr;
using drel::String;

// Selects the sysuser rows of one user, the name compared without regard to case.
#define LSRV_USER_WHERE " FROM sysuser WHERE lower(name) = lower(?)"

LSRV_UserRegistry::LSRV_UserRegistry(LSRV_SystemDatabase& system, LSRV_Lock& serverLock)
    : mSystem(system), mServerLock(serverLock) {}

// Accepts exactly 32 characters from 0-9 and a-f. Upper-case hex is refused because CheckLogin
// compares digests as plain strings, so a stored "AB..." would never match a sent "ab...".
bool LSRV_UserRegistry::IsDigest(const String& text) {
  const std::string s = text.ToUTF8();
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Answers whether the user is an administrator; a refused login is raised, so a false result still
// means a successful login.
bool LSRV_UserRegistry::CheckLogin(const String& name, const String& digest) {
  LSRV_RequireHeld(mServerLock, "a login is checked without the server lock");
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a login is checked without the kernel lock");
  const smart_ptr<drel::lsql::I_Cursor> rows =
      mSystem.Select("SELECT password, is_admin" LSRV_USER_WHERE, LSRV_SqlValues().Str(name));
  if (!rows) throw drel::xConnectionError(drel::kErrNotCompleted);
  // An unknown name raises the same error as a wrong digest below, without the name, so the caller
  // cannot tell the two cases apart.
  if (rows->get_RecordCount() == 0) throw drel::xConnectionError(drel::kErrLoginFailed);
  if (!rows->FirstRecord()) throw drel::xConnectionError(drel::kErrNotCompleted);
  if (rows->get_Field(1)->get_Value()->get_String() != digest) throw drel::xConnectionError(drel::kErrLoginFailed);
  return rows->get_Field(2)->get_Value()->get_Boolean();
}

// Combines the user's rows for the object type that have no object name with those naming this
// object. For example, flags 1 in the NULL row and 4 in the object's row give 5. Without a
// matching row the result is 0; is_admin plays no part here.
luint32 LSRV_UserRegistry::GetPrivilegeFlags(luint32 objectType, const String& user, const String& object) {
  LSRV_RequireHeld(mServerLock, "privileges are looked up without the server lock");
  LSRV_RequireHeld(mSystem.get_KernelLock(), "privileges are looked up without the kernel lock");
  const smart_ptr<drel::lsql::I_Cursor> rows = mSystem.Select(
      "SELECT p.privilege_flag FROM sysprivilege p, sysuser u WHERE p.sysuser_ptr = u.RecID"
      " AND lower(u.name) = lower(?) AND p.object_type = ?"
      " AND (p.object_name IS NULL OR lower(p.object_name) = lower(?)) ORDER BY p.object_name",
      LSRV_SqlValues().Str(user).ULong(objectType).Str(StripDatabaseExtension(object)));
  luint32 mask = 0;
  if (!rows) return mask;
  // The flags are joined by OR, so walking from the last row to the first does not affect the
  // result.
  for (bool more = rows->LastRecord(); more; more = rows->PrevRecord())
    mask |= rows->get_Field(1)->get_Value()->get_ULong();
  return mask;
}

// Exactly one row must match; an unknown name and an ambiguous one are both raised as a wrong
// parameter.
luint32 LSRV_UserRegistry::GetUserRecID(const String& name) {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a user is looked up without the kernel lock");
  const smart_ptr<drel::lsql::I_Cursor> rows =
      mSystem.Select("SELECT RecID, is_admin" LSRV_USER_WHERE, LSRV_SqlValues().Str(name));
  if (!rows || rows->get_RecordCount() != 1 || !rows->FirstRecord())
    throw drel::xConnectionError(drel::kErrWrongParameter, name);
  return rows->get_Field(1)->get_Value()->get_ULong();
}

// When several rows match, the one with the lowest RecID is taken; when none does, it raises
// instead of answering 0.
luint32 LSRV_UserRegistry::GetPrivilegeRowID(luint32 userRecID, luint16 objectType) {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a privilege row is looked up without the kernel lock");
  const smart_ptr<drel::lsql::I_Cursor> rows =
      mSystem.Select("SELECT RecID FROM sysprivilege WHERE sysuser_ptr = ? AND object_type = ? ORDER BY RecID",
                     LSRV_SqlValues().ULong(userRecID).ULong(objectType));
  if (!rows || rows->get_RecordCount() == 0 || !rows->FirstRecord()) throw drel::xConnectionError(drel::kErrNotCompleted);
  return rows->get_Field(1)->get_Value()->get_ULong();
}

// Expects the finished digest, not the password itself, and stores it unchanged.
void LSRV_UserRegistry::AddUser(const String& name, const String& digest, bool isAdmin) {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a user is added without the kernel lock");
  if (!IsPlainName(name)) throw drel::xConnectionError(drel::kErrWrongParameter, name);
  if (!IsDigest(digest)) throw drel::xConnectionError(drel::kErrWrongParameter);
  const smart_ptr<drel::lsql::I_Cursor> rows =
      mSystem.Select("SELECT RecID" LSRV_USER_WHERE, LSRV_SqlValues().Str(name));
  if (!rows) throw drel::xConnectionError(drel::kErrNotCompleted);
  // The lookup ignores case, so an existing "Anna" also blocks "ANNA". Two such rows would make
  // GetUserRecID fail for both names.
  if (rows->get_RecordCount() > 0) throw drel::xConnectionError(drel::kErrUserExists, name);
  if (mSystem.Execute("INSERT INTO sysuser (name, password, is_admin) VALUES (?, ?, ?)",
                      LSRV_SqlValues().Str(name).Str(digest).Bool(isAdmin)) != 1)
    throw drel::xConnectionError(drel::kErrNotCompleted);
  mSystem.Flush();
}

// Refuses to drop the acting user's own login, compared without case; an empty actingLogin skips
// that check.
void LSRV_UserRegistry::DropUser(const String& name, const String& actingLogin) {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a user is dropped without the kernel lock");
  if (!actingLogin.isEmpty() && name.EqualsNoCase(actingLogin)) throw drel::xConnectionError(drel::kErrOwnLogin, name);
  // The row is deleted through this cursor, so it is opened with other location, lock and
  // direction values than the defaults used for plain reads.
  const smart_ptr<drel::lsql::I_Cursor> rows =
      mSystem.Select("SELECT RecID, name, is_admin" LSRV_USER_WHERE, LSRV_SqlValues().Str(name), 2, 3, 2);
  if (!rows) throw drel::xConnectionError(drel::kErrNotCompleted);
  if (rows->get_RecordCount() == 0 || !rows->FirstRecord()) throw drel::xConnectionError(drel::kErrLoginFailed, name);
  if (rows->get_Field(3)->get_Value()->get_Boolean()) {
    const smart_ptr<drel::lsql::I_Cursor> admins =
        mSystem.Select("SELECT RecID FROM sysuser WHERE is_admin <> 0", LSRV_SqlValues());
    if (!admins) throw drel::xConnectionError(drel::kErrNotCompleted);
    // The count includes the user being dropped, so 1 means this is the last administrator, and
    // dropping it would leave none.
    if (admins->get_RecordCount() <= 1) throw drel::xConnectionError(drel::kErrNotAllowed, name);
  }
  rows->DeleteRecord();
  mSystem.Flush();
}

void LSRV_UserRegistry::ChangePassword(const String& name, const String& digest) {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a password is changed without the kernel lock");
  if (!IsDigest(digest)) throw drel::xConnectionError(drel::kErrWrongParameter);
  const smart_ptr<drel::lsql::I_Cursor> rows =
      mSystem.Select("SELECT RecID, password" LSRV_USER_WHERE, LSRV_SqlValues().Str(name), 2, 3, 2);
  if (!rows) throw drel::xConnectionError(drel::kErrNotCompleted);
  if (rows->get_RecordCount() == 0 || !rows->FirstRecord()) throw drel::xConnectionError(drel::kErrLoginFailed);
  // The new digest is put into the cursor's current record; UpdateRecord then has to write that
  // record before Flush commits it.
  rows->get_Field(String("password"))->get_Value(drel::kForChange)->put_String(digest);
  rows->UpdateRecord();
  mSystem.Flush();
}

// Sets the user's one row for this object type and object. The mask replaces the old flags instead
// of being added to them: 4 set over 3 gives 4. An empty object addresses the row whose
// object_name is NULL, which GetPrivilegeFlags applies to every object of that type.
void LSRV_UserRegistry::SetPrivilege(luint32 objectType, const String& user, const String& object, luint32 mask,
                                     bool option) {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a privilege is set without the kernel lock");
  const luint32 userRecID = GetUserRecID(user);
  // GetPrivilegeFlags strips the extension in the same way, so a privilege set here is found again
  // there.
  const String name = StripDatabaseExtension(object);
  LSRV_SqlValues where;
  where.ULong(userRecID).ULong(objectType);
  // The values must match the statement chosen below: two for the NULL form, three when a name is
  // compared.
  if (!name.isEmpty()) where.Str(name);
  const smart_ptr<drel::lsql::I_Cursor> rows = mSystem.Select(
      name.isEmpty() ? "SELECT RecID FROM sysprivilege WHERE sysuser_ptr = ? AND object_type = ?"
                       " AND object_name IS NULL"
                     : "SELECT RecID FROM sysprivilege WHERE sysuser_ptr = ? AND object_type = ?"
                       " AND lower(object_name) = lower(?)",
      where, 2, 3, 1);
  if (!rows) throw drel::xConnectionError(drel::kErrNotCompleted);
  const luint32 count = rows->get_RecordCount();
  // With several matching rows it is unclear which one to change, so nothing is written.
  if (count > 1) throw drel::xConnectionError(drel::kErrNotCompleted);
  // An existing row is kept even when the mask is 0, with its flags cleared; a missing row is
  // created only for a nonzero mask.
  if (count == 1) {
    if (!rows->FirstRecord()) throw drel::xConnectionError(drel::kErrNotCompleted);
    mSystem.Execute("UPDATE sysprivilege SET privilege_flag = ?, privilege_option = ? WHERE RecID = ?",
                    LSRV_SqlValues().ULong(mask).Bool(option).ULong(rows->get_Field(1)->get_Value()->get_ULong()));
  } else if (mask != 0) {
    // A new row hangs below the user's server row through parentobject_ptr. If the user has no
    // server row, this raises before anything is inserted.
    const luint32 parent = GetPrivilegeRowID(userRecID, kServerObject);
    LSRV_SqlValues row;
    row.ULong(userRecID).ULong(mask).Bool(option).ULong(objectType);
    // The name goes between object type and parent, following the column order; without it, the
    // first statement writes NULL there and takes five values instead of six.
    if (!name.isEmpty()) row.Str(name);
    row.ULong(parent);
    mSystem.Execute(name.isEmpty() ? "INSERT INTO sysprivilege (sysuser_ptr, privilege_flag, privilege_option,"
                                     " object_type, object_name, parentobject_ptr) VALUES (?, ?, ?, ?, NULL, ?)"
                                   : "INSERT INTO sysprivilege (sysuser_ptr, privilege_flag, privilege_option,"
                                     " object_type, object_name, parentobject_ptr) VALUES (?, ?, ?, ?, ?, ?)",
                    row);
  }
  mSystem.Flush();
}
