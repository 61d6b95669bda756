// A VFS of the kernel's over SQLite's own: everything but the opening of a file goes to the
// VFS below as it is.
#pragma once
#include <sqlite3.h>

namespace drel {
namespace kernel {

// Fills vfs as a VFS named name over real whose files are real's behind `offset` bytes of
// the VFS's own, opened by open. real is kept in vfs.pAppData.
void ForwardingVfs(sqlite3_vfs& vfs, sqlite3_vfs* real, const char* name, int offset,
                   int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*));

}  // namespace kernel
}  // namespace drel
