// The settings of a closed kernel database: a new database's are its Create's; where the file
// is there, a date and time setting is written at the next Open and a setting of the file's
// own is refused as not open, never taken and dropped.
#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

class DatabaseSettingsTest : public KernelTest {};

TEST_F(DatabaseSettingsTest, AClosedDatabaseTakesItsFormatAtTheNextOpenAndRefusesTheFilesOwn) {
  smart_ptr<I_Database> db = NewDatabase();
  const luint32 segment = db->get_SegmentSize();
  db->Close();
  db->put_DateSep(UChar('/'));
  db->put_Century1(1800);
  try {
    db->put_SegmentSize(segment == 4096 ? 8192 : 4096);
    ADD_FAILURE() << "a closed database took a setting of its file";
  } catch (const xDBError& e) {
    EXPECT_EQ(e.get_ErrorCode(), kErrDatabaseNotOpen);
  }
  db->Open();
  EXPECT_EQ(db->get_DateSep(), UChar('/'));
  EXPECT_EQ(db->get_Century1(), 1800u);
  EXPECT_EQ(db->get_SegmentSize(), segment);
  // Written into the file: another open reads it.
  db = Reopen(db);
  EXPECT_EQ(db->get_DateSep(), UChar('/'));
  EXPECT_EQ(db->get_Century1(), 1800u);
}

}  // namespace
