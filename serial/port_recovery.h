#pragma once
// The serial port brought back after it fails while the service runs: closed at
// once, then opened again with the same settings every 5 seconds until that works.
// The main loop drives it on every pass; it never waits.

#include <functional>

#include "serial/com_port.h"

class PortRecovery {
 public:
  enum class Event { Lost, Restored };

  // Watches `port`; `report` is told once when the port is lost and once when it is back.
  PortRecovery(TComPort& port, std::function<void(Event)> report);

  // One look at the port at time `now` (days): takes a failure in hand, or tries
  // the reopening when it is due. Never raises.
  void Check(double now);
  // True from a failure until the port has been opened again.
  bool Out() const { return out_; }

 private:
  TComPort& port_;
  std::function<void(Event)> report_;
  bool out_ = false;
  double nextTry_ = 0;
};
