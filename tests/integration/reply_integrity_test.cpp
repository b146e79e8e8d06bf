// What reaches the serial line, and the device, when devices are slow, stall or bunch
// their replies: the real gateway between a master on a pseudo-terminal and Modbus TCP
// devices of the test's own on loopback, which record when each request arrived and
// answer as each case needs. Every case runs in both pacings (Low_Latency 0 and 1).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>

#include "frames/ostrel_obmen.h"
#include "harness.h"
#include "private_network.h"
#include "read_requests.h"

using namespace harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr milliseconds kRequestTimeout(1000);  // the gateway's default
// what a busy test machine may add to a step the gateway takes at once
constexpr milliseconds kMargin(300);

int Word(const std::string& bytes, size_t at) {
  return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

std::string WordBytes(int value) { return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)}; }

// A Modbus TCP frame: the header (identifier, protocol 0, length) in front of unit and PDU.
std::string TcpFrame(int transId, int unit, const std::string& pdu) {
  return WordBytes(transId) + WordBytes(0) + WordBytes(static_cast<int>(pdu.size()) + 1) + static_cast<char>(unit) +
         pdu;
}

// The device's reply to a read of one register: `value`, under `transId`.
std::string TcpReadReply(const std::string& request, int transId, int value) {
  return TcpFrame(transId, request[6], std::string{'\x03', '\x02'} + WordBytes(value));
}

// Takes the complete Modbus TCP frames off the front of `buffer`, by their length fields.
std::vector<std::string> TakeFrames(std::string& buffer) {
  std::vector<std::string> frames;
  while (buffer.size() >= 6 && buffer.size() >= 6 + static_cast<size_t>(Word(buffer, 4))) {
    const size_t size = 6 + static_cast<size_t>(Word(buffer, 4));
    frames.push_back(buffer.substr(0, size));
    buffer.erase(0, size);
  }
  return frames;
}

// A Modbus TCP device on loopback, served by a thread of its own: it records every
// request it reads with its arrival time, and sends what `answer` returns for it, each
// piece after its delay, each in one send.
class RawDevice {
 public:
  struct Send {
    milliseconds delay;
    std::string bytes;
  };
  struct Request {
    std::string frame;
    Clock::time_point arrived;
    Clock::time_point answered = Clock::time_point::max();  // the last piece's send; max: never
  };
  // The pieces to send for request number `index`, whose frame is `request`.
  using Answer = std::function<std::vector<Send>(const std::string& request, size_t index)>;

  explicit RawDevice(Answer answer) : answer_(std::move(answer)), listener_(LoopbackListener()) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawDevice() {
    stop_ = true;
    thread_.join();
    for (const auto& c : connections_) close(c.fd);
    close(listener_);
  }
  int port() const { return PortOf(listener_); }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  struct Connection {
    int fd;
    std::string pending;  // bytes of a request still arriving
  };
  struct Due {
    int fd;
    size_t index;
    bool last;
    std::string bytes;
  };

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 5);
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections_.push_back({fd, {}});
      }
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(connections_[i - 1]);
      SendDue();
    }
  }

  void Read(Connection& c) {
    char buf[4096];
    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    c.pending.append(buf, static_cast<size_t>(n));
    const auto now = Clock::now();
    for (const std::string& frame : TakeFrames(c.pending)) {
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = requests_.size();
        requests_.push_back({frame, now});
      }
      const auto sends = answer_(frame, index);
      for (size_t k = 0; k < sends.size(); ++k)
        due_.emplace(now + sends[k].delay, Due{c.fd, index, k + 1 == sends.size(), sends[k].bytes});
    }
  }

  void SendDue() {
    while (!due_.empty() && due_.begin()->first <= Clock::now()) {
      const Due d = due_.begin()->second;
      due_.erase(due_.begin());
      // one send, so that all its frames travel in one segment
      send(d.fd, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (d.last) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_[d.index].answered = Clock::now();
      }
    }
  }

  Answer answer_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::vector<Connection> connections_;
  std::multimap<Clock::time_point, Due> due_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A copy of the gateway in its own directory, its serial line a pseudo-terminal whose
