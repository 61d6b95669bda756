/*
 * Parses ini-like text into named sections of key and value pairs and comment lines, and writes
 * them back. Load reads the file and LoadFromText calls ReadSection until the text ends; that
 * picks ReadPair or ReadComment by a line's first non-blank character. mSections holds the
 * sections by name, while mSectionOrder decides which of them ToText writes and in what order.
 * Save passes that text to WriteFileReplacing, but refuses after a failed load.
 */
#include "Server/L_Config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "LShared/File.h"

namespace Util {

namespace {

bool IsLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char Upper(int c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c); }

// Writes all of text to fd and syncs it to the disk.
bool WriteAllAndSync(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round the loop again; a result of 0 counts as failure, so the loop cannot
    // spin without progress.
    if (n <= 0) return false;
    done += size_t(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

const char* const L_Config::kUnnamed = "UNNAMED";

// Character reader over the whole file content, with put-back of the last
// character. A carriage return before a line feed is not part of the line.
class L_Config::Reader {
 public:
  Reader(const std::string& text, char lineEnd) : mLineEnd(lineEnd) {
    mText.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      mText.push_back(text[i]);
    }
  }
  static constexpr int kEnd = -1;
  // The cast keeps a byte 0xFF at 255; as a signed char it would equal kEnd and end the text
  // early. At the end mPos does not move, so a PutBack then would return an earlier character a
  // second time.
  int Get() { return mPos < mText.size() ? static_cast<unsigned char>(mText[mPos++]) : kEnd; }
  // Only after a Get that returned a character.
  void PutBack() { --mPos; }
  bool AtEnd() const { return mPos >= mText.size(); }
  char LineEnd() const { return mLineEnd; }

  // Reads white space, stopping after the line end; returns the last character read.
  int SkipBlanks() {
    int c;
    do {
      // The line end is itself a blank to IsBlank, so it needs its own test to stop the skip at
      // this line.
      c = Get();
    } while (c != kEnd && c != mLineEnd && IsBlank(c));
    return c;
  }
  // Reads up to and including the line end (or the end of the text).
  void SkipLine() {
    int c;
    do {
      c = Get();
    } while (c != kEnd && c != mLineEnd);
  }

 private:
  std::string mText;
  size_t mPos = 0;
  char mLineEnd;
};

void L_Config::Comment::Write(std::string& out) const {
  out += mText;
  out += mOwner.get_LineEnd();
}

// The copy is bound to the new owner, whose line end it writes from then on.
std::unique_ptr<L_Config::Entry> L_Config::Comment::CopyFor(L_Config& owner) const {
  return std::make_unique<Comment>(owner, mText);
}

std::unique_ptr<L_Config::Entry> L_Config::Pair::CopyFor(L_Config& owner) const {
  return std::make_unique<Pair>(owner, mKey, mValue);
}

void L_Config::Pair::Write(std::string& out) const {
  out += mKey;
  out += " = ";
  out += mValue;
  out += mOwner.get_LineEnd();
  out += mOwner.get_LineEnd();
}

// Compares exactly, and parsed keys are upper case: a key read from "Port = 80" is found as
// "PORT", not "Port". Of duplicate keys the first one wins.
L_Config::Pair* L_Config::Section::FindPair(const std::string& key) const {
  for (const auto& entry : mEntries) {
    Pair* pair = dynamic_cast<Pair*>(entry.get());
    if (pair && pair->get_Key() == key) return pair;
  }
  return nullptr;
}

// A new pair starts with an empty value. The reference stays good while further entries are added,
// since each pair is its own heap object.
L_Config::Pair& L_Config::Section::GetOrAddPair(const std::string& key) {
  if (Pair* pair = FindPair(key)) return *pair;
  auto pair = std::make_unique<Pair>(mOwner, key, std::string());
  Pair& result = *pair;
  mEntries.push_back(std::move(pair));
  return result;
}

void L_Config::Section::Write(std::string& out) const {
  // The unnamed section has no header line; the parser recognises it only at the start of the
  // text.
  if (mName != kUnnamed) {
    out += '[';
    out += mName;
    out += ']';
    out += mOwner.get_LineEnd();
    out += mOwner.get_LineEnd();
  }
  for (const auto& entry : mEntries) entry->Write(out);
  out += mOwner.get_LineEnd();
}

L_Config::L_Config(char lineEnd, const std::string& fileName) : mFileName(fileName), mLineEnd(lineEnd) {
  if (!mFileName.empty()) Load();
}

L_Config::~L_Config() = default;

bool L_Config::Load(const std::string& fileName) {
  if (!fileName.empty()) mFileName = fileName;
  // Only the order is cleared. Sections already in memory stay in mSections and win over the
  // file's, but one that the file does not name is no longer written until PutInOrder lists it.
  mSectionOrder.clear();
  std::ifstream file(mFileName, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    mLastLoadFailed = true;
    return false;
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    mLastLoadFailed = true;
    return false;
  }
  LoadFromText(content.str());
  return true;
}

void L_Config::LoadFromText(const std::string& text) {
  mSectionOrder.clear();
  mLastLoadFailed = false;
  Reader in(text, mLineEnd);
  while (!in.AtEnd()) {
    std::unique_ptr<Section> section = ReadSection(in);
    mSectionOrder.push_back(section->get_Name());
    // A section already held (read earlier or added in memory) stays as it is.
    mSections.emplace(section->get_Name(), std::move(section));
  }
}

std::unique_ptr<L_Config::Section> L_Config::ReadSection(Reader& in) {
  std::string name;
  int c = in.SkipBlanks();
  if (c == '[') {
    // The name ends at the first character that is no letter or digit: "[Net1]" gives "NET1".
    for (c = in.Get(); IsLetter(c) || IsDigit(c); c = in.Get()) name += Upper(c);
    // If the stopping character is the line end, SkipLine must see it, or it would swallow the
    // next line too.
    if (c != Reader::kEnd) in.PutBack();
    in.SkipLine();
  } else {
    if (c != Reader::kEnd) in.PutBack();
    name = kUnnamed;
  }
  auto section = std::make_unique<Section>(*this, name);
  for (;;) {
    c = in.SkipBlanks();
    if (c == Reader::kEnd) break;
    in.PutBack();
    // The '[' has been put back, so the next ReadSection call starts on it.
    if (c == '[') break;
    // A blank line also goes to ReadComment and is kept as a comment with empty text.
    section->Append(IsLetter(c) ? ReadPair(in) : ReadComment(in));
    in.SkipLine();
  }
  return section;
}

// For "Port = 80 ; main" the key is "PORT" and the value "80 ", with the blank before the ';'
// kept. A key with no '=' after it gets an empty value, and the rest of its line is dropped.
std::unique_ptr<L_Config::Entry> L_Config::ReadPair(Reader& in) {
  std::string key;
  int c = in.Get();
  while (IsLetter(c) || IsDigit(c) || c == '_') {
    key += Upper(c);
    c = in.Get();
  }
  // Skipping from a line end would run on into the next line and could take its text for this
  // key's.
  if (c != Reader::kEnd && c != in.LineEnd() && IsBlank(c)) c = in.SkipBlanks();
  std::string value;
  if (c == '=') {
    c = in.SkipBlanks();
    if (c != ';' && c != in.LineEnd() && c != Reader::kEnd) {
      while (c != ';' && c != in.LineEnd() && c != Reader::kEnd) {
        value += char(c);
        c = in.Get();
      }
    }
  }
  // The stopping character stays for the line skip (a ';' tail is dropped with it).
  if (c != Reader::kEnd) in.PutBack();
  return std::make_unique<Pair>(*this, std::move(key), std::move(value));
}

std::unique_ptr<L_Config::Entry> L_Config::ReadComment(Reader& in) {
  std::string text;
  int c = in.Get();
  for (; c != Reader::kEnd && c != in.LineEnd(); c = in.Get()) text += char(c);
  if (c != Reader::kEnd) in.PutBack();
  return std::make_unique<Comment>(*this, std::move(text));
}

std::string L_Config::ToText() const {
  std::string out;
  for (const std::string& name : mSectionOrder) {
    auto it = mSections.find(name);
    if (it != mSections.end()) it->second->Write(out);
  }
  return out;
}

bool L_Config::Save(const std::string& fileName) {
  // After a failed load the memory may lack what the file holds, so saving could replace good
  // settings with an incomplete text.
  if (mLastLoadFailed) return false;
  const std::string& target = fileName.empty() ? mFileName : fileName;
  if (target.empty()) return false;
  return WriteFileReplacing(target, ToText());
}

// Stops at the first character that is no digit, so "80 " gives 80. Text without a leading number
// gives 0, and a value out of range is clamped to the limits of long.
long L_Config::ReadNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

bool L_Config::WriteFileReplacing(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  std::remove(temp.c_str());  // left by an earlier process of the same id
  // O_EXCL makes the open fail if the name exists again, instead of writing into that file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Synced before the rename: after a crash the name holds the old text or the whole new one.
  const bool written = WriteAllAndSync(fd, text);
  if (written) drel::NoteSync("file", path);
  // The close comes first so that the descriptor is released on every path; the rename runs only
  // when write, sync and close all succeeded. On failure path keeps its old content.
  if (::close(fd) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  drel::SyncFolderOf(path);
  return true;
}

// Takes the name as given, while parsed names are upper case. A section already held is returned
// without being added to the order.
L_Config::Section& L_Config::GetOrAddSection(const std::string& name) {
  auto it = mSections.find(name);
  if (it != mSections.end()) return *it->second;
  auto section = std::make_unique<Section>(*this, name);
  Section& result = *section;
  mSections.emplace(name, std::move(section));
  mSectionOrder.push_back(name);
  return result;
}

std::unique_ptr<L_Config> L_Config::Copy() const {
  // The empty name keeps the constructor from loading the file; the real name is set afterwards.
  auto copy = std::make_unique<L_Config>(mLineEnd, std::string());
  copy->mFileName = mFileName;
  copy->mSectionOrder = mSectionOrder;
  copy->mLastLoadFailed = mLastLoadFailed;
  // Goes through mSections rather than the order, so sections that are currently not written are
  // copied too.
  for (const auto& held : mSections) {
    auto section = std::make_unique<Section>(*copy, held.first);
    for (const auto& entry : held.second->get_Entries()) section->Append(entry->CopyFor(*copy));
    copy->mSections.emplace(held.first, std::move(section));
  }
  return copy;
}

void L_Config::PutInOrder(const std::string& name) {
  // Does nothing for a name that is not held or is already listed; otherwise the section is
  // written last.
  if (mSections.count(name) != 0 && std::find(mSectionOrder.begin(), mSectionOrder.end(), name) == mSectionOrder.end())
    mSectionOrder.push_back(name);
}

L_Config::Section* L_Config::FindSection(const std::string& name) const {
  auto it = mSections.find(name);
  return it == mSections.end() ? nullptr : it->second.get();
}

}  // namespace Util
