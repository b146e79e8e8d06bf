// Program entry on Linux: carries out the switches, or serves in the foreground
// as the service, with the main thread running the message loop that carries
// the serial receive notifications.
#include <pthread.h>
#include <signal.h>

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/asio_client_socket.h"
#include "platform/posix/com_port_posix.h"
#include "platform/posix/main_queue.h"
#include "platform/posix/posix_host.h"
#include "service/exe_location.h"
#include "service/logs.h"
#include "service/mb_ostrel.h"

namespace {

// Stands in for the service manager's dispatcher: turns SIGTERM and SIGINT into
// stop requests queued to the service thread, until told to end with SIGUSR1.
void DispatchSignals(TService& service, const sigset_t& signals) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGUSR1) return;
    service.PostControl(kControlStop);
  }
}

int Serve() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  // blocked before any thread starts, so every thread leaves them to the dispatcher
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  MainQueue mainQueue;
  PosixComPort comPort(&mainQueue);
  AsioSocketFactory sockets;
  SystemdServiceHost host;
  TTolvane module(host, comPort, sockets);

  SetApplicationServing(true);
  std::thread dispatcher([&] { DispatchSignals(module, signals); });
  uint32_t exitCode = 0;
  std::thread serviceThread([&] {
    try {
      exitCode = module.Run();
    } catch (const std::exception& e) {
      HandleUnhandledError(e);
      exitCode = 1;
    }
    mainQueue.Quit();
  });
  mainQueue.Run();
  serviceThread.join();
  pthread_kill(dispatcher.native_handle(), SIGUSR1);
  dispatcher.join();
  return static_cast<int>(exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  static StderrEventLog eventLog;
  SetEventLog(&eventLog);
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const CommandSwitches switches = ParseSwitches(args);
    if (switches.install || switches.uninstall) return RunSwitches(switches, PlatformExecutablePath());
    return Serve();
  } catch (const std::exception& e) {
    HandleUnhandledError(e);
    return 1;
  }
}
