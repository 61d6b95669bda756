/*
 * Points a new FileWin at the location and has it delete the file.
 */
#include "Utilities/ScopeGuard.h"

#include "LShared/File.h"

void ThrowOutFileAt(drel::smart_ptr<drel::I_Location> location) {
  if (!location) return;
  drel::smart_ptr<drel::FileWin> file(new drel::FileWin());
  file->put_Location(location.get());
  file->ThrowOut();
}
