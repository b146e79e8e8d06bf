// The configuration check's view of the serial port on Windows: the DOS device name, and an
// open that changes nothing. Windows does not tell who holds a port.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

#include "check/check_platform.h"
#include "platform/win32/com_port_win32.h"
#include "platform/win32/win32_host.h"

namespace {

constexpr DWORD kTargetSize = 1024;

}  // namespace

std::string PortDevicePath(const std::string& name) { return DevicePath(name); }

// RTS_CONTROL_TOGGLE switches RTS around each send with no delay of its own
bool Rs485DelaysTaken() { return false; }

PortLook LookAtPort(const std::string& name) {
  PortLook look;
  look.device = DevicePath(name);
  look.holdersTold = false;
  if (name.find_first_of("\\/:") != std::string::npos) {
    look.problem = name + " is not a port name: write the name alone, e.g. COM3";
    return look;
  }
  char target[kTargetSize] = {};
  if (QueryDosDeviceA(name.c_str(), target, kTargetSize) == 0) {
    look.problem = name + ": " + SystemErrorText(GetLastError()) + " (no such device on this computer)";
    return look;
  }
  look.target = target;
  return look;
}

std::string OpenPortUnchanged(const std::string& name, bool) {
  const std::string path = DevicePath(name);
  // share mode 0, as the gateway opens it: the open fails while another program holds the port
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    std::string text = name + ": " + SystemErrorText(error);
    if (error == ERROR_ACCESS_DENIED) text += " (held by another program, or by the gateway while it runs)";
    return text;
  }
  std::string problem;
  DCB current{};
  current.DCBlength = sizeof current;
  // reading the settings changes nothing; a device that is no serial port refuses it
  if (!GetCommState(h, &current)) problem = name + " is not a serial port: " + SystemErrorText(GetLastError());
  CloseHandle(h);
  return problem;
}

std::string LookUpHost(const std::string& host) {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::string();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string address;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
    char text[INET_ADDRSTRLEN] = {};
    if (found->ai_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text))
      address = text;
    freeaddrinfo(found);
  }
  WSACleanup();
  return address;
}
