// What the running gateway tells about its traffic: the live counters of the systemd
// status line, read from a notification socket of the test's own, the frame trace as
// debug events on standard error, and the events of a device's link as journal entries
// sent to a socket of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>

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
    for (const std::string& datagram : Datagrams()) {
      std::istringstream lines(datagram);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("STATUS=", 0) == 0) statuses_.push_back(line.substr(7));
    }
    return statuses_;
  }
  // The datagrams that arrived since the last look.
  std::vector<std::string> Datagrams() {
    std::vector<std::string> datagrams;
    char buf[4096];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) datagrams.emplace_back(buf, static_cast<size_t>(n));
    return datagrams;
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
    const std::string answered =
        "Running: 2/3 links open, 4 requests, 4 forwarded, 4 replies, 1 rejected, 0 dropped; serial port open, ";
    std::string last;
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto all = notify_.Statuses();
          if (!all.empty()) last = all.back();
          return last.rfind(answered, 0) == 0;
        },
        std::chrono::seconds(15)))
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
      "Dev3 127.0.0.1:" + std::to_string(traffic.refusedPort()) +
          "; serial port open, 48 bytes received, 0 discarded, 0 requests for unserved addresses",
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
      "<7>Tolvane: reply from " + twice + " rejected, no request awaits it: ",
      "<7>Tolvane: link " + refused + " error 111 (connect)\n",
      "<7>Tolvane: request for " + refused + " dropped: a newer request took its place before it was sent\n",
      "<7>Tolvane: link " + good + " closed\n",
  };
  for (const std::string& line : expected)
    EXPECT_NE(stderrText.find(line), std::string::npos) << "missing: " << line << "\n" << stderrText;
}

// A gateway with one device, its status line read from a notification socket and its
// events about devices from a journal socket, both the test's own; its serial line a
// pseudo-terminal reached through a symbolic link, which can be pointed at a new one.
class Observed {
 public:
  explicit Observed(const std::string& otherKeys = "")
      : dir_("observed"), notify_(dir_.path() / "notify"), journal_(dir_.path() / "journal"),
        link_(dir_.path() / "ttyUSB0") {
    Point();
    sim_ = StartSimulator(dir_.path(), "sim", {}, simPort_);
    WriteFile(dir_.path() / "ostrel.ini",
              GatewayIni(link_.string(), {{1, 1, 1, "127.0.0.1", simPort_}}, "Retry_Interval=1\r\n" + otherKeys));
    const auto exe = InstallGatewayCopy(dir_.path());
    gateway_ = std::make_unique<Process>(
        std::vector<std::string>{exe.string()}, dir_.path(), "gateway", fs::path(),
        std::vector<std::string>{"NOTIFY_SOCKET=" + notify_.path(), "QUENLITH_JOURNAL_SOCKET=" + journal_.path()});
    if (!gateway_->WaitForStderr("Quenlith\"\n")) throw std::runtime_error("gateway did not start");
  }
  ~Observed() {
    gateway_->Signal(SIGTERM);
    gateway_->Wait();
  }

