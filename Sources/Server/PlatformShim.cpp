/*
 * Builds the log time stamp and the folder helpers on the C++ standard library and Linux's /proc,
 * reporting file errors through return values; the kernel calls are empty.
 */
#include "Server/PlatformShim.h"

#include <ctime>
#include <filesystem>
#include <system_error>

namespace lsrv_shim {

unsigned int gWarningsMode = 0;
bool gKernelInServerMode = false;

std::string GetLogTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  // Fills the caller's own struct, so threads share no static buffer.
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &parts);
  return text;
}

std::string GetAppFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link, the working directory stands in.
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

std::string ExtractDirectoryFromPath(const std::string& path) {
  // "logs/a.txt" gives "logs", and so does "logs/".
  return std::filesystem::path(path).parent_path().string();
}

bool CreateFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // This check alone decides: a plain file at the path gives false.
  return std::filesystem::is_directory(path, ec);
}

void LorandelInit_imp(unsigned int, const char*, const char*, const char*) {}
void LorandelInit2(int) {}
void LorandelShutDown() {}

bool LoadLProjectDll(std::string* errorText) {
  if (errorText) errorText->clear();
  return false;
}

const char* KernelVersionText() { return "0.0"; }

}  // namespace lsrv_shim
