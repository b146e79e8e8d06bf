#pragma once
// The non-blocking TCP client socket that carries one device link, as the
// gateway's core sees it. The platform supplies the real one; tests a fake.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

// Kind of error a link socket reports to its error notification.
enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// The link an error came from: its socket's Tag, Host and Port as they were at the error.
struct TLinkOrigin {
  int Tag = -1;  // -1: not known
  std::string Host;
  int Port = 0;
};

// Error raised by a link socket; what() is the text that reaches the event log.
class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ESocketError(const std::string& text, TLinkOrigin origin) : std::runtime_error(text), Origin(std::move(origin)) {}
  TLinkOrigin Origin;
};

class TClientSocket;
using TSocketNotifyEvent = std::function<void(TClientSocket& Sender)>;
using TSocketErrorEvent =
    std::function<void(TClientSocket& Sender, TErrorEvent ErrorEvent, int& ErrorCode)>;

// The notification handlers all link sockets share (the template socket's).
struct TSocketHandlers {
  TSocketNotifyEvent OnLookup;
  TSocketNotifyEvent OnConnecting;
  TSocketNotifyEvent OnConnect;
  TSocketNotifyEvent OnDisconnect;
  TSocketNotifyEvent OnRead;
  TSocketErrorEvent OnError;
};

class TClientSocket {
 public:
  virtual ~TClientSocket() = default;

  int Tag = 0;           // the link slot this socket belongs to
  std::string Host;      // dotted IPv4 address or host name, looked up at each opening
  int Port = 0;          // only the low 16 bits are used
  // Milliseconds sent data may stay unacknowledged before the link counts as dead, and
  // about how soon keep-alive probes find a dead idle link; 0 or less: the system's own limits.
  int LinkTimeout = 0;
  TSocketHandlers Handlers;

  // True from the connect notification to the disconnect notification.
  virtual bool Active() const = 0;
  // Starts a connection attempt unless active or one is under way; the lookup notification
  // runs within the call, everything else later. Raises ESocketError when it cannot start.
  virtual void Open() = 0;
  // Closes an active connection, its disconnect notification running within the call, or
  // abandons a connection attempt under way without any notification.
  virtual void Close() = 0;
  // True from the start of a connection attempt (Open) until it has succeeded, failed or
  // been abandoned.
  virtual bool Connecting() const { return false; }
  // Ends an active connection at once, discarding what the system has not sent yet (the
  // device sees a reset, never the head of a frame without its tail); its disconnect
  // notification runs within the call. Otherwise as Close.
  virtual void Abort() { Close(); }
  // True while the connection is established.
  virtual bool ConnectionOpen() const = 0;
  // Looks, without taking anything, whether the device has ended the connection since the
  // last read: an end that has come (a close in order or a reset) ends the connection here,
  // with the notifications a read finding it would run, within the call. Returns whether the
  // connection is still open. Costs one look at the system before each request.
  virtual bool StillOpen() { return ConnectionOpen(); }
  // True from the error notification of a connection the system gave up as dead (sent data
  // or keep-alive probes unanswered for LinkTimeout, the device unreachable) to the next
  // attempt: the device did not end it, and may not be there to answer another.
  virtual bool PathDead() const { return false; }
  // Within the disconnect notification of a connection the device closed in order: how many of
  // the bytes handed to the system on it the device's system never acknowledged, so never
  // received before its close. -1 when not known.
  virtual long Unacknowledged() const { return -1; }
  // Hands `data` to the system in one call: bytes accepted, 0 when not open, -1 when
  // it would block. A failed send notifies, closes and raises ESocketError.
  virtual int SendBuf(const std::string& data) = 0;
  // Reads up to `size` bytes: count read, 0 when not open, -1 when nothing waits.
  // A failed read notifies, closes and raises ESocketError.
  virtual int ReceiveBuf(char* buf, int size) = 0;
};

// Makes the link sockets and delivers their notifications.
class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  // A new, inactive socket; raises when none can be made.
  virtual std::unique_ptr<TClientSocket> Create() = 0;
  // Runs every pending notification without waiting; right after a wait, those the wait
  // found, leaving what came in since to the next wait, which then ends at once. An error
  // a socket raises while delivering goes to `unhandled`, one call per error.
  virtual void DeliverPending(const std::function<void(const std::exception&)>& unhandled) = 0;
  // Waits at most `maxMs` milliseconds, ending early once a notification of any socket is
  // pending or Wake() was called since the last wait; runs no notification. This one
  // cannot watch its sockets and simply waits the whole time.
  virtual void WaitForActivity(int maxMs) { std::this_thread::sleep_for(std::chrono::milliseconds(maxMs)); }
  // Ends the current or the next wait; callable from any thread.
  virtual void Wake() {}
};
