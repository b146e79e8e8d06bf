// Failing peers and bad input against the real gateway: device simulators that
// misbehave on loopback, a serial line whose far end goes away, a read-only
// home directory, unusable configuration files, a full table of dead devices
// and a stop under load. Every run must end with the exit status of its course,
// 0 after a stop and 1 after a failed start; under AddressSanitizer a leak or a
// memory error would change it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "frames/ostrel_obmen.h"
#include "harness.h"
#include "read_requests.h"

using namespace harness;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The event lines as the Linux event log writes them: UTF-8 on standard error.
const std::string kStartEvent = "<6>Tolvane: Cтарт сервиса \"Quenlith\"\n";
const std::string kPortErrorEvent = "<3>Tolvane: Ошибка открытия СОМ-порта ";
const std::string kPortLostEvent = "<3>Tolvane: Потеряна связь с СОМ-портом ";
const std::string kPortRestoredEvent = "<6>Tolvane: Восстановлена связь с СОМ-портом ";

// The events of a run whose line went away for good: the start and one loss. The
// terminal's number may be handed to another program's new terminal meanwhile (tests
// run side by side), and then the gateway rightly opens that path again, and loses it
// again when that program is done: each reopening and each loss is told once, in turn.
void ExpectLostOnce(const std::string& events, const std::string& path) {
  const std::string lost = kPortLostEvent + path + "\n";
  const std::string restored = kPortRestoredEvent + path + "\n";
  // the start, the loss, then reopenings and losses taking turns
  std::string expected = kStartEvent + lost;
  for (bool next = true; expected.size() < events.size(); next = !next) expected += next ? restored : lost;
  EXPECT_EQ(events, expected);
}
const std::string kEndEvent = "<3>Tolvane: Сервис завершился, т.к. он некорректно стартовал!\n";

// An error raised by a link socket while its notification was delivered: it is
// written under the executable's file name.
std::string SocketEvent(int code) {
  return "<3>quenlith: Asynchronous socket error " + std::to_string(code) + "\n";
}

constexpr int kRefused = 111;  // ECONNREFUSED
constexpr int kReset = 104;    // ECONNRESET



// The transaction identifiers of the requests a logging simulator has read.
std::vector<int> LoggedTransactionIds(const std::string& log) {
  std::vector<int> ids;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(" tid ");
    if (line.rfind("request ", 0) == 0 && at != std::string::npos) ids.push_back(std::stoi(line.substr(at + 5)));
  }
  return ids;
}

// A copy of the gateway in its own directory, its serial line a pseudo-terminal whose master
// end the test holds, reached through a link of the test's own: once the line is closed, the
// gateway's attempts to reopen it find nothing there, never a terminal another test has been
// given the freed number of.
class GatewayRun {
 public:
  explicit GatewayRun(const std::string& tag)
      : dir_(tag), exe_(InstallGatewayCopy(dir_.path())), link_(dir_.path() / "ttyLine") {
    fs::create_symlink(line_.slavePath(), link_);
  }
  GatewayRun(const std::string& tag, const std::vector<DeviceEntry>& devices) : GatewayRun(tag) {
    Configure(GatewayIni(linePath(), devices));
    Start();
  }
  ~GatewayRun() {
    if (process_) {
      process_->Signal(SIGTERM);
      process_->Wait();
    }
  }

  void Configure(const std::string& ini) { WriteFile(dir_.path() / "ostrel.ini", ini); }
  // Starts the copy, behind `prefix` when given, and waits for its start message.
  void Start(const std::vector<std::string>& prefix = {}, milliseconds limit = seconds(20)) {
    std::vector<std::string> argv = prefix;
    argv.push_back(exe_.string());
    Run(argv, limit);
  }
  // Runs `argv`, which ends by executing the copy, and waits for its start message.
  void Run(const std::vector<std::string>& argv, milliseconds limit = seconds(20)) {
    process_ = std::make_unique<Process>(argv, dir_.path(), "gateway");
    if (!process_->WaitForStderr(kStartEvent, limit))
      throw std::runtime_error("gateway did not start: " + process_->Stderr());
  }

