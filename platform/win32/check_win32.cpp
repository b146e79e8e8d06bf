// The configuration check's view of the serial port on Windows.
#include <memory>
#include <string>

#include "check/check_platform.h"
#include "platform/win32/com_port_win32.h"

std::string PortDevicePath(const std::string& name) { return DevicePath(name); }

std::unique_ptr<TComPort> NewComPort() { return std::make_unique<Win32ComPort>(nullptr); }

// RTS_CONTROL_TOGGLE switches RTS around each send with no delay of its own
bool Rs485DelaysTaken() { return false; }
