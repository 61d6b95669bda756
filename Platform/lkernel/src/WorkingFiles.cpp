// The files beside a database file: SQLite's own (its log, shared-memory index and
// journals), the kernel's working files, in which a Create, a rewrite (Encrypt, Decrypt,
// ChangeEncryptionKey), a load or a clone makes a whole new file before it takes its place,
// and the mark of a new database not yet registered (Kernel.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "DeferredSyncs.h"
#include "Internal.h"
#include "LShared/File.h"

namespace drel {
namespace kernel {

namespace {

// A working file is "<database file>.<kind><n>", n from 1.
const char* const kWorkingKinds[] = {"rekey", "load", "clone", "create"};
// The mark of a new database: "<database file>.new1".
const char* const kMarkSuffix = ".new1";
// SQLite's files beside a file F: F-wal, F-shm, F-journal, and its super-journals F-mj<hex>.
const char* const kSqliteSuffixes[] = {"-wal", "-shm", "-journal"};
const int kMostWorkingFiles = 1000;

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The length of the lower-case file name without SQLite's suffix; the whole length when it
// has none.
size_t WithoutSqliteSuffix(const std::string& lower) {
  for (const char* suffix : kSqliteSuffixes)
    if (EndsWith(lower, suffix)) return lower.size() - std::strlen(suffix);
  const size_t mj = lower.rfind("-mj");
  if (mj != std::string::npos && mj + 3 < lower.size() &&
      lower.find_first_not_of("0123456789abcdef", mj + 3) == std::string::npos)
    return mj;
  return lower.size();
}

// Whether the first end characters of the lower-case name are a working file's name: a
// database file's name, then ".<kind><n>". The database file's name ends at *base.
bool IsWorkingName(const std::string& lower, size_t end, size_t* base) {
  size_t digits = end;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(lower[digits - 1]))) --digits;
  if (digits == end) return false;
  for (const char* kind : kWorkingKinds) {
    const size_t n = std::strlen(kind);
    if (digits < n + 2 || lower.compare(digits - n, n, kind) != 0 || lower[digits - n - 1] != '.') continue;
    if (base) *base = digits - n - 1;
    return true;
  }
  return false;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Deletes the entries of folder whose names match, with SQLite's files beside them.
template <class Match>
void RemoveMatching(const std::string& folder, Match match) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (match(name)) doomed.push_back(folder + "/" + name);
  }
  ::closedir(dir);
  for (const std::string& path : doomed) ::unlink(path.c_str());
}

}  // namespace

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsCompanionFileName(const std::string& fileName) {
  const std::string lower = Lower(fileName);
  const size_t end = WithoutSqliteSuffix(lower);
  return end < lower.size() || IsWorkingName(lower, end, nullptr) ||
         (lower.size() > std::strlen(kMarkSuffix) && EndsWith(lower, kMarkSuffix));
}

std::string NewWorkingFile(const std::string& file, const char* kind) {
  for (int n = 1; n <= kMostWorkingFiles; ++n) {
    const std::string path = file + "." + kind + std::to_string(n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw xOSFileError(kErrFileNotCreated, String::FromUTF8(FileNameOf(path)), String::FromUTF8(std::strerror(errno)));
    }
    ::close(fd);
    // A log or journal of that name is a leftover of a killed process: the new file must not
    // be read with it.
    for (const char* suffix : kSqliteSuffixes) ::unlink((path + suffix).c_str());
    return path;
  }
  throw xOSFileError(kErrFileNotCreated, String::FromUTF8(FileNameOf(file)), String("no working file name is free beside it"));
}

void RemoveWorkingFile(const std::string& path) {
  if (path.empty()) return;
  ::unlink(path.c_str());
  for (const char* suffix : kSqliteSuffixes) ::unlink((path + suffix).c_str());
}

namespace {

void RemoveLogsOf(const std::string& file) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((file + suffix).c_str());
}

}  // namespace

