/*
 * Process-wide switches, log time stamps and the loading of the report library on demand. The
 * library handle and the last load error are shared state under one mutex. LoadLProjectDll has to
 * succeed before GetLProjectSymbol can find anything, and after a failure GetLProjectDllError
 * gives the reason.
 */
#include "LShared/Startup.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "LShared/Exceptions.h"
#include "LShared/Location.h"

int gDrelMallocUseMutex = 0;

namespace drel {

std::atomic<bool> gKernelInServerMode{false};
std::atomic<luint32> gWarningsMode{0};

void Init_LorandelDlls(bool /*interactive*/) { SetDefaultExtentions(); }

// Both forms are in UTC. The file name form avoids spaces and colons and adds the milliseconds.
String GetLogTimeStamp(bool fileNameForm) {
  using namespace std::chrono;
  const system_clock::time_point now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const int millis = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm;
  // The result goes into a local struct, so threads share no buffer.
  gmtime_r(&seconds, &tm);
  char buf[64];
  if (fileNameForm)
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d_%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  return String(buf);
}

namespace {

const char kReportLibrary[] = "libLReport.so";

std::mutex gReportMutex;     // guards the two below
void* gReportHandle = nullptr;
std::string gReportError;

// The folder this library was loaded from, with a trailing '/', or "" when unknown.
std::string OwnFolder() {
  Dl_info info;
  // dladdr names the module that contains the given address, here a function of this library.
  if (!dladdr(reinterpret_cast<void*>(&LoadLProjectDll), &info) || !info.dli_fname) return std::string();
  std::string dir = ExtractDirectoryFromPath(String(info.dli_fname)).ToUTF8();
  return dir.empty() ? std::string() : (dir.back() == '/' ? dir : dir + "/");
}

}  // namespace

// Takes the report library's own lock.
bool LoadLProjectDll() {
  std::lock_guard<std::mutex> lock(gReportMutex);
  // Once loaded, the handle is kept, and later calls return at once.
  if (gReportHandle) return true;
  const std::string own = OwnFolder();
  // The copy beside this library is preferred; the bare name below falls back on the loader's
  // search path. RTLD_GLOBAL offers the symbols to libraries loaded later.
  if (!own.empty()) gReportHandle = dlopen((own + kReportLibrary).c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!gReportHandle) gReportHandle = dlopen(kReportLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (gReportHandle) {
    gReportError.clear();
    return true;
  }
  // dlerror describes the latest failure, so the text is about the second attempt. It may be null.
  const char* reason = dlerror();
  gReportError = reason ? reason : "";
  return false;
}

// Takes the report library's own lock.
void* GetLProjectSymbol(const char* name) {
  std::lock_guard<std::mutex> lock(gReportMutex);
  return gReportHandle && name ? dlsym(gReportHandle, name) : nullptr;
}

// Takes the report library's own lock.
String GetLProjectDllError() {
  std::lock_guard<std::mutex> lock(gReportMutex);
  return String(gReportError);
}

}  // namespace drel
