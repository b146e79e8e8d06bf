// The whole gateway in simulated time, on the fuzzer's choices: the keys, the devices and how
// they misbehave, the master's requests, their pieces and pauses, its time-out, line noise. Nothing
// may be forged, late or misdelivered (tests/unit/gateway_simulation.h).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/unit/gateway_simulation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string directory = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("quenlith-simulation-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  if (size < 1) return 0;
  size_t at = size > 1 ? 1 : 0;
  // each choice takes the next input bytes, little end first, and then repeats the input from
  // its start, so that a short input still makes a run of many transactions
  auto choose = [&](uint32_t bound) -> uint32_t {
    uint32_t value = 0;
    for (uint32_t span = 1, shift = 0; span < bound && shift < 32; span <<= 8, shift += 8) {
      value |= static_cast<uint32_t>(data[at]) << shift;
      at = at + 1 < size ? at + 1 : 0;
    }
    return value % bound;
  };
  gateway_sim::Options options;
  options.transactions = 1 + data[0] % 60;
  options.directory = directory;
  // GATEWAY_SIM_TRACE=1: the frame trace of a run to standard error, for a failing input
  options.trace = std::getenv("GATEWAY_SIM_TRACE") != nullptr;
  const gateway_sim::Figures figures = gateway_sim::Run(choose, options);
  if (!figures.failure.empty()) {
    std::fprintf(stderr, "%s\n", figures.failure.c_str());
    __builtin_trap();
  }
  return 0;
}
