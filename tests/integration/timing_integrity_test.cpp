// Time on both sides of the gateway, end to end: long writes that reach the line in pieces
// further apart than the quiet spell between frames, devices that work on one request at a
// time and take seconds over it or stop altogether, and masters whose time-out runs out just
// as the answer comes. The real gateway between raw bytes on a pseudo-terminal and mbsim
// devices on loopback; every case runs in both pacings (Low_Latency 0 and 1).
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <utility>

#include "frames/ostrel_obmen.h"
#include "harness.h"
#include "pty_gateway.h"
#include "read_requests.h"

using namespace harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kBaud = 115200;                   // what GatewayIni configures
constexpr milliseconds kRequestTimeout(900);    // the gateway's default, as is Reply_Timeout
constexpr uint8_t kTargetFailed = 0x0B;

Bytes Byte(int value) { return Bytes(1, static_cast<char>(value & 0xFF)); }
Bytes Word(int value) { return Byte(value >> 8) + Byte(value); }

// Read `count` registers from `first` with `function` (3 holding, 4 input), and the answer
// carrying the values `firstValue`, `firstValue`+1, ...
Bytes ReadBlock(int slave, int function, int first, int count) {
  return Sealed(Byte(slave) + Byte(function) + Word(first) + Word(count));
}
Bytes BlockReply(int slave, int function, int firstValue, int count) {
  Bytes data;
  for (int i = 0; i < count; ++i) data += Word(firstValue + i);
  return Sealed(Byte(slave) + Byte(function) + Byte(2 * count) + data);
}
// Write `value` to holding register `reg`; the device answers with the request itself.
Bytes WriteRegister(int slave, int reg, int value) {
  return Sealed(Byte(slave) + Byte(6) + Word(reg) + Word(value));
}
Bytes ExceptionReply(int slave, int function, uint8_t code) {
  return Sealed(Byte(slave) + Byte(function | 0x80) + Byte(code));
}

