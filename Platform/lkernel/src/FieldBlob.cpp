// Field_Imp: the data of BLOB, text and picture values (size, files, picture kind) and the
// conversion of an object pointer from a link on values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// The largest value SQLite stores (its default length limit).
const luint64 kLargestValueBytes = 1000000000;

[[noreturn]] void Refuse(const String& field, const char* why) { throw xFieldError(kErrFieldRefused, field, String(why)); }

// Reads errno, so nothing that may change it can run between the failed call and this one.
[[noreturn]] void ThrowFile(luint32 code, const String& path) {
  throw xOSFileError(code, ExtractNameFromFullPath(path), String(std::strerror(errno)));
}

// The size test comes first so that memcmp never reads past a short value. The length is passed in
// because a signature may itself hold a zero byte, as the TIFF ones do.
bool StartsWith(const std::string& data, const char* magic, size_t n) {
  return data.size() >= n && std::memcmp(data.data(), magic, n) == 0;
}

}  // namespace

luint32 Field_Imp::get_FirstSegment() const { return mValue->get_IsNull() ? 0 : get_RecID(); }

// Sizes count bytes, not characters. Asking for the present size returns before anything is marked
// as changed, and a text may end up shorter than asked.
void Field_Imp::put_DataSize(luint32 size) {
  RequireRight(Db(), kPrivInsert | kPrivUpdate);
  const luint32 now = get_DataSize();
  if (size > now) Refuse(mDef.name, "the data of a value only shrinks");
  if (size == now) return;
  std::string data = mValue->get_Bytes();
  data.resize(size);
  // A text keeps whole characters: a cut inside the last one drops that character.
  if (FindValueType(mDef.type)->kind == EValueKind::kText) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so that lead - 1 is the index of the
    // last character's first byte.
    size_t lead = data.size();
    while (lead > 0 && (static_cast<unsigned char>(data[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const unsigned char c = static_cast<unsigned char>(data[lead - 1]);
      // The first byte tells how many bytes the character needs. Example: "aé" is 61 C3 A9; cut to
      // 2 bytes it ends in C3, which needs 2 but has 1, so the text shrinks to 1 byte, "a".
      const size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (data.size() - (lead - 1) < length) data.resize(lead - 1);
    }
  }
  WillChange();
  mValue->put_Bytes(data.data(), luint32(data.size()));
  mDirty = true;
}

void Field_Imp::ToFile(smart_ptr<I_Location> file) {
  if (!file) Refuse(mDef.name, "no file");
  const String path = file->get_Path();
  const std::string data = mValue->get_Bytes();
  // An existing file is emptied here, before the first byte is written. A symbolic link as the
  // last part of the path makes the open fail, and mode 0600 applies only to a newly created file.
  int fd = ::open(path.ToUTF8().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) ThrowFile(kErrFileNotWritten, path);
  size_t done = 0;
  while (done < data.size()) {
    // One call may write fewer bytes than asked, so the loop goes on from done.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, which ThrowFile turns into the message.
      int saved = errno;
      ::close(fd);
      errno = saved;
      ThrowFile(kErrFileNotWritten, path);
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) ThrowFile(kErrFileNotWritten, path);
}

// The whole file is read into memory before the value is touched, so a refusal or a read error
// leaves the old value in place.
void Field_Imp::FromFile(smart_ptr<I_Location> file) {
  RequireRight(Db(), kPrivInsert | kPrivUpdate);
  if (!file) Refuse(mDef.name, "no file");
  const String path = file->get_Path();
  int fd = ::open(path.ToUTF8().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) Refuse(mDef.name, "the file does not exist");
    ThrowFile(kErrFileNotRead, path);
  }
  struct stat st;
  // Asks the open descriptor, not the path, so the file tested is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Refuse(mDef.name, "the file is not a plain file");
  }
  // An empty file carries no data: taking it would replace the value by nothing.
  if (st.st_size == 0) {
    ::close(fd);
    Refuse(mDef.name, "the file holds no data");
  }
  // Bounds the allocation below and keeps the size within the luint32 that put_Bytes is given.
  if (luint64(st.st_size) > kLargestValueBytes) {
    ::close(fd);
    Refuse(mDef.name, "the file is larger than a value may be");
  }
  std::string data(size_t(st.st_size), '\0');
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::read(fd, &data[done], data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      ThrowFile(kErrFileNotRead, path);
    }
    // The file became shorter after fstat. With 100 bytes announced and 60 read, the resize below
    // drops the 40 filler zeros.
    if (n == 0) break;
    done += size_t(n);
  }
  ::close(fd);
  if (done == 0) Refuse(mDef.name, "the file holds no data");
  data.resize(done);
  WillChange();
  mValue->put_Bytes(data.data(), luint32(data.size()));
  mDirty = true;
}

