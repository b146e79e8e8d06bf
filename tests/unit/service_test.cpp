// The start handler, the main loop and the stop handler, with a fake serial
// port, fake sockets and simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "service/exe_location.h"
#include "service/gateway_reset.h"
#include "service/logs.h"
#include "service/mb_ostrel.h"
#include "service/messages.h"
#include "tables/date_time.h"
#include "unit/hex.h"

namespace fs = std::filesystem;

namespace {

struct Event {
  std::string source;
  EventType type;
  std::string text;
};

class RecordingEventLog : public EventLog {
 public:
  void Write(const std::string& source, EventType type, const std::string& text) override {
    events.push_back({source, type, text});
  }
  std::vector<Event> events;
};

// Everything the fakes see, in order, so tests can check what came first.
std::vector<std::string> journal;

class FakeComPort : public TComPort {
 public:
  void Open() override {
    openedAt.push_back(Now());
    if (failOpen) throw std::runtime_error("no such port");
    open = true;
    SetFailed(false);
  }
  // What the platform port does when the device fails under it.
  void Fail() { SetFailed(true); }
  std::string Read(int) override { return std::string(); }
  int Write(const std::string& frame) override {
    if (failWrites > 0) {
      --failWrites;
      throw std::runtime_error("write refused");
    }
    written.push_back(frame);
    return static_cast<int>(frame.size());
  }
  void Close() override {
    journal.push_back("port closed");
    if (failClose) throw std::runtime_error("device gone");
    open = false;
  }
  bool Connected() const override { return open; }

  bool failOpen = false;
  bool failClose = false;
  int failWrites = 0;
  bool open = false;
  std::vector<std::string> written;
  std::vector<double> openedAt;  // every attempt to open
};

class FakeSocket : public TClientSocket {
 public:
  ~FakeSocket() override { journal.push_back("socket " + std::to_string(Tag) + " freed"); }
  bool Active() const override { return active; }
  // an attempt is under way from Open until the test connects the socket or fails the attempt
  void Open() override {
    ++opens;
    attempting = !active;
  }
  bool Connecting() const override { return attempting && !active; }
  void Close() override {
    attempting = false;
    if (active) {
      active = false;
      if (Handlers.OnDisconnect) Handlers.OnDisconnect(*this);
    }
  }
  bool ConnectionOpen() const override { return active; }
  int SendBuf(const std::string& data) override {
    sent.push_back(data);
    return static_cast<int>(data.size());
  }
  int ReceiveBuf(char* buf, int size) override {
    if (incoming.empty()) return -1;
    const int n = std::min(size, static_cast<int>(incoming.size()));
    std::memcpy(buf, incoming.data(), static_cast<size_t>(n));
    incoming.erase(0, static_cast<size_t>(n));
    return n;
  }
  // The device's bytes arrive: the read notification runs.
  void Arrive(const std::string& bytes) {
    incoming += bytes;
    if (Handlers.OnRead) Handlers.OnRead(*this);
  }

