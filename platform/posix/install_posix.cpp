/*
 * Installs and removes the gateway as a systemd service by writing or deleting a unit file and the
 * link that enables it at boot. RunSwitches is the way in: it checks the instance name, calls
 * InstallService or UninstallService, and turns what they throw into a message and an exit status.
 * Both derive the unit's location from the instance name alone, so they agree on the files without
 * stored state. An install checks the executable's path before any text is built from it, since
 * UnitFileText relies on that check.
 */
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
#include "service/messages.h"
#include "service/utf8.h"

namespace {
// Units linked in this subdirectory of the unit directory are started along with
// multi-user.target.
constexpr char kWantsDir[] = "multi-user.target.wants";

// Takes the code as an argument, so errno is read at the failing call before anything else can
// change it.
[[noreturn]] void RaiseSystemError(int code) {
  throw std::runtime_error(std::system_category().message(code));
}

// A path as one quoted word of a unit file setting. systemd expands "%" specifiers in every
// setting ("%%" is a plain "%"), and "$" variables in the arguments of a command ("$$" is a
// plain "$"), though not in the path of the program it runs. UnitPathRefusal() has kept out
// everything else that would need escaping: quotes, backslashes, control characters.
std::string QuotedPath(const std::string& path, bool argument) {
  // As an argument, /opt/50%/a$b becomes "/opt/50%%/a$$b"; as the program's path it becomes
  // "/opt/50%%/a$b", since a doubled "$" there would stay doubled.
  std::string quoted = "\"";
  for (const char c : path) {
    quoted += c;
    if (c == '%' || (argument && c == '$')) quoted += c;
  }
  return quoted + "\"";
}

// Fills the digits from the right and leaves zeros in front, so Hex(7, 2) gives "07". Digits that
// do not fit are dropped, so the caller must ask for enough.
std::string Hex(unsigned long value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(static_cast<std::string::size_type>(digits), '0');
  for (auto i = text.size(); i > 0 && value; --i, value >>= 4) text[i - 1] = kDigits[value & 0xF];
  return text;
}

std::string UnitName(const std::string& instance) { return InstanceServiceName(instance) + ".service"; }
std::string UnitPath(const std::string& instance) { return UnitDirectory() + "/" + UnitName(instance); }
std::string WantsLink(const std::string& instance) {
  return UnitDirectory() + "/" + kWantsDir + "/" + UnitName(instance);
}

// Checks only a name given on the command line; without one the empty name stands for the default
// instance. The name goes into file paths and into the unit's command line, so this has to come
// before either is built.
void CheckInstanceName(const CommandSwitches& switches) {
  if (switches.named && !ValidInstanceName(switches.instance))
    throw std::runtime_error("\"" + switches.instance +
                             "\" cannot name an instance: 1 to 32 letters, digits, '-' and '_'");
}

// Runs a fixed command (no shell) and waits for it; its outcome is not needed.
void RunQuietly(const char* const argv[]) {
  // The list must end with a null pointer, as execvp looks for one.
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    execvp(argv[0], const_cast<char* const*>(argv));
    // Reached only when the program could not be started. _exit leaves without running the
    // parent's exit handlers or flushing its copied output buffers a second time.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// systemd reads units again only when told, and only where it runs at all
void ReloadSystemd() {
  // This directory exists only while systemd is the running init system, so an install into an
  // image or a container skips the reload.
  if (access("/run/systemd/system", F_OK) != 0) return;
  if (std::getenv("QUENLITH_UNIT_DIR")) return;  // a unit directory of a test, not the system's
  const char* const argv[] = {"systemctl", "daemon-reload", nullptr};
  RunQuietly(argv);
}
}  // namespace

// A variable that is set but empty counts as not set.
std::string UnitDirectory() {
  const char* dir = std::getenv("QUENLITH_UNIT_DIR");
  return (dir && *dir) ? dir : "/etc/systemd/system";
}

// Returns the reason the path cannot stand in a unit file, or an empty string when it can. The
// walk goes by whole UTF-8 sequences and stops at the first offending one.
std::string UnitPathRefusal(const std::string& exePath) {
  if (exePath.empty() || exePath.front() != '/') return "The executable's path cannot be found";
  std::string::size_type at = 0;
  while (at < exePath.size()) {
    const auto byte = static_cast<unsigned char>(exePath[at]);
    std::string what;
    unsigned long code = 0;
    const auto length = Utf8Sequence(exePath, at, code);
    // systemd refuses to run a program whose path holds a quote, a backslash or a control
    // character, and ignores a unit file line that is not UTF-8 by its measure, which also
    // leaves out the Unicode noncharacters
    if (byte == '\'')
      what = "a single quote (')";
    else if (byte == '"')
      what = "a double quote (\")";
    else if (byte == '\\')
      what = "a backslash (\\)";
    else if (byte < 0x20 || byte == 0x7F)
      what = "the control character 0x" + Hex(byte, 2);
    else if (length == 0)
      what = "a byte sequence that is not UTF-8";
    else if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE)
      what = "the Unicode noncharacter U+" + Hex(code, code > 0xFFFF ? 6 : 4);
    // A sequence length of zero has always set a reason by now, so the step below moves forward
    // and the loop ends. The position is reported counting from 1.
    if (!what.empty())
      return "systemd cannot run a program whose path holds " + what + " (byte " + std::to_string(at + 1) +
             " of the path): put the executable where its path has none";
    at += length;
  }
  // systemd ignores a sandbox setting whose path steps up with ".."; /proc/self/exe never does
  if ((exePath + "/").find("/../") != std::string::npos)
    return "The executable's path \"" + exePath + "\" holds a \"..\" step";
  return std::string();
}

