// What lies in a server's folders, read the way a test checks it: a file's bytes, and the
// files below a folder that hold a text.
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace folderfiles {

// The bytes of the file at path (empty when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names of the files below folder whose names start with prefix that hold text (as
// bytes).
inline std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text,
                                             const std::string& prefix = std::string()) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.rfind(prefix, 0) == 0 && ReadFile(entry.path().string()).find(text) != std::string::npos)
      out.push_back(name);
  }
  return out;
}

}  // namespace folderfiles
