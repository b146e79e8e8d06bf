// The configuration check's view of the serial port on Linux.
#include <exception>
#include <string>

#include "check/check_platform.h"
#include "platform/posix/com_port_posix.h"

std::string PortDevicePath(const std::string& name) { return DevicePath(name); }

std::string PortOpenError(const std::string& name, int baudRate, TParity parity) {
  PosixComPort port(nullptr);
  port.Port = name;
  port.BaudRate = baudRate;
  port.Parity = parity;
  port.OnRxChar = [&port](int count) { port.Read(count); };
  try {
    port.Open();
    port.Close();
    return std::string();
  } catch (const std::exception& e) {
    return e.what();
  }
}
