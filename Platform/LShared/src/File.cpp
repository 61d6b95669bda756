/*
 * Gives positioned and sequential file access over POSIX descriptors, plus buffered log files and
 * a helper that syncs a file's folder. A FileWin holds a location and at most one descriptor,
 * where -1 means closed; its failures are raised as xOSFileError, while the log files drop theirs.
 * NoteSync can append a line for each sync to a file named in the environment.
 */
#include "LShared/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "LShared/Exceptions.h"

namespace drel {

// ---- FileWin

FileWin::~FileWin() { Close(); }

void* FileWin::QueryInterface(luint32 iid) {
  static const InterfaceEntry table[] = {INTERFACE_ITEM(FileWin, I_File, I_File::kIID), INTERFACE_END};
  return InterfaceTableQueryInterface(this, table, iid);
}

// The open descriptor belongs to the old location, so it is closed before the location changes;
// the new one is not opened here.
void FileWin::put_Location(I_Location* location) {
  Close();
  mLocation = location;
}

std::string FileWin::NativePath() const {
  if (!mLocation) throw xOSFileError(kErrBadFileName, String());
  return mLocation->get_Path().ToUTF8();
}

// Does not return: the callers have no exit of their own after it and rely on the throw.
void FileWin::Raise(luint32 code, int error) const {
  throw xOSFileError(code, mLocation ? mLocation->get_Path() : String(), String(std::strerror(error)));
}

void FileWin::Create() {
  // Taken before Close, so that a missing location raises while the file that is open stays open.
  const std::string path = NativePath();
  Close();
  mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (mFd < 0) Raise(kErrFileNotCreated, errno);
}

void FileWin::Open() {
  const std::string path = NativePath();
  Close();
  mFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // Falls back to read-only when permissions or a read-only file system refuse writing. Open then
  // succeeds, and a later Write raises instead.
  if (mFd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (mFd < 0) Raise(errno == ENOENT ? kErrFileMissing : kErrFileNotOpened, errno);
}

void FileWin::Close() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

luint64 FileWin::get_Length() const {
  struct stat st;
  if (mFd < 0) Raise(kErrFileNotRead, EBADF);
  if (::fstat(mFd, &st) != 0) Raise(kErrFileNotRead, errno);
  return luint64(st.st_size);
}

// Reads exactly n bytes or raises; a short count is never returned. pread may deliver less than
// asked, so the loop goes on from position + done, and it leaves the descriptor's own offset
// alone.
luint32 FileWin::Read(void* buffer, luint64 position, luint32 n) {
  if (mFd < 0) Raise(kErrFileNotRead, EBADF);
  char* out = static_cast<char*>(buffer);
  luint32 done = 0;
  while (done < n) {
    ssize_t got = ::pread(mFd, out + done, n - done, off_t(position + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Raise(kErrFileNotRead, errno);
    if (got == 0) Raise(kErrFileNotRead, ENODATA);  // the file ends before n bytes
    done += luint32(got);
  }
  return n;
}

luint32 FileWin::Write(const void* buffer, luint64 position, luint32 n) {
  if (mFd < 0) Raise(kErrFileNotWritten, EBADF);
  const char* in = static_cast<const char*>(buffer);
  luint32 done = 0;
  while (done < n) {
    ssize_t put = ::pwrite(mFd, in + done, n - done, off_t(position + done));
    if (put < 0 && errno == EINTR) continue;
    // Zero bytes written counts as an I/O error, as otherwise the loop could spin without
    // progress. errno is only meaningful for a negative result.
    if (put <= 0) Raise(kErrFileNotWritten, put < 0 ? errno : EIO);
    done += luint32(put);
  }
  return n;
}

// Writes at the descriptor's own offset, which starts at 0 after Create or Open and advances only
// through this overload; the positioned Read and Write don't move it.
luint32 FileWin::Write(const void* buffer, luint32 n) {
  if (mFd < 0) Raise(kErrFileNotWritten, EBADF);
  const char* in = static_cast<const char*>(buffer);
  luint32 done = 0;
  while (done < n) {
    ssize_t put = ::write(mFd, in + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Raise(kErrFileNotWritten, put < 0 ? errno : EIO);
    done += luint32(put);
  }
  return n;
}

// Deletes the file after closing it. A file that is already gone counts as success.
void FileWin::ThrowOut() {
  const std::string path = NativePath();
  Close();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Raise(kErrFileNotDeleted, errno);
}

smart_ptr<I_File> CreateFileA(I_Location* location) { return new FileWin(location); }

// Syncs the folder so that a new, renamed or removed entry in it reaches the disk; syncing a file
// alone need not cover its name. "/data/x.db" gives "/data", "/x.db" gives "/" and "x.db" gives
// ".". A folder that can't be opened is passed over silently and not noted.
void SyncFolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
  NoteSync("folder", path);
}

namespace {

std::atomic<bool (*)()> gSyncProbeLocks{nullptr};

// The probe's file, read once; empty when there is no probe.
const std::string& SyncProbeFile() {
  // The environment is read on the first call only; changing the variable later has no effect.
  static const std::string file = [] {
    const char* named = std::getenv("LKERNEL_SYNC_PROBE");
    return std::string(named ? named : "");
  }();
  return file;
}

}  // namespace

void SetSyncProbeLocks(bool (*held)()) { gSyncProbeLocks.store(held); }

void NoteSync(const char* what, const std::string& path) {
  const std::string& file = SyncProbeFile();
  if (file.empty()) return;
  // Called before the mutex below is taken, so the callback never runs under it. Without a
  // callback the line says "locked 0".
  bool (*held)() = gSyncProbeLocks.load();
  const bool locked = held && held();
  const size_t slash = path.find_last_of('/');
  // Only the last component of the path is written: "folder" with "/data/x.db" gives "folder x.db
  // locked 0". An empty path is shown as "-".
  const std::string line = std::string(what) + " " + (path.empty() ? "-" : path.substr(slash == std::string::npos ? 0 : slash + 1)) +
                           " locked " + (locked ? "1" : "0") + "\n";
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

// ---- Log files

namespace {

// Gathers text in memory and writes it out when the buffer passes its limit, on Flush and on
// Close. The public methods take the mutex and WriteOut expects it held, since std::mutex can't be
// locked twice by one thread.
class LogFile : public Unknown_Imp<I_LogFile> {
 public:
  LogFile(int fd, luint32 bufferSize) : mFd(fd), mBufferSize(bufferSize) {}
  ~LogFile() override { Close(); }

  void* QueryInterface(luint32 iid) override {
    static const InterfaceEntry table[] = {INTERFACE_ITEM(LogFile, I_LogFile, I_LogFile::kIID), INTERFACE_END};
    return InterfaceTableQueryInterface(this, table, iid);
  }

  // Takes the log file's own lock.
  void Write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFd < 0) return;
    mBuffer.append(text.data(), text.size());
    // The limit is passed, not just reached: with a size of 0 every non-empty text goes out at
    // once.
    if (mBuffer.size() > mBufferSize) WriteOut();
  }
  // Takes the log file's own lock.
  void Flush() override {
    std::lock_guard<std::mutex> lock(mMutex);
    WriteOut();
  }
  // Takes the log file's own lock.
  void Close() override {
    std::lock_guard<std::mutex> lock(mMutex);
    WriteOut();
    if (mFd >= 0) ::close(mFd);
    // Makes a second Close harmless, such as the destructor's after an explicit one, and lets
    // later writes return early.
    mFd = -1;
  }

 private:
  // Requires mMutex. Failures are dropped (see I_LogFile::Write).
  void WriteOut() {
    size_t done = 0;
    while (mFd >= 0 && done < mBuffer.size()) {
      ssize_t put = ::write(mFd, mBuffer.data() + done, mBuffer.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      done += size_t(put);
    }
    // Also drops what could not be written, so a failing disk can't make the buffer grow without
    // end.
    mBuffer.clear();
  }

  std::mutex mMutex;  // guards everything below
  int mFd;
  const luint32 mBufferSize;
  std::string mBuffer;
};

}  // namespace

// Returns null when the file can't be opened, rather than raising. Without truncate, new text goes
// after what the file already holds.
smart_ptr<I_LogFile> CreateLogFile(const String& name, luint32 bufferSize, bool truncate) {
  const std::string path = name.ToUTF8();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0666);
  if (fd < 0) return nullptr;
  return new LogFile(fd, bufferSize);
}

}  // namespace drel
