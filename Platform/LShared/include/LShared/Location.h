// Locations: where a database, a project, a catalog or a temporary file lives.
//
// A location names a place by its path; it does not hold the file open. Disk
// locations are the only kind here. Paths are UTF-8 text on the file system
// and String everywhere else; a relative path is relative to the process's
// working folder at the time it is used.
//
// Path helpers and the kernel's file extensions are here as well. The
// extensions are process-wide: change them (SetExtensions,
// SetDefaultExtentions) and read them only with the kernel lock held.
#pragma once
#include <cstddef>

#include "LShared/String.h"
#include "LShared/Unknown.h"

namespace drel {

class I_Disk_Location;

// A place on some storage, named by a path.
class I_Location : public I_Unknown {
 public:
  static const luint32 kIID = 1201;

  // The full path text as it was given (not made absolute).
  virtual String get_Path() const = 0;
  // The last component of the path ("" for "/").
  virtual String get_Name() const = 0;
  // Whether something (file or folder) exists at the path now.
  virtual bool get_Exists() const = 0;
  // Whether a folder exists at the path now.
  virtual bool get_IsFolder() const = 0;
  // A new location for the entry called name inside this one; the caller holds the only
  // reference. An empty name gives this location's path again. Raises xOSFileError 0x59501
  // when name is "." or "..", or holds '/' or a zero character, so that a name that came
  // from a client can never leave this folder.
  virtual smart_ptr<I_Location> get_ChildLocation(const String& name) const = 0;
};

// A location on the local disk. Thread safe: a location never changes once made.
class I_Disk_Location : public I_Location {
 public:
  static const luint32 kIID = 1202;

  // The application's folder: the process's working folder, which the server's
  // initialisation makes the folder of the host executable. A new location each call.
  static smart_ptr<I_Disk_Location> GetAppLocation();

  // Creates a new empty file in the temporary folder ($TMPDIR when it names a folder by an
  // absolute path, else /tmp) and returns its location; the caller holds the only reference
  // and deletes the file when done (FileWin::ThrowOut). The file is made with O_CREAT|O_EXCL
  // and mode 0600, its name is prefix followed by random characters: every call gives a file
  // that did not exist before. Thread safe. Raises xOSFileError 0x59501 for a prefix that
  // holds '/' or a zero character, 0x59503 when no file can be made.
  static smart_ptr<I_Disk_Location> GetTempFile(const String& prefix);
};

// A new disk location for path (kept as given); the caller holds the only reference. Nothing
// on the disk is touched.
smart_ptr<I_Disk_Location> CreateDiskLocation(const String& path);

// Creates the folder of location, with any missing parents (mode 0777 less the umask).
// A folder that exists already, or a null location, is not an error. Raises xOSFileError 0x59504 when the folder
// cannot be made or something that is not a folder stands in its place.
void CreateFolder(const I_Location* location);

// The last component of a path, taking both '/' and '\\' as separators (names sent by
// clients may carry either): "a/b/c.lrdb" -> "c.lrdb", "C:\\x\\y" -> "y", "dir/" -> "".
String ExtractNameFromFullPath(const String& path);

// The folder part of a local path ('/' only): "a/b/c" -> "a/b", "/c" -> "/", "c" -> "",
// "a//b" -> "a", "a/b/" -> "a/b".
String ExtractDirectoryFromPath(const String& path);
// The same into a buffer of capacity bytes, zero-terminated. When the folder part does not
// fit, out is left empty (never a cut path) and false is returned.
bool ExtractDirectoryFromPath(const char* path, char* out, std::size_t capacity);

// The kernel's file extensions, without the dot. Defaults: description (database) "lrdb",
// the other three empty.
extern String gDescriptionExt;
extern String gDataExt;
extern String gBlobExt;
extern String gIndexExt;

// Whether a database name needs the description extension appended: true when the
// description extension is not empty. Requires the kernel lock.
bool ExtRequired();
// Whether the last path component of name has an extension: a '.' after its first
// character that is followed by at least one character ("a.lrdb" yes; ".lrdb", "a.", "a" no).
bool HasExtension(const String& name);

// Sets the four extensions (description, data, BLOB, index). Requires the kernel lock.
void SetExtensions(const String& description, const String& data, const String& blob, const String& index);
// Restores the defaults above. Requires the kernel lock.
void SetDefaultExtentions();

}  // namespace drel