  bool active = false;
  bool attempting = false;
  int opens = 0;
  std::vector<std::string> sent;
  std::string incoming;  // what the next reads hand out
};

class FakeFactory : public SocketFactory {
 public:
  std::unique_ptr<TClientSocket> Create() override {
    if (created == failAt) throw std::runtime_error("no socket");
    ++created;
    return std::make_unique<FakeSocket>();
  }
  void DeliverPending(const std::function<void(const std::exception&)>&) override {
    ++deliveries;
    notificationPending = false;
  }
  // A wait ends at once (1 simulated ms) when a wake came or a notification is pending,
  // else after the whole time; `onWait` acts as if something happened during the wait.
  void WaitForActivity(int maxMs) override {
    waits.push_back(maxMs);
    if (onWait) onWait(static_cast<int>(waits.size()));
    const bool early = woken || notificationPending;
    woken = false;
    endedEarly.push_back(early);
    if (advance) advance(early ? 1 : maxMs);
  }
  void Wake() override {
    ++wakes;
    woken = true;
  }
  int created = 0;
  int failAt = -1;
  int deliveries = 0;
  int wakes = 0;
  bool woken = false;
  bool notificationPending = false;
  std::vector<int> waits;
  std::vector<bool> endedEarly;
  std::function<void(int)> onWait;
  std::function<void(int)> advance;
};

// Pauses advance the simulated clock; a hook may act after a given number of pauses.
class FakeHost : public ServiceHost {
 public:
  void SetStatus(ServiceState state, uint32_t accepted, uint32_t, uint32_t exitCode) override {
    statuses.push_back(state);
    timesAtStatus.push_back(now);
    pausesAtStatus.push_back(static_cast<int>(pauses.size()));
    acceptedControls.push_back(accepted);
    lastExitCode = exitCode;
  }
  void StartFinished(bool succeeded) override {
    startOutcomes.push_back(succeeded);
    statusesAtStartOutcome = static_cast<int>(statuses.size());
  }
  void KeepAlive() override { keepAlivesAtPause.push_back(static_cast<int>(pauses.size())); }
  void Pause(int ms) override {
    pauses.push_back(ms);
    now += ms * kSecond / 1000.0;
    if (onPause) onPause(static_cast<int>(pauses.size()));
  }
  std::vector<ServiceState> statuses;
  std::vector<int> pausesAtStatus;
  std::vector<double> timesAtStatus;
  std::vector<uint32_t> acceptedControls;
  std::vector<int> pauses;
  std::vector<bool> startOutcomes;
  int statusesAtStartOutcome = -1;
  std::vector<int> keepAlivesAtPause;
  uint32_t lastExitCode = 99;
  double now = 10.0;
  std::function<void(int)> onPause;
};

class ServiceModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    SeedTransIds(0);
    journal.clear();
    dir = fs::temp_directory_path() / ("quenlith-service-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    SetExecutableLocation(dir.string(), "quenlith");
    SetEventLog(&events);
    SetNowSource([this] { return host.now; });
    factory.advance = [this](int ms) { host.now += ms * kSecond / 1000.0; };
    module = std::make_unique<TTolvane>(host, port, factory);
  }
  void TearDown() override {
    module.reset();
    ResetGateway();
    SetNowSource(nullptr);
    SetEventLog(nullptr);
    SetExecutableLocation("", "");
    fs::remove_all(dir);
  }
  void WriteIni(const std::string& text) { std::ofstream(dir / "ostrel.ini") << text; }
  std::string ServiceLog() {
    std::ifstream in(dir / kServiceLogFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Stops the service after `passes` passes (each pass pauses once, after the start pause).
  void StopAfterPasses(int passes) {
    host.onPause = [this, passes](int pauses) {
      if (pauses == passes + 1) module->PostControl(kControlStop);
    };
  }
  std::vector<std::string> EventTexts() {
    std::vector<std::string> texts;
    for (const auto& e : events.events) texts.push_back(e.text);
    return texts;
  }

  fs::path dir;
  RecordingEventLog events;
  FakeHost host;
  FakeComPort port;
  FakeFactory factory;
  std::unique_ptr<TTolvane> module;
};

const std::string kStartMessage = std::string(kStartMessagePrefix) + "\"Quenlith\"";

// The request last placed for entry `index` went out now, as the link service sends it.
void MarkSent(int index) {
  TSocket_DEV& slot = Socket_DEV[index];
  slot.Request.Clear();
  slot.Awaiting = true;
  slot.AwaitedId = Devs[index].TransId.load();
  slot.AwaitedSeq = LastLineRequest();
  slot.SentAt = Now();
}

// The answer to the request last placed for device 1, as the read notification leaves it.
Bytes DeviceReply() {
  Bytes reply("\x00\x00\x00\x00\x00\x05\x01\x03\x02\x12\x34", 11);
  const uint16_t id = Devs[1].TransId.load();
  reply[0] = static_cast<char>(id >> 8);
  reply[1] = static_cast<char>(id & 0xFF);
  return reply;
}
const std::string kGoodIni =
    "[other]\nCOM-Port=/dev/fake\nIP-addres_default=127.0.0.1\n"
    "[Dev1]\nAddr_Modbus_COM_Port=1\nModbus_addres_TCP_DEV=1\nIP-addres=127.0.0.1\n";

TEST_F(ServiceModule, MissingIniFailsTheStartAfterOnePass) {
  const uint32_t exitCode = module->Run();

  EXPECT_EQ(EventTexts(), (std::vector<std::string>{kStartMessage, kIniNotFound, kBadStartEnd}));
  EXPECT_EQ(events.events[0].type, EventType::Information);
  EXPECT_EQ(events.events[0].text[0], 'C');  // the Latin letter
  EXPECT_EQ(events.events[1].type, EventType::Error);
  EXPECT_EQ(events.events[1].source, "Tolvane");
  const std::string log = ServiceLog();
  EXPECT_NE(log.find(std::string(" ") + kIniNotFound + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(std::string(" ") + kBadStartEnd + "\r\n"), std::string::npos);
  EXPECT_LT(log.find(kIniNotFound), log.find(kBadStartEnd));
  EXPECT_EQ(factory.created, 0);
  EXPECT_FALSE(port.open);  // empty port name: nothing opened
  EXPECT_EQ(host.pauses, (std::vector<int>{100, 20}));  // the start pause and one pass
  EXPECT_EQ(host.statuses, (std::vector<ServiceState>{ServiceState::StartPending,
                                                      ServiceState::Running, ServiceState::Stopped}));
  EXPECT_EQ(host.acceptedControls.front(), 0u);
  EXPECT_EQ(host.acceptedControls.back(), kAcceptStopAndShutdown);
  // a failed start is a failure for the supervisor, not a clean stop
  EXPECT_EQ(exitCode, 1u);
  EXPECT_EQ(host.lastExitCode, 1u);
}

TEST_F(ServiceModule, UnreadableIniAndBadPortReportInOrder) {
  fs::create_directory(dir / "ostrel.ini");  // exists but cannot be read as a file
  ComPortName = "COM99";
  port.failOpen = true;
  // the loader may or may not have filled ComPortName before failing; the message carries whatever it holds
  module->Run();
  const auto texts = EventTexts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[1], kIniReadError);
  EXPECT_EQ(texts[2], kComPortError + ComPortName + ": no such port");
  EXPECT_EQ(texts[3], kBadStartEnd);
  EXPECT_EQ(factory.created, 0);
}

TEST_F(ServiceModule, PortFailureNamesThePortAndTheReasonAndCreatesNoSocket) {
  WriteIni("[other]\nCOM-Port=ttyNOPE\n");
  port.failOpen = true;
  EXPECT_EQ(module->Run(), 1u);
  const auto texts = EventTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], std::string(kComPortError) + "ttyNOPE: no such port");
  EXPECT_EQ(factory.created, 0);
}

TEST_F(ServiceModule, SocketCreationFailureStopsAtThatSlot) {
  WriteIni(kGoodIni);
  factory.failAt = 10;
  EXPECT_EQ(module->Run(), 1u);
  EXPECT_EQ(EventTexts(), (std::vector<std::string>{kStartMessage, kSocketsError, kBadStartEnd}));
  EXPECT_NE(Socket_DEV[9].Socket, nullptr);
  for (int i = 10; i <= kLastDevice; ++i) EXPECT_EQ(Socket_DEV[i].Socket, nullptr) << i;
}

