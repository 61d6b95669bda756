// LSRV_UserRegistry: the server's users, their password digests and their privileges,
// kept in sysuser and sysprivilege of the system database.
//
// A password is never stored, compared or logged as text: every operation takes its
// MD5 digest (32 lower-case hexadecimal characters, drel::GetMD5), stored digests are
// compared exactly, and AddUser and ChangePassword refuse anything that is not such a
// digest (xConnectionError 0x82520, no text). User names are stored as given; they and
// the object names of privileges are compared without regard to letter case (SQL
// lower() on both sides), because the privilege checks and GRANT/REVOKE pass them
// lower-cased. Names reach the system database only as bound values.
//
// Privileges: object type 0 the server, 1 a database, 2 a report project; a row with
// object_name NULL applies to every object of its type. Every user has one server row
// (type 0, object_name NULL), made by the trigger sysOnNewUser or the upgrade to
// schema version 3.
//
// Failures are xConnectionError: 0x82503 no such user / wrong digest, 0x82511 the user
// exists, 0x82512 the statement failed, 0x82520 not exactly one user of that name.
//
// Locks: CheckLogin and GetPrivilegeFlags require the server lock and the kernel lock of
// their caller, the others the kernel lock; each asserts what it requires (the request's
// locked part holds both; the server's wrappers in LSRV_Server state them to the analysis).
// Every change is flushed at once.
#pragma once
#include "Server/LSRV_Locks.h"

#include "ServerObjects/LSRV_SystemDatabase.h"

class LSRV_UserRegistry {
 public:
  // Object types of sysprivilege.object_type.
  enum { kServerObject = 0, kDatabaseObject = 1, kProjectObject = 2 };

  LSRV_UserRegistry(LSRV_SystemDatabase& system, LSRV_Lock& serverLock);

  // Whether the user is an administrator, when digest equals the stored one exactly.
  // Raises 0x82503 for an unknown user or a different digest.
  bool CheckLogin(const drel::String& name, const drel::String& digest);
  // The OR of privilege_flag over the user's rows of objectType whose object_name is NULL
  // or equal to object (its database extension removed); 0 when there are none.
  drel::luint32 GetPrivilegeFlags(drel::luint32 objectType, const drel::String& user, const drel::String& object);
  // RecID of the user's sysuser row; 0x82520 (with the name) unless exactly one matches.
  drel::luint32 GetUserRecID(const drel::String& name);
  // RecID of the user's first sysprivilege row of objectType; 0x82512 when none.
  drel::luint32 GetPrivilegeRowID(drel::luint32 userRecID, drel::luint16 objectType);
  // Adds the user (the trigger adds its server row). 0x82520 for a name that is not plain
  // or a digest that is not one, 0x82511 (with the name) when the user exists.
  void AddUser(const drel::String& name, const drel::String& digest, bool isAdmin);
  // Deletes the user's row (what becomes of its privilege rows is the kernel's link), for
  // the session logged in as actingLogin (empty: the server's own work), by the rules every
  // way of dropping a user obeys: 0x82518 with the name for the acting session's own login,
  // 0x8250F for the last administrator, 0x82503 with the name for an unknown user.
  void DropUser(const drel::String& name, const drel::String& actingLogin);
  // Stores the new digest. 0x82520 for a digest that is not one, 0x82503 for an unknown
  // user.
  void ChangePassword(const drel::String& name, const drel::String& digest);
  // Sets the user's mask and option on objectType / object (empty: every object of the
  // type): updates the matching row, or adds one under the user's server row when the mask
  // is not 0. 0x82520 for an unknown user, 0x82512 for more than one matching row.
  void SetPrivilege(drel::luint32 objectType, const drel::String& user, const drel::String& object,
                    drel::luint32 mask, bool option);

  // Whether text is an MD5 digest as stored: 32 lower-case hexadecimal characters.
  static bool IsDigest(const drel::String& text);

 private:
  LSRV_SystemDatabase& mSystem;
  LSRV_Lock& mServerLock;
};
