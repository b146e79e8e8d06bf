// The Windows face of the service: the status reports the service manager
// receives, the switches and their message boxes, and the registration in the
// service manager of the Wine prefix the tests run in.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win32/win32_host.h"
#include "service/exe_location.h"
#include "service/mb_ostrel.h"
#include "service/messages.h"
#include "tables/arrays_vars.h"

namespace {

// Every status report as the service manager would receive it.
struct RecordedStatuses {
  std::vector<SERVICE_STATUS> reports;
  bool fail = false;
  Win32ServiceHost::Sender Sender() {
    return [this](const SERVICE_STATUS& status) {
      if (fail) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      reports.push_back(status);
      return true;
    };
  }
};

TEST(ServiceStatus, CarriesTheRegistrationSettingsAndTheState) {
  struct Case {
    ServiceState state;
    uint32_t accepted;
    uint32_t exitCode;
    DWORD win32State;
    DWORD win32ExitCode;
    DWORD specificExitCode;
  };
  const Case cases[] = {
      {ServiceState::StartPending, 0, 0, SERVICE_START_PENDING, NO_ERROR, 0},
      {ServiceState::Running, kAcceptStopAndShutdown, 0, SERVICE_RUNNING, NO_ERROR, 0},
      {ServiceState::StopPending, kAcceptStopAndShutdown, 0, SERVICE_STOP_PENDING, NO_ERROR, 0},
      {ServiceState::Stopped, kAcceptStopAndShutdown, 0, SERVICE_STOPPED, NO_ERROR, 0},
      // a failed start: the service manager learns that the service ended with its own error code
      {ServiceState::Stopped, kAcceptStopAndShutdown, 1, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const SERVICE_STATUS s = MakeServiceStatus(c.state, c.accepted, kWaitHintMs, c.exitCode, 7);
    EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(s.dwCurrentState, c.win32State);
    EXPECT_EQ(s.dwControlsAccepted, c.accepted);
    EXPECT_EQ(s.dwWaitHint, 5000u);
    EXPECT_EQ(s.dwWin32ExitCode, c.win32ExitCode);
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.specificExitCode);
  }
  // the accepted controls are exactly stop and shutdown, never pause and continue
  EXPECT_EQ(kAcceptStopAndShutdown, static_cast<uint32_t>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(kControlStop, static_cast<uint32_t>(SERVICE_CONTROL_STOP));
  EXPECT_EQ(kControlShutdown, static_cast<uint32_t>(SERVICE_CONTROL_SHUTDOWN));
  EXPECT_EQ(kControlInterrogate, static_cast<uint32_t>(SERVICE_CONTROL_INTERROGATE));
}

TEST(ServiceStatus, PendingStatesAdvanceTheirCheckPointAndStoppedWaitsForTheServiceThread) {
  RecordedStatuses seen;
  Win32ServiceHost host(seen.Sender());
  host.SetStatus(ServiceState::StartPending, 0, kWaitHintMs, 0);
  host.SetStatus(ServiceState::StartPending, 0, kWaitHintMs, 0);
  host.SetStatus(ServiceState::Running, kAcceptStopAndShutdown, kWaitHintMs, 0);
  host.SetStatus(ServiceState::StopPending, kAcceptStopAndShutdown, kWaitHintMs, 0);
  host.SetStatus(ServiceState::Stopped, kAcceptStopAndShutdown, kWaitHintMs, 1);
  ASSERT_EQ(seen.reports.size(), 4u);  // "stopped" is held back
  EXPECT_EQ(seen.reports[0].dwCheckPoint, 1u);
  EXPECT_EQ(seen.reports[1].dwCheckPoint, 2u);
  EXPECT_EQ(seen.reports[2].dwCheckPoint, 0u);
  EXPECT_EQ(seen.reports[3].dwCheckPoint, 1u);
  host.ReportStopped();
  ASSERT_EQ(seen.reports.size(), 5u);
  EXPECT_EQ(seen.reports[4].dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(seen.reports[4].dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(seen.reports[4].dwServiceSpecificExitCode, 1u);
}

TEST(ServiceStatus, AFailedReportRaisesTheSystemsText) {
  RecordedStatuses seen;
  seen.fail = true;
  Win32ServiceHost host(seen.Sender());
  try {
    host.SetStatus(ServiceState::Running, kAcceptStopAndShutdown, kWaitHintMs, 0);
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), SystemErrorText(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

// A serial port that cannot be opened, and sockets that are never needed then.
class UnopenablePort : public TComPort {
 public:
  void Open() override { throw std::runtime_error("no such port"); }
  std::string Read(int) override { return std::string(); }
  int Write(const std::string&) override { return 0; }
  void Close() override {}
  bool Connected() const override { return false; }
};
class NoSockets : public SocketFactory {
 public:
  std::unique_ptr<TClientSocket> Create() override { throw std::runtime_error("not expected"); }
  void DeliverPending(const std::function<void(const std::exception&)>&) override {}
};

class RecordingEventLog : public EventLog {
 public:
  void Write(const std::string& source, EventType type, const std::string& text) override {
    events.push_back(source + "|" + std::to_string(static_cast<int>(type)) + "|" + text);
  }
  std::vector<std::string> events;
};

TEST(ServiceStatus, AFailedStartIsSeenAsStartedAndThenStoppedWithTheServicesOwnError) {
  char dir[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  const std::string home = std::string(dir) + "quenlith-failed-start-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(home.c_str(), nullptr));
  SetExecutableLocation(home, "quenlith.exe");
  const std::string ini = home + "\\ostrel.ini";
  {
    FILE* f = std::fopen(ini.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("[other]\r\nCOM-Port=COM199\r\nIP-addres_default=127.0.0.1\r\n", f);
    std::fclose(f);
  }
  RecordingEventLog log;
  SetEventLog(&log);
  RecordedStatuses seen;
  Win32ServiceHost host(seen.Sender());
  UnopenablePort port;
  NoSockets sockets;
  ResetTables();
  {
    TTolvane module(host, port, sockets);
    module.Run();
    host.ReportStopped();
  }
  SetEventLog(nullptr);
  SetExecutableLocation("", "");
  DeleteFileA(ini.c_str());
  DeleteFileA((home + "\\log_service.txt").c_str());
  RemoveDirectoryA(home.c_str());

  std::vector<DWORD> states;
  for (const SERVICE_STATUS& s : seen.reports) states.push_back(s.dwCurrentState);
  const std::vector<DWORD> expected = {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED};
  EXPECT_EQ(states, expected);
  EXPECT_EQ(seen.reports.back().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_NE(seen.reports.back().dwServiceSpecificExitCode, 0u);
  // the same reports as any failed start: start, the port, the end
  ASSERT_EQ(log.events.size(), 3u);
  EXPECT_EQ(log.events[1], std::string("Tolvane|1|") + kComPortError + "COM199: no such port");
  EXPECT_EQ(log.events[2], std::string("Tolvane|1|") + kBadStartEnd);
}

// The service manager as the switches see it, recording what it was asked.
class FakeRegistry : public ServiceRegistry {
 public:
  void Install(const std::string& command) override {
    calls.push_back("install " + command);
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  void Uninstall() override {
    calls.push_back("uninstall");
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  std::vector<std::string> calls;
  std::string failure;
};

TEST(Switches, CarryOutOneRegistrationAndShowItsBox) {
  struct Case {
    std::vector<std::string> args;
    std::string failure;
    std::string call;
    std::vector<std::string> boxes;  // "!" marks an error box
    int exitCode;
  };
  const std::string exe = "C:\\Program Files\\Quenlith\\quenlith.exe";
  const std::string quoted = "\"" + exe + "\"";
  const Case cases[] = {
      {{"/install"}, "", "install " + quoted, {"Service installed successfully"}, 0},
      {{"-INSTALL", "/Silent"}, "", "install " + quoted, {}, 0},
      {{"/uninstall", "-install"}, "", "install " + quoted, {"Service installed successfully"}, 0},
      {{"-UnInstall"}, "", "uninstall", {"Service uninstalled successfully"}, 0},
      {{"/uninstall", "/silent"}, "", "uninstall", {}, 0},
      {{"/install", "/silent"},
       "Access is denied.",
       "install " + quoted,
       {"!Service \"Quenlith\" failed to install with error: \"Access is denied.\""},
       1},
      {{"/uninstall", "/silent"},
       "The specified service does not exist as an installed service.",
       "uninstall",
       {"!Service \"Quenlith\" failed to uninstall with error: \"The specified service does not exist as an "
        "installed service.\""},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    FakeRegistry registry;
    registry.failure = c.failure;
    std::vector<std::string> boxes;
    const int code = RunSwitches(ParseSwitches(c.args), exe, registry, [&](const std::string& text, bool failed) {
      boxes.push_back((failed ? "!" : "") + text);
    });
    EXPECT_EQ(registry.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(code, c.exitCode);
  }
}

// The real service manager (Wine's, in the tests' prefix): what INSTALL registers.
TEST(ServiceManager, InstallRegistersTheServiceAsConfiguredAndUninstallRemovesIt) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager && GetLastError() == ERROR_ACCESS_DENIED) GTEST_SKIP() << "needs administrator rights";
  ASSERT_NE(manager, nullptr) << SystemErrorText(GetLastError());
  if (SC_HANDLE existing = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG)) {
    CloseServiceHandle(existing);
    CloseServiceHandle(manager);
    GTEST_SKIP() << "a service \"Tolvane\" is installed on this machine; left alone";
  }
  const std::string exe = "C:\\Program Files\\Quenlith\\quenlith.exe";
  ScmRegistry registry;
  registry.Install(ServiceCommand(exe));
  EXPECT_THROW(registry.Install(ServiceCommand(exe)), std::runtime_error);  // already there

  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr) << SystemErrorText(GetLastError());
  DWORD needed = 0;
  QueryServiceConfigA(service, nullptr, 0, &needed);
  std::vector<char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigA(service, config, needed, &needed)) << SystemErrorText(GetLastError());
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));  // no desktop
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(std::string(config->lpBinaryPathName), "\"" + exe + "\"");
  EXPECT_EQ(std::string(config->lpDisplayName), "Quenlith");
  EXPECT_TRUE(config->lpDependencies == nullptr || config->lpDependencies[0] == '\0');
  CloseServiceHandle(service);

  registry.Uninstall();
  EXPECT_EQ(OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  try {
    registry.Uninstall();
    ADD_FAILURE() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), SystemErrorText(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  CloseServiceHandle(manager);
}

}  // namespace
