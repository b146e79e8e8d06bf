#include "platform/asio/asio_client_socket.h"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/asio/link_timeout.h"
#include "service/hot_path.h"
#if !defined(_WIN32)
#include "platform/posix/ready_set.h"
#endif
#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace {
using asio::ip::tcp;

constexpr const char* kApiLookup = "ASync Lookup";
constexpr const char* kApiConnect = "connect";
constexpr const char* kApiSend = "send";
constexpr const char* kApiRecv = "recv";
constexpr const char* kApiSocket = "socket";

// A failed call: "Windows socket error: <system text> (<number>), on API '<api>'".
[[noreturn]] void RaiseApiError(const std::error_category& category, int code, const char* api, TLinkOrigin origin) {
  throw ESocketError("Windows socket error: " + category.message(code) + " (" + std::to_string(code) +
                         "), on API '" + api + "'",
                     std::move(origin));
}

// An error that arrived with a notification.
[[noreturn]] void RaiseAsyncError(int code, TLinkOrigin origin) {
  throw ESocketError("Asynchronous socket error " + std::to_string(code), std::move(origin));
}

// The link `socket` carries, for an error it raises; read before any notification, which may destroy it.
TLinkOrigin OriginOf(const TClientSocket* socket) {
  if (!socket) return TLinkOrigin{};
  return TLinkOrigin{socket->Tag, socket->Host, socket->Port & 0xFFFF};
}

bool WouldBlock(const asio::error_code& error) {
  return error && (error == asio::error::would_block || error == asio::error::try_again);
}

// The system gave up on an established connection whose sent data or keep-alive probes
// went unanswered: timed out, or the last soft error it met on the way (unreachable).
// Windows reports the end of its retransmissions as aborted and failed keep-alive as a reset
// of the network; a reset by the device is none of these.
bool DeadPath(const asio::error_code& error) {
  if (!error) return false;
  return error == asio::error::timed_out || error == asio::error::host_unreachable ||
         error == asio::error::network_unreachable || error == asio::error::network_reset ||
         error == asio::error::connection_aborted;
}
}  // namespace

#if !defined(_WIN32)
// A link in the ready set, whose readiness found while the factory only waited runs at the
// next delivery.
class HeldReadiness : public ReadyHandler {
 public:
  virtual void RunHeld() = 0;

 protected:
  ~HeldReadiness() = default;
};
#endif

// Completions that came in while the factory only waited for activity; they run,
// in the order they came, at the start of the next delivery.
struct AsioHeldCompletions : std::enable_shared_from_this<AsioHeldCompletions> {
  explicit AsioHeldCompletions([[maybe_unused]] asio::io_context& io)
#if !defined(_WIN32)
      : readyWatch(io) {
    readyWatch.assign(ready.Descriptor());
  }
  ~AsioHeldCompletions() {
    // the set's descriptor is the set's to close
    readyWatch.release();
  }
#else
  {
  }
#endif
  AsioHeldCompletions(const AsioHeldCompletions&) = delete;
  AsioHeldCompletions& operator=(const AsioHeldCompletions&) = delete;

  bool holding = false;  // a wait for activity is under way
  bool woken = false;    // Wake was called since the last wait ended
  bool waited = false;   // a wait for activity has run since the last delivery
  std::deque<std::function<void()>> queue;
  // lookups, connection attempts and posted reports whose handlers have yet to run or be dropped
  std::atomic<int> asioOps{0};
#if !defined(_WIN32)
  ReadySet ready;
  // the set's descriptor in Asio's reactor, so that a wait in Asio also ends on the set
  asio::posix::basic_stream_descriptor<asio::io_context::executor_type> readyWatch;
  bool readyWatched = false;  // a wait on readyWatch is under way
  // readiness of open links that a wait found, in the order found
  std::vector<std::weak_ptr<HeldReadiness>> readyQueue;
  std::vector<std::weak_ptr<HeldReadiness>> readyRunning;
#endif

  // Something for the next delivery, or a wake: the wait ends.
  bool Pending() const {
#if !defined(_WIN32)
    if (!readyQueue.empty()) return true;
#endif
    return woken || !queue.empty();
  }

#if !defined(_WIN32)
  // Looks at the set, waiting at most `ms`; returns whether anything was found.
  bool Look(int ms) {
    const bool found = ready.Wait(ms);
    if (ready.TakeWoken()) woken = true;
    return found;
  }

