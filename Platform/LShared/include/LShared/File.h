// Files at locations, and plain text log files.
//
// A file object is used by one thread at a time (the one running the command
// that made it); it takes no lock of its own. Errors are xOSFileError with the
// file's path as the first parameter and the system's reason as the second.
#pragma once
#include <string>
#include <string_view>

#include "LShared/Location.h"
#include "LShared/Unknown.h"

namespace drel {

// A file at a location.
class I_File : public I_Unknown {
 public:
  static const luint32 kIID = 1203;

  // The location the file works on (one reference held); an open file is closed first.
  virtual void put_Location(I_Location* location) = 0;
  // The location, or null until one is given.
  virtual smart_ptr<I_Location> get_Location() const = 0;

  // Opens the file for reading and writing, made empty: a missing file is created (mode 0666
  // less the umask), an existing one is cut to length 0 and keeps its mode. The position is 0.
  // Raises 0x59503 when it cannot be created, 0x59501 without a location.
  virtual void Create() = 0;
  // Opens an existing file (for reading and writing, or for reading only when writing is not
  // allowed). Raises 0x59502 when the file does not exist, 0x59505 when it cannot be opened,
  // 0x59501 without a location.
  virtual void Open() = 0;
  // Closes the file; closing a closed file does nothing.
  virtual void Close() = 0;
  virtual bool get_IsOpen() const = 0;

  // The length in bytes of the open file. Raises 0x59506 when the file is not open.
  virtual luint64 get_Length() const = 0;
  // Reads exactly n bytes from position into buffer; returns n. Raises 0x59506 when the file
  // is not open, cannot be read, or ends before n bytes.
  virtual luint32 Read(void* buffer, luint64 position, luint32 n) = 0;
  // Writes n bytes at position (the current position does not move); returns n.
  // Raises 0x59507 when the file is not open or the bytes cannot all be written.
  virtual luint32 Write(const void* buffer, luint64 position, luint32 n) = 0;
  // Writes n bytes at the current position and advances it; returns n. Raises as above.
  virtual luint32 Write(const void* buffer, luint32 n) = 0;

  // Closes the file and deletes it from the disk. A file that does not exist is not an error.
  // Raises 0x59508 when it cannot be deleted, 0x59501 without a location.
  virtual void ThrowOut() = 0;
};

// The plain file of this system over the POSIX calls. Closed on destruction.
class FileWin : public Unknown_Imp<I_File> {
 public:
  FileWin() = default;
  explicit FileWin(I_Location* location) : mLocation(location) {}
  ~FileWin() override;

  void* QueryInterface(luint32 iid) override;

  void put_Location(I_Location* location) override;
  smart_ptr<I_Location> get_Location() const override { return mLocation; }
  void Create() override;
  void Open() override;
  void Close() override;
  bool get_IsOpen() const override { return mFd >= 0; }
  luint64 get_Length() const override;
  luint32 Read(void* buffer, luint64 position, luint32 n) override;
  luint32 Write(const void* buffer, luint64 position, luint32 n) override;
  luint32 Write(const void* buffer, luint32 n) override;
  void ThrowOut() override;

 private:
  std::string NativePath() const;
  [[noreturn]] void Raise(luint32 code, int error) const;

  smart_ptr<I_Location> mLocation;
  int mFd = -1;
};

// Syncs the folder that holds the file at path (a POSIX path), so that a file made or
// renamed there is found there after a power loss too. Reports nothing: a failure leaves
// the file where the rename put it.
void SyncFolderOf(const std::string& path);

// The sync probe, a test-only hook: with LKERNEL_SYNC_PROBE naming a file in the environment
// of the process, each sync that the foundation and the kernel make (of a file, of a folder,
// SQLite's through the kernel's file systems, a flush's) appends one line to that file once
// the sync has returned: "<what> <file name> locked <0|1>", 1 when the calling thread held a
// lock that the query SetSyncProbeLocks gave answers for (the host's server and kernel
// locks). A file whose bytes a reply carries (PutFileData) is noted the same way once read,
// as "send <file name> locked <0|1>", and one whose bytes a request carries (GetFileData)
// once written, as "receive <file name> locked <0|1>"; a file the kernel copies byte by byte
// (a clone to another file system) once copied, as "copy <file name> locked <0|1>". Without
// the variable nothing of this runs but the look at it. Thread safe.
void NoteSync(const char* what, const std::string& path);
void SetSyncProbeLocks(bool (*held)());

// A new, closed file object for location; the caller holds the only reference.
smart_ptr<I_File> CreateFileA(I_Location* location);

// A text file that lines are appended to. Thread safe: each Write lands whole.
class I_LogFile : public I_Unknown {
 public:
  static const luint32 kIID = 1204;
  // Appends text as it stands (the caller puts in the line ends). Write failures are dropped:
  // a log never stops the work it records.
  virtual void Write(std::string_view text) = 0;
  // Writes out what is buffered.
  virtual void Flush() = 0;
  // Flushes and closes; later writes are dropped. The last release closes as well.
  virtual void Close() = 0;
};

// Opens the log file name (relative to the working folder unless absolute), created when
// missing; truncate = true empties an existing file, false appends to it. Up to bufferSize
// bytes are kept in memory before they are written (0: every Write goes out at once).
// Returns the log file (the caller holds the only reference), or null when it cannot be
// opened.
smart_ptr<I_LogFile> CreateLogFile(const String& name, luint32 bufferSize, bool truncate);

}  // namespace drel
