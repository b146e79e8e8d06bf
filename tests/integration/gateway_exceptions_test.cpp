// The gateway's own exception replies end to end: the real gateway between raw bytes on
// a pseudo-terminal and device simulators on loopback, every case in both pacings and
// with Gateway_Exceptions 0 (silence) and 1 (0x0A while a device's link is down, 0x0B
// when no reply comes within Reply_Timeout); then a libmodbus RTU master that must see
// the two exceptions as its own errors.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <map>

#include "frames/ostrel_obmen.h"
#include "harness.h"
#include "read_requests.h"
#include "watch/trace.h"

using namespace harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kReplyTimeoutMs = 300;
constexpr uint8_t kPathUnavailable = 0x0A;
constexpr uint8_t kTargetFailed = 0x0B;

// An exception reply: the address, the function code with bit 7 set, the code, the CRC.
Bytes ExceptionReply(int slave, int function, uint8_t code) {
  return Sealed(Bytes{static_cast<char>(slave), static_cast<char>(function | 0x80), static_cast<char>(code)});
}

// Write `value` to holding register `reg` of `slave`.
Bytes WriteRegister(int slave, int reg, int value) {
  return Sealed(Bytes{static_cast<char>(slave), '\x06', static_cast<char>(reg >> 8), static_cast<char>(reg & 0xFF),
                      static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)});
}

struct Pacing {
  std::string name;
  int lowLatency;
};
void PrintTo(const Pacing& pacing, std::ostream* out) { *out << pacing.name; }

struct Setting {
  std::string name;
  int gatewayExceptions;
};
void PrintTo(const Setting& setting, std::ostream* out) { *out << setting.name; }

// What stands behind a device entry; entries of the same kind share one device.
enum class Device {
  good,           // answers every read; holding register i holds 1000+i
  fewRegisters,   // only 10 registers: a read beyond them gets exception 2
  refused,        // a loopback port nobody listens on
  silent,         // accepts and reads requests, never answers
  late,           // answers 600 ms after each request: after Reply_Timeout
  none,           // no host: the entry is not served
};

std::vector<std::string> SimulatorArguments(Device device) {
  switch (device) {
    case Device::good: return {"--base", "1000"};
    case Device::fewRegisters: return {"--base", "1000", "--registers", "10"};
    case Device::silent: return {"--mode", "silent"};
    case Device::late: return {"--base", "1000", "--mode", "delay:600"};
    default: return {};
  }
}

// One [DevN] section (section 0: the default device) and what stands behind it; unit 1 on TCP.
struct Entry {
  int section;
  int serialAddress;
  Device device;
};

// One request of the master and what it gets.
struct Step {
  Bytes request;
  Bytes answerOff;         // what comes back with Gateway_Exceptions=0; empty: nothing
  Bytes answerOn;          // with Gateway_Exceptions=1
  milliseconds earliest;   // with 1 and `latest` set: the answer comes no sooner after the request...
  milliseconds latest;     // ...and no later than this
  milliseconds quiet;      // then the line stays quiet this long
  int tracedSection = 0;   // with 1: the entry whose gateway exception is traced...
  std::string why = "";    // ...with this reason; empty: none traced
};

struct ExceptionCase {
  std::string name;
  std::vector<Entry> entries;
  // every section 1..247 not in `entries` is there with its own number as serial address and
  // no host: a broadcast then finds no entry with serial address 0 and goes to the default device
  bool everyAddressTaken;
  std::vector<Step> steps;
};
void PrintTo(const ExceptionCase& c, std::ostream* out) { *out << c.name; }

const milliseconds kAnyTime(0);
const std::string kNoReply = "no reply within Reply_Timeout";
const std::string kConnectionFailed = "the device's connection waits out its retry interval";

