#include <stdexcept>

#include "platform/win32/win32_host.h"
#include "service/exe_location.h"

namespace {
[[noreturn]] void RaiseLastError() { throw std::runtime_error(SystemErrorText(GetLastError())); }

// A service-manager handle closed when it goes out of scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_) CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};
}  // namespace

std::string ServiceCommand(const std::string& exePath) { return "\"" + exePath + "\""; }

void ScmRegistry::Install(const std::string& command) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) RaiseLastError();
  // own process, automatic start, normal error control, no desktop, the local
  // system account, no dependencies, group or tag
  ScHandle service(CreateServiceA(manager.get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) RaiseLastError();
}

void ScmRegistry::Uninstall() {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) RaiseLastError();
  ScHandle service(OpenServiceA(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
  if (!service) RaiseLastError();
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
  try {
    if (install)
      registry.Install(ServiceCommand(exePath));
    else
      registry.Uninstall();
  } catch (const std::exception& e) {
    show(std::string("Service \"") + kDisplayName + "\" failed to " + (install ? "install" : "uninstall") +
             " with error: \"" + e.what() + "\"",
         true);
    return 1;
  }
  if (!switches.silent)
    show(install ? "Service installed successfully" : "Service uninstalled successfully", false);
  return 0;
}
