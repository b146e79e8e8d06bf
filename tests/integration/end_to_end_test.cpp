// The gateway between real peers: a libmodbus or mbpoll master on a
// pseudo-terminal, device simulators on loopback.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "frames/ostrel_obmen.h"
#include "harness.h"

using namespace harness;

namespace {

// A gateway copy in its own directory, on one end of a socat pseudo-terminal pair.
class Gateway {
 public:
  Gateway(const std::string& tag, const std::vector<DeviceEntry>& devices,
          const std::vector<std::string>& prefix = {}, const std::vector<std::string>& env = {},
          const std::string& otherKeys = "")
      : dir_(tag), line_(dir_.path()) {
    const auto exe = InstallGatewayCopy(dir_.path());
    WriteFile(dir_.path() / "ostrel.ini", GatewayIni(line_.gatewayPath(), devices, otherKeys));
    std::vector<std::string> argv = prefix;
    argv.push_back(exe.string());
    process_ = std::make_unique<Process>(argv, dir_.path(), "gateway", fs::path(), env);
    if (!process_->WaitForStderr("Quenlith\"\n")) throw std::runtime_error("gateway did not start");
  }
  ~Gateway() {
    process_->Signal(SIGTERM);
    process_->Wait();
  }
  Process& process() { return *process_; }
  const std::string& masterPath() const { return line_.masterPath(); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  SocatPair line_;
  std::unique_ptr<Process> process_;
};

// A libmodbus RTU master on the other end of the serial line.
class RtuMaster {
 public:
  explicit RtuMaster(const std::string& path) {
    ctx_ = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
    if (!ctx_ || modbus_connect(ctx_) != 0) throw std::runtime_error("cannot open " + path);
    modbus_set_response_timeout(ctx_, 2, 0);
  }
  ~RtuMaster() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  modbus_t* at(int slave) {
    modbus_set_slave(ctx_, slave);
    return ctx_;
  }

