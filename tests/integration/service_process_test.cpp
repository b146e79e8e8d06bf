// The real gateway process: its start courses, logs, stop, and its switches.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "service/messages.h"

using namespace harness;

namespace {

// The event lines as the Linux event log writes them: UTF-8 on standard error.
const std::string kStartEvent = "<6>Tolvane: Cтарт сервиса \"Quenlith\"\n";
const std::string kIniMissingEvent = "<3>Tolvane: Не найден INI-файл\n";
const std::string kPortErrorEventPrefix = "<3>Tolvane: Ошибка открытия СОМ-порта ";
const std::string kEndEvent = "<3>Tolvane: Сервис завершился, т.к. он некорректно стартовал!\n";

std::string IniWithPort(const std::string& port) {
  return "[other]\r\nCOM-Port=" + port + "\r\nIP-addres_default=127.0.0.1\r\nIP_Port_default=1\r\n";
}

TEST(GatewayProcess, MissingIniLogsAndExitsWithFailure) {
  TempDir dir("noini");
  const auto exe = InstallGatewayCopy(dir.path());
  // started elsewhere: the files still go beside the executable
  Process gateway({exe.string()}, dir.path(), "gw", "/");
  ASSERT_EQ(gateway.Wait(), 1);
  EXPECT_EQ(gateway.Stderr(), kStartEvent + kIniMissingEvent + kEndEvent);
  const std::string log = ReadFile(dir.path() / "log_service.txt");
  const std::regex line("\\d\\d\\.\\d\\d\\.\\d{4}( \\d\\d:\\d\\d:\\d\\d)? ([^\\r\\n]*)\\r\\n");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    messages.push_back((*it)[2]);
  EXPECT_EQ(messages, (std::vector<std::string>{kIniNotFound, kBadStartEnd}));
  EXPECT_FALSE(fs::exists("/log_service.txt"));

  // a second failed start appends
  Process again({exe.string()}, dir.path(), "gw2");
  ASSERT_EQ(again.Wait(), 1);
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
  ASSERT_TRUE(gateway.running()) << gateway.Stderr();

  const auto before = Clock::now();
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(std::chrono::seconds(5)), 0);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));  // within a pass or so, generously bounded
  EXPECT_EQ(gateway.Stderr(), kStartEvent);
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
  EXPECT_NE(missing.Stderr().find(kPortErrorEventPrefix + "/dev/quenlith-no-such-port\n"), std::string::npos)
      << missing.Stderr();

  // a port another program holds
  PtyPair pty;
  TempDir first("holder");
  const auto holderExe = InstallGatewayCopy(first.path());
  WriteFile(first.path() / "ostrel.ini", IniWithPort(pty.slavePath()));
  Process holder({holderExe.string()}, first.path(), "holder");
  ASSERT_TRUE(holder.WaitForStderr(kStartEvent));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WriteFile(dir.path() / "ostrel.ini", IniWithPort(pty.slavePath()));
  Process busy({exe.string()}, dir.path(), "busy");
  ASSERT_EQ(busy.Wait(), 1);
  EXPECT_NE(busy.Stderr().find(kPortErrorEventPrefix + pty.slavePath() + "\n"), std::string::npos)
      << busy.Stderr();
  holder.Signal(SIGTERM);
  EXPECT_EQ(holder.Wait(), 0);
}

TEST(GatewayProcess, EmptyPortNameRunsWithoutSerialLine) {
  TempDir dir("noport");
  const auto exe = InstallGatewayCopy(dir.path());
  WriteFile(dir.path() / "ostrel.ini", IniWithPort(""));
  Process gateway({exe.string()}, dir.path(), "gw");
  ASSERT_TRUE(gateway.WaitForStderr(kStartEvent));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(gateway.running());
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
  EXPECT_EQ(gateway.Stderr(), kStartEvent);
}

struct SwitchCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  bool installedAfter;
};

TEST(GatewayProcess, InstallAndUninstallSwitches) {
  TempDir dir("switch");
  TempDir units("units");
  const auto exe = InstallGatewayCopy(dir.path());
  const std::string env = "QUENLITH_UNIT_DIR=" + units.path().string();
  const std::string failUninstall =
      "Service \"Quenlith\" failed to uninstall with error: \"No such file or directory\"\n";
  const SwitchCase cases[] = {
      {{"-install"}, 0, "Service installed successfully\n", "", true},
      {{"/UNINSTALL"}, 0, "Service uninstalled successfully\n", "", false},
      {{"/Uninstall"}, 1, "", failUninstall, false},
      {{"-INSTALL", "/silent"}, 0, "", "", true},
      {{"/uninstall", "-SiLeNt"}, 0, "", "", false},
      {{"-uninstall", "-install"}, 0, "Service installed successfully\n", "", true},  // install wins
      {{"-uninstall", "-silent"}, 0, "", "", false},
      {{"-silent", "-uninstall"}, 1, "", failUninstall, false},  // failures are always shown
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
  Process install({exe.string(), "-install", "-silent"}, dir.path(), "install", fs::path(), {env});
  ASSERT_EQ(install.Wait(), 0);
  const std::string unit = ReadFile(units.path() / "Tolvane.service");
  EXPECT_NE(unit.find("Description=Quenlith\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(exe).string() + "\"\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
}

}  // namespace
