// What the running gateway tells about its traffic: the live counters of the systemd
// status line, read from a notification socket of the test's own, and the frame trace
// as debug events on standard error.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "frames/ostrel_obmen.h"
#include "harness.h"
#include "watch/trace.h"

using namespace harness;

namespace {

// A unix datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path_.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long");
    std::copy(path_.begin(), path_.end(), a.sun_path);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + path_);
  }
  ~NotifySocket() { close(fd_); }
  const std::string& path() const { return path_; }
  // The STATUS= text of every message that has arrived, in order.
  std::vector<std::string> Statuses() {
    char buf[4096];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) {
      std::istringstream lines(std::string(buf, static_cast<size_t>(n)));
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("STATUS=", 0) == 0) statuses_.push_back(line.substr(7));
    }
    return statuses_;
  }
  // Waits until a status equal to `want` has come; the last one seen goes to `last`.
  bool WaitForStatus(const std::string& want, std::string& last) {
    return WaitFor(
        [&] {
          const auto all = Statuses();
          if (!all.empty()) last = all.back();
          return std::find(all.begin(), all.end(), want) != all.end();
        },
        std::chrono::seconds(15));
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> statuses_;
};

// A read request for one holding register, as an RTU frame.
std::string ReadRequest(int address) {
  const std::string frame{static_cast<char>(address), 3, 0, 0, 0, 1};
  return frame + CRC16(frame);
}

// Three devices on loopback: a good one (serial address 1), one that sends every reply
// twice in one segment (2), and a refused port (3); a gateway with `trace` on or off.
class Traffic {
 public:
  explicit Traffic(int trace) : dir_("status"), notify_(dir_.path() / "notify") {
    good_ = StartSimulator(dir_.path(), "good", {}, goodPort_);
    twice_ = StartSimulator(dir_.path(), "twice", {"--mode", "double"}, twicePort_);
    refusedPort_ = ClosedLoopbackPort();
    std::string ini = GatewayIni(pty_.slavePath(), {{1, 1, 1, "127.0.0.1", goodPort_},
                                                    {2, 2, 1, "127.0.0.1", twicePort_},
                                                    {3, 3, 1, "127.0.0.1", refusedPort_}});
    // requests wait for ever, so that the one for the refused device is still waiting at the end
    ini.insert(ini.find("[Dev1]"), "Trace=" + std::to_string(trace) + "\r\nRequest_Timeout=0\r\n");
    WriteFile(dir_.path() / "ostrel.ini", ini);
    const auto exe = InstallGatewayCopy(dir_.path());
    gateway_ = std::make_unique<Process>(std::vector<std::string>{exe.string()}, dir_.path(), "gateway", fs::path(),
                                         std::vector<std::string>{"NOTIFY_SOCKET=" + notify_.path()});
    if (!gateway_->WaitForStderr("Quenlith\"\n")) throw std::runtime_error("gateway did not start");
  }
  ~Traffic() {
    gateway_->Signal(SIGTERM);
    gateway_->Wait();
  }

  // 3 requests answered, 1 answered twice over (once written, the copy rejected), 2 for the refused device,
  // the second of which takes the place of the first, still waiting (dropped).
  void Run() {
    for (int i = 0; i < 3; ++i) {
      pty_.Write(ReadRequest(1));
      ASSERT_EQ(pty_.Read(7).size(), 7u) << gateway_->Stderr();
    }
    pty_.Write(ReadRequest(2));
    std::string last;
    ASSERT_TRUE(notify_.WaitForStatus("Running: 2/3 links open, 4 requests, 4 forwarded, 4 replies, 1 rejected, "
                                      "0 dropped",
                                      last))
        << last;
    pty_.Write(ReadRequest(3));
    // the second request must come in a notification of its own, once the first has been placed
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto all = notify_.Statuses();
          return !all.empty() && all.back().find("5 requests") != std::string::npos;
        },
        std::chrono::seconds(10)));
    pty_.Write(ReadRequest(3));
  }

  void WriteSerial(const std::string& bytes) { pty_.Write(bytes); }
  Process& gateway() { return *gateway_; }
  NotifySocket& notify() { return notify_; }
  int goodPort() const { return goodPort_; }
  int twicePort() const { return twicePort_; }
  int refusedPort() const { return refusedPort_; }

 private:
  TempDir dir_;
  PtyPair pty_;
  NotifySocket notify_;
  int goodPort_ = 0, twicePort_ = 0, refusedPort_ = 0;
  std::unique_ptr<Process> good_, twice_, gateway_;
};

