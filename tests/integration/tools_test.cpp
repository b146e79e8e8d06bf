// The two commissioning tools against libmodbus peers: mbsim driven by a TCP client on
// loopback, mbmaster polling an RTU server that runs in this process on a pseudo-terminal.

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frames/ostrel_obmen.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kSim = QUENLITH_BUILD_DIR "/mbsim";
const std::string kMaster = QUENLITH_BUILD_DIR "/mbmaster";

// A tool started with its stdout on a pipe; ended on destruction whatever happened.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (Wait(milliseconds(3000)) == kStillRunning) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }

  // Reads one line of output; nullopt at the end of output or when none comes in time.
  std::optional<std::string> ReadLine(milliseconds timeout = milliseconds(5000)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Reads the output until the tool closes it, bounded by the timeout.
  std::string ReadAll(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return std::exchange(buffer_, {});
  }

  static constexpr int kStillRunning = -1000;

  // The exit status once the tool has ended, kStillRunning when it outlives the timeout.
  int Wait(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) return kStillRunning;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return status_;
  }

 private:
  // Appends what the tool wrote; false at the end of output or the deadline.
  bool Fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{out_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = kStillRunning;
  std::string buffer_;
};

// Starts mbsim on a free loopback port and returns the port, or 0 when it did not say.
int StartSim(Child& sim) {
  auto line = sim.ReadLine();
  const std::string prefix = "listening on 127.0.0.1:";
  if (!line || line->rfind(prefix, 0) != 0) return 0;
  return std::stoi(line->substr(prefix.size()));
}

std::vector<std::string> SimArgs(std::vector<std::string> extra) {
  std::vector<std::string> args{kSim, "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSim.c_str(), X_OK) != 0 || access(kMaster.c_str(), X_OK) != 0)
      GTEST_SKIP() << "mbsim and mbmaster are not built";
  }
};

TEST_F(ToolsTest, SimServesItsDocumentedValuesAndKeepsWrites) {
  Child sim(SimArgs({"--base", "2000", "--registers", "200"}));
  int port = StartSim(sim);
  ASSERT_GT(port, 0);
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  ASSERT_NE(ctx, nullptr);
  modbus_set_slave(ctx, 5);
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);

  uint16_t regs[10];
  ASSERT_EQ(modbus_read_registers(ctx, 100, 10, regs), 10) << modbus_strerror(errno);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(regs[i], 2100 + i);
  ASSERT_EQ(modbus_read_input_registers(ctx, 0, 3, regs), 3);
  EXPECT_EQ(regs[0], 7000);
  EXPECT_EQ(regs[2], 7002);
  uint8_t bits[6];
  ASSERT_EQ(modbus_read_bits(ctx, 0, 6, bits), 6);
  EXPECT_EQ(std::vector<uint8_t>(bits, bits + 6), (std::vector<uint8_t>{1, 0, 0, 1, 0, 0}));
  ASSERT_EQ(modbus_read_input_bits(ctx, 1, 3, bits), 3);
  EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), (std::vector<uint8_t>{0, 1, 0}));

  const uint16_t written[2] = {11, 12};
  ASSERT_EQ(modbus_write_registers(ctx, 5, 2, written), 2);
  ASSERT_EQ(modbus_read_registers(ctx, 4, 3, regs), 3);
  EXPECT_EQ(regs[0], 2004);
  EXPECT_EQ(regs[1], 11);
  EXPECT_EQ(regs[2], 12);

  EXPECT_EQ(modbus_read_registers(ctx, 300, 1, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);
  modbus_close(ctx);
  modbus_free(ctx);

  EXPECT_EQ(sim.ReadLine().value_or("").rfind("connect conn 1 peer 127.0.0.1:", 0), 0u);
  auto request = sim.ReadLine();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, "request conn 1 tid 1 unit 5 function 3 address 100 count 10");
}

TEST_F(ToolsTest, SimEndsByItselfAfterCountRequests) {
  Child sim(SimArgs({"--count", "1", "--quiet"}));
  int port = StartSim(sim);
  ASSERT_GT(port, 0);
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  ASSERT_EQ(modbus_connect(ctx), 0);
  uint16_t reg = 0;
  EXPECT_EQ(modbus_read_registers(ctx, 0, 1, &reg), 1);
  EXPECT_EQ(reg, 1000);
  modbus_close(ctx);
  modbus_free(ctx);
  EXPECT_EQ(sim.Wait(milliseconds(3000)), 0);
  EXPECT_EQ(sim.ReadAll(milliseconds(500)), "");
}

