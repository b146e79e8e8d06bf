#pragma once
// The link socket over Asio: a non-blocking TCP client whose notifications run
// only when its factory is asked to deliver them, on the thread that asks.

#include <memory>

#include "links/client_socket.h"

namespace asio {
class io_context;
}
struct AsioHeldCompletions;
struct AsioOutstandingWork;
#if !defined(_WIN32)
class ReadySet;
#endif

// Makes Asio link sockets and delivers their notifications; used from one thread. On Linux
// an open link's readiness is watched in an epoll set of the factory's own, and Asio's
// reactor serves only lookups and connection attempts: while none is under way, a wait for
// activity is one epoll_wait.
class AsioSocketFactory : public SocketFactory {
 public:
  AsioSocketFactory();
  ~AsioSocketFactory() override;

  std::unique_ptr<TClientSocket> Create() override;
  // Runs what a wait held back; without a wait since the last delivery, looks at the ready
  // set (Linux) and polls the context.
  void DeliverPending(const std::function<void(const std::exception&)>& unhandled) override;
  // Waits for up to `maxMs` on the ready set and, while it has work, on the context (on
  // Windows on the context alone); a link's readiness or a completion that comes in meanwhile
  // is held back, unrun, until the next delivery, and ends the wait. Other descriptors'
  // handlers in the set run in the wait.
  void WaitForActivity(int maxMs) override;
  void Wake() override;
#if !defined(_WIN32)
  // The set of descriptors the wait for activity watches itself, the open links' among them:
  // another descriptor added there is served on the thread that waits and delivers.
  ReadySet& Readiness();
#endif

 private:
  // shared with every socket made here, so that a socket may outlive the factory
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<AsioHeldCompletions> held_;
  // keeps the context from ever running out of work, which would stop it and cost a
  // restart and a reactor interruption at the end of every wait
  std::unique_ptr<AsioOutstandingWork> work_;
};

// One link socket; its error numbers are the host's errno values and its texts the system's.
class AsioClientSocket : public TClientSocket {
 public:
  AsioClientSocket(std::shared_ptr<asio::io_context> io, std::shared_ptr<AsioHeldCompletions> held);
  ~AsioClientSocket() override;
  AsioClientSocket(const AsioClientSocket&) = delete;
  AsioClientSocket& operator=(const AsioClientSocket&) = delete;

  bool Active() const override;
  void Open() override;
  void Close() override;
  void Abort() override;
  bool Connecting() const override;
  bool ConnectionOpen() const override;
  // One peek at the system: an end that has come ends the connection here.
  bool StillOpen() override;
  // On Linux, the socket's unacknowledged send queue; elsewhere not known.
  long Unacknowledged() const override;
  bool PathDead() const override;
  int SendBuf(const std::string& data) override;
  int ReceiveBuf(char* buf, int size) override;

 private:
  struct Core;
  // held by pointer so that completions queued for a destroyed socket find it gone
  std::shared_ptr<Core> core_;
};
