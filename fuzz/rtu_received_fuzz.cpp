// Master traffic made of the fuzzer's choices through the request path: frames of every
// function code with a stated length, their data often holding whole frames, cut into any
// pieces, with random gaps and noise. What is forwarded must be exactly the master's frames,
// each once and in order, losing only frames that followed noise (tests/unit/master_traffic.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tests/unit/master_traffic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t at = 2;
  // each choice takes the next input bytes, little end first, and then zeros
  auto choose = [&](uint32_t bound) -> uint32_t {
    uint32_t value = 0;
    for (uint32_t span = 1, shift = 0; span < bound && shift < 32; span <<= 8, shift += 8)
      value |= static_cast<uint32_t>(at < size ? data[at++] : 0) << shift;
    return value % bound;
  };
  master_traffic::Options options;
  options.frames = 1 + data[0] % 32;
  options.noise = data[1] & 1;
  options.quietAfterEach = data[1] & 2;
  static const int kRates[] = {1200, 9600, 19200, 115200};
  options.baudRate = kRates[(data[1] >> 2) & 3];
  const master_traffic::Figures figures = master_traffic::Run(choose, options);
  if (!figures.failure.empty()) {
    std::fprintf(stderr, "%s\n", figures.failure.c_str());
    __builtin_trap();
  }
  return 0;
}
