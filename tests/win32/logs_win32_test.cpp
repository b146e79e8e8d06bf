// Where the gateway's files go on Windows, and the event log calls.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/win32/win32_host.h"
#include "service/exe_location.h"
#include "service/logs.h"

namespace {

// Checks three things about files and events on Windows: paths come from the running module and
// not the working directory, a log line gets through or not depending on how another program holds
// the file, and events carry the right codes and data. The file tests write through WriteLog and
// read the bytes back from ExecutableDirectory, so they create and delete files beside the test
// binary. The process id in those names keeps parallel runs apart.
TEST(ExecutableLocation, IsTheRunningExecutablesDirectoryAndFileName) {
  char module[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, module, MAX_PATH), 0u);
  const std::string path = PlatformExecutablePath();
  EXPECT_EQ(path, module);
  // The literal ties this test to the name the binary is built under; renaming the binary fails
  // here.
  EXPECT_EQ(ExecutableFileName(), "logs_win32_test.exe");
  // The directory ends in its own backslash, so callers append a file name without a separator.
  EXPECT_EQ(ExecutableDirectory() + ExecutableFileName(), path);
  EXPECT_EQ(ExecutableDirectory().back(), '\\');
}

TEST(ExecutableLocation, LogLinesLandBesideTheExecutableWhateverTheWorkingDirectory) {
  char previous[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, previous);
  char system[MAX_PATH];
  GetSystemDirectoryA(system, MAX_PATH);
  // a service starts in the system directory
  SetCurrentDirectoryA(system);
  const std::string file = "win32-log-test-" + std::to_string(GetCurrentProcessId()) + ".txt";
  // Windows-1251 text: one byte per letter
  WriteLog("\xCE\xF8\xE8\xE1\xEA\xE0", file);
  // Restored before any assertion can leave the test, because the working directory belongs to the
  // whole process.
  SetCurrentDirectoryA(previous);
  const std::string path = ExecutableDirectory() + file;
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[256];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  DeleteFileA(path.c_str());
  const std::string line(buf, n);
  // A space, six letters and CR LF make 1 + 6 + 2 = 9 bytes; what stands before the space is not
  // compared.
  EXPECT_EQ(line.substr(line.size() - 9), " \xCE\xF8\xE8\xE1\xEA\xE0\r\n");
  EXPECT_EQ(GetFileAttributesA((std::string(system) + "\\" + file).c_str()), INVALID_FILE_ATTRIBUTES);
}

// Holds the file open as another program would, with `access`, sharing everything.
class OtherProgram {
 public:
  // OPEN_ALWAYS creates a missing file, so a refused line still leaves an empty file to read back.
  OtherProgram(const std::string& path, DWORD access)
      : handle_(CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OtherProgram() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool open() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// The other handle shares everything, so a refusal can only come from the share mode WriteLog
// itself opens with.
TEST(LogFile, OthersMayReadItWhileALineIsWrittenButNotWrite) {
  const std::string file = "win32-share-test-" + std::to_string(GetCurrentProcessId()) + ".txt";
  const std::string path = ExecutableDirectory() + file;
  struct Case {
    DWORD otherAccess;
    bool lineWritten;
  };
  const Case cases[] = {{GENERIC_READ, true}, {GENERIC_WRITE, false}, {GENERIC_READ | GENERIC_WRITE, false}};
  for (const Case& c : cases) {
    // Each case starts without a file, so any bytes found later come from this case's line.
    DeleteFileA(path.c_str());
    {
      OtherProgram other(path, c.otherAccess);
      ASSERT_TRUE(other.open());
      // A refused line must not raise: an exception here would fail the test.
      WriteLog("line", file);
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[256];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(n > 0, c.lineWritten) << c.otherAccess;
  }
  DeleteFileA(path.c_str());
}

TEST(EventLog, EventTypesAreTheSystemsCodes) {
  EXPECT_EQ(EventLogType(EventType::Error), EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(EventLogType(EventType::Information), EVENTLOG_INFORMATION_TYPE);
  // The numbers are pinned too, because a plain cast of the type is expected to give the system's
  // code.
  EXPECT_EQ(static_cast<unsigned>(EventType::Error), 1u);
  EXPECT_EQ(static_cast<unsigned>(EventType::Information), 4u);
}

TEST(EventLog, WritingUnderBothSourcesNeverRaises) {
  Win32EventLog log;
  EXPECT_NO_THROW(log.Write(kServiceName, EventType::Information, "C\xF2\xE0\xF0\xF2"));
  EXPECT_NO_THROW(log.Write(ExecutableFileName(), EventType::Error, "Asynchronous socket error 10061"));
  EXPECT_NO_THROW(log.Write(kServiceName, EventType::Error, std::string()));
  EXPECT_NO_THROW(log.WriteForDevice(ExecutableFileName(), EventType::Error, "Asynchronous socket error 10061",
                                     EventDevice{{"Dev3"}, "127.0.0.1:1503"}));
}

// Each entry gets a line of its own, in order, followed by one line for the address, so two
// entries give three lines.
TEST(EventLog, AnEventAboutADeviceCarriesItAsItsData) {
  EXPECT_EQ(DeviceEventData(EventDevice{{"Dev3"}, "127.0.0.1:1503"}),
            "QUENLITH_ENTRY=Dev3\r\nQUENLITH_DEVICE=127.0.0.1:1503\r\n");
  EXPECT_EQ(DeviceEventData(EventDevice{{"default device"}, "127.0.0.1:1500"}),
            "QUENLITH_ENTRY=default device\r\nQUENLITH_DEVICE=127.0.0.1:1500\r\n");
  EXPECT_EQ(DeviceEventData(EventDevice{{"Dev1", "Dev2"}, "10.0.0.50:502"}),
            "QUENLITH_ENTRY=Dev1\r\nQUENLITH_ENTRY=Dev2\r\nQUENLITH_DEVICE=10.0.0.50:502\r\n");
}

TEST(SystemErrorText, IsTheSystemsMessageWithoutTheLineBreak) {
  const std::string text = SystemErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  // The constant's value is 1063; the text must be the system's wording, not the bare number.
  EXPECT_NE(text, "Error 1063");
}

}  // namespace
