// Entries that share one connection (Shared_Links=1) and devices that speak RTU over TCP
// (Protocol=RTU), with real processes: a libmodbus RTU master on a socat pseudo-terminal
// pair, the gateway, and devices on loopback: mbsim, which can take a single connection at
// a time, answer late, restart, or speak RTU with faults, and pymodbus's TCP server with
// its RTU framer, a device the gateway's own code never shaped.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdlib>

#include "harness.h"
#include "link_gateway.h"
#include "tcp_table.h"

using namespace harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Entries 1..count on one device at `port`, each with its own number as serial address and
// unit identifier.
std::vector<DeviceEntry> EntriesOnOneDevice(int port, int count) {
  std::vector<DeviceEntry> entries;
  for (int k = 1; k <= count; ++k) entries.push_back({k, k, k, "127.0.0.1", port});
  return entries;
}

// INI lines that give each of `sections` the lines `keys`, then go on with [other]; for
// LinkGateway's otherKeys (a section given again continues the first).
std::string DeviceKeys(const std::vector<int>& sections, const std::string& keys) {
  std::string text;
  for (int n : sections) text += "[Dev" + std::to_string(n) + "]\r\n" + keys;
  return text + "[other]\r\n";
}

const std::string kRtu = "Protocol=RTU\r\n";

// Debian's python3 with its pymodbus, not one a user's PATH may put first.
const char* const kPython = "/usr/bin/python3";

bool PymodbusAvailable() {
  const std::string probe = std::string(kPython) + " -c 'import pymodbus.server' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// pymodbus's TCP server with its RTU framer on a free loopback port, answering for `units`:
// holding register i of unit u holds 1000*u+i, input register i 1000*u+500+i, coil i is on
// when i%3==0; 300 of each.
std::unique_ptr<Process> StartPymodbus(const fs::path& dir, const std::vector<int>& units, int& port) {
  port = ClosedLoopbackPort();
  std::vector<std::string> argv = {kPython, std::string(QUENLITH_SOURCE_DIR) + "/tests/integration/peers/pymodbus_rtu_device.py",
                                   std::to_string(port)};
  for (int u : units) argv.push_back(std::to_string(u));
  auto peer = std::make_unique<Process>(argv, dir, "pymodbus");
  if (!peer->WaitForStdout("listening on ")) throw std::runtime_error("pymodbus did not start: " + peer->Stderr());
  return peer;
}

class DeviceLinks : public ::testing::Test {
 protected:
  TempDir sims{"device-sims"};
};

// Ten entries on one device that takes a single connection at a time and resets any other,
// as a small serial server does. The master polls all ten in turn, each entry its own
// registers, so that a reply reaching the wrong entry shows in the values. Sharing one
// connection, every poll is answered; with a connection each, at most one entry holds the
// device's only one, and the others are reset.
class TenEntries : public DeviceLinks, public ::testing::WithParamInterface<int> {};

TEST_P(TenEntries, OnADeviceTakingOneConnectionAreAnsweredOnlyWhenSharingIt) {
  const bool shared = GetParam() == 1;
  constexpr int kEntries = 10;
  constexpr int kRounds = 2;
  int port = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--base", "1000", "--max-connections", "1"}, port);
  LinkGateway gateway(shared ? "ten-shared" : "ten-apart", EntriesOnOneDevice(port, kEntries),
                      "Retry_Interval=1\r\nShared_Links=" + std::to_string(GetParam()) + "\r\n");

  int answered = 0;
  for (int round = 0; round < kRounds; ++round)
    for (int k = 1; k <= kEntries; ++k) {
      const auto values = gateway.Read(k, 100 * k + round, 2, milliseconds(500));
      if (values.empty()) continue;
      EXPECT_EQ(values, Sequence(1000 + 100 * k + round, 2)) << "entry " << k << " round " << round;
      ++answered;
    }
  if (shared) {
    EXPECT_EQ(answered, kEntries * kRounds) << sim->Stdout();
    // one connection carried them all, and nothing was turned away
    EXPECT_EQ(Count(sim->Stdout(), "\nconnect conn "), 1u) << sim->Stdout();
    EXPECT_EQ(Count(sim->Stdout(), "refuse conn "), 0u) << sim->Stdout();
  } else {
    EXPECT_LE(answered, kRounds * 2) << sim->Stdout();
    EXPECT_GE(Count(sim->Stdout(), "refuse conn "), 1u) << sim->Stdout();
  }
  EXPECT_TRUE(gateway.process().running());
}

INSTANTIATE_TEST_SUITE_P(SharedLinks, TenEntries, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? "Shared" : "ConnectionEach";
                         });

