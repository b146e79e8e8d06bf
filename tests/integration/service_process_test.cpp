// The real gateway process: its start courses, logs, stop, and its switches.
#include <gtest/gtest.h>

#include <sys/un.h>

#include <regex>

#include "harness.h"
#include "service/messages.h"

using namespace harness;

namespace {

// The event lines as the Linux event log writes them: UTF-8 on standard error.
const std::string kStartEvent = "<6>Tolvane: Cтарт сервиса \"Quenlith\"\n";
// The leading digit is a syslog priority in the form systemd reads from a service's standard
// error: 3 is an error, 6 is information. Several tests compare these strings with the gateway's
// whole output, so one extra line or a changed byte fails them.
const std::string kIniMissingEvent = "<3>Tolvane: Не найден INI-файл\n";
// Only a prefix: the port's path, a colon and the reason follow, and the tests add those
// themselves.
const std::string kPortErrorEventPrefix = "<3>Tolvane: Ошибка открытия СОМ-порта ";
const std::string kEndEvent = "<3>Tolvane: Сервис завершился, т.к. он некорректно стартовал!\n";

// The text ends with a line break inside [other], so a test can append more keys to that section,
// as the RS-485 test does. An empty `port` still writes the key, with nothing after the equals
// sign. The default device address is only there to fill the configuration: no test here sends a
// request over the line.
std::string IniWithPort(const std::string& port) {
  return "[other]\r\nCOM-Port=" + port + "\r\nIP-addres_default=127.0.0.1\r\nIP_Port_default=1\r\n";
}

// Stands in for systemd's notification socket: collects what the gateway sends to it.
class NotifySocket {
 public:
  // Must be constructed before the gateway is started, since a datagram sent to a path nobody has
  // bound is lost. The path must not exist yet either, or bind fails and the constructor throws.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    // A datagram socket keeps message boundaries, so one recv gives exactly one notification.
    // Close-on-exec keeps the descriptor out of the programs the test starts.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `copy` adds no terminator; the zeroed `address` and the byte left free at the end provide
    // it.
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path.string());
  }
  ~NotifySocket() { close(fd_); }
  std::string Environment() const { return "NOTIFY_SOCKET=" + path_.string(); }
  // Collects messages until one holds `text` or `limit` has passed; whether it came.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The qualification is needed: inside the class the plain name finds this member, not the
    // harness function.
    return harness::WaitFor(
        [&] {
          // Each try empties the socket and then searches everything collected so far, so a
          // message that came before the call counts too. That is why a test may ask for
          // STOPPING=1 after the process has already ended.
          Drain();
          for (const auto& m : messages)
            if (m.find(text) != std::string::npos) return true;
          return false;
        },
        limit);
  }
  // Counts messages that contain `text`, not occurrences: a datagram holding it twice adds 1. It
  // doesn't wait, so a count of 0 means something only once the sender has finished.
  int Count(const std::string& text) {
    Drain();
    int n = 0;
    for (const auto& m : messages) n += m.find(text) != std::string::npos;
    return n;
  }
  // Never cleared, so counts cover the whole life of the socket.
  std::vector<std::string> messages;

 private:
  void Drain() {
    char buffer[4096];
    for (;;) {
      // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop instead of
      // blocking the test.
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return;
      messages.emplace_back(buffer, static_cast<size_t>(n));
    }
  }
  fs::path path_;
  int fd_ = -1;
};

