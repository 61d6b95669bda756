/*
 * Keeps a client's hold on a kernel database and brings database names to one form. A holder
 * either makes its own SQL database and places or opens it, or borrows a root's kernel objects
 * through AttachTo. Use counts and flags are then read and changed at the end of the parent chain,
 * whichever holder is asked. The extension scope swaps the process-wide file extensions and puts
 * them back.
 */
#include "ServerObjects/LSRV_Database_wrap.h"

using drel::luint32;
using drel::smart_ptr;
using drel::String;

LSRV_Database_wrap::LSRV_Database_wrap(const smart_ptr<drel::lsql::I_SqlDatabase>& sqlDatabase, bool inUse)
    : mSqlDatabase(sqlDatabase) {
  // Comes before InitState, which computes the name from the base database taken here.
  TakeBase();
  if (mSqlDatabase) InitState(inUse);
}

void* LSRV_Database_wrap::QueryInterface(luint32 iid) {
  static const drel::InterfaceEntry table[] = {
      INTERFACE_ITEM(LSRV_Database_wrap, LSRV_Database_wrap, LSRV_Database_wrap::kIID),
      INTERFACE_END,
  };
  return drel::InterfaceTableQueryInterface(this, table, iid);
}

void LSRV_Database_wrap::TakeBase() {
  mBaseDatabase = mSqlDatabase ? mSqlDatabase->get_BaseDatabase() : nullptr;
  mExtra = mBaseDatabase ? smart_ptr<drel::I_Unknown>(
                               static_cast<drel::I_Unknown*>(mBaseDatabase->QueryInterface(451)))
                         : nullptr;
}

void LSRV_Database_wrap::ComputeName() {
  mName = mBaseDatabase ? NormalizeDatabaseName(mBaseDatabase->get_Name()) : String();
}

void LSRV_Database_wrap::InitState(bool inUse) {
  mFlags = 0;
  // Sets this holder's own count outright and does not go to the root, so earlier uses are
  // forgotten.
  mUseCount = inUse ? 1 : 0;
  ComputeName();
}

void LSRV_Database_wrap::EnsureSqlDatabase() {
  if (mSqlDatabase) return;
  mSqlDatabase = drel::lsql::CreateSqlDatabase(1);
  TakeBase();
}

void LSRV_Database_wrap::SetLocation(const drel::I_Location* location) {
  EnsureSqlDatabase();
  mBaseDatabase->put_LocationPath(location ? location->get_Path() : String());
  InitState(true);
}

void LSRV_Database_wrap::OpenAt(const drel::I_Location* location) {
  EnsureSqlDatabase();
  mBaseDatabase->put_LocationPath(location ? location->get_Path() : String());
  mBaseDatabase->Open();
  InitState(true);
}

void LSRV_Database_wrap::AttachTo(LSRV_Database_wrap* root) {
  LSRV_Database_wrap* top = root ? root->get_Root() : nullptr;
  // A holder that became its own parent would make get_Root loop forever.
  if (top == this) return;
  smart_ptr<LSRV_Database_wrap> keep(top);  // root may be the only holder of itself
  mSqlDatabase = top ? top->mSqlDatabase : nullptr;
  mExtra = top ? top->mExtra : nullptr;
  mBaseDatabase = top ? top->mBaseDatabase : nullptr;
  // The 1 set here goes unread once mParent is set; the root's count is not raised, so that takes
  // a separate IncUseCount.
  InitState(true);
  mParent = keep;
}

void LSRV_Database_wrap::Detach() {
  // The root's use count is left alone, and after this line it can no longer be reached from here.
  mParent.reset();
  mSqlDatabase.reset();
  mExtra.reset();
  mBaseDatabase.reset();
  mUseCount = 0;
  mFlags = 0;
  mName = String();
}

LSRV_Database_wrap* LSRV_Database_wrap::get_Root() {
  LSRV_Database_wrap* h = this;
  while (h->mParent) h = h->mParent.get();
  return h;
}

const LSRV_Database_wrap* LSRV_Database_wrap::get_Root() const {
  const LSRV_Database_wrap* h = this;
  while (h->mParent) h = h->mParent.get();
  return h;
}

void LSRV_Database_wrap::IncUseCount() { ++get_Root()->mUseCount; }

void LSRV_Database_wrap::DecUseCount() {
  LSRV_Database_wrap* root = get_Root();
  // The count is unsigned: one step below 0 would wrap to 0xFFFFFFFF.
  if (root->mUseCount > 0) --root->mUseCount;
}

luint32 LSRV_Database_wrap::get_UseCount() const { return get_Root()->mUseCount; }

bool LSRV_Database_wrap::HasRootFlag(luint32 flag) const { return (get_Root()->mFlags & flag) != 0; }

void LSRV_Database_wrap::PutRootFlag(luint32 flag, bool on) {
  LSRV_Database_wrap* root = get_Root();
  root->mFlags = on ? (root->mFlags | flag) : (root->mFlags & ~flag);
}

const String& LSRV_Database_wrap::get_DatabaseName() {
  // An empty name counts as not yet computed, so it is tried again at each call.
  if (mName.isEmpty()) ComputeName();
  return mName;
}

namespace {

String StripExtension(const String& name, const char* extension) {
  const std::u16string text = name.ToUTF16();
  const size_t dot = text.find(u'.');
  // Only the first dot is looked at: "Sales.LRDB" has it at 5, the rest matches in any case, and
  // "Sales" remains.
  if (dot == std::u16string::npos || dot == 0) return name;
  if (!String(text.substr(dot + 1)).EqualsNoCase(String(extension))) return name;
  const String cut(text.substr(0, dot));
  return name.get_IsSingleByte() ? cut.AsSingleByte() : cut;
}

}  // namespace

String StripDatabaseExtension(const String& name) { return StripExtension(name, "lrdb"); }

const char* const kProjectExtension = "lrpj";

String StripProjectExtension(const String& name) { return StripExtension(name, kProjectExtension); }

// Through UTF-16, so that a single-byte and a UTF-16 form of one name lower-case alike.
String NormalizeDatabaseName(const String& name) { return StripDatabaseExtension(name).AsUTF16().toLower(); }

bool IsPlainName(const String& name) {
  const std::u16string text = name.ToUTF16();
  if (text.empty() || text == u"." || text == u"..") return false;
  // The length 3 is given because the set itself ends in a zero character, at which a plain
  // literal would stop.
  return text.find_first_of(std::u16string(u"/\\\0", 3)) == std::u16string::npos;
}

// The old extensions are saved in the initialisers, before the body replaces them; nested scopes
// must end in reverse order.
LSRV_ExtensionScope::LSRV_ExtensionScope(const String& description)
    : mDescription(drel::gDescriptionExt), mData(drel::gDataExt), mBlob(drel::gBlobExt), mIndex(drel::gIndexExt) {
  drel::SetExtensions(description, String(), String(), String());
}

// The delegated constructor saves the old extensions first, so the destructor restores them even
// if setting the defaults raises.
LSRV_ExtensionScope::LSRV_ExtensionScope() : LSRV_ExtensionScope(String()) { drel::SetDefaultExtentions(); }

LSRV_ExtensionScope::~LSRV_ExtensionScope() { drel::SetExtensions(mDescription, mData, mBlob, mIndex); }