  // Looks again while looks find something that ends no wait, such as a long piece of serial
  // input still being read: Asio's reactor sees the set's descriptor only when it changes.
  void LookUntilQuiet() {
    constexpr int kMostLooks = 64;
    for (int i = 0; i < kMostLooks && !Pending() && Look(0); ++i) {
    }
  }

  // Lets the next wait in Asio's reactor end when the set has something.
  void WatchReadySet() {
    if (readyWatched) return;
    readyWatched = true;
    std::weak_ptr<AsioHeldCompletions> weak = shared_from_this();
    readyWatch.async_wait(asio::posix::descriptor_base::wait_read, [weak](const asio::error_code&) {
      if (auto held = weak.lock()) held->readyWatched = false;
    });
  }
#endif
};

namespace {
// The factory whose wait or delivery runs on this thread, if any.
thread_local const AsioHeldCompletions* waitingOn = nullptr;

class WaitingOn {
 public:
  explicit WaitingOn(const AsioHeldCompletions* held) : previous_(waitingOn) { waitingOn = held; }
  ~WaitingOn() { waitingOn = previous_; }
  WaitingOn(const WaitingOn&) = delete;
  WaitingOn& operator=(const WaitingOn&) = delete;

 private:
  const AsioHeldCompletions* previous_;
};

// Counts an operation handed to Asio until the last copy of its handler is gone: while
// any is under way, the wait for activity runs Asio's reactor.
class AsioOperation {
 public:
  explicit AsioOperation(std::shared_ptr<AsioHeldCompletions> held) : held_(std::move(held)) { ++held_->asioOps; }
  ~AsioOperation() { --held_->asioOps; }
  AsioOperation(const AsioOperation&) = delete;
  AsioOperation& operator=(const AsioOperation&) = delete;

 private:
  std::shared_ptr<AsioHeldCompletions> held_;
};
}  // namespace

// The socket's state, shared with the completions queued for it. Completions
// hold it weakly and carry the generation they were started in: a completion
// of an abandoned attempt or of a closed connection finds another generation
// (or no state at all) and does nothing.
// On Linux the ready set's interface comes first, so that its calls need no adjustment.
struct AsioClientSocket::Core final :
#if !defined(_WIN32)
    HeldReadiness,
#endif
    std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<asio::io_context> context, std::shared_ptr<AsioHeldCompletions> heldBack)
      : io(std::move(context)), held(std::move(heldBack)), resolver(*io), socket(*io) {}

  std::shared_ptr<asio::io_context> io;  // first member: destroyed after the resolver and socket
  std::shared_ptr<AsioHeldCompletions> held;
  asio::ip::basic_resolver<tcp, asio::io_context::executor_type> resolver;
  char peekByte = 0;  // where a wait for readability peeks; lives as long as the socket
  LinkSocket socket;
  AsioClientSocket* owner = nullptr;  // the socket object; null once it is destroyed
  unsigned generation = 0;            // moves on whenever an attempt or a connection is given up
  bool connected = false;             // established and not closed: Active and ConnectionOpen
  bool connecting = false;            // an attempt is under way, from Open to its outcome
  bool readWaitArmed = false;         // a wait for readability is under way
#if !defined(_WIN32)
  bool watched = false;    // the descriptor is in the factory's ready set
  bool readyHeld = false;  // a readiness found by a wait awaits the next delivery
  bool heldDataOnly = false;  // and it was input alone
#endif
  bool inReadNotify = false;          // the read notification is running
  bool readSinceNotify = false;       // ReceiveBuf was called by the running read notification
  bool endedWithError = false;        // reset or aborted: no further read notification
  bool pathDead = false;              // the system gave the connection up as dead

#if !defined(_WIN32)
  ~Core() { Unwatch(); }
