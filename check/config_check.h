#pragma once
// The configuration check: reads a configuration file with the gateway's own loader and
// tells what the gateway will make of it, with a warning for every silent surprise.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "check/check_platform.h"

struct CheckWarning {
  int line = 0;  // from 1; 0 when it concerns no line of the file
  std::string text;
};

// One served entry in the routing table.
struct CheckRoute {
  int address = 0;  // the serial address; for the default device any unclaimed one
  int entry = 0;
  std::string host;
  int port = 0;
  int unit = 0;         // the unit identifier sent
  bool rewrite = false; // the address byte is replaced by the unit identifier
};

struct CheckUnserved {
  int entry = 0;
  int line = 0;
  std::string reason;
};

struct CheckProbe {
  int entry = 0;
  std::string host;
  int port = 0;
  ProbeResult result;
};

struct CheckReport {
  std::string path;
  std::string portName;       // as configured; empty: no port is opened
  std::string devicePath;     // what the platform opens for it
  int baudRate = 0;           // the rate used
  std::string parityLetter;   // as configured
  std::string parity;         // the parity used, in words
  int stopBits = 1;           // the stop bits used
  bool rs485 = false;         // the port's own RS-485 mode (RS485=1)
  int rs485DelayBefore = 0;   // ms, as the gateway takes them
  int rs485DelayAfter = 0;
  bool rs485Delays = false;   // the platform takes the delays
  std::string portError;      // why the port does not open; empty when it does
  int requestTimeout = 0;     // Request_Timeout as the gateway takes it, in ms
  bool gatewayExceptions = false;  // Gateway_Exceptions=1
  int replyTimeout = 0;       // Reply_Timeout as the gateway takes it, in ms
  std::vector<CheckRoute> routes;        // entries 1 to 247 in serial address order
  std::optional<CheckRoute> defaultDevice;
  std::string defaultReason;  // why the default device is not served
  std::vector<CheckUnserved> unserved;
  bool probed = false;
  std::vector<CheckProbe> probes;
  std::vector<CheckWarning> warnings;    // in line order
};

// Checks `contents`, the text of the configuration file at `path`; fills the device table
// and globals as the gateway would. With `probe`, also connects to every served device.
CheckReport CheckConfiguration(const std::string& path, const std::string& contents, bool probe);

// The report for people, and as JSON.
std::string ReportText(const CheckReport& report);
std::string ReportJson(const CheckReport& report);

// The tool: arguments without the program name; output and messages to the two
// streams. The exit status: 0 nothing to warn of, 1 warnings, 2 file not read or bad usage.
int RunCheckTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The nearest of `names` to `name` when it is close enough to be a likely misspelling
// (letter case ignored); none otherwise.
std::optional<std::string> NearestName(const std::string& name, const std::vector<std::string>& names);