  // Writes `frame` as the master and returns what comes back within `limit`,
  // stopping once `want` bytes are there. Bytes that were already waiting are
  // set aside as stray.
  Bytes Ask(const Bytes& frame, size_t want = 7, milliseconds limit = seconds(3)) {
    stray_ += Drain();
    line_.Write(frame);
    return line_.Read(want, limit);
  }
  void Send(const Bytes& frame) { line_.Write(frame); }
  // Everything the gateway wrote that no Ask was waiting for.
  Bytes Stray() { return stray_ + Drain(); }
  void CloseLine() {
    fs::remove(link_);
    line_.CloseMaster();
  }

  // SIGTERM, then the exit status; -1 when it does not end within a generous bound.
  int Stop() {
    process_->Signal(SIGTERM);
    return process_->Wait(seconds(15));
  }
  std::string Events() const { return process_->Stderr(); }
  Process& process() { return *process_; }
  const fs::path& dir() const { return dir_.path(); }
  std::string linePath() const { return link_.string(); }

 private:
  Bytes Drain() {
    Bytes got;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(line_.master(), buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  TempDir dir_;
  fs::path exe_;
  PtyPair line_;
  fs::path link_;
  std::unique_ptr<Process> process_;
  Bytes stray_;
};

// CPU seconds `pid` uses over `span`.
double CpuOver(pid_t pid, milliseconds span) {
  const double before = ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(span);
  return ProcessCpuSeconds(pid) - before;
}

// ----------------------------------------------------------------------------
// One faulty device beside a good one.

struct FaultCase {
  std::string name;
  std::string mode;           // the simulator's --mode
  int eventCode;              // the one socket error event expected; 0: none
};

class DeviceFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DeviceFault, LosesOnlyThatDeviceAndTheOthersAreStillServed) {
  const FaultCase& c = GetParam();
  TempDir sims("fault-sims");
  int goodPort = 0, badPort = 0;
  auto good = StartSimulator(sims.path(), "good", {"--base", "1000"}, goodPort);
  auto bad = StartSimulator(sims.path(), "bad", {"--base", "2000", "--mode", c.mode}, badPort);
  GatewayRun gateway("fault", {{1, 1, 1, "127.0.0.1", goodPort}, {2, 2, 1, "127.0.0.1", badPort}});

  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(1, 3))), Hex(ReadReply(1, 1003)));
  const Bytes first = gateway.Ask(ReadRequest(2, 4), 7, seconds(1));
  EXPECT_EQ(Hex(first), "");
  if (c.eventCode) {
    EXPECT_TRUE(gateway.process().WaitForStderr(SocketEvent(c.eventCode))) << gateway.Events();
  }

  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(1, 6))), Hex(ReadReply(1, 1006)));
  // the next request to the device goes unanswered as well: it waits for the
  // retry interval, is lost on a dead connection, or meets the same fault
  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(2, 5), 7, seconds(1))), "");
  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(1, 9))), Hex(ReadReply(1, 1009)));
  EXPECT_EQ(Hex(gateway.Stray()), "");

  EXPECT_EQ(gateway.Stop(), 0);
  EXPECT_EQ(gateway.Events(), kStartEvent + (c.eventCode ? SocketEvent(c.eventCode) : ""));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceFault,
    ::testing::Values(FaultCase{"Refuses", "refuse", kRefused},
                      FaultCase{"ResetsInTheMiddleOfAReply", "reset-mid-reply", kReset},
                      FaultCase{"SendsGarbage", "garbage", 0},
                      FaultCase{"AnnouncesOneByteMoreThanItSends", "malformed", 0},
                      FaultCase{"SendsAnOversizedFrame", "oversized", 0}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A device that answers after the master has given up: its reply carries the
// old transaction identifier and must not pass for the answer to the next request.
TEST(DeviceFaults, LateReplyIsNotTakenForTheNextAnswer) {
  TempDir sims("late-sims");
  int goodPort = 0, slowPort = 0;
  auto good = StartSimulator(sims.path(), "good", {"--base", "1000"}, goodPort);
  auto slow = StartLoggingSimulator(sims.path(), "slow", {"--base", "3000", "--mode", "delay:700"}, slowPort);
  GatewayRun gateway("late", {{1, 1, 1, "127.0.0.1", goodPort}, {3, 3, 1, "127.0.0.1", slowPort}});

  // the master times out after 300 ms and asks for another register
  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(3, 0), 7, milliseconds(300))), "");
  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(3, 5), 7, seconds(5))), Hex(ReadReply(3, 3005)));
  // and the late answer to register 0 does not turn up afterwards either
  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(1, 2))), Hex(ReadReply(1, 1002)));
  EXPECT_EQ(Hex(gateway.Stray()), "");

  // both requests did reach the device, under different transaction identifiers
  std::vector<int> ids;
  WaitFor([&] { return (ids = LoggedTransactionIds(slow->Stdout())).size() >= 2; });
  ASSERT_EQ(ids.size(), 2u) << slow->Stdout();
  EXPECT_NE(ids[0] & 0xFF, ids[1] & 0xFF);

  EXPECT_EQ(gateway.Stop(), 0);
  EXPECT_EQ(gateway.Events(), kStartEvent);
}