// Two entries sharing a connection, serial addresses 1 and 2 both for unit 1; the device
// answers a read of register 10 only after 1.7 s, beyond Request_Timeout, and others at once.
// The master reads register 10 through entry 1, gives up, and reads through entry 2: the late
// reply comes while entry 2's request waits or is in flight, and fits it in all but its
// transaction identifier (Modbus TCP) or in everything (RTU, where the connection instead
// waits out the time a late reply may take). It must never be taken for entry 2's answer.
class LateReply : public DeviceLinks, public ::testing::WithParamInterface<bool> {};

TEST_P(LateReply, OnASharedConnectionNeverReachesAnotherEntry) {
  const bool rtu = GetParam();
  int port = 0;
  std::vector<std::string> args = {"--base", "1000", "--mode", "delay:1700", "--mode-address", "10"};
  if (rtu) args.push_back("--rtu");
  auto sim = StartLoggingSimulator(sims.path(), "sim", args, port);
  LinkGateway gateway(rtu ? "late-rtu" : "late-tcp", {{1, 1, 1, "127.0.0.1", port}, {2, 2, 1, "127.0.0.1", port}},
                      "Shared_Links=1\r\nRequest_Timeout=1000\r\nTrace=1\r\n" + (rtu ? DeviceKeys({1, 2}, kRtu) : ""));

  constexpr int kCycles = 2;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // too late for the master: nothing. The master asks entry 2 at 1.4 s, while the reply is
    // still to come, and its request waits no longer than Request_Timeout, until 2.4 s.
    EXPECT_EQ(gateway.Read(1, 10, 1, milliseconds(1400)), std::vector<uint16_t>{}) << "cycle " << cycle;
    // RTU: sent once the connection has waited as long again for the late reply
    EXPECT_EQ(gateway.Read(2, 20 + cycle, 1, milliseconds(2500)), Sequence(1020 + cycle, 1))
        << "cycle " << cycle << "\n" << gateway.Events();
  }
  // both late replies came, and were dropped: their requests had been given up
  const std::string why = "rejected, its request was given up";
  EXPECT_TRUE(WaitFor([&] { return Count(gateway.Events(), why) == kCycles; }, seconds(3))) << gateway.Events();
  EXPECT_EQ(Count(gateway.Events(), "reply of Dev1 written"), 0u) << gateway.Events();
  EXPECT_EQ(Count(sim->Stdout(), "\nconnect conn "), 1u) << sim->Stdout();
}

