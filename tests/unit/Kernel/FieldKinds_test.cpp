// The kind settings of fields and their definition calls in the kernel: settings kept across a
// re-open, BLOB files and sizes, the picture kind from magic bytes, an object pointer made
// from a link on values, clones and completed creations, the word index, and index styles
// ordering a field by their locale until they are dropped.
#include <fstream>
#include <functional>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

// Runs f and turns its outcome into a number: the error code of an xException, or 0 when f returns
// normally. Exceptions of other types pass through and fail the test. A result that f computes is
// dropped, so calls that return something can be wrapped too.
luint32 CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const xException& e) {
    return e.get_ErrorCode();
  }
  return 0;
}

// A null set reads as an empty list, so comparisons built on this cannot tell "no set" from "a set
// without items".
std::vector<luint32> Items(const smart_ptr<Set>& set) { return set ? set->get_Items() : std::vector<luint32>(); }

// Each test starts from its own database with one table, t, to which it adds the fields it needs.
// Reopen returns a new database object, so a test that re-opens must assign db, and must fetch t
// and its fields again before using them.
class FieldKindsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
    t = db->CreateTable(String("t"));
  }
  // Goes through db on each call instead of t, so it finds the field of the re-opened database as
  // soon as db is assigned, even where t still points to the earlier table object.
  smart_ptr<I_Field> Field(const char* name) { return db->get_Table(String("t"))->get_Field(String(name)); }
  smart_ptr<I_Database> db;
  smart_ptr<I_Table> t;
};

TEST_F(FieldKindsTest, KindSettingsAreKeptAcrossAReopen) {
  smart_ptr<I_Field> ratio = t->CreateField(String("ratio"), kTypeDouble, kFieldNullable);
  smart_ptr<I_Field> photo = t->CreateField(String("photo"), kTypePicture, kFieldNullable);
  smart_ptr<I_Field> title = CreateStringField(t, String("title"), 30, kFieldNullable);
  smart_ptr<I_FldApproximate> approx = QueryInterfaceCast<I_FldApproximate>(ratio);
  ASSERT_TRUE(approx);
  // A kind interface is refused with null by a field of another kind: the string field has no
  // precision, the double field no picture settings.
  EXPECT_FALSE(QueryInterfaceCast<I_FldApproximate>(title));
  EXPECT_FALSE(QueryInterfaceCast<I_FldPicture>(ratio));
  approx->put_Precision(12);
  approx->put_Scale(3);
  // The scale may not exceed the precision, which is 12 here. The refused calls must also leave no
  // trace: 12 and 3 are what the re-opened field has to show.
  EXPECT_EQ(CodeOf([&] { approx->put_Scale(13); }), kErrFieldRefused);
  EXPECT_EQ(CodeOf([&] { approx->put_Precision(2); }), kErrFieldRefused);  // below the scale
  EXPECT_EQ(CodeOf([&] { approx->put_Precision(39); }), kErrFieldRefused);
  smart_ptr<I_FldBlob> blob = QueryInterfaceCast<I_FldBlob>(photo);
  blob->put_SegmentSize(4096);
  blob->put_Compressed(true);
  smart_ptr<I_FldPicture> picture = QueryInterfaceCast<I_FldPicture>(photo);
  // 75 is the quality before anything is set, so the 90 read after the re-open can come from
  // nothing but the stored setting.
  EXPECT_EQ(picture->get_DefQuality(), 75);
  picture->put_DefQuality(90);
  EXPECT_EQ(CodeOf([&] { picture->put_DefQuality(101); }), kErrFieldRefused);
  QueryInterfaceCast<I_FldString>(title)->put_IndexByWords(true);

  db = Reopen(db);
  approx = QueryInterfaceCast<I_FldApproximate>(Field("ratio"));
  EXPECT_EQ(approx->get_Precision(), 12);
  EXPECT_EQ(approx->get_Scale(), 3);
  blob = QueryInterfaceCast<I_FldBlob>(Field("photo"));
  EXPECT_EQ(blob->get_SegmentSize(), 4096u);
  EXPECT_TRUE(blob->get_Compressed());
  EXPECT_EQ(QueryInterfaceCast<I_FldPicture>(Field("photo"))->get_DefQuality(), 90);
  EXPECT_TRUE(QueryInterfaceCast<I_FldString>(Field("title"))->get_IndexByWords());
}

