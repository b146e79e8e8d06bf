#pragma once
// The main thread's Windows message loop, through which other threads have
// work done on the main thread and wait for it.

#include <windows.h>

#include <exception>
#include <functional>
#include <mutex>

class MessageLoop {
 public:
  // Makes the calling thread's message queue: construct on the thread that runs the loop.
  MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Posts `task` to the loop's thread and waits until it has run there; an
  // error it raises is raised again here. Returns at once, with the task
  // dropped, once Quit has been called.
  void Send(std::function<void()> task);
  // Gets and dispatches messages until Quit; on the constructing thread only.
  // Other messages of the thread (window messages) are dispatched as usual.
  void Run();
  // Ends Run and releases every Send still waiting; any thread.
  void Quit();

 private:
  struct Item;
  // Marks the items still queued as dropped; the caller holds mutex_.
  void DropQueued();

  DWORD threadId_;
  std::mutex mutex_;
  bool quit_ = false;
};
