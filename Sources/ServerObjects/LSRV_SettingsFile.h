// LSRV_SettingsFile: the write-back of the settings changed at run time into the
// configuration file ("<name>.ini"), with the server and kernel locks let go.
//
// A change is kept under the server lock (Keep: a copy of the configuration held in
// memory, the change made) and written after the locks, before the reply of the request
// that made it (Write). Writers take turns: each writes the newest copy kept until its
// turn, which holds every change before it, so that a change never overwrites a later one;
// a writer that finds nothing kept has had its change written by the writer before it,
// whose write had ended when its turn came.
//
// Locks: the kept copy has a lock of its own, the innermost (Keep takes it under the
// server lock); the writers' turn is a lock held across the file's read and write, taken
// with neither the server nor the kernel lock held, before the kept copy's lock.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "Server/LSRV_Locks.h"
#include "Server/L_Config.h"

class LSRV_SettingsFile {
 public:
  // Keeps a copy of config, in which key of section was just set, as the newest to write.
  // Takes the kept copy's lock.
  void Keep(const Util::L_Config& config, const std::string& section, const std::string& key) LSRV_EXCLUDES(mKeptLock);
  // Waits for its turn, then writes the newest copy kept into its file: the file is read
  // into it again (the sections it holds keep their content as in memory, earlier changes
  // included; the sections of the changes stay in it when the file lacks them) and written
  // whole (through a temporary file, synced, and a rename). A file that cannot be read
  // again or written keeps the changes in memory only, with a warning line naming each.
  // Call it with neither the server nor the kernel lock held.
  void Write() LSRV_EXCLUDES(mTurn, mKeptLock);

 private:
  struct Change {
    std::string section;
    std::string key;
  };

  // Held across a write, so that writes take turns.
  LSRV_Lock mTurn;
  LSRV_Lock mKeptLock;
  std::unique_ptr<Util::L_Config> mNewest LSRV_GUARDED_BY(mKeptLock);
  // The changes made since the copy written last.
  std::vector<Change> mChanges LSRV_GUARDED_BY(mKeptLock);
};