TEST_F(ServiceModule, GoodStartLogsOnlyTheStartMessageAndStopsCleanly) {
  WriteIni(kGoodIni);
  StopAfterPasses(3);
  EXPECT_EQ(module->Run(), 0u);
  EXPECT_EQ(EventTexts(), (std::vector<std::string>{kStartMessage}));
  EXPECT_FALSE(fs::exists(dir / kServiceLogFile));
  EXPECT_EQ(factory.created, 248);
  EXPECT_EQ(host.pauses.size(), 4u);  // no pass after the stop
  ASSERT_GE(journal.size(), 249u);
  EXPECT_EQ(journal[0], "port closed");  // before any socket is released
  for (int i = 0; i <= kLastDevice; ++i) EXPECT_EQ(journal[1 + i], "socket " + std::to_string(i) + " freed");
  EXPECT_EQ(host.statuses.back(), ServiceState::Stopped);
  EXPECT_EQ(host.statuses[host.statuses.size() - 2], ServiceState::StopPending);
  for (int i = 0; i <= kLastDevice; ++i) {
    EXPECT_EQ(Socket_DEV[i].LastTime, 0.0);
    EXPECT_FALSE(Socket_DEV[i].Reconnect);
  }
}

TEST_F(ServiceModule, SupervisorLearnsOfAFailedStartBeforeTheRunningReport) {
  WriteIni("[other]\nCOM-Port=ttyNOPE\n");
  port.failOpen = true;
  module->Run();
  EXPECT_EQ(host.startOutcomes, (std::vector<bool>{false}));
  EXPECT_EQ(host.statusesAtStartOutcome, 1);  // start pending only
}

