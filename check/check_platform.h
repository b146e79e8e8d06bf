#pragma once
// What the configuration check asks of the platform: the device behind a port name, what
// holds it, whether it opens, and whether devices accept a TCP connection.

#include <string>
#include <vector>

// The device the gateway opens for the configured port name.
std::string PortDevicePath(const std::string& name);
// Whether the platform's RS-485 mode takes the delays before and after a send.
bool Rs485DelaysTaken();

// A process that holds a port open.
struct PortHolder {
  int pid = 0;
  std::string command;        // its name as the system shows it
  bool gateway = false;       // it runs the gateway's own executable
  bool pairMaker = false;     // it holds the master of the pseudo-terminal too: it made the pair
  std::string unit;           // the service it runs as; empty when none
  std::string configuration;  // a gateway's: the configuration file beside it; empty when unknown
};

// What a port name stands for, found without opening it.
struct PortLook {
  std::string device;          // what the gateway opens for the name
  std::string target;          // the device a link (e.g. /dev/serial/by-id/...) leads to; empty: no link
  std::string problem;         // why the gateway cannot open it; empty when nothing stands in the way
  std::vector<PortHolder> holders;
  // every process could be looked at (false: some are hidden from this user, or their open
  // files are): only then may the port be opened to probe it, as nothing else may hold it
  bool holdersKnown = true;
  // the platform can tell who holds a port at all; where it cannot, an open of a port that
  // another program holds fails by itself, and holdersKnown stays true
  bool holdersTold = true;
};
// Looks at port `name` without opening it: whether it is there, a character device that the
// gateway's user may read and write, and which processes hold it.
PortLook LookAtPort(const std::string& name);
// Opens port `name` and closes it again, changing no setting, modem line, buffer or flag;
// with `rs485`, also asks whether it has an RS-485 mode. Empty when it opened; otherwise
// the reason in the system's words.
std::string OpenPortUnchanged(const std::string& name, bool rs485);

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

// The IPv4 address that `host` stands for, in dotted form, as the gateway's link sockets look
// a host up (IPv4 only, no AI_ADDRCONFIG, the first address the system gives); empty when it
// is not found. It takes as long as the system's lookup does: the check bounds the wait.
std::string LookUpHost(const std::string& host);
