// The link rules a site meets, with real processes: a libmodbus RTU master on a socat
// pseudo-terminal pair, the gateway, and mbsim devices that restart, stay down, close
// after every reply or sit behind a path that silently drops everything.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <poll.h>
#include <atomic>
#include <thread>
#include <sstream>

#include "harness.h"
#include "link_gateway.h"
#include "private_network.h"
#include "tcp_table.h"

using namespace harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A simulator that logs every request it reads ("request conn C tid T unit U function F ...").
std::unique_ptr<Process> StartLoggingSimulator(const fs::path& dir, const std::string& name,
                                               const std::vector<std::string>& extra, int& port,
                                               int listenPort = 0) {
  std::vector<std::string> argv = {BuildDir() + "/mbsim", "--listen", "127.0.0.1:" + std::to_string(listenPort)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto sim = std::make_unique<Process>(argv, dir, name);
  std::string out;
  if (!WaitFor([&] {
        out = sim->Stdout();
        return out.find("listening on ") != std::string::npos && out.find('\n') != std::string::npos;
      }))
    throw std::runtime_error("simulator did not start: " + sim->Stderr());
  port = std::stoi(out.substr(out.rfind(':', out.find('\n')) + 1));
  return sim;
}

// The request lines of a logging simulator whose function is `function`.
std::vector<std::string> RequestsWithFunction(const std::string& log, int function) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  std::string line;
  const std::string wanted = " function " + std::to_string(function) + " ";
  while (std::getline(lines, line))
    if (line.rfind("request ", 0) == 0 && line.find(wanted) != std::string::npos) found.push_back(line);
  return found;
}

const std::string kEvent110 = "<3>quenlith: Asynchronous socket error 110\n";  // ETIMEDOUT

class LinkRules : public ::testing::Test {
 protected:
  TempDir sims{"link-sims"};
};

// The master polls two blocks of one device in turn with a 1 s time-out while the device
// restarts. Requests that wait while the device is down give way to newer ones (and expire),
// so no block's values are ever taken for the other's; without the expiry, the request
// waiting when the device comes back is still the one the master waits for.
class TwoBlocks : public LinkRules, public ::testing::WithParamInterface<std::string> {};

