// What the master writes reaches a device whole or not at all, and a reply reaches the
// master only for its latest request: the real gateway between raw bytes on a
// pseudo-terminal and device simulators on loopback. Every case runs in both pacings
// (Low_Latency 0 and 1).
#include <gtest/gtest.h>

#include <optional>

#include "frames/ostrel_obmen.h"
#include "harness.h"
#include "private_network.h"
#include "pty_gateway.h"
#include "read_requests.h"

using namespace harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kBaud = 115200;  // what GatewayIni configures

Bytes Word(int value) { return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)}; }

// Read `count` holding registers from `first`, and the answer carrying `data`.
Bytes ReadBlock(int slave, int first, int count) {
  return Sealed(Bytes{static_cast<char>(slave), '\x03'} + Word(first) + Word(count));
}
Bytes ReadBlockReply(int slave, const Bytes& data) {
  return Sealed(Bytes{static_cast<char>(slave), '\x03', static_cast<char>(data.size())} + data);
}

// ----------------------------------------------------------------------------
// Frames inside other frames.

// A write of 20 registers to slave 1 from register 0 (49 bytes) whose data carry, from
// `innerAt`, a whole write-single-register frame for slave 1 (register 1 := 255).
struct HiddenFrameCase {
  std::string name;
  size_t innerAt;              // offset of the inner frame in the 40 data bytes
  std::vector<size_t> pieces;  // how the 49 bytes reach the gateway
};

void PrintTo(const HiddenFrameCase& c, std::ostream* out) { *out << c.name; }

class HiddenFrame : public ::testing::TestWithParam<std::tuple<Pacing, HiddenFrameCase>> {};

TEST_P(HiddenFrame, OnlyTheLongWriteReachesTheDevice) {
  const auto& [pacing, c] = GetParam();
  const Bytes inner = Sealed(Bytes{'\x01', '\x06', '\x00', '\x01', '\x00', '\xFF'});
  Bytes data;
  for (int i = 0; i < 40; ++i) data += static_cast<char>(0x40 + i);
  data.replace(c.innerAt, inner.size(), inner);
  const Bytes write = Sealed(Bytes{'\x01', '\x10', '\x00', '\x00', '\x00', '\x14', '\x28'} + data);
  ASSERT_EQ(write.size(), 49u);
  const Bytes writeReply = Sealed(Bytes{'\x01', '\x10', '\x00', '\x00', '\x00', '\x14'});

  TempDir sims("hidden-sims");
  int port = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--base", "1000"}, port);
  PtyGateway gateway("hidden", pacing, {{1, 1, 1, "127.0.0.1", port}});
  // opens the link, so that the pieces meet a gateway with nothing else to do
  ASSERT_EQ(Hex(gateway.Ask(ReadRequest(1, 5), 7)), Hex(ReadReply(1, 1005)));

  // The pieces must come closer together than the quiet spell that ends a frame: an
  // attempt in which this busy machine stretched a gap is not counted, and made again.
  const milliseconds allowance(RtuSilenceMs(kBaud));
  int conclusive = 0;
  for (int attempt = 0; attempt < 5 && conclusive < 2; ++attempt) {
    const auto logged = LoggedRequests(sim->Stdout()).size();
    const milliseconds longest = gateway.WriteInPieces(write, c.pieces, milliseconds(3));
    const Bytes reply = gateway.Read(writeReply.size(), seconds(3));
    if (longest * 2 >= allowance) continue;
    ++conclusive;
    SCOPED_TRACE("attempt " + std::to_string(attempt) + ", longest gap " + std::to_string(longest.count()) + " ms");
    EXPECT_EQ(Hex(reply), Hex(writeReply));
    EXPECT_EQ(Hex(gateway.Ask(ReadBlock(1, 0, 20), 45)), Hex(ReadBlockReply(1, data)));
    const auto requests = LoggedRequests(sim->Stdout());
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(logged), requests.end()),
              (std::vector<std::string>{"unit 1 function 16 address 0 count 20", "unit 1 function 3 address 0 count 20"}));
  }
  EXPECT_GT(conclusive, 0) << "every attempt's pieces came further apart than " << allowance.count() / 2 << " ms";
  EXPECT_EQ(Hex(gateway.TakeStray()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Pacings, HiddenFrame,
    ::testing::Combine(kPacings,
                       ::testing::Values(HiddenFrameCase{"InnerFrameFirstCutRightAfterIt", 0, {15, 20, 14}},
                                         HiddenFrameCase{"InnerFrameMidDataCutRightAfterIt", 16, {20, 11, 18}},
                                         HiddenFrameCase{"InnerFrameJustBeforeTheCrc", 32, {20, 27, 2}},
                                         HiddenFrameCase{"InnerFrameMidDataInOneWrite", 16, {49}})),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

// 300 bytes ending in their own CRC: too long to be a request, and their last 8 bytes a
// write of 0x1234 to unit 9 register 2 that must not slip through either.
Bytes CrcValidBurst() {
  const Bytes tail = Sealed(Bytes{'\x09', '\x06', '\x00', '\x02', '\x12', '\x34'});
  // a write of 127 registers to unit 9: its stated length, 263 bytes, is over the limit too
  Bytes burst = Bytes{'\x09', '\x10', '\x00', '\x02', '\x00', '\x7F', '\xFE'};
  while (burst.size() < 300 - tail.size()) burst += static_cast<char>(burst.size() * 7 + 3);
  burst += tail;
  // two bytes in the middle chosen so that the whole ends in the CRC of what is before it
  for (int fill = 0; fill < 0x10000; ++fill) {
    burst[150] = static_cast<char>(fill >> 8);
    burst[151] = static_cast<char>(fill & 0xFF);
    if (CrcUpdate(0xFFFF, burst.data(), burst.size()) == 0) return burst;
  }
  throw std::logic_error("no filler makes the burst's CRC valid");
}

class OversizedBurst : public ::testing::TestWithParam<Pacing> {};

TEST_P(OversizedBurst, ReachesNoDeviceAndTheNextRequestIsServed) {
  const Bytes burst = CrcValidBurst();
  ASSERT_EQ(burst.size(), 300u);
  ASSERT_TRUE(CheckCRC(burst));
  ASSERT_TRUE(CheckCRC(burst.substr(292)));

  TempDir sims("burst-sims");
  int port = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--base", "1000"}, port);
  PtyGateway gateway("burst", GetParam(), {{1, 1, 1, "127.0.0.1", port}, {9, 9, 9, "127.0.0.1", port}});

  gateway.WriteInPieces(burst, {burst.size()}, milliseconds(0));
  // the quiet spell after the burst is what is under test: there is nothing to poll for
  std::this_thread::sleep_for(milliseconds(5 * RtuSilenceMs(kBaud)));
  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(9, 2), 7)), Hex(ReadReply(9, 1002)));
  EXPECT_EQ(Hex(gateway.TakeStray()), "");
  // requests reach the device in order: had the burst sent anything, it would come first
  EXPECT_EQ(LoggedRequests(sim->Stdout()), std::vector<std::string>{"unit 9 function 3 address 2 count 1"});
}

