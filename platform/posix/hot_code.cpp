#include "platform/posix/hot_code.h"

#include "service/hot_path.h"

// bounds the linker publishes for a section whose name is an identifier; weak, so that a
// program without the section links and finds the range empty
extern "C" {
extern const char __start_quenlith_hot[] __attribute__((weak));
extern const char __stop_quenlith_hot[] __attribute__((weak));
}

namespace {
constexpr int kLineBytes = 64;
}  // namespace

CodeRange HotCode() noexcept {
  if (__start_quenlith_hot == nullptr || __stop_quenlith_hot == nullptr) return {};
  return {__start_quenlith_hot, __stop_quenlith_hot};
}

HOT_PATH void WarmHotCode() noexcept {
  const CodeRange hot = HotCode();
  // for reading, into the outer caches: enough to spare the trips to memory, without
  // pushing out what the wait's own return path holds closer in
  for (const char* line = hot.begin; line < hot.end; line += kLineBytes) __builtin_prefetch(line, 0, 2);
}