bool TakePlaceOf(const std::string& aside, const std::string& file) {
  FileReplacement replacement;
  RemoveLogsOf(file);
  return ::rename(aside.c_str(), file.c_str()) == 0;
}

bool TakePlaceOfUnfolded(const std::string& aside, const std::string& file) {
  FileReplacement replacement;
  if (::rename(aside.c_str(), file.c_str()) != 0) return false;
  RemoveLogsOf(file);
  return true;
}

void RemoveWorkingFilesOf(const std::string& file) {
  const std::string own = FileNameOf(file);
  if (own.empty()) return;
  RemoveMatching(FolderOf(file), [&own](const std::string& name) {
    if (name.size() <= own.size() || name.compare(0, own.size(), own) != 0) return false;
    const std::string lower = Lower(name);
    size_t base = 0;
    return IsWorkingName(lower, WithoutSqliteSuffix(lower), &base) && base == own.size();
  });
}

namespace {

// The working files of the live DeferredSyncs scopes, by device and inode. Changed under the
// kernel lock, read by the VFSs on any thread (the checkpointer's too).
std::mutex gDeferredLock;
std::vector<std::pair<dev_t, ino_t>> gDeferred;
std::atomic<int> gDeferredCount{0};

}  // namespace

DeferredSyncs::DeferredSyncs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  mFile = std::pair<dev_t, ino_t>(st.st_dev, st.st_ino);
  std::lock_guard<std::mutex> guard(gDeferredLock);
  gDeferred.push_back(mFile);
  ++gDeferredCount;
  mHeld = true;
}

DeferredSyncs::~DeferredSyncs() {
  if (!mHeld) return;
  std::lock_guard<std::mutex> guard(gDeferredLock);
  gDeferred.erase(std::find(gDeferred.begin(), gDeferred.end(), mFile));
  --gDeferredCount;
}

bool SyncsDeferredFor(const char* name) {
  if (!name || gDeferredCount.load() == 0) return false;
  // A journal or a log is told by the file it serves. Called inside SQLite: nothing is
  // allocated, and a name too long to look at keeps its syncs.
  char file[PATH_MAX];
  size_t n = std::strlen(name);
  if (n >= sizeof file) return false;
  for (const char* suffix : {"-journal", "-wal"}) {
    const size_t tail = std::strlen(suffix);
    if (n > tail && std::strcmp(name + n - tail, suffix) == 0) n -= tail;
  }
  std::memcpy(file, name, n);
  file[n] = '\0';
  struct stat st;
  if (::stat(file, &st) != 0) return false;
  const std::pair<dev_t, ino_t> key(st.st_dev, st.st_ino);
  std::lock_guard<std::mutex> guard(gDeferredLock);
  return std::find(gDeferred.begin(), gDeferred.end(), key) != gDeferred.end();
}

}  // namespace kernel

bool IsCompanionFile(const String& location) {
  const std::string path = kernel::KernelFilePath(location);
  return kernel::IsCompanionFileName(kernel::FileNameOf(path));
}

void RefuseCompanionFile(const String& location) {
  if (IsCompanionFile(location)) throw xOSFileError(kErrBadFileName, ExtractNameFromFullPath(location));
}

void RequireNewDatabaseFile(const String& location) {
  const std::string path = kernel::KernelFilePath(location);
  if (path.empty()) throw xDBError(kErrFileMissing, String("(no location)"));
  RefuseCompanionFile(location);
  if (kernel::Lexists(path)) throw xDBError(kErrFolderNotCreated, ExtractNameFromFullPath(location));
  for (const char* suffix : kernel::kSqliteSuffixes)
    if (kernel::Lexists(path + suffix)) throw xDBError(kErrFolderNotCreated, ExtractNameFromFullPath(location));
}