TEST_F(FieldKindsTest, BlobDataFilesAndPictureKinds) {
  smart_ptr<I_Field> photo = t->CreateField(String("photo"), kTypePicture, kFieldNullable);
  smart_ptr<I_Field> note = t->CreateField(String("note"), kTypeText, kFieldNullable);
  smart_ptr<I_FldBlob> blob = QueryInterfaceCast<I_FldBlob>(photo);
  smart_ptr<I_FldPicture> picture = QueryInterfaceCast<I_FldPicture>(photo);
  // Entries that contain a zero byte are built with an explicit length, because a std::string made
  // from a plain literal would end at that byte.
  struct Magic {
    std::string bytes;
    lint16 kind;
  } magics[] = {
      {std::string("\xFF\xD8\xFF\xE0", 4), I_FldPicture::kPictJPEG},
      {std::string("\x89PNG\r\n\x1A\n\0", 9), I_FldPicture::kPictPNG},
      {"GIF89a..", I_FldPicture::kPictGIF},
      {std::string("BM") + std::string(20, '\0'), I_FldPicture::kPictBMP},
      {std::string("II*\0", 4) + "xx", I_FldPicture::kPictTIFF},
      {"plain text", I_FldPicture::kPictNone},
      {"", I_FldPicture::kPictNone},
  };
  // Each write replaces the value of the pass before, so the kind has to follow the current bytes:
  // "plain text" comes right after the TIFF entry and must bring the kind back to none.
  for (const Magic& m : magics) {
    blob->WriteData(m.bytes.data(), luint32(m.bytes.size()));
    EXPECT_EQ(picture->get_PictureType(), m.kind) << m.bytes;
  }

  const std::string path = mDir.File("out.bin");
  smart_ptr<I_Location> file(CreateDiskLocation(String(path)));
  blob->WriteData("\x01\x02\x03", 3);
  blob->ToFile(file);
  // Read in binary mode so that the bytes arrive unchanged. ToFile must have finished writing when
  // it returns, since nothing is closed or released in between.
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "\x01\x02\x03");
  // A file with data replaces the value; an empty or missing one is refused, the value kept.
  std::ofstream(mDir.File("in.bin"), std::ios::binary) << "new data";
  blob->FromFile(smart_ptr<I_Location>(CreateDiskLocation(String(mDir.File("in.bin")))));
  EXPECT_EQ(blob->get_DataSize(), 8u);
  // Opening the stream for output creates the file, and closing it at once leaves it with zero
  // bytes. The file none.bin below is never created.
  std::ofstream(mDir.File("empty.bin"), std::ios::binary).close();
  EXPECT_EQ(CodeOf([&] { blob->FromFile(smart_ptr<I_Location>(CreateDiskLocation(String(mDir.File("empty.bin"))))); }),
            kErrFieldRefused);
  EXPECT_EQ(CodeOf([&] { blob->FromFile(smart_ptr<I_Location>(CreateDiskLocation(String(mDir.File("none.bin"))))); }),
            kErrFieldRefused);
  EXPECT_EQ(blob->get_DataSize(), 8u);

  // Data only shrinks; a text keeps whole characters.
  EXPECT_EQ(CodeOf([&] { blob->put_DataSize(9); }), kErrFieldRefused);
  EXPECT_EQ(blob->get_DataSize(), 8u);
  blob->put_DataSize(3);
  EXPECT_EQ(blob->get_DataSize(), 3u);
  smart_ptr<I_FldBlob> text = QueryInterfaceCast<I_FldBlob>(note);
  // Four bytes in UTF-8: 'a' is byte 1, the 'é' bytes 2 and 3, 'z' byte 4. A size of 2 would keep
  // half of the 'é', so the whole character goes and one byte remains.
  note->get_Value(kForChange)->put_String(String::FromUTF8("a\xC3\xA9z"));
  text->put_DataSize(2);  // inside the 'é'
  EXPECT_EQ(note->get_Value()->get_String(), String("a"));
  // The text is set anew because the first cut has shortened it and a size cannot grow again.
  note->get_Value(kForChange)->put_String(String::FromUTF8("a\xC3\xA9z"));
  text->put_DataSize(3);  // just after it
  EXPECT_EQ(note->get_Value()->get_String(), String::FromUTF8("a\xC3\xA9"));
  EXPECT_EQ(text->get_FirstSegment(), 0u);  // no current record
}