INSTANTIATE_TEST_SUITE_P(Protocols, LateReply, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Rtu" : "Tcp"; });

// Four entries sharing the connection of a device that restarts: while it is down, none is
// answered; once it is back, all are, over one new connection, with a retry interval of 1 s.
TEST_F(DeviceLinks, SharedConnectionFailsForAllWhileTheDeviceIsDownAndRecoversForAll) {
  constexpr int kEntries = 4;
  int port = 0;
  const std::vector<std::string> args = {"--base", "1000", "--max-connections", "1"};
  auto sim = StartSimulator(sims.path(), "sim", args, port);
  LinkGateway gateway("restart", EntriesOnOneDevice(port, kEntries), "Shared_Links=1\r\nRetry_Interval=1\r\n");
  auto pollAll = [&](int round, milliseconds timeout) {
    int answered = 0;
    for (int k = 1; k <= kEntries; ++k) {
      const auto values = gateway.Read(k, 10 * k + round % 10, 1, timeout);
      if (values.empty()) continue;
      EXPECT_EQ(values, Sequence(1000 + 10 * k + round % 10, 1)) << "entry " << k << " round " << round;
      ++answered;
    }
    return answered;
  };

  EXPECT_EQ(pollAll(0, seconds(1)), kEntries);
  sim->Signal(SIGKILL);
  sim->Wait();
  ASSERT_TRUE(WaitFor([&] { return !tcp_table::ConnectionTo(port, {tcp_table::kEstablished, tcp_table::kCloseWait}); }));
  for (int round = 1; round <= 2; ++round) EXPECT_EQ(pollAll(round, milliseconds(500)), 0) << "round " << round;

  int again = 0;
  sim = StartSimulator(sims.path(), "sim2", args, again, port, false);
  ASSERT_EQ(again, port);
  // back within a few rounds, for every entry at once
  int round = 3;
  while (round < 13 && pollAll(round, seconds(1)) < kEntries) ++round;
  EXPECT_LT(round, 13) << gateway.Events();
  EXPECT_EQ(pollAll(round + 1, seconds(1)), kEntries);
  EXPECT_EQ(Count(sim->Stdout(), "refuse conn "), 0u) << sim->Stdout();
  EXPECT_TRUE(gateway.process().running());
}

// What a device behind a transparent serial server holds, as the tests below read it.
struct RtuPeer {
  std::string name;
  bool pymodbus;
  int Holding(int unit, int i) const { return pymodbus ? 1000 * unit + i : 5000 + i; }
  int Input(int unit, int i) const { return pymodbus ? 1000 * unit + 500 + i : 10000 + i; }
};
void PrintTo(const RtuPeer& peer, std::ostream* out) { *out << peer.name; }

// Two devices, units 5 and 6, behind one serial server that speaks RTU over TCP, reached as
// serial addresses 11 and 12 over one shared connection: reads of registers and coils, a
// write of 120 registers read back, and a device's exception, each under the master's own
// address.
class RtuOverTcp : public DeviceLinks, public ::testing::WithParamInterface<RtuPeer> {};

TEST_P(RtuOverTcp, RealDevicesAnswerReadsWritesAndExceptions) {
  const RtuPeer& peer = GetParam();
  if (peer.pymodbus && !PymodbusAvailable()) GTEST_SKIP() << "pymodbus is not installed (scripts/deps.sh)";
  int port = 0;
  std::unique_ptr<Process> device =
      peer.pymodbus ? StartPymodbus(sims.path(), {5, 6}, port)
                    : StartSimulator(sims.path(), "sim", {"--rtu", "--base", "5000", "--registers", "300"}, port);
  LinkGateway gateway("rtu-" + peer.name, {{1, 11, 5, "127.0.0.1", port}, {2, 12, 6, "127.0.0.1", port}},
                      "Shared_Links=1\r\nTrace=1\r\n" + DeviceKeys({1, 2}, kRtu));
  const auto timeout = seconds(2);
  auto expected = [](auto value, int from, int count) {
    std::vector<uint16_t> values;
    for (int i = from; i < from + count; ++i) values.push_back(static_cast<uint16_t>(value(i)));
    return values;
  };

  EXPECT_EQ(gateway.Read(11, 2, 4, timeout), expected([&](int i) { return peer.Holding(5, i); }, 2, 4))
      << gateway.Events();
  EXPECT_EQ(gateway.Read(12, 7, 3, timeout), expected([&](int i) { return peer.Holding(6, i); }, 7, 3));

  std::vector<uint16_t> inputs(4);
  EXPECT_EQ(modbus_read_input_registers(gateway.Master(11, timeout), 0, 4, inputs.data()), 4);
  EXPECT_EQ(inputs, expected([&](int i) { return peer.Input(5, i); }, 0, 4));

  std::vector<uint8_t> coils(10);
  EXPECT_EQ(modbus_read_bits(gateway.Master(12, timeout), 0, 10, coils.data()), 10);
  EXPECT_EQ(coils, (std::vector<uint8_t>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));

  // 120 registers: a 249-byte request, and a 245-byte reply when read back
  const std::vector<uint16_t> written = Sequence(40000, 120);
  EXPECT_EQ(modbus_write_registers(gateway.Master(12, timeout), 100, 120, written.data()), 120) << gateway.Events();
  EXPECT_EQ(gateway.Read(12, 100, 120, timeout), written);
  // the other unit's registers are its own (one table for all units in mbsim)
  if (peer.pymodbus) {
    EXPECT_EQ(gateway.Read(11, 100, 1, timeout), std::vector<uint16_t>{5100});
  }

  std::vector<uint16_t> beyond(2);
  errno = 0;
  EXPECT_EQ(modbus_read_registers(gateway.Master(11, timeout), 400, 2, beyond.data()), -1);
  EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno) << "\n" << gateway.Events();

  EXPECT_EQ(Count(gateway.Events(), " rejected, "), 0u) << gateway.Events();
  EXPECT_TRUE(gateway.process().running());
}

INSTANTIATE_TEST_SUITE_P(Peers, RtuOverTcp, ::testing::Values(RtuPeer{"mbsim", false}, RtuPeer{"pymodbus", true}),
                         [](const ::testing::TestParamInfo<RtuPeer>& info) { return info.param.name; });

// A device's reply as it arrives, and what the master gets of it.
struct ReplyCase {
  std::string name;
  bool rtu;
  std::vector<std::string> simulator;  // mbsim's switches beyond --base 1000 (and --rtu)
  bool answered;
  bool dropped;          // (a part of) it is dropped...
  std::string why;       // ...for this reason, when it has one of its own
};
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