TEST_P(TwoBlocks, PolledThroughADeviceRestartGiveNoWrongValues) {
  int port = 0;
  auto sim = StartSimulator(sims.path(), "sim", {"--base", "1000"}, port);
  LinkGateway gateway("two-blocks", {{1, 1, 1, "127.0.0.1", port}}, "Retry_Interval=1\r\n" + GetParam());

  int ok = 0, okAfterRestart = 0, timeouts = 0, wrong = 0;
  bool restarted = false;
  for (int round = 0; round < 200 && okAfterRestart < 12; ++round) {
    if (round == 6) {
      sim->Signal(SIGKILL);
      sim->Wait();
      // the gateway has taken the close in: the next request waits in its slot
      ASSERT_TRUE(WaitFor([&] { return !tcp_table::ConnectionTo(port, {tcp_table::kEstablished, tcp_table::kCloseWait}); }));
    }
    if (round == 6 + 5) {  // down for five polls, about 5 s, and back while the master asks for block B
      int again = 0;
      sim = StartSimulator(sims.path(), "sim2", {"--base", "1000"}, again, port);
      ASSERT_EQ(again, port);
      restarted = true;
    }
    const bool blockB = round % 2 == 1;
    const std::vector<uint16_t> values = gateway.Read(1, blockB ? 100 : 0, 4, seconds(1));
    if (values.empty()) {
      ++timeouts;
    } else if (values == Sequence(blockB ? 1100 : 1000, 4)) {
      ++ok;
      if (restarted) ++okAfterRestart;
    } else {
      ++wrong;
      ADD_FAILURE() << "round " << round << " asked block " << (blockB ? "B" : "A") << ", got " << values[0];
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(okAfterRestart, 12) << ok << " answered, " << timeouts << " timed out";
  EXPECT_GE(timeouts, 4);  // the device was really down
  EXPECT_TRUE(gateway.process().running());
}

INSTANTIATE_TEST_SUITE_P(Settings, TwoBlocks, ::testing::Values("", "Request_Timeout=0\r\n"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.empty() ? "RequestsExpire" : "RequestsNeverExpire";
                         });

// The device is down while the master writes 111, gives up, and writes 222. Neither is
// carried out once the device is back: they have expired. The next fresh request is answered.
TEST_F(LinkRules, WritesMadeWhileTheDeviceWasDownNeverReachItLater) {
  const int port = ClosedLoopbackPort();
  LinkGateway gateway("stale-write", {{1, 1, 1, "127.0.0.1", port}}, "Retry_Interval=1\r\n");

  EXPECT_FALSE(gateway.Write(1, 10, 111, seconds(1)));
  EXPECT_FALSE(gateway.Write(1, 10, 222, seconds(1)));
  // the device comes back once the last write has waited longer than the 3 s limit
  std::this_thread::sleep_for(seconds(3));
  int again = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--base", "1000"}, again, port);
  ASSERT_EQ(again, port);

  std::vector<uint16_t> values;
  for (int attempt = 0; attempt < 5 && values.empty(); ++attempt) values = gateway.Read(1, 10, 1, seconds(2));
  EXPECT_EQ(values, std::vector<uint16_t>{1010});  // the device's own value: no write reached it
  EXPECT_EQ(RequestsWithFunction(sim->Stdout(), 6), std::vector<std::string>{}) << sim->Stdout();
  EXPECT_TRUE(gateway.process().running());
}

// A device that allows one transaction per connection: each reply is complete before the
// device closes, and goes to the master; with the default retry interval of 3 minutes, the
// next poll a second later opens a new connection at once.
TEST_F(LinkRules, DeviceThatClosesAfterEveryReplyAnswersEveryPoll) {
  int port = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--base", "1000", "--mode", "close-after-reply"}, port);
  LinkGateway gateway("close-after-reply", {{1, 1, 1, "127.0.0.1", port}}, "");

  constexpr int kPolls = 5;
  const auto start = Clock::now();
  for (int poll = 0; poll < kPolls; ++poll) {
    std::this_thread::sleep_until(start + seconds(1) * poll);
    EXPECT_EQ(gateway.Read(1, poll, 3, seconds(1)), Sequence(1000 + poll, 3)) << "poll " << poll;
  }
  EXPECT_EQ(Count(sim->Stdout(), "request "), static_cast<size_t>(kPolls)) << sim->Stdout();
  EXPECT_EQ(Count(sim->Stdout(), "\nconnect conn "), static_cast<size_t>(kPolls)) << sim->Stdout();
  EXPECT_EQ(gateway.Events().find("socket error"), std::string::npos) << gateway.Events();
}

// A device that ignores requests in its first 1.5 s after accepting a connection and closes
// each connection after its reply, polled once a second: with Connect_Delay=2000 every poll is
// answered; without it none is: each request goes unanswered, is given up, and its connection,
// once it has waited out the late reply, is reset, so that every poll meets a new connection.
TEST_F(LinkRules, ConnectDelayLetsADeviceSettleAfterEachConnection) {
  for (const bool delayed : {true, false}) {
    SCOPED_TRACE(delayed);
    int port = 0;
    auto sim = StartLoggingSimulator(sims.path(), delayed ? "settling" : "hurried",
                                     {"--base", "1000", "--deaf-ms", "1500", "--mode", "close-after-reply"}, port);
    // a section given again continues the first: Dev1's delay, then [other] goes on
    const std::string keys =
        std::string("Request_Timeout=5000\r\n") + (delayed ? "[Dev1]\r\nConnect_Delay=2000\r\n[other]\r\n" : "");
    LinkGateway gateway(delayed ? "connect-delay" : "no-connect-delay", {{1, 1, 1, "127.0.0.1", port}}, keys);
    const bool answered[] = {delayed, delayed, delayed};
    for (int poll = 0; poll < 3; ++poll) {
      const auto values = gateway.Read(1, poll, 1, seconds(3));
      EXPECT_EQ(values, answered[poll] ? Sequence(1000 + poll, 1) : std::vector<uint16_t>{})
          << "poll " << poll << "\n" << sim->Stdout();
      std::this_thread::sleep_for(seconds(1));
    }
  }
}

// A device that accepts every connection and closes it at once, without a word: after its
// second such connection it counts as failing, and the master's polls every 250 ms reopen it
// no more often than the retry interval allows.
TEST_F(LinkRules, DeviceThatClosesEveryConnectionAtOnceIsNotHammered) {
  const int listener = LoopbackListener();
  std::atomic<int> connections{0};
  std::atomic<bool> done{false};
  std::thread device([&] {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections;
      close(c);
    }
  });
  {
    LinkGateway gateway("closes-at-once", {{1, 1, 1, "127.0.0.1", PortOf(listener)}}, "Retry_Interval=2\r\n");
    const auto start = Clock::now();
    while (Clock::now() - start < seconds(5)) EXPECT_EQ(gateway.Read(1, 0, 1, milliseconds(250)), std::vector<uint16_t>{});
  }
  done = true;
  device.join();
  close(listener);
  // two at once, then one per retry interval of 2 s in the 5 s: at most 5, never one a poll
  EXPECT_GE(connections.load(), 2);
  EXPECT_LE(connections.load(), 5);
}

// A path that silently drops everything, made inside a network namespace of the test's own:
// the link ends with one error event within Link_Timeout plus a second, the other device is
// served meanwhile, and once the path is back the device has received none of the requests
// sent during the outage, while a fresh request is answered.
TEST_F(LinkRules, SilentlyDroppingPathEndsTheLinkAndNothingQueuedIsDeliveredLater) {
  if (!private_network::Inside()) {
    if (!private_network::Available()) GTEST_SKIP() << "network namespaces cannot be made here";
    EXPECT_EQ(private_network::RunCurrentTestInside(), 0);
    return;
  }
  ASSERT_TRUE(private_network::LoopbackUp());
  constexpr auto kLinkTimeout = seconds(2);
  int goodPort = 0, badPort = 0;
  auto good = StartSimulator(sims.path(), "good", {"--base", "1000"}, goodPort);
  auto bad = StartLoggingSimulator(sims.path(), "bad", {"--base", "2000"}, badPort);
  // requests given up later than the path's end is found: the link ends by its own error, not
  // by the reset that follows a request given up and never answered
  LinkGateway gateway("dead-path", {{1, 1, 1, "127.0.0.1", goodPort}, {2, 2, 1, "127.0.0.1", badPort}},
                      "Link_Timeout=2000\r\nRetry_Interval=1\r\nRequest_Timeout=3000\r\n");
  ASSERT_EQ(gateway.Read(2, 0, 2, seconds(2)), Sequence(2000, 2));  // the link is open

  private_network::DroppedPort path(badPort);
  ASSERT_TRUE(path.Drop()) << "nft could not make the rule";
  const auto cut = Clock::now();
  EXPECT_FALSE(gateway.Write(2, 20, 333, milliseconds(500)));
  int served = 0;
  while (Count(gateway.Events(), "socket error") == 0 && Clock::now() < cut + kLinkTimeout + seconds(3)) {
    EXPECT_EQ(gateway.Read(1, served % 50, 1, seconds(1)), Sequence(1000 + served % 50, 1));
    ++served;
  }
  const auto found = Clock::now();
  EXPECT_EQ(gateway.Events().substr(gateway.Events().find('\n') + 1), kEvent110);
  EXPECT_LE(found - cut, kLinkTimeout + seconds(1)) << "the link ended after "
                                                     << std::chrono::duration_cast<milliseconds>(found - cut).count()
                                                     << " ms";
  EXPECT_GT(served, 5);  // the other device was served while the link was dying

  // more requests for the device while the path is still dead
  EXPECT_FALSE(gateway.Write(2, 21, 444, milliseconds(1500)));
  EXPECT_EQ(gateway.Read(1, 7, 1, seconds(1)), Sequence(1007, 1));
  EXPECT_FALSE(gateway.Write(2, 22, 555, milliseconds(1500)));
  std::this_thread::sleep_for(seconds(3));  // the last write expires before the path comes back

  path.Restore();
  std::vector<uint16_t> values;
  for (int attempt = 0; attempt < 10 && values.empty(); ++attempt) values = gateway.Read(2, 20, 3, seconds(1));
  EXPECT_EQ(values, Sequence(2020, 3));  // none of the writes reached the device
  EXPECT_EQ(RequestsWithFunction(bad->Stdout(), 6), std::vector<std::string>{}) << bad->Stdout();
  EXPECT_TRUE(gateway.process().running());
}

}  // namespace
