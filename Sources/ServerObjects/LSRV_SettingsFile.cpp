/*
 * Passes a copied configuration and its list of changes from Keep to Write, which takes both out
 * in one locked step and then does the slow file work under the writers' turn alone.
 */
#include "ServerObjects/LSRV_SettingsFile.h"

#include "LNETW_Trace.h"

void LSRV_SettingsFile::Keep(const Util::L_Config& config, const std::string& section, const std::string& key) {
  // Copied before the lock is taken, so mKeptLock is held for a move and an append only.
  std::unique_ptr<Util::L_Config> copy = config.Copy();
  LSRV_Guard kept(mKeptLock);
  mNewest = std::move(copy);
  mChanges.push_back(Change{section, key});
}

void LSRV_SettingsFile::Write() {
  LSRV_Guard turn(mTurn);
  std::unique_ptr<Util::L_Config> config;
  std::vector<Change> changes;
  {
    LSRV_Guard kept(mKeptLock);
    config = std::move(mNewest);
    changes.swap(mChanges);
  }
  if (!config) return;
  config->Load();
  for (const Change& change : changes) config->PutInOrder(change.section);
  if (config->Save()) return;
  for (const Change& change : changes)
    drel::wire::LogLine(LM_WARNING, "WARNING: the configuration file '%s' could not be written: %s changed in memory only",
                        drel::wire::LogText(config->get_FileName()).c_str(), drel::wire::LogText(change.key).c_str());
}
