// The serial line as real hardware hands it over: requests cut into pieces with
// gaps between them, noise on the line, and a port that goes away and comes back.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <random>
#include <sstream>

#include "frames/ostrel_obmen.h"
#include "harness.h"
#include "read_requests.h"

using namespace harness;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const std::string kStartEvent = "<6>Tolvane: Cтарт сервиса \"Quenlith\"\n";
const std::string kLostEvent = "<3>Tolvane: Потеряна связь с СОМ-портом ";
const std::string kRestoredEvent = "<6>Tolvane: Восстановлена связь с СОМ-портом ";

Bytes RandomBytes(size_t size, std::mt19937& random) {
  Bytes out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

// The requests a logging simulator has read, as "function F address A count C".
std::vector<std::string> LoggedRequests(const std::string& log) {
  std::vector<std::string> requests;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(" function ");
    if (line.rfind("request ", 0) == 0 && at != std::string::npos) requests.push_back(line.substr(at + 1));
  }
  return requests;
}

std::string Logged(int function, int address, int count) {
  return "function " + std::to_string(function) + " address " + std::to_string(address) + " count " +
         std::to_string(count);
}

// A copy of the gateway whose serial line is `linePath`, device 1 on the simulator.
class Gateway {
 public:
  Gateway(const fs::path& dir, const std::string& linePath, int simPort, const std::string& otherKeys = "") {
    const auto exe = InstallGatewayCopy(dir);
    WriteFile(dir / "ostrel.ini", GatewayIni(linePath, {{1, 1, 1, "127.0.0.1", simPort}}, otherKeys));
    process_ = std::make_unique<Process>(std::vector<std::string>{exe.string()}, dir, "gateway");
    if (!process_->WaitForStderr(kStartEvent, seconds(20)))
      throw std::runtime_error("gateway did not start: " + process_->Stderr());
  }
  ~Gateway() { Stop(); }
  int Stop(milliseconds limit = seconds(15)) {
    process_->Signal(SIGTERM);
    return process_->Wait(limit);
  }
  std::string Events() const { return process_->Stderr(); }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
};

// How a real port hands received bytes over: pieces of `minPiece` to `maxPiece`
// bytes, one every `minGap` to `maxGap`.
struct Cut {
  const char* name;
  size_t minPiece, maxPiece;
  microseconds minGap, maxGap;
};

// Carries bytes between a master's pseudo-terminal and the gateway's; towards the
// gateway it cuts them as `cut` says, with real gaps between the pieces.
class CuttingLine {
 public:
  explicit CuttingLine(const Cut& cut) : cut_(cut), thread_([this] { Run(); }) {}
  ~CuttingLine() {
    stop_ = true;
    thread_.join();
  }
  const std::string& masterPath() const { return master_.slavePath(); }
  const std::string& gatewayPath() const { return gateway_.slavePath(); }