#endif

  // A completion handler that runs `fn` at once while notifications are being
  // delivered, and is held back for the next delivery while the factory only waits.
  template <class Fn>
  auto Gated(Fn fn) {
    return [held = held, op = std::make_shared<AsioOperation>(held), fn = std::move(fn)](const auto&... args) {
      if (held->holding) {
        held->queue.emplace_back([fn, ... saved = args] { fn(saved...); });
        return;
      }
      fn(args...);
    };
  }

  // The owner is alive and nothing has been given up since `gen`.
  bool Current(unsigned gen) const { return owner != nullptr && gen == generation; }

  // Runs one notification of the owner, if it has a handler.
  HOT_PATH void Notify(TSocketNotifyEvent TSocketHandlers::*event);

  // Runs the error notification; returns the error number as the handler left it.
  int NotifyError(TErrorEvent kind, int code) {
    if (!owner) return code;
    const TSocketErrorEvent handler = owner->Handlers.OnError;
    if (handler) handler(*owner, kind, code);
    return code;
  }

  void CloseNative() {
#if !defined(_WIN32)
    Unwatch();
#endif
    asio::error_code ignored;
    socket.close(ignored);
  }

  // Gives up an attempt or a connection without any notification.
  void Abandon() {
    ++generation;
    connected = false;
    connecting = false;
    readWaitArmed = false;
#if !defined(_WIN32)
    readyHeld = false;
#endif
    endedWithError = false;
    pathDead = false;
    resolver.cancel();
    CloseNative();
  }

  // Ends an open connection: inactive first, then the disconnect notification, then the close.
  void Disconnect() {
    auto keep = shared_from_this();
    connected = false;
    readWaitArmed = false;
#if !defined(_WIN32)
    readyHeld = false;
#endif
    const unsigned gen = ++generation;
    try {
      Notify(&TSocketHandlers::OnDisconnect);
    } catch (...) {
      if (gen == generation) CloseNative();
      throw;
    }
    // the handler may have opened the socket again
    if (gen == generation) CloseNative();
  }

  // A send or a read failed: error notification, close with its notification, then
  // raise unless the handler cleared the error number; -1 when it did. With `reportLater`
  // the error is raised once more at the next delivery, for a caller that drops it.
  int FailCall(TErrorEvent kind, const asio::error_code& error, const char* api, bool reportLater = false) {
    auto keep = shared_from_this();
    const unsigned gen = generation;
    const TLinkOrigin origin = OriginOf(owner);
    const int code = NotifyError(kind, error.value());
    if (Current(gen) && connected) Disconnect();
    if (code != 0) {
      if (reportLater)
        asio::post(*io, Gated([category = &error.category(), code, api, origin] {
          RaiseApiError(*category, code, api, origin);
        }));
      RaiseApiError(error.category(), code, api, origin);
    }
    return -1;
  }

  // The system gave up on the connection: sent data or keep-alive probes went unanswered
  // for the link's time-out. The link ends as a failed connection does: error notification,
  // disconnect, and one error reported as having come with a notification. Returns the error
  // number as the handler left it.
  int EndDeadLink(TErrorEvent kind, const asio::error_code& error) {
    auto keep = shared_from_this();
    const unsigned gen = generation;
    pathDead = DeadPath(error);
    const int code = NotifyError(kind, error.value());
    if (Current(gen) && connected) Disconnect();
    return code;
  }

  // A send or a read found the link dead: as EndDeadLink, with the report made at the next
  // delivery, since the caller drops what the call raises.
  [[noreturn]] void FailDeadLink(TErrorEvent kind, const asio::error_code& error, const char* api) {
    const TLinkOrigin origin = OriginOf(owner);
    const int code = EndDeadLink(kind, error);
    if (code != 0) asio::post(*io, Gated([code, origin] { RaiseAsyncError(code, origin); }));
    RaiseApiError(error.category(), error.value(), api, origin);
  }

  void StartLookup(const std::string& host, unsigned short port) {
    std::weak_ptr<Core> weak = shared_from_this();
    const unsigned gen = generation;
    // v4 only, like the dotted addresses configured; no AI_ADDRCONFIG, so a
    // machine with nothing but loopback still resolves
    resolver.async_resolve(
        tcp::v4(), host, "",
        Gated([weak, gen, port](const asio::error_code& error, const asio::ip::basic_resolver_results<tcp>& results) {
          if (auto core = weak.lock(); core && core->Current(gen)) core->Resolved(error, results, port);
        }));
  }

  void Resolved(asio::error_code error, const asio::ip::basic_resolver_results<tcp>& results, unsigned short port) {
    auto keep = shared_from_this();
    if (!error && results.empty()) error = asio::error::host_not_found;
    if (error) {
      const unsigned gen = ++generation;
      connecting = false;
      CloseNative();
      const TLinkOrigin origin = OriginOf(owner);
      const int code = NotifyError(TErrorEvent::eeLookup, error.value());
      if (Current(gen)) Notify(&TSocketHandlers::OnDisconnect);
      if (code != 0) RaiseApiError(error.category(), code, kApiLookup, origin);
      return;
    }

    const unsigned gen = generation;
    Notify(&TSocketHandlers::OnConnecting);
    if (!Current(gen)) return;
    tcp::endpoint peer = results.begin()->endpoint();
    peer.port(port);
    // Asio's own connect either blocks or hides whether the failure was immediate,
    // and an immediate failure is reported differently from a later one
    asio::error_code started;
    asio::detail::socket_ops::connect(socket.native_handle(), peer.data(), peer.size(), started);
    if (started && started != asio::error::in_progress && !WouldBlock(started)) {
      const unsigned closed = ++generation;
      connecting = false;
      CloseNative();
      const TLinkOrigin origin = OriginOf(owner);
      if (Current(closed)) Notify(&TSocketHandlers::OnDisconnect);
      RaiseApiError(started.category(), started.value(), kApiConnect, origin);
    }
    WaitConnected(gen);
  }

  void WaitConnected(unsigned gen) {
    std::weak_ptr<Core> weak = shared_from_this();
    socket.async_wait(LinkSocket::wait_write, Gated([weak, gen](const asio::error_code& error) {
                        if (auto core = weak.lock(); core && core->Current(gen)) core->ConnectDone(gen, error);
                      }));
#if defined(_WIN32)
    // Winsock signals a failed attempt as an exception, never as writability; once
    // connected, the wait left over is ignored
    socket.async_wait(LinkSocket::wait_error, Gated([weak, gen](const asio::error_code& error) {
                        if (auto core = weak.lock(); core && core->Current(gen) && !core->connected)
                          core->ConnectDone(gen, error);
                      }));
#endif
  }

  void ConnectDone(unsigned gen, asio::error_code error) {
    auto keep = shared_from_this();
    if (!error) {
      // the reactor may wake early; the attempt is over only when the system says so
      if (!asio::detail::socket_ops::non_blocking_connect(socket.native_handle(), error)) {
        WaitConnected(gen);
        return;
      }
    }
    connecting = false;
    if (error) {
      ++generation;
      CloseNative();
      const TLinkOrigin origin = OriginOf(owner);
      const int code = NotifyError(TErrorEvent::eeConnect, error.value());
      if (code != 0) RaiseAsyncError(code, origin);
      return;
    }
    connected = true;
    endedWithError = false;
    pathDead = false;
    Notify(&TSocketHandlers::OnConnect);
    if (Current(gen)) WaitReadable(gen);
  }

  void WaitReadable([[maybe_unused]] unsigned gen) {
    readWaitArmed = true;
#if defined(_WIN32)
    std::weak_ptr<Core> weak = shared_from_this();
    socket.async_wait(LinkSocket::wait_read, Gated([weak, gen](const asio::error_code& error) {
                        if (auto core = weak.lock(); core && core->Current(gen)) core->Readable(gen, error);
                      }));
#else
    // The descriptor stays in the set, level-triggered, for as long as the connection lasts:
    // arming the wait again costs no system call, and bytes a handler left are found again.
    if (!watched) {
      held->ready.Add(socket.native_handle(), *this);
      watched = true;
    }
#endif
  }

