// LSRV_Encryptable_imp: the encryption part of the database, table and field remote objects,
// over the kernel object's drel::I_Encryptable (interface id 502).
//
// It takes nine key commands itself and hands every other code to the generated stub:
//   ChangeEncryptionKey 0x6BBD54CC (old, new key), ChangeStructureEncryptionKey 0x2F863894,
//   Encrypt 0xD89FE4DA, Decrypt 0x60D95C2C, EncryptStructure 0x7722B028,
//   DecryptStructure 0xB24E4C88 (one key each): the six that change how the database is
//   encrypted, which need all four rights on the database (their rows in the command table:
//   0x82519 naming the first one missing, before anything is read or derived), refused with xEncryptionError 0x61505 (no text, nothing read or changed) while
//   another than this object uses the owner database (its use count, at the root of the
//   holder's chain, above this object's own use; for a closed object, the uses of the
//   registered database of its name), and with xConnectionError 0x82517 (the name) when the
//   owner database object is not open (no file, or the closed database of its own);
//   UseStructureEncryptionKey 0xC002FC50 (kept for the next open, no kernel call);
//   UseEncryptionKey 0xA50E56AA (kept, marked pending and handed to the session's
//   ApplyPendingEncryptionKey, which may raise 0x61502);
//   VerifyEncryptionKey 0xFA6B2990 and VerifyStructureEncryptionKey 0x17FAEEFE (the kernel's
//   checks, nothing kept).
// The commands that need a key derived (Encrypt, Decrypt, ChangeEncryptionKey,
// UseEncryptionKey, the verifications, and the structure key's EncryptStructure,
// DecryptStructure and ChangeStructureEncryptionKey) derive it first with the server and
// kernel locks let go (LSRV_DeriveKeyAhead), and only then check the database's use and call
// the kernel; the six that write the file anew make the syncs of the new file with the locks
// let go too, the database marked as being replaced meanwhile (RewriteOwnFile of the owner
// database object).
// Each answers the bare OK reply. It keeps the data key and the structure key last given or
// used (a key of length 0 is none: the one kept before is dropped), which the database object
// passes to the server at every open; a key is kept only after its kernel call returned (the
// two Use commands keep theirs first). Keys never reach a log line: the notice lines carry
// the command's name only.
//
// Used in its session's requests' locked parts, with the server and kernel locks held; its
// codes' parts run on the session's own thread, which lets both global locks go while a key
// is derived.
#pragma once
#include "ProxyObjects/Common/LSRV_OwnCommands.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Encryptable.h"

class LSRV_Remote_Cmd_Target;

class LSRV_Encryptable_imp : public drel::LSRV_Gen_Encryptable {
 public:
  // Starts with no keys and the key pending. A part over no interface (null) takes no code.
  using drel::LSRV_Gen_Encryptable::LSRV_Gen_Encryptable;
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;

  // Whether code is one of the six commands that write the database's file anew: an open
  // database's kernel objects are new afterwards.
  static bool RewritesFile(drel::luint32 code);

  const drel::smart_ptr<drel::EncryptionKey>& get_DataKey() const { return mDataKey; }
  const drel::smart_ptr<drel::EncryptionKey>& get_StructureKey() const { return mStructureKey; }
  bool get_KeyPending() const { return mKeyPending; }
  void ClearKeyPending() { mKeyPending = false; }

 private:
  // kRefusedWhileShared: RefuseWhileShared first. The handlers read the request; the part
  // opens the bare OK reply after them.
  enum Check { kNone, kRefusedWhileShared };
  typedef LSRV_OwnCommand<LSRV_Encryptable_imp, Check> OwnCommand;
  static const OwnCommand kOwnCommands[];
  // Raises 0x82517 or 0x61505 as above. Requires the kernel lock.
  void RefuseWhileShared() const;
  void Notice(const char* command) const;

  void ChangeEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*);
  void ChangeStructureEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*);
  void Encrypt(drel::I_PacketRcv* request, drel::I_PacketSnd*);
  void Decrypt(drel::I_PacketRcv* request, drel::I_PacketSnd*);
  void EncryptStructure(drel::I_PacketRcv* request, drel::I_PacketSnd*);
  void DecryptStructure(drel::I_PacketRcv* request, drel::I_PacketSnd*);
  void UseStructureEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*);
  void UseEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*);
  void VerifyEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*);
  void VerifyStructureEncryptionKey(drel::I_PacketRcv* request, drel::I_PacketSnd*);
  // LSRV_DeriveKeyAhead for the file of the object's database (fresh: a new file's keys).
  // A structure key given beside is derived ahead for the same file.
  drel::smart_ptr<drel::I_Unknown> DeriveAhead(const drel::smart_ptr<drel::EncryptionKey>& key, bool fresh,
                                               const drel::smart_ptr<drel::EncryptionKey>& structureKey = nullptr) const;

  drel::smart_ptr<drel::EncryptionKey> mDataKey;
  drel::smart_ptr<drel::EncryptionKey> mStructureKey;
  bool mKeyPending = true;
};

// The encryption part of a database, table or field remote object, else null.
LSRV_Encryptable_imp* LSRV_EncryptionPartOf(LSRV_Remote_Cmd_Target* object);

class LSRV_ObjectSession;
// Derives key for the encrypted database file at location (fresh: for a file key will
// encrypt anew, location unused) with session's server and kernel locks let go, since the
// derivation takes about a second and calls nothing of the kernel (drel::PrepareEncryptionKey);
// the kernel call that follows finds the derived keys while the answer is held. Null when
// there is nothing to derive. Call it at the start of a request's command, before the
// command has looked at or changed anything that other requests may change meanwhile; the
// locks are held again when it returns.
// A structure key given beside is derived the same way, for the same file (fresh: for the
// fresh keys' salt).
drel::smart_ptr<drel::I_Unknown> LSRV_DeriveKeyAhead(LSRV_ObjectSession* session, const drel::String& location,
                                                     const drel::smart_ptr<drel::EncryptionKey>& key, bool fresh,
                                                     const drel::smart_ptr<drel::EncryptionKey>& structureKey = nullptr);
