/*
 * Writes events to the Windows event log and turns system error codes into readable text. Both
 * write methods end in Report and differ only in the binary data they attach. Report opens a
 * source the first time its name is used and keeps the handle in a map, guarded by a mutex, until
 * the destructor closes it.
 */
#include "platform/win32/win32_host.h"

std::string SystemErrorText(DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  // A code the system has no text for still gives something readable: code N becomes "Error N".
  std::string result = n && text ? std::string(text, n) : "Error " + std::to_string(code);
  if (text) LocalFree(text);
  // System messages end in a line break, which would split the sentences callers build around this
  // text.
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
    result.pop_back();
  return result;
}

WORD EventLogType(EventType type) {
  return type == EventType::Error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
}

Win32EventLog::~Win32EventLog() {
  for (auto& [name, handle] : sources_)
    if (handle) DeregisterEventSource(handle);
}

void Win32EventLog::Write(const std::string& source, EventType type, const std::string& text) {
  Report(source, type, text, std::string());
}

void Win32EventLog::WriteForDevice(const std::string& source, EventType type, const std::string& text,
                                   const EventDevice& device) {
  Report(source, type, text, DeviceEventData(device));
}

std::string DeviceEventData(const EventDevice& device) {
  std::string data;
  // Entries "a" and "b" at address "7" give the lines QUENLITH_ENTRY=a, QUENLITH_ENTRY=b and
  // QUENLITH_DEVICE=7; without entries only the last remains.
  for (const std::string& name : device.entries) data += "QUENLITH_ENTRY=" + name + "\r\n";
  return data + "QUENLITH_DEVICE=" + device.address + "\r\n";
}

void Win32EventLog::Report(const std::string& source, EventType type, const std::string& text,
                           const std::string& data) {
  // the ANSI calls take the Windows-1251 bytes as they are
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    // a source that cannot be opened now is tried again with the next event
    HANDLE handle = RegisterEventSourceA(nullptr, source.c_str());
    if (!handle) return;
    found = sources_.emplace(source, handle).first;
  }
  LPCSTR strings[1] = {text.c_str()};
  // the result is not examined: an event that cannot be written is lost
  ReportEventA(found->second, EventLogType(type), 0, 0, nullptr, 1, static_cast<DWORD>(data.size()), strings,
               data.empty() ? nullptr : const_cast<char*>(data.data()));
}