 private:
  void Run() {
    std::mt19937 random(7);
    auto pick = [&](auto low, auto high) { return low + (high - low) * static_cast<double>(random() % 1001) / 1000; };
    while (!stop_) {
      pollfd p[2] = {{master_.master(), POLLIN, 0}, {gateway_.master(), POLLIN, 0}};
      if (poll(p, 2, 10) <= 0) continue;
      char buf[4096];
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::read(gateway_.master(), buf, sizeof buf);
        if (n > 0) master_.Write(std::string(buf, static_cast<size_t>(n)));
      }
      if (!(p[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(master_.master(), buf, sizeof buf);
      if (n <= 0) continue;
      const std::string bytes(buf, static_cast<size_t>(n));
      for (size_t at = 0; at < bytes.size();) {
        const auto piece = static_cast<size_t>(pick(cut_.minPiece, cut_.maxPiece));
        gateway_.Write(bytes.substr(at, piece));
        at += piece;
        std::this_thread::sleep_for(
            microseconds(static_cast<long>(pick(cut_.minGap.count(), cut_.maxGap.count()))));
      }
    }
  }

  Cut cut_;
  PtyPair master_;
  PtyPair gateway_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CutRequests : public ::testing::TestWithParam<Cut> {};

// Requests of 8, 49, 255 and 256 bytes from a libmodbus master, each forwarded whole
// however the line cuts it. The longest request the standard function codes allow
// within their limits is a write of 123 registers, 255 bytes; 256 bytes is reached by
// a write file record whose byte count (251, one sub-request of 122 registers) passes
// the standard's 245, which the device refuses with an exception reply.
TEST_P(CutRequests, EveryRequestIsForwardedIntact) {
  TempDir dir("cut");
  int simPort = 0;
  auto sim = StartLoggingSimulator(dir.path(), "sim", {"--base", "1000"}, simPort);
  CuttingLine line(GetParam());
  Gateway gateway(dir.path(), line.gatewayPath(), simPort);

  modbus_t* ctx = modbus_new_rtu(line.masterPath().c_str(), 115200, 'N', 8, 1);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(modbus_connect(ctx), 0);
  modbus_set_response_timeout(ctx, 3, 0);
  modbus_set_slave(ctx, 1);

  uint16_t read[123] = {};
  ASSERT_EQ(modbus_read_registers(ctx, 0, 10, read), 10) << modbus_strerror(errno);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(read[i], 1000 + i);

  for (int count : {20, 123}) {
    std::vector<uint16_t> values;
    for (int i = 0; i < count; ++i) values.push_back(static_cast<uint16_t>(count * 100 + i));
    ASSERT_EQ(modbus_write_registers(ctx, 200, count, values.data()), count) << count << modbus_strerror(errno);
    ASSERT_EQ(modbus_read_registers(ctx, 200, count, read), count) << modbus_strerror(errno);
    EXPECT_EQ(std::vector<uint16_t>(read, read + count), values) << count;
  }

  uint8_t raw[254] = {1, 0x15, 251, 6, 0x00, 0x01, 0x00, 0x00, 0x00, 122};
  for (int i = 10; i < 254; ++i) raw[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(modbus_send_raw_request(ctx, raw, sizeof raw), 256);
  uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH] = {};
  ASSERT_GT(modbus_receive_confirmation(ctx, reply), 0) << modbus_strerror(errno);
  EXPECT_EQ(reply[1], 0x95);  // illegal function: the device had it
  EXPECT_EQ(reply[2], 0x01);
  modbus_close(ctx);
  modbus_free(ctx);

  std::vector<std::string> logged;
  WaitFor([&] { return (logged = LoggedRequests(sim->Stdout())).size() >= 6; });
  EXPECT_EQ(logged, (std::vector<std::string>{Logged(3, 0, 10), Logged(16, 200, 20), Logged(3, 200, 20),
                                              Logged(16, 200, 123), Logged(3, 200, 123),
                                              Logged(21, 251 * 256 + 6, 1)}));
  EXPECT_EQ(gateway.Stop(), 0);
  EXPECT_EQ(gateway.Events(), kStartEvent);
}

INSTANTIATE_TEST_SUITE_P(
    Line, CutRequests,
    ::testing::Values(Cut{"Uart16550", 14, 14, microseconds(1215), microseconds(1215)},
                      Cut{"UsbAdapter", 1, 64, milliseconds(1), milliseconds(16)},
                      Cut{"ByteByByteAt9600", 1, 1, microseconds(1042), microseconds(1042)}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

// The gateway on a pseudo-terminal whose master end the test writes as the master.
class RawLine : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = StartLoggingSimulator(dir_.path(), "sim", {"--base", "1000"}, simPort_);
    gateway_ = std::make_unique<Gateway>(dir_.path(), line_.slavePath(), simPort_);
  }
  // Writes `bytes` and returns the reply, once `want` bytes are there or 3 s have passed.
  Bytes Ask(const Bytes& bytes, size_t want = 7) {
    line_.Write(bytes);
    return line_.Read(want, seconds(3));
  }
  std::string SimLog() { return sim_->Stdout(); }

  TempDir dir_{"raw-line"};
  PtyPair line_;
  int simPort_ = 0;
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Gateway> gateway_;
};

struct NoiseCase {
  size_t bytes;
  bool sameWrite;
};

TEST_F(RawLine, NoiseInFrontOfARequestDoesNotKeepItOrTheNextOnesFromTheDevice) {
  const NoiseCase cases[] = {{1, true}, {1, false}, {5, true}, {5, false}, {40, true}, {40, false}, {300, true}, {300, false}};
  std::mt19937 random(11);
  std::vector<std::string> expected;
  int reg = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.sameWrite ? " bytes in the same write" : " bytes in an earlier write"));
    const Bytes noise = RandomBytes(c.bytes, random);
    if (!c.sameWrite) {
      line_.Write(noise);
      std::this_thread::sleep_for(milliseconds(20));  // a gap on the line, not a wait for a result
    }
    ++reg;
    EXPECT_EQ(Ask((c.sameWrite ? noise : Bytes()) + ReadRequest(1, reg)), ReadReply(1, 1000 + reg));
    expected.push_back(Logged(3, reg, 1));
    for (int next = 0; next < 2; ++next) {
      ++reg;
      EXPECT_EQ(Ask(ReadRequest(1, reg)), ReadReply(1, 1000 + reg));
      expected.push_back(Logged(3, reg, 1));
    }
  }
  std::vector<std::string> logged;
  WaitFor([&] { return (logged = LoggedRequests(SimLog())).size() >= expected.size(); }, seconds(3));
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(gateway_->Stop(), 0);
  EXPECT_EQ(gateway_->Events(), kStartEvent);
}

