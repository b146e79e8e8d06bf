#pragma once
// The system log as the gateway writes to it: one event per message, with a
// source name, a type and the text (Windows-1251 bytes).

#include <string>
#include <vector>

enum class EventType : unsigned { Error = 1, Information = 4 };

constexpr const char* kServiceName = "Tolvane";   // the module's event source
constexpr const char* kDisplayName = "Quenlith";  // the name people see

// The device an event is about: the entries its connection carries ("Dev3", "default device";
// every entry of a shared connection) and "host:port".
struct EventDevice {
  std::vector<std::string> entries;
  std::string address;
};

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one event; never raises, a failure loses the event.
  virtual void Write(const std::string& source, EventType type, const std::string& text) = 0;
  // Writes one event about `device`, which goes along as data of the event's own where the
  // platform can keep it apart from the text; the text is the same as Write's.
  virtual void WriteForDevice(const std::string& source, EventType type, const std::string& text,
                              const EventDevice& device) {
    (void)device;
    Write(source, type, text);
  }
};

// The event log in use (the platform's, or a test's).
EventLog& GetEventLog();
void SetEventLog(EventLog* log);
