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
  bool cause = false;  // a root cause (the file's encoding): shown before what follows from it
};

// One served entry in the routing table.
struct CheckRoute {
  int address = 0;  // the serial address; for the default device any unclaimed one
  int entry = 0;
  std::string host;
  int port = 0;
  int unit = 0;         // the unit identifier sent
  bool rewrite = false; // the address byte is replaced by the unit identifier
  bool rtu = false;     // Protocol=RTU: RTU frames over TCP
  bool served = true;   // false: the entry takes the address but its requests wait unsent
  std::string reason;   // why it is not served
  int connectDelay = 0; // ms nothing is sent on a new connection of its (Connect_Delay)
};

// Served entries that the gateway gives one connection with Shared_Links=1: the same host
// as written, the same port and the same protocol.
struct CheckConnection {
  std::string host;
  int port = 0;
  bool rtu = false;
  std::vector<int> entries;  // ascending
  bool shared = false;       // Shared_Links=1: one connection for all of them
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
  std::string path;           // the file read, links resolved: the one to edit
  std::string link;           // the path as given, when it leads there through a link; empty otherwise
  std::string portName;       // as configured; empty: no port is opened
  std::string devicePath;     // what the platform opens for it
  std::string portTarget;     // the device a linked path leads to; empty when the path is no link
  std::vector<PortHolder> portHolders;  // processes that hold the port
  bool portHoldersKnown = true;  // every process could be looked at
  bool portHoldersTold = true;   // the platform tells who holds a port
  bool portProbed = false;    // --probe opened the port (it was free)
  std::string probeWithheld;  // why --probe did not open the port; empty when it did or was not asked to
  int baudRate = 0;           // the rate used
  std::string parityLetter;   // as configured
  std::string parity;         // the parity used, in words
  int stopBits = 1;           // the stop bits used
  bool rs485 = false;         // the port's own RS-485 mode (RS485=1)
  int rs485DelayBefore = 0;   // ms, as the gateway takes them
  int rs485DelayAfter = 0;
  bool rs485Delays = false;   // the platform takes the delays
  std::string portError;      // why the port cannot be opened; empty when nothing stands in the way
  int requestTimeout = 0;     // Request_Timeout as the gateway takes it, in ms
  bool gatewayExceptions = false;  // Gateway_Exceptions=1
  int replyTimeout = 0;       // Reply_Timeout as the gateway takes it, in ms
  int noReplyException = 0;   // ms after which a master gets 0x0B at the latest for a device that never answers
  bool sharedLinks = false;   // Shared_Links=1
  std::vector<CheckRoute> routes;        // entries 1 to 247 in serial address order
  CheckRoute broadcast;                  // where address 0 goes
  std::optional<CheckRoute> defaultDevice;
  std::vector<CheckConnection> connections;  // served entries by host and port
  std::string defaultReason;  // why the default device is not served
  std::vector<CheckUnserved> unserved;
  bool probed = false;
  std::vector<CheckProbe> probes;
  std::vector<CheckWarning> warnings;    // root causes first, then in line order
};

// Checks `contents`, the text of the configuration file at `path`; fills the device table
// and globals as the gateway would. The serial port is looked at, never opened, except with
// `probe` when no process holds it and every process could be looked at, and then without
// changing anything; `probe` also connects to every served device. With `lookUp`, host names
// that share a port with another name are looked up as the gateway looks them up, to find
// one device under two names; without it, names are compared as written.
CheckReport CheckConfiguration(const std::string& path, const std::string& contents, bool probe,
                               bool lookUp = false);

// The report for people, and as JSON.
std::string ReportText(const CheckReport& report);
std::string ReportJson(const CheckReport& report);

// The tool: arguments without the program name; output and messages to the two
// streams. The exit status: 0 nothing to warn of, 1 warnings, 2 file not read or bad usage.
int RunCheckTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The nearest of `names` to `name` when it is close enough to be a likely misspelling
// (letter case ignored); none otherwise.
std::optional<std::string> NearestName(const std::string& name, const std::vector<std::string>& names);
