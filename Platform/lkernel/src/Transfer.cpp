// Export and Import of tables and cursors in the kernel's delimited text (lkernel/Table.h
// describes the format).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// Turns records into lines of delimited text and such lines back into records. Export settles the
// delimiter, builds the whole text in memory through PutText and Escape, and hands it to
// WriteText. Import goes the other way: ReadLines loads the file, SplitLine cuts a line into cells
// and resolves escapes, ReadText puts a cell into a typed value, and the values are bound to one
// prepared INSERT. The inserts run inside a Savepoint, so an import that fails part way is rolled
// back as a whole. Escape and SplitLine must change together, since one undoes the other.
const char kNull[] = "\\N";

// The delimiter of the property container (a tab when it names none).
char DelimiterOf(const smart_ptr<I_PropertyContainer>& properties) {
  I_Property* p = properties ? properties->get_Property(String("Delimiter")) : nullptr;
  if (!p) return '\t';
  auto* text = dynamic_cast<StringProperty*>(p);
  const std::u16string units = text ? text->get_Value().ToUTF16() : std::u16string();
  const char16_t c = units.empty() ? 0 : units[0];
  // An empty text and a property that is no StringProperty both arrive here as 0 and are refused.
  // Characters from 0x80 up take more than one byte in UTF-8, while Escape and SplitLine compare
  // single bytes.
  if (c == 0 || c >= 0x80 || c == u'\\' || c == u'\r' || c == u'\n')
    throw xFeatureError(kErrFeature, String("Delimiter: one ASCII character other than a backslash or a line end"));
  return char(c);
}

[[noreturn]] void Unreadable(size_t line, const std::string& why) {
  throw xDBError(kErrFileNotRead, String("import file"), String::FromUTF8("line " + std::to_string(line) + ": " + why));
}

// A backslash is doubled, so a text that really reads \N is written \\N and comes back from
// SplitLine as text, not as NULL. Line ends become letters, which keeps a record on one line.
void Escape(std::string& out, const std::string& text, char delimiter) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // With ';' as the delimiter, "a;b" is written "a\;b". A tab never gets here, as it has its
        // own case above.
        if (c == delimiter) out += '\\';
        out += c;
    }
  }
}

// A type that FindValueType does not know gets the kEmpty entry, so callers can switch on the kind
// without a null test. The entry is static because a reference to it is returned.
const ValueTypeInfo& InfoOf(luint32 type) {
  static const ValueTypeInfo kNone{0, "", EValueKind::kEmpty, 0};
  const ValueTypeInfo* info = FindValueType(type);
  return info ? *info : kNone;
}

void PutText(std::string& out, const I_Value& value, char delimiter) {
  if (value.get_IsNull()) {
    out += kNull;
    return;
  }
  static const char* digits = "0123456789abcdef";
  switch (InfoOf(value.get_Type()).kind) {
    case EValueKind::kBytes:
      // The unsigned type keeps both indexes within 0..15: byte 0x9f gives 9 and 15, written "9f".
      // A negative char would index before the digits.
      for (unsigned char c : value.get_Bytes()) {
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      break;
    case EValueKind::kBool: out += value.get_Boolean() ? '1' : '0'; break;
    case EValueKind::kText: Escape(out, value.get_Text().ToUTF8(), delimiter); break;
    // These texts are escaped too, since the delimiter may occur in a number: with '.' as the
    // delimiter, "1.5" is written "1\.5".
    default: Escape(out, value.get_String().ToUTF8(), delimiter); break;
  }
}

// One line split into its values, escapes resolved; a value that was "\N" alone is null.
struct TextCell {
  std::string text;
  bool isNull = false;
};
// The list starts with one cell, so an empty line gives one empty cell, and a line with n
// unescaped delimiters gives n + 1.
std::vector<TextCell> SplitLine(const std::string& line, char delimiter) {
  std::vector<TextCell> cells(1);
  bool escapedOnly = true;  // the value so far is one escape
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == delimiter) {
      cells.emplace_back();
      escapedOnly = true;
      continue;
    }
    TextCell& cell = cells.back();
    if (c == '\\' && i + 1 < line.size()) {
      // Taking the next character here keeps an escaped delimiter from reaching the test above. A
      // backslash that ends the line has nothing to escape and is kept as a plain character.
      const char e = line[++i];
      // The escape must fill the cell to mean NULL. "\Nx" fails this test and falls to the last
      // choice below, which drops the backslash and gives "Nx".
      if (e == 'N' && cell.text.empty() && escapedOnly && (i + 1 == line.size() || line[i + 1] == delimiter)) {
        cell.isNull = true;
        continue;
      }
      cell.text += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      cell.text += c;
    }
    escapedOnly = false;
  }
  return cells;
}

