// The configuration check's view of the serial port on Linux.
#include <memory>
#include <string>

#include "check/check_platform.h"
#include "platform/posix/com_port_posix.h"

std::string PortDevicePath(const std::string& name) { return DevicePath(name); }

std::unique_ptr<TComPort> NewComPort() { return std::make_unique<PosixComPort>(nullptr); }

bool Rs485DelaysTaken() { return true; }