// The length of the reply frame at the front of `bytes`, by its function code; 0 while too
// few bytes are there to tell. Bytes of no known reply are taken whole, to be judged as such.
size_t ReplyLength(const Bytes& bytes) {
  if (bytes.size() < 3) return 0;
  const auto function = static_cast<uint8_t>(bytes[1]);
  if (function & 0x80) return 5;
  if (function >= 1 && function <= 4) return 5 + static_cast<uint8_t>(bytes[2]);
  if (function == 5 || function == 6 || function == 15 || function == 16) return 8;
  return bytes.size();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When the master read the first byte of a frame: the time, how many requests it had begun
// to write by then (the latest is the one it waits for), and how much of the latest was out.
struct Moment {
  Clock::time_point at;
  int requests;
  size_t requestBytes;
};

// A reply frame the master read, and when.
struct Heard {
  Bytes frame;
  Moment read;
};

// The master's end of the line: it writes requests a byte at a time, at the pace of 9600
// baud, reading meanwhile, and takes what comes back apart into reply frames.
class LineMaster {
 public:
  static constexpr std::chrono::microseconds kByteTime{1042};

  explicit LineMaster(int fd) : fd_(fd) {}

  // Takes in what came since the last read, then writes `request`; returns what came before
  // it. What comes while it is being written is for the next Listen.
  std::vector<Heard> Send(const Bytes& request) {
    std::vector<Heard> before = Listen(milliseconds(0), false);
    sent_.push_back(Clock::now());
    requestBytes_ = 0;
    for (int attempt = 0; requestBytes_ < request.size() && attempt < 1000; ++attempt) {
      if (requestBytes_ > 0) ReadUntil(sent_.back() + kByteTime * requestBytes_, false, meanwhile_);
      if (::write(fd_, request.data() + requestBytes_, 1) == 1) ++requestBytes_;
      else std::this_thread::sleep_for(milliseconds(1));
    }
    return before;
  }
  // When request `k` (0 the first) began to be written: the moment before its first byte.
  Clock::time_point SentAt(int k) const { return sent_.at(static_cast<size_t>(k)); }

  // Reads for `limit`, or only until a whole frame is there when `untilFrame`: a master
  // stops waiting at its answer. A frame still arriving at the end is kept for the next call.
  std::vector<Heard> Listen(milliseconds limit, bool untilFrame) {
    std::vector<Heard> frames = std::exchange(meanwhile_, {});
    ReadUntil(Clock::now() + limit, untilFrame, frames);
    return frames;
  }

 private:
  void ReadUntil(Clock::time_point deadline, bool untilFrame, std::vector<Heard>& frames) {
    for (;;) {
      TakeFrames(frames);
      if (untilFrame && !frames.empty()) return;
      const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return;
      char buf[512];
      const ssize_t n = (p.revents & POLLIN) ? ::read(fd_, buf, sizeof buf) : -1;
      if (n <= 0) {
        // hung up: the gateway has let go of the line for a moment; nothing to read
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      // a frame's moment is that of the read its first byte came in
      chunks_.push_back({pending_.size(), {Clock::now(), static_cast<int>(sent_.size()), requestBytes_}});
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  void TakeFrames(std::vector<Heard>& frames) {
    for (size_t length; (length = ReplyLength(pending_)) > 0 && pending_.size() >= length;) {
      frames.push_back({pending_.substr(0, length), chunks_.front().second});
      pending_.erase(0, length);
      // the chunk the rest begins in comes first
      while (chunks_.size() > 1 && chunks_[1].first <= length) chunks_.erase(chunks_.begin());
      for (auto& chunk : chunks_) chunk.first = chunk.first > length ? chunk.first - length : 0;
      if (pending_.empty()) chunks_.clear();
    }
  }

  int fd_;
  Bytes pending_;                                  // read, not yet a whole frame
  std::vector<std::pair<size_t, Moment>> chunks_;  // where each read begins in pending_
  std::vector<Heard> meanwhile_;                   // frames read while a request was being written
  std::vector<Clock::time_point> sent_;            // when each request began
  size_t requestBytes_ = 0;                        // of the latest request, written so far
};

// What the master reads, judged against the answers each request may have: every frame must
// answer the request the master sent last, or the one before if it crossed the newer one on
// the line before the newer one was whole. Such a frame was decided on before the gateway could
// know of the newer request: the bytes take a moment to pass a pseudo-terminal, and a gateway
// that the system holds up between its look at the line and its write (a loaded test machine)
// writes what it decided on. Once a whole request has reached it, nothing is written for the
// one before.
class Judge {
 public:
  // Read before the newer request's last byte went out (the reads here are 8 bytes).
  static constexpr size_t kCrossingBytes = 7;

  // One frame taken for an answer.
  struct Answer {
    int request;
    size_t which;  // its place in the request's list of answers
    Heard heard;
    bool crossed;
  };

  explicit Judge(const LineMaster& master) : master_(master) {}

  // The request just written (after Send), and the frames that may answer it; returns its number.
  int Expect(std::vector<Bytes> answers) {
    expected_.push_back(std::move(answers));
    return static_cast<int>(expected_.size()) - 1;
  }
  // Judges frames the master read; returns the ones that answer request `k`.
  std::vector<Heard> Take(const std::vector<Heard>& frames, int k = -1) {
    std::vector<Heard> forK;
    for (const Heard& h : frames) {
      const int last = h.read.requests - 1;
      const bool answers = Match(h, last, false) || (h.read.requestBytes <= kCrossingBytes && Match(h, last - 1, true));
      if (answers && answers_.back().request == k) forK.push_back(h);
      if (answers) continue;
      std::ostringstream text;
      text << Hex(h.frame) << "read " << (last < 0 ? 0 : Ms(h.read.at - master_.SentAt(last))) << " ms after request "
           << last << " began, " << h.read.requestBytes << " of its bytes out\n";
      wrong_ += text.str();
    }
    return forK;
  }
  // How many frames answered request `k`.
  int Count(int k) const {
    return static_cast<int>(
        std::count_if(answers_.begin(), answers_.end(), [k](const Answer& a) { return a.request == k; }));
  }
  const std::vector<Answer>& Answers() const { return answers_; }
  // The frames that answered no request they could.
  const std::string& Wrong() const { return wrong_; }

 private:
  // Notes `h` as an answer to request `k` when it is one of its answers.
  bool Match(const Heard& h, int k, bool crossed) {
    if (k < 0 || k >= static_cast<int>(expected_.size())) return false;
    const auto& answers = expected_[static_cast<size_t>(k)];
    const auto found = std::find(answers.begin(), answers.end(), h.frame);
    if (found == answers.end()) return false;
    answers_.push_back({k, static_cast<size_t>(found - answers.begin()), h, crossed});
    return true;
  }

  const LineMaster& master_;
  std::vector<std::vector<Bytes>> expected_;
  std::vector<Answer> answers_;
  std::string wrong_;
};

std::string Frames(const std::vector<Heard>& heard) {
  std::string text;
  for (const Heard& h : heard) text += "[" + Hex(h.frame) + "]";
  return text;
}

// One "start conn ..." line of a simulator run with --one-at-a-time: the register the write
// it took up was for, and when (on the steady clock).
struct TakenUp {
  int address;
  Clock::time_point at;
  std::string line;
};

std::vector<TakenUp> TakenUpWrites(const std::string& log) {
  std::vector<TakenUp> taken;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto address = line.find(" address ");
    const auto stamp = line.rfind(" monotonic_ms ");
    if (line.rfind("start ", 0) != 0 || line.find(" function 6 ") == std::string::npos ||
        address == std::string::npos || stamp == std::string::npos)
      continue;
    const auto at = std::chrono::duration<double, std::milli>(std::stod(line.substr(stamp + 14)));
    taken.push_back({std::stoi(line.substr(address + 9)),
                     Clock::time_point(std::chrono::duration_cast<Clock::duration>(at)), line});
  }
  return taken;
}

// ----------------------------------------------------------------------------
// Long writes in slow pieces.

// A whole request for serial address 1 or 2 (both served), hidden in the data of a write.
Bytes InnerFrame(std::mt19937& random) {
  const int slave = 1 + static_cast<int>(random() % 2);
  switch (random() % 4) {
    case 0: return Sealed(Byte(slave) + Byte(6) + Word(1) + Word(0x00FF));               // register 1 := 255
    case 1: return Sealed(Byte(slave) + Byte(3) + Word(0) + Word(10));                   // read 10 registers
    case 2: return Sealed(Byte(slave) + Byte(5) + Word(1) + Word(0xFF00));               // coil 1 on
    default: return Sealed(Byte(slave) + Byte(16) + Word(1) + Word(1) + Byte(2) + Word(255));  // registers 1..1
  }
}

// The piece sizes of a frame of `size` bytes cut at `cuts` (offsets; 0, the end and repeats ignored).
std::vector<size_t> Pieces(size_t size, std::vector<size_t> cuts) {
  cuts.push_back(size);
  std::sort(cuts.begin(), cuts.end());
  std::vector<size_t> pieces;
  size_t at = 0;
  for (size_t cut : cuts)
    if (cut > at && cut <= size) {
      pieces.push_back(cut - at);
      at = cut;
    }
  return pieces;
}

class HiddenFrames : public ::testing::TestWithParam<Pacing> {};

// Writes of 20 to 40 registers whose data hold a whole request for a served address, written
// in pieces 30 ms apart (a few 300 ms apart), one piece ending right after the hidden request
// and mostly one beginning with it: each gap alone is longer than the quiet spell that ends a
// frame. The device reads exactly the master's writes and nothing else, and keeps their values.
TEST_P(HiddenFrames, LongWritesInSlowPiecesReachTheDeviceWholeAndAlone) {
  constexpr int kWrites = 12;
  const milliseconds quiet(RtuSilenceMs(kBaud));
  ASSERT_GT(milliseconds(30), quiet);
  TempDir sims("hidden-sims");
  int port = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--base", "1000"}, port);
  PtyGateway gateway("slow-pieces", GetParam(), {{1, 1, 1, "127.0.0.1", port}, {2, 2, 2, "127.0.0.1", port}});
  // opens the link, so that the pieces meet a gateway with nothing else to do
  ASSERT_EQ(Hex(gateway.Ask(ReadRequest(1, 5), 7)), Hex(ReadReply(1, 1005)));
  std::vector<std::string> expected = {"unit 1 function 3 address 5 count 1"};

  std::mt19937 random(static_cast<unsigned>(17 + GetParam().lowLatency));
  std::vector<std::pair<int, Bytes>> written;  // first register, data
  for (int w = 0; w < kWrites; ++w) {
    const int count = 20 + static_cast<int>(random() % 21);
    const int first = 100 + 50 * w;
    const Bytes inner = InnerFrame(random);
    Bytes data;
    for (int i = 0; i < 2 * count; ++i) data += static_cast<char>(random());
    const size_t innerAt = random() % (data.size() - inner.size() + 1);
    data.replace(innerAt, inner.size(), inner);
    const Bytes head = Byte(1) + Byte(16) + Word(first) + Word(count);
    const Bytes write = Sealed(head + Byte(2 * count) + data);
    const size_t innerEnd = 7 + innerAt + inner.size();
    std::vector<size_t> cuts = {innerEnd, 1 + random() % (write.size() - 1)};
    if (random() % 4 != 0) cuts.push_back(innerEnd - inner.size());
    const std::vector<size_t> pieces = Pieces(write.size(), cuts);
    const milliseconds gap(w % 4 == 3 ? 300 : 30);
    SCOPED_TRACE("write " + std::to_string(w) + ": " + Hex(write) + "in " + std::to_string(pieces.size()) +
                 " pieces " + std::to_string(gap.count()) + " ms apart, hidden " + Hex(inner));

    gateway.WriteInPieces(write, pieces, gap);
    EXPECT_EQ(Hex(gateway.Read(8, seconds(3))), Hex(Sealed(head))) << gateway.Events();
    expected.push_back("unit 1 function 16 address " + std::to_string(first) + " count " + std::to_string(count));
    written.emplace_back(first, data);
  }
  // what the device holds is what the master wrote...
  for (const auto& [first, data] : written) {
    const int count = static_cast<int>(data.size() / 2);
    EXPECT_EQ(Hex(gateway.Ask(ReadBlock(1, 3, first, count), 5 + data.size())),
              Hex(Sealed(Byte(1) + Byte(3) + Byte(2 * count) + data)));
    expected.push_back("unit 1 function 3 address " + std::to_string(first) + " count " + std::to_string(count));
  }
  // ...and no hidden request reached it, for either address
  EXPECT_EQ(LoggedRequests(sim->Stdout()), expected);
  EXPECT_EQ(Hex(gateway.TakeStray()), "");
}

INSTANTIATE_TEST_SUITE_P(Pacings, HiddenFrames, kPacings, PacingName);

// ----------------------------------------------------------------------------
// Devices that work on one request at a time.

// One write of the master.
struct Written {
  int request;    // its number among the master's requests
  bool answered;  // in the master's wait
};

// Writes once a second with a time-out of 1 s, write k to register `first`+k (value k), so
// that the device's log names each; `before` runs before write k goes out. Each write may be
// answered by its echo.
std::vector<Written> WriteOnceASecond(LineMaster& master, Judge& judge, int first, int writes,
                                      const std::function<void(int)>& before = [](int) {}) {
  std::vector<Written> written;
  const auto start = Clock::now();
  for (int k = 0; k < writes; ++k) {
    std::this_thread::sleep_until(start + seconds(1) * k);
    before(k);
    const Bytes write = WriteRegister(1, first + k, k);
    judge.Take(master.Send(write));
    const int request = judge.Expect({write});
    written.push_back({request, !judge.Take(master.Listen(seconds(1), true), request).empty()});
  }
  return written;
}

class SlowDevice : public ::testing::TestWithParam<Pacing> {};

// A device that works on one request at a time across its connections, 2.5 s over each, and
// a master writing once a second with a 1 s time-out for 12 s. A request waits in the gateway
// no longer than Request_Timeout, and a given-up one holds its connection until it is settled,
// so that the device is never handed a backlog: every write it takes up was written by the
// master at most Request_Timeout plus the 2.5 s of the write it was busy with before.
TEST_P(SlowDevice, TakesUpOnlyWritesTheMasterSentLately) {
  constexpr milliseconds kWork(2500);
  constexpr milliseconds kScheduling(300);
  constexpr int kWrites = 12;
  TempDir sims("slow-sims");
  int port = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--one-at-a-time", "--mode", "delay:2500"}, port);
  PtyGateway gateway("slow-device", GetParam(), {{1, 1, 1, "127.0.0.1", port}});
  LineMaster master(gateway.LineFd());
  Judge judge(master);

  const auto written = WriteOnceASecond(master, judge, 100, kWrites);
  // what still waits is taken up or given up within this: the write the device is busy with,
  // one waiting unsent, and the settling of the one given up
  std::this_thread::sleep_for(kWork + 2 * kRequestTimeout + kScheduling);

  const std::string log = sim->Stdout();
  const auto taken = TakenUpWrites(log);
  std::map<int, int> times;
  double oldest = 0;
  for (const TakenUp& t : taken) {
    const int k = t.address - 100;
    ASSERT_TRUE(k >= 0 && k < kWrites) << t.line;
    const auto age = t.at - master.SentAt(written[static_cast<size_t>(k)].request);
    oldest = std::max(oldest, Ms(age));
    EXPECT_GE(Ms(age), 0) << t.line;
    EXPECT_LE(Ms(age), Ms(kRequestTimeout + kWork + kScheduling)) << "write " << k << " taken up "
                                                                  << Ms(age) << " ms after the master sent it";
    EXPECT_EQ(++times[k], 1) << "write " << k << " taken up again";
  }
  // the device was kept busy all along, not starved
  EXPECT_GE(taken.size(), 4u) << log;
  judge.Take(master.Listen(milliseconds(0), false));
  EXPECT_EQ(judge.Wrong(), "");
  std::cout << taken.size() << " of " << kWrites << " writes taken up, the oldest " << oldest
            << " ms after the master sent it; " << Count(log, "\ndrop conn") << " dropped by the device\n";
}

INSTANTIATE_TEST_SUITE_P(Pacings, SlowDevice, kPacings, PacingName);

class StoppedDevice : public ::testing::TestWithParam<Pacing> {};

// A device stopped (SIGSTOP) for 10 s while the master goes on writing once a second with a
// 1 s time-out; its kernel still accepts connections and takes their bytes meanwhile. Once it
// runs again it takes up at most two of the writes made before it resumed: the one in flight
// on the connection still open and the one waiting behind it. Every earlier one's connection
// was reset, so it drops them. Neither of the two is older than a request can be on an open
// connection: waiting, in flight and settling, Request_Timeout each.
TEST_P(StoppedDevice, TakesUpAtMostTheTwoLatestWritesOnceResumed) {
  constexpr seconds kStopped(10);
  constexpr milliseconds kScheduling(500);
  constexpr int kBefore = 2, kAfter = 4;
  TempDir sims("stopped-sims");
  int port = 0;
  auto sim = StartLoggingSimulator(sims.path(), "sim", {"--one-at-a-time"}, port);
  PtyGateway gateway("stopped-device", GetParam(), {{1, 1, 1, "127.0.0.1", port}});
  LineMaster master(gateway.LineFd());
  Judge judge(master);

  const Bytes first = WriteRegister(1, 99, 1);
  ASSERT_EQ(Frames(master.Send(first)), "");
  ASSERT_EQ(Frames(judge.Take(master.Listen(seconds(2), true), judge.Expect({first}))), "[" + Hex(first) + "]")
      << "the link did not open";

  const int resumeAt = kBefore + static_cast<int>(kStopped / seconds(1));
  Clock::time_point resumed;
  const auto written = WriteOnceASecond(master, judge, 100, resumeAt + kAfter, [&](int k) {
    if (k == kBefore) sim->Signal(SIGSTOP);
    if (k == resumeAt) {
      // before the signal: the device may run on the other core before the signal call returns
      resumed = Clock::now();
      sim->Signal(SIGCONT);
    }
  });
  // anything still waiting is taken up or given up within this
  std::this_thread::sleep_for(3 * kRequestTimeout);

  const std::string log = sim->Stdout();
  int oldTakenUp = 0;
  double oldest = 0;
  for (const TakenUp& t : TakenUpWrites(log)) {
    const int k = t.address - 100;
    if (k < 0 || k >= resumeAt || t.at < resumed) continue;
    ++oldTakenUp;
    const auto age = t.at - master.SentAt(written[static_cast<size_t>(k)].request);
    oldest = std::max(oldest, Ms(age));
    EXPECT_LE(Ms(age), Ms(3 * kRequestTimeout + kScheduling))
        << "write " << k << " taken up " << Ms(age) << " ms after the master sent it";
  }
  EXPECT_LE(oldTakenUp, 2) << log;
  // and the device is served again
  int answered = 0;
  for (int k = resumeAt; k < resumeAt + kAfter; ++k) answered += written[static_cast<size_t>(k)].answered;
  EXPECT_GE(answered, kAfter - 2) << log;
  judge.Take(master.Listen(milliseconds(0), false));
  EXPECT_EQ(judge.Wrong(), "");
  std::cout << oldTakenUp << " writes of the stop taken up once resumed, the oldest " << oldest
            << " ms after the master sent it; " << Count(log, "\ndrop conn") << " dropped by the device\n";
}

INSTANTIATE_TEST_SUITE_P(Pacings, StoppedDevice, kPacings, PacingName);

// ----------------------------------------------------------------------------
// Late replies on a connection without transaction identifiers.

class LateRtuRead : public ::testing::TestWithParam<Pacing> {};

// A device behind a transparent serial server (Protocol=RTU) answers the read of registers
// 0..1 a second late, past Reply_Timeout and Request_Timeout (900 ms each), and 100..101 at
// once. The master reads 0..1 and gets exception 0x0B (or nothing), then reads 100..101 at
// once. Both replies carry the same address, function and byte count, so only the connection
// held until the late reply has come keeps it from passing for the answer to 100..101.
TEST_P(LateRtuRead, AnswerToTheNextReadIsNeverTheLateOne) {
  constexpr int kRounds = 5;
  TempDir sims("late-rtu-sims");
  int port = 0;
  auto sim = StartLoggingSimulator(
      sims.path(), "sim", {"--rtu", "--base", "1000", "--mode", "delay:1000", "--mode-address", "0"}, port);
  PtyGateway gateway("late-rtu", GetParam(), {{1, 1, 1, "127.0.0.1", port}},
                     "Gateway_Exceptions=1\r\n[Dev1]\r\nProtocol=RTU\r\n[other]\r\n");
  LineMaster master(gateway.LineFd());
  Judge judge(master);
  const Bytes slowRead = ReadBlock(1, 3, 0, 2), fastRead = ReadBlock(1, 3, 100, 2);
  const Bytes fastReply = BlockReply(1, 3, 1100, 2);
  const Bytes exception = ExceptionReply(1, 3, kTargetFailed);
  // opens the link
  judge.Take(master.Send(fastRead));
  ASSERT_EQ(Frames(judge.Take(master.Listen(seconds(2), true), judge.Expect({fastReply}))), "[" + Hex(fastReply) + "]");

  int exceptionsInTime = 0;
  std::vector<int> slowReads;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    judge.Take(master.Send(slowRead));
    slowReads.push_back(judge.Expect({exception}));
    exceptionsInTime += !judge.Take(master.Listen(seconds(1), true), slowReads.back()).empty();
    judge.Take(master.Send(fastRead));
    const int fast = judge.Expect({fastReply});
    EXPECT_EQ(Frames(judge.Take(master.Listen(seconds(1), true), fast)), "[" + Hex(fastReply) + "]")
        << gateway.Events();
  }
  judge.Take(master.Listen(milliseconds(1500), false));
  EXPECT_EQ(judge.Wrong(), "") << gateway.Events();
  // Reply_Timeout is as long as Request_Timeout, 900 ms
  for (const auto& answer : judge.Answers()) {
    if (answer.heard.frame == exception) {
      EXPECT_GE(Ms(answer.heard.read.at - master.SentAt(answer.request)), Ms(kRequestTimeout));
    }
  }
  for (int k : slowReads) EXPECT_LE(judge.Count(k), 1) << "request " << k;
  // the device did answer late: the gateway sent every slow read
  EXPECT_EQ(Count(sim->Stdout(), "function 3 address 0 count 2"), static_cast<size_t>(kRounds));
  // Reply_Timeout is 900 ms by default: the exception comes within the master's 1 s
  EXPECT_GE(exceptionsInTime, 1);
}

INSTANTIATE_TEST_SUITE_P(Pacings, LateRtuRead, kPacings, PacingName);

// ----------------------------------------------------------------------------
// A master whose time-out is Reply_Timeout.

struct Link {
  std::string name;
  bool rtu;
};
void PrintTo(const Link& link, std::ostream* out) { *out << link.name; }

class AnswerAtTheTimeOut : public ::testing::TestWithParam<std::tuple<Pacing, Link>> {};

// A device that answers 450 to 550 ms after each request; a master whose time-out equals
// Reply_Timeout (500 ms), writing its requests at the pace of 9600 baud, and sending the next
// either as soon as it gives up or once an answer has come and 300 ms have passed. Each read
// is of a block of its own, by function 3 and 4 in turn, so that every answer tells which
// request it is for. Whatever the master reads answers the request it sent last: the
// device's reply or 0x0B, never both, 0x0B not before Reply_Timeout, and never an answer to
// an earlier request, but for one that crossed the first bytes of the next request on the
// line, written before the gateway could know of it. A request the master waits on after
// its time-out gets its one answer.
TEST_P(AnswerAtTheTimeOut, EveryFrameAnswersTheLastRequest) {
  const auto& [pacing, link] = GetParam();
  constexpr milliseconds kTimeOut(500);
  constexpr milliseconds kPause(300);
  constexpr int kRequests = 40;
  TempDir sims("timeout-sims");
  int port = 0;
  std::vector<std::string> device = {"--base", "1000", "--mode", "delay:450-550"};
  if (link.rtu) device.push_back("--rtu");
  auto sim = StartLoggingSimulator(sims.path(), "sim", device, port);
  PtyGateway gateway("timeout", pacing, {{1, 1, 1, "127.0.0.1", port}},
                     "Gateway_Exceptions=1\r\nReply_Timeout=500\r\nTrace=1\r\n" +
                         std::string(link.rtu ? "[Dev1]\r\nProtocol=RTU\r\n[other]\r\n" : ""));
  LineMaster master(gateway.LineFd());
  Judge judge(master);

  std::mt19937 random(static_cast<unsigned>(5 + 2 * pacing.lowLatency + link.rtu));
  std::vector<int> paused;  // the requests after which the master waited kPause
  for (int k = 0; k < kRequests; ++k) {
    const int function = k % 2 == 0 ? 3 : 4;
    const int first = 2 * k;
    const int value = 1000 + (function == 4 ? 5000 : 0) + first;
    judge.Take(master.Send(ReadBlock(1, function, first, 2)));
    const int request = judge.Expect({BlockReply(1, function, value, 2), ExceptionReply(1, function, kTargetFailed)});
    judge.Take(master.Listen(kTimeOut, true));
    if (random() % 2 == 0) {
      paused.push_back(request);
      // the answer is owed by now; should this loaded machine hold the gateway up, it is
      // waited for a while longer. A second answer would come in the pause after it.
      if (judge.Count(request) == 0) judge.Take(master.Listen(seconds(2), true));
      judge.Take(master.Listen(kPause, false));
    }
  }
  judge.Take(master.Listen(milliseconds(1000), false));

  std::ostringstream wrong, crossings;
  int replies = 0;
  double latestException = 0;
  for (const auto& answer : judge.Answers()) {
    const double after = Ms(answer.heard.read.at - master.SentAt(answer.request));
    if (answer.which == 1) {
      if (after < Ms(kTimeOut)) wrong << "0x0B " << after << " ms after request " << answer.request << "\n";
      latestException = std::max(latestException, after);
    }
    replies += answer.which == 0;
    if (answer.crossed)
      crossings << " " << answer.heard.read.requestBytes << " byte(s) of request " << answer.request + 1 << " out, "
                << Ms(answer.heard.read.at - master.SentAt(answer.request + 1)) << " ms after it began;";
  }
  for (int k = 0; k < kRequests; ++k) {
    const bool pause = std::find(paused.begin(), paused.end(), k) != paused.end();
    if (judge.Count(k) > 1 || (pause && judge.Count(k) != 1))
      wrong << "request " << k << (pause ? ", followed by the pause," : "") << " answered " << judge.Count(k)
            << " times\n";
  }
  EXPECT_EQ(judge.Wrong() + wrong.str(), "") << gateway.Events() << sim->Stdout();
  std::cout << replies << " replies, " << judge.Answers().size() - static_cast<size_t>(replies)
            << " exceptions (the latest " << latestException << " ms after its request began) for " << kRequests
            << " requests; crossing the next request:" << (crossings.str().empty() ? " none" : crossings.str()) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerAtTheTimeOut,
                         ::testing::Combine(kPacings, ::testing::Values(Link{"ModbusTcp", false},
                                                                         Link{"RtuOverTcp", true})),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