TEST(StatusLine, CountsRequestsRepliesRejectionsAndDropsAndNamesWaitingDevices) {
  Traffic traffic(0);
  ASSERT_NO_FATAL_FAILURE(traffic.Run());
  std::string last;
  EXPECT_TRUE(traffic.notify().WaitForStatus(
      "Running: 2/3 links open, 6 requests, 4 forwarded, 4 replies, 1 rejected, 1 dropped; waiting on a closed link: "
      "Dev3 127.0.0.1:" + std::to_string(traffic.refusedPort()),
      last))
      << last;
  // the first report of the running service, with READY=1, already carries the counters
  const auto statuses = traffic.notify().Statuses();
  const auto running = std::find_if(statuses.begin(), statuses.end(),
                                    [](const std::string& s) { return s.rfind("Running", 0) == 0; });
  ASSERT_NE(running, statuses.end());
  EXPECT_NE(running->find(" links open, "), std::string::npos) << *running;
  // with Trace=0 nothing is traced
  EXPECT_EQ(traffic.gateway().Stderr().find("<7>"), std::string::npos) << traffic.gateway().Stderr();
}

TEST(FrameTrace, EveryEventKindIsADebugEvent) {
  std::string stderrText;
  std::string good, twice, refused;
  {
    Traffic traffic(1);
    // noise with no valid frame at any end, and no routable address: it stays until the
    // line goes quiet after the first request, found behind it
    const std::string noise(31, '\x55');
    for (size_t n = 5; n <= noise.size(); ++n) ASSERT_FALSE(CheckCRC(noise.substr(0, n)));
    traffic.WriteSerial(noise);
    ASSERT_NO_FATAL_FAILURE(traffic.Run());
    good = "Dev1 127.0.0.1:" + std::to_string(traffic.goodPort());
    twice = "Dev2 127.0.0.1:" + std::to_string(traffic.twicePort());
    refused = "Dev3 127.0.0.1:" + std::to_string(traffic.refusedPort());
    ASSERT_TRUE(traffic.gateway().WaitForStderr("<7>Tolvane: request for " + refused + " dropped"))
        << traffic.gateway().Stderr();
    traffic.gateway().Signal(SIGTERM);
    ASSERT_EQ(traffic.gateway().Wait(), 0);
    stderrText = traffic.gateway().Stderr();
  }
  const std::vector<std::string> expected = {
      "<7>Tolvane: serial bytes discarded, no request among them (31 bytes): 55 55 55 ",
      "<7>Tolvane: request from serial address 1 for " + good + ": " + HexBytes(ReadRequest(1)) + "\n",
      "<7>Tolvane: link " + good + " opened\n",
      "<7>Tolvane: request sent to " + good + ", transaction ",
      "<7>Tolvane: reply received from " + good + ": ",
      "<7>Tolvane: reply of Dev1 written to the serial line: 01 03 02 ",
      "<7>Tolvane: reply of Dev2 written to the serial line: 02 03 02 ",
      "<7>Tolvane: reply from " + twice + " rejected, the awaited reply came before it: ",
      "<7>Tolvane: link " + refused + " error 111 (connect)\n",
      "<7>Tolvane: request for " + refused + " dropped: a newer request took its place before it was sent\n",
      "<7>Tolvane: link " + good + " closed\n",
  };
  for (const std::string& line : expected)
    EXPECT_NE(stderrText.find(line), std::string::npos) << "missing: " << line << "\n" << stderrText;
}

}  // namespace
