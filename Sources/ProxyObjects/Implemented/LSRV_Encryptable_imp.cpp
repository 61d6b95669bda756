/*
 * Serves the encryption commands of a database, table or field part, and passes codes outside its
 * own table to the generated stub. A command that rewrites the file is refused while others share
 * it, derives its keys with the global locks let go, is checked for sharing again, and only then
 * reaches the kernel. The part remembers the data key and structure key last used, because
 * deriving one can need the other. Those members change after the kernel call has succeeded, so a
 * failed rewrite leaves the earlier keys in place.
 */
#include "ProxyObjects/Implemented/LSRV_Encryptable_imp.h"

#include <ace/Log_Msg.h>

#include "LNETW_Codecs.h"
#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "Server/LSRV_Locks.h"
#include "lkernel/Kernel.h"

namespace {

// Consumes one key from the request, so the order of calls must match the order on the wire: the
// change commands read the old key first, then the new one.
drel::smart_ptr<drel::EncryptionKey> ReadKey(drel::I_PacketRcv* request) {
  drel::smart_ptr<drel::EncryptionKey> key;
  drel::GetEncryptionKey(request, key);
  return key;
}

}  // namespace

// The third value does two jobs: it makes ExecuteCommand refuse a shared database, and it is what
// RewritesFile reports. Rows without it leave the check at its default, and their handlers do not
// rewrite the file.
const LSRV_Encryptable_imp::OwnCommand LSRV_Encryptable_imp::kOwnCommands[] = {
    {0x6BBD54CC, &LSRV_Encryptable_imp::ChangeEncryptionKey, kRefusedWhileShared},
    {0x2F863894, &LSRV_Encryptable_imp::ChangeStructureEncryptionKey, kRefusedWhileShared},
    {0xD89FE4DA, &LSRV_Encryptable_imp::Encrypt, kRefusedWhileShared},
    {0x60D95C2C, &LSRV_Encryptable_imp::Decrypt, kRefusedWhileShared},
    {0x7722B028, &LSRV_Encryptable_imp::EncryptStructure, kRefusedWhileShared},
    {0xB24E4C88, &LSRV_Encryptable_imp::DecryptStructure, kRefusedWhileShared},
    {0xC002FC50, &LSRV_Encryptable_imp::UseStructureEncryptionKey},
    {0xA50E56AA, &LSRV_Encryptable_imp::UseEncryptionKey},
    {0xFA6B2990, &LSRV_Encryptable_imp::VerifyEncryptionKey},
    {0x17FAEEFE, &LSRV_Encryptable_imp::VerifyStructureEncryptionKey},
};

bool LSRV_Encryptable_imp::RewritesFile(drel::luint32 code) {
  const OwnCommand* row = FindOwnCommand(kOwnCommands, code);
  return row && row->check == kRefusedWhileShared;
}

bool LSRV_Encryptable_imp::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  // With no kernel object even the codes of the own table count as not handled, so the handlers
  // may use mKernel without a test.
  if (!mKernel) return false;
  const drel::luint32 code = request->get_MethodCode();
  if (const OwnCommand* row = FindOwnCommand(kOwnCommands, code)) {
    LSRV_RequireKernelLock();
    Dispatch(code, [&] {
      // Refuses before the handler reads a key or starts a derivation; the handler repeats the
      // check after the locks were let go.
      if (row->check == kRefusedWhileShared) RefuseWhileShared();
      (this->*row->run)(request, reply);
      // Opened last, so a handler that raises leaves no OK reply behind. The handlers write
      // nothing to the reply themselves.
      drel::InitOkReply(request, reply);
    });
    return true;
  }
  return drel::LSRV_Gen_Encryptable::ExecuteCommand(request, reply);
}

void LSRV_Encryptable_imp::RefuseWhileShared() const {
  LSRV_RequireKernelLock();
  // The rewriting handlers use mContext directly after this check, so a part without an owner
  // database has to raise here.
  if (!mContext) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, drel::String());
  mContext->RequireSoleOpenUse();
}