const std::vector<ExceptionCase> kCases = {
    {"NormalReply",
     {{1, 10, Device::good}},
     false,
     // no exception follows a reply once Reply_Timeout has passed
     {{ReadRequest(10, 5), ReadReply(10, 1005), ReadReply(10, 1005), kAnyTime, kAnyTime, milliseconds(600)}}},
    {"DeviceExceptionUnderTheSerialAddress",
     {{1, 10, Device::fewRegisters}},
     false,
     {{ReadRequest(10, 50), ExceptionReply(10, 3, 2), ExceptionReply(10, 3, 2), kAnyTime, kAnyTime,
       milliseconds(600)}}},
    {"RefusedDevice",
     {{1, 10, Device::refused}},
     false,
     // the second request finds the link in its retry wait; neither is answered again when
     // Request_Timeout drops it
     {{ReadRequest(10, 5), "", ExceptionReply(10, 3, kPathUnavailable), kAnyTime, milliseconds(200),
       milliseconds(1300), 1, kConnectionFailed},
      {ReadRequest(10, 6), "", ExceptionReply(10, 3, kPathUnavailable), kAnyTime, milliseconds(200),
       milliseconds(1300), 1, kConnectionFailed}}},
    {"SilentDevice",
     {{1, 10, Device::silent}},
     false,
     {{ReadRequest(10, 5), "", ExceptionReply(10, 3, kTargetFailed), milliseconds(kReplyTimeoutMs),
       milliseconds(kReplyTimeoutMs + 300), milliseconds(1000), 1, kNoReply}}},
    {"ReplyAfterTheException",
     {{1, 10, Device::late}},
     false,
     // with 0 the late reply is still in time for Request_Timeout; with 1 it never follows the 0x0B
     {{ReadRequest(10, 5), ReadReply(10, 1005), ExceptionReply(10, 3, kTargetFailed), milliseconds(kReplyTimeoutMs),
       milliseconds(kReplyTimeoutMs + 300), milliseconds(800), 1, kNoReply}}},
    {"OnlyTheLastRequestIsAnswered",
     {{1, 10, Device::good}, {2, 11, Device::silent}},
     false,
     // the silent device's request is no longer what the master waits for
     {{ReadRequest(11, 5) + ReadRequest(10, 5), ReadReply(10, 1005), ReadReply(10, 1005), kAnyTime, kAnyTime,
       milliseconds(800)}}},
    {"AddressNobodyServes",
     {{1, 10, Device::good}, {2, 12, Device::none}},
     false,
     // 11 has no entry and the default device is off; 12 has an entry without a host
     {{ReadRequest(11, 5), "", "", kAnyTime, kAnyTime, milliseconds(800)},
      {ReadRequest(12, 5), "", "", kAnyTime, kAnyTime, milliseconds(800)},
      {ReadRequest(10, 5), ReadReply(10, 1005), ReadReply(10, 1005), kAnyTime, kAnyTime, milliseconds(0)}}},
    {"BroadcastWrite",
     {{0, 0, Device::good}, {10, 10, Device::good}},
     true,
     // the device echoes the write on TCP; the master reads the value back through entry 10
     {{WriteRegister(0, 5, 0x1234), "", "", kAnyTime, kAnyTime, milliseconds(800)},
      {ReadRequest(10, 5), ReadReply(10, 0x1234), ReadReply(10, 0x1234), kAnyTime, kAnyTime, milliseconds(600)}}},
};

// Starts one simulator per device kind in `entries` (none for a refused port or no host);
// the port of each kind goes to `ports`.
std::vector<std::unique_ptr<Process>> StartDevices(const fs::path& dir, const std::vector<Entry>& entries,
                                                   std::map<Device, int>& ports) {
  std::vector<std::unique_ptr<Process>> sims;
  for (const Entry& e : entries) {
    if (ports.count(e.device)) continue;
    int port = 0;
    if (e.device == Device::refused) port = ClosedLoopbackPort();
    else if (e.device != Device::none)
      sims.push_back(StartSimulator(dir, "sim" + std::to_string(sims.size()), SimulatorArguments(e.device), port));
    ports[e.device] = port;
  }
  return sims;
}

