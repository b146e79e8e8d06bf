// The frame trace on Windows: "trace.txt" beside the executable, capped at 10 MB with
// the one before kept as "trace.old.txt".
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "service/exe_location.h"
#include "watch/trace.h"
#include "watch/trace_file.h"

namespace {

// Writes lines through the shared trace sink and reads the files back as raw bytes, to check where
// lines land, how they are framed and when the file is rotated. The fixture deletes both files
// before and after each test, so sizes count only what the test wrote. A file that cannot be
// opened reads as empty text.
std::string ReadAll(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

class TraceBesideExecutable : public ::testing::Test {
 protected:
  void SetUp() override { Remove(); }
  void TearDown() override { Remove(); }
  void Remove() {
    DeleteFileA(path_.c_str());
    DeleteFileA(older_.c_str());
  }
  const std::string path_ = ExecutableDirectory() + "trace.txt";
  const std::string older_ = ExecutableDirectory() + "trace.old.txt";
};

TEST_F(TraceBesideExecutable, LinesGoToTraceTxtWhateverTheWorkingDirectory) {
  char previous[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, previous);
  char system[MAX_PATH];
  GetSystemDirectoryA(system, MAX_PATH);
  SetCurrentDirectoryA(system);
  GetTraceSink().Line("link Dev1 127.0.0.1:502 opened");
  GetTraceSink().Line("link Dev1 127.0.0.1:502 closed");
  SetCurrentDirectoryA(previous);
  const std::string text = ReadAll(path_);
  // Each line takes 23 characters and a space, 30 of text, and CR LF: 56 bytes, so the second
  // starts at offset 56.
  ASSERT_EQ(text.size(), 2 * (24 + 30 + 2)) << text;
  EXPECT_EQ(text.substr(23, 33), " link Dev1 127.0.0.1:502 opened\r\n");
  EXPECT_EQ(text.substr(56 + 23), " link Dev1 127.0.0.1:502 closed\r\n");
}

TEST_F(TraceBesideExecutable, TenMegabytesMakeTheFileTheOlderOne) {
  // Leaves 20 bytes free, fewer than the 24 that precede any text, so the next line must rotate.
  const std::string full(kTraceFileCap - 20, 'x');
  std::FILE* f = std::fopen(path_.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(full.data(), 1, full.size(), f);
  std::fclose(f);
  // 54 bytes more would pass the cap
  GetTraceSink().Line("request sent to Dev1, transaction 7");
  EXPECT_EQ(ReadAll(older_), full);
  EXPECT_EQ(ReadAll(path_).substr(23), " request sent to Dev1, transaction 7\r\n");
  // a file below the cap grows
  GetTraceSink().Line("reply received");
  EXPECT_NE(ReadAll(path_).find(" reply received\r\n"), std::string::npos);
  // The older file is unchanged, so the second line did not rotate again.
  EXPECT_EQ(ReadAll(older_).size(), full.size());
}

}  // namespace