TEST(GatewayProcess, MissingIniLogsAndExitsWithFailure) {
  TempDir dir("noini");
  const auto exe = InstallGatewayCopy(dir.path());
  // started elsewhere: the files still go beside the executable
  Process gateway({exe.string()}, dir.path(), "gw", "/");
  ASSERT_EQ(gateway.Wait(), 1);
  // The start event comes first even when the start fails, so seeing it doesn't prove a good
  // start.
  EXPECT_EQ(gateway.Stderr(), kStartEvent + kIniMissingEvent + kEndEvent);
  const std::string log = ReadFile(dir.path() / "log_service.txt");
  // Group 1 is the optional time and group 2 the message. Each entry must end in \r\n, and the
  // message itself may hold neither character.
  const std::regex line("\\d\\d\\.\\d\\d\\.\\d{4}( \\d\\d:\\d\\d:\\d\\d)? ([^\\r\\n]*)\\r\\n");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    messages.push_back((*it)[2]);
  EXPECT_EQ(messages, (std::vector<std::string>{kIniNotFound, kBadStartEnd}));
  // The process was started in the root directory, so a log opened by a relative name would have
  // landed here.
  EXPECT_FALSE(fs::exists("/log_service.txt"));

  // a second failed start appends
  Process again({exe.string()}, dir.path(), "gw2");
  ASSERT_EQ(again.Wait(), 1);
  // Both runs log the same messages, so appending gives exactly twice the size, while a log opened
  // afresh would stay at the first size.
  EXPECT_EQ(ReadFile(dir.path() / "log_service.txt").size(), log.size() * 2);
}

TEST(GatewayProcess, RunsOnAPseudoTerminalAndStopsOnSigterm) {
  TempDir dir("pty");
  PtyPair pty;
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", IniWithPort(pty.slavePath()));
  Process gateway({exe.string()}, dir.path(), "gw");
  ASSERT_TRUE(gateway.WaitForStderr(kStartEvent));
  // still serving a moment later
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The start event is written before the port is opened, as the RS-485 test's expected output
  // shows. Only being alive after the pause tells that the port was opened and the gateway went
  // on.
  ASSERT_TRUE(gateway.running()) << gateway.Stderr();

  const auto before = Clock::now();
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(std::chrono::seconds(5)), 0);
  // The 5 s above only limits how long the test waits; this tighter bound is the actual demand on
  // a prompt stop.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));  // within a pass or so, generously bounded
  EXPECT_EQ(gateway.Stderr(), kStartEvent);
  // A run without errors leaves no log file behind, unlike the failed start above.
  EXPECT_FALSE(fs::exists(dir.path() / "log_service.txt"));
}

TEST(GatewayProcess, SigintStopsToo) {
  TempDir dir("int");
  PtyPair pty;
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", IniWithPort(pty.slavePath()));
  Process gateway({exe.string()}, dir.path(), "gw");
  ASSERT_TRUE(gateway.WaitForStderr(kStartEvent));
  gateway.Signal(SIGINT);
  EXPECT_EQ(gateway.Wait(std::chrono::seconds(5)), 0);
}

TEST(GatewayProcess, MissingOrBusyPortFailsTheStart) {
  TempDir dir("port");
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", IniWithPort("/dev/quenlith-no-such-port"));
  Process missing({exe.string()}, dir.path(), "missing");
  ASSERT_EQ(missing.Wait(), 1);
  // The path appears twice because the event names the port and the reason that follows names it
  // again.
  EXPECT_NE(missing.Stderr().find(kPortErrorEventPrefix +
                                  "/dev/quenlith-no-such-port: /dev/quenlith-no-such-port: No such file or directory\n"),
            std::string::npos)
      << missing.Stderr();

  // a port another program holds
  PtyPair pty;
  // The holder gets a directory of its own because the configuration is read from beside the
  // executable, and the one in `dir` is rewritten below for the second gateway.
  TempDir first("holder");
  const auto holderExe = InstallGatewayCopy(first.path());
  WriteFile(first.path() / "ostrel.ini", IniWithPort(pty.slavePath()));
  Process holder({holderExe.string()}, first.path(), "holder");
  ASSERT_TRUE(holder.WaitForStderr(kStartEvent));
  // The start event precedes the opening of the port, so the holder needs this moment to take it.
  // Without the pause the second gateway could get there first and start normally.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WriteFile(dir.path() / "ostrel.ini", IniWithPort(pty.slavePath()));
  Process busy({exe.string()}, dir.path(), "busy");
  ASSERT_EQ(busy.Wait(), 1);
  // The match stops before the details of the holder, which vary from run to run.
  EXPECT_NE(busy.Stderr().find(kPortErrorEventPrefix + pty.slavePath() + ": " + pty.slavePath() +
                               " is held by another program: "),
            std::string::npos)
      << busy.Stderr();
  holder.Signal(SIGTERM);
  EXPECT_EQ(holder.Wait(), 0);
}

