/*
 * Corrects two settings as they are stored, so their getters return the adjusted value and not the
 * one given.
 */
#include "ServerObjects/LSRV_ServerSettings.h"

#include <string>

void LSRV_ServerSettings::put_CacheSize(drel::luint32 megabytes) {
  mCacheSize = megabytes > 1024 ? 1024 : megabytes == 0 ? 1 : megabytes;
}

void LSRV_ServerSettings::put_SystemBackupCatalog(const drel::String& s) {
  const std::string text = s.ToUTF8();
  mSystemBackupCatalog = (!text.empty() && text[0] == ';') ? drel::String() : s;
}
