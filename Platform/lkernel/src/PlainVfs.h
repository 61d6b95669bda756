// The VFS "lkplain": the default VFS of SQLite for the kernel's connections to a plain
// (unencrypted) database file, with one change: the read locks of the WAL are kept. Every
// file SQLite opens through it (the database, its log and journal, temporary files) is
// wrapped, so that the sync probe names each sync's file (LShared/File.h, NoteSync).
//
// In WAL mode a read transaction takes a shared lock on one of the read-mark slots of the
// file's WAL index as it begins and lets it go as it ends: two fcntl calls, which for a
// lookup of one row by its key cost about a third as much as the lookup itself. A file's
// transactions run one after another on the kernel's connection, and the next one mostly
// takes the same slot again; so when SQLite lets a slot's shared lock go the VFS keeps it,
// and hands it back without a system call when SQLite takes that slot again.
//
// A kept lock holds no snapshot (SQLite knows it as let go), only the slot, which others
// need exclusively: to move the slot's mark, to copy the log into the file (slot 0), to
// begin the log afresh. So every kept lock of a file is let go for real before any other
// lock of its WAL index is taken or let go by any of the VFS's connections to that file,
// when a connection unmaps the index or closes, and while another connection of the process
// checkpoints the file (ReadLocksLetGo, which the checkpointer holds). Another process's
// connection sees a kept lock as a reader that is there for a while.
#pragma once
#include <string>

namespace drel {
namespace kernel {

// The log's length, in pages, at which a commit hands the file to the checkpointer to fold
// the log in (SQLite's own automatic threshold), and at which the checkpointer empties a log
// it folded in whole (EmptyFoldedLog). A kernel connection never begins a log afresh itself
// (the VFS answers the lock for it as busy): its commits add their frames after the folded
// ones, and need no new header, which SQLite would sync within the commit.
const int kLogFoldPages = 1000;

// Registers the VFS (once) and returns its name.
const char* PlainVfsName();


// While it lives, the kept read locks of the file at path are let go and none is kept, so
// that another connection (the checkpointer's) can take any slot. Any thread.
class ReadLocksLetGo {
 public:
  explicit ReadLocksLetGo(const std::string& path);
  ~ReadLocksLetGo();
  ReadLocksLetGo(const ReadLocksLetGo&) = delete;
  ReadLocksLetGo& operator=(const ReadLocksLetGo&) = delete;

 private:
  struct PlainNode* mNode = nullptr;
};

}  // namespace kernel
}  // namespace drel