TEST(GatewayProcess, Rs485ModeThePortRefusesFailsTheStartWithTheReason) {
  TempDir dir("rs485");
  PtyPair pty;
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", IniWithPort(pty.slavePath()) + "RS485=1\r\nRS485_Delay_Before=2\r\n");
  Process gateway({exe.string()}, dir.path(), "gw");
  ASSERT_EQ(gateway.Wait(), 1);
  // A pseudo-terminal has no RS-485 support, so the request fails with ENOTTY, whose text is the
  // reason expected here. The whole output is compared: a refused mode ends the start rather than
  // being passed over.
  EXPECT_EQ(gateway.Stderr(), kStartEvent + kPortErrorEventPrefix + pty.slavePath() +
                                  ": RS-485 mode: Inappropriate ioctl for device\n" + kEndEvent);
}

TEST(GatewayProcess, EmptyPortNameRunsWithoutSerialLine) {
  TempDir dir("noport");
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", IniWithPort(""));
  Process gateway({exe.string()}, dir.path(), "gw");
  ASSERT_TRUE(gateway.WaitForStderr(kStartEvent));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // An empty name is a valid setting and not a port that fails to open: the process must outlive
  // the point where a bad port would have ended it.
  EXPECT_TRUE(gateway.running());
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
  EXPECT_EQ(gateway.Stderr(), kStartEvent);
}

TEST(GatewayProcess, SigusrOneLeavesTheGatewayStoppableBySigterm) {
  TempDir dir("usr1");
  PtyPair pty;
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", IniWithPort(pty.slavePath()));
  Process gateway({exe.string()}, dir.path(), "gw");
  ASSERT_TRUE(gateway.WaitForStderr(kStartEvent));
  for (int i = 0; i < 3; ++i) gateway.Signal(SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The default action of SIGUSR1 is to end the process, so still running shows that the gateway
  // deals with the signal itself.
  ASSERT_TRUE(gateway.running());
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(std::chrono::seconds(5)), 0);
  EXPECT_EQ(gateway.Stderr(), kStartEvent);
}

TEST(GatewayProcess, ReadyOnlyAfterAGoodStartAndKeepAlivesWhileRunning) {
  TempDir dir("notify");
  PtyPair pty;
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", IniWithPort(pty.slavePath()));
  NotifySocket systemd(dir.path() / "notify");
  // a watchdog of 0.4 s asks for a keep-alive at least every 0.1 s
  Process gateway({exe.string()}, dir.path(), "gw", fs::path(), {systemd.Environment(), "WATCHDOG_USEC=400000"});
  ASSERT_TRUE(systemd.WaitFor("READY=1"));
  // Three separate keep-alives show a repeated one; a single message could be sent once at the
  // start.
  ASSERT_TRUE(WaitFor([&] { return systemd.Count("WATCHDOG=1") >= 3; }));
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(std::chrono::seconds(5)), 0);
  // The process is gone by now, but its datagrams stay queued in the socket until they are read.
  EXPECT_TRUE(systemd.WaitFor("STOPPING=1"));
  // Checked last, so it covers the whole run, the stop included.
  EXPECT_EQ(systemd.Count("READY=1"), 1);
}

TEST(GatewayProcess, FailedStartNeverSaysReady) {
  TempDir dir("notready");
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", IniWithPort("/dev/quenlith-no-such-port"));
  NotifySocket systemd(dir.path() / "notify");
  Process gateway({exe.string()}, dir.path(), "gw", fs::path(), {systemd.Environment()});
  ASSERT_EQ(gateway.Wait(), 1);
  // The process has already ended, so this wait also collects everything it sent, and the count of
  // zero below is final.
  EXPECT_TRUE(systemd.WaitFor("STATUS=Stopped, exit code 1"));
  EXPECT_EQ(systemd.Count("READY=1"), 0) << ::testing::PrintToString(systemd.messages);
}