std::string MarkNewDatabaseFile(const String& location, const String& name) {
  const std::string mark = kernel::KernelFilePath(location) + kernel::kMarkSuffix;
  const std::string text = name.ToUTF8();
  // Made exclusively: a mark that is there is another new database's of the same file.
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) throw xDBError(kErrFolderNotCreated, ExtractNameFromFullPath(location));
  bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  int error = errno;
  if (fd >= 0 && ::close(fd) != 0) written = false;
  // The sync waits where the host lets it (its locks let go); the mark is this call's own.
  if (written)
    kernel::RunSync([&] {
      written = kernel::SyncFileAt(mark);
      error = errno;
      if (written) SyncFolderOf(mark);
    });
  if (!written) {
    ::unlink(mark.c_str());
    throw xOSFileError(kErrFileNotCreated, String::FromUTF8(kernel::FileNameOf(mark)), String::FromUTF8(std::strerror(error)));
  }
  return mark;
}

void UnmarkNewDatabaseFile(const std::string& mark) {
  if (mark.empty()) return;
  ::unlink(mark.c_str());
  kernel::RunSync([&] { SyncFolderOf(mark); });
}

namespace {
std::atomic<void (*)(const std::function<void()>&)> gSyncRunner{nullptr};
}  // namespace

void SetSyncRunner(void (*runner)(const std::function<void()>& sync)) { gSyncRunner.store(runner); }

void RunThroughSyncRunner(const std::function<void()>& sync) { kernel::RunSync(sync); }

namespace kernel {

void RunSync(const std::function<void()>& sync) {
  if (void (*runner)(const std::function<void()>&) = gSyncRunner.load())
    runner(sync);
  else
    sync();
}

bool SyncFileAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  if (synced) NoteSync("file", path);
  return synced;
}

void SyncBeforeRename(const std::string& path, const String& name, const std::function<void()>& before) {
  bool synced = false;
  int error = 0;
  RunSync([&] {
    if (before) before();
    synced = SyncFileAt(path);
    error = errno;
  });
  if (!synced) throw xOSFileError(kErrFileNotWritten, name, String::FromUTF8(std::strerror(error)));
}

void SyncWorkingFile(const std::string& aside, const String& name, const std::function<void()>& before) {
  try {
    SyncBeforeRename(aside, name, before);
  } catch (...) {
    RemoveWorkingFile(aside);
    throw;
  }
}

}  // namespace kernel

void DropMarkedDatabaseFile(const std::string& mark) {
  if (mark.empty()) return;
  kernel::RemoveDatabaseFiles(mark.substr(0, mark.size() - std::strlen(kernel::kMarkSuffix)));
  UnmarkNewDatabaseFile(mark);
}

void ResolveNewDatabaseMarks(const String& folder, const std::function<bool(const String& name)>& registered) {
  const std::string path = folder.ToUTF8();
  DIR* dir = path.empty() ? nullptr : ::opendir(path.c_str());
  if (!dir) return;
  std::vector<std::string> marks;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > std::strlen(kernel::kMarkSuffix) && kernel::EndsWith(name, kernel::kMarkSuffix))
      marks.push_back(path + "/" + name);
  }
  ::closedir(dir);
  for (const std::string& mark : marks) {
    std::string name;
    if (FILE* f = std::fopen(mark.c_str(), "rb")) {
      char buffer[1024];
      const size_t n = std::fread(buffer, 1, sizeof buffer, f);
      std::fclose(f);
      name.assign(buffer, n);
    }
    if (!name.empty() && registered(String::FromUTF8(name))) UnmarkNewDatabaseFile(mark);
    else DropMarkedDatabaseFile(mark);
  }
}

void RemoveWorkingFiles(const String& folder) {
  const std::string path = folder.ToUTF8();
  if (path.empty()) return;
  kernel::RemoveMatching(path, [](const std::string& name) {
    const std::string lower = kernel::Lower(name);
    return kernel::IsWorkingName(lower, kernel::WithoutSqliteSuffix(lower), nullptr);
  });
}

}  // namespace drel
