// A fresh private folder for one test, removed with everything in it afterwards.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TempFolder {
 public:
  explicit TempFolder(const char* prefix = "lserver_test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    mPath = ::mkdtemp(&pattern[0]) ? pattern : std::string();
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return mPath; }
  std::string operator/(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// Points TMPDIR at dir for the life of the object (the server's and the kernel's temporary
// files then land there), and then puts back what it was, set or not, however the test ends.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    mHadOld = old != nullptr;
    if (old) mOld = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (mHadOld)
      ::setenv("TMPDIR", mOld.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;

 private:
  bool mHadOld = false;
  std::string mOld;
};
