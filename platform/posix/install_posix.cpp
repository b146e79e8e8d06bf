#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "platform/posix/posix_host.h"

namespace {
constexpr char kUnitName[] = "Tolvane.service";
constexpr char kWantsDir[] = "multi-user.target.wants";

[[noreturn]] void RaiseSystemError(int code) {
  throw std::runtime_error(std::system_category().message(code));
}

std::string UnitPath() { return UnitDirectory() + "/" + kUnitName; }
std::string WantsLink() { return UnitDirectory() + "/" + kWantsDir + "/" + kUnitName; }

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

std::string UnitFileText(const std::string& exePath) {
  return "[Unit]\n"
         "Description=Quenlith\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=\"" + exePath + "\"\n"
         "Restart=no\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void InstallService(const std::string& exePath) {
  if (exePath.find_first_of("\"\\\n") != std::string::npos)
    throw std::runtime_error("The executable's path cannot be written into a unit file");
  const std::string path = UnitPath();
  {
    std::ofstream unit(path, std::ios::binary | std::ios::trunc);
    if (!unit) RaiseSystemError(errno);
    unit << UnitFileText(exePath);
    unit.close();
    if (!unit) RaiseSystemError(EIO);
  }
  // enabled for multi-user.target, so it starts at boot
  const std::string wants = UnitDirectory() + "/" + kWantsDir;
  if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) RaiseSystemError(errno);
  unlink(WantsLink().c_str());
  if (symlink(path.c_str(), WantsLink().c_str()) != 0) RaiseSystemError(errno);
  ReloadSystemd();
}

void UninstallService() {
  const std::string path = UnitPath();
  if (access(path.c_str(), F_OK) != 0) RaiseSystemError(errno);
  if (unlink(WantsLink().c_str()) != 0 && errno != ENOENT) RaiseSystemError(errno);
  if (unlink(path.c_str()) != 0) RaiseSystemError(errno);
  ReloadSystemd();
}

int RunSwitches(const CommandSwitches& switches, const std::string& exePath) {
  // with both switches only the installation is carried out
  const bool install = switches.install;
  try {
    if (install)
      InstallService(exePath);
    else
      UninstallService();
  } catch (const std::exception& e) {
    std::cerr << "Service \"Quenlith\" failed to " << (install ? "install" : "uninstall")
              << " with error: \"" << e.what() << "\"" << std::endl;
    return 1;
  }
  if (!switches.silent)
    std::cout << (install ? "Service installed successfully" : "Service uninstalled successfully")
              << std::endl;
  return 0;
}
