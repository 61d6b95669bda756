// The privilege masks: what the bits of a user's mask on the server, a database or a report
// project stand for, as GRANT and REVOKE set them, the system database keeps them and
// I_ClientHandler::CheckPrivilege is asked for them. This is the one list of them: the
// kernel, the server and the command tables' generator (stubgen.py reads kPrivilegeRights
// from this file) take them from here.
#pragma once
#include "LShared/Types.h"

namespace drel {

// The object type of a privilege row: GRANT ... ON SERVER, ON DATABASE name, ON PROJECT name.
enum : luint32 { kPrivilegeOnServer = 0, kPrivilegeOnDatabase = 1, kPrivilegeOnProject = 2 };

// The bits of a database mask. The four record rights are what the kernel asks before it
// reads or changes records for a client; kPrivOpenOnly opens a database without any of
// them; Open needs any bit of kPrivOpen ("READ/WRITE DATABASE" when it has none).
enum : luint32 {
  kPrivRead = 0x1,
  kPrivInsert = 0x2,
  kPrivUpdate = 0x4,
  kPrivDelete = 0x8,
  kPrivRecords = kPrivRead | kPrivInsert | kPrivUpdate | kPrivDelete,
  kPrivOpenOnly = 0x10,
  kPrivOpen = kPrivRecords | kPrivOpenOnly,
};

// A project's one right, "ACCESS PROJECT": a project's documents are read and changed with it.
const luint32 kPrivAccessProject = 0x1;

// Every bit: GRANT ALL, and the rows of an administrator.
const luint32 kPrivAll = 0xFFFFFFFFu;

// The record rights with the word a refusal (0x82519) names, in the order they are asked.
struct PrivilegeRight {
  luint32 mask;
  const char* word;
};
const PrivilegeRight kPrivilegeRights[] = {
    {kPrivRead, "READ"},
    {kPrivInsert, "INSERT"},
    {kPrivUpdate, "UPDATE"},
    {kPrivDelete, "DELETE"},
};

// The word a refusal of mask names: that of its last record right (a mask of several rights
// is asked as one question, any of which will do); "READ" for a mask of none.
inline const char* PrivilegeWord(luint32 mask) {
  const char* word = kPrivilegeRights[0].word;
  for (const PrivilegeRight& right : kPrivilegeRights)
    if (mask & right.mask) word = right.word;
  return word;
}

}  // namespace drel