const std::vector<ReplyCase> kReplyCases = {
    {"RtuReplyInPieces", true, {"--split-ms", "40"}, true, false, ""},
    {"TcpReplyInPieces", false, {"--split-ms", "40"}, true, false, ""},
    // the surplus copy follows a complete reply
    {"RtuReplyTwice", true, {"--mode", "double"}, true, true, "it follows a complete reply"},
    {"RtuReplyTwiceInPieces", true, {"--mode", "double", "--split-ms", "30"}, true, true, "it follows a complete reply"},
    {"RtuBadCrc", true, {"--bad-crc"}, false, true, "its CRC does not hold"},
    {"RtuReplyForAnotherAddress", true, {"--reply-unit", "9"}, false, true, "its address is not the request's"},
    {"RtuGarbage", true, {"--mode", "garbage"}, false, true, ""},
    // noise on the serial line before the reply, in the same piece or in pieces of its own
    {"RtuNoiseBeforeReply", true, {"--mode", "noisy"}, true, true, "its address is not the request's"},
    {"RtuNoiseBeforeReplyInPieces", true, {"--mode", "noisy", "--split-ms", "30"}, true, true,
     "its address is not the request's"},
};

// The master reads twice from one device; the device's replies come in pieces, twice over,
// with a wrong CRC, for another address, or as noise. A good reply reaches the master whole
// and once; a broken one is dropped, with the reason in the trace, and the master gets
// nothing, never a part of it.
class DeviceReply : public DeviceLinks, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DeviceReply, ReachesTheMasterOnlyWhole) {
  const ReplyCase& c = GetParam();
  std::vector<std::string> args = {"--base", "1000"};
  if (c.rtu) args.push_back("--rtu");
  args.insert(args.end(), c.simulator.begin(), c.simulator.end());
  int port = 0;
  auto sim = StartSimulator(sims.path(), "sim", args, port);
  LinkGateway gateway("reply-" + c.name, {{1, 1, 1, "127.0.0.1", port}},
                      "Trace=1\r\n" + (c.rtu ? DeviceKeys({1}, kRtu) : ""));

  for (int poll = 0; poll < 2; ++poll) {
    // what the device still sends after the first reply comes before the second request
    if (poll > 0) std::this_thread::sleep_for(milliseconds(300));
    const auto values = gateway.Read(1, 10 + poll, 3, milliseconds(1500));
    EXPECT_EQ(values, c.answered ? Sequence(1010 + poll, 3) : std::vector<uint16_t>{})
        << "poll " << poll << "\n" << gateway.Events();
  }
  const std::string rejected = " rejected, " + c.why;
  if (c.dropped) {
    EXPECT_TRUE(WaitFor([&] { return Count(gateway.Events(), rejected) > 0; }, seconds(2))) << gateway.Events();
  } else {
    EXPECT_EQ(Count(gateway.Events(), rejected), 0u) << gateway.Events();
  }
  EXPECT_TRUE(gateway.process().running());
}

INSTANTIATE_TEST_SUITE_P(Replies, DeviceReply, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// Three devices behind a serial server that speaks RTU and closes the connection after
// every reply, one connection shared by their entries, the retry interval left at 3 minutes:
// a master polling them in turn once a second gets every answer, each poll over a new
// connection opened at once.
TEST_F(DeviceLinks, SharedRtuConnectionClosedAfterEveryReplyAnswersEveryPoll) {
  int port = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--rtu", "--base", "1000", "--mode", "close-after-reply"}, port);
  LinkGateway gateway("rtu-close-after-reply", EntriesOnOneDevice(port, 3), "Shared_Links=1\r\n" + DeviceKeys({1, 2, 3}, kRtu));

  constexpr int kPolls = 8;
  const auto start = Clock::now();
  for (int poll = 0; poll < kPolls; ++poll) {
    std::this_thread::sleep_until(start + seconds(1) * poll);
    const int entry = 1 + poll % 3;
    EXPECT_EQ(gateway.Read(entry, 10 * entry + poll, 2, seconds(1)), Sequence(1000 + 10 * entry + poll, 2))
        << "poll " << poll << "\n" << sim->Stdout();
  }
  EXPECT_EQ(Count(sim->Stdout(), "request conn "), static_cast<size_t>(kPolls)) << sim->Stdout();
  EXPECT_EQ(Count(sim->Stdout(), "\nconnect conn "), static_cast<size_t>(kPolls)) << sim->Stdout();
  EXPECT_EQ(gateway.Events().find("socket error"), std::string::npos) << gateway.Events();
}

}  // namespace