#if !defined(_WIN32)
  void Unwatch() {
    if (watched) held->ready.Remove(socket.native_handle());
    watched = false;
  }

  // A wait or a look of the set found the socket readable, hung up or failed.
  HOT_PATH void Ready(bool dataOnly) override;

  // The readiness a wait found, at the delivery after it, unless the connection has ended since.
  HOT_PATH void RunHeld() override;

  // Input alone goes straight to the read notification. Otherwise a one-byte peek tells data
  // from the end of the connection or an error, without taking anything.
  HOT_PATH void LookAtInput(bool dataOnly);
#endif

#if defined(_WIN32)
  void Readable(unsigned gen, const asio::error_code& error) {
    auto keep = shared_from_this();
    readWaitArmed = false;
    if (error) {
      // not re-armed: an event that keeps failing would otherwise never let delivery end
      const TLinkOrigin origin = OriginOf(owner);
      const int code = NotifyError(TErrorEvent::eeReceive, error.value());
      if (code != 0) RaiseAsyncError(code, origin);
      return;
    }

    // a peek tells data from the end of the connection without taking anything
    char probe = 0;
    asio::error_code peeked;
    socket.receive(asio::buffer(&probe, 1), LinkSocket::message_peek, peeked);
    if (WouldBlock(peeked)) {
      WaitReadable(gen);
      return;
    }
    Peeked(gen, peeked);
  }