INSTANTIATE_TEST_SUITE_P(Pacings, OversizedBurst, kPacings, PacingName);

// ----------------------------------------------------------------------------
// Late replies.

// A device answering 150 ms late, a master that gives up after 100 ms: it asks for block A,
// times out, asks for block B, and so on. Whatever reaches the master, in its wait or
// after it, answers the request it sent last; often nothing does, which is right.
class LateReplies : public ::testing::TestWithParam<Pacing> {};

TEST_P(LateReplies, NeverAnswerAnotherRequest) {
  constexpr int kPairs = 500;
  constexpr milliseconds kMasterTimeout(100);
  TempDir sims("late-sims");
  int port = 0;
  auto sim = StartSimulator(sims.path(), "slow", {"--base", "1000", "--mode", "delay:150"}, port);
  PtyGateway gateway("late", GetParam(), {{1, 1, 1, "127.0.0.1", port}});

  struct Block {
    Bytes request;
    Bytes reply;
  };
  const Block blocks[2] = {{ReadBlock(1, 0, 2), ReadBlockReply(1, Word(1000) + Word(1001))},
                           {ReadBlock(1, 100, 2), ReadBlockReply(1, Word(1100) + Word(1101))}};
  const size_t size = blocks[0].reply.size();
  // the link opens, and the device is slow but answers
  ASSERT_EQ(Hex(gateway.Ask(blocks[1].request, size)), Hex(blocks[1].reply));

  int answered = 0, late = 0, wrong = 0;
  std::string wrongOnes;
  auto check = [&](const Bytes& got, const Block& block, int& right, const char* when) {
    if (got.empty()) return;
    if (got == block.reply) {
      ++right;
    } else if (++wrong <= 5) {
      wrongOnes += std::string(when) + ": " + Hex(got) + "for " + Hex(block.request) + "\n";
    }
  };
  for (int i = 0; i < 2 * kPairs; ++i) {
    const Block& block = blocks[i % 2];
    const Bytes got = gateway.Ask(block.request, size, kMasterTimeout);
    // what came after the previous wait was written while that request was the last
    check(gateway.TakeStray(), blocks[(i + 1) % 2], late, "after the wait");
    check(got, block, answered, "in the wait");
  }
  EXPECT_EQ(wrong, 0) << wrongOnes;
  std::cout << answered << " replies in the master's wait, " << late << " after it, of " << 2 * kPairs
            << " requests\n";

  // and after all this the device is still served, with A's values
  EXPECT_EQ(Hex(gateway.Ask(blocks[0].request, size)), Hex(blocks[0].reply));
  const Bytes stray = gateway.TakeStray();
  EXPECT_TRUE(stray.empty() || stray == blocks[1].reply) << Hex(stray);
}