TEST_F(FieldKindsTest, AnObjectPointerIsMadeFromALinkOnValues) {
  smart_ptr<I_Table> customers = db->CreateTable(String("customers"));
  smart_ptr<I_Field> code = CreateStringField(customers, String("code"), 10, kFieldNullable);
  smart_ptr<I_Field> key = CreateStringField(t, String("customer_code"), 10, kFieldNullable);
  smart_ptr<I_Field> pointer = CreateObjectPtr(t, String("customer"), customers, kNoAction, kFieldNullable);
  // The records get RecIDs 1 to 3 in this order, so 'a' is held by customers 1 and 3. The code
  // field is not unique, which is what allows the duplicate.
  mSql->SqlExecute(String("INSERT INTO customers(code) VALUES ('a'), ('b'), ('a')"));
  mSql->SqlExecute(String("INSERT INTO t(customer_code) VALUES ('b'), ('a'), ('x'), (NULL)"));
  smart_ptr<I_FldObjectPtr> ptr = QueryInterfaceCast<I_FldObjectPtr>(pointer);
  // The first argument is the field in the pointer's own table, the second the matching field in
  // the table pointed to.
  EXPECT_EQ(CodeOf([&] { ptr->ConvertFromRDB(code, key); }), kErrFieldRefused);  // sides swapped
  EXPECT_EQ(CodeOf([&] { ptr->ConvertFromRDB(key, nullptr); }), kErrFieldRefused);
  ptr->ConvertFromRDB(key, code);
  // Record by record: 'b' is customer 2; 'a' matches 1 and 3 and takes 1; 'x' matches nobody; NULL
  // matches nothing. A NULL pointer reads as 0.
  const luint32 expected[] = {2, 1, 0, 0};  // the lowest matching customer; none: NULL
  for (luint32 rec = 1; rec <= 4; ++rec) {
    // Makes rec the current record, whose pointer the next line reads. If the move failed, the
    // value would belong to some other record, so the test stops here.
    ASSERT_TRUE(t->put_RecID(rec));
    EXPECT_EQ(ptr->get_TargetValue(), expected[rec - 1]) << rec;
  }
}

TEST_F(FieldKindsTest, ClonesCompletedCreationsAndProperties) {
  smart_ptr<I_Field> source = CreateStringField(t, String("source"), 25, kFieldNullable | kFieldIndexed);
  // Differs from the source in length, index and nullability, so each of the three checks after
  // InitCloned shows a setting that was really copied.
  smart_ptr<I_Field> clone = CreateStringField(t, String("clone"), 5, 0);
  smart_ptr<I_Table> other = db->CreateTable(String("other"));
  EXPECT_EQ(CodeOf([&] { clone->InitCloned(source, other); }), kErrFieldRefused);
  // The source must have the clone's type as well as its table: a long field cannot be the model
  // for a string field.
  EXPECT_EQ(CodeOf([&] { clone->InitCloned(t->CreateField(String("n"), kTypeLong, 0), t); }), kErrFieldRefused);
  clone->InitCloned(source, t);
  EXPECT_EQ(clone->get_MaxLength(), 25u);
  EXPECT_TRUE(clone->get_Indexed());
  EXPECT_TRUE(clone->get_Nullable());

  smart_ptr<PropertyContainer> props(new PropertyContainer());
  props->Add(new Prop_MaxLen(40));
  // The length comes from the MaxLen property, which replaces the 25 taken over from the source.
  clone->FinishCreate(t, kTypeString, kFieldUnique, props);
  EXPECT_EQ(clone->get_MaxLength(), 40u);
  EXPECT_TRUE(clone->get_Unique());
  EXPECT_EQ(CodeOf([&] { clone->FinishCreate(t, kTypeLong, 0, props); }), kErrFieldRefused);
  // Unlike the refused change to a long, a conversion from string to varchar stays within text and
  // is accepted.
  clone->FinishConvert(t, kTypeVarChar, kFieldNullable, props);
  EXPECT_EQ(clone->get_Type(), luint32(kTypeVarChar));

  // Read after the clone has been changed: the source must still show its own 25, not the clone's
  // 40.
  smart_ptr<PropertyContainer> shown = source->get_Properties();
  // A property that is missing or not a string gives "(none)", so the check fails with a readable
  // value instead of following a null pointer.
  auto text = [&](const char* name) {
    auto* p = dynamic_cast<StringProperty*>(shown->get_Property(String(name)));
    return p ? p->get_Value() : String("(none)");
  };
  EXPECT_EQ(text("Name"), String("source"));
  EXPECT_EQ(text("TypeString"), source->get_TypeString(nullptr));
  auto* maxLen = dynamic_cast<ULongProperty*>(shown->get_Property(String("MaxLen")));
  ASSERT_TRUE(maxLen);
  EXPECT_EQ(maxLen->get_Value(), 25u);
  auto* indexed = dynamic_cast<BoolProperty*>(shown->get_Property(String("Indexed")));
  ASSERT_TRUE(indexed);
  EXPECT_TRUE(indexed->get_Value());
}

