/*
 * Carries closures from any thread to the one inside Run, through a deque guarded by one mutex.
 * Send blocks on a Completion in its own stack frame until Run or Quit marks it finished, while
 * Post queues no Completion. The quit flag is never cleared, so later tasks are dropped.
 */
#include "platform/posix/main_queue.h"

#include <utility>

void MainQueue::Send(std::function<void()> task) {
  Completion completion;
  std::unique_lock<std::mutex> lock(mutex_);
  if (quit_) return;
  items_.push_back(Item{std::move(task), &completion});
  queued_.notify_one();
  // The predicate tests this call's own flag, because finished_ is shared and wakes other senders
  // too.
  finished_.wait(lock, [&] { return completion.finished; });
  if (completion.error) std::rethrow_exception(completion.error);
}

void MainQueue::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quit_) return;
  items_.push_back(Item{std::move(task), nullptr});
  queued_.notify_one();
}

void MainQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return quit_ || !items_.empty(); });
    if (quit_) return;
    Item item = std::move(items_.front());
    items_.pop_front();
    // Unlocked while the task runs, so that it can call Post or Quit, which take the mutex.
    lock.unlock();
    std::exception_ptr error;
    try {
      item.task();
    } catch (...) {
      error = std::current_exception();
    }
    if (error && !item.completion && OnUnhandled) OnUnhandled(error);
    lock.lock();
    // The pointer is still valid: the sender cannot leave its wait before finished is set under
    // this mutex.
    if (item.completion) {
      item.completion->error = error;
      item.completion->finished = true;
      finished_.notify_all();
    }
  }
}

void MainQueue::Quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  // a task already taken by Run is not here: its sender waits until it has run
  for (Item& item : items_)
    if (item.completion) item.completion->finished = true;
  // Cleared only after the marking, which reaches the waiting senders through these items.
  items_.clear();
  queued_.notify_all();
  finished_.notify_all();
}
