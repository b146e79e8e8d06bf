#include "service/instance.h"

#include <cctype>

#include "service/event_log.h"

namespace {
constexpr std::string::size_type kMaxNameLength = 32;

std::string current = kServiceName;

bool SamePath(const std::string& a, const std::string& b, bool ignoreCase) {
  if (!ignoreCase) return a == b;
  if (a.size() != b.size()) return false;
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
}  // namespace

bool ValidInstanceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (const char c : name) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

std::string InstanceServiceName(const std::string& name) {
  return name.empty() ? std::string(kServiceName) : std::string(kServiceName) + "-" + name;
}

std::string InstanceDisplayName(const std::string& name) {
  return name.empty() ? std::string(kDisplayName) : std::string(kDisplayName) + " (" + name + ")";
}

void SetInstance(const std::string& name) { current = InstanceServiceName(name); }

const std::string& ServiceName() { return current; }

std::string UnitExecutable(const std::string& unitText) {
  std::string::size_type at = 0;
  std::string line;
  // the last ExecStart= counts, as for systemd when a unit has one command
  while (at < unitText.size()) {
    std::string::size_type end = unitText.find('\n', at);
    if (end == std::string::npos) end = unitText.size();
    std::string candidate = unitText.substr(at, end - at);
    at = end + 1;
    const auto first = candidate.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    candidate.erase(0, first);
    if (candidate.rfind("ExecStart", 0) != 0) continue;
    const auto equals = candidate.find_first_not_of(" \t", 9);
    if (equals == std::string::npos || candidate[equals] != '=') continue;
    line = candidate.substr(equals + 1);
  }
  auto start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  while (start < line.size() && std::string("-@:+!").find(line[start]) != std::string::npos) ++start;
  std::string word;
  if (start < line.size() && (line[start] == '"' || line[start] == '\'')) {
    const char quote = line[start];
    const auto close = line.find(quote, start + 1);
    word = line.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
  } else {
    const auto blank = line.find_first_of(" \t\r", start);
    word = line.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
  }
  std::string plain;
  for (std::string::size_type i = 0; i < word.size(); ++i) {
    plain += word[i];
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
  }
  return plain;
}

std::string CommandExecutable(const std::string& command) {
  const auto start = command.find_first_not_of(' ');
  if (start == std::string::npos) return std::string();
  if (command[start] == '"') {
    const auto close = command.find('"', start + 1);
    return command.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
  }
  const auto blank = command.find(' ', start);
  return command.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
}

std::string RefusalToReplace(const std::string& serviceName, const std::string& installedExe,
                             const std::string& exePath, bool ignoreCase) {
  if (SamePath(installedExe, exePath, ignoreCase)) return std::string();
  return serviceName + " is installed for " + (installedExe.empty() ? "another program" : installedExe) +
         "; uninstall it with that executable, or install this one under a name of its own (-install NAME)";
}
