// The temporary folder of the servers a test starts: a fresh folder that TMPDIR names while
// the object lives (the server's temporary files go there), removed afterwards, and the
// count of the server's temporary files ("LServer...") in it.
#pragma once
#include <filesystem>
#include <string>

#include "TempFolder.h"

class TemporaryFilesFolder {
 public:
  explicit TemporaryFilesFolder(const std::string& prefix) : mFolder(prefix.c_str()), mTmpDir(mFolder.path()) {}

  // The server's temporary files there now.
  int Count() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(mFolder.path()))
      if (entry.path().filename().string().rfind("LServer", 0) == 0) ++n;
    return n;
  }

 private:
  TempFolder mFolder;
  ScopedTmpDir mTmpDir;
};