  // Sends a read request for `address` and returns what comes back within `limit`.
  std::string Ask(int address, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    pty_->Write(ReadRequest(address));
    return pty_->Read(7, limit);
  }
  // Waits for a status line that `matches`, among those after the last one matched; the last
  // one seen goes to `last`.
  bool WaitForStatus(const std::function<bool(const std::string&)>& matches, std::string& last) {
    return WaitFor(
        [&] {
          const std::vector<std::string> all = notify_.Statuses();
          for (; seen_ < all.size(); ++seen_) {
            last = all[seen_];
            if (matches(last)) {
              ++seen_;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(15));
  }
  // The far end of the line hangs up, and the link leads nowhere until a new terminal takes
  // its path: never to a terminal another test has been given the freed number of.
  void Unplug() {
    fs::remove(link_);
    pty_->CloseMaster();
  }
  void Plug() { Point(); }
  // The journal entries that have arrived, in order.
  const std::vector<std::string>& Journal() {
    for (std::string& entry : journal_.Datagrams()) journalEntries_.push_back(std::move(entry));
    return journalEntries_;
  }

  PtyPair& line() { return *pty_; }
  Process& gateway() { return *gateway_; }
  std::unique_ptr<Process>& sim() { return sim_; }
  const fs::path& dir() const { return dir_.path(); }
  int simPort() const { return simPort_; }

 private:
  void Point() {
    pty_ = std::make_unique<PtyPair>();
    const fs::path fresh = link_.string() + ".new";
    fs::remove(fresh);
    fs::create_symlink(pty_->slavePath(), fresh);
    fs::rename(fresh, link_);
  }

  TempDir dir_;
  NotifySocket notify_;
  NotifySocket journal_;
  fs::path link_;
  std::unique_ptr<PtyPair> pty_;
  int simPort_ = 0;
  std::unique_ptr<Process> sim_, gateway_;
  std::vector<std::string> journalEntries_;
  size_t seen_ = 0;  // status lines looked at
};

// The serial side of the status line.
std::string SerialPart(const std::string& status) {
  const auto at = status.rfind("; serial port ");
  return at == std::string::npos ? std::string() : status.substr(at + 2);
}

TEST(StatusLine, GarbageAndRequestsForUnservedAddressesAreCountedApartFromDrops) {
  Observed gateway;
  ASSERT_EQ(gateway.Ask(1).size(), 7u) << gateway.gateway().Stderr();
  // noise with no frame in it: thrown away once the line goes quiet behind it
  gateway.line().Write(std::string(31, '\x55'));
  std::string last;
  auto serialPartIs = [](const std::string& part) {
    return [part](const std::string& s) { return SerialPart(s) == part; };
  };
  ASSERT_TRUE(gateway.WaitForStatus(
      serialPartIs("serial port open, 39 bytes received, 31 discarded, 0 requests for unserved addresses"), last))
      << last;
  // two requests for an address no entry takes (the default device is off): the second
  // takes the place of the first, which counts as unserved, not as dropped
  gateway.line().Write(ReadRequest(9));
  ASSERT_TRUE(gateway.WaitForStatus(
      serialPartIs("serial port open, 47 bytes received, 31 discarded, 1 requests for unserved addresses"), last))
      << last;
  gateway.line().Write(ReadRequest(9));
  EXPECT_TRUE(gateway.WaitForStatus(
      [](const std::string& s) {
        return s == "Running: 1/1 links open, 3 requests, 1 forwarded, 1 replies, 0 rejected, 0 dropped; serial port "
                    "open, 55 bytes received, 31 discarded, 2 requests for unserved addresses";
      },
      last))
      << last;
}

TEST(StatusLine, TheSerialPortLostAndOpenedAgain) {
  Observed gateway;
  ASSERT_EQ(gateway.Ask(1).size(), 7u) << gateway.gateway().Stderr();
  std::string last;
  ASSERT_TRUE(gateway.WaitForStatus([](const std::string& s) { return SerialPart(s).rfind("serial port open, ", 0) == 0; },
                                    last))
      << last;
  gateway.Unplug();
  // the counters stay, and the port reads as lost since a time stamp people read
  const std::regex lost(R"(serial port lost since \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d, reopening, 8 bytes received, )"
                        R"(0 discarded, 0 requests for unserved addresses)");
  EXPECT_TRUE(gateway.WaitForStatus([&](const std::string& s) { return std::regex_match(SerialPart(s), lost); }, last))
      << last;
  gateway.Plug();
  // opened again within 5 s of the loss
  EXPECT_TRUE(gateway.WaitForStatus(
      [](const std::string& s) {
        return SerialPart(s) == "serial port open, 8 bytes received, 0 discarded, 0 requests for unserved addresses";
      },
      last))
      << last;
  EXPECT_EQ(gateway.Ask(1).size(), 7u);
}

// A journal entry's field, or empty.
std::string Field(const std::string& entry, const std::string& name) {
  const std::string key = name + "=";
  for (size_t at = 0; at < entry.size();) {
    const size_t end = entry.find('\n', at);
    const std::string line = entry.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::string();
}

TEST(DeviceEvents, ADeviceKilledAndRestartedIsNamedInItsErrorsAndToldOnceWhenBack) {
  Observed gateway;
  ASSERT_EQ(gateway.Ask(1).size(), 7u) << gateway.gateway().Stderr();
  const int port = gateway.simPort();
  const std::string device = "127.0.0.1:" + std::to_string(port);
  gateway.sim()->Signal(SIGKILL);
  gateway.sim()->Wait();
  // requests go on; once the device's connection has ended, each new attempt is refused
  auto errors = [&] {
    size_t n = 0;
    for (const std::string& entry : gateway.Journal()) n += Field(entry, "PRIORITY") == "3" ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        gateway.Ask(1, std::chrono::milliseconds(300));
        return errors() > 0;
      },
      std::chrono::seconds(15)))
      << gateway.gateway().Stderr();
  int listened = 0;
  gateway.sim() = StartSimulator(gateway.dir(), "sim-again", {}, listened, port);
  ASSERT_EQ(listened, port);
  EXPECT_TRUE(WaitFor([&] { return gateway.Ask(1, std::chrono::milliseconds(500)).size() == 7; },
                      std::chrono::seconds(15)));
  // answered twice more: still one event for its return
  EXPECT_EQ(gateway.Ask(1).size(), 7u);
  EXPECT_EQ(gateway.Ask(1).size(), 7u);
  const std::string restored = "Tolvane: Восстановлена связь с устройством Dev1 " + device;
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto& all = gateway.Journal();
        return !all.empty() && Field(all.back(), "MESSAGE") == restored;
      },
      std::chrono::seconds(5)));

  const std::vector<std::string> entries = gateway.Journal();
  ASSERT_GE(entries.size(), 2u);
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    EXPECT_EQ(Field(entries[i], "PRIORITY"), "3") << entries[i];
    EXPECT_EQ(Field(entries[i], "MESSAGE").rfind("quenlith: Asynchronous socket error ", 0), 0u) << entries[i];
    EXPECT_EQ(Field(entries[i], "QUENLITH_ENTRY"), "Dev1") << entries[i];
    EXPECT_EQ(Field(entries[i], "QUENLITH_DEVICE"), device) << entries[i];
  }
  const std::string& back = entries.back();
  EXPECT_EQ(Field(back, "PRIORITY"), "6") << back;
  EXPECT_EQ(Field(back, "MESSAGE"), restored) << back;
  EXPECT_EQ(Field(back, "QUENLITH_ENTRY"), "Dev1");
  EXPECT_EQ(Field(back, "QUENLITH_DEVICE"), device);
  // sent to the journal, they are not written to standard error as well
  EXPECT_EQ(gateway.gateway().Stderr().find("Asynchronous socket error"), std::string::npos);
}

}  // namespace
