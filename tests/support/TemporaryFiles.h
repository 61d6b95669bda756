// The temporary folder of the servers a test starts: a fresh folder that TMPDIR names while
// the object lives (the server's temporary files go there), removed afterwards, and the
// count of the server's temporary files ("LServer...") in it.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

class TemporaryFilesFolder {
 public:
  explicit TemporaryFilesFolder(const std::string& prefix)
      : mPath((std::filesystem::temp_directory_path() / (prefix + std::to_string(getpid()))).string()) {
    std::filesystem::remove_all(mPath);
    std::filesystem::create_directories(mPath);
    const char* previous = std::getenv("TMPDIR");
    mHadPrevious = previous != nullptr;
    if (previous) mPrevious = previous;
    setenv("TMPDIR", mPath.c_str(), 1);
  }
  ~TemporaryFilesFolder() {
    if (mHadPrevious)
      setenv("TMPDIR", mPrevious.c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  TemporaryFilesFolder(const TemporaryFilesFolder&) = delete;
  TemporaryFilesFolder& operator=(const TemporaryFilesFolder&) = delete;

  // The server's temporary files there now.
  int Count() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(mPath))
      if (entry.path().filename().string().rfind("LServer", 0) == 0) ++n;
    return n;
  }

 private:
  std::string mPath;
  std::string mPrevious;
  bool mHadPrevious = false;
};