// How the connection stood once the simulator had answered.
enum class End { open, closed, reset };

// Read of 2 holding registers at 0 from unit 0x11, transaction 7; the reply holds 1000 and 1001.
const std::vector<uint8_t> kRequest{0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x00, 0x00, 0x02};
const std::vector<uint8_t> kReply{0x00, 0x07, 0x00, 0x00, 0x00, 0x07, 0x11, 0x03, 0x04, 0x03, 0xE8, 0x03, 0xE9};

// One misbehaviour of the simulator and the bytes it must produce for a request.
struct SimCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<uint8_t> bytes;  // empty with any_bytes > 0: only the count is checked
  std::size_t any_bytes;
  End end;
  std::vector<uint8_t> request = kRequest;
};

// Test names already carry the case; keep the listing free of raw parameter bytes.
void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> With(std::vector<uint8_t> bytes, std::size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

std::vector<uint8_t> Twice(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> both(bytes);
  both.insert(both.end(), bytes.begin(), bytes.end());
  return both;
}

class SimModeTest : public ToolsTest, public ::testing::WithParamInterface<SimCase> {};

TEST_P(SimModeTest, AnswersAsTheModeSays) {
  const SimCase& c = GetParam();
  Child sim(SimArgs(c.args));
  int port = StartSim(sim);
  ASSERT_GT(port, 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));

  // collect until the connection ends or stays quiet for a while after the last byte
  std::vector<uint8_t> got;
  End end = End::open;
  auto deadline = Clock::now() + milliseconds(3000);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 400) <= 0) break;
    uint8_t chunk[512];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      got.insert(got.end(), chunk, chunk + n);
      continue;
    }
    end = n == 0 ? End::closed : End::reset;
    break;
  }
  close(fd);

  if (c.bytes.empty())
    EXPECT_EQ(got.size(), c.any_bytes);
  else
    EXPECT_EQ(got, c.bytes);
  EXPECT_EQ(end, c.end);
}

// An RTU frame: `body` (address, PDU) and its CRC.
std::vector<uint8_t> Rtu(const std::vector<uint8_t>& body) {
  const std::string crc = CRC16(std::string(body.begin(), body.end()));
  std::vector<uint8_t> frame(body);
  frame.insert(frame.end(), crc.begin(), crc.end());
  return frame;
}

// The RTU forms of kRequest and kReply, and a request with a byte count: 2 registers
// written at 5, answered by the echo of address and quantity.
const std::vector<uint8_t> kRtuRequest = Rtu({0x11, 0x03, 0x00, 0x00, 0x00, 0x02});
const std::vector<uint8_t> kRtuReply = Rtu({0x11, 0x03, 0x04, 0x03, 0xE8, 0x03, 0xE9});
const std::vector<uint8_t> kRtuWrite = Rtu({0x11, 0x10, 0x00, 0x05, 0x00, 0x02, 0x04, 0x00, 0x0B, 0x00, 0x0C});
const std::vector<uint8_t> kRtuWriteReply = Rtu({0x11, 0x10, 0x00, 0x05, 0x00, 0x02});

// `frame` with its CRC spoilt as --bad-crc spoils it.
std::vector<uint8_t> BadCrc(std::vector<uint8_t> frame) {
  frame[frame.size() - 2] ^= 0x5A;
  frame[frame.size() - 1] ^= 0x5A;
  return frame;
}

// `frame` with a bad CRC, then `frame` itself.
std::vector<uint8_t> BadThenGood(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> both = BadCrc(frame);
  both.insert(both.end(), frame.begin(), frame.end());
  return both;
}

// `frame` behind three bytes of line noise.
std::vector<uint8_t> Noisy(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> bytes{0xFF, 0x00, 0xFF};
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  return bytes;
}

