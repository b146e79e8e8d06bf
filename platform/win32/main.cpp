// Program entry on Windows: carries out the switches, or connects to the
// service manager and serves as the service "Tolvane" ("Tolvane-NAME" with
// "-instance NAME"). Threads: the main thread runs the message loop that
// carries the serial receive notifications; the dispatcher thread connects to
// the service manager, which calls the control callback on it; the service main
// thread (the service manager's) registers the callback, starts the service
// thread and waits for it.
#include <windows.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/asio_client_socket.h"
#include "platform/win32/com_port_win32.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/win32_host.h"
#include "service/exe_location.h"
#include "service/instance.h"
#include "service/logs.h"
#include "service/mb_ostrel.h"

namespace {

// The module and its host, reached by the service manager's callbacks.
TTolvane* module = nullptr;
Win32ServiceHost* host = nullptr;
std::atomic<SERVICE_STATUS_HANDLE> statusHandle{nullptr};

void LogServiceError(const std::string& text) { GetEventLog().Write(ServiceName(), EventType::Error, text); }

// The control callback: only queues the request for the service thread, which
// carries it out in its next pass.
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (module) module->PostControl(control);
  return NO_ERROR;
}

// The service main thread.
void WINAPI ServiceMain(DWORD, LPSTR*) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExA(ServiceName().c_str(), ServiceControlHandler, nullptr);
  if (!handle) {
    LogServiceError(SystemErrorText(GetLastError()));
    return;
  }
  statusHandle.store(handle);
  try {
    host->SetStatus(ServiceState::StartPending, 0, kWaitHintMs, 0);
  } catch (const std::exception& e) {
    LogServiceError(e.what());
  }
  std::thread serviceThread([] {
    try {
      module->Run();
    } catch (const std::exception& e) {
      HandleUnhandledError(e);
    }
  });
  serviceThread.join();
  try {
    host->ReportStopped();
  } catch (const std::exception& e) {
    LogServiceError(e.what());
  }
}

int Serve() {
  MessageLoop loop;
  Win32ComPort comPort(&loop);
  AsioSocketFactory sockets;
  Win32ServiceHost serviceHost([](const SERVICE_STATUS& status) {
    SERVICE_STATUS copy = status;
    return SetServiceStatus(statusHandle.load(), &copy) != FALSE;
  });
  TTolvane tolvane(serviceHost, comPort, sockets);
  module = &tolvane;
  host = &serviceHost;

  SetApplicationServing(true);
  DWORD failure = NO_ERROR;
  std::thread dispatcher([&] {
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(ServiceName().c_str()), ServiceMain}, {nullptr, nullptr}};
    // returns when the service has stopped, or at once outside the service manager
    if (!StartServiceCtrlDispatcherA(table)) {
      failure = GetLastError();
      GetEventLog().Write(ExecutableFileName(), EventType::Error, SystemErrorText(failure));
    }
    loop.Quit();
  });
  loop.Run();
  dispatcher.join();
  module = nullptr;
  host = nullptr;
  return static_cast<int>(failure);
}

}  // namespace

int main(int argc, char** argv) {
  static Win32EventLog eventLog;
  SetEventLog(&eventLog);
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const CommandSwitches switches = ParseSwitches(args);
    if (switches.install || switches.uninstall) {
      ScmRegistry registry;
      return RunSwitches(switches, PlatformExecutablePath(), registry, ShowMessageBox);
    }
    if (switches.named && !ValidInstanceName(switches.instance))
      throw std::runtime_error("\"" + switches.instance + "\" cannot name an instance");
    SetInstance(switches.named ? switches.instance : std::string());
    return Serve();
  } catch (const std::exception& e) {
    HandleUnhandledError(e);
    return 1;
  }
}
