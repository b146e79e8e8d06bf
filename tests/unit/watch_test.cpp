// The traffic counters, the status text, the frame trace's switch and its capped file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "frames/rtu_assembly.h"
#include "serial/serial_line.h"
#include "unit/hex.h"
#include "service/gateway_reset.h"
#include "tables/date_time.h"
#include "watch/counters.h"
#include "watch/trace.h"
#include "watch/trace_file.h"

namespace fs = std::filesystem;

namespace {

// Keeps the trace lines it is given.
class CapturedTrace : public TraceSink {
 public:
  void Line(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    SeedTransIds(0);
    SetTraceSink(&trace_);
  }
  void TearDown() override {
    SetTraceSink(nullptr);
    ResetGateway();
  }
  // Entry `index` served at 127.0.0.1:`port` for serial address `address`.
  static void Serve(int index, int address, int port) {
    Devs[index].IP = "127.0.0.1";
    Devs[index].AddrCom = address;
    Devs[index].AddrTcp = 1;
    Devs[index].Port = port;
  }
  CapturedTrace trace_;
};

TEST_F(Watch, RequestPathCountsAndTracesOnlyWhenTraceIsOn) {
  Serve(1, 5, 1502);
  BuildRoutes();
  RtuReceived(Hex("05 03 00 00 00 01 85 8E"));
  // the second takes the place of the first, still unsent: the first is dropped
  RtuReceived(Hex("05 03 00 00 00 01 85 8E"));
  EXPECT_EQ(Traffic.requests.Value(), 2u);
  EXPECT_EQ(Traffic.droppedSerial.Value(), 1u);
  EXPECT_TRUE(trace_.lines.empty());

  SetTracing(true);
  Socket_DEV[1].Request.Clear();
  RtuReceived(Hex("05 03 00 00 00 01 85 8E"));
  RtuReceived(Hex("05 03 00 00 00 01 85 8E"));
  // noise is dropped once the request behind it is found
  Socket_DEV[1].Request.Clear();
  RtuReceived(Bytes(31, '\x55') + Hex("05 03 00 00 00 01 85 8E"));
  RtuSilence();
  EXPECT_EQ(trace_.lines, (std::vector<std::string>{
                              "request from serial address 5 for Dev1 127.0.0.1:1502: 05 03 00 00 00 01 85 8E",
                              "request from serial address 5 for Dev1 127.0.0.1:1502: 05 03 00 00 00 01 85 8E",
                              "request for Dev1 127.0.0.1:1502 dropped: a newer request took its place before it was sent",
                              "request from serial address 5 for Dev1 127.0.0.1:1502: 05 03 00 00 00 01 85 8E",
                              "serial bytes discarded, no request among them (31 bytes): " + ToHex(Bytes(31, '\x55')),
                          }));
}

// A request that gives way to a newer one is traced and counted for what dropped it: it had
// waited out Request_Timeout, or the newer one came while it could still have gone out.
TEST_F(Watch, ARequestThatGivesWayIsDroppedForItsRealReason) {
  Serve(1, 5, 1502);
  BuildRoutes();
  RequestTimeout = 100;
  double now = 1000;
  SetNowSource([&now] { return now; });
  SetTracing(true);
  const Bytes request = Hex("05 03 00 00 00 01 85 8E");
  RtuReceived(request);
  now += 50 * kMillisecond;
  RtuReceived(request);
  now += 150 * kMillisecond;
  RtuReceived(request);
  SetNowSource(nullptr);
  EXPECT_EQ(Traffic.droppedSerial.Value(), 1u);
  EXPECT_EQ(Traffic.droppedLinks.Value(), 1u);
  const std::vector<std::string> drops = {trace_.lines[2], trace_.lines[4]};
  EXPECT_EQ(drops, (std::vector<std::string>{
                       "request for Dev1 127.0.0.1:1502 dropped: a newer request took its place before it was sent",
                       "request for Dev1 127.0.0.1:1502 dropped: it waited longer than Request_Timeout"}));
}

// On an RTU link the trace shows the frames as they were on the wire: no transaction number, no
// Modbus TCP header the device never sent.
TEST_F(Watch, AnRtuLinkIsTracedAsItsWire) {
  Serve(1, 5, 1502);
  Devs[1].Rtu = true;
  SetTracing(true);
  const Bytes sent = Hex("01 03 00 00 00 01 84 0A");
  TraceRequestSent(1, sent);
  const Bytes received = Hex("01 03 02 12 34") + CRC16(Hex("01 03 02 12 34"));
  // the reply as the gateway keeps it, under the awaited transaction identifier
  const Bytes kept = MakeTcpFrame(received.substr(0, received.size() - 2), 0x0102);
  TraceReplyReceived(1, WireForm(1, kept));
  EXPECT_EQ(trace_.lines, (std::vector<std::string>{
                              "request sent to Dev1 127.0.0.1:1502 as an RTU frame: 01 03 00 00 00 01 84 0A",
                              "reply received from Dev1 127.0.0.1:1502: " + ToHex(received)}));
}

TEST_F(Watch, ReplyRejectionNamesTheTestThatFailed) {
  Devs[1].TransId.store(7);
  struct Case {
    const char* reply;
    const char* why;  // null: accepted
  };
  const Case cases[] = {
      {"00 07 00 00 00 05 01 03 02 00 01", nullptr},
      {"00 07 00 00 00 05", "shorter than 7 bytes"},
      {"00 08 00 00 00 05 01 03 02 00 01", "its transaction identifier is not the last request's"},
      {"00 07 00 00 00 06 01 03 02 00 01", "its length field does not match its size"},
  };
  for (const Case& c : cases) {
    const char* why = ReplyRejection(1, Hex(c.reply));
    EXPECT_EQ(why ? std::string(why) : "accepted", c.why ? c.why : "accepted") << c.reply;
    EXPECT_EQ(MakeRtuFrame(1, Hex(c.reply)).empty(), c.why != nullptr) << c.reply;
  }
}

TEST_F(Watch, StatusCountsServedLinksAndNamesTheFirstWaitingOnes) {
  Serve(0, 0, 1500);
  for (int i = 1; i <= 6; ++i) Serve(i, i, 1500 + i);
  Devs[7].IP = "127.0.0.1";  // not served: no serial address nor unit identifier
  Socket_DEV[7].Request.Put(0, 0, [](uint16_t) { return Bytes("x"); });
  Socket_DEV[1].Connected = true;
  Socket_DEV[2].Connected = true;
  for (int i : {0, 3, 4, 5, 6}) Socket_DEV[i].Request.Put(0, 0, [](uint16_t) { return Bytes("x"); });
  Socket_DEV[2].Request.Put(0, 0, [](uint16_t) { return Bytes("x"); });  // connected: on its way, not stuck
  for (int i = 0; i < 12; ++i) Traffic.requests.Add();
  for (int i = 0; i < 9; ++i) Traffic.forwarded.Add();
  for (int i = 0; i < 8; ++i) Traffic.replies.Add();
  Traffic.rejected.Add();
  Traffic.droppedSerial.Add();
  Traffic.droppedLinks.Add();

  const TrafficStatus status = TakeTrafficStatus();
  EXPECT_EQ(status.served, 7);
  EXPECT_EQ(status.linksOpen, 2);
  EXPECT_EQ(status.waitingCount, 5);
  EXPECT_EQ(TrafficStatusText(status),
            "Running: 2/7 links open, 12 requests, 9 forwarded, 8 replies, 1 rejected, 2 dropped; waiting on a closed "
            "link: default device 127.0.0.1:1500, Dev3 127.0.0.1:1503, Dev4 127.0.0.1:1504 and 2 more; serial port "
            "closed, 0 bytes received, 0 discarded, 0 requests for unserved addresses");

  ResetGateway();
  EXPECT_EQ(TrafficStatusText(TakeTrafficStatus()),
            "Running: 0/0 links open, 0 requests, 0 forwarded, 0 replies, 0 rejected, 0 dropped; serial port closed, "
            "0 bytes received, 0 discarded, 0 requests for unserved addresses");
}

TEST_F(Watch, StatusEndsWithTheSerialSideInAFixedOrder) {
  struct Case {
    SerialPortStatus port;
    bool exceptionsOn;
    const char* text;
  };
  const Case cases[] = {
      {{true, false, ""}, false,
       "Running: 0/0 links open, 0 requests, 0 forwarded, 0 replies, 0 rejected, 0 dropped; serial port open, "
       "120 bytes received, 31 discarded, 4 requests for unserved addresses"},
      {{false, true, "17.12.2026 14:03:07"}, false,
       "Running: 0/0 links open, 0 requests, 0 forwarded, 0 replies, 0 rejected, 0 dropped; serial port lost since "
       "17.12.2026 14:03:07, reopening, 120 bytes received, 31 discarded, 4 requests for unserved addresses"},
      {{true, false, ""}, true,
       "Running: 0/0 links open, 0 requests, 0 forwarded, 0 replies, 0 rejected, 0 dropped, 0 gateway exceptions; "
       "serial port open, 120 bytes received, 31 discarded, 4 requests for unserved addresses"},
  };
  Traffic.serialBytes.Add(120);
  Traffic.discarded.Add(31);
  for (int i = 0; i < 4; ++i) Traffic.unserved.Add();
  for (const Case& c : cases) {
    PortStatus = c.port;
    GatewayExceptions = c.exceptionsOn ? 1 : 0;
    EXPECT_EQ(TrafficStatusText(TakeTrafficStatus()), c.text);
  }
}

// A serial port that hands over what the test gives it, as the receive notification reads it.
class ReceivingPort : public TComPort {
 public:
  void Open() override {}
  std::string Read(int count) override {
    const std::string taken = waiting.substr(0, static_cast<size_t>(count));
    waiting.erase(0, taken.size());
    return taken;
  }
  int Write(const std::string& frame) override { return static_cast<int>(frame.size()); }
  void Close() override {}
  bool Connected() const override { return true; }
  // Delivers `bytes` as one receive notification.
  void Receive(const std::string& bytes) {
    waiting += bytes;
    ComPort1RxChar(*this, static_cast<int>(waiting.size()));
  }
  std::string waiting;
};

// The serial side's figures for what a master and the line put on the wire, counted with the
// trace off and on alike.
TEST_F(Watch, SerialBytesDiscardedBytesAndUnservedRequestsAreCountedApart) {
  Serve(1, 5, 1502);
  Devs[2].IP = "127.0.0.1";  // claims address 6 but has no unit identifier: not served
  Devs[2].AddrCom = 6;
  BuildRoutes();
  const Bytes request5 = Hex("05 03 00 00 00 01 85 8E");
  const Bytes request6 = Bytes("\x06\x03\x00\x00\x00\x01", 6) + CRC16(Bytes("\x06\x03\x00\x00\x00\x01", 6));
  const Bytes request7 = Bytes("\x07\x03\x00\x00\x00\x01", 6) + CRC16(Bytes("\x07\x03\x00\x00\x00\x01", 6));
  for (bool trace : {false, true}) {
    ResetTraffic();
    for (int i = 0; i < kTableSize; ++i) Socket_DEV[i].Request.Clear();
    SetTracing(trace);
    ReceivingPort port;
    port.Receive(request5);
    // twice each: an unserved request that gives way to the next is not dropped as well
    port.Receive(request6);
    port.Receive(request6);
    port.Receive(request7);
    port.Receive(request7);
    // noise in front of a request: dropped once the line goes quiet behind the request
    port.Receive(Bytes(31, '\x55') + request5);
    RtuSilence();
    // a piece cut off when the port goes away, emptied before it is opened again
    port.Receive(Bytes("\x05\x03\x00", 3));
    ResetRtuBuffer();
    EXPECT_EQ(Traffic.serialBytes.Value(), 6u * 8 + 31 + 3) << trace;
    EXPECT_EQ(Traffic.requests.Value(), 6u) << trace;
    EXPECT_EQ(Traffic.unserved.Value(), 4u) << trace;
    EXPECT_EQ(Traffic.droppedSerial.Value(), 1u) << trace;  // the second for address 5, the first still waiting
    EXPECT_EQ(Traffic.discarded.Value(), 31u + 3u) << trace;
  }
}

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trace_file_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(TraceFileTest, LinesAreStampedAndAFullFileBecomesTheOlderOne) {
  EXPECT_EQ(kTraceFileCap, 10u * 1024 * 1024);
  const fs::path path = dir_ / "trace.txt";
  const fs::path older = dir_ / "trace.old.txt";
  // each line: a 23-character stamp, a blank, 10 characters, CR LF: 36 bytes
  TraceFile file(path.string(), older.string(), 100);
  file.Line("first line");
  file.Line("second one");
  EXPECT_EQ(fs::file_size(path), 72u);
  const std::string text = Read(path);
  EXPECT_EQ(text.substr(2, 1) + text.substr(5, 1) + text.substr(10, 1) + text.substr(13, 1) + text.substr(19, 1),
            ".. :.");
  EXPECT_EQ(text.substr(23, 13), " first line\r\n");
  EXPECT_FALSE(fs::exists(older));

  file.Line("third line");  // 108 bytes would pass the cap
  EXPECT_EQ(Read(older), text);
  EXPECT_EQ(Read(path).substr(23), " third line\r\n");
  file.Line("fourth one");
  file.Line("fifth line");
  // only one older file is kept
  EXPECT_EQ(Read(older).substr(23, 13), " third line\r\n");
  EXPECT_EQ(Read(path).substr(23), " fifth line\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(TraceFileTest, AnOlderFileThatCannotBeReplacedNeverLetsTheFileGrowPastTheCap) {
  const fs::path path = dir_ / "trace.txt";
  const fs::path older = dir_ / "trace.old.txt";
  // a directory with something in it cannot be removed, nor can a file take its name
  fs::create_directories(older / "held");
  TraceFile file(path.string(), older.string(), 100);
  for (int i = 0; i < 50; ++i) {
    file.Line("line " + std::to_string(1000 + i));  // 23 + 1 + 9 + 2 = 35 bytes
    ASSERT_LE(fs::file_size(path), 100u) << "after line " << i;
  }
  // two lines fit; the newest are the ones kept
  EXPECT_EQ(fs::file_size(path), 70u);
  EXPECT_EQ(Read(path).substr(35 + 23), " line 1049\r\n");
  EXPECT_TRUE(fs::is_directory(older));
  // a line longer than the cap is lost rather than written
  file.Line(std::string(100, 'x'));
  EXPECT_LE(fs::file_size(path), 100u);
}

}  // namespace
