/*
 * Builds time-stamped lines and appends them to log files beside the executable, and decides where
 * an unhandled error goes. HandleUnhandledError reads one flag: while the application serves, the
 * error goes to the event log, or to ReportLinkError if it is a link's; otherwise it becomes a
 * line in the exception log file. File lines pass through AppendLine, which swallows a failed
 * append, so that a full disk does not stop the caller.
 */
#include "service/logs.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "service/event_log.h"
#include "service/exe_location.h"
#include "service/link_events.h"
#include "service/messages.h"

namespace {
// Atomic, so that one thread may set it while another routes an error.
std::atomic<bool> applicationServing{false};
std::mutex localTimeMutex;

void AppendLine(const std::string& fileName, const std::string& line) {
  try {
    // The file name is joined on directly, so the directory has to end in its own separator.
    const std::string directory = ExecutableDirectory();
    if (directory.empty()) return;  // never the working directory
    PlatformAppendToFile(directory + fileName, line + "\r\n");
  } catch (...) {
    // a log line that cannot be written is lost, and the caller goes on
  }
}
}  // namespace

// The text up to the first line break may be the rest of a cut line and is dropped: "ab\r\ncd\r\n"
// leaves "cd\r\n". With no line break nothing is kept.
std::string LogTailKept(const std::string& tail) {
  const std::string::size_type end = tail.find('\n');
  return end == std::string::npos ? std::string() : tail.substr(end + 1);
}

std::string TimeStamp(const std::tm& t) {
  char buf[64];
  if (t.tm_hour == 0 && t.tm_min == 0 && t.tm_sec == 0) {
    // tm_mon counts from 0 and tm_year from 1900: day 4, month 2, year 124 gives "04.03.2024".
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
  } else {
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1,
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  }
  return buf;
}

namespace {
std::tm LocalTime(std::time_t when) {
  std::tm local{};
  // std::localtime shares one result buffer between threads
  std::lock_guard<std::mutex> lock(localTimeMutex);
  // When the conversion fails the zeroed fields stay, and the stamp reads "00.01.1900".
  if (const std::tm* t = std::localtime(&when)) local = *t;
  return local;
}
}  // namespace

std::string TimeStampNow() { return TimeStamp(LocalTime(std::time(nullptr))); }

std::string PreciseTimeStampNow() {
  using namespace std::chrono;
  // One clock reading serves both the seconds and the milliseconds; two could fall on either side
  // of a second's end.
  const auto now = system_clock::now();
  const std::tm t = LocalTime(system_clock::to_time_t(now));
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d.%03d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms));
  return buf;
}

void WriteLog(const std::string& message, const std::string& fileName) {
  AppendLine(fileName, TimeStampNow() + " " + message);
}

void ApplicationEvents1Exception(const std::exception& error) {
  AppendLine(kExceptionLogFile,
             TimeStampNow() + ": " + error.what() + " . Class Name = " + ErrorClassName(error));
}

void ApplicationHandleException(const std::exception& error) {
  if (const auto* linkError = dynamic_cast<const ESocketError*>(&error)) {
    ReportLinkError(*linkError);
    return;
  }
  GetEventLog().Write(ExecutableFileName(), EventType::Error, error.what());
}

void SetApplicationServing(bool serving) { applicationServing = serving; }

void HandleUnhandledError(const std::exception& error) {
  if (applicationServing)
    ApplicationHandleException(error);
  else
    ApplicationEvents1Exception(error);
}