std::vector<DeviceEntry> DeviceEntries(const ExceptionCase& c, const std::map<Device, int>& ports) {
  std::vector<DeviceEntry> devices;
  std::vector<bool> listed(kLastDevice + 1, false);
  for (const Entry& e : c.entries) {
    listed[static_cast<size_t>(e.section)] = true;
    const bool hosted = e.device != Device::none;
    devices.push_back({e.section, e.serialAddress, 1, hosted ? "127.0.0.1" : "", hosted ? ports.at(e.device) : 0});
  }
  if (c.everyAddressTaken)
    for (int n = 1; n <= kLastDevice; ++n)
      if (!listed[static_cast<size_t>(n)]) devices.push_back({n, n, 1, "", 0});
  return devices;
}

// The port of section `section`'s device.
int PortOf(const ExceptionCase& c, int section, const std::map<Device, int>& ports) {
  for (const Entry& e : c.entries)
    if (e.section == section) return ports.at(e.device);
  return -1;
}

// A gateway copy whose serial line is a pseudo-terminal the test writes raw bytes on.
class LineGateway {
 public:
  LineGateway(const std::string& tag, const std::vector<DeviceEntry>& devices, const std::string& otherKeys)
      : dir_(tag) {
    const auto exe = InstallGatewayCopy(dir_.path());
    WriteFile(dir_.path() / "ostrel.ini", GatewayIni(line_.slavePath(), devices, otherKeys));
    process_ = std::make_unique<Process>(std::vector<std::string>{exe.string()}, dir_.path(), "gateway");
    if (!process_->WaitForStderr("Quenlith\"\n", seconds(20)))
      throw std::runtime_error("gateway did not start: " + process_->Stderr());
  }
  ~LineGateway() {
    process_->Signal(SIGTERM);
    process_->Wait();
  }

  // Returns what was waiting on the line, then writes `frame`.
  Bytes Write(const Bytes& frame) {
    Bytes waiting;
    char buf[512];
    for (ssize_t n; (n = ::read(line_.master(), buf, sizeof buf)) > 0;) waiting.append(buf, static_cast<size_t>(n));
    line_.Write(frame);
    return waiting;
  }
  Bytes Read(size_t want, milliseconds limit) { return line_.Read(want, limit); }
  std::string Events() const { return process_->Stderr(); }

 private:
  TempDir dir_;
  PtyPair line_;
  std::unique_ptr<Process> process_;
};

std::string OtherKeys(const Pacing& pacing, int gatewayExceptions) {
  return "Low_Latency=" + std::to_string(pacing.lowLatency) + "\r\nGateway_Exceptions=" +
         std::to_string(gatewayExceptions) + "\r\nReply_Timeout=" + std::to_string(kReplyTimeoutMs) +
         "\r\nTrace=1\r\n";
}

class GatewayExceptions : public ::testing::TestWithParam<std::tuple<Pacing, Setting, ExceptionCase>> {};