// ----------------------------------------------------------------------------
// The serial line.

TEST(SerialFault, PtyMasterClosedIsReportedOnceAndLeavesTheServiceRunningAndStoppable) {
  TempDir sims("farend-sims");
  int port = 0;
  auto sim = StartSimulator(sims.path(), "sim", {"--base", "1000"}, port);
  GatewayRun gateway("farend", {{1, 1, 1, "127.0.0.1", port}});
  ASSERT_EQ(Hex(gateway.Ask(ReadRequest(1, 0))), Hex(ReadReply(1, 1000)));

  gateway.CloseLine();
  const std::string lost = kPortLostEvent + gateway.linePath() + "\n";
  EXPECT_TRUE(gateway.process().WaitForStderr(lost)) << gateway.Events();
  // neither the dead line nor the tries to open it again keep it busy: a generous bound, not a timing
  const double cpu = CpuOver(gateway.process().pid(), seconds(6));
  EXPECT_LT(cpu, 3.0) << "CPU seconds over 6 s after the line went away";
  EXPECT_TRUE(gateway.process().running());

  EXPECT_EQ(gateway.Stop(), 0);
  ExpectLostOnce(gateway.Events(), gateway.linePath());
}

// The same with socat's pair of pseudo-terminals: socat ends, and with it the
// terminal the gateway holds loses its far end.
TEST(SerialFault, SocatEndingIsReportedOnceAndLeavesTheServiceRunningAndStoppable) {
  TempDir sims("socat-end-sims");
  int port = 0;
  auto sim = StartSimulator(sims.path(), "sim", {"--base", "1000"}, port);
  TempDir dir("socat-end");
  auto line = std::make_unique<SocatPair>(dir.path());
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", GatewayIni(line->gatewayPath(), {{1, 1, 1, "127.0.0.1", port}}));
  Process gateway({exe.string()}, dir.path(), "gateway");
  ASSERT_TRUE(gateway.WaitForStderr(kStartEvent, seconds(20)));
  {
    const int master = open(line->masterPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    const Bytes request = ReadRequest(1, 0);
    ASSERT_EQ(::write(master, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes got;
    WaitFor([&] {
      char buf[64];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.size() >= 7;
    });
    close(master);
    EXPECT_EQ(Hex(got), Hex(ReadReply(1, 1000)));
  }

  const std::string path = line->gatewayPath();
  const std::string lost = kPortLostEvent + path + "\n";
  line.reset();  // socat is killed
  EXPECT_TRUE(gateway.WaitForStderr(lost)) << gateway.Stderr();
  const double cpu = CpuOver(gateway.pid(), seconds(6));
  EXPECT_LT(cpu, 3.0) << "CPU seconds over 6 s after the line went away";
  EXPECT_TRUE(gateway.running());

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(seconds(15)), 0);
  ExpectLostOnce(gateway.Stderr(), path);
}

// ----------------------------------------------------------------------------
// A home directory the gateway cannot write to.

// A command that runs the gateway copy in `dir` with `dir` read-only, or nothing
// when this machine allows no such run. As root a plain chmod would not stop the
// writes: a read-only bind mount in a private mount namespace does, and failing
// that an unprivileged user over a directory it does not own.
std::vector<std::string> ReadOnlyRun(const fs::path& dir, std::string& how) {
  const std::string mount = "mount --bind -o ro \"$1\" \"$1\" && ";
  TempDir scratch("ro-probe");
  Process probe({"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount + "! touch \"$1/probe\" 2>/dev/null", "sh",
                 dir.string()},
                scratch.path(), "probe");
  if (probe.Wait() == 0 && !fs::exists(dir / "probe")) {
    how = "read-only bind mount";
    return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount + "exec \"$1/quenlith\"", "sh", dir.string()};
  }
  std::error_code ignored;
  fs::remove(dir / "probe", ignored);
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  // others may enter and read, not write
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> check = asNobody;
  check.insert(check.end(), {"/bin/sh", "-c", "! touch \"$1/probe\" 2>/dev/null && test -x \"$1/quenlith\"",
                             "sh", dir.string()});
  Process other(check, scratch.path(), "other");
  if (other.Wait() == 0 && !fs::exists(dir / "probe")) {
    how = "unprivileged user";
    std::vector<std::string> run = asNobody;
    run.push_back((dir / "quenlith").string());
    return run;
  }
  return {};
}

TEST(ReadOnlyHome, EventsAreStillWrittenAndLogLinesLost) {
  TempDir outputs("ro-out");
  TempDir home("ro-home");
  const auto exe = InstallGatewayCopy(home.path());
  WriteFile(home.path() / "ostrel.ini", "[other]\r\nCOM-Port=/dev/quenlith-no-such-port\r\nIP-addres_default=\r\n");
  std::string how;
  const auto prefix = ReadOnlyRun(home.path(), how);
  if (prefix.empty()) GTEST_SKIP() << "neither a private read-only bind mount nor an unprivileged user works here";

  // a failed start: each report is an event and, where it can be written, a log line
  Process failed(prefix, outputs.path(), "failed");
  EXPECT_EQ(failed.Wait(seconds(15)), 1) << how;
  EXPECT_EQ(failed.Stderr(), kStartEvent + kPortErrorEvent +
                                 "/dev/quenlith-no-such-port: /dev/quenlith-no-such-port: No such file or directory\n" +
                                 kEndEvent)
      << how;
  EXPECT_FALSE(fs::exists(home.path() / "log_service.txt")) << how;
  EXPECT_FALSE(fs::exists(home.path() / "error_mb.log")) << how;
  // the same start with the directory writable does leave the lines
  Process writable({exe.string()}, outputs.path(), "writable");
  EXPECT_EQ(writable.Wait(seconds(15)), 1);
  EXPECT_EQ(Count(ReadFile(home.path() / "log_service.txt"), "\r\n"), 2u);
}

TEST(ReadOnlyHome, ServesNormally) {
  TempDir sims("ro-sims");
  int port = 0;
  auto sim = StartSimulator(sims.path(), "sim", {"--base", "1000"}, port);
  GatewayRun gateway("ro-serve");
  gateway.Configure(GatewayIni(gateway.linePath(), {{1, 1, 1, "127.0.0.1", port}}));
  std::string how;
  const auto argv = ReadOnlyRun(gateway.dir(), how);
  if (argv.empty()) GTEST_SKIP() << "neither a private read-only bind mount nor an unprivileged user works here";
  // an unprivileged user needs the serial line too
  fs::permissions(gateway.linePath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::group_write | fs::perms::others_read |
                                          fs::perms::others_write);
  gateway.Run(argv);
  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(1, 4))), Hex(ReadReply(1, 1004))) << how;
  EXPECT_EQ(gateway.Stop(), 0) << how;
  EXPECT_EQ(gateway.Events(), kStartEvent) << how;
  EXPECT_FALSE(fs::exists(gateway.dir() / "log_service.txt"));
}