#endif

  // What a peek found on a readable socket: data, the end of the connection or an error.
  HOT_PATH void Peeked(unsigned gen, const asio::error_code& peeked);
};

HOT_PATH void AsioClientSocket::Core::Notify(TSocketNotifyEvent TSocketHandlers::*event) {
  if (!owner) return;
  // a copy: the handler may destroy the socket that holds it
  const TSocketNotifyEvent handler = owner->Handlers.*event;
  if (handler) handler(*owner);
}

#if !defined(_WIN32)
HOT_PATH void AsioClientSocket::Core::Ready(bool dataOnly) {
  if (!readWaitArmed) {
    // nobody waits for it: left in the set, a level-triggered state would be found at every look
    Unwatch();
    return;
  }
  if (held->holding) {
    if (!readyHeld) {
      readyHeld = true;
      heldDataOnly = dataOnly;
      held->readyQueue.push_back(weak_from_this());
    }
    return;
  }
  LookAtInput(dataOnly);
}

HOT_PATH void AsioClientSocket::Core::RunHeld() {
  if (!readyHeld) return;
  readyHeld = false;
  if (readWaitArmed) LookAtInput(heldDataOnly);
}

HOT_PATH void AsioClientSocket::Core::LookAtInput(bool dataOnly) {
  asio::error_code peeked;
  if (!dataOnly) {
    socket.receive(asio::buffer(&peekByte, 1), LinkSocket::message_peek, peeked);
    if (WouldBlock(peeked)) return;  // taken meanwhile: the wait goes on
  }
  Peeked(generation, peeked);
}
#endif

HOT_PATH void AsioClientSocket::Core::Peeked(unsigned gen, const asio::error_code& peeked) {
  auto keep = shared_from_this();
  readWaitArmed = false;
  if (peeked == asio::error::operation_aborted) return;  // the socket was closed meanwhile
  if (peeked == asio::error::eof) {
    Disconnect();
    return;
  }
  if (DeadPath(peeked)) {
    const TLinkOrigin origin = OriginOf(owner);
    const int code = EndDeadLink(TErrorEvent::eeDisconnect, peeked);
    if (code != 0) RaiseAsyncError(code, origin);
    return;
  }
  if (peeked) {
    // reset or aborted: the connection ends as a dead one does, error notification first
    endedWithError = true;
    const TLinkOrigin origin = OriginOf(owner);
    const int code = EndDeadLink(TErrorEvent::eeDisconnect, peeked);
    if (code != 0) RaiseAsyncError(code, origin);
    return;
  }

  inReadNotify = true;
  readSinceNotify = false;
  try {
    Notify(&TSocketHandlers::OnRead);
  } catch (...) {
    inReadNotify = false;
    if (Current(gen) && readSinceNotify) WaitReadable(gen);
    throw;
  }
  inReadNotify = false;
  // as with the system's own sockets, only a handler that read brings a further read notification
  if (Current(gen) && readSinceNotify) WaitReadable(gen);
}


