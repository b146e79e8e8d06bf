#pragma once
// The main thread's message loop: other threads hand it work, either waiting
// for the work to be done or not.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

class MainQueue {
 public:
  // Queues `task` for the main thread and waits until it has run; an error the
  // task raises is raised again here. After Quit, and when Quit comes while the
  // task still waits in the queue, it returns with the task dropped.
  void Send(std::function<void()> task);
  // Queues `task` for the main thread without waiting; dropped after Quit.
  void Post(std::function<void()> task);
  // Runs the queued tasks in order on the calling thread until Quit.
  void Run();
  // Ends Run after the task in progress and releases every waiting Send; any thread.
  void Quit();

  // Receives the errors that posted tasks raise; set before Run.
  std::function<void(std::exception_ptr)> OnUnhandled;

 private:
  // How a Send caller learns the fate of its task; lives on the caller's stack.
  struct Completion {
    bool finished = false;       // ran or dropped
    std::exception_ptr error;    // what the task raised
  };
  struct Item {
    std::function<void()> task;
    Completion* completion = nullptr;  // none for a posted task
  };

  std::mutex mutex_;
  std::condition_variable queued_;    // Run waits on it for work or Quit
  std::condition_variable finished_;  // Send callers wait on it
  std::deque<Item> items_;
  bool quit_ = false;
};
