// Program entry on Linux: carries out the switches, or serves in the foreground
// as the service, with the main thread running the message loop that carries
// the serial receive notifications (with Low_Latency=1 the service thread carries them).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/asio/asio_client_socket.h"
#include "platform/posix/com_port_posix.h"
#include "platform/posix/link_wait_watcher.h"
#include "platform/posix/main_queue.h"
#include "platform/posix/posix_host.h"
#include "service/exe_location.h"
#include "service/instance.h"
#include "service/logs.h"
#include "service/mb_ostrel.h"

namespace {

// Stands in for the service manager's dispatcher: turns SIGTERM and SIGINT into
// stop requests queued to the service thread. It ends when `quit` becomes readable,
// which only this process can bring about: no signal from outside ends it.
void DispatchSignals(TService& service, int signals, int quit) {
  pollfd fds[2] = {{signals, POLLIN, 0}, {quit, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        service.PostControl(kControlStop);
    }
  }
}

int Serve() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // blocked before any thread starts, so no thread takes them: they wait for the signalfd
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // SIGUSR1 means nothing to the gateway; its default action would end the process
  signal(SIGUSR1, SIG_IGN);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  const int quitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd < 0 || quitFd < 0) throw std::system_error(errno, std::system_category(), "signalfd");

  MainQueue mainQueue;
  AsioSocketFactory sockets;
  // with Low_Latency=1 the port is watched in the sockets' wait instead of by its own thread
  LinkWaitWatcher serialWatch(sockets);
  PosixComPort comPort(&mainQueue, &serialWatch);
  SystemdServiceHost host;
  TTolvane module(host, comPort, sockets);

  SetApplicationServing(true);
  std::thread dispatcher([&] { DispatchSignals(module, signalFd, quitFd); });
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
  const uint64_t one = 1;
  // fails only when the counter is full, and then the dispatcher has its signal already
  [[maybe_unused]] const ssize_t written = write(quitFd, &one, sizeof one);
  dispatcher.join();
  close(signalFd);
  close(quitFd);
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
    if (switches.named && !ValidInstanceName(switches.instance))
      throw std::runtime_error("\"" + switches.instance + "\" cannot name an instance");
    SetInstance(switches.named ? switches.instance : std::string());
    return Serve();
  } catch (const std::exception& e) {
    HandleUnhandledError(e);
    return 1;
  }
}