struct AsioOutstandingWork {
  explicit AsioOutstandingWork(asio::io_context& io) : guard(asio::make_work_guard(io)) {}
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

AsioSocketFactory::AsioSocketFactory()
    : io_(std::make_shared<asio::io_context>()),
      held_(std::make_shared<AsioHeldCompletions>(*io_)),
      work_(std::make_unique<AsioOutstandingWork>(*io_)) {}

AsioSocketFactory::~AsioSocketFactory() = default;

std::unique_ptr<TClientSocket> AsioSocketFactory::Create() {
  return std::make_unique<AsioClientSocket>(io_, held_);
}

HOT_PATH void AsioSocketFactory::WaitForActivity(int maxMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
  const WaitingOn waiting(held_.get());
  held_->holding = true;
  try {
    // a handler that runs here unheld, such as the serial port's with part of a frame,
    // leaves nothing pending and does not end the wait
#if defined(_WIN32)
    while (!held_->Pending()) {
      if (io_->run_one_until(deadline) == 0) break;
    }
#else
    for (bool first = true; !held_->Pending(); first = false) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 && !first) break;
      if (held_->asioOps.load() == 0) {
        // nothing under way in Asio: the set is all there is to wait for
        held_->Look(static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
        continue;
      }
      // a lookup or an attempt is under way: what the set has now, then Asio's reactor,
      // whose wait the set's descriptor ends too
      held_->LookUntilQuiet();
      if (held_->Pending()) break;
      held_->WatchReadySet();
      if (io_->run_one_until(deadline) == 0) break;
    }
#endif
  } catch (...) {
    held_->holding = false;
    throw;
  }
  held_->holding = false;
  held_->woken = false;
  held_->waited = true;
}

HOT_PATH void AsioSocketFactory::Wake() {
  // on the thread that waits or delivers (a handler of its own) the flag is enough
  if (waitingOn == held_.get()) {
    held_->woken = true;
    return;
  }
#if defined(_WIN32)
  if (io_->get_executor().running_in_this_thread()) {
    held_->woken = true;
    return;
  }
  asio::post(*io_, [held = held_] { held->woken = true; });
#else
  held_->ready.Wake();
#endif
}

#if !defined(_WIN32)
ReadySet& AsioSocketFactory::Readiness() { return held_->ready; }
#endif

HOT_PATH void AsioSocketFactory::DeliverPending(const std::function<void(const std::exception&)>& unhandled) {
  const WaitingOn delivering(held_.get());
  auto guarded = [&unhandled](const auto& run) {
    try {
      run();
      return true;
    } catch (const std::exception& error) {
      if (unhandled) unhandled(error);
    } catch (...) {
      if (unhandled) unhandled(ESocketError("Unknown socket error"));
    }
    return false;
  };
  while (!held_->queue.empty()) {
    const std::function<void()> completion = std::move(held_->queue.front());
    held_->queue.pop_front();
    guarded(completion);
  }
#if !defined(_WIN32)
  // readiness found by the wait, after the completions, which include connections made
  auto& running = held_->readyRunning;
  running.swap(held_->readyQueue);
  for (const auto& link : running)
    if (auto live = link.lock()) guarded([&live] { live->RunHeld(); });
  running.clear();
#endif
  // After a wait the reactor has just been asked; what came in since is found by the next
  // wait, which then ends at once. Asking again here would nearly always find nothing.
  if (held_->waited) {
    held_->waited = false;
    return;
  }
#if !defined(_WIN32)
  // a handler that raises ends a look, and the next finds what it left
  constexpr int kMostLooks = 16;
  for (int i = 0; i < kMostLooks; ++i)
    if (guarded([this] { held_->Look(0); })) break;
  if (held_->asioOps.load() == 0) return;
#endif
  // poll() may go on after a handler raised, without a restart
  while (!guarded([this] { io_->poll(); })) {
  }
}

AsioClientSocket::AsioClientSocket(std::shared_ptr<asio::io_context> io,
                                   std::shared_ptr<AsioHeldCompletions> held)
    : core_(std::make_shared<Core>(std::move(io), std::move(held))) {
  core_->owner = this;
}

AsioClientSocket::~AsioClientSocket() {
  core_->owner = nullptr;
  core_->Abandon();
}

HOT_PATH bool AsioClientSocket::Active() const { return core_->connected; }

HOT_PATH bool AsioClientSocket::ConnectionOpen() const { return core_->connected; }

HOT_PATH bool AsioClientSocket::Connecting() const { return core_->connecting; }