// Judges by the value's leading bytes alone; the rest of the picture is not checked.
lint16 Field_Imp::get_PictureType() const {
  const std::string d = mValue->get_Bytes();
  if (StartsWith(d, "\xFF\xD8\xFF", 3)) return I_FldPicture::kPictJPEG;
  if (StartsWith(d, "\x89PNG\r\n\x1A\n", 8)) return I_FldPicture::kPictPNG;
  if (StartsWith(d, "GIF87a", 6) || StartsWith(d, "GIF89a", 6)) return I_FldPicture::kPictGIF;
  // Two letters could easily begin other data, so the value must also be long enough for the
  // 14-byte BMP file header.
  if (StartsWith(d, "BM", 2) && d.size() >= 14) return I_FldPicture::kPictBMP;
  if (StartsWith(d, "II*\0", 4) || StartsWith(d, "MM\0*", 4)) return I_FldPicture::kPictTIFF;
  return I_FldPicture::kPictNone;
}

// Sets the pointer in every record of the table to the RecID of the target record whose target key
// equals the record's key. If RecIDs 3 and 7 both match, min takes 3; with no match, or a NULL
// key, the pointer becomes NULL.
void Field_Imp::ConvertFromRDB(smart_ptr<I_Field> key, smart_ptr<I_Field> targetKey) {
  RequireRight(Db(), kPrivUpdate);
  Table_Imp* t = RequireTable();
  Database_Imp* db = t->RequireDb();
  if (mDef.type != kTypeObjectPtr) Refuse(mDef.name, "only an object pointer converts from a link on values");
  Table_Imp* target = db->FindTableById(mDef.targetTableId);
  Field_Imp* k = key ? dynamic_cast<Field_Imp*>(key.get()) : nullptr;
  Field_Imp* tk = targetKey ? dynamic_cast<Field_Imp*>(targetKey.get()) : nullptr;
  if (!target) Refuse(mDef.name, "the pointer has no target table");
  // Compares the objects, not just the names, so a field of the same name from another table is
  // refused.
  if (!k || t->FindField(k->get_Name()) != k) Refuse(mDef.name, "the key is not a field of the pointer's table");
  if (!tk || target->FindField(tk->get_Name()) != tk) Refuse(mDef.name, "the target key is not a field of the target table");
  // Begun only after all the checks, so a refused call starts no write.
  db->BeginWrite();
  // The target table under an alias of its own, so that a pointer into its own table works.
  Stmt s = db->Prepare("UPDATE " + QuoteId(t->get_Name()) + " SET " + QuoteId(mDef.name) +
                       " = (SELECT min(_lk_target." + target->RecIDColumn() + ") FROM " + QuoteId(target->get_Name()) +
                       " AS _lk_target WHERE _lk_target." + QuoteId(tk->get_Name()) + " = " + QuoteId(t->get_Name()) + "." +
                       QuoteId(k->get_Name()) + ")");
  db->RunRecordStatement(s.get());
  t->ResetStatements();
}

}  // namespace kernel
}  // namespace drel