std::vector<std::string> ReadLines(const String& path) {
  std::ifstream in(path.ToUTF8(), std::ios::binary);
  if (!in) throw xDBError(kErrFileMissing, String("import file"));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Files with CR LF line ends are read as well. A CR inside an exported value is not lost here,
    // because Escape wrote it as a backslash and an r.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

void WriteText(const String& path, const std::string& text) {
  std::ofstream out(path.ToUTF8(), std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing first lets an error in writing the buffered rest show in the stream state tested
  // next.
  out.flush();
  if (!out) throw xOSFileError(kErrFileNotWritten, String("export file"), String(std::strerror(errno)));
}

// The text of one value into value (a copy of its field's value object). "\N", and an empty
// cell but of a text field (the empty text, as Export writes it), are NULL, which a column
// that is not nullable refuses as it refuses SQL's.
void ReadText(const TextCell& cell, I_Value& value, size_t line, const String& field) {
  const EValueKind kind = InfoOf(value.get_Type()).kind;
  const std::string& t = cell.text;
  // Unreadable throws, so nothing after a call of bad runs, and the value is set only from text
  // that passed its tests.
  auto bad = [&](const char* what) {
    Unreadable(line, "'" + t + "' is " + what + " for field '" + field.ToUTF8() + "'");
  };
  if (cell.isNull || (t.empty() && kind != EValueKind::kText)) {
    value.put_IsNull(true);
    return;
  }
  char* end = nullptr;
  // The strto functions set errno on overflow but do not clear it on success, so an earlier error
  // would refuse a good number. "99999999999999999999" is refused through errno, "12x" through
  // *end.
  errno = 0;
  switch (kind) {
    case EValueKind::kText: value.put_String(String::FromUTF8(t)); break;
    case EValueKind::kBool:
      if (t == "1" || t == "true") value.put_Boolean(true);
      else if (t == "0" || t == "false") value.put_Boolean(false);
      else bad("no boolean");
      break;
    case EValueKind::kSigned: {
      const long long v = std::strtoll(t.c_str(), &end, 10);
      if (*end || errno) bad("no number");
      value.put_LLong(v);
      break;
    }
    case EValueKind::kUnsigned: {
      // strtoull accepts a minus sign and wraps the result: "-1" would be read as
      // 18446744073709551615.
      if (t[0] == '-') bad("no number");
      const unsigned long long v = std::strtoull(t.c_str(), &end, 10);
      if (*end || errno) bad("no number");
      value.put_ULLong(v);
      break;
    }
    case EValueKind::kReal: {
      const double v = std::strtod(t.c_str(), &end);
      if (*end || errno) bad("no number");
      value.put_Double(v);
      break;
    }
    case EValueKind::kBytes: {
      // An even length guarantees that t[i + 1] exists in the loop below.
      if (t.size() % 2) bad("no hexadecimal data");
      std::string bytes;
      for (size_t i = 0; i < t.size(); i += 2) {
        auto digit = [&](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          bad("no hexadecimal data");
          return 0;
        };
        // "4f" gives 4 * 16 + 15 = 79. Capital digits are read too, though PutText writes small
        // ones.
        bytes += char(digit(t[i]) * 16 + digit(t[i + 1]));
      }
      value.put_Bytes(bytes.data(), luint32(bytes.size()));
      break;
    }
    case EValueKind::kEmpty: value.put_IsNull(true); break;
  }
}

// A savepoint that rolls its changes back unless released.
class Savepoint {
 public:
  explicit Savepoint(Database_Imp* db) : mDb(db) {
    db->BeginWrite();
    db->Exec("SAVEPOINT lk_import");
  }
  ~Savepoint() {
    if (mDone) return;
    // The destructor may run while the import's exception unwinds the stack, where a second
    // exception leaving it would end the program.
    try {
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE after it is
      // needed to remove it.
      mDb->Exec("ROLLBACK TO lk_import");
      mDb->Exec("RELEASE lk_import");
      mDb->Touched();  // the records undone: the kept record counts are made anew
    } catch (const xException&) {
      // The import's own error is the one reported; the transaction is the database's.
    }
  }
  void Release() {
    mDb->Exec("RELEASE lk_import");
    // Set only after the RELEASE succeeded; if that throws, the destructor still rolls back.
    mDone = true;
  }

 private:
  Database_Imp* mDb;
  bool mDone = false;
};

// The insert right, the file and the header's names are checked before the savepoint opens, so a
// failure there has written nothing. With a header expected, an empty file imports nothing and is
// no error.
void ImportIntoTable(Table_Imp* table, luint32 kind, const String& path, char delimiter, luint32 limit) {
  Database_Imp* db = table->RequireDb();
  RequireRight(db, kPrivInsert);
  std::vector<std::string> lines = ReadLines(path);
  // The columns: the header's fields, or fields 1..n; method fields are read over.
  std::vector<Field_Imp*> columns;
  size_t first = 0;
  if (kind & kDelimitedHeader) {
    if (lines.empty()) return;
    for (const TextCell& name : SplitLine(lines[0], delimiter)) {
      Field_Imp* f = table->FindField(String::FromUTF8(name.text));
      if (!f) throw xFieldError(kErrFieldNotFound, String::FromUTF8(name.text));
      columns.push_back(f);
    }
    first = 1;
  } else {
    for (auto& f : table->Fields()) columns.push_back(f.get());
  }
  std::string cols, marks;
  // Runs parallel to columns; an entry left null marks a method field. The others are clones, so
  // reading a line does not overwrite the field's own value object.
  std::vector<smart_ptr<I_Value>> scratch(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i]->get_IsMethod()) continue;
    for (size_t j = 0; j < i; ++j)
      if (columns[j] == columns[i]) Unreadable(1, "field '" + columns[i]->get_Name().ToUTF8() + "' named twice");
    cols += (cols.empty() ? "" : ", ") + QuoteId(columns[i]->get_Name());
    marks += marks.empty() ? "?" : ", ?";
    scratch[i] = columns[i]->Value()->Clone();
  }
  // Declared before the statement, so that when an exception unwinds, the statement is destroyed
  // first and the rollback follows.
  Savepoint savepoint(db);
  Stmt insert = db->Prepare("INSERT INTO " + QuoteId(table->get_Name()) +
                            (cols.empty() ? std::string(" DEFAULT VALUES") : " (" + cols + ") VALUES (" + marks + ")"));
  luint32 added = 0;
  // A limit of 0 means no limit. It counts added records, not lines, so the header does not use it
  // up.
  for (size_t l = first; l < lines.size() && (limit == 0 || added < limit); ++l) {
    std::vector<TextCell> cells = SplitLine(lines[l], delimiter);
    if (cells.size() != columns.size())
      Unreadable(l + 1, std::to_string(cells.size()) + " values where " + std::to_string(columns.size()) + " are expected");
    sqlite3_reset(insert.get());
    int param = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      // A method field's cell counts in the size check but is not bound, so param can fall behind
      // i: with the second of three columns a method field, the third cell goes to parameter 2.
      if (!scratch[i]) continue;
      ReadText(cells[i], *scratch[i], l + 1, columns[i]->get_Name());
      BindValue(insert.get(), ++param, scratch[i].get());
    }
    const int rc = db->StepRecordStatement(insert.get());
    if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc, "line " + std::to_string(l + 1));
    ++added;
  }
  insert.reset();
  savepoint.Release();
  table->ResetStatements();
}

