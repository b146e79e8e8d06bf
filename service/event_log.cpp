/*
 * Keeps the pointer to the event log in use; events are discarded until one is set, and again
 * after null.
 */
#include "service/event_log.h"

namespace {
class NullEventLog : public EventLog {
 public:
  void Write(const std::string&, EventType, const std::string&) override {}
};
NullEventLog nullLog;
EventLog* current = &nullLog;
}  // namespace

EventLog& GetEventLog() { return *current; }
void SetEventLog(EventLog* log) { current = log ? log : &nullLog; }
