#pragma once
// The system's table of TCP connections in this network namespace (/proc/net/tcp).

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace tcp_table {

// Connection states as /proc/net/tcp writes them.
constexpr const char* kEstablished = "01";
constexpr const char* kSynSent = "02";
constexpr const char* kCloseWait = "08";

// The local ports of the connections from another port to `port` that are in one of `states`:
// the connecting sides' ends of connections to a server on `port`.
inline std::vector<int> PortsConnectedTo(int port, std::initializer_list<const char*> states) {
  std::vector<int> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    const int localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    if (remotePort != port || localPort == port) continue;
    for (const char* s : states)
      if (state == s) ports.push_back(localPort);
  }
  return ports;
}

// Whether a connection from another port to `port` is in one of `states`.
inline bool ConnectionTo(int port, std::initializer_list<const char*> states) {
  return !PortsConnectedTo(port, states).empty();
}

}  // namespace tcp_table
