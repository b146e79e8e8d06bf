/*
 * Forms and checks instance names, and works out which executable an installed service runs, from
 * a systemd unit's text or a Windows command line. The refusal functions compare such a path with
 * the caller's own and return the reason, or an empty string when they match. UnitExecutable picks
 * the line, FirstWord splits off its first word and Unescape handles the backslashes in it. The
 * process's service name is kept here too, and is the unnamed instance's until SetInstance is
 * called.
 */
#include "service/instance.h"

#include <cctype>

#include "service/event_log.h"
#include "service/utf8.h"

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
  // The ranges are spelled out, so the result does not depend on the locale.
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

// The name is not checked here; ValidInstanceName does that.
void SetInstance(const std::string& name) { current = InstanceServiceName(name); }

// Returns a reference to the stored name, so a later SetInstance changes what its holder sees.
const std::string& ServiceName() { return current; }

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the C-style escape that begins after a backslash at text[at]: appends what it
// stands for and returns how many characters it took. \xHH and \NNN (octal) are bytes,
// \uXXXX and \UXXXXXXXX code points in UTF-8, \s a blank. One that systemd does not know
// stays as it is, backslash and all, as systemd leaves it.
std::string::size_type Unescape(const std::string& text, std::string::size_type at, std::string& out) {
  // The caller ensures that `at` lies within the text.
  const char c = text[at];
  // The two strings pair up by position, so an addition to one needs its partner at the same place
  // in the other.
  const std::string simple = "abfnrtv\\\"'s";
  const std::string meaning = "\a\b\f\n\r\t\v\\\"' ";
  if (const auto k = simple.find(c); k != std::string::npos) {
    out += meaning[k];
    return 1;
  }
  // Needs exactly `digits` hex digits; the end of the text counts as a wrong digit. After false,
  // `value` may hold a partial number.
  auto hex = [&](std::string::size_type from, int digits, unsigned long& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
      const int d = from + i < text.size() ? HexDigit(text[from + i]) : -1;
      if (d < 0) return false;
      value = value * 16 + static_cast<unsigned long>(d);
    }
    return true;
  };
  unsigned long value = 0;
  // \x41 gives 4 * 16 + 1 = 65, "A", and takes 3 characters: the x and two digits. A zero byte is
  // not accepted and stays as written.
  if (c == 'x' && hex(at + 1, 2, value) && value != 0) {
    out += static_cast<char>(value);
    return 3;
  }
  if ((c == 'u' && hex(at + 1, 4, value)) || (c == 'U' && hex(at + 1, 8, value))) {
    // Code points end at 0x10FFFF; zero or anything above stays as written.
    if (value != 0 && value < 0x110000) {
      AppendUtf8(out, value);
      return c == 'u' ? 5 : 9;
    }
  }
  // A first digit of at most 3 keeps the value within a byte: \377 is 3 * 64 + 7 * 8 + 7 = 255.
  if (c >= '0' && c <= '3' && at + 2 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '7' &&
      text[at + 2] >= '0' && text[at + 2] <= '7') {
    value = static_cast<unsigned long>((c - '0') * 64 + (text[at + 1] - '0') * 8 + (text[at + 2] - '0'));
    if (value != 0) {
      out += static_cast<char>(value);
      return 3;
    }
  }
  // Only the backslash and this one character are taken, so the rest of a failed escape is read on
  // as ordinary text.
  out += '\\';
  out += c;
  return 1;
}

// The first word of a command line as systemd takes it apart: blanks end it outside quotes;
// single or double quotes anywhere in it group and are dropped; a backslash escapes.
std::string FirstWord(const std::string& line) {
  const std::string blanks = " \t\r\n";
  std::string::size_type at = line.find_first_not_of(blanks);
  std::string word;
  char quote = 0;
  while (at != std::string::npos && at < line.size()) {
    const char c = line[at++];
    // Tested before the quotes, so escapes work inside both kinds and an escaped quote does not
    // close one. A backslash at the very end of the line is dropped.
    if (c == '\\') {
      if (at < line.size()) at += Unescape(line, at, word);
    } else if (quote) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (c == '"' || c == '\'') {
      // A quote does not end the word: /opt/"my dir"/gw becomes /opt/my dir/gw.
      quote = c;
    } else if (blanks.find(c) != std::string::npos) {
      break;
    } else {
      word += c;
    }
  }
  return word;
}
}  // namespace

std::string UnitExecutable(const std::string& unitText) {
  std::string::size_type at = 0;
  std::string line;
  // the last ExecStart= counts, as for systemd when a unit has one command
  while (at < unitText.size()) {
    std::string::size_type end = unitText.find('\n', at);
    if (end == std::string::npos) end = unitText.size();
    std::string candidate = unitText.substr(at, end - at);
    // After a last line without a line break this lies past the end, which ends the loop.
    at = end + 1;
    const auto first = candidate.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    candidate.erase(0, first);
    if (candidate.rfind("ExecStart", 0) != 0) continue;
    // 9 is the length of "ExecStart". The next non-blank must be "=", which rules out
    // ExecStartPre= but lets "ExecStart =" through.
    const auto equals = candidate.find_first_not_of(" \t", 9);
    if (equals == std::string::npos || candidate[equals] != '=') continue;
    // Overwrites an earlier find, so a later empty ExecStart= leaves no command.
    line = candidate.substr(equals + 1);
  }
  const std::string word = FirstWord(line);
  // Prefixes are skipped in any number and order: "-@/opt/gw" gives "/opt/gw".
  std::string::size_type start = 0;
  while (start < word.size() && std::string("-@:+!").find(word[start]) != std::string::npos) ++start;
  std::string plain;
  // Skips the second sign of each "%%": "a%%b" becomes "a%b", while a single "%" is kept.
  for (std::string::size_type i = start; i < word.size(); ++i) {
    plain += word[i];
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
  }
  return plain;
}

std::string CommandExecutable(const std::string& command) {
  const auto start = command.find_first_not_of(' ');
  if (start == std::string::npos) return std::string();
  // Without a closing quote, everything after the opening one is taken.
  if (command[start] == '"') {
    const auto close = command.find('"', start + 1);
    return command.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
  }
  const auto blank = command.find(' ', start);
  return command.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
}

std::string RefusalToReplace(const std::string& serviceName, const std::string& installedExe,
                             const std::string& exePath, bool ignoreCase) {
  // An empty `installedExe` does not match a real path, so an executable that could not be
  // determined leads to a refusal naming "another program".
  if (SamePath(installedExe, exePath, ignoreCase)) return std::string();
  return serviceName + " is installed for " + (installedExe.empty() ? "another program" : installedExe) +
         "; uninstall it with that executable, or install this one under a name of its own (-install NAME)";
}

std::string RefusalToUninstall(const std::string& serviceName, const std::string& installedExe,
                               const std::string& exePath, bool ignoreCase) {
  // Same comparison as in RefusalToReplace, but the text does not suggest installing under another
  // name.
  if (SamePath(installedExe, exePath, ignoreCase)) return std::string();
  return serviceName + " is installed for " + (installedExe.empty() ? "another program" : installedExe) +
         "; uninstall it with that executable";
}