 private:
  modbus_t* ctx_ = nullptr;
};

std::vector<uint16_t> ReadHolding(RtuMaster& master, int slave, int address, int count) {
  std::vector<uint16_t> values(static_cast<size_t>(count));
  const int n = modbus_read_registers(master.at(slave), address, count, values.data());
  if (n != count) return {};
  return values;
}

std::vector<uint16_t> Sequence(int base, int count) {
  std::vector<uint16_t> values;
  for (int i = 0; i < count; ++i) values.push_back(static_cast<uint16_t>(base + i));
  return values;
}

// A raw exchange on the master's end: the request sealed with its CRC, then what comes back.
std::string Exchange(const std::string& path, const Bytes& body, size_t want,
                     std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "open failed";
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  const Bytes frame = body + CRC16(body);
  if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return "write failed";
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (got.size() < want && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}



class EndToEnd : public ::testing::Test {
 protected:
  TempDir simDir{"sims"};
};

TEST_F(EndToEnd, ReadsAndWritesRoutedToSeveralDevices) {
  int portA, portB, portC;
  auto simA = StartSimulator(simDir.path(), "simA", {"--base", "1000"}, portA);
  auto simB = StartSimulator(simDir.path(), "simB", {"--base", "2000"}, portB);
  auto simC = StartSimulator(simDir.path(), "simC", {"--base", "3000"}, portC);
  Gateway gateway("routing", {{0, 0, 1, "127.0.0.1", portC},
                              {1, 1, 1, "127.0.0.1", portA},
                              {2, 2, 17, "127.0.0.1", portB}});
  RtuMaster master(gateway.masterPath());

  EXPECT_EQ(ReadHolding(master, 1, 0, 10), Sequence(1000, 10));
  EXPECT_EQ(ReadHolding(master, 2, 0, 10), Sequence(2000, 10));  // sent as unit 17, back as 2
  EXPECT_EQ(ReadHolding(master, 9, 0, 10), Sequence(3000, 10));  // unclaimed: the default device
  EXPECT_EQ(ReadHolding(master, 1, 100, 3), Sequence(1100, 3));

  uint16_t inputs[4] = {};
  ASSERT_EQ(modbus_read_input_registers(master.at(2), 10, 4, inputs), 4);
  EXPECT_EQ(inputs[0], 2000 + 5000 + 10);

  uint8_t coils[6] = {};
  ASSERT_EQ(modbus_read_bits(master.at(1), 0, 6, coils), 6);
  EXPECT_EQ(std::vector<int>(coils, coils + 6), (std::vector<int>{1, 0, 0, 1, 0, 0}));
  uint8_t inputsBits[4] = {};
  ASSERT_EQ(modbus_read_input_bits(master.at(2), 0, 4, inputsBits), 4);
  EXPECT_EQ(std::vector<int>(inputsBits, inputsBits + 4), (std::vector<int>{1, 0, 1, 0}));

  ASSERT_EQ(modbus_write_register(master.at(1), 5, 4242), 1);
  const uint16_t block[3] = {7, 8, 9};
  ASSERT_EQ(modbus_write_registers(master.at(2), 20, 3, block), 3);
  ASSERT_EQ(modbus_write_bit(master.at(9), 1, 1), 1);
  const uint8_t bits[3] = {0, 1, 1};
  ASSERT_EQ(modbus_write_bits(master.at(2), 30, 3, bits), 3);

  EXPECT_EQ(ReadHolding(master, 1, 5, 1), std::vector<uint16_t>{4242});
  EXPECT_EQ(ReadHolding(master, 2, 20, 3), (std::vector<uint16_t>{7, 8, 9}));
  uint8_t back[3] = {};
  ASSERT_EQ(modbus_read_bits(master.at(2), 30, 3, back), 3);
  EXPECT_EQ(std::vector<int>(back, back + 3), (std::vector<int>{0, 1, 1}));
  ASSERT_EQ(modbus_read_bits(master.at(9), 1, 1, back), 1);
  EXPECT_EQ(back[0], 1);
  // the other devices kept their values
  EXPECT_EQ(ReadHolding(master, 1, 20, 3), Sequence(1020, 3));
  EXPECT_TRUE(gateway.process().running());
}

// An exception reply goes back under the address the master used, rewritten or not: a
// master drops a frame from another slave, or takes it for that slave's.
TEST_F(EndToEnd, ExceptionRepliesComeBackUnderTheSerialAddress) {
  int port;
  auto sim = StartSimulator(simDir.path(), "sim", {"--registers", "100"}, port);
  // entry 2 rewrites address 2 to unit 17; address 5 falls through to the default device unchanged
  Gateway gateway("exception", {{0, 0, 1, "127.0.0.1", port}, {2, 2, 17, "127.0.0.1", port}});
  // register 500 is beyond the device's 100: exception 2, illegal data address
  const Bytes read500 = Bytes("\x03\x01\xF4\x00\x01", 5);
  const Bytes viaRewrite = Exchange(gateway.masterPath(), Bytes("\x02", 1) + read500, 5);
  const Bytes body2 = Bytes("\x02\x83\x02", 3);
  EXPECT_EQ(viaRewrite, body2 + CRC16(body2));
  const Bytes direct = Exchange(gateway.masterPath(), Bytes("\x05", 1) + read500, 5);
  const Bytes body5 = Bytes("\x05\x83\x02", 3);
  EXPECT_EQ(direct, body5 + CRC16(body5));
}

TEST_F(EndToEnd, MbpollReadsTenRegistersAHundredTimes) {
  int port;
  auto sim = StartSimulator(simDir.path(), "sim", {"--base", "500"}, port);
  Gateway gateway("mbpoll", {{4, 4, 1, "127.0.0.1", port}});
  const std::string expected = "[1]: \t500\n";
  for (int i = 0; i < 100; ++i) {
    Process mbpoll({"/usr/bin/mbpoll", "-m", "rtu", "-b", "115200", "-P", "none", "-a", "4", "-t", "4",
                    "-r", "1", "-c", "10", "-1", "-o", "1", gateway.masterPath()},
                   simDir.path(), "mbpoll");
    ASSERT_EQ(mbpoll.Wait(std::chrono::seconds(10)), 0) << "poll " << i << ": " << mbpoll.Stdout();
    const std::string out = mbpoll.Stdout();
    ASSERT_NE(out.find("[1]: \t500"), std::string::npos) << out;
    ASSERT_NE(out.find("[10]: \t509"), std::string::npos) << out;
  }
}

// Threads of a running process.
int ThreadCount(pid_t pid) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(EndToEnd, EitherPacingServesAndOnlyLowLatencyDropsTheSerialThread) {
  for (int lowLatency : {0, 1}) {
    SCOPED_TRACE(lowLatency);
    int port;
    auto sim = StartSimulator(simDir.path(), "sim" + std::to_string(lowLatency), {"--base", "700"}, port);
    Gateway gateway("pacing", {{1, 1, 1, "127.0.0.1", port}}, {}, {},
                    "Low_Latency=" + std::to_string(lowLatency) + "\r\n");
    RtuMaster master(gateway.masterPath());
    for (int i = 0; i < 50; ++i) ASSERT_EQ(ReadHolding(master, 1, i, 10), Sequence(700 + i, 10)) << i;
    ASSERT_EQ(modbus_write_register(master.at(1), 3, 77), 1);
    EXPECT_EQ(ReadHolding(master, 1, 3, 1), std::vector<uint16_t>{77});
    // main, signals, service, host lookup; and with the key at 0 the serial event thread
    EXPECT_EQ(ThreadCount(gateway.process().pid()), lowLatency == 1 ? 4 : 5);
  }
}

TEST_F(EndToEnd, RefusedConnectionWritesOneEventAndTheRequestWaits) {
  Gateway gateway("refused", {{1, 1, 1, "127.0.0.1", ClosedLoopbackPort()}});
  const Bytes read = Bytes("\x01\x03\x00\x00\x00\x01", 6);
  EXPECT_EQ(Exchange(gateway.masterPath(), read, 1, std::chrono::milliseconds(500)), "");
  ASSERT_TRUE(gateway.process().WaitForStderr("<3>quenlith: Asynchronous socket error 111\n"));
  // a second request takes the first one's place and waits for the retry interval too: no new attempt
  EXPECT_EQ(Exchange(gateway.masterPath(), read, 1, std::chrono::milliseconds(1000)), "");
  EXPECT_EQ(Count(gateway.process().Stderr(), "Asynchronous socket error"), 1u);
  EXPECT_TRUE(gateway.process().running());
}

TEST_F(EndToEnd, UnresolvableHostNamesTheLookup) {
  // inside a private network namespace, so no name query leaves the machine
  Process probe({"/usr/bin/unshare", "-n", "/bin/true"}, simDir.path(), "probe");
  if (probe.Wait() != 0) GTEST_SKIP() << "no private network namespace here";
  Gateway gateway("lookup", {{1, 1, 1, "no-such-host.invalid", 502}}, {"/usr/bin/unshare", "-n"});
  Exchange(gateway.masterPath(), Bytes("\x01\x03\x00\x00\x00\x01", 6), 1, std::chrono::milliseconds(200));
  ASSERT_TRUE(gateway.process().WaitForStderr("on API 'ASync Lookup'\n")) << gateway.process().Stderr();
  const std::string err = gateway.process().Stderr();
  EXPECT_EQ(Count(err, "ASync Lookup"), 1u);
  EXPECT_NE(err.find("<3>quenlith: Windows socket error: "), std::string::npos) << err;
}

// The device goes away and comes back on the same port. The gateway sees the link end, keeps
// the next request waiting, and reopens the link once the 3-minute retry interval has passed;
// the gateway's clocks run 100 times faster (libfaketime) so that takes about two seconds.
// Requests never expire here: sped up, the 3-second limit would pass within one pass.
TEST_F(EndToEnd, DeviceRestartedWhileTheGatewayRunsIsReachedAgain) {
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed";
  int port;
  auto sim = StartSimulator(simDir.path(), "sim", {"--base", "1000"}, port);
  Gateway gateway("restart", {{3, 3, 1, "127.0.0.1", port}}, {},
                  {"LD_PRELOAD=" + faketime, "FAKETIME=+0 x100", "ASAN_OPTIONS=verify_asan_link_order=0"},
                  "Request_Timeout=0\r\n");
  RtuMaster master(gateway.masterPath());
  ASSERT_EQ(ReadHolding(master, 3, 0, 4), Sequence(1000, 4));

  sim->Signal(SIGKILL);
  sim->Wait();
  int again;
  sim = StartSimulator(simDir.path(), "sim2", {"--base", "4000"}, again, port);
  ASSERT_EQ(again, port);

  std::vector<uint16_t> values;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int attempts = 0;
  while (values.empty() && Clock::now() < deadline) {
    ++attempts;
    values = ReadHolding(master, 3, 0, 4);
  }
  EXPECT_EQ(values, Sequence(4000, 4)) << "after " << attempts << " attempts";
  EXPECT_EQ(ReadHolding(master, 3, 10, 2), Sequence(4010, 2));
  EXPECT_TRUE(gateway.process().running());
  // the device closed its end cleanly: no error to report
  EXPECT_EQ(Count(gateway.process().Stderr(), "socket error"), 0u) << gateway.process().Stderr();
}

}  // namespace