TEST_F(ServiceModule, GoodStartIsToldAndEveryPassKeepsTheSupervisorsWatchdogAtBay) {
  WriteIni(kGoodIni);
  StopAfterPasses(5);
  module->Run();
  EXPECT_EQ(host.startOutcomes, (std::vector<bool>{true}));
  EXPECT_EQ(host.statusesAtStartOutcome, 1);
  // one keep-alive in each pass, after its pause, whether or not the status is reported
  EXPECT_EQ(host.keepAlivesAtPause, (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST_F(ServiceModule, ShutdownEndsTheLoopWithoutTheStopHandler) {
  WriteIni(kGoodIni);
  host.onPause = [this](int pauses) {
    if (pauses == 3) module->PostControl(kControlShutdown);
  };
  EXPECT_EQ(module->Run(), 0u);
  EXPECT_TRUE(journal.empty());  // neither the port nor a socket was touched by a stop
  EXPECT_EQ(host.pauses.size(), 3u);
}

TEST_F(ServiceModule, FailingStopKeepsTheServiceRunning) {
  WriteIni(kGoodIni);
  port.failClose = true;
  host.onPause = [this](int pauses) {
    if (pauses == 3) module->PostControl(kControlStop);
    if (pauses == 6) module->PostControl(kControlShutdown);
  };
  module->Run();
  const auto texts = EventTexts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "Service failed on stop: device gone");
  EXPECT_EQ(events.events[1].source, "Tolvane");
  EXPECT_EQ(host.pauses.size(), 6u);  // it went on after the failed stop
  EXPECT_NE(Socket_DEV[0].Socket, nullptr);  // the close failed before any socket was released
}

TEST_F(ServiceModule, StatusReportsFallOnEvery40thPassAndWrapAt65000) {
  WriteIni(kGoodIni);
  host.onPause = [this](int pauses) {
    if (pauses == 65100 + 1) module->PostControl(kControlShutdown);
  };
  module->Run();
  // pass n pauses for the (n+1)th time, so a report after k pauses falls in pass k-1
  std::vector<int> passes;
  for (size_t i = 0; i < host.statuses.size(); ++i)
    if (host.statuses[i] == ServiceState::Running && host.pausesAtStatus[i] > 0)
      passes.push_back(host.pausesAtStatus[i] - 1);
  ASSERT_GE(passes.size(), 4u);
  EXPECT_EQ(passes[0], 40);
  EXPECT_EQ(passes[1], 80);
  const std::vector<int> tail(passes.end() - 4, passes.end());
  EXPECT_EQ(tail, (std::vector<int>{65000, 65001, 65041, 65081}));
}

TEST_F(ServiceModule, RefusedWriteKeepsTheReplyAndSkipsTheLinkService) {
  WriteIni(kGoodIni);
  host.onPause = [this](int pauses) {
    if (pauses == 1) {
      // a reply waits on a connected link, and a request for another served device waits too
      Socket_DEV[1].Connected = true;
      PutRequest(Bytes("\x01\x03\x00\x00\x00\x01", 6), 1);
      MarkSent(1);
      Socket_DEV[1].Reply = DeviceReply();
      Socket_DEV[0].Connected = true;
      static_cast<FakeSocket*>(Socket_DEV[0].Socket.get())->active = true;
      PutRequest(Bytes("\x07\x03\x00\x00\x00\x01", 6), 0);
      port.failWrites = 1;
    }
    if (pauses == 4) module->PostControl(kControlShutdown);
  };
  module->Run();
  // pass 1 failed at the write: its pause and link service were skipped
  EXPECT_EQ(host.pauses.size(), 4u);
  ASSERT_EQ(port.written.size(), 1u);  // written again in pass 2
  EXPECT_TRUE(Socket_DEV[1].Reply.empty());
  auto* socket = static_cast<FakeSocket*>(Socket_DEV[0].Socket.get());
  EXPECT_EQ(socket->sent.size(), 1u);
}

TEST_F(ServiceModule, PortLostWhileRunningIsReportedOnceAndReopenedEveryFiveSeconds) {
  WriteIni(kGoodIni);
  size_t sentBeforeStop = 0;
  host.onPause = [this, &sentBeforeStop](int pauses) {
    if (pauses == 10) {
      // the device goes away under a half-received request, with a reply on its way
      // and a request waiting for a link that is up
      RtuReceived(Bytes("\x01\x03\x00", 3));
      port.Fail();
      port.failOpen = true;
      Socket_DEV[1].Connected = true;
      static_cast<FakeSocket*>(Socket_DEV[1].Socket.get())->active = true;
      Socket_DEV[1].Reply = Bytes("\x00\x00\x00\x00\x00\x05\x01\x03\x02\x12\x34", 11);
      PutRequest(Bytes("\x01\x03\x00\x00\x00\x01", 6), 1);
    }
    if (pauses == 410) port.failOpen = false;  // back 8 s later
    if (pauses == 700) {
      sentBeforeStop = static_cast<FakeSocket*>(Socket_DEV[1].Socket.get())->sent.size();
      module->PostControl(kControlStop);
    }
  };
  EXPECT_EQ(module->Run(), 0u);

  const std::string lost = kComPortLost + std::string("/dev/fake");
  const std::string restored = kComPortRestored + std::string("/dev/fake");
  ASSERT_EQ(EventTexts(), (std::vector<std::string>{kStartMessage, lost, restored}));
  EXPECT_EQ(events.events[1].type, EventType::Error);
  EXPECT_EQ(events.events[2].type, EventType::Information);
  const std::string log = ServiceLog();
  EXPECT_EQ(log.size(), log.find(lost) + lost.size() + 2) << "one line, the loss: " << log;

  // the start's open, then one try 5 s after the loss and the next 5 s later
  ASSERT_EQ(port.openedAt.size(), 3u);
  EXPECT_NEAR((port.openedAt[2] - port.openedAt[1]) / kSecond, 5.0, 0.03);
  EXPECT_TRUE(RtuBuffer.empty());
  // the link went on being served; the reply had no line to go to and was dropped
  EXPECT_EQ(sentBeforeStop, 1u);
  EXPECT_TRUE(port.written.empty());
  EXPECT_TRUE(Socket_DEV[1].Reply.empty());
  EXPECT_FALSE(port.open);  // closed again by the stop
}

TEST_F(ServiceModule, OnlyServedEntriesAreServed) {
  WriteIni(
      "[other]\nCOM-Port=/dev/fake\nIP-addres_default=127.0.0.1\nModbus_addres_TCP_default=0\n"
      "[Dev1]\nAddr_Modbus_COM_Port=0\nModbus_addres_TCP_DEV=1\nIP-addres=127.0.0.1\n"
      "[Dev2]\nAddr_Modbus_COM_Port=2\nModbus_addres_TCP_DEV=1\nIP-addres=127.0.0.1\n"
      "[Dev3]\nAddr_Modbus_COM_Port=3\nModbus_addres_TCP_DEV=0\nIP-addres=127.0.0.1\n");
  host.onPause = [this](int pauses) {
    if (pauses == 1)
      for (int i : {0, 1, 2, 3}) PutRequest(Bytes("\x05\x03\x00\x00\x00\x01", 6), i);
    if (pauses == 3) module->PostControl(kControlShutdown);
  };
  module->Run();
  auto opens = [](int i) { return static_cast<FakeSocket*>(Socket_DEV[i].Socket.get())->opens; };
  EXPECT_EQ(opens(0), 0);  // entry 0 with AddrTcp 0
  EXPECT_EQ(opens(1), 0);  // AddrCom 0 on an entry other than 0
  EXPECT_EQ(opens(2), 1);
  EXPECT_EQ(opens(3), 0);  // AddrTcp 0
}

TEST_F(ServiceModule, NotificationsAreDeliveredOncePerPass) {
  WriteIni(kGoodIni);
  StopAfterPasses(5);
  module->Run();
  // five passes, plus the framework's final handling after the loop
  EXPECT_EQ(factory.deliveries, 6);
}

// Low-latency pacing.

const std::string kLowLatencyIni = kGoodIni + "[other]\nLow_Latency=1\n";

TEST_F(ServiceModule, LowLatencyOtherThanOneKeepsTheFixedPause) {
  for (const std::string line : {"", "Low_Latency=0\n", "Low_Latency=2\n", "Low_Latency=yes\n"}) {
    SCOPED_TRACE(line);
    module.reset();
    ResetGateway();
    host = FakeHost();
    factory.waits.clear();
    factory.wakes = 0;
    module = std::make_unique<TTolvane>(host, port, factory);
    WriteIni("[other]\n" + line + kGoodIni);
    host.onPause = [this](int pauses) {
      if (pauses == 2) PutRequest(Bytes("\x01\x03\x00\x00\x00\x01", 6), 1);
      if (pauses == 4) module->PostControl(kControlShutdown);
    };
    module->Run();
    EXPECT_EQ(host.pauses, (std::vector<int>{100, 20, 20, 20}));
    EXPECT_TRUE(factory.waits.empty());
    EXPECT_EQ(factory.wakes, 0);  // a placed request wakes nothing
  }
}

TEST_F(ServiceModule, LowLatencyPlacedRequestEndsTheWaitAndGoesOutInThatPass) {
  WriteIni(kLowLatencyIni);
  FakeSocket* socket = nullptr;
  std::vector<size_t> sentAtWait;
  factory.onWait = [&](int wait) {
    if (wait == 1) {
      socket = static_cast<FakeSocket*>(Socket_DEV[1].Socket.get());
      socket->active = true;
      Socket_DEV[1].Connected = true;
    }
    sentAtWait.push_back(socket->sent.size());
    // the serial side places a request while the third wait is under way
    if (wait == 3) PutRequest(Bytes("\x01\x03\x00\x00\x00\x01", 6), 1);
    if (wait == 5) module->PostControl(kControlShutdown);
  };
  module->Run();
  EXPECT_EQ(host.pauses, (std::vector<int>{100}));  // only the start pause; every pass waited instead
  // idle, a wait lasts until the status report is due; the third ended after 1 ms
  EXPECT_EQ(factory.waits, (std::vector<int>{800, 800, 800, 799, 800}));
  // the fifth was ended by the shutdown request, carried out in that pass
  EXPECT_EQ(factory.endedEarly, (std::vector<bool>{false, false, true, false, true}));
  // sent by the link service of the pass whose wait the request ended
  EXPECT_EQ(sentAtWait, (std::vector<size_t>{0, 0, 0, 1, 1}));
  EXPECT_EQ(factory.wakes, 2);
}

TEST_F(ServiceModule, LowLatencyWaitsStayShortWhileARequestWaitsForItsLink) {
  WriteIni(kLowLatencyIni);
  FakeSocket* socket = nullptr;
  std::vector<size_t> sentAtWait;
  factory.onWait = [&](int wait) {
    socket = static_cast<FakeSocket*>(Socket_DEV[1].Socket.get());
    sentAtWait.push_back(socket->sent.size());
    if (wait == 2) PutRequest(Bytes("\x01\x03\x00\x00\x00\x01", 6), 1);
    if (wait == 3) {
      // the link opened in the pass before has connected meanwhile
      socket->active = true;
      Socket_DEV[1].Connected = true;
    }
    if (wait == 4) module->PostControl(kControlShutdown);
  };
  module->Run();
  EXPECT_EQ(socket->opens, 1);
  // idle, a full wait; with the request waiting for its link, 20 ms; sent, idle again
  EXPECT_EQ(factory.waits, (std::vector<int>{800, 800, 20, 779}));
  EXPECT_EQ(sentAtWait, (std::vector<size_t>{0, 0, 0, 1}));
}

TEST_F(ServiceModule, LowLatencyStopRequestEndsTheWaitAndStopsInThatPass) {
  WriteIni(kLowLatencyIni);
  std::vector<bool> portOpenAtWait;
  factory.onWait = [&](int wait) {
    portOpenAtWait.push_back(port.open);
    if (wait == 2) module->PostControl(kControlStop);
  };
  EXPECT_EQ(module->Run(), 0u);
  EXPECT_EQ(factory.endedEarly, (std::vector<bool>{false, true}));
  EXPECT_EQ(portOpenAtWait, (std::vector<bool>{true, true}));  // no pass after the stop
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0], "port closed");
  EXPECT_EQ(host.statuses.back(), ServiceState::Stopped);
}

