#pragma once
// What the configuration check asks of the platform: the device behind a port name,
// whether the port opens, and whether devices accept a TCP connection.

#include <memory>
#include <string>
#include <vector>

#include "serial/com_port.h"

// The device the gateway opens for the configured port name.
std::string PortDevicePath(const std::string& name);
// The platform's serial port, closed, delivering its notifications on its own thread.
std::unique_ptr<TComPort> NewComPort();
// Whether the platform's RS-485 mode takes the delays before and after a send.
bool Rs485DelaysTaken();

struct ProbeTarget {
  std::string host;
  int port = 0;
};
struct ProbeResult {
  bool answered = false;
  double milliseconds = 0;  // until the connection was made
  std::string detail;       // why there was no answer
};
// Opens a TCP connection to each target at once, each with `timeoutMs` to answer, and
// closes it again; one result per target, in their order.
std::vector<ProbeResult> ProbeDevices(const std::vector<ProbeTarget>& targets, int timeoutMs);