// Expects a path that UnitPathRefusal accepted: absolute, so that a slash is found, and free of
// characters that quoting cannot carry.
std::string UnitFileText(const std::string& exePath, const std::string& instance) {
  // For /opt/gw/app the directory is /opt/gw and the logs' prefix is /opt/gw/. For /app the
  // directory must be "/", as the text before the slash is empty.
  const auto slash = exePath.find_last_of('/');
  const std::string directory = slash == 0 ? "/" : exePath.substr(0, slash);
  const std::string logs = exePath.substr(0, slash + 1);
  const std::string serviceLog = logs + kServiceLogFile;
  const std::string exceptionLog = logs + kExceptionLogFile;
  // Goes into the command line unquoted, which relies on the name check made before.
  const std::string instanceSwitch = instance.empty() ? std::string() : " -instance " + instance;
  // In the ExecStartPre line the word "sh" after the script becomes the shell's $0, so the loop
  // runs over the two log paths alone. They are command arguments and have "$" doubled, while the
  // path settings further down take it as it is.
  return "[Unit]\n"
         "Description=" + InstanceDisplayName(instance) + "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "# a failed start is tried again for as long as it takes (a port that appears late)\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "# the log files, where missing, before the sandbox below is set up around the gateway:\n"
         "# \"+\" runs this outside it; \"-\" starts the gateway even when they cannot be made (a\n"
         "# read-only file system); \">>\" leaves the time of the last line as it is\n"
         "ExecStartPre=-+/bin/sh -c 'for f do : >>\"$$f\"; done' sh " + QuotedPath(serviceLog, true) + " " +
         QuotedPath(exceptionLog, true) + "\n"
         "ExecStart=" + QuotedPath(exePath, false) + instanceSwitch + "\n"
         "WatchdogSec=10s\n"
         "# a failed start (exit status 1), a crash, a kill or a watchdog time-out; a stop does not\n"
         "Restart=on-failure\n"
         "RestartSec=10s\n"
         "\n"
         "# no capabilities and no way to gain any\n"
         "CapabilityBoundingSet=\n"
         "NoNewPrivileges=yes\n"
         "PrivateUsers=yes\n"
         "# the system read-only, and the executable's directory whatever file system holds it;\n"
         "# there only the two log files can be written. Each is a mount point of its own: written\n"
         "# to, but not renamed, replaced or removed, and nothing can be made beside it. So the\n"
         "# programs there, which root runs, stay as root put them\n"
         "ProtectSystem=strict\n"
         "ReadOnlyPaths=" + QuotedPath(directory, false) + "\n"
         "ReadWritePaths=-" + QuotedPath(serviceLog, false) + " -" + QuotedPath(exceptionLog, false) + "\n"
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

// Gives an empty string when the unit cannot be opened.
std::string InstalledExecutable(const std::string& instance) {
  std::ifstream unit(UnitPath(instance), std::ios::binary);
  if (!unit) return std::string();
  const std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
  return UnitExecutable(text);
}

// Everything that can refuse comes before the first write, so a refused install leaves an existing
// unit untouched.
void InstallService(const std::string& exePath, const std::string& instance) {
  const std::string unusable = UnitPathRefusal(exePath);
  if (!unusable.empty()) throw std::runtime_error(unusable);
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
    // Closed by hand, because buffered text may meet a full disk only now and the destructor would
    // hide that failure.
    unit.close();
    if (!unit) RaiseSystemError(EIO);
  }
  // enabled for multi-user.target, so it starts at boot
  const std::string wants = UnitDirectory() + "/" + kWantsDir;
  // The directory is shared with other services and usually exists already.
  if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) RaiseSystemError(errno);
  const std::string link = WantsLink(instance);
  // symlink does not replace an existing link, so one from an earlier install goes first. A
  // failure here needs no check, since symlink then fails and reports it.
  unlink(link.c_str());
  if (symlink(path.c_str(), link.c_str()) != 0) RaiseSystemError(errno);
  ReloadSystemd();
}

