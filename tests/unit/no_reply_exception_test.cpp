// NoReplyExceptionMs, which the configuration check states as the time a master waits for
// exception 0x0B, against the whole service module in simulated time: a device that accepts
// the connection and never answers, the master's one read, and when the 0x0B reaches the line.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "frames/gateway_exceptions.h"
#include "frames/ostrel_obmen.h"
#include "service/exe_location.h"
#include "service/gateway_reset.h"
#include "service/mb_ostrel.h"
#include "tables/arrays_vars.h"
#include "tables/date_time.h"

namespace fs = std::filesystem;

namespace {

class QuietLog : public EventLog {
 public:
  void Write(const std::string&, EventType, const std::string&) override {}
};

// The serial line: what the gateway writes, and when.
class LinePort : public TComPort {
 public:
  explicit LinePort(const double& now) : now_(now) {}
  void Open() override { open_ = true; }
  std::string Read(int) override { return std::string(); }
  int Write(const std::string& frame) override {
    if (written.empty()) writtenAt = now_;
    written.push_back(frame);
    return static_cast<int>(frame.size());
  }
  void Close() override { open_ = false; }
  bool Connected() const override { return open_; }

  std::vector<std::string> written;
  double writtenAt = 0;

 private:
  const double& now_;
  bool open_ = false;
};

// A device that takes every connection and every request, and never answers.
class SilentDevice : public TClientSocket {
 public:
  bool Active() const override { return active; }
  void Open() override { attempting = !active; }
  bool Connecting() const override { return attempting && !active; }
  void Close() override {
    attempting = false;
    if (active) {
      active = false;
      if (Handlers.OnDisconnect) Handlers.OnDisconnect(*this);
    }
  }
  bool ConnectionOpen() const override { return active; }
  int SendBuf(const std::string& data) override { return static_cast<int>(data.size()); }
  int ReceiveBuf(char*, int) override { return -1; }
  // The attempt under way succeeds.
  void Connect() {
    if (!attempting || active) return;
    active = true;
    if (Handlers.OnConnect) Handlers.OnConnect(*this);
  }

  bool active = false;
  bool attempting = false;
};

// The simulated clock, advanced by every pause and paced wait; `onTick` runs after each.
struct SimClock {
  double now = 10.0;
  std::function<void()> onTick;
  void Advance(int ms) {
    now += ms * kMillisecond;
    if (onTick) onTick();
  }
};

class SilentDevices : public SocketFactory {
 public:
  explicit SilentDevices(SimClock& clock) : clock_(clock) {}
  std::unique_ptr<TClientSocket> Create() override {
    auto socket = std::make_unique<SilentDevice>();
    made.push_back(socket.get());
    return socket;
  }
  void DeliverPending(const std::function<void(const std::exception&)>&) override {}
  // the paced wait (Low_Latency=1): over at once when woken, else after the whole time
  void WaitForActivity(int maxMs) override {
    const bool woken = woken_;
    woken_ = false;
    clock_.Advance(woken ? 1 : maxMs);
  }
  void Wake() override { woken_ = true; }
  std::vector<SilentDevice*> made;

 private:
  SimClock& clock_;
  bool woken_ = false;
};

class Host : public ServiceHost {
 public:
  explicit Host(SimClock& clock) : clock_(clock) {}
  void SetStatus(ServiceState, uint32_t, uint32_t, uint32_t) override {}
  void Pause(int ms) override { clock_.Advance(ms); }

 private:
  SimClock& clock_;
};

struct Case {
  const char* name;
  const char* keys;  // lines for [other]
  int expectedMs;    // when 0x0B is due after the request was recognised
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

struct Pacing {
  const char* name;
  int lowLatency;
};
void PrintTo(const Pacing& pacing, std::ostream* out) { *out << pacing.name; }

class NoReplyException : public ::testing::TestWithParam<std::tuple<Case, Pacing>> {
 protected:
  void SetUp() override {
    ResetGateway();
    SeedTransIds(0);
    dir_ = fs::temp_directory_path() /
           ("quenlith-no-reply-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SetExecutableLocation(dir_.string(), "quenlith");
    SetEventLog(&log_);
    SetNowSource([this] { return clock_.now; });
  }
  void TearDown() override {
    ResetGateway();
    SetNowSource(nullptr);
    SetEventLog(nullptr);
    SetExecutableLocation("", "");
    fs::remove_all(dir_);
  }

  fs::path dir_;
  QuietLog log_;
  SimClock clock_;
};

TEST_P(NoReplyException, IsWhenTheGatewayAnswersForASilentDevice) {
  const auto& [c, pacing] = GetParam();
  std::ofstream(dir_ / "ostrel.ini") << "[other]\nCOM-Port=/dev/fake\nIP-addres_default=\nGateway_Exceptions=1\n"
                                     << "Low_Latency=" << pacing.lowLatency << "\n"
                                     << c.keys << "[Dev1]\nAddr_Modbus_COM_Port=5\nModbus_addres_TCP_DEV=1\n"
                                     << "IP-addres=127.0.0.1\n";
  Host host(clock_);
  LinePort port(clock_.now);
  SilentDevices devices(clock_);
  TTolvane module(host, port, devices);
  const Bytes request("\x05\x03\x00\x00\x00\x01", 6);
  double askedAt = 0;
  int ticks = 0;
  constexpr int kMostTicks = 100000;
  clock_.onTick = [&] {
    // the request comes after the start's pause and a first pass
    if (++ticks == 2) {
      RtuReceived(request + CRC16(request));
      askedAt = clock_.now;
    }
    for (SilentDevice* device : devices.made) device->Connect();
    const bool over = askedAt > 0 && clock_.now > askedAt + (c.expectedMs + 500) * kMillisecond;
    if (over || ticks == kMostTicks) module.PostControl(kControlShutdown);
  };
  module.Run();
  ASSERT_LT(ticks, kMostTicks);

  // what the check states, from the values the gateway has read
  EXPECT_EQ(NoReplyExceptionMs(ReplyTimeout, RequestTimeout), c.expectedMs);
  ASSERT_EQ(port.written.size(), 1u);
  EXPECT_EQ(port.written[0], ExceptionFrame(5, 3, kTargetFailedToRespond));
  // the connection opens in the pass after the request, which goes out in the next: a
  // request in flight is given up that much later than it was recognised
  const double ms = (port.writtenAt - askedAt) / kMillisecond;
  EXPECT_GE(ms, c.expectedMs - 0.5);
  EXPECT_LE(ms, c.expectedMs + 80);
}

const Case kCases[] = {
    {"ReplyTimeoutWithinRequestTimeout", "Request_Timeout=1000\nReply_Timeout=300\n", 300},
    {"ReplyTimeoutAboveRequestTimeout", "Request_Timeout=1000\nReply_Timeout=3000\n", 1000},
    {"BothTheSame", "Request_Timeout=500\nReply_Timeout=500\n", 500},
    {"RequestTimeoutZeroGivesUpInFlightAtItsDefault", "Request_Timeout=0\nReply_Timeout=3000\n", 900},
    {"RequestTimeoutBelowZero", "Request_Timeout=-5\nReply_Timeout=2000\n", 900},
    {"ShortReplyTimeoutCountsAsTheShortest", "Reply_Timeout=10\n", kShortestReplyTimeout},
    {"Defaults", "", 900},
    {"DefaultReplyTimeoutAboveRequestTimeout", "Request_Timeout=400\n", 400},
};

INSTANTIATE_TEST_SUITE_P(Cases, NoReplyException,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Pacing{"Passes20ms", 0}, Pacing{"WakeOnWork", 1})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