// Names are escaped like values, because ImportIntoTable reads the header through SplitLine as
// well.
std::string HeaderLine(const smart_ptr<I_Table>& table, char delimiter) {
  std::string line;
  for (luint16 i = 1; i <= table->get_FieldCount(); ++i) {
    if (i > 1) line += delimiter;
    Escape(line, table->get_Field(i)->get_Name().ToUTF8(), delimiter);
  }
  return line + "\n";
}

// Method fields are written too, and ImportIntoTable expects their cells when it reads them over.
// The result counts the records.
luint32 ExportTable(Table_Imp* table, std::string& out, char delimiter) {
  Database_Imp* db = table->RequireDb();
  RequireRight(db, kPrivRead);
  const auto& fields = table->Fields();
  std::string cols = table->RecIDColumn();
  std::vector<smart_ptr<I_Value>> scratch;
  for (auto& f : fields) {
    cols += ", " + QuoteId(f->get_Name());
    scratch.push_back(f->Value()->Clone());
  }
  Stmt s = db->Prepare("SELECT " + cols + " FROM " + QuoteId(table->get_Name()) + " ORDER BY " + table->RecIDColumn());
  luint32 n = 0;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += delimiter;
      // Column 0 of the query is the record number, which is not written, so field i is at column
      // i + 1.
      ReadColumn(s.get(), int(i + 1), scratch[i].get());
      PutText(out, *scratch[i], delimiter);
    }
    out += '\n';
    ++n;
  }
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  return n;
}