TEST_P(GatewayExceptions, MasterGetsWhatTheSettingPromises) {
  const auto& [pacing, setting, c] = GetParam();
  const bool answering = setting.gatewayExceptions == 1;
  TempDir sims("gx-sims");
  std::map<Device, int> ports;
  const auto devices = StartDevices(sims.path(), c.entries, ports);
  LineGateway gateway("gx", DeviceEntries(c, ports), OtherKeys(pacing, setting.gatewayExceptions));

  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + Hex(step.request));
    const Bytes& answer = answering ? step.answerOn : step.answerOff;
    const auto start = Clock::now();
    EXPECT_EQ(Hex(gateway.Write(step.request)), "");
    if (!answer.empty()) {
      const Bytes got = gateway.Read(answer.size(), seconds(3));
      const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      EXPECT_EQ(Hex(got), Hex(answer)) << gateway.Events();
      if (answering && step.latest > kAnyTime) {
        EXPECT_GE(took, step.earliest);
        EXPECT_LE(took, step.latest);
      }
    }
    EXPECT_EQ(Hex(gateway.Read(1, step.quiet)), "") << gateway.Events();
  }
  const std::string events = gateway.Events();
  if (answering) {
    for (const Step& step : c.steps)
      if (!step.why.empty()) {
        const std::string line = "gateway exception 0x" + Hex(step.answerOn.substr(2, 1)).substr(0, 2) + " for Dev" +
                                 std::to_string(step.tracedSection) + " 127.0.0.1:" +
                                 std::to_string(PortOf(c, step.tracedSection, ports)) + ", " + step.why + ": " +
                                 HexBytes(step.answerOn);
        EXPECT_NE(events.find(line), std::string::npos) << "missing: " << line << "\n" << events;
      }
  } else {
    EXPECT_EQ(events.find("gateway exception"), std::string::npos) << events;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayExceptions,
    ::testing::Combine(::testing::Values(Pacing{"Passes20ms", 0}, Pacing{"WakeOnWork", 1}),
                       ::testing::Values(Setting{"Silence", 0}, Setting{"Answer", 1}), ::testing::ValuesIn(kCases)),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name + "_" + std::get<2>(info.param).name;
    });

// ----------------------------------------------------------------------------
// A library master on the line.

class LibraryMaster : public ::testing::TestWithParam<Pacing> {};

TEST_P(LibraryMaster, SeesBothGatewayExceptionsAsItsOwnErrors) {
  TempDir dir("gx-master");
  int goodPort = 0, silentPort = 0;
  auto good = StartSimulator(dir.path(), "good", SimulatorArguments(Device::good), goodPort);
  auto silent = StartSimulator(dir.path(), "silent", SimulatorArguments(Device::silent), silentPort);
  SocatPair line(dir.path());
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini",
            GatewayIni(line.gatewayPath(),
                       {{1, 1, 1, "127.0.0.1", goodPort},
                        {2, 2, 1, "127.0.0.1", ClosedLoopbackPort()},
                        {3, 3, 1, "127.0.0.1", silentPort}},
                       OtherKeys(GetParam(), 1)));
  Process gateway({exe.string()}, dir.path(), "gateway");
  ASSERT_TRUE(gateway.WaitForStderr("Quenlith\"\n", seconds(20))) << gateway.Stderr();

  modbus_t* master = modbus_new_rtu(line.masterPath().c_str(), 115200, 'N', 8, 1);
  ASSERT_NE(master, nullptr);
  ASSERT_EQ(modbus_connect(master), 0) << modbus_strerror(errno);
  modbus_set_response_timeout(master, 2, 0);
  // the number and text of the error of a read of one register from `slave`; 0 on success
  auto readError = [&](int slave, uint16_t& value) {
    modbus_set_slave(master, slave);
    errno = 0;
    return modbus_read_registers(master, 5, 1, &value) == 1 ? 0 : errno;
  };
  uint16_t value = 0;
  EXPECT_EQ(readError(1, value), 0);
  EXPECT_EQ(value, 1005);
  EXPECT_EQ(readError(2, value), EMBXGPATH) << modbus_strerror(EMBXGPATH);
  EXPECT_EQ(readError(3, value), EMBXGTAR) << modbus_strerror(EMBXGTAR);
  EXPECT_EQ(readError(2, value), EMBXGPATH);
  value = 0;
  EXPECT_EQ(readError(1, value), 0);
  EXPECT_EQ(value, 1005);
  modbus_close(master);
  modbus_free(master);

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0) << gateway.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Pacings, LibraryMaster,
                         ::testing::Values(Pacing{"Passes20ms", 0}, Pacing{"WakeOnWork", 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