// Random bytes in random pieces for a few seconds, with a good request after every burst.
TEST_F(RawLine, RandomBytesBetweenGoodRequestsLoseNoneAndForgeNone) {
  std::mt19937 random(23);
  std::vector<std::string> expected;
  const auto end = Clock::now() + seconds(4);
  size_t noise = 0;
  for (int reg = 100; Clock::now() < end; ++reg) {
    const auto burstEnd = Clock::now() + milliseconds(100 + random() % 200);
    while (Clock::now() < burstEnd) {
      const Bytes piece = RandomBytes(1 + random() % 64, random);
      line_.Write(piece);
      noise += piece.size();
      std::this_thread::sleep_for(milliseconds(1 + random() % 16));
    }
    ASSERT_EQ(Ask(ReadRequest(1, reg)), ReadReply(1, 1000 + reg)) << "after " << noise << " random bytes";
    expected.push_back(Logged(3, reg, 1));
  }
  std::vector<std::string> logged;
  WaitFor([&] { return (logged = LoggedRequests(SimLog())).size() >= expected.size(); }, seconds(3));
  EXPECT_EQ(logged, expected) << noise << " random bytes";
  EXPECT_EQ(gateway_->Stop(), 0);
  EXPECT_EQ(gateway_->Events(), kStartEvent);
}

// ------------------------------------------------------------------ the port lost and back

