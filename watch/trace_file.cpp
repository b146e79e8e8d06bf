#include "watch/trace_file.h"

#include <cstdio>
#include <utility>

#include "service/logs.h"

TraceFile::TraceFile(std::string path, std::string olderPath, std::uintmax_t cap)
    : path_(std::move(path)), olderPath_(std::move(olderPath)), cap_(cap) {}

void TraceFile::Line(const std::string& text) {
  try {
    const std::string line = PreciseTimeStampNow() + " " + text + "\r\n";
    // a line the cap cannot hold is lost rather than let the file pass it
    if (line.size() > cap_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // opened for each line, like the log files, so that it may be read, copied or deleted meanwhile
    std::FILE* file = std::fopen(path_.c_str(), "ab");
    if (!file) return;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    if (size < 0) {
      // a size that cannot be told cannot be kept under the cap
      std::fclose(file);
      return;
    }
    if (size > 0 && static_cast<std::uintmax_t>(size) + line.size() > cap_) {
      std::fclose(file);
      std::remove(olderPath_.c_str());
      // The older file may be impossible to replace (on Windows a viewer holding it open, or
      // a directory in its place): the full file then begins again empty, so that it never
      // grows past the cap; what it held is lost.
      const bool renamed = std::rename(path_.c_str(), olderPath_.c_str()) == 0;
      file = std::fopen(path_.c_str(), renamed ? "ab" : "wb");
      if (!file) return;
    }
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  } catch (...) {
    // a trace line that cannot be written is lost
  }
}