// master end the test holds; `pacing` is its Low_Latency.
class Gateway {
 public:
  Gateway(const std::string& tag, const std::vector<DeviceEntry>& devices, int pacing,
          const std::string& otherKeys = "")
      : dir_(tag) {
    const auto exe = InstallGatewayCopy(dir_.path());
    WriteFile(dir_.path() / "ostrel.ini",
              GatewayIni(line_.slavePath(), devices, "Low_Latency=" + std::to_string(pacing) + "\r\n" + otherKeys));
    process_ = std::make_unique<Process>(std::vector<std::string>{exe.string()}, dir_.path(), "gateway");
    if (!process_->WaitForStderr("Quenlith\"\n")) throw std::runtime_error("gateway did not start");
  }
  ~Gateway() {
    process_->Signal(SIGTERM);
    process_->Wait();
  }
  PtyPair& line() { return line_; }
  std::string Events() const { return process_->Stderr(); }
  // What the gateway wrote that nobody has read yet.
  std::string Drain() {
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(line_.master(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  TempDir dir_;
  PtyPair line_;
  std::unique_ptr<Process> process_;
};

std::string PacingName(const ::testing::TestParamInfo<int>& info) {
  return info.param == 1 ? "LowLatency" : "FixedPasses";
}

// ----------------------------------------------------------------------------
// A device slower than the master: the master writes a register, gives up after 1 s and
// writes the next. No write reaches the device later than Request_Timeout after the master
// sent it, and the device is never sent a request while one the gateway still awaits is
// unanswered. None of the late replies reaches the master: each comes after newer requests.

class SlowDevice : public ::testing::TestWithParam<int> {};

TEST_P(SlowDevice, WritesAreForwardedOnTimeOneAtATimeAndLateRepliesNeverReachTheMaster) {
  constexpr int kWrites = 18;
  // 2 to 4 s late, spread over the writes
  RawDevice device([](const std::string& request, size_t index) {
    return std::vector<RawDevice::Send>{{milliseconds(2000 + static_cast<int>(index * 787 % 2000)), request}};
  });
  Gateway gateway("slow", {{1, 1, 1, "127.0.0.1", device.port()}}, GetParam());

  std::vector<Clock::time_point> sentAt;
  std::string toMaster;
  for (int value = 0; value < kWrites; ++value) {
    const Bytes write = Sealed(Bytes{'\x01', '\x06', '\x00', '\x07'} + WordBytes(value));
    sentAt.push_back(Clock::now());
    gateway.line().Write(write);
    toMaster += gateway.line().Read(8, seconds(1));
  }
  EXPECT_EQ(Hex(toMaster), "");

  const auto requests = device.requests();
  // most writes find the link free when they come; the rest are replaced or expire
  EXPECT_GE(requests.size(), static_cast<size_t>(kWrites / 2)) << gateway.Events();
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    ASSERT_EQ(r.frame.size(), 12u) << Hex(r.frame);
    const int value = Word(r.frame, 10);
    ASSERT_LT(value, kWrites);
    const auto late = std::chrono::duration_cast<milliseconds>(r.arrived - sentAt[static_cast<size_t>(value)]);
    EXPECT_LE(late.count(), (kRequestTimeout + kMargin).count()) << "write " << value;
    for (size_t j = 0; j < i; ++j) {
      const bool awaited =
          requests[j].answered > r.arrived && r.arrived - requests[j].arrived < kRequestTimeout - kMargin;
      EXPECT_FALSE(awaited) << "write " << value << " came while write " << Word(requests[j].frame, 10)
                            << " was still awaited";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pacings, SlowDevice, ::testing::Values(0, 1), PacingName);

// ----------------------------------------------------------------------------
// Several replies in one segment: each is judged on its own, and the master gets the
// awaited one, once.

enum class Bunch {
  staleThenAwaited,  // the previous request's reply, then the awaited one
  awaitedTwice,      // the device's own duplicate
  awaitedThenStale,  // the awaited reply, then the previous request's
};

struct BunchCase {
  std::string name;
  Bunch bunch;
};

class BunchedReplies : public ::testing::TestWithParam<int> {};

TEST_P(BunchedReplies, TheMasterGetsTheAwaitedReplyExactlyOnce) {
  constexpr int kStaleValue = 0xDEAD;
  const std::vector<BunchCase> cases = {{"stale then awaited", Bunch::staleThenAwaited},
                                        {"awaited twice", Bunch::awaitedTwice},
                                        {"awaited then stale", Bunch::awaitedThenStale}};
  for (const BunchCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawDevice device([&c](const std::string& request, size_t) {
      const int transId = Word(request, 0);
      const std::string awaited = TcpReadReply(request, transId, 1000 + Word(request, 8));
      const std::string stale = TcpReadReply(request, (transId + 0xFFFF) & 0xFFFF, kStaleValue);
      const std::string segment = c.bunch == Bunch::staleThenAwaited ? stale + awaited
                                  : c.bunch == Bunch::awaitedTwice   ? awaited + awaited
                                                                     : awaited + stale;
      return std::vector<RawDevice::Send>{{milliseconds(0), segment}};
    });
    Gateway gateway("bunch", {{1, 1, 1, "127.0.0.1", device.port()}}, GetParam());
    for (int reg = 1; reg <= 4; ++reg) {
      gateway.line().Write(ReadRequest(1, reg));
      // a second frame would come right behind the first: a short look for it is enough
      EXPECT_EQ(Hex(gateway.line().Read(14, milliseconds(300))), Hex(ReadReply(1, 1000 + reg)))
          << "register " << reg << "\n"
          << gateway.Events();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pacings, BunchedReplies, ::testing::Values(0, 1), PacingName);

// ----------------------------------------------------------------------------
// Two devices, one late: the master gives up on device A (serial address 1) after 100 ms
// and asks device B (2); A's reply, arriving while the master waits for B, is stale and
// must not reach the line.

class LateDeviceBesideAPromptOne : public ::testing::TestWithParam<int> {};

TEST_P(LateDeviceBesideAPromptOne, NoFrameOfTheLateDeviceWhileTheMasterWaitsForTheOther) {
  constexpr int kRounds = 25;
  constexpr milliseconds kLate(300);
  RawDevice a([&](const std::string& request, size_t) {
    return std::vector<RawDevice::Send>{{kLate, TcpReadReply(request, Word(request, 0), 1000 + Word(request, 8))}};
  });
  RawDevice b([](const std::string& request, size_t) {
    return std::vector<RawDevice::Send>{
        {milliseconds(0), TcpReadReply(request, Word(request, 0), 2000 + Word(request, 8))}};
  });
  Gateway gateway("late", {{1, 1, 1, "127.0.0.1", a.port()}, {2, 2, 1, "127.0.0.1", b.port()}}, GetParam());

  int judged = 0;
  for (int round = 0; round < kRounds; ++round) {
    gateway.Drain();
    gateway.line().Write(ReadRequest(1, round));
    gateway.line().Read(7, milliseconds(100));
    gateway.Drain();
    const auto askedB = Clock::now();
    gateway.line().Write(ReadRequest(2, round));
    // every byte of the wait, not only the first frame
    const std::string got = gateway.line().Read(SIZE_MAX, milliseconds(500));
    // judged only when A's reply came while the master waited for B; on a stalled test
    // machine A may have answered before the master asked B, and its reply is then rightly
    // on its way
    const auto atA = a.requests();
    if (atA.size() != static_cast<size_t>(round + 1) || atA.back().answered < askedB + milliseconds(50) ||
        atA.back().answered > askedB + milliseconds(450))
      continue;
    ++judged;
    for (size_t at = 0; at + 7 <= got.size(); at += 7)
      EXPECT_EQ(got[at], '\x02') << "round " << round << ": " << Hex(got);
    EXPECT_EQ(Hex(got), Hex(ReadReply(2, 2000 + round))) << "round " << round;
  }
  EXPECT_GE(judged, kRounds / 2);
}

INSTANTIATE_TEST_SUITE_P(Pacings, LateDeviceBesideAPromptOne, ::testing::Values(0, 1), PacingName);

// ----------------------------------------------------------------------------
// A device that stops reading while the master writes as fast as it can: one request is in
// flight on a connection at a time, so the link never fills and no request is ever cut short.
// Each unanswered request is given up, its connection waits out the late reply and is then
// reset, and the newest request goes out on a new connection: the device holds at most one
// request per connection, each whole, and no queue builds up in it. In a network namespace of
// the test's own, whose small send buffers would fill in a moment.

class StalledDevice : public ::testing::TestWithParam<int> {};

// Write 123 registers, each holding `value`: the longest write a request can carry.
Bytes LongWrite(int value) {
  Bytes body{'\x01', '\x10', '\x00', '\x00', '\x00', '\x7B', '\xF6'};
  for (int i = 0; i < 123; ++i) body += WordBytes(value);
  return Sealed(body);
}

TEST_P(StalledDevice, HoldsOneWholeRequestPerConnection) {
  if (!private_network::Inside()) {
    if (!private_network::Available()) GTEST_SKIP() << "network namespaces cannot be made here";
    EXPECT_EQ(private_network::RunCurrentTestInside(), 0);
    return;
  }
  ASSERT_TRUE(private_network::LoopbackUp());
  ASSERT_EQ(std::system("sysctl -qw net.ipv4.tcp_wmem='4096 4096 8192'"), 0);
  const int listener = LoopbackListener(2048);
  const int port = PortOf(listener);
  Gateway gateway("stalled", {{1, 1, 1, "127.0.0.1", port}}, GetParam(),
                  "Request_Timeout=300\r\nLink_Timeout=0\r\nRetry_Interval=600\r\nTrace=1\r\n");
  const std::string link = "Dev1 127.0.0.1:" + std::to_string(port);

  // the device accepts every connection and reads nothing, for 3 s
  std::vector<int> connections;
  const auto until = Clock::now() + seconds(3);
  for (int value = 0; value < 3000 && Clock::now() < until; ++value) {
    gateway.line().Write(LongWrite(value));
    // as fast as a master at this baud rate could write them
    std::this_thread::sleep_for(milliseconds(2));
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) {
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) connections.push_back(c);
    }
  }
  ASSERT_GE(connections.size(), 2u) << gateway.Events();

  // what each connection holds: a reset one nothing at all, the last at most one whole request
  size_t frames = 0;
  for (const int c : connections) {
    std::string received;
    char buf[8192];
    for (int look = 0; look < 20; ++look) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) break;
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    close(c);
    std::string rest = received;
    const auto whole = TakeFrames(rest);
    EXPECT_LE(whole.size(), 1u);
    for (const auto& f : whole) {
      ASSERT_EQ(f.size(), 259u);
      EXPECT_EQ(Hex(f.substr(2, 11)), "00 00 00 FD 01 10 00 00 00 7B F6 ");
    }
    EXPECT_EQ(Hex(rest.substr(0, 16)), "") << rest.size() << " bytes of a frame cut short";
    frames += whole.size();
  }
  close(listener);
  const std::string events = gateway.Events();
  EXPECT_EQ(events.find("sent in part"), std::string::npos) << events;
  // one request per connection went out, each given up and its connection reset in turn
  EXPECT_LE(Count(events, "<7>Tolvane: request sent to " + link), connections.size() + 1) << events;
}

INSTANTIATE_TEST_SUITE_P(Pacings, StalledDevice, ::testing::Values(0, 1), PacingName);

}  // namespace