// Callers keep the result in a local until their kernel call is over, although they do not pass it
// on. A null key and an empty key both count as no key, and when neither key is usable the locks
// are not let go at all.
drel::smart_ptr<drel::I_Unknown> LSRV_DeriveKeyAhead(LSRV_ObjectSession* session, const drel::String& location,
                                                     const drel::smart_ptr<drel::EncryptionKey>& key, bool fresh,
                                                     const drel::smart_ptr<drel::EncryptionKey>& structureKey) {
  const bool hasKey = key && !key->get_IsEmpty(), hasStructureKey = structureKey && !structureKey->get_IsEmpty();
  if (!hasKey && !hasStructureKey) return nullptr;
  drel::smart_ptr<drel::I_Unknown> derived;
  // Other sessions' requests can run during this call, so whatever the caller checked about shared
  // state beforehand may no longer hold when it returns.
  session->RunWithoutGlobalLocks([&] {
    derived = fresh ? drel::PrepareNewEncryptionKey(key.get(), structureKey.get())
                    : drel::PrepareEncryptionKey(location, key.get(), structureKey.get());
  });
  return derived;
}

// Finds the database by asking the served object to be a database, then a table, then a field
// whose table leads to it. Null means nothing was derived ahead, which callers accept without an
// error.
drel::smart_ptr<drel::I_Unknown> LSRV_Encryptable_imp::DeriveAhead(const drel::smart_ptr<drel::EncryptionKey>& key,
                                                                   bool fresh,
                                                                   const drel::smart_ptr<drel::EncryptionKey>& structureKey) const {
  // The file is the database's, also for a table's or field's part.
  drel::smart_ptr<drel::I_Database> database = drel::QueryInterfaceCast<drel::I_Database>(mKernel);
  if (!database)
    if (drel::smart_ptr<drel::I_Table> table = drel::QueryInterfaceCast<drel::I_Table>(mKernel)) database = table->get_Database();
  if (!database)
    if (drel::smart_ptr<drel::I_Field> field = drel::QueryInterfaceCast<drel::I_Field>(mKernel))
      if (drel::smart_ptr<drel::I_Table> table = field->get_Table()) database = table->get_Database();
  LSRV_Remote_Cmd_Target* object = mContext;
  // A fresh key needs no existing file, so only the other case insists on a database for its
  // location. Without a context there is no session to let the locks go.
  if (!object || (!fresh && !database)) return nullptr;
  return LSRV_DeriveKeyAhead(object->get_Session(), database ? database->get_LocationPath() : drel::String(), key, fresh,
                             structureKey);
}

void LSRV_Encryptable_imp::Notice(const char* command) const {
  drel::wire::LogLine(LM_NOTICE, mConnection->get_UID(), "I_Encryptable ' ' %s.", command);
}

void LSRV_Encryptable_imp::ChangeEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*) {
  const drel::smart_ptr<drel::EncryptionKey> oldKey = ReadKey(request), newKey = ReadKey(request);
  Notice("ChangeEncryptionKey");
  // A new data key of a file with a structure key keeps the file's salt; otherwise it takes
  // a fresh one.
  const bool keepsSalt = mKernel->get_IsStructureEncrypted();
  // For a file with an encrypted structure keepsSalt is true, so fresh is false and the new key is
  // prepared from the file's location like the old one; otherwise fresh is true. The two
  // derivations let the locks go separately.
  const drel::smart_ptr<drel::I_Unknown> derivedOld = DeriveAhead(oldKey, false),
                                         derivedNew = DeriveAhead(newKey, !keepsSalt);
  RefuseWhileShared();  // again: other requests ran while the keys were derived
  mContext->RewriteOwnFile([&] { mKernel->ChangeEncryptionKey(oldKey, newKey); });
  mDataKey = newKey;
}

void LSRV_Encryptable_imp::ChangeStructureEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*) {
  const drel::smart_ptr<drel::EncryptionKey> oldKey = ReadKey(request), newKey = ReadKey(request);
  // The remembered data key is derived together with the old structure key, while the new
  // structure key is derived alone.
  const drel::smart_ptr<drel::I_Unknown> derived = DeriveAhead(mDataKey, false, oldKey),
                                         derivedNew = DeriveAhead(nullptr, false, newKey);
  RefuseWhileShared();
  mContext->RewriteOwnFile([&] { mKernel->ChangeStructureEncryptionKey(oldKey, newKey); });
  // Logged after the rewrite, so a refused or failed change leaves no such line, unlike in
  // ChangeEncryptionKey.
  Notice("ChangeStructureEncryptionKey");
  mStructureKey = newKey;
}

