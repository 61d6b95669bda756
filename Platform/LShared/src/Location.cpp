/*
 * Handles paths on disk: location objects that name a file or folder, creation of temporary files
 * and folders, splitting of paths, and the file extensions in use. A DiskLocation is an immutable
 * path, so moving to a child makes a new object, and existence is asked of the file system on each
 * call. The extensions are process-wide globals without a lock.
 */
#include "LShared/Location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LShared/Exceptions.h"

namespace drel {

namespace {

String SystemReason(int error) { return String(std::strerror(error)); }

// A name is one component when it names an entry inside a folder and nothing else.
bool IsSingleComponent(const std::string& name) {
  // A zero byte is refused because system calls take the path as a C string and would stop there,
  // naming a different entry.
  return name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

class DiskLocation : public Unknown_Imp<I_Disk_Location> {
 public:
  explicit DiskLocation(std::string path) : mPath(std::move(path)) {}

  void* QueryInterface(luint32 iid) override {
    static const InterfaceEntry table[] = {INTERFACE_ITEM(DiskLocation, I_Location, I_Location::kIID),
                                           INTERFACE_ITEM(DiskLocation, I_Disk_Location, I_Disk_Location::kIID),
                                           INTERFACE_END};
    return InterfaceTableQueryInterface(this, table, iid);
  }

  String get_Path() const override { return String::FromUTF8(mPath); }
  String get_Name() const override { return ExtractNameFromFullPath(String::FromUTF8(mPath)); }
  bool get_Exists() const override {
    struct stat st;
    return ::stat(mPath.c_str(), &st) == 0;
  }
  bool get_IsFolder() const override {
    struct stat st;
    return ::stat(mPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // An empty name gives a new location for the same path. One slash joins the parts unless the
  // path already ends with one: "/" and "a" give "/a", "/d" and "a" give "/d/a". With an empty
  // path the child stands alone and is relative.
  smart_ptr<I_Location> get_ChildLocation(const String& name) const override {
    std::string child = name.ToUTF8();
    if (child.empty()) return new DiskLocation(mPath);
    if (!IsSingleComponent(child)) throw xOSFileError(kErrBadFileName, name);
    if (mPath.empty()) return new DiskLocation(child);
    return new DiskLocation(mPath.back() == '/' ? mPath + child : mPath + "/" + child);
  }

 private:
  const std::string mPath;
};

// TMPDIR counts only when it is an absolute path to an existing folder; otherwise "/tmp" is used.
// The result may point into the environment, so copy it rather than keep it.
const char* TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  struct stat st;
  if (dir && dir[0] == '/' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return "/tmp";
}

const char kDefaultDescriptionExt[] = "lrdb";

}  // namespace

// This is the working directory at the time of the call, not the folder of the executable; "."
// stands in when it can't be read.
smart_ptr<I_Disk_Location> I_Disk_Location::GetAppLocation() {
  std::string path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) path = buf;
  else path = ".";
  return new DiskLocation(path);
}

// Creates an empty file, not just a name, and leaves it on disk for the caller to delete. The
// prefix must not contain a slash, which would move the file to another folder.
smart_ptr<I_Disk_Location> I_Disk_Location::GetTempFile(const String& prefix) {
  std::string name = prefix.ToUTF8();
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    throw xOSFileError(kErrBadFileName, prefix);
  std::string folder = TempFolder();
  // mkostemp replaces the six X's in place, so after the call this string holds the real path.
  // Prefix "ab" in "/tmp" starts as "/tmp/abXXXXXX".
  std::string pattern = folder + (folder.back() == '/' ? "" : "/") + name + "XXXXXX";
  // mkstemp opens with O_CREAT|O_EXCL and mode 0600 and retries on a name already taken.
  int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
  if (fd < 0) throw xOSFileError(kErrFileNotCreated, String::FromUTF8(pattern), SystemReason(errno));
  ::close(fd);
  return new DiskLocation(pattern);
}

smart_ptr<I_Disk_Location> CreateDiskLocation(const String& path) { return new DiskLocation(path.ToUTF8()); }

// Creates the folder and its missing parents; a null location does nothing. "/a/b" makes "/a",
// then "/a/b".
void CreateFolder(const I_Location* location) {
  if (!location) return;
  const std::string path = location->get_Path().ToUTF8();
  // Each prefix ending before a '/', then the whole path.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    // EEXIST doesn't tell a folder from a file of that name; the stat after the loop settles it
    // for the whole path. That check also rejects an empty path, for which the loop never runs.
    if (::mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
    throw xOSFileError(kErrFolderNotCreated, location->get_Path(), SystemReason(errno));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw xOSFileError(kErrFolderNotCreated, location->get_Path(), SystemReason(ENOTDIR));
}

// Both slash and backslash separate here, unlike DirectoryOf, which knows only the slash. A path
// ending in a separator gives an empty name. The result is single-byte when the path was.
String ExtractNameFromFullPath(const String& path) {
  std::u16string p = path.ToUTF16();
  size_t pos = p.find_last_of(u"/\\");
  String name = pos == std::u16string::npos ? String(p) : String(p.substr(pos + 1));
  return path.get_IsSingleByte() ? name.AsSingleByte() : name;
}

namespace {
// Runs of slashes before the name are dropped, but the root is kept: "a//b" gives "a", "/b" gives
// "/", "/a/" gives "/a", and "b" gives an empty string.
std::string DirectoryOf(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) return std::string();
  size_t end = path.find_last_not_of('/', pos);
  return end == std::string::npos ? std::string("/") : path.substr(0, end + 1);
}
}  // namespace

String ExtractDirectoryFromPath(const String& path) {
  String dir = String::FromUTF8(DirectoryOf(path.ToUTF8()));
  return path.get_IsSingleByte() ? dir.AsSingleByte() : dir;
}

// The capacity includes the terminating zero, so "/a" needs 3. If the result doesn't fit, out
// holds an empty string and not a cut path; a null path counts as empty.
bool ExtractDirectoryFromPath(const char* path, char* out, std::size_t capacity) {
  if (!out || capacity == 0) return false;
  out[0] = '\0';
  std::string dir = DirectoryOf(path ? path : "");
  if (dir.size() + 1 > capacity) return false;
  std::memcpy(out, dir.c_str(), dir.size() + 1);
  return true;
}

String gDescriptionExt(kDefaultDescriptionExt);
String gDataExt;
String gBlobExt;
String gIndexExt;

// Depends on the description extension alone; the other three may be empty.
bool ExtRequired() { return !gDescriptionExt.isEmpty(); }

bool HasExtension(const String& name) {
  std::u16string last = ExtractNameFromFullPath(name).ToUTF16();
  // The search starts at the second character, so a leading dot doesn't count: ".profile" has no
  // extension and neither has "a.", but "a.b" has one.
  size_t dot = last.find(u'.', 1);
  return dot != std::u16string::npos && dot + 1 < last.size();
}

void SetExtensions(const String& description, const String& data, const String& blob, const String& index) {
  gDescriptionExt = description;
  gDataExt = data;
  gBlobExt = blob;
  gIndexExt = index;
}

void SetDefaultExtentions() { SetExtensions(String(kDefaultDescriptionExt), String(), String(), String()); }

}  // namespace drel
