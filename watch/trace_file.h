#pragma once
// The frame trace as a text file with a size cap: when a line would take the file past
// the cap, the file becomes the older file (replacing the one before) and a new one begins;
// when the older file cannot be replaced, the file begins again empty. It never passes the cap.

#include <cstdint>
#include <mutex>
#include <string>

#include "watch/trace.h"

constexpr std::uintmax_t kTraceFileCap = 10 * 1024 * 1024;

class TraceFile : public TraceSink {
 public:
  // Lines go to `path`; a full file is renamed to `olderPath`.
  TraceFile(std::string path, std::string olderPath, std::uintmax_t cap = kTraceFileCap);
  // Appends "<stamp with milliseconds> <text>" CR LF, opening and closing the file for the line.
  void Line(const std::string& text) override;

 private:
  std::mutex mutex_;
  std::string path_;
  std::string olderPath_;
  std::uintmax_t cap_;
};