// A cursor through its own interface; its position is where it was afterwards.
luint32 ExportCursor(lsql::I_Cursor* cursor, std::string& out, char delimiter) {
  const luint32 was = cursor->get_Position();
  const luint16 n = cursor->get_FieldCount();
  std::vector<smart_ptr<I_Field>> fields;
  for (luint16 i = 1; i <= n; ++i) fields.push_back(cursor->get_Field(i));
  luint32 written = 0;
  // Positions start at 1, and the loop ends when put_Position reports that it could not move to p.
  for (luint32 p = 1; cursor->put_Position(p); ++p) {
    for (luint16 i = 0; i < n; ++i) {
      if (i) out += delimiter;
      PutText(out, *fields[i]->get_Value(kForRead), delimiter);
    }
    out += '\n';
    ++written;
  }
  if (was) cursor->put_Position(was);
  return written;
}

}  // namespace

}  // namespace kernel

// The file is opened only after all records have been read, so an error while reading leaves an
// existing file as it was. The header line is not part of the returned count.
luint32 I_Table::Export(luint32 kind, const smart_ptr<I_Location>& location,
                        const smart_ptr<I_PropertyContainer>& properties) {
  if (!location) throw xFeatureError(kErrFeature, String("Export without a file"));
  const char delimiter = kernel::DelimiterOf(properties);
  std::string text;
  if (kind & kDelimitedHeader) text = kernel::HeaderLine(smart_ptr<I_Table>(this), delimiter);
  luint32 n = 0;
  if (auto* table = dynamic_cast<kernel::Table_Imp*>(this))
    n = kernel::ExportTable(table, text, delimiter);
  else if (auto* cursor = dynamic_cast<lsql::I_Cursor*>(this))
    n = kernel::ExportCursor(cursor, text, delimiter);
  kernel::WriteText(location->get_Path(), text);
  return n;
}

void I_Table::Import(luint32 kind, const smart_ptr<I_Location>& location,
                     const smart_ptr<I_PropertyContainer>& properties, luint32 limit) {
  auto* table = dynamic_cast<kernel::Table_Imp*>(this);
  if (!table) throw xFeatureError(kErrFeature, String("Import into a cursor"));
  if (!location) throw xFeatureError(kErrFeature, String("Import without a file"));
  // The delimiter is settled before ImportIntoTable is entered, so a bad one is refused before the
  // file is opened.
  kernel::ImportIntoTable(table, kind, location->get_Path(), kernel::DelimiterOf(properties), limit);
}

}  // namespace drel
