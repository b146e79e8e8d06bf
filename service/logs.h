#pragma once
// The two log files beside the executable, and where unhandled errors go.

#include <cstddef>
#include <ctime>
#include <exception>
#include <string>

// Appends "<time stamp> <message>" CR LF to `fileName` in the executable's
// directory, opening and closing the file for this line; never raises.
void WriteLog(const std::string& message, const std::string& fileName);
// The platform's append of `text` to the file at `path`, created when missing;
// while it writes, others may read the file but not write to it. False on failure.
// A file that the line would take past kLogFileCap bytes first keeps only its newest
// lines, up to half the cap (LogTailKept): a failure told every few seconds for days, as
// when a service manager restarts a start that fails, never fills the disk.
bool PlatformAppendToFile(const std::string& path, const std::string& text);
inline constexpr std::size_t kLogFileCap = 1024 * 1024;
// Of the newest half of a log file (`tail`, read from where that half begins), what is kept:
// from the first line that begins in it.
std::string LogTailKept(const std::string& tail);
// Appends the exception log's line for `error` to "error_mb.log"; never raises.
void ApplicationEvents1Exception(const std::exception& error);
// The service application's handler while it serves: the error's text to the
// event log under the executable's file name (a link's error with its device, see link_events.h).
void ApplicationHandleException(const std::exception& error);
// Which of the two above receives an unhandled error: false until serving begins.
void SetApplicationServing(bool serving);
// Routes an unhandled error to the handler in place.
void HandleUnhandledError(const std::exception& error);

// "dd.mm.yyyy hh:mm:ss", or the date alone at exactly 00:00:00.
std::string TimeStamp(const std::tm& local);
// The stamp for the current local time.
std::string TimeStampNow();
// "dd.mm.yyyy hh:mm:ss.mmm" for the current local time, the time always given.
std::string PreciseTimeStampNow();
// A readable name of the error's type, for the exception log.
std::string ErrorClassName(const std::exception& error);