std::vector<uint8_t> Oversized() {
  std::vector<uint8_t> big(300);
  for (std::size_t i = 8; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  std::copy(kReply.begin(), kReply.begin() + 8, big.begin());
  big[5] = 0xFF;
  return big;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SimModeTest,
    ::testing::Values(SimCase{"normal", {}, kReply, 0, End::open},
                      SimCase{"delayed", {"--mode", "delay:150"}, kReply, 0, End::open},
                      SimCase{"delayed_within_range", {"--mode", "delay:100-200"}, kReply, 0, End::open},
                      SimCase{"reply_unit", {"--reply-unit", "9"}, With(kReply, 6, 9), 0, End::open},
                      SimCase{"unit_filter", {"--unit", "12"}, {}, 0, End::open},
                      SimCase{"close_after_reply", {"--mode", "close-after-reply"}, kReply, 0, End::closed},
                      SimCase{"malformed", {"--mode", "malformed"}, With(kReply, 5, 8), 0, End::open},
                      SimCase{"double", {"--mode", "double"}, Twice(kReply), 0, End::open},
                      SimCase{"oversized", {"--mode", "oversized"}, Oversized(), 0, End::open},
                      SimCase{"garbage", {"--mode", "garbage"}, {}, 20, End::open},
                      SimCase{"reset_mid_reply",
                              {"--mode", "reset-mid-reply"},
                              std::vector<uint8_t>(kReply.begin(), kReply.begin() + 5),
                              0,
                              End::reset},
                      // the second request is never read: the close 300 ms after the reply is a reset
                      SimCase{"close_later_after_reply", {"--mode", "close-after-reply:300"}, kReply, 0, End::reset,
                              Twice(kRequest)},
                      SimCase{"reset_on_request", {"--mode", "reset-on-request"}, {}, 0, End::reset},
                      SimCase{"close_on_request", {"--mode", "close-on-request"}, {}, 0, End::closed},
                      SimCase{"silent", {"--mode", "silent"}, {}, 0, End::open},
                      SimCase{"other_unit_misbehaves", {"--mode", "silent", "--mode-unit", "3"}, kReply, 0, End::open},
                      SimCase{"other_address_misbehaves", {"--mode", "silent", "--mode-address", "1"}, kReply, 0,
                              End::open},
                      SimCase{"in_pieces", {"--split-ms", "30"}, kReply, 0, End::open},
                      SimCase{"rtu", {"--rtu"}, kRtuReply, 0, End::open, kRtuRequest},
                      SimCase{"rtu_counted_request", {"--rtu"}, kRtuWriteReply, 0, End::open, kRtuWrite},
                      // a request with a bad CRC is ignored; the good one behind it is answered
                      SimCase{"rtu_bad_request_crc", {"--rtu"}, kRtuReply, 0, End::open, BadThenGood(kRtuRequest)},
                      SimCase{"rtu_broadcast", {"--rtu"}, {}, 0, End::open, Rtu({0x00, 0x06, 0x00, 0x01, 0x00, 0x09})},
                      SimCase{"rtu_reply_address", {"--rtu", "--reply-address", "9"},
                              Rtu({0x09, 0x03, 0x04, 0x03, 0xE8, 0x03, 0xE9}), 0, End::open, kRtuRequest},
                      SimCase{"rtu_bad_crc", {"--rtu", "--bad-crc"}, BadCrc(kRtuReply), 0, End::open, kRtuRequest},
                      SimCase{"rtu_double", {"--rtu", "--mode", "double"}, Twice(kRtuReply), 0, End::open, kRtuRequest},
                      SimCase{"rtu_noisy", {"--rtu", "--mode", "noisy"}, Noisy(kRtuReply), 0, End::open, kRtuRequest},
                      SimCase{"rtu_close_after_reply", {"--rtu", "--mode", "close-after-reply"}, kRtuReply, 0,
                              End::closed, kRtuRequest}),
    [](const auto& info) { return std::string(info.param.name); });

// With --max-connections 1 the second client is reset at once while the first is served,
// and once the first has gone, a new one is served again.
TEST_F(ToolsTest, SimResetsConnectionsBeyondItsLimit) {
  Child sim(SimArgs({"--max-connections", "1", "--quiet"}));
  const int port = StartSim(sim);
  ASSERT_GT(port, 0);
  // a client that connects and reads holding register 3; it stays connected until closed
  struct Client {
    explicit Client(int port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
      uint16_t reg = 0;
      served = modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 3, 1, &reg) == 1 && reg == 1003;
    }
    ~Client() {
      modbus_close(ctx);
      modbus_free(ctx);
    }
    modbus_t* ctx;
    bool served = false;
  };
  auto first = std::make_unique<Client>(port);
  ASSERT_TRUE(first->served);

  const int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(second, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  pollfd p{second, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  uint8_t byte = 0;
  errno = 0;
  EXPECT_EQ(recv(second, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(second);

  first.reset();
  // the simulator notices the first client's end within its poll interval
  bool again = false;
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    again = Client(port).served;
    if (!again) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(again);
}

// A client connection to the simulator on loopback; -1 when refused.
int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// The time stamp at the end of a "start conn ..." line, in milliseconds; -1 without one.
double StartedAt(const std::string& line) {
  const auto at = line.rfind(" monotonic_ms ");
  return at == std::string::npos ? -1 : std::stod(line.substr(at + 14));
}

// With --one-at-a-time the requests of every connection take turns for the one worker, in
// the order they were read, each taking the whole delay: the second is taken up only once
// the first is answered. A third whose client resets the connection before its turn is
// dropped, never started. The time stamps are on the tests' own steady clock.
TEST_F(ToolsTest, SimWorksOnOneRequestAtATime) {
  Child sim(SimArgs({"--one-at-a-time", "--mode", "delay:300"}));
  const int port = StartSim(sim);
  ASSERT_GT(port, 0);
  // read one holding register at `address` from unit 1, transaction `tid`
  auto request = [](uint8_t tid, uint8_t address) {
    return std::vector<uint8_t>{0, tid, 0, 0, 0, 6, 1, 3, 0, address, 0, 1};
  };
  const int clients[3] = {ConnectTo(port), ConnectTo(port), ConnectTo(port)};
  for (int fd : clients) ASSERT_GE(fd, 0);
  auto sendRequest = [&](int i) {
    const auto bytes = request(static_cast<uint8_t>(i + 1), static_cast<uint8_t>(10 * i));
    return send(clients[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  const double sentAt = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
  ASSERT_TRUE(sendRequest(0));
  std::vector<std::string> started;
  std::string dropped;
  // the others come once the first is being worked on, so that the first is first in turn
  while (started.empty()) {
    const auto line = sim.ReadLine();
    if (!line) break;
    if (line->rfind("start ", 0) == 0) started.push_back(*line);
  }
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(sendRequest(1));
  ASSERT_TRUE(sendRequest(2));
  // the third gives up at once, while the first is still being worked on
  linger reset{1, 0};
  setsockopt(clients[2], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(clients[2]);

  const std::vector<uint8_t> replies[2] = {{0, 1, 0, 0, 0, 5, 1, 3, 2, 0x03, 0xE8},
                                           {0, 2, 0, 0, 0, 5, 1, 3, 2, 0x03, 0xF2}};
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> got(replies[i].size());
    std::size_t have = 0;
    for (int wait = 0; wait < 30 && have < got.size(); ++wait) {
      pollfd p{clients[i], POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = recv(clients[i], got.data() + have, got.size() - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, replies[i]) << "client " << i;
    close(clients[i]);
  }

  while (dropped.empty() || started.size() < 2) {
    const auto line = sim.ReadLine(milliseconds(3000));
    if (!line) break;
    if (line->rfind("start ", 0) == 0) started.push_back(*line);
    if (line->rfind("drop ", 0) == 0) dropped = *line;
  }
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].rfind("start conn 1 tid 1 unit 1 function 3 address 0 count 1 monotonic_ms ", 0), 0u)
      << started[0];
  EXPECT_EQ(started[1].rfind("start conn 2 tid 2 unit 1 function 3 address 10 count 1 monotonic_ms ", 0), 0u)
      << started[1];
  EXPECT_EQ(dropped, "drop conn 3 tid 3: connection reset before its turn");
  EXPECT_GE(StartedAt(started[0]), sentAt);
  EXPECT_LT(StartedAt(started[0]), sentAt + 3000);
  EXPECT_GE(StartedAt(started[1]) - StartedAt(started[0]), 300);
}

// A libmodbus RTU server for slave 1 on the master side of a pseudo-terminal; mbmaster gets the
// slave side's path. Holding register i starts as 1000 + i, like mbsim's.
class MasterTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    if (IsSkipped()) return;
    char name[128];
    ASSERT_EQ(openpty(&pty_master_, &pty_slave_, name, nullptr, nullptr), 0);
    path_ = name;
    // raw from the start, so nothing is echoed back before mbmaster sets the line up itself
    termios tio{};
    tcgetattr(pty_slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(pty_slave_, TCSANOW, &tio);
    mapping_ = modbus_mapping_new(0, 0, 200, 0);
    for (int i = 0; i < 200; ++i) mapping_->tab_registers[i] = static_cast<uint16_t>(1000 + i);
    // libmodbus only opens RTU devices by path; the pty master has none, so it is handed over
    server_ = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_slave(server_, 1);
    modbus_set_socket(server_, pty_master_);
    thread_ = std::thread([this] { Serve(); });
  }
  void TearDown() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (server_) modbus_free(server_);
    if (mapping_) modbus_mapping_free(mapping_);
    if (pty_master_ >= 0) close(pty_master_);
    if (pty_slave_ >= 0) close(pty_slave_);
  }

  // Answers requests to slave 1 until the test ends. A frame is what arrives before a 20 ms gap;
  // libmodbus's own receive is not used because after a request for another slave it waits for
  // that slave's reply and then misreads the next request.
  void Serve() {
    while (!stop_) {
      uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
      int n = 0;
      pollfd p{pty_master_, POLLIN, 0};
      while (n < MODBUS_RTU_MAX_ADU_LENGTH && poll(&p, 1, n == 0 ? 50 : 20) > 0) {
        ssize_t got = read(pty_master_, req + n, sizeof req - static_cast<std::size_t>(n));
        if (got <= 0) break;
        n += static_cast<int>(got);
      }
      if (n >= 4 && req[0] == 1) modbus_reply(server_, req, n, mapping_);
    }
  }

  // Runs mbmaster on the pty to the end; its output, and its exit status in status.
  std::string RunMaster(std::vector<std::string> extra, int& status) {
    std::vector<std::string> args{kMaster, "--device", path_, "--interval", "10", "--timeout", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    Child master(args);
    std::string out = master.ReadAll(milliseconds(15000));
    status = master.Wait(milliseconds(3000));
    return out;
  }

  int pty_master_ = -1;
  int pty_slave_ = -1;
  std::string path_;
  modbus_mapping_t* mapping_ = nullptr;
  modbus_t* server_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(MasterTest, CountsOutcomesAndSetsExitStatus) {
  const struct {
    std::vector<std::string> args;
    const char* line;     // expected in one transaction line
    const char* summary;  // the start of the summary line
    int status;
  } cases[] = {
      {{"--slave", "1", "--address", "10", "--count", "3", "--polls", "3", "--expect-base", "1000"},
       "slave 1 function 3 address 10 count 3 latency_ms ",
       "transactions 3 ok 3 timeouts 0 errors 0 wrong 0 median_ms ",
       0},
      {{"--slave", "1", "--polls", "2", "--expect-base", "1001"},
       "wrong values 1000\n",
       "transactions 2 ok 0 timeouts 0 errors 0 wrong 2 ",
       1},
      {{"--rotate", "1,2", "--polls", "4"}, "slave 2 function 3 address 0 count 1 latency_ms ",
       "transactions 4 ok 2 timeouts 2 errors 0 wrong 0 ", 1},
      {{"--slave", "1", "--address", "500"}, "exception 2 Illegal data address\n",
       "transactions 1 ok 0 timeouts 0 errors 1 wrong 0 ", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--summary");
    int status = 0;
    std::string out = RunMaster(args, status);
    SCOPED_TRACE(out);
    EXPECT_NE(out.find(c.line), std::string::npos);
    std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_EQ(last.rfind(c.summary, 0), 0u);
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(MasterTest, WritesReachTheSlave) {
  int status = -1;
  std::string out = RunMaster({"--slave", "1", "--function", "16", "--address", "3", "--value", "7", "8,9"}, status);
  EXPECT_NE(out.find("ok written 3"), std::string::npos) << out;
  EXPECT_EQ(status, 0);
  out = RunMaster({"--slave", "1", "--function", "6", "--address", "20", "--value", "0xBEEF"}, status);
  EXPECT_EQ(status, 0) << out;
  stop_ = true;
  thread_.join();
  EXPECT_EQ(mapping_->tab_registers[2], 1002);
  EXPECT_EQ(mapping_->tab_registers[3], 7);
  EXPECT_EQ(mapping_->tab_registers[4], 8);
  EXPECT_EQ(mapping_->tab_registers[5], 9);
  EXPECT_EQ(mapping_->tab_registers[20], 0xBEEF);
}

}  // namespace