// A devpts instance of this test process's own, so that no other program takes the
// numbers of its terminals: a terminal's node that goes comes back under the same name.
class PrivateTerminals {
 public:
  explicit PrivateTerminals(const fs::path& dir) : dir_(dir / "pts") {
    fs::create_directories(dir_);
    mounted_ = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("devpts", dir_.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0600") == 0;
  }
  ~PrivateTerminals() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  fs::path ptmx() const { return dir_ / "ptmx"; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// A serial device at a fixed path that goes and comes back, as a USB adapter does: a
// pseudo-terminal's own node, which goes when its far end is closed and comes again
// when a new terminal gets its number, or a symbolic link pointed at a new terminal.
class VanishingDevice {
 public:
  // A terminal of `terminals` reached by its own node, or by the symbolic link `link`.
  VanishingDevice(const PrivateTerminals* terminals, const fs::path& link) : terminals_(terminals), link_(link) {
    line_ = Fresh();
    node_ = line_->slavePath();
    if (!link_.empty()) Point();
  }
  std::string path() const { return link_.empty() ? node_ : link_.string(); }
  PtyPair& line() { return *line_; }

  // The far end hangs up, and a terminal's own node goes with it. A link goes first, so
  // that it never leads to a terminal another test has been given the freed number of.
  void Unplug() {
    if (!link_.empty()) fs::remove(link_);
    line_->CloseMaster();
  }
  // A new terminal at the same path.
  void Plug() {
    line_ = Fresh();
    if (link_.empty() && line_->slavePath() != node_) throw std::runtime_error("terminal number taken");
    if (!link_.empty()) Point();
  }

 private:
  std::unique_ptr<PtyPair> Fresh() {
    return terminals_ ? std::make_unique<PtyPair>(terminals_->ptmx()) : std::make_unique<PtyPair>();
  }
  void Point() {
    const fs::path fresh = link_.string() + ".new";
    fs::remove(fresh);
    fs::create_symlink(line_->slavePath(), fresh);
    fs::rename(fresh, link_);
  }

  const PrivateTerminals* terminals_;
  fs::path link_;
  std::unique_ptr<PtyPair> line_;
  std::string node_;
};

// With either pacing: with Low_Latency=1 the service thread watches the port itself.
class PortLoss : public ::testing::TestWithParam<int> {
 protected:
  // Polls device 1 every 200 ms until a poll is answered or `deadline` has passed.
  bool PollUntilAnswered(PtyPair& line, Clock::time_point deadline) {
    for (int reg = 500; Clock::now() < deadline; ++reg) {
      line.Write(ReadRequest(1, reg));
      const Bytes got = line.Read(7, milliseconds(200));
      if (got.find(Bytes("\x01\x03\x02", 3)) != Bytes::npos) return true;
    }
    return false;
  }
  // How many connections the simulator has taken: the link to the device.
  size_t Connections() { return Count(sim_->Stdout(), "connect conn "); }

  // The gateway on a device reached by the terminal's own node (no `link`) or by `link`.
  void Start(const fs::path& link) {
    if (link.empty() && !terminals_.mounted())
      GTEST_SKIP() << "no devpts instance of its own here (needs a private mount namespace)";
    device_ = std::make_unique<VanishingDevice>(link.empty() ? &terminals_ : nullptr, link);
    sim_ = StartLoggingSimulator(dir_.path(), "sim", {"--base", "1000"}, simPort_);
    gateway_ = std::make_unique<Gateway>(dir_.path(), device_->path(), simPort_,
                                         "Low_Latency=" + std::to_string(GetParam()) + "\r\n");
    ASSERT_TRUE(PollUntilAnswered(device_->line(), Clock::now() + seconds(3)));
    lost_ = kLostEvent + device_->path() + "\n";
    restored_ = kRestoredEvent + device_->path() + "\n";
  }

  TempDir dir_{"port-loss"};
  PrivateTerminals terminals_{dir_.path()};
  int simPort_ = 0;
  std::unique_ptr<VanishingDevice> device_;
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Gateway> gateway_;
  std::string lost_;
  std::string restored_;
};

TEST_P(PortLoss, FarEndClosedAndANewTerminalAtTheSamePath) {
  ASSERT_NO_FATAL_FAILURE(Start(dir_.path() / "ttyUSB0"));
  const size_t links = Connections();
  device_->Unplug();
  device_->Plug();
  const auto replaced = Clock::now();
  EXPECT_TRUE(gateway_->process().WaitForStderr(lost_, seconds(2))) << gateway_->Events();
  EXPECT_TRUE(PollUntilAnswered(device_->line(), replaced + seconds(6)));
  EXPECT_TRUE(gateway_->process().WaitForStderr(restored_, seconds(1)));
  EXPECT_TRUE(PollUntilAnswered(device_->line(), Clock::now() + seconds(1)));
  EXPECT_EQ(Connections(), links);  // the link to the device stayed up all along
  EXPECT_EQ(gateway_->Stop(), 0);
  EXPECT_EQ(gateway_->Events(), kStartEvent + lost_ + restored_);
}

TEST_P(PortLoss, DeviceNodeRemovedAndCreatedAgain) {
  Start(fs::path());
  if (IsSkipped() || HasFatalFailure()) return;
  const size_t links = Connections();
  device_->Unplug();
  EXPECT_TRUE(gateway_->process().WaitForStderr(lost_, seconds(2))) << gateway_->Events();
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(device_->path()); }, seconds(2)));
  // away for longer than one try to open it again, which fails without a word
  std::this_thread::sleep_for(seconds(7));
  device_->Plug();
  const auto plugged = Clock::now();
  EXPECT_TRUE(PollUntilAnswered(device_->line(), plugged + seconds(6)));
  EXPECT_EQ(Connections(), links);
  EXPECT_EQ(gateway_->Stop(), 0);
  EXPECT_EQ(gateway_->Events(), kStartEvent + lost_ + restored_);
}

TEST_P(PortLoss, StopWhileThePortIsAwayIsPrompt) {
  Start(fs::path());
  if (IsSkipped() || HasFatalFailure()) return;
  device_->Unplug();
  ASSERT_TRUE(gateway_->process().WaitForStderr(lost_, seconds(2))) << gateway_->Events();
  // a bound far inside the 5 s between tries, not a timing
  EXPECT_EQ(gateway_->Stop(seconds(3)), 0);
  EXPECT_EQ(gateway_->Events(), kStartEvent + lost_);
}

INSTANTIATE_TEST_SUITE_P(Pacing, PortLoss, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "LowLatency" + std::to_string(info.param);
                         });

}  // namespace
