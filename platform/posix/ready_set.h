#pragma once
// The descriptors one thread waits on for reading, in a single epoll set, with an
// eventfd that lets any thread end the wait.

#include <cstdint>
#include <vector>

// Told on the waiting thread that its descriptor has something to read, or has hung up or failed.
class ReadyHandler {
 public:
  // `dataOnly`: the look found input to read and no hang-up, error or end of input.
  virtual void Ready(bool dataOnly) = 0;

 protected:
  ~ReadyHandler() = default;
};

class ReadySet {
 public:
  enum class Report {
    // at every look while the descriptor stays readable: what a handler leaves is found again
    WhileReadable,
    // only at a look after new input, a hang-up or a failure arrived: the handler reads until
    // nothing is left. For a terminal this matters: asking whether one with nothing buffered
    // is readable waits for the kernel's delivery of its input under way.
    OnArrival,
  };

  // Raises std::system_error when the set cannot be made.
  ReadySet();
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  // The epoll descriptor: readable while something in the set is ready or a wake is pending.
  int Descriptor() const { return epoll_; }
  // Watches `fd` (which stays the caller's) for reading until Remove: `handler` is told at
  // each look that finds it readable, hung up or failed (with WhileReadable, a handler that
  // leaves it so must remove it). Raises std::system_error.
  void Add(int fd, ReadyHandler& handler, Report report = Report::WhileReadable);
  // Has an OnArrival descriptor reported at the next look if it is readable, hung up or
  // failed then, as if something had arrived: for a handler that stopped reading with input
  // left. Returns false when epoll refuses, which it does only for a descriptor closed already.
  bool Rearm(int fd) noexcept;
  // Stops watching `fd`; no call of its handler begins afterwards, even within the look
  // under way. Call it before closing the descriptor.
  void Remove(int fd) noexcept;
  // Waits at most `timeoutMs` (0: only looks) and tells the handler of each descriptor found
  // ready; returns whether anything was found, a wake included. A handler that raises ends
  // the look; what it left unhandled is found again by the next when WhileReadable (an
  // OnArrival handler must not raise with input left, or rearm first).
  bool Wait(int timeoutMs);
  // Ends the current or the next Wait; callable from any thread.
  void Wake() noexcept;
  // Whether a wake has been found since the last call.
  bool TakeWoken() {
    const bool woken = woken_;
    woken_ = false;
    return woken;
  }

 private:
  struct Entry {
    ReadyHandler* handler = nullptr;
    std::uint32_t generation = 0;  // moves on at each Remove: events of an earlier watch find it changed
    std::uint32_t events = 0;      // as given to epoll
  };

  int epoll_ = -1;
  int wake_ = -1;
  bool woken_ = false;
  std::vector<Entry> entries_;  // by descriptor number
};