TEST_F(ServiceModule, LowLatencyPendingNotificationEndsTheWaitAndIsHandledAtTheEndOfThatPass) {
  WriteIni(kLowLatencyIni);
  std::vector<int> deliveriesAtWait;
  factory.onWait = [&](int wait) {
    deliveriesAtWait.push_back(factory.deliveries);
    if (wait == 2) factory.notificationPending = true;
    if (wait == 4) module->PostControl(kControlShutdown);
  };
  module->Run();
  EXPECT_EQ(factory.endedEarly, (std::vector<bool>{false, true, false, true}));
  // one delivery per pass, at its end: the notification is handled once the pass is over
  EXPECT_EQ(deliveriesAtWait, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(factory.notificationPending);
}

TEST_F(ServiceModule, LowLatencyStatusReportsFallAtLeast800msApart) {
  WriteIni(kLowLatencyIni);
  // mostly short passes, a full wait now and then, for about six simulated seconds
  factory.onWait = [&](int wait) {
    if (wait % 7 != 0) factory.notificationPending = true;
    if (wait == 5000) module->PostControl(kControlShutdown);
  };
  module->Run();
  const double loopStart = 10.0 + 100 * kSecond / 1000.0;
  std::vector<double> reports;
  for (size_t i = 0; i < host.statuses.size(); ++i)
    if (host.statuses[i] == ServiceState::Running && host.timesAtStatus[i] > loopStart)
      reports.push_back(host.timesAtStatus[i]);
  ASSERT_GE(reports.size(), 5u);
  double previous = loopStart;
  const double ms = kSecond / 1000.0;
  for (double at : reports) {
    // on the first pass at least 800 ms after the last: never sooner, and at most one pass later
    EXPECT_GE(at - previous, 800 * ms - 1e-12);
    EXPECT_LE(at - previous, 821 * ms);
    previous = at;
  }
  // a wait never allows more than one idle wake-up per 20 ms, and never outlasts the report's spacing
  for (int wait : factory.waits) {
    EXPECT_GE(wait, 20);
    EXPECT_LE(wait, 800);
  }
}

// Replies and the closing of their links.

const Bytes kDeliveredReply("\x01\x03\x02\x12\x34\xB5\x33", 7);

// A device that closes its connection right after replying: the reply and the close
// come in the same round of notifications, and the reply still reaches the master, once.
TEST_F(ServiceModule, ReplyThatCameBeforeItsLinkClosedIsDeliveredOnce) {
  WriteIni(kGoodIni);
  host.onPause = [this](int pauses) {
    if (pauses == 1) {
      PutRequest(Bytes("\x01\x03\x00\x00\x00\x01", 6), 1);
      MarkSent(1);
      Socket_DEV[1].Reply = DeviceReply();
      Socket_DEV[1].ReplyOnLastConnection = true;
      Socket_DEV[1].Connected = false;
    }
    if (pauses == 5) module->PostControl(kControlShutdown);
  };
  module->Run();
  EXPECT_EQ(port.written, std::vector<std::string>{kDeliveredReply});
  EXPECT_TRUE(Socket_DEV[1].Reply.empty());
  EXPECT_FALSE(Socket_DEV[1].ReplyOnLastConnection);
}

TEST_F(ServiceModule, APassClosesALinkIdleFor350Seconds) {
  WriteIni(kGoodIni);
  bool openAt349s = false;
  bool closedAt351s = false;
  host.onPause = [&](int pauses) {
    TSocket_DEV& slot = Socket_DEV[1];
    auto* socket = static_cast<FakeSocket*>(slot.Socket.get());
    if (pauses == 1) {
      socket->active = true;
      slot.Connected = true;
      slot.LastTime = host.now;  // its last send
    }
    if (pauses == 2) host.now += 349 * kSecond;
    if (pauses == 3) {
      openAt349s = socket->active;
      host.now += 2 * kSecond;
    }
    if (pauses == 4) {
      closedAt351s = !socket->active;
      module->PostControl(kControlShutdown);
    }
  };
  module->Run();
  EXPECT_TRUE(openAt349s);
  EXPECT_TRUE(closedAt351s);
}

// A reply left in the slot from an earlier connection is not written while the link is
// down, and once a new connection is made its request is no longer awaited: a new
// connection is only made for a newer request, which the reply does not answer.
class ReplyLeftOver : public ServiceModule, public ::testing::WithParamInterface<bool> {};

TEST_P(ReplyLeftOver, IsNeverWrittenAfterANewConnection) {
  const bool newerRequest = GetParam();
  WriteIni(kGoodIni);
  host.onPause = [this, newerRequest](int pauses) {
    TSocket_DEV& slot = Socket_DEV[1];
    if (pauses == 1) {
      PutRequest(Bytes("\x01\x03\x00\x00\x00\x01", 6), 1);
      MarkSent(1);
      slot.Reply = DeviceReply();
      slot.ReplyOnLastConnection = false;
      slot.Connected = false;
    }
    if (pauses == 3) {
      EXPECT_TRUE(port.written.empty());  // not while the link is down
      if (newerRequest) PutRequest(Bytes("\x01\x03\x00\x07\x00\x01", 6), 1);
      auto* socket = static_cast<FakeSocket*>(slot.Socket.get());
      socket->active = true;
      socket->Handlers.OnConnect(*socket);
    }
    if (pauses == 5) module->PostControl(kControlShutdown);
  };
  module->Run();
  EXPECT_EQ(port.written, std::vector<std::string>{});
  EXPECT_TRUE(Socket_DEV[1].Reply.empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyLeftOver, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NewerRequestPlaced" : "NoNewerRequest";
                         });

// A master that gives up on a slow device after 100 ms and asks for the next block (a 16-bit
// block number, wrapping), against a
// device whose answers come 40 to 260 ms after each request, in simulated time: every frame
// the master reads carries the value of the block it asked for last, never an older one's.
TEST_F(ServiceModule, LateRepliesNeverAnswerAnotherBlock) {
  WriteIni(kGoodIni);
  constexpr int kRequests = 180000;
  constexpr double kMasterWait = 100 * kMillisecond;
  std::mt19937 random(17);
  struct Due {
    double at;
    std::string reply;
  };
  std::deque<Due> device;  // replies on their way, in the order due
  size_t answered = 0;     // requests the device has seen
  int block = -1;          // the block the master waits for, or none yet
  double askedAt = 0;
  size_t read = 0;         // frames the master has read
  int requests = 0, inTime = 0, wrong = 0, overlapping = 0;
  auto value = [](int b) { return static_cast<uint16_t>(b * 7 + 3); };
  host.onPause = [&](int) {
    TSocket_DEV& slot = Socket_DEV[1];
    auto* socket = static_cast<FakeSocket*>(slot.Socket.get());
    if (!socket->active) {
      socket->active = true;
      socket->Handlers.OnConnect(*socket);
    }
    // the device takes what was sent and answers each later
    for (; answered < socket->sent.size(); ++answered) {
      const std::string& request = socket->sent[answered];
      const int b = (static_cast<unsigned char>(request[8]) << 8) | static_cast<unsigned char>(request[9]);
      std::string reply = request.substr(0, 7) + std::string("\x03\x02", 2);
      reply[5] = 5;
      reply += static_cast<char>(value(b) >> 8);
      reply += static_cast<char>(value(b) & 0xFF);
      const double at = host.now + (40 + static_cast<int>(random() % 221)) * kMillisecond;
      if (at > askedAt + kMasterWait) ++overlapping;
      device.push_back({std::max(at, device.empty() ? at : device.back().at), reply});
    }
    while (!device.empty() && device.front().at <= host.now) {
      socket->Arrive(device.front().reply);
      device.pop_front();
    }
    // the master reads what was written, then asks again once answered or out of patience
    bool gotAnswer = false;
    for (; read < port.written.size(); ++read) {
      const std::string& frame = port.written[read];
      const uint16_t got = static_cast<uint16_t>((static_cast<unsigned char>(frame[3]) << 8) |
                                                 static_cast<unsigned char>(frame[4]));
      if (block < 0 || got != value(block)) ++wrong;
      gotAnswer = true;
    }
    if (gotAnswer) ++inTime;
    if (requests == kRequests) {
      if (device.empty()) module->PostControl(kControlShutdown);
      return;
    }
    if (block < 0 || gotAnswer || host.now > askedAt + kMasterWait) {
      block = requests++ % 0xFFFF;
      Bytes frame("\x01\x03", 2);
      frame += static_cast<char>(block >> 8);
      frame += static_cast<char>(block & 0xFF);
      frame += std::string("\x00\x01", 2);
      RtuReceived(frame + CRC16(frame));
      askedAt = host.now;
    }
  };
  module->Run();
  EXPECT_EQ(requests, kRequests);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(inTime, kRequests / 100);  // a late reply holds the next request back until it comes
  EXPECT_GE(overlapping, 100000);  // replies still due when the master asked for the next block
  std::printf("requests %d, answered in time %d, late (overlapping the next request) %d, wrong %d\n", requests,
              inTime, overlapping, wrong);
}

// Four devices behind one address, on one connection (Shared_Links=1), speaking Modbus TCP or
// RTU over TCP, in simulated time. The master reads a random block of a random one of them and
// gives up after 50 to 300 ms. A Modbus TCP device answers each request in turn, 40 to 260 ms
// after it came, or never, or twice. An RTU device behind a serial server answers each 40 to
// 260 ms after it was sent, or never, sometimes in pieces or after a burst of line noise; RTU
// names no request, so what is asked of it is that a reply within Request_Timeout of its
// request being given up is never taken for the next one's. The property: every frame on the
// serial line answers the master's last request: its address and the value of that block of
// that device, never another device's or another block's.
struct SharedTrafficCase {
  const char* name;
  const char* protocol;
};

class SharedConnectionTraffic : public ServiceModule, public ::testing::WithParamInterface<SharedTrafficCase> {};

TEST_P(SharedConnectionTraffic, EveryFrameAnswersTheLastRequest) {
  const bool rtu = std::string(GetParam().protocol) == "RTU";
  std::string ini = "[other]\nCOM-Port=/dev/fake\nIP-addres_default=\nShared_Links=1\nRequest_Timeout=150\n";
  for (int d = 1; d <= 4; ++d)
    ini += "[Dev" + std::to_string(d) + "]\nAddr_Modbus_COM_Port=" + std::to_string(d) +
           "\nModbus_addres_TCP_DEV=" + std::to_string(10 + d) + "\nIP-addres=127.0.0.1\nTCP-Port=1502\nProtocol=" +
           GetParam().protocol + "\n";
  WriteIni(ini);
  constexpr int kRequests = 20000;
  std::mt19937 random(23);
  struct Due {
    double at;
    std::string bytes;
  };
  std::deque<Due> device;  // what the device sends, in the order due
  size_t seen = 0;         // requests the device has taken
  int address = 0, block = -1;
  double askedAt = 0, patience = 0;
  size_t read = 0;
  int requests = 0, answered = 0, wrong = 0;
  auto value = [](int unit, int b) { return static_cast<uint16_t>(unit * 4099 + b * 7); };
  host.onPause = [&](int) {
    auto* socket = static_cast<FakeSocket*>(Socket_DEV[1].Socket.get());
    ASSERT_NE(socket, nullptr);
    for (int d = 2; d <= 4; ++d) ASSERT_EQ(Socket_DEV[d].Socket, nullptr);  // one connection only
    if (!socket->active) {
      socket->active = true;
      socket->Handlers.OnConnect(*socket);
    }
    for (; seen < socket->sent.size(); ++seen) {
      const std::string& request = socket->sent[seen];
      const size_t at = rtu ? 0 : 6;  // the unit identifier, then the PDU
      if (rtu) {
        EXPECT_TRUE(CheckCRC(request));
      }
      const int unit = static_cast<unsigned char>(request[at]);
      const int b = (static_cast<unsigned char>(request[at + 2]) << 8) | static_cast<unsigned char>(request[at + 3]);
      Bytes pdu = request.substr(at, 2) + std::string("\x02", 1);
      pdu += static_cast<char>(value(unit, b) >> 8);
      pdu += static_cast<char>(value(unit, b) & 0xFF);
      const std::string reply = rtu ? pdu + CRC16(pdu) : MakeTcpFrame(pdu, FrameTransId(request));
      const int fate = static_cast<int>(random() % 20);
      if (fate == 0) continue;  // never answered
      double due = host.now + (40 + static_cast<int>(random() % 221)) * kMillisecond;
      if (!rtu) due = std::max(due, device.empty() ? due : device.back().at);  // one after another
      if (rtu && fate == 1) {
        device.push_back({due, reply.substr(0, 3)});
        device.push_back({due + 3 * kMillisecond, reply.substr(3)});
      } else if (rtu && fate == 2) {
        device.push_back({due, std::string("\xFF", 1) + reply});  // noise on the serial line before it
      } else {
        device.push_back({due, reply});
      }
      if (!rtu && fate == 2) device.push_back({due + 30 * kMillisecond, reply});  // answered twice
      std::stable_sort(device.begin(), device.end(), [](const Due& x, const Due& y) { return x.at < y.at; });
    }
    while (!device.empty() && device.front().at <= host.now) {
      socket->Arrive(device.front().bytes);
      device.pop_front();
    }
    bool gotAnswer = false;
    for (; read < port.written.size(); ++read) {
      const std::string& frame = port.written[read];
      const uint16_t got = static_cast<uint16_t>((static_cast<unsigned char>(frame[3]) << 8) |
                                                 static_cast<unsigned char>(frame[4]));
      if (block < 0 || static_cast<unsigned char>(frame[0]) != address || got != value(10 + address, block) ||
          !CheckCRC(frame))
        ++wrong;
      gotAnswer = true;
    }
    if (gotAnswer) ++answered;
    if (requests == kRequests) {
      if (device.empty()) module->PostControl(kControlShutdown);
      return;
    }
    if (block < 0 || gotAnswer || host.now > askedAt + patience) {
      ++requests;
      address = 1 + static_cast<int>(random() % 4);
      block = static_cast<int>(random() % 0x10000);
      patience = (50 + static_cast<int>(random() % 251)) * kMillisecond;
      Bytes frame(1, static_cast<char>(address));
      frame += std::string("\x03", 1);
      frame += static_cast<char>(block >> 8);
      frame += static_cast<char>(block & 0xFF);
      frame += std::string("\x00\x01", 2);
      RtuReceived(frame + CRC16(frame));
      askedAt = host.now;
    }
  };
  module->Run();
  EXPECT_EQ(requests, kRequests);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(answered, kRequests / 10);
  std::printf("%s: requests %d, answered %d, wrong %d\n", GetParam().name, requests, answered, wrong);
}

INSTANTIATE_TEST_SUITE_P(Links, SharedConnectionTraffic,
                         ::testing::Values(SharedTrafficCase{"ModbusTcp", "TCP"}, SharedTrafficCase{"RtuOverTcp", "RTU"}),
                         [](const ::testing::TestParamInfo<SharedTrafficCase>& info) { return info.param.name; });

// The gateway's own exception replies, in simulated time with 20 ms passes: a device on
// entry 1 for serial address 5 (unit 1) that connects or refuses, and answers after a time or
// never; the master sends one read and watches the line for a second.
struct ExceptionCase {
  const char* name;
  const char* keys;      // lines added to [other]
  bool refuses;          // every connection attempt fails
  int replyAfterMs;      // the device's answer arrives this long after the request was recognised; -1 never
  const char* written;   // what reaches the line, in hex; "" nothing
  int earliestMs;        // when it is written, after the request was recognised
  int latestMs;
};

class GatewayExceptionsTest : public ServiceModule, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(GatewayExceptionsTest, WhatTheMasterGets) {
  const ExceptionCase& c = GetParam();
  WriteIni(std::string("[other]\nCOM-Port=/dev/fake\nIP-addres_default=\n") + c.keys +
           "[Dev1]\nAddr_Modbus_COM_Port=5\nModbus_addres_TCP_DEV=1\nIP-addres=127.0.0.1\n");
  const Bytes request("\x05\x03\x00\x00\x00\x01", 6);
  double askedAt = 0, sentAt = 0, writtenAt = 0;
  bool replied = false;
  host.onPause = [&](int pauses) {
    auto* socket = static_cast<FakeSocket*>(Socket_DEV[1].Socket.get());
    if (pauses == 2) {
      RtuReceived(request + CRC16(request));
      askedAt = host.now;
    }
    if (socket->opens > 0 && !socket->active && !Socket_DEV[1].LinkFailed) {
      if (c.refuses) {
        int code = 111;
        socket->attempting = false;
        socket->Handlers.OnError(*socket, TErrorEvent::eeConnect, code);
      } else {
        socket->active = true;
        socket->Handlers.OnConnect(*socket);
      }
    }
    if (!socket->sent.empty() && sentAt == 0) sentAt = host.now;
    if (c.replyAfterMs >= 0 && sentAt > 0 && !replied && host.now >= askedAt + (c.replyAfterMs - 0.5) * kMillisecond) {
      replied = true;
      std::string reply = socket->sent[0].substr(0, 4) + std::string("\x00\x05\x01\x03\x02\x12\x34", 7);
      socket->Arrive(reply);
    }
    if (!port.written.empty() && writtenAt == 0) writtenAt = host.now;
    if (host.now > askedAt + 1 * kSecond && askedAt > 0) module->PostControl(kControlShutdown);
  };
  module->Run();
  std::string written;
  for (const std::string& frame : port.written) written += (written.empty() ? "" : " | ") + ToHex(frame);
  EXPECT_EQ(written, c.written) << c.name << " written at " << (writtenAt - askedAt) / kMillisecond << " ms";
  if (!port.written.empty()) {
    // the pass that writes begins right after the pause of the hook that saw it
    const double ms = (writtenAt - askedAt) / kMillisecond;
    EXPECT_GE(ms, c.earliestMs) << c.name;
    EXPECT_LE(ms, c.latestMs) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, GatewayExceptionsTest,
    ::testing::Values(
        ExceptionCase{"silent device: 0x0B once Reply_Timeout has passed", "Gateway_Exceptions=1\nReply_Timeout=200\n",
                      false, -1, "05 83 0B 41 36", 200, 240},
        ExceptionCase{"silent device, exceptions off: silence", "Reply_Timeout=200\n", false, -1, "", 0, 0},
        ExceptionCase{"answer just before the time-out", "Gateway_Exceptions=1\nReply_Timeout=200\n", false, 180,
                      "05 03 02 12 34 44 F3", 180, 220},
        ExceptionCase{"answer at the time-out itself", "Gateway_Exceptions=1\nReply_Timeout=200\n", false, 200,
                      "05 03 02 12 34 44 F3", 200, 240},
        ExceptionCase{"answer in the pass the time-out falls due: the answer wins",
                      "Gateway_Exceptions=1\nReply_Timeout=200\n", false, 220, "05 03 02 12 34 44 F3", 220, 260},
        ExceptionCase{"answer after 0x0B: never written", "Gateway_Exceptions=1\nReply_Timeout=200\n", false, 240,
                      "05 83 0B 41 36", 200, 260},
        ExceptionCase{"refused device: 0x0A within a pass of the refusal", "Gateway_Exceptions=1\n", true, -1,
                      "05 83 0A 80 F6", 0, 60},
        ExceptionCase{"refused device, exceptions off: silence", "", true, -1, "", 0, 0},
        ExceptionCase{"Reply_Timeout below 50 counts as 50", "Gateway_Exceptions=1\nReply_Timeout=1\n", false, -1,
                      "05 83 0B 41 36", 50, 100},
        ExceptionCase{"refused with a short Reply_Timeout: the 0x0A comes first",
                      "Gateway_Exceptions=1\nReply_Timeout=50\nRetry_Interval=1\n", true, -1, "05 83 0A 80 F6", 0, 60}),
    [](const ::testing::TestParamInfo<ExceptionCase>& info) { return "Case" + std::to_string(info.index); });

// Requests that no served entry takes, and broadcasts, are never answered by the gateway,
// and a device's reply to a broadcast never reaches the line.
TEST_F(ServiceModule, BroadcastsAndUnservedAddressesStaySilent) {
  WriteIni("[other]\nCOM-Port=/dev/fake\nIP-addres_default=127.0.0.1\nGateway_Exceptions=1\nReply_Timeout=100\n"
           "[Dev1]\nAddr_Modbus_COM_Port=5\nModbus_addres_TCP_DEV=1\nIP-addres=\n");
  bool broadcastSent = false;
  host.onPause = [&](int pauses) {
    auto* socket = static_cast<FakeSocket*>(Socket_DEV[0].Socket.get());
    if (pauses == 2) {
      // every entry has a serial address, so the broadcast reaches the default device
      for (int i = 2; i <= kLastDevice; ++i) Devs[i].AddrCom = 1000 + i;
      const Bytes write("\x00\x06\x00\x01\x00\x02", 6);
      RtuReceived(write + CRC16(write));
    }
    if (socket->opens > 0 && !socket->active) {
      socket->active = true;
      socket->Handlers.OnConnect(*socket);
    }
    if (!socket->sent.empty() && !broadcastSent) {
      broadcastSent = true;
      socket->Arrive(socket->sent[0]);  // a device that echoes the write
    }
    if (pauses == 20) {
      // address 5 is claimed by an entry that is not served
      const Bytes read("\x05\x03\x00\x00\x00\x01", 6);
      RtuReceived(read + CRC16(read));
    }
    if (pauses == 40) module->PostControl(kControlShutdown);
  };
  module->Run();
  EXPECT_TRUE(broadcastSent);
  EXPECT_EQ(port.written, std::vector<std::string>{});
}

}  // namespace