// Returns false when the unit does not exist, and throws when removal is refused or fails.
bool UninstallService(const std::string& exePath, const std::string& instance) {
  const std::string path = UnitPath(instance);
  if (access(path.c_str(), F_OK) != 0) {
    if (errno == ENOENT) return false;
    RaiseSystemError(errno);
  }
  // another directory's line keeps its unit
  const std::string refusal =
      RefusalToUninstall(UnitName(instance), InstalledExecutable(instance), exePath, false);
  if (!refusal.empty()) throw std::runtime_error(refusal);
  // The link goes before the unit: if a step fails, the unit is still there and a repeated
  // uninstall can finish. The other way round, a leftover link would be met with "not installed".
  if (unlink(WantsLink(instance).c_str()) != 0 && errno != ENOENT) RaiseSystemError(errno);
  if (unlink(path.c_str()) != 0) RaiseSystemError(errno);
  ReloadSystemd();
  return true;
}

// Returns the process's exit status: 1 for any failure, otherwise 0, also when there was nothing
// to uninstall.
int RunSwitches(const CommandSwitches& switches, const std::string& exePath) {
  // with both switches only the installation is carried out
  const bool install = switches.install;
  const std::string instance = switches.named ? switches.instance : std::string();
  // Stays true for an install, so the "not installed" message can follow only an uninstall.
  bool wasInstalled = true;
  try {
    CheckInstanceName(switches);
    if (install)
      InstallService(exePath, instance);
    else
      wasInstalled = UninstallService(exePath, instance);
  } catch (const std::exception& e) {
    std::cerr << "Service \"" << InstanceDisplayName(instance) << "\" failed to "
              << (install ? "install" : "uninstall") << " with error: \"" << e.what() << "\"" << std::endl;
    return 1;
  }
  // Silence covers the outcome messages only; errors have been printed by then.
  if (switches.silent) return 0;
  if (!wasInstalled)
    std::cout << "Service \"" << InstanceServiceName(instance) << "\" is not installed" << std::endl;
  else
    std::cout << (install ? "Service installed successfully" : "Service uninstalled successfully") << std::endl;
  return 0;
}