// ----------------------------------------------------------------------------
// Configuration files that make no sense.

// A prefix that cuts the gateway off every network but its own loopback, where
// the machine allows it: a file of random bytes leaves the built-in default
// device in place, which must never be contacted from a test.
std::vector<std::string> PrivateNetwork(const fs::path& scratch) {
  Process probe({"/usr/bin/unshare", "-n", "/bin/true"}, scratch, "netns-probe");
  if (probe.Wait() == 0) return {"/usr/bin/unshare", "-n"};
  return {};
}

TEST(BadConfiguration, RandomBytesStartOrFailWithTheDesignedMessages) {
  for (const auto& [seed, size] : {std::pair<unsigned, size_t>{1, 4096}, {2, 10u << 20}}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(size) + " bytes");
    TempDir dir("rnd-ini");
    const auto exe = InstallGatewayCopy(dir.path());
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (auto& c : text) c = static_cast<char>(random());
    WriteFile(dir.path() / "ostrel.ini", text);
    std::vector<std::string> argv = PrivateNetwork(dir.path());
    argv.push_back(exe.string());
    Process gateway(argv, dir.path(), "gateway");
    ASSERT_TRUE(gateway.WaitForStderr(kStartEvent, seconds(20))) << gateway.Stderr();
    // nothing in the file is a setting, so the built-in port "COM7" is used:
    // where it cannot be opened the start fails, otherwise the service runs
    const int status = gateway.Wait(seconds(5));
    if (status == -1) {
      EXPECT_EQ(gateway.Stderr(), kStartEvent);
      gateway.Signal(SIGTERM);
      EXPECT_EQ(gateway.Wait(seconds(15)), 0);
    } else {
      EXPECT_EQ(status, 1);
      // the reason after the name is this machine's
      const std::string events = gateway.Stderr();
      EXPECT_EQ(events.rfind(kStartEvent + kPortErrorEvent + "COM7: ", 0), 0u) << events;
      EXPECT_TRUE(events.ends_with("\n" + kEndEvent)) << events;
      EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 3) << events;
    }
  }
}

