// The frame trace of a device's link shows its wire: a relay of the test's own between the
// gateway and the device keeps every byte that passed each way, and the requests the trace
// says were sent, taken in order, must be exactly what the device received, the replies it
// says were received exactly what the device sent; for a Modbus TCP device and for one that
// speaks RTU over TCP (Protocol=RTU), whose trace must never show a Modbus TCP header.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "harness.h"

using namespace harness;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The Modbus CRC of `frame`, low byte first, worked out here rather than taken from the gateway.
std::string Crc(const std::string& frame) {
  unsigned crc = 0xFFFF;
  for (const unsigned char byte : frame) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// "01 03 0A" back to its bytes.
std::string Unhex(const std::string& text) {
  std::string bytes;
  std::istringstream words(text);
  for (std::string word; words >> word;) bytes += static_cast<char>(std::stoi(word, nullptr, 16));
  return bytes;
}

// Sits between the gateway and a device on loopback: every connection the gateway opens to
// it is carried on to the device on one of its own, and what passes each way is kept.
class Relay {
 public:
  explicit Relay(int devicePort) : listener_(LoopbackListener()), devicePort_(devicePort) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return PortOf(listener_); }
  // All that reached the device, and all it sent back, over every connection in turn.
  std::string ToDevice() {
    std::lock_guard<std::mutex> lock(mutex_);
    return toDevice_;
  }
  std::string FromDevice() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fromDevice_;
  }

 private:
  struct Pair {
    int gateway;
    int device;
  };

  static int ConnectToDevice(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  // Writes all of `bytes`; false when the connection has ended.
  static bool WriteAll(int fd, const char* bytes, size_t size) {
    for (int attempt = 0; size > 0 && attempt < 1000; ++attempt) {
      const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
      if (n < 0) return false;
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return size == 0;
  }

  void Run() {
    std::vector<Pair> pairs;
    // bounded even if the test never ends it
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (!stop_ && Clock::now() < deadline) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.gateway, POLLIN, 0});
        fds.push_back({p.device, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<bool> ended(pairs.size(), false);
      for (size_t i = 0; i < pairs.size(); ++i) {
        for (const bool fromGateway : {true, false}) {
          const pollfd& f = fds[1 + 2 * i + (fromGateway ? 0 : 1)];
          if (ended[i] || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[4096];
          const ssize_t n = recv(f.fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ended[i] = true;
            continue;
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            (fromGateway ? toDevice_ : fromDevice_).append(buf, static_cast<size_t>(n));
          }
          if (!WriteAll(fromGateway ? pairs[i].device : pairs[i].gateway, buf, static_cast<size_t>(n))) ended[i] = true;
        }
      }
      for (size_t i = pairs.size(); i-- > 0;)
        if (ended[i]) {
          close(pairs[i].gateway);
          close(pairs[i].device);
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
        }
      if (fds[0].revents & POLLIN) {
        const int gateway = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (gateway < 0) continue;
        const int device = ConnectToDevice(devicePort_);
        if (device < 0) {
          close(gateway);
          continue;
        }
        pairs.push_back({gateway, device});
      }
    }
    for (const Pair& p : pairs) {
      close(p.gateway);
      close(p.device);
    }
  }

  int listener_;
  int devicePort_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string toDevice_, fromDevice_;
  std::thread thread_;
};

// The framing of a device's connection: its simulator's switches, the keys of its entry, and
// how the trace tells a request sent on it.
struct Framing {
  const char* name;
  std::vector<std::string> simulator;
  const char* entryKeys;
  bool rtu;
};

void PrintTo(const Framing& framing, std::ostream* out) { *out << framing.name; }

const Framing kFramings[] = {
    {"ModbusTcp", {}, "", false},
    {"RtuOverTcp", {"--rtu"}, "Protocol=RTU\r\n", true},
};

// A request of the master, its PDU, and how long the PDU of the device's answer is.
struct Poll {
  const char* what;
  std::string pdu;
  size_t replyPdu;
};

const Poll kPolls[] = {
    {"read 1 holding register", std::string("\x03\x00\x00\x00\x01", 5), 4},
    {"read 3 input registers", std::string("\x04\x00\x0A\x00\x03", 5), 8},
    {"read 10 coils", std::string("\x01\x00\x05\x00\x0A", 5), 4},
    {"write 1 holding register", std::string("\x06\x00\x02\x12\x34", 5), 5},
    {"write 2 holding registers", std::string("\x10\x00\x03\x00\x02\x04\xAB\xCD\x00\x01", 10), 5},
    {"read registers past the end (exception 02)", std::string("\x03\x27\x0F\x00\x02", 5), 2},
};

constexpr int kSerialAddress = 1;
constexpr int kDeviceUnit = 7;  // another number on the connection than on the serial line
constexpr int kRounds = 2;

class WireTrace : public ::testing::TestWithParam<Framing> {};

TEST_P(WireTrace, EachTracedFrameIsTheBytesOnTheDevicesConnection) {
  const Framing& framing = GetParam();
  TempDir dir("wire");
  int simPort = 0;
  auto sim = StartSimulator(dir.path(), "sim", framing.simulator, simPort);
  Relay relay(simPort);
  PtyPair line;
  const std::string ini = GatewayIni(line.slavePath(), {{1, kSerialAddress, kDeviceUnit, "127.0.0.1", relay.port()}},
                                     "Trace=1\r\n") +
                          framing.entryKeys;
  WriteFile(dir.path() / "ostrel.ini", ini);
  Process gateway({InstallGatewayCopy(dir.path()).string()}, dir.path(), "gateway");
  ASSERT_TRUE(gateway.WaitForStderr("Quenlith\"\n")) << gateway.Stderr();

  std::vector<const Poll*> sent;
  for (int round = 0; round < kRounds; ++round)
    for (const Poll& p : kPolls) {
      const std::string request = static_cast<char>(kSerialAddress) + p.pdu;
      line.Write(request + Crc(request));
      const std::string reply = line.Read(1 + p.replyPdu + 2);
      ASSERT_EQ(reply.size(), 1 + p.replyPdu + 2) << p.what << ": " << Hex(reply) << "\n" << gateway.Stderr();
      EXPECT_EQ(Crc(reply.substr(0, reply.size() - 2)), reply.substr(reply.size() - 2)) << p.what;
      sent.push_back(&p);
    }
  gateway.Signal(SIGTERM);
  ASSERT_EQ(gateway.Wait(), 0);
  const std::string trace = gateway.Stderr();

  const std::string link = "Dev1 127\\.0\\.0\\.1:" + std::to_string(relay.port());
  const std::regex requestLine(framing.rtu ? "<7>Tolvane: request sent to " + link + " as an RTU frame: ([0-9A-F ]+)"
                                           : "<7>Tolvane: request sent to " + link + ", transaction (\\d+): ([0-9A-F ]+)");
  const std::regex replyLine("<7>Tolvane: reply received from " + link + ": ([0-9A-F ]+)");
  std::vector<std::string> requests, replies;
  std::vector<int> transactions;
  size_t requestLines = 0;
  std::istringstream lines(trace);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (text.rfind("<7>Tolvane: request sent to ", 0) == 0) ++requestLines;
    if (std::regex_match(text, m, requestLine)) {
      requests.push_back(Unhex(m[m.size() - 1]));
      if (!framing.rtu) transactions.push_back(std::stoi(m[1]));
    } else if (std::regex_match(text, m, replyLine)) {
      replies.push_back(Unhex(m[1]));
    }
  }
  // every request sent is traced in its link's form, one line for each
  ASSERT_EQ(requestLines, requests.size()) << trace;
  ASSERT_EQ(requests.size(), sent.size()) << trace;
  ASSERT_EQ(replies.size(), sent.size()) << trace;

  const std::string toDevice = relay.ToDevice();
  const std::string fromDevice = relay.FromDevice();
  size_t requestAt = 0, replyAt = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const Poll& p = *sent[i];
    const std::string body = static_cast<char>(kDeviceUnit) + p.pdu;
    if (framing.rtu) {
      // address, PDU, CRC: nothing before it
      EXPECT_EQ(Hex(requests[i]), Hex(body + Crc(body))) << p.what;
      ASSERT_EQ(replies[i].size(), 1 + p.replyPdu + 2) << p.what << ": " << Hex(replies[i]);
      EXPECT_EQ(replies[i][0], static_cast<char>(kDeviceUnit)) << p.what;
      EXPECT_EQ(Crc(replies[i].substr(0, replies[i].size() - 2)), replies[i].substr(replies[i].size() - 2)) << p.what;
    } else {
      // the header with the transaction the line names, then unit and PDU
      const int id = transactions[i];
      const std::string header{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 0, 0, 0,
                               static_cast<char>(body.size())};
      EXPECT_EQ(Hex(requests[i]), Hex(header + body)) << p.what;
      ASSERT_EQ(replies[i].size(), 6 + 1 + p.replyPdu) << p.what << ": " << Hex(replies[i]);
      EXPECT_EQ(Hex(replies[i].substr(0, 2)), Hex(header.substr(0, 2))) << p.what;
    }
    // the very bytes the device received, and the very bytes it sent, in turn
    EXPECT_EQ(Hex(toDevice.substr(requestAt, requests[i].size())), Hex(requests[i])) << p.what << ", request " << i;
    EXPECT_EQ(Hex(fromDevice.substr(replyAt, replies[i].size())), Hex(replies[i])) << p.what << ", reply " << i;
    requestAt += requests[i].size();
    replyAt += replies[i].size();
  }
  // and nothing went either way that the trace leaves out
  EXPECT_EQ(requestAt, toDevice.size()) << Hex(toDevice.substr(std::min(requestAt, toDevice.size())));
  EXPECT_EQ(replyAt, fromDevice.size()) << Hex(fromDevice.substr(std::min(replyAt, fromDevice.size())));
}

INSTANTIATE_TEST_SUITE_P(Framings, WireTrace, ::testing::ValuesIn(kFramings),
                         [](const ::testing::TestParamInfo<Framing>& info) { return std::string(info.param.name); });

}  // namespace
