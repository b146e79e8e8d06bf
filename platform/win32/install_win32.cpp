/*
 * Carries out the install and uninstall switches against the service manager and tells the user
 * the outcome. RunSwitches checks the instance name, asks the registry whether the service exists,
 * lets the refusal checks compare executables, and only then installs or removes. ScmRegistry does
 * the real work and raises system errors as exceptions, which RunSwitches turns into a message box
 * and exit code 1. A failure to set up restarting is the exception: it comes back as text, because
 * the service already exists by then.
 */
#include <stdexcept>
#include <vector>

#include "platform/win32/win32_host.h"
#include "service/exe_location.h"
#include "service/instance.h"

namespace {
// Call this straight after the failed call, since another API call in between may overwrite the
// thread's last error.
[[noreturn]] void RaiseLastError() { throw std::runtime_error(SystemErrorText(GetLastError())); }

// A service-manager handle closed when it goes out of scope.
class ScHandle {
 public:
  // Takes ownership of the handle, null included: a failed open is tested through operator bool
  // and is not closed.
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_) CloseServiceHandle(handle_);
  }
  // A copy would close the same handle a second time.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};
}  // namespace

// The quotes keep a path with spaces in one piece: C:\My Apps\g.exe with instance "a" gives "C:\My
// Apps\g.exe" -instance a. The instance goes in unquoted, so it must have passed
// ValidInstanceName, as RunSwitches sees to.
std::string ServiceCommand(const std::string& exePath, const std::string& instance) {
  return "\"" + exePath + "\"" + (instance.empty() ? std::string() : " -instance " + instance);
}

// Returns an empty string when both settings were accepted, otherwise the system's text for the
// first one refused. The restart action needs a handle with the right to start the service as well
// as to change its configuration.
std::string SetRestartOnFailure(SC_HANDLE service) {
  SC_ACTION restart{SC_ACTION_RESTART, kRestartDelayMs};
  // the last action stands for every failure after it; the count never needs resetting
  SERVICE_FAILURE_ACTIONSA actions{};
  actions.dwResetPeriod = INFINITE;
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
    return SystemErrorText(GetLastError());
  // a failed start stops with an error code; without this only a crash would count
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
    return SystemErrorText(GetLastError());
  return std::string();
}

// False means only that the service does not exist, and `command` is then left alone. Other
// failures, such as denied access, are raised, so they cannot pass for "not installed".
bool ScmRegistry::Installed(const std::string& name, std::string& command) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) RaiseLastError();
  ScHandle service(OpenServiceA(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    RaiseLastError();
  }
  DWORD needed = 0;
  // This call is expected to fail: with no buffer it only reports the size needed, and the second
  // call's result is the one that counts.
  QueryServiceConfigA(service.get(), nullptr, 0, &needed);
  std::vector<char> buffer(needed > sizeof(QUERY_SERVICE_CONFIGA) ? needed : sizeof(QUERY_SERVICE_CONFIGA));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!QueryServiceConfigA(service.get(), config, static_cast<DWORD>(buffer.size()), &needed)) RaiseLastError();
  // The path pointer leads into `buffer`, so the text is copied out before the buffer goes away.
  command = config->lpBinaryPathName ? config->lpBinaryPathName : "";
  return true;
}

std::string ScmRegistry::Install(const std::string& name, const std::string& displayName,
                                 const std::string& command) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) RaiseLastError();
  // own process, automatic start, normal error control, no desktop, the local
  // system account, no dependencies, group or tag
  ScHandle service(CreateServiceA(manager.get(), name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) RaiseLastError();
  return SetRestartOnFailure(service.get());
}

void ScmRegistry::Uninstall(const std::string& name) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) RaiseLastError();
  ScHandle service(OpenServiceA(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) RaiseLastError();
  // The service manager only marks the service for deletion; it disappears once it has stopped and
  // the last open handle to it is closed.
  if (!DeleteService(service.get())) RaiseLastError();
}

void ShowMessageBox(const std::string& text, bool failure) {
  const std::string title = ExecutableFileName();
  MessageBoxA(nullptr, text.c_str(), title.c_str(),
              MB_OK | MB_SETFOREGROUND | (failure ? MB_ICONERROR : MB_ICONINFORMATION));
}

int RunSwitches(const CommandSwitches& switches, const std::string& exePath, ServiceRegistry& registry,
                const MessageBoxFn& show) {
  // with both switches only the installation is carried out
  const bool install = switches.install;
  const std::string instance = switches.named ? switches.instance : std::string();
  const std::string name = InstanceServiceName(instance);
  bool wasInstalled = true;
  std::string restartError;
  try {
    if (switches.named && !ValidInstanceName(instance))
      throw std::runtime_error("\"" + instance +
                               "\" cannot name an instance: 1 to 32 letters, digits, '-' and '_'");
    std::string command;
    // `command` is filled only for an installed service, so the branches below read it only when
    // wasInstalled is true.
    wasInstalled = registry.Installed(name, command);
    if (install) {
      if (wasInstalled) {
        const std::string refusal = RefusalToReplace(name, CommandExecutable(command), exePath, true);
        if (!refusal.empty()) throw std::runtime_error(refusal);
      }
      // the same executable once more: the service manager's own "already exists"
      restartError = registry.Install(name, InstanceDisplayName(instance), ServiceCommand(exePath, instance));
    } else if (wasInstalled) {
      // another line's service is never removed from here
      const std::string refusal = RefusalToUninstall(name, CommandExecutable(command), exePath, true);
      if (!refusal.empty()) throw std::runtime_error(refusal);
      registry.Uninstall(name);
    }
  } catch (const std::exception& e) {
    // Errors are shown even with the silent switch, which suppresses only the messages further
    // down.
    show(std::string("Service \"") + InstanceDisplayName(instance) + "\" failed to " +
             (install ? "install" : "uninstall") + " with error: \"" + e.what() + "\"",
         true);
    return 1;
  }
  // Uninstalling a service that is not there also counts as success and returns 0.
  if (switches.silent) return 0;
  if (!wasInstalled && !install)
    show("Service \"" + name + "\" is not installed", false);
  else if (!install)
    show("Service uninstalled successfully", false);
  else if (!restartError.empty())
    // installed, but a failed start stays failed: worth knowing, not worth undoing the installation
    show("Service installed successfully; it is not restarted after a failure: " + restartError, false);
  else
    show("Service installed successfully", false);
  return 0;
}