INSTANTIATE_TEST_SUITE_P(Pacings, LateReplies, kPacings, PacingName);

// ----------------------------------------------------------------------------
// A slow handshake.

// In the test's own network namespace: every connection to `port` has its SYNs dropped for
// its first 2.5 s, so that it opens with the kernel's third SYN, about 3 s after the first.
class SlowHandshakePort {
 public:
  explicit SlowHandshakePort(int port) : port_(std::to_string(port)) {}
  ~SlowHandshakePort() {
    if (made_) [[maybe_unused]] const int status = std::system("nft delete table inet quenlith_slow");
  }
  // False when the rules could not be made.
  bool Make() {
    const std::string syn = "nft add rule inet quenlith_slow in tcp dport " + port_ + " tcp flags syn ";
    made_ = std::system(("nft add table inet quenlith_slow && "
                         "nft add set inet quenlith_slow pending '{ type inet_service; flags dynamic,timeout; "
                         "timeout 2500ms; }' && "
                         "nft add set inet quenlith_slow seen '{ type inet_service; flags dynamic,timeout; "
                         "timeout 60s; }' && "
                         "nft add chain inet quenlith_slow in '{ type filter hook input priority 0; }' && " +
                         syn + "tcp sport @pending drop && " + syn + "tcp sport @seen accept && " + syn +
                         "add @pending '{ tcp sport }' add @seen '{ tcp sport }' drop")
                            .c_str()) == 0;
    return made_;
  }

 private:
  std::string port_;
  bool made_ = false;
};

class SlowHandshake : public ::testing::TestWithParam<Pacing> {};

TEST_P(SlowHandshake, LinkOpensAndPollsAreAnswered) {
  if (!private_network::Inside()) {
    if (!private_network::Available()) GTEST_SKIP() << "network namespaces cannot be made here";
    if (std::system("unshare -n nft list tables >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft cannot be used here";
    EXPECT_EQ(private_network::RunCurrentTestInside(), 0);
    return;
  }
  ASSERT_TRUE(private_network::LoopbackUp());
  TempDir sims("handshake-sims");
  int port = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--base", "1000"}, port);
  SlowHandshakePort slow(port);
  ASSERT_TRUE(slow.Make()) << "nft could not make the rules";
  PtyGateway gateway("handshake", GetParam(), {{1, 1, 1, "127.0.0.1", port}},
                     "Retry_Interval=1\r\nLink_Timeout=5000\r\n");

  // polls every 500 ms until the link is open, then three more
  const auto start = Clock::now();
  std::optional<Clock::time_point> opened;
  int polls = 0, answered = 0;
  for (; polls < 24 && answered < 4; ++polls) {
    const Bytes got = gateway.Ask(ReadRequest(1, polls), 7, milliseconds(500));
    if (got.empty() && !opened) continue;
    if (!opened) opened = Clock::now();
    EXPECT_EQ(Hex(got), Hex(ReadReply(1, 1000 + polls))) << "poll " << polls;
    answered += !got.empty();
  }
  ASSERT_TRUE(opened) << "none of " << polls << " polls answered\n" << gateway.Events() << sim->Stdout();
  // the handshake really was slow: the rules did hold the first SYNs back
  EXPECT_GE(*opened - start, seconds(2));
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(Count(sim->Stdout(), "\nconnect conn"), 1u) << sim->Stdout();
  EXPECT_EQ(Hex(gateway.TakeStray()), "");
}

INSTANTIATE_TEST_SUITE_P(Pacings, SlowHandshake, kPacings, PacingName);

}  // namespace