TEST(BadConfiguration, TenMegabyteFileIsReadToItsEnd) {
  TempDir sims("big-sims");
  int port = 0;
  auto sim = StartSimulator(sims.path(), "sim", {"--base", "1000"}, port);
  GatewayRun gateway("big-ini");
  std::string ini = "[other]\r\nCOM-Port=" + gateway.linePath() + "\r\nBaudRate=115200\r\nIP-addres_default=\r\n";
  // junk sections and keys, one value of 3 MB, and the only device at the very end
  std::mt19937 random(7);
  ini += "[Long]\r\nValue=" + std::string(3u << 20, 'x') + "\r\n";
  for (int section = 0; ini.size() < (10u << 20); ++section) {
    ini += "[Junk" + std::to_string(section) + "]\r\n";
    for (int key = 0; key < 100; ++key) {
      ini += "Key" + std::to_string(key) + "=";
      for (int i = 0; i < 80; ++i) ini += static_cast<char>('!' + random() % 90);
      ini += "\r\n";
    }
  }
  ini += "[Dev1]\r\nAddr_Modbus_COM_Port=1\r\nModbus_addres_TCP_DEV=1\r\nIP-addres=127.0.0.1\r\nTCP-Port=" +
         std::to_string(port) + "\r\n";
  gateway.Configure(ini);
  ASSERT_GE(fs::file_size(gateway.dir() / "ostrel.ini"), 10u << 20);
  gateway.Start({}, seconds(60));
  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(1, 7))), Hex(ReadReply(1, 1007)));
  EXPECT_EQ(gateway.Stop(), 0);
  EXPECT_EQ(gateway.Events(), kStartEvent);
}