TEST(GatewayProcess, UnknownExecutablePathFailsTheStartInsteadOfUsingTheWorkingDirectory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' run-time needs the /proc this test hides";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir("noexe");
  const auto exe = InstallGatewayCopy(dir.path());
  // a configuration in the working directory that must not be taken
  WriteFile(dir.path() / "ostrel.ini", IniWithPort(""));
  // the process's own /proc entry, where /proc/self/exe lies, hidden under an empty tmpfs;
  // exec keeps the process number, so the gateway finds it hidden too
  Process gateway({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   "mount -t tmpfs none /proc/$$ && exec \"$0\"", exe.string()},
                  dir.path(), "gw", dir.path());
  // Had the configuration in the working directory been taken, its empty port name would have
  // given a running gateway, and this wait would not see exit code 1.
  ASSERT_EQ(gateway.Wait(), 1) << gateway.Stderr();
  EXPECT_EQ(gateway.Stderr(), kStartEvent + kIniMissingEvent + kEndEvent);
  // With its own path unknown the gateway has no directory for the log, so the failure shows on
  // standard error only.
  EXPECT_FALSE(fs::exists(dir.path() / "log_service.txt"));
}

// One run of the executable with its switches. The rows share one unit directory, so each starts
// from the state the row before it left.
struct SwitchCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  // Checked against both the unit file and its link in multi-user.target.wants, which must come
  // and go together.
  bool installedAfter;
};

