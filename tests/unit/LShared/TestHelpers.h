// Helpers of the foundation's tests.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "LShared/Exceptions.h"

// A fresh private folder for one test, removed with everything in it afterwards.
class TestFolder {
 public:
  TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lshared_testXXXXXX").string();
    mPath = ::mkdtemp(&pattern[0]) ? pattern : std::string();
  }
  ~TestFolder() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  const std::string& path() const { return mPath; }
  std::string operator/(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// The code of the xException that action raises, 0 when it raises none.
template <class F>
drel::luint32 ErrorOf(F action) {
  try {
    action();
  } catch (const drel::xException& e) {
    return e.get_ErrorCode();
  }
  return 0;
}
