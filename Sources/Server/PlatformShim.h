// Temporary stand-ins for foundation and kernel calls that the platform
// libraries do not offer yet. Each is replaced by the platform's own call
// (drel::GetLogTimeStamp, drel::I_Disk_Location::GetAppLocation,
// drel::LorandelInit_imp, ...) when that lands, and this file goes away.
#pragma once
#include <string>

namespace lsrv_shim {

// A time stamp that sorts by time and is valid in file names.
std::string GetLogTimeStamp();
// The folder of the running executable.
std::string GetAppFolder();
// The folder part of a path ("" when it has none).
std::string ExtractDirectoryFromPath(const std::string& path);
// Creates the folder (and its parents); true when it exists afterwards.
bool CreateFolder(const std::string& path);
// Bit 0: the kernel and foundation report warnings.
extern unsigned int gWarningsMode;
extern bool gKernelInServerMode;

// Kernel start and shutdown.
void LorandelInit_imp(unsigned int cacheBytes, const char*, const char*, const char*);
void LorandelInit2(int);
void LorandelShutDown();
// The report-project facility: false, with no error text, until the library exists.
bool LoadLProjectDll(std::string* errorText);
const char* KernelVersionText();

}  // namespace lsrv_shim
