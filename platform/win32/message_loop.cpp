/*
 * Runs tasks handed over by other threads on the loop's own thread, while each sender waits. Send
 * posts a pointer to an Item on its own stack; Run executes the task, stores any exception in the
 * Item and signals its event. The mutex and quit_ keep new items out once the loop is ending, so
 * the last sweep of the queue releases every waiting sender.
 */
#include "platform/win32/message_loop.h"

#include <stdexcept>
#include <utility>

namespace {
// the message that carries a task: lParam points at its Item
constexpr UINT kRunTask = WM_APP + 1;
}  // namespace

struct MessageLoop::Item {
  std::function<void()> task;
  HANDLE done = nullptr;  // set when the task has run or has been dropped
  std::exception_ptr error;
};

MessageLoop::MessageLoop() : threadId_(GetCurrentThreadId()) {
  MSG msg;
  // the first call of a message function makes the thread's queue
  PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

void MessageLoop::Send(std::function<void()> task) {
  Item item;
  item.task = std::move(task);
  item.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!item.done) throw std::runtime_error("CreateEvent failed");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_ || !PostThreadMessageA(threadId_, kRunTask, 0, reinterpret_cast<LPARAM>(&item))) {
      CloseHandle(item.done);
      return;
    }
  }
  // On the loop's own thread this would wait forever, as nothing else could run the task.
  WaitForSingleObject(item.done, INFINITE);
  CloseHandle(item.done);
  if (item.error) std::rethrow_exception(item.error);
}

void MessageLoop::Run() {
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    if (msg.message == kRunTask && msg.hwnd == nullptr) {
      auto* item = reinterpret_cast<Item*>(msg.lParam);
      try {
        item->task();
      } catch (...) {
        item->error = std::current_exception();
      }
      // The sender may wake and destroy the Item at once, so it must not be touched after this.
      SetEvent(item->done);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  DropQueued();
}

void MessageLoop::DropQueued() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, kRunTask, kRunTask, PM_REMOVE))
    if (msg.hwnd == nullptr) SetEvent(reinterpret_cast<Item*>(msg.lParam)->done);
}

void MessageLoop::Quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quit_) return;
  quit_ = true;
  PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
}
