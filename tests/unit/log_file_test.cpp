// The log files' append keeps them within their cap: a failure told every few seconds for days
// (a service manager restarting a start that fails) never fills the disk, and what is kept is the
// newest whole lines, in order, with the new line last.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "service/logs.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lines "line N" CR LF, numbered from 0, up to `bytes` bytes in all (the last one may be cut).
std::string Lines(std::size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) text += "line " + std::to_string(n) + "\r\n";
  text.resize(bytes);
  return text;
}

TEST(LogFile, StaysWithinItsCapKeepingTheNewestWholeLines) {
  const std::string next = "01.02.2026 10:00:00 the newest line\r\n";
  struct Case {
    const char* name;
    std::string before;  // the file before the append
    bool trimmed;        // older lines go
  };
  const Case cases[] = {
      {"a new file", "", false},
      {"well within the cap", Lines(1000), false},
      {"the line just fits", Lines(kLogFileCap - next.size()), false},
      {"the line would pass the cap", Lines(kLogFileCap - next.size() + 1), true},
      {"already past the cap (written by an older version)", Lines(3 * kLogFileCap), true},
      {"no line break in the newest half", std::string(kLogFileCap, 'x'), true},
  };
  const fs::path dir = fs::temp_directory_path() / ("quenlith-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "log_service.txt";
    fs::remove(path);
    if (!c.before.empty()) std::ofstream(path, std::ios::binary) << c.before;
    ASSERT_TRUE(PlatformAppendToFile(path.string(), next));
    const std::string after = Read(path);
    EXPECT_LE(after.size(), kLogFileCap);
    if (!c.trimmed) {
      EXPECT_EQ(after, c.before + next);
      continue;
    }
    // the newest lines, whole, in order, then the new one
    ASSERT_GE(after.size(), next.size());
    EXPECT_EQ(after.substr(after.size() - next.size()), next);
    const std::string kept = after.substr(0, after.size() - next.size());
    EXPECT_LE(kept.size(), kLogFileCap / 2);
    EXPECT_EQ(c.before.substr(c.before.size() - kept.size()), kept);
    if (!kept.empty()) {
      EXPECT_EQ(c.before[c.before.size() - kept.size() - 1], '\n');
      EXPECT_GT(kept.size(), kLogFileCap / 2 - 20);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
