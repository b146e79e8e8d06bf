#pragma once
// The gateway between raw bytes on a pseudo-terminal and device simulators on loopback: the
// test is the master, writing frames (whole or in pieces) and reading whatever comes back.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "harness.h"

namespace harness {

// The two ways the gateway paces its passes (Low_Latency 0 and 1); every case runs in both.
struct Pacing {
  std::string name;
  int lowLatency;
};
inline void PrintTo(const Pacing& pacing, std::ostream* out) { *out << pacing.name; }
inline const auto kPacings = ::testing::Values(Pacing{"Passes20ms", 0}, Pacing{"WakeOnWork", 1});
inline std::string PacingName(const ::testing::TestParamInfo<Pacing>& info) { return info.param.name; }

// The requests a logging simulator has read, each as "unit U function F address A count N".
inline std::vector<std::string> LoggedRequests(const std::string& log) {
  std::vector<std::string> requests;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto unit = line.find(" unit ");
    if (line.rfind("request ", 0) == 0 && unit != std::string::npos) requests.push_back(line.substr(unit + 1));
  }
  return requests;
}

// A gateway copy whose serial line is a pseudo-terminal the test writes raw bytes on.
class PtyGateway {
 public:
  PtyGateway(const std::string& tag, const Pacing& pacing, const std::vector<DeviceEntry>& devices,
             const std::string& otherKeys = "")
      : dir_(tag) {
    const auto exe = InstallGatewayCopy(dir_.path());
    WriteFile(dir_.path() / "ostrel.ini",
              GatewayIni(line_.slavePath(), devices,
                         "Low_Latency=" + std::to_string(pacing.lowLatency) + "\r\n" + otherKeys));
    process_ = std::make_unique<Process>(std::vector<std::string>{exe.string()}, dir_.path(), "gateway");
    if (!process_->WaitForStderr("Quenlith\"\n", std::chrono::seconds(20)))
      throw std::runtime_error("gateway did not start: " + process_->Stderr());
    // the start message comes before the port is opened: until then the line is hung up
    if (!WaitFor([&] {
          pollfd p{line_.master(), 0, 0};
          return poll(&p, 1, 0) == 0;
        }))
      throw std::runtime_error("gateway did not open its line: " + process_->Stderr());
  }
  ~PtyGateway() {
    process_->Signal(SIGTERM);
    process_->Wait();
  }
  PtyGateway(const PtyGateway&) = delete;
  PtyGateway& operator=(const PtyGateway&) = delete;

  // Sets aside what was waiting as stray, writes `frame` and returns what comes back
  // within `limit`, stopping once `want` bytes are there.
  Bytes Ask(const Bytes& frame, size_t want, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    stray_ += Drain();
    line_.Write(frame);
    return line_.Read(want, limit);
  }
  // Writes `frame` in pieces of the given sizes, `gap` apart; the longest gap there really was.
  std::chrono::milliseconds WriteInPieces(const Bytes& frame, const std::vector<size_t>& pieces,
                                          std::chrono::milliseconds gap) {
    stray_ += Drain();
    std::chrono::milliseconds longest(0);
    size_t at = 0;
    auto last = Clock::now();
    for (size_t size : pieces) {
      if (at > 0) {
        std::this_thread::sleep_for(gap);
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last));
      }
      line_.Write(frame.substr(at, size));
      last = Clock::now();
      at += size;
    }
    return longest;
  }
  Bytes Read(size_t want, std::chrono::milliseconds limit) { return line_.Read(want, limit); }
  // Everything the gateway wrote that no Ask was waiting for, since the last call.
  Bytes TakeStray() {
    Bytes all = stray_ + Drain();
    stray_.clear();
    return all;
  }
  // The test's end of the line (non-blocking), for reads of its own.
  int LineFd() const { return line_.master(); }
  std::string Events() const { return process_->Stderr(); }

 private:
  Bytes Drain() {
    Bytes got;
    char buf[512];
    for (ssize_t n; (n = ::read(line_.master(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }

  TempDir dir_;
  PtyPair line_;
  std::unique_ptr<Process> process_;
  Bytes stray_;
};

}  // namespace harness