TEST(GatewayProcess, InstallAndUninstallSwitches) {
  TempDir dir("switch");
  TempDir units("units");
  const auto exe = InstallGatewayCopy(dir.path());
  // Sends the unit files to a temporary directory, so the test leaves the machine's own services
  // alone.
  const std::string env = "QUENLITH_UNIT_DIR=" + units.path().string();
  const std::string notInstalled = "Service \"Tolvane\" is not installed\n";
  // The order matters: the third row finds nothing installed because the second has just removed
  // it. The mixed spellings show that either prefix and any letter case are taken, and the last
  // row that a silent uninstall of nothing still succeeds without output.
  const SwitchCase cases[] = {
      {{"-install"}, 0, "Service installed successfully\n", "", true},
      {{"/UNINSTALL"}, 0, "Service uninstalled successfully\n", "", false},
      {{"/Uninstall"}, 0, notInstalled, "", false},
      {{"-INSTALL", "/silent"}, 0, "", "", true},
      {{"/uninstall", "-SiLeNt"}, 0, "", "", false},
      {{"-uninstall", "-install"}, 0, "Service installed successfully\n", "", true},  // install wins
      {{"-uninstall", "-silent"}, 0, "", "", false},
      {{"-silent", "-uninstall"}, 0, "", "", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process run(argv, dir.path(), "switch", fs::path(), {env});
    EXPECT_EQ(run.Wait(), c.status) << c.args[0];
    EXPECT_EQ(run.Stdout(), c.out) << c.args[0];
    EXPECT_EQ(run.Stderr(), c.err) << c.args[0];
    EXPECT_EQ(fs::exists(units.path() / "Tolvane.service"), c.installedAfter) << c.args[0];
    EXPECT_EQ(fs::is_symlink(units.path() / "multi-user.target.wants" / "Tolvane.service"), c.installedAfter);
  }
  // The table ends with nothing installed, so the unit read below is written by this run.
  Process install({exe.string(), "-install", "-silent"}, dir.path(), "install", fs::path(), {env});
  ASSERT_EQ(install.Wait(), 0);
  const std::string unit = ReadFile(units.path() / "Tolvane.service");
  EXPECT_NE(unit.find("Description=Quenlith\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(exe).string() + "\"\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  // a failed start is tried again every 10 s for as long as it takes
  EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=10s\n"), std::string::npos);
  // An interval of 0 turns off systemd's limit on frequent starts, which could otherwise put an
  // end to the retries.
  EXPECT_NE(unit.find("StartLimitIntervalSec=0\n"), std::string::npos);
  // the sandbox lets it write its two log files beside itself, and nothing else there
  const std::string here = fs::canonical(dir.path()).string();
  EXPECT_NE(unit.find("ReadOnlyPaths=\"" + here + "\"\n"), std::string::npos) << unit;
  // The minus before each path tells systemd to ignore a file that doesn't exist. It is needed
  // because a gateway that has logged nothing has no log file yet.
  EXPECT_NE(unit.find("ReadWritePaths=-\"" + here + "/log_service.txt\" -\"" + here + "/error_mb.log\"\n"),
            std::string::npos)
      << unit;
}

TEST(GatewayProcess, InstancesFromDirectoriesOfTheirOwn) {
  TempDir first("first");
  TempDir second("second");
  TempDir units("units");
  const auto exeA = InstallGatewayCopy(first.path());
  const auto exeB = InstallGatewayCopy(second.path());
  const std::string env = "QUENLITH_UNIT_DIR=" + units.path().string();
  // `args` is taken by value so that the executable can be put in front of it. `out` and `err` are
  // overwritten by each call, so a failure message streaming `err` shows the run just checked.
  auto run = [&](const fs::path& exe, std::vector<std::string> args, std::string& out, std::string& err) {
    args.insert(args.begin(), exe.string());
    Process p(args, exe.parent_path(), "switch", fs::path(), {env});
    const int status = p.Wait();
    out = p.Stdout();
    err = p.Stderr();
    return status;
  };
  std::string out, err;
  ASSERT_EQ(run(exeA, {"-install"}, out, err), 0) << err;
  // Kept as the reference for the later comparisons: nothing done from the second directory may
  // change a byte of it.
  const std::string unitA = ReadFile(units.path() / "Tolvane.service");

  // the plain -install from another directory leaves the first one's unit as it was
  EXPECT_EQ(run(exeB, {"-install"}, out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Service \"Quenlith\" failed to install with error: \"Tolvane.service is installed for " +
                     fs::canonical(exeA).string() +
                     "; uninstall it with that executable, or install this one under a name of its own "
                     "(-install NAME)\"\n");
  EXPECT_EQ(ReadFile(units.path() / "Tolvane.service"), unitA);
  // from its own directory it installs again
  EXPECT_EQ(run(exeA, {"/INSTALL", "/silent"}, out, err), 0) << err;

  EXPECT_EQ(run(exeB, {"-install", "b"}, out, err), 0) << err;
  EXPECT_EQ(out, "Service installed successfully\n");
  const std::string unitB = ReadFile(units.path() / "Tolvane-b.service");
  EXPECT_NE(unitB.find("Description=Quenlith (b)\n"), std::string::npos);
  // A named unit passes its name back to the executable with -instance; the plain unit's command
  // line has no such switch.
  EXPECT_NE(unitB.find("ExecStart=\"" + fs::canonical(exeB).string() + "\" -instance b\n"), std::string::npos);
  EXPECT_NE(unitB.find("ReadOnlyPaths=\"" + fs::canonical(second.path()).string() + "\"\n"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(units.path() / "multi-user.target.wants" / "Tolvane-b.service"));
  // an instance's name is its own: the first directory cannot take it over
  EXPECT_EQ(run(exeA, {"-install", "b"}, out, err), 1);
  EXPECT_NE(err.find("Tolvane-b.service is installed for " + fs::canonical(exeB).string()), std::string::npos);
  // A name with a space is refused with exit code 1, and no unit file is written for it.
  EXPECT_EQ(run(exeB, {"-install", "no good"}, out, err), 1);
  EXPECT_FALSE(fs::exists(units.path() / "Tolvane-no good.service"));

  // uninstalling one leaves the other; the second time it is not installed
  EXPECT_EQ(run(exeB, {"-uninstall", "b"}, out, err), 0) << err;
  EXPECT_EQ(out, "Service uninstalled successfully\n");
  EXPECT_FALSE(fs::exists(units.path() / "Tolvane-b.service"));
  EXPECT_FALSE(fs::is_symlink(units.path() / "multi-user.target.wants" / "Tolvane-b.service"));
  EXPECT_EQ(ReadFile(units.path() / "Tolvane.service"), unitA);
  // Uninstalling what isn't there counts as success, with a message that names the instance's own
  // unit.
  EXPECT_EQ(run(exeB, {"-uninstall", "b"}, out, err), 0) << err;
  EXPECT_EQ(out, "Service \"Tolvane-b\" is not installed\n");
}

}  // namespace
