// The frame trace on Linux: debug events on standard error ("<7>"), which journald
// files at debug priority, under the service's name.
#include <unistd.h>

#include <string>

#include "service/instance.h"
#include "watch/trace.h"

namespace {
class DebugEventSink : public TraceSink {
 public:
  void Line(const std::string& text) override {
    std::string line = "<7>" + ServiceName() + ": ";
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    // one write per line, so that lines from two threads never interleave
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    (void)written;
  }
};
}  // namespace

TraceSink& PlatformTraceSink() {
  static DebugEventSink sink;
  return sink;
}
