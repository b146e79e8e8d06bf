// The Windows face of the service: the status reports the service manager
// receives, the switches and their message boxes, and the registration in the
// service manager of the Wine prefix the tests run in.
#include <gtest/gtest.h>

#include <windows.h>

#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win32/win32_host.h"
#include "service/command_line.h"
#include "service/exe_location.h"
#include "service/gateway_reset.h"
#include "service/instance.h"
#include "service/mb_ostrel.h"
#include "service/messages.h"
#include "tables/arrays_vars.h"

namespace {

// Every status report as the service manager would receive it.
struct RecordedStatuses {
  // Copies in the order sent, so a test can check both the sequence and each field.
  std::vector<SERVICE_STATUS> reports;
  // When set, reports are refused and not recorded.
  bool fail = false;
  // The returned function captures this object, so the object must outlive the host that holds the
  // function. The tests declare it before the host for that reason.
  Win32ServiceHost::Sender Sender() {
    return [this](const SERVICE_STATUS& status) {
      if (fail) {
        // The last error has to be set before returning false, since the host's exception is
        // expected to carry the system's text for exactly this code.
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      reports.push_back(status);
      return true;
    };
  }
};

TEST(ServiceStatus, CarriesTheRegistrationSettingsAndTheState) {
  // The first three fields go into MakeServiceStatus; the last three are what must come out.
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
    // A zero exit code gives NO_ERROR and 0. A non-zero one, 1 in the last case, goes into
    // dwServiceSpecificExitCode, and dwWin32ExitCode becomes ERROR_SERVICE_SPECIFIC_ERROR, because
    // the service manager ignores the specific code under any other value.
    EXPECT_EQ(s.dwWin32ExitCode, c.win32ExitCode);
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.specificExitCode);
  }
  // the accepted controls are exactly stop and shutdown, never pause and continue
  EXPECT_EQ(kAcceptStopAndShutdown, static_cast<uint32_t>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  // The service's own control codes equal the Windows ones, so a code from the service manager
  // keeps its meaning without a translation table.
  EXPECT_EQ(kControlStop, static_cast<uint32_t>(SERVICE_CONTROL_STOP));
  EXPECT_EQ(kControlShutdown, static_cast<uint32_t>(SERVICE_CONTROL_SHUTDOWN));
  EXPECT_EQ(kControlInterrogate, static_cast<uint32_t>(SERVICE_CONTROL_INTERROGATE));
}

// The check point counts repeated pending reports, 1 then 2, drops to 0 once running, and starts
// again at 1 for the stop. A rising number tells the service manager that a slow start or stop is
// still making progress.
TEST(ServiceStatus, PendingStatesAdvanceTheirCheckPointAndStoppedWaitsForTheServiceThread) {
  RecordedStatuses seen;
  Win32ServiceHost host(seen.Sender());
  host.SetStatus(ServiceState::StartPending, 0, kWaitHintMs, 0);
  host.SetStatus(ServiceState::StartPending, 0, kWaitHintMs, 0);
  host.SetStatus(ServiceState::Running, kAcceptStopAndShutdown, kWaitHintMs, 0);
  host.SetStatus(ServiceState::StopPending, kAcceptStopAndShutdown, kWaitHintMs, 0);
  // The host keeps this report, with its exit code 1, until ReportStopped sends it. A process may
  // be ended soon after the service manager hears "stopped", so that report has to come last.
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
    // By default FAIL records the failure and returns without throwing, so the catch below cannot
    // mistake it for the expected error.
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), SystemErrorText(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

// A serial port that cannot be opened, and sockets that are never needed then.
class UnopenablePort : public TComPort {
 public:
  // The message reappears at the end of the event text that the failed start test compares.
  void Open() override { throw std::runtime_error("no such port"); }
  std::string Read(int) override { return std::string(); }
  int Write(const std::string&) override { return 0; }
  void Close() override {}
  bool Connected() const override { return false; }
};
// Create throws, so a start that went on to open links after the port had failed would not pass
// unnoticed.
class NoSockets : public SocketFactory {
 public:
  std::unique_ptr<TClientSocket> Create() override { throw std::runtime_error("not expected"); }
  void DeliverPending(const std::function<void(const std::exception&)>&) override {}
};

// Flattens each event to "source|type|text", with the type as its number, so one string comparison
// covers all three parts.
class RecordingEventLog : public EventLog {
 public:
  void Write(const std::string& source, EventType type, const std::string& text) override {
    events.push_back(source + "|" + std::to_string(static_cast<int>(type)) + "|" + text);
  }
  std::vector<std::string> events;
};

// Runs the whole module against a port that cannot open, then compares what the service manager
// and the event log were told. The settings file and the log live in a temporary directory of the
// test's own.
TEST(ServiceStatus, AFailedStartIsSeenAsStartedAndThenStoppedWithTheServicesOwnError) {
  char dir[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  const std::string home = std::string(dir) + "quenlith-failed-start-" + std::to_string(GetCurrentProcessId());
  // Fails if the directory already exists, so no leftover settings can influence the start.
  ASSERT_TRUE(CreateDirectoryA(home.c_str(), nullptr));
  // Must precede the module, which has to find its settings file in this directory; the COM199 in
  // the event text below shows that it did.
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
  ResetGateway();
  {
    // The inner scope destroys the module while the event log, port, sockets and host it uses are
    // still in place.
    TTolvane module(host, port, sockets);
    module.Run();
    // Without this call the reports would end at SERVICE_RUNNING, since the host holds "stopped"
    // back.
    host.ReportStopped();
  }
  // The event log is a local object behind a global pointer, so the pointer is cleared before the
  // object goes away. This happens ahead of the assertions, so a failed one cannot skip it.
  SetEventLog(nullptr);
  SetExecutableLocation("", "");
  DeleteFileA(ini.c_str());
  DeleteFileA((home + "\\log_service.txt").c_str());
  // Windows removes only empty directories, so both files have to be deleted first.
  RemoveDirectoryA(home.c_str());

  std::vector<DWORD> states;
  for (const SERVICE_STATUS& s : seen.reports) states.push_back(s.dwCurrentState);
  // The failed start still passes through SERVICE_RUNNING, and no stop pending is reported before
  // the end.
  const std::vector<DWORD> expected = {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED};
  EXPECT_EQ(states, expected);
  EXPECT_EQ(seen.reports.back().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_NE(seen.reports.back().dwServiceSpecificExitCode, 0u);
  // the same reports as any failed start: start, the port, the end
  ASSERT_EQ(log.events.size(), 3u);
  // The 1 is EventType::Error; the text joins the prefix, the configured port name and the message
  // thrown by UnopenablePort::Open.
  EXPECT_EQ(log.events[1], std::string("Tolvane|1|") + kComPortError + "COM199: no such port");
  EXPECT_EQ(log.events[2], std::string("Tolvane|1|") + kBadStartEnd);
}

// The service manager as the switches see it, recording what it was asked.
class FakeRegistry : public ServiceRegistry {
 public:
  // Leaves command untouched when the name is unknown, so only a true result makes it meaningful.
  bool Installed(const std::string& name, std::string& command) override {
    const auto found = services.find(name);
    if (found == services.end()) return false;
    command = found->second;
    return true;
  }
  // Records the call before it may throw, so a failed attempt still shows up in calls. It does not
  // add to services; a test sets up the installed state itself.
  std::string Install(const std::string& name, const std::string& displayName,
                      const std::string& command) override {
    calls.push_back("install " + name + "|" + displayName + "|" + command);
    if (!failure.empty()) throw std::runtime_error(failure);
    return restartError;
  }
  void Uninstall(const std::string& name) override {
    calls.push_back("uninstall " + name);
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  std::map<std::string, std::string> services;  // name: command line
  std::vector<std::string> calls;
  // If not empty, Install and Uninstall both throw this text after recording the call.
  std::string failure;
  // What Install returns when it does not throw, as opposed to failure, which it throws.
  std::string restartError;
};

// Each case takes raw arguments through ParseSwitches and RunSwitches, then compares the registry
// calls, the boxes and the exit code. An empty calls list matters as much as a filled one: it
// shows that the request was settled without touching the registration.
TEST(Switches, CarryOutOneRegistrationAndShowItsBox) {
  struct Case {
    std::vector<std::string> args;
    std::string installed;  // the command line of the service already there; empty: none
    std::string failure;
    std::vector<std::string> calls;
    std::vector<std::string> boxes;  // "!" marks an error box
    int exitCode;
  };
  const std::string exe = "C:\\Program Files\\Quenlith\\quenlith.exe";
  const std::string quoted = "\"" + exe + "\"";
  // The path holds a space, so the executable has to be taken from between the quotes. With "
  // -instance x" appended, the message must still name just C:\Quenlith 2\quenlith.exe.
  const std::string other = "\"C:\\Quenlith 2\\quenlith.exe\"";
  const std::string install = "install Tolvane|Quenlith|" + quoted;
  // Switches are accepted with "/" or "-" and in any letter case, and install wins when both are
  // given, even if uninstall comes first. Silent drops the success box and the "not installed" box
  // but keeps error boxes. Removing a service that is not there exits with 0, while refusals and
  // failures exit with 1.
  const Case cases[] = {
      {{"/install"}, "", "", {install}, {"Service installed successfully"}, 0},
      {{"-INSTALL", "/Silent"}, "", "", {install}, {}, 0},
      {{"/uninstall", "-install"}, "", "", {install}, {"Service installed successfully"}, 0},
      {{"-UnInstall"}, quoted, "", {"uninstall Tolvane"}, {"Service uninstalled successfully"}, 0},
      {{"/uninstall", "/silent"}, quoted, "", {"uninstall Tolvane"}, {}, 0},
      {{"/install", "/silent"},
       "",
       "Access is denied.",
       {install},
       {"!Service \"Quenlith\" failed to install with error: \"Access is denied.\""},
       1},
      // not there: said so, and no error
      {{"/uninstall"}, "", "", {}, {"Service \"Tolvane\" is not installed"}, 0},
      {{"/uninstall", "/silent"}, "", "", {}, {}, 0},
      // another executable's service is left alone, its executable named
      {{"/install"},
       other + " -instance x",
       "",
       {},
       {"!Service \"Quenlith\" failed to install with error: \"Tolvane is installed for "
        "C:\\Quenlith 2\\quenlith.exe; uninstall it with that executable, or install this one under a "
        "name of its own (-install NAME)\""},
       1},
      {{"/uninstall"},
       other,
       "",
       {},
       {"!Service \"Quenlith\" failed to uninstall with error: \"Tolvane is installed for "
        "C:\\Quenlith 2\\quenlith.exe; uninstall it with that executable\""},
       1},
      {{"-uninstall", "line2", "-silent"},
       other + " -instance line2",
       "",
       {},
       {"!Service \"Quenlith (line2)\" failed to uninstall with error: \"Tolvane-line2 is installed for "
        "C:\\Quenlith 2\\quenlith.exe; uninstall it with that executable\""},
       1},
      // the same executable in another letter case is the same: the service manager answers
      {{"/install"}, "\"c:\\program files\\quenlith\\QUENLITH.EXE\"", "The specified service already exists.",
       {install},
       {"!Service \"Quenlith\" failed to install with error: \"The specified service already exists.\""},
       1},
      // a named instance: a service of its own that knows its name
      {{"-install", "line2"}, "", "", {"install Tolvane-line2|Quenlith (line2)|" + quoted + " -instance line2"},
       {"Service installed successfully"}, 0},
      {{"-uninstall", "line2", "-silent"}, quoted + " -instance line2", "", {"uninstall Tolvane-line2"}, {}, 0},
      {{"-install", "a b"}, "", "", {},
       {"!Service \"Quenlith (a b)\" failed to install with error: \"\"a b\" cannot name an instance: 1 to 32 "
        "letters, digits, '-' and '_'\""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + " over " + c.installed);
    FakeRegistry registry;
    registry.failure = c.failure;
    const CommandSwitches switches = ParseSwitches(c.args);
    // The fake is filled under the name derived from the instance, so "line2" is stored as
    // "Tolvane-line2", the name RunSwitches must look up.
    if (!c.installed.empty()) registry.services[InstanceServiceName(switches.instance)] = c.installed;
    std::vector<std::string> boxes;
    // The callback stands in for the message box; its flag becomes the "!" that the expected texts
    // carry.
    const int code = RunSwitches(switches, exe, registry, [&](const std::string& text, bool failed) {
      boxes.push_back((failed ? "!" : "") + text);
    });
    EXPECT_EQ(registry.calls, c.calls);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(code, c.exitCode);
  }
}

// The failure actions of a registered service, read back from the service manager.
void ExpectRestartOnFailure(SC_HANDLE service) {
  // Wine 8's service manager takes failure actions without keeping them, and cannot be asked
  const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  DWORD needed = 0;
  // Called without a buffer on purpose: it fails but leaves the size to allocate in needed.
  QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  if (wine && needed == 0 && GetLastError() == ERROR_INVALID_LEVEL) {
    std::cout << "note: Wine keeps no failure actions; not checked\n";
    return;
  }
  // A failed ASSERT leaves only this helper, so the caller goes on and still closes its handles.
  ASSERT_GT(needed, 0u) << SystemErrorText(GetLastError());
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed, &needed))
      << SystemErrorText(GetLastError());
  // lpsaActions points into the same buffer, so the buffer must stay alive and unchanged while the
  // actions are read.
  const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
  if (wine && actions->cActions == 0) {
    std::cout << "note: Wine keeps no failure actions; not checked\n";
    return;
  }
  // Windows repeats the last action for every further failure, so a single entry means a restart
  // after 10 seconds each time. With an INFINITE reset period the failure count is never cleared.
  ASSERT_EQ(actions->cActions, 1u);
  EXPECT_EQ(actions->lpsaActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(actions->lpsaActions[0].Delay, 10000u);
  EXPECT_EQ(actions->dwResetPeriod, static_cast<DWORD>(INFINITE));
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  ASSERT_TRUE(QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag),
                                   sizeof flag, &needed))
      << SystemErrorText(GetLastError());
  // Without this flag Windows acts only when the process dies without reporting SERVICE_STOPPED.
  // With it, a stop reported with a non-zero exit code, such as a failed start, leads to a restart
  // as well.
  EXPECT_TRUE(flag.fFailureActionsOnNonCrashFailures);
}

// The real service manager (Wine's, in the tests' prefix): what INSTALL registers.
TEST(ServiceManager, InstallRegistersTheServiceAsConfiguredAndUninstallRemovesIt) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // Full access to the service manager needs an elevated account; without one the test is skipped,
  // not failed.
  if (!manager && GetLastError() == ERROR_ACCESS_DENIED) GTEST_SKIP() << "needs administrator rights";
  ASSERT_NE(manager, nullptr) << SystemErrorText(GetLastError());
  // Checked before anything is installed, because the test ends by removing the service of this
  // name and would otherwise take away a real one.
  if (SC_HANDLE existing = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG)) {
    CloseServiceHandle(existing);
    CloseServiceHandle(manager);
    GTEST_SKIP() << "a service \"Tolvane\" is installed on this machine; left alone";
  }
  const std::string exe = "C:\\Program Files\\Quenlith\\quenlith.exe";
  ScmRegistry registry;
  registry.Install(kServiceName, kDisplayName, ServiceCommand(exe));
  // already there
  EXPECT_THROW(registry.Install(kServiceName, kDisplayName, ServiceCommand(exe)), std::runtime_error);
  std::string command;
  EXPECT_TRUE(registry.Installed(kServiceName, command));
  // The quotes are part of the registered command: the path contains a space, and Windows could
  // otherwise try "C:\Program" as the executable.
  EXPECT_EQ(command, "\"" + exe + "\"");

  // Reads the registration back through the Windows API directly, so ScmRegistry is not checked
  // against itself.
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr) << SystemErrorText(GetLastError());
  DWORD needed = 0;
  // The first call only asks for the size; the second one fills the buffer.
  QueryServiceConfigA(service, nullptr, 0, &needed);
  std::vector<char> buffer(needed);
  // The strings in config point into buffer, so they are valid only as long as it is.
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigA(service, config, needed, &needed)) << SystemErrorText(GetLastError());
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));  // no desktop
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(std::string(config->lpBinaryPathName), "\"" + exe + "\"");
  EXPECT_EQ(std::string(config->lpDisplayName), "Quenlith");
  EXPECT_TRUE(config->lpDependencies == nullptr || config->lpDependencies[0] == '\0');
  ExpectRestartOnFailure(service);
  // Has to happen before Uninstall: Windows keeps a deleted service until its last handle is
  // closed, and the checks below would still find it.
  CloseServiceHandle(service);

  registry.Uninstall(kServiceName);
  EXPECT_FALSE(registry.Installed(kServiceName, command));
  // The next check reads this call's last error, so no other Windows call may come between them.
  EXPECT_EQ(OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  try {
    registry.Uninstall(kServiceName);
    // ADD_FAILURE goes on where FAIL would return, so the manager handle is still closed below.
    ADD_FAILURE() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), SystemErrorText(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  CloseServiceHandle(manager);
}

// Two lines on one machine: two named services side by side, one removed alone.
TEST(ServiceManager, NamedInstancesAreServicesOfTheirOwn) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager && GetLastError() == ERROR_ACCESS_DENIED) GTEST_SKIP() << "needs administrator rights";
  ASSERT_NE(manager, nullptr) << SystemErrorText(GetLastError());
  // These are the service names that the instances qtest1 and qtest2 below must lead to.
  const std::string names[] = {"Tolvane-qtest1", "Tolvane-qtest2"};
  // Both names must be free before the first install, so a skipped test leaves nothing behind.
  for (const std::string& name : names) {
    if (SC_HANDLE existing = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_CONFIG)) {
      CloseServiceHandle(existing);
      CloseServiceHandle(manager);
      GTEST_SKIP() << "a service \"" << name << "\" is installed on this machine; left alone";
    }
  }
  ScmRegistry registry;
  const auto show = [](const std::string&, bool) {};
  // Takes the same path as real arguments, with boxes discarded, so only the exit code and the
  // resulting registration are checked.
  const auto run = [&](const std::vector<std::string>& args, const std::string& exe) {
    return RunSwitches(ParseSwitches(args), exe, registry, show);
  };
  EXPECT_EQ(run({"-install", "qtest1", "-silent"}, "C:\\Q1\\quenlith.exe"), 0);
  EXPECT_EQ(run({"-install", "qtest2", "-silent"}, "C:\\Q2\\quenlith.exe"), 0);
  for (int i = 0; i < 2; ++i) {
    SC_HANDLE service = OpenServiceA(manager, names[i].c_str(), SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr) << SystemErrorText(GetLastError());
    DWORD needed = 0;
    QueryServiceConfigA(service, nullptr, 0, &needed);
    std::vector<char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigA(service, config, needed, &needed)) << SystemErrorText(GetLastError());
    // For i = 0 the instance is qtest1, with the command "C:\Q1\quenlith.exe" -instance qtest1 and
    // the display name Quenlith (qtest1).
    const std::string instance = "qtest" + std::to_string(i + 1);
    EXPECT_EQ(std::string(config->lpBinaryPathName),
              "\"C:\\Q" + std::to_string(i + 1) + "\\quenlith.exe\" -instance " + instance);
    EXPECT_EQ(std::string(config->lpDisplayName), "Quenlith (" + instance + ")");
    ExpectRestartOnFailure(service);
    // An open handle would keep the service alive after its removal below.
    CloseServiceHandle(service);
  }
  // the second line's executable cannot take over the first one's service
  EXPECT_EQ(run({"-install", "qtest1", "-silent"}, "C:\\Q2\\quenlith.exe"), 1);
  // Succeeds only because the refused install left the first registration pointing at C:\Q1.
  EXPECT_EQ(run({"-uninstall", "qtest1", "-silent"}, "C:\\Q1\\quenlith.exe"), 0);
  std::string command;
  EXPECT_FALSE(registry.Installed(names[0], command));
  EXPECT_TRUE(registry.Installed(names[1], command));
  std::vector<std::string> boxes;
  // Run without -silent so that the box appears; a second removal is reported but still exits with
  // 0.
  EXPECT_EQ(RunSwitches(ParseSwitches({"-uninstall", "qtest1"}), "C:\\Q1\\quenlith.exe", registry,
                        [&](const std::string& text, bool) { boxes.push_back(text); }),
            0);
  EXPECT_EQ(boxes, std::vector<std::string>{"Service \"Tolvane-qtest1\" is not installed"});
  // Goes straight to the registry, and frees the name so that the next run is not skipped.
  registry.Uninstall(names[1]);
  EXPECT_FALSE(registry.Installed(names[1], command));
  CloseServiceHandle(manager);
}

}  // namespace
