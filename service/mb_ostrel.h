#pragma once
// The service module: start, the main loop that drives the whole gateway, and stop.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "frames/ostrel_obmen.h"
#include "links/client_socket.h"
#include "serial/com_port.h"
#include "serial/port_recovery.h"
#include "service/service_app.h"

// Wakes the paced wait of `sockets` when the serial side places a request.
class RequestWaker : public RequestListener {
 public:
  explicit RequestWaker(SocketFactory& sockets) : sockets_(sockets) {}
  void RequestPlaced() override;

 private:
  SocketFactory& sockets_;
};

class TTolvane : public TService {
 public:
  // The module drives `comPort` as its serial line and makes its link sockets with `sockets`.
  TTolvane(ServiceHost& host, TComPort& comPort, SocketFactory& sockets);
  ~TTolvane() override;

  // Start: configuration, serial line, link sockets; every failure sets StartError.
  void ServiceStart(TService* Sender, bool& Started);
  // The main loop; one pass only after a failed start.
  void ServiceExecute(TService* Sender);
  // Stop: the serial port first, then every link socket.
  void ServiceStop(TService* Sender, bool& Stopped);
  // Serial receive notification: on the main thread, or with low-latency pacing where the
  // platform allows it, on the service thread during the pass's wait.
  void ComPort1RxChar(int Count);

  TComPort& ComPort1;
  TSocketHandlers ClientSocket1;  // the template: its handlers go to every link socket

 protected:
  void DoStart(bool& started) override { ServiceStart(this, started); }
  void DoExecute() override { ServiceExecute(this); }
  void DoStop(bool& stopped) override { ServiceStop(this, stopped); }
  void DeliverNotifications() override;
  void ControlPosted() override;
  uint32_t ExitCode() const override;

  // Pass steps b to d; an error anywhere ends them for this pass.
  void DeliverRepliesAndServeLinks();
  // The gateway's own exception replies that have fallen due (Gateway_Exceptions=1).
  void WriteDueExceptions(const std::function<bool()>& lineFree);
  // Whether the master has not moved on, so that a frame may be written to the line: what
  // waits on the port is taken in first, and no request for the gateway is arriving.
  bool LineFree();
  // Pass step c: the fixed pause, or with low-latency pacing a wait that a placed
  // request, a pending socket notification or a control request ends early; idle, it
  // lasts until the status report is due, and never less than the fixed pause.
  virtual void PacePass();
  // Whether the status report falls in the pass now ending.
  bool StatusDue(int pass);

 private:
  // Writes `text` to the event log as an error, then to "log_service.txt".
  void Report(const std::string& text);
  // The serial port lost while running, or back again.
  void ReportPort(PortRecovery::Event event);
  // The port's state as the status report shows it.
  void NotePort();

  SocketFactory& sockets_;
  RequestWaker waker_;
  PortRecovery portRecovery_;
  // the served entries in ascending order, listed at start: only their links are ever
  // opened, so the reply delivery and the link service need visit no other slot
  std::vector<int> served_;
  double lastStatus_ = 0;  // time of the last status report under low-latency pacing
  // with low-latency pacing a control request ends the wait; read on the posting thread
  std::atomic<bool> wakeOnControl_{false};
};
