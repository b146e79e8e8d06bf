#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/posix/posix_host.h"
#include "service/instance.h"

namespace {
constexpr char kWantsDir[] = "multi-user.target.wants";

[[noreturn]] void RaiseSystemError(int code) {
  throw std::runtime_error(std::system_category().message(code));
}

// systemd expands "%" specifiers in these settings; "%%" is a plain "%"
std::string EscapeSpecifiers(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

std::string UnitName(const std::string& instance) { return InstanceServiceName(instance) + ".service"; }
std::string UnitPath(const std::string& instance) { return UnitDirectory() + "/" + UnitName(instance); }
std::string WantsLink(const std::string& instance) {
  return UnitDirectory() + "/" + kWantsDir + "/" + UnitName(instance);
}

void CheckInstanceName(const CommandSwitches& switches) {
  if (switches.named && !ValidInstanceName(switches.instance))
    throw std::runtime_error("\"" + switches.instance +
                             "\" cannot name an instance: 1 to 32 letters, digits, '-' and '_'");
}

// Runs a fixed command (no shell) and waits for it; its outcome is not needed.
void RunQuietly(const char* const argv[]) {
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// systemd reads units again only when told, and only where it runs at all
void ReloadSystemd() {
  if (access("/run/systemd/system", F_OK) != 0) return;
  if (std::getenv("QUENLITH_UNIT_DIR")) return;  // a unit directory of a test, not the system's
  const char* const argv[] = {"systemctl", "daemon-reload", nullptr};
  RunQuietly(argv);
}
}  // namespace

std::string UnitDirectory() {
  const char* dir = std::getenv("QUENLITH_UNIT_DIR");
  return (dir && *dir) ? dir : "/etc/systemd/system";
}

std::string UnitFileText(const std::string& exePath, const std::string& instance) {
  const std::string directory = exePath.substr(0, exePath.find_last_of('/') + 1);
  const std::string instanceSwitch = instance.empty() ? std::string() : " -instance " + instance;
  return "[Unit]\n"
         "Description=" + InstanceDisplayName(instance) + "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "# a failed start is tried again for as long as it takes (a port that appears late)\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=\"" + EscapeSpecifiers(exePath) + "\"" + instanceSwitch + "\n"
         "WatchdogSec=10s\n"
         "# a failed start (exit status 1), a crash, a kill or a watchdog time-out; a stop does not\n"
         "Restart=on-failure\n"
         "RestartSec=10s\n"
         "\n"
         "# no capabilities and no way to gain any\n"
         "CapabilityBoundingSet=\n"
         "NoNewPrivileges=yes\n"
         "PrivateUsers=yes\n"
         "# the system read-only; the executable's directory keeps the log files\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=\"" + EscapeSpecifiers(directory) + "\"\n"
         "ProtectHome=read-only\n"
         "PrivateTmp=yes\n"
         "PrivateMounts=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectClock=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "# serial ports and pseudo-terminals only\n"
         "DevicePolicy=closed\n"
         "DeviceAllow=char-ttyS rw\n"
         "DeviceAllow=char-ttyUSB rw\n"
         "DeviceAllow=char-ttyACM rw\n"
         "DeviceAllow=char-ttyAMA rw\n"
         "DeviceAllow=char-pts rw\n"
         "# TCP to the devices on any address; the Unix socket for systemd's notifications\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged @resources\n"
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string InstalledExecutable(const std::string& instance) {
  std::ifstream unit(UnitPath(instance), std::ios::binary);
  if (!unit) return std::string();
  const std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
  return UnitExecutable(text);
}

void InstallService(const std::string& exePath, const std::string& instance) {
  if (exePath.empty() || exePath.front() != '/')
    throw std::runtime_error("The executable's path cannot be found");
  if (exePath.find_first_of("\"\\\n") != std::string::npos)
    throw std::runtime_error("The executable's path cannot be written into a unit file");
  const std::string path = UnitPath(instance);
  if (access(path.c_str(), F_OK) == 0) {
    const std::string refusal =
        RefusalToReplace(UnitName(instance), InstalledExecutable(instance), exePath, false);
    if (!refusal.empty()) throw std::runtime_error(refusal);
  }
  {
    std::ofstream unit(path, std::ios::binary | std::ios::trunc);
    if (!unit) RaiseSystemError(errno);
    unit << UnitFileText(exePath, instance);
    unit.close();
    if (!unit) RaiseSystemError(EIO);
  }
  // enabled for multi-user.target, so it starts at boot
  const std::string wants = UnitDirectory() + "/" + kWantsDir;
  if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) RaiseSystemError(errno);
  const std::string link = WantsLink(instance);
  unlink(link.c_str());
  if (symlink(path.c_str(), link.c_str()) != 0) RaiseSystemError(errno);
  ReloadSystemd();
}

bool UninstallService(const std::string& instance) {
  const std::string path = UnitPath(instance);
  if (access(path.c_str(), F_OK) != 0) {
    if (errno == ENOENT) return false;
    RaiseSystemError(errno);
  }
  if (unlink(WantsLink(instance).c_str()) != 0 && errno != ENOENT) RaiseSystemError(errno);
  if (unlink(path.c_str()) != 0) RaiseSystemError(errno);
  ReloadSystemd();
  return true;
}

int RunSwitches(const CommandSwitches& switches, const std::string& exePath) {
  // with both switches only the installation is carried out
  const bool install = switches.install;
  const std::string instance = switches.named ? switches.instance : std::string();
  bool wasInstalled = true;
  try {
    CheckInstanceName(switches);
    if (install)
      InstallService(exePath, instance);
    else
      wasInstalled = UninstallService(instance);
  } catch (const std::exception& e) {
    std::cerr << "Service \"" << InstanceDisplayName(instance) << "\" failed to "
              << (install ? "install" : "uninstall") << " with error: \"" << e.what() << "\"" << std::endl;
    return 1;
  }
  if (switches.silent) return 0;
  if (!wasInstalled)
    std::cout << "Service \"" << InstanceServiceName(instance) << "\" is not installed" << std::endl;
  else
    std::cout << (install ? "Service installed successfully" : "Service uninstalled successfully") << std::endl;
  return 0;
}
