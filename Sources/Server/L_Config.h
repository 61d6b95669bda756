// Util::L_Config: the INI engine of the server's configuration file.
//
// Every line of the file is kept as an entry of its section (comments and blank
// lines too), so the file is written back in the order it was read. Section
// names and keys read from a file are upper case; values keep their case.
// Not thread safe: the server uses its configuration under the server lock, and the
// write-back of its changes a copy of its own (Copy).
#pragma once
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Util {

class L_Config {
 public:
  class Section;

  // One line of a section.
  class Entry {
   public:
    explicit Entry(L_Config& owner) : mOwner(owner) {}
    virtual ~Entry() = default;
    virtual void Write(std::string& out) const = 0;
    // The same line, of owner.
    virtual std::unique_ptr<Entry> CopyFor(L_Config& owner) const = 0;

   protected:
    L_Config& mOwner;
  };

  // A line that is not a key line (blank lines included); its text without the
  // leading blanks and without the line end.
  class Comment : public Entry {
   public:
    Comment(L_Config& owner, std::string text) : Entry(owner), mText(std::move(text)) {}
    void Write(std::string& out) const override;
    std::unique_ptr<Entry> CopyFor(L_Config& owner) const override;
    const std::string& get_Text() const { return mText; }

   private:
    std::string mText;
  };

  // A key line: key (upper case when read from a file) and value (as written).
  class Pair : public Entry {
   public:
    Pair(L_Config& owner, std::string key, std::string value)
        : Entry(owner), mKey(std::move(key)), mValue(std::move(value)) {}
    void Write(std::string& out) const override;
    std::unique_ptr<Entry> CopyFor(L_Config& owner) const override;
    const std::string& get_Key() const { return mKey; }
    const std::string& get_Value() const { return mValue; }
    void SetValue(const std::string& value) { mValue = value; }

   private:
    std::string mKey;
    std::string mValue;
  };

  class Section {
   public:
    Section(L_Config& owner, std::string name) : mOwner(owner), mName(std::move(name)) {}
    const std::string& get_Name() const { return mName; }
    // The first Pair whose key equals `key` exactly, or null. Callers pass upper-case keys.
    Pair* FindPair(const std::string& key) const;
    bool HasKey(const std::string& key) const { return FindPair(key) != nullptr; }
    // The Pair of `key`; a missing one is appended with an empty value.
    Pair& GetOrAddPair(const std::string& key);
    const std::vector<std::unique_ptr<Entry>>& get_Entries() const { return mEntries; }
    void Append(std::unique_ptr<Entry> entry) { mEntries.push_back(std::move(entry)); }
    void Write(std::string& out) const;

   private:
    L_Config& mOwner;
    std::string mName;
    std::vector<std::unique_ptr<Entry>> mEntries;
  };

  // Name of the section of the lines before the first header; written without a header.
  static const char* const kUnnamed;

  // Stores both; a non-empty file name is loaded at once.
  L_Config(char lineEnd, const std::string& fileName);
  L_Config(const L_Config&) = delete;
  L_Config& operator=(const L_Config&) = delete;
  ~L_Config();

  // Reads the file (a non-empty name replaces the stored one). Returns false when
  // it cannot be opened; then only the section order is cleared. Sections already
  // held keep their content: a load adds only sections with new names and
  // rebuilds the section order from the file.
  bool Load(const std::string& fileName = std::string());
  // A copy of everything held (sections, their order, the file name, whether the last
  // load failed), which is then used apart from this one.
  std::unique_ptr<L_Config> Copy() const;
  // Parses `text` as if it were the file's content (same rules as Load).
  void LoadFromText(const std::string& text);
  // Writes the sections in their order to `fileName` (or the stored name),
  // through a temporary file and a rename, so a failed write never leaves a
  // truncated file. Skipped while the last Load failed: what is held then is
  // not the file's content, and writing it would destroy the file. True when
  // the file was written; false when it was skipped (no name, a failed load) or
  // the write failed (the file is then as it was).
  bool Save(const std::string& fileName = std::string());
  // Writes `text` to `path` through a temporary file beside it, synced to the
  // disk, and a rename, so the file is either replaced whole or left as it
  // was, also across a crash or a power loss. False when it failed.
  static bool WriteFileReplacing(const std::string& path, const std::string& text);
  // The text Save writes.
  std::string ToText() const;
  // A number as every setting and command-line option reads it (as strtol reads decimal
  // text): leading blanks, a sign, digits; no digits give 0, a number out of range the
  // nearest of LONG_MIN and LONG_MAX.
  static long ReadNumber(const std::string& text);

  Section& GetOrAddSection(const std::string& name);
  // Puts a section held but missing from the order (a load of a file without it left it
  // out) at the order's end; nothing for a section not held or in the order.
  void PutInOrder(const std::string& name);
  // The section of that name (exact match), or null.
  Section* FindSection(const std::string& name) const;

  const std::string& get_FileName() const { return mFileName; }
  char get_LineEnd() const { return mLineEnd; }
  const std::list<std::string>& get_SectionOrder() const { return mSectionOrder; }

 private:
  class Reader;
  std::unique_ptr<Section> ReadSection(Reader& in);
  std::unique_ptr<Entry> ReadPair(Reader& in);
  std::unique_ptr<Entry> ReadComment(Reader& in);

  std::string mFileName;
  char mLineEnd;
  std::map<std::string, std::unique_ptr<Section>> mSections;
  std::list<std::string> mSectionOrder;
  bool mLastLoadFailed = false;
};

}  // namespace Util