TEST_F(FieldKindsTest, TheWordIndexFollowsTheRecordsAndGoesWithItsField) {
  smart_ptr<I_Field> title = CreateStringField(t, String("title"), 40, kFieldNullable);
  smart_ptr<I_FldString> words = QueryInterfaceCast<I_FldString>(title);
  // The literal is split before the 'e' because 'e' is a hex digit and would be read as part of
  // the escape. Words come back joined by single spaces: the hyphen parts "e-mail" in two, while
  // the point inside 3.5 does not part the number.
  EXPECT_EQ(words->SplitToWords(String::FromUTF8("Gr\xC3\xBC\xC3\x9F" "e, Welt! e-mail 3.5")),
            String::FromUTF8("Gr\xC3\xBC\xC3\x9F" "e Welt e mail 3.5"));
  EXPECT_EQ(words->SplitToWords(String(" ,. ")), String(""));
  mSql->SqlExecute(String("INSERT INTO t(title) VALUES ('red apples'), (NULL), ('green pears')"));
  // Switched on when three records exist, so the index has to be built from them, the NULL
  // included, and not just from later changes.
  words->put_IndexByWords(true);
  mSql->SqlExecute(String("INSERT INTO t(title) VALUES ('yellow apples')"));
  // Record 2 was NULL, so this update adds words where there were none; the insert before it and
  // the delete after it cover the other two kinds of change.
  mSql->SqlExecute(String("UPDATE t SET title = 'blue plums' WHERE RecID = 2"));
  mSql->SqlExecute(String("DELETE FROM t WHERE RecID = 1"));
  EXPECT_TRUE(title->Diagnose(nullptr, 1));
  db = Reopen(db);
  t = db->get_Table(String("t"));
  mSql->SqlExecute(String("INSERT INTO t(title) VALUES ('after a reopen')"));
  EXPECT_TRUE(Field("title")->Diagnose(nullptr, 1));
  // The field goes with its index; the table goes with an indexed field.
  t->DropField(Field("title"));
  smart_ptr<I_Field> again = CreateStringField(t, String("again"), 40, kFieldNullable);
  QueryInterfaceCast<I_FldString>(again)->put_IndexByWords(true);
  db->DropTable(t);
  EXPECT_EQ(db->get_TableCount(), 0u);
}