// ----------------------------------------------------------------------------
// Scale and stop.

TEST(ManyDevices, AllUnreachableFailOnceEachWithoutABusyLoop) {
  TempDir sims("many-sims");
  int port = 0;
  auto sim = StartSimulator(sims.path(), "sim", {"--base", "1000"}, port);
  const int dead = ClosedLoopbackPort();
  std::vector<DeviceEntry> devices = {{0, 0, 1, "127.0.0.1", port}};
  for (int i = 1; i <= kLastDevice; ++i)
    devices.push_back({i, i, 1, "127.0.0." + std::to_string(1 + i % 4), dead});
  GatewayRun gateway("many", devices);

  // one request per device, each sent once the previous one has met its refusal,
  // so that no two frames share a receive notification
  for (int i = 1; i <= kLastDevice; ++i) {
    gateway.Send(ReadRequest(i, 0));
    ASSERT_TRUE(WaitFor([&] { return Count(gateway.Events(), SocketEvent(kRefused)) >= static_cast<size_t>(i); },
                        seconds(5)))
        << "device " << i;
  }
  // every request waits for the retry interval: the gateway idles meanwhile
  const double cpu = CpuOver(gateway.process().pid(), seconds(3));
  EXPECT_LT(cpu, 1.5) << "CPU seconds over 3 s with 247 requests waiting";
  EXPECT_EQ(Count(gateway.Events(), SocketEvent(kRefused)), 247u);

  // the default device is still served, and a dead device's next request only takes the
  // waiting one's place: no new attempt
  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(250, 1), 7, seconds(10))), Hex(ReadReply(250, 1001)));
  EXPECT_EQ(Hex(gateway.Ask(ReadRequest(7, 0), 7, milliseconds(500))), "");
  EXPECT_EQ(Hex(gateway.Stray()), "");

  EXPECT_EQ(gateway.Stop(), 0);
  std::string expected = kStartEvent;
  for (int i = 0; i < kLastDevice; ++i) expected += SocketEvent(kRefused);
  EXPECT_EQ(gateway.Events(), expected);
}

TEST(StopRequest, InTheMiddleOfHeavyTrafficEndsCleanly) {
  TempDir sims("stop-sims");
  std::vector<std::unique_ptr<Process>> devices;
  std::vector<DeviceEntry> entries;
  for (int i = 1; i <= 3; ++i) {
    int port = 0;
    devices.push_back(StartSimulator(sims.path(), "sim" + std::to_string(i), {"--base", "1000"}, port));
    entries.push_back({i, i, 1, "127.0.0.1", port});
  }
  TempDir dir("stop");
  SocatPair line(dir.path());
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", GatewayIni(line.gatewayPath(), entries));
  Process gateway({exe.string()}, dir.path(), "gateway");
  ASSERT_TRUE(gateway.WaitForStderr(kStartEvent, seconds(20)));

  // back to back, no pause between transactions
  Process master({BuildDir() + "/mbmaster", "--device", line.masterPath(), "--baud", "115200", "--rotate",
                  "1,2,3", "--count", "10", "--expect-base", "1000", "--polls", "0", "--interval", "0",
                  "--timeout", "1000"},
                 sims.path(), "master");
  ASSERT_TRUE(WaitFor([&] { return Count(master.Stdout(), " ok values") >= 60; }, seconds(30)))
      << master.Stdout() << master.Stderr();

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(seconds(15)), 0);
  EXPECT_EQ(gateway.Stderr(), kStartEvent);
  master.Signal(SIGTERM);
  master.Wait();
  // until the stop, every transaction was answered with the right values
  const std::string log = master.Stdout();
  EXPECT_EQ(Count(log, "wrong values"), 0u) << log;
}

}  // namespace