void LSRV_Encryptable_imp::Encrypt(drel::I_PacketRcv* request, drel::I_PacketSnd*) {
  const drel::smart_ptr<drel::EncryptionKey> key = ReadKey(request);
  Notice("Encrypt");
  // Fresh, because the data gets its first key here; Decrypt passes false to work with the key the
  // file already has.
  const drel::smart_ptr<drel::I_Unknown> derived = DeriveAhead(key, true);
  RefuseWhileShared();
  mContext->RewriteOwnFile([&] { mKernel->Encrypt(key); });
  mDataKey = key;
  mKeyPending = true;
}

void LSRV_Encryptable_imp::Decrypt(drel::I_PacketRcv* request, drel::I_PacketSnd*) {
  const drel::smart_ptr<drel::EncryptionKey> key = ReadKey(request);
  Notice("Decrypt");
  const drel::smart_ptr<drel::I_Unknown> derived = DeriveAhead(key, false);
  RefuseWhileShared();
  mContext->RewriteOwnFile([&] { mKernel->Decrypt(key); });
  mDataKey = key;
  mKeyPending = true;
}

void LSRV_Encryptable_imp::EncryptStructure(drel::I_PacketRcv* request, drel::I_PacketSnd*) {
  const drel::smart_ptr<drel::EncryptionKey> key = ReadKey(request);
  Notice("EncryptStructure");
  // The structure key is derived along with the remembered data key, which is null or empty when
  // none was given; the helper then works with the structure key alone.
  const drel::smart_ptr<drel::I_Unknown> derived = DeriveAhead(mDataKey, false, key);
  RefuseWhileShared();
  mContext->RewriteOwnFile([&] { mKernel->EncryptStructure(key); });
  mStructureKey = key;
}

void LSRV_Encryptable_imp::DecryptStructure(drel::I_PacketRcv* request, drel::I_PacketSnd*) {
  const drel::smart_ptr<drel::EncryptionKey> key = ReadKey(request);
  Notice("DecryptStructure");
  const drel::smart_ptr<drel::I_Unknown> derived = DeriveAhead(mDataKey, false, key);
  RefuseWhileShared();
  mContext->RewriteOwnFile([&] { mKernel->DecryptStructure(key); });
  mStructureKey = key;
}

void LSRV_Encryptable_imp::UseStructureEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*) {
  // Only remembered: the kernel is not called and nothing is derived. VerifyEncryptionKey later
  // adds this key to its derivation.
  mStructureKey = ReadKey(request);
  Notice("UseStructureEncryptionKey");
}

void LSRV_Encryptable_imp::UseEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*) {
  mDataKey = ReadKey(request);
  const drel::smart_ptr<drel::I_Unknown> derived = DeriveAhead(mDataKey, false);
  // Asks the kernel object which object the key is meant for, after the derivation, when the
  // global locks are held again.
  const drel::smart_ptr<drel::I_Encryptable> target = drel::smart_ptr<drel::I_Encryptable>(
      static_cast<drel::I_Encryptable*>(mKernel->QueryInterface(drel::I_Encryptable::kKeyTargetIID)));
  // Set before the session is asked to apply the key. Without a context nobody is asked, and the
  // key stays marked as pending.
  mKeyPending = true;
  // The context of a part is its object's owner database, or null.
  if (mContext) mContext->get_Session()->ApplyPendingEncryptionKey(target);
  Notice("UseEncryptionKey");
}

void LSRV_Encryptable_imp::VerifyEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*) {
  const drel::smart_ptr<drel::EncryptionKey> key = ReadKey(request);
  Notice("VerifyEncryptionKey");
  // Includes the structure key set by an earlier command, so UseStructureEncryptionKey has to come
  // first for a file that needs both. The verified key itself is not remembered.
  const drel::smart_ptr<drel::I_Unknown> derived = DeriveAhead(key, false, mStructureKey);
  mKernel->VerifyEncryptionKey(key);
}

void LSRV_Encryptable_imp::VerifyStructureEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*) {
  const drel::smart_ptr<drel::EncryptionKey> key = ReadKey(request);
  Notice("VerifyStructureEncryptionKey");
  // Here the roles are reversed: the remembered data key accompanies the structure key under test.
  // No sharing check follows, since the file is only verified, not rewritten.
  const drel::smart_ptr<drel::I_Unknown> derived = DeriveAhead(mDataKey, false, key);
  mKernel->VerifyStructureEncryptionKey(key);
}

// Null for a null object as well as for one without an encryption part, so callers need a single
// test.
LSRV_Encryptable_imp* LSRV_EncryptionPartOf(LSRV_Remote_Cmd_Target* object) {
  return object ? object->get_EncryptionPart() : nullptr;
}