void AsioClientSocket::Open() {
  const std::shared_ptr<Core> core = core_;
  if (core->connected || core->connecting) return;
  core->Abandon();

  asio::error_code error;
  core->socket.open(tcp::v4(), error);
  if (!error) core->socket.non_blocking(true, error);
  if (error) {
    core->CloseNative();
    RaiseApiError(error.category(), error.value(), kApiSocket, OriginOf(this));
  }
  ApplyLinkTimeout(core->socket, LinkTimeout);
  // A request goes out whole in one send and waits for nothing: held back by Nagle's rule
  // behind a segment the device has not acknowledged yet (its acknowledgement delayed, as
  // after a request it did not answer), it would wait for the device's delayed-ACK timer.
  // Refused, the link still works.
  asio::error_code ignored;
  core->socket.set_option(tcp::no_delay(true), ignored);

  // read before the lookup notification, which may destroy this object
  const std::string host = Host;
  const auto port = static_cast<unsigned short>(Port & 0xFFFF);
  const unsigned gen = core->generation;
  core->connecting = true;
  core->Notify(&TSocketHandlers::OnLookup);
  if (!core->Current(gen)) return;
  try {
    core->StartLookup(host, port);
  } catch (const std::system_error& failure) {
    const unsigned closed = ++core->generation;
    core->connecting = false;
    core->CloseNative();
    const TLinkOrigin origin = OriginOf(core->owner);
    if (core->Current(closed)) core->Notify(&TSocketHandlers::OnDisconnect);
    RaiseApiError(failure.code().category(), failure.code().value(), kApiLookup, origin);
  }
}

void AsioClientSocket::Abort() {
  if (core_->connected) {
    // no lingering: the close resets the connection and drops what is still queued
    asio::error_code ignored;
    core_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  Close();
}

void AsioClientSocket::Close() {
  if (core_->connected) {
    core_->Disconnect();
  } else if (core_->connecting) {
    core_->Abandon();
  }
}

HOT_PATH bool AsioClientSocket::StillOpen() {
  const std::shared_ptr<Core> core = core_;
  if (!core->connected) return false;
  char probe = 0;
  asio::error_code peeked;
  core->socket.receive(asio::buffer(&probe, 1), LinkSocket::message_peek, peeked);
  // nothing waiting, or data: open
  if (!peeked || WouldBlock(peeked)) return true;
  if (peeked == asio::error::eof) {
    core->Disconnect();
    return false;
  }
  // reset, or dead: ended as a read finding it ends it, the error reported at the next delivery
  const TLinkOrigin origin = OriginOf(this);
  core->endedWithError = true;
  const int code = core->EndDeadLink(TErrorEvent::eeDisconnect, peeked);
  if (code != 0) asio::post(*core->io, core->Gated([code, origin] { RaiseAsyncError(code, origin); }));
  return false;
}

long AsioClientSocket::Unacknowledged() const {
#if defined(__linux__)
  // what the device has not acknowledged of what was handed to the system, sent or not
  int queued = 0;
  if (core_->socket.is_open() && ::ioctl(core_->socket.native_handle(), SIOCOUTQ, &queued) == 0) return queued;
#endif
  return -1;
}

bool AsioClientSocket::PathDead() const { return core_->pathDead; }

HOT_PATH int AsioClientSocket::SendBuf(const std::string& data) {
  const std::shared_ptr<Core> core = core_;
  if (!core->connected) return 0;
  asio::error_code error;
  const std::size_t sent = core->socket.send(asio::buffer(data), 0, error);
  if (!error) return static_cast<int>(sent);
  if (WouldBlock(error)) return -1;
  if (DeadPath(error)) core->FailDeadLink(TErrorEvent::eeSend, error, kApiSend);
  // the link service sends, and drops what the call raises: the error is reported at the next
  // delivery as well, so that it reaches the event log
  return core->FailCall(TErrorEvent::eeSend, error, kApiSend, true);
}

HOT_PATH int AsioClientSocket::ReceiveBuf(char* buf, int size) {
  const std::shared_ptr<Core> core = core_;
  if (!core->connected || size <= 0) return 0;
  if (core->inReadNotify) core->readSinceNotify = true;
  asio::error_code error;
  const std::size_t count = core->socket.receive(asio::buffer(buf, static_cast<std::size_t>(size)), 0, error);
  if (error == asio::error::eof) {
    core->Disconnect();
    return 0;
  }
  if (DeadPath(error)) core->FailDeadLink(TErrorEvent::eeReceive, error, kApiRecv);
  if (error && !WouldBlock(error)) return core->FailCall(TErrorEvent::eeReceive, error, kApiRecv);
  // a read outside the read notification lets the next one come
  if (!core->inReadNotify && !core->readWaitArmed && !core->endedWithError && core->connected)
    core->WaitReadable(core->generation);
  return error ? -1 : static_cast<int>(count);
}
