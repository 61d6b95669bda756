// Files at locations and log files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "LShared/Exceptions.h"
#include "LShared/File.h"
#include "TestHelpers.h"

using namespace drel;

namespace {

// Exercises I_File and I_LogFile on real files in a TestFolder. ReadAll reads a file through a
// stream of its own, so the log test sees what has reached the file and not what the log still
// buffers. The first file test takes one object through Create, Write, Read, Close and a second
// Open; the error test catches the codes of failing calls with ErrorOf.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}


}  // namespace

TEST(File, CreateWriteReadAndLength) {
  TestFolder dir;
  smart_ptr<I_File> f = CreateFileA(CreateDiskLocation(String::FromUTF8(dir / "data.bin")).get());
  f->Create();
  EXPECT_TRUE(f->get_IsOpen());
  EXPECT_EQ(f->get_Length(), 0u);
  EXPECT_EQ(f->Write("hello", 5), 5u);
  EXPECT_EQ(f->Write(" world", 6), 6u);        // at the current position
  // Replaces the w at offset 6. The current position stays at 11, so the next write brings the
  // length to 12; had it moved to 7, the length would still be 11.
  EXPECT_EQ(f->Write("W", luint64(6), 1), 1u);  // positioned, the current position stays
  EXPECT_EQ(f->Write("!", 1), 1u);
  EXPECT_EQ(f->get_Length(), 12u);
  char buf[12];
  EXPECT_EQ(f->Read(buf, 0, 12), 12u);
  EXPECT_EQ(std::string(buf, 12), "hello World!");
  f->Close();
  EXPECT_FALSE(f->get_IsOpen());
  f->Close();  // twice is fine

  f->Open();
  EXPECT_EQ(f->get_Length(), 12u);
  EXPECT_EQ(f->Read(buf, 6, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "World");
  // Asking for bytes past the end is an error, not a short read.
  EXPECT_EQ(ErrorOf([&] { f->Read(buf, 10, 5); }), 0x59506u);
  f->Close();

  // Create empties an existing file.
  f->Create();
  EXPECT_EQ(f->get_Length(), 0u);
}

TEST(File, CreateKeepsThePrivateModeOfATempFile) {
  smart_ptr<I_Disk_Location> loc = I_Disk_Location::GetTempFile(String("LServer"));
  FileWin* raw = new FileWin;
  smart_ptr<I_File> f = raw;
  // A FileWin made directly has no location yet, and Create without one fails with 0x59501.
  f->put_Location(loc.get());
  f->Create();
  f->Write("x", 1);
  f->Close();
  struct stat st;
  ASSERT_EQ(::stat(loc->get_Path().ToUTF8().c_str(), &st), 0);
  // The mask drops the file type bits. Create found the file already there and must not widen its
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  f->ThrowOut();
  EXPECT_FALSE(loc->get_Exists());
}

TEST(File, ErrorsCarryTheirCodes) {
  TestFolder dir;
  smart_ptr<I_File> missing = CreateFileA(CreateDiskLocation(String::FromUTF8(dir / "none")).get());
  EXPECT_EQ(ErrorOf([&] { missing->Open(); }), 0x59502u);
  missing->ThrowOut();  // nothing to delete: not an error
  smart_ptr<I_File> unbound = new FileWin;
  // Without a location Create and ThrowOut fail with 0x59501, while Read and get_Length give
  // 0x59506 and Write gives 0x59507.
  EXPECT_EQ(ErrorOf([&] { unbound->Create(); }), 0x59501u);
  EXPECT_EQ(ErrorOf([&] { unbound->ThrowOut(); }), 0x59501u);
  char c;
  EXPECT_EQ(ErrorOf([&] { unbound->Read(&c, 0, 1); }), 0x59506u);
  EXPECT_EQ(ErrorOf([&] { unbound->Write(&c, 1); }), 0x59507u);
  EXPECT_EQ(ErrorOf([&] { unbound->get_Length(); }), 0x59506u);
  // The folder "no" does not exist, and Create does not make it.
  smart_ptr<I_File> inMissingFolder = CreateFileA(CreateDiskLocation(String::FromUTF8(dir / "no/such")).get());
  EXPECT_EQ(ErrorOf([&] { inMissingFolder->Create(); }), 0x59503u);
  try {
    inMissingFolder->Create();
  } catch (const xOSFileError& e) {
    EXPECT_NE(e.get_ErrorString().ToUTF8().find(dir / "no/such"), std::string::npos);
  }
  // A folder is not a file to delete.
  smart_ptr<I_File> folder = CreateFileA(CreateDiskLocation(String::FromUTF8(dir.path())).get());
  EXPECT_EQ(ErrorOf([&] { folder->ThrowOut(); }), 0x59508u);
}

TEST(LogFile, BuffersAppendsAndTruncates) {
  TestFolder dir;
  const std::string path = dir / "7.log";
  // The second argument is the buffer size, 0 for none; the third tells whether an existing file
  // is emptied or continued.
  smart_ptr<I_LogFile> log = CreateLogFile(String::FromUTF8(path), 255, true);
  ASSERT_TRUE(log);
  log->Write(">>> 4\t\t(S:0; R:4)\n");
  EXPECT_EQ(ReadAll(path), "");  // still in the buffer
  log->Flush();
  EXPECT_EQ(ReadAll(path), ">>> 4\t\t(S:0; R:4)\n");
  log->Write(std::string(300, 'x'));  // beyond the buffer: written at once
  EXPECT_EQ(ReadAll(path).size(), 18u + 300u);
  log->Write("tail");
  log.reset();  // the last release writes out and closes
  EXPECT_EQ(ReadAll(path).size(), 18u + 300u + 4u);

  smart_ptr<I_LogFile> more = CreateLogFile(String::FromUTF8(path), 0, false);
  more->Write("+");
  // 18 + 300 + 4 = 322 bytes were there, and the plus sign makes 323.
  EXPECT_EQ(ReadAll(path).size(), 323u);  // unbuffered, appended
  more->Close();
  // A write after Close is ignored without an exception.
  more->Write("dropped");
  EXPECT_EQ(ReadAll(path).size(), 323u);

  smart_ptr<I_LogFile> fresh = CreateLogFile(String::FromUTF8(path), 0, true);
  fresh->Write("new");
  EXPECT_EQ(ReadAll(path), "new");
  // A log that cannot be opened comes back as a null pointer, not as an exception, so callers have
  // to test it.
  EXPECT_FALSE(CreateLogFile(String::FromUTF8(dir / "no/such/x.log"), 0, true));
}