TEST_F(FieldKindsTest, IndexStylesOrderTheirFieldsByLocaleUntilDropped) {
  smart_ptr<I_Field> word = CreateStringField(t, String("word"), 20, kFieldNullable | kFieldIndexed);
  mSql->SqlExecute(String("INSERT INTO t(word) VALUES ('zebra'), ('\xC3\xA4rger'), ('apfel'), ('Apfel')"));
  // Captures by reference and looks the field up on each call, so the same lambda serves after db
  // and t are assigned from the re-opened database.
  auto order = [&]() { return Items(t->Sort(nullptr, Field("word"), true)); };
  // 'A' comes before 'a', 'a' before 'z', and the a-umlaut lies beyond ASCII: Apfel (4), apfel
  // (3), zebra (1), ärger (2).
  EXPECT_EQ(order(), (std::vector<luint32>{4, 3, 1, 2}));  // code points
  smart_ptr<I_IndexStyle> german = db->CreateIndexStyle(String("de"), false);
  smart_ptr<I_IndexStyle> swedish = db->CreateIndexStyle(String("sv"), false);
  smart_ptr<I_IndexStyle> passing = db->CreateIndexStyle(String("temporary"), true);
  EXPECT_EQ(db->get_IndexStyleCount(), 3u);
  // "DE" differs from the existing "de" in letter case alone and counts as the same name.
  EXPECT_EQ(CodeOf([&] { db->CreateIndexStyle(String("DE"), false); }), kErrFieldRefused);
  EXPECT_EQ(db->get_IndexStyle(String("sv")), swedish);
  EXPECT_EQ(db->get_IndexStyle(german->get_ID()), german);
  // Positions count from 1, so the third style created is number 3.
  EXPECT_EQ(db->get_IndexStyle_ByIndex(3), passing);
  EXPECT_TRUE(passing->get_IsTemporary());
  // A field keeps its style across a re-open, which a temporary style does not survive.
  EXPECT_EQ(CodeOf([&] { word->put_IndexStyle(passing); }), kErrFieldRefused);

  word->put_IndexStyle(german);
  EXPECT_EQ(order(), (std::vector<luint32>{3, 4, 2, 1}));  // German: a-umlaut with a, lower case first
  // Comparisons follow the style too: the range [a, b) holds the a-umlaut now.
  smart_ptr<Range> aToB(new Range(true, kerneltest::Text(String("a")), kerneltest::Text(String("b")), false));
  // By code points the same range would hold record 3 alone: Apfel lies below 'a' and ärger above
  // 'b'.
  EXPECT_EQ(Items(word->FindRange(aToB, nullptr)), (std::vector<luint32>{2, 3, 4}));
  word->put_IndexStyle(swedish);
  EXPECT_EQ(order(), (std::vector<luint32>{3, 4, 1, 2}));  // Swedish: a-umlaut after z
  // Renaming must leave the locale alone: after the re-open the style is found as "german" with
  // locale "de".
  german->put_Name(String("german"));
  // Taken before the re-open, because the ID is what identifies the style among the new objects.
  const luint32 swedishId = swedish->get_ID();

  db = Reopen(db);
  t = db->get_Table(String("t"));
  EXPECT_EQ(db->get_IndexStyleCount(), 2u);  // the temporary one is gone
  ASSERT_TRUE(db->get_IndexStyle(String("german")));
  EXPECT_EQ(db->get_IndexStyle(String("german"))->get_Locale(), String("de"));
  smart_ptr<I_IndexStyle> carried = Field("word")->get_IndexStyle();
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->get_ID(), swedishId);
  EXPECT_EQ(order(), (std::vector<luint32>{3, 4, 1, 2}));
  EXPECT_TRUE(Field("word")->Diagnose(nullptr, 1));
  // Dropped, the style leaves its field in code point order.
  db->DropIndexStyle(carried);
  EXPECT_FALSE(Field("word")->get_IndexStyle());
  EXPECT_EQ(order(), (std::vector<luint32>{4, 3, 1, 2}));
  EXPECT_EQ(db->get_IndexStyleCount(), 1u);
  EXPECT_TRUE(db->Diagnose(nullptr, 1));
}

TEST_F(FieldKindsTest, AStyleThatAUniqueIndexRefusesChangesNothing) {
  smart_ptr<I_Field> word = CreateStringField(t, String("word"), 20, kFieldUnique);
  mSql->SqlExecute(String("INSERT INTO t(word) VALUES ('apple'), ('Apple')"));
  // Without regard to letter case the two values are one: the unique index refuses the order.
  smart_ptr<I_IndexStyle> caseless = db->CreateIndexStyle(String("en@colStrength=secondary"), false);
  // Any error will do here; the test does not fix which code reports the clash.
  EXPECT_NE(CodeOf([&] { word->put_IndexStyle(caseless); }), 0u);
  EXPECT_FALSE(word->get_IndexStyle());
  EXPECT_TRUE(word->get_Unique());
  EXPECT_TRUE(word->Diagnose(nullptr, 1));  // the index is there
  // Repeating 'apple' must still fail, which shows that the unique index is enforced and not
  // merely reported by the field.
  EXPECT_NE(CodeOf([&] { mSql->SqlExecute(String("INSERT INTO t(word) VALUES ('apple')")); }), 0u);
}

}  // namespace
