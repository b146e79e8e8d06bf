#include "check/config_check.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "frames/gateway_exceptions.h"
#include "links/link_groups.h"
#include "serial/serial_line.h"
#include "service/exe_location.h"
#include "service/mb_ostrel.h"
#include "service/utf8.h"
#include "tables/arrays_vars.h"
#include "tables/ini_files.h"
#include "watch/counters.h"

#ifndef QUENLITH_VERSION
#define QUENLITH_VERSION "unknown"
#endif

namespace {

constexpr int kProbeTimeoutMs = 2000;
// how long the check waits for the host names it looks up, all of them together
constexpr int kLookUpTimeoutMs = 3000;
constexpr const char* kBuiltInNet = "192.168.42.";
constexpr const char* kBuiltInDefaultHost = "192.168.42.153";

const std::vector<std::string> kOtherKeys = {
    "COM-Port",       "Parity",          "BaudRate",     "IP-addres_default", "IP_Port_default",
    "Modbus_addres_TCP_default", "Low_Latency", "Request_Timeout", "Retry_Interval", "Link_Timeout",
    "Trace",          "Gateway_Exceptions", "Reply_Timeout", "StopBits", "RS485", "RS485_Delay_Before",
    "RS485_Delay_After", "Shared_Links"};
const std::vector<std::string> kDevKeys = {"Addr_Modbus_COM_Port", "Modbus_addres_TCP_DEV", "IP-addres", "TCP-Port",
                                           "Connect_Delay", "Protocol"};
constexpr std::array<int, 15> kRates = {110,   300,   600,   1200,   2400,   4800,   9600,  14400,
                                        19200, 38400, 56000, 57600, 115200, 128000, 256000};

// `text` with its ASCII capitals made small.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Two names equal regardless of the case of their ASCII letters.
bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Whether `names` holds `name`, letter case ignored.
bool ContainsName(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, name); });
}

// Edit distance with transpositions of neighbours, letter case ignored.
int Distance(const std::string& a0, const std::string& b0) {
  const std::string a = Lower(a0), b = Lower(b0);
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The device number of a section name "DevN" as the gateway reads it (1 to 247, no
// leading zero, any letter case); 0 for any other name.
int DeviceSection(const std::string& name) {
  if (name.size() < 4 || !SameName(name.substr(0, 3), "Dev") || name[3] == '0' || name.size() > 6) return 0;
  int n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n <= kLastDevice ? n : 0;
}

// `text` in double quotes.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// "two" to "ten" in words, other numbers in digits.
std::string CountWord(std::size_t n) {
  static const std::array<const char*, 11> kWords = {"", "", "two", "three", "four", "five",
                                                     "six", "seven", "eight", "nine", "ten"};
  return n >= 2 && n <= 10 ? kWords[n] : std::to_string(n);
}

// "a, b, c".
std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// A value as a warning shows it: a long one cut short, with its length.
std::string Shown(const std::string& text) {
  constexpr std::size_t kLongest = 60;
  constexpr std::size_t kShownPart = 40;
  if (text.size() <= kLongest) return text;
  return text.substr(0, kShownPart) + "... (" + std::to_string(text.size()) + " characters)";
}

// One character as a warning names it: itself in quotes when printable, its code otherwise.
std::string CharacterName(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7F) return std::string("'") + c + "'";
  char code[16];
  std::snprintf(code, sizeof code, "byte 0x%02X", u);
  return code;
}

bool IsDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Why `host` is neither a dotted IPv4 address nor a host name that the gateway can look up, with
// the fix; empty when it is one. `portKey` is the key that takes the port.
std::string HostProblem(const std::string& host, const std::string& portKey) {
  if (host.find_first_of(";#") != std::string::npos)
    return "a comment cannot follow a value on its line, and the gateway looks up the whole text as the host; "
           "put the comment on a line of its own";
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
    const std::string port = host.substr(colon + 1);
    return "host and port in one value: the gateway looks the whole text up as a name; put the port in " + portKey +
           (IsDigits(port) ? "=" + port : std::string()) + " and the host alone here";
  }
  if (colon != std::string::npos)
    return "the gateway connects over IPv4 only; give the device's IPv4 address or host name";
  if (host.find_first_of(" \t") != std::string::npos)
    return "it holds a blank, which no host name has; remove it";
  constexpr std::size_t kLongestName = 253;
  constexpr std::size_t kLongestLabel = 63;
  if (host.size() > kLongestName)
    return "it is " + std::to_string(host.size()) + " characters long, and a host name has at most " +
           std::to_string(kLongestName) + "; give the device's address or its real name";
  const std::size_t bad = host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.");
  if (bad != std::string::npos)
    return "it holds " + CharacterName(host[bad]) +
           ", and a host name has only letters, digits, '-' and '.'; give the device's address or its real name";
  // one dot at the end is the root of the name, as in "meter.plant."
  const std::string name = host.size() > 1 && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  std::vector<std::string> labels;
  for (std::size_t at = 0;;) {
    const std::size_t dot = name.find('.', at);
    labels.push_back(name.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  for (const std::string& label : labels) {
    if (label.empty()) return "it has an empty part (a dot at its start or two in a row); remove the extra dot";
    if (label.size() > kLongestLabel)
      return "its part \"" + Shown(label) + "\" is longer than the " + std::to_string(kLongestLabel) +
             " characters a part of a host name may have; give the device's address or its real name";
    if (label.front() == '-' || label.back() == '-')
      return "its part \"" + Shown(label) + "\" begins or ends with '-', which no host name does";
  }
  // a name whose last part is a number is no host name: the system reads it as an address
  if (!IsDigits(labels.back())) return std::string();
  if (labels.size() != 4 || !std::all_of(labels.begin(), labels.end(), IsDigits))
    return "a dotted IPv4 address has four numbers 0 to 255, and this has " + std::to_string(labels.size()) +
           " parts; write all four";
  for (const std::string& label : labels) {
    if (label.size() > 3 || std::stoi(label) > 255)
      return "its number " + label + " is above 255; each of the four is 0 to 255";
    if (label.size() > 1 && label[0] == '0')
      return "its number " + label + " begins with 0, and the system then reads it as octal; write it without "
             "the leading zero";
  }
  return std::string();
}

// "host:port".
std::string HostPort(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// "PID 1234, unit Tolvane": a gateway that holds the port.
std::string HolderWords(const PortHolder& holder) {
  return "PID " + std::to_string(holder.pid) +
         (holder.unit.empty() ? std::string(", not run as a service") : ", unit " + holder.unit);
}

// "agetty (PID 612, unit serial-getty@ttyS0)": a program other than the gateway that holds the port.
std::string OtherHolderWords(const PortHolder& holder) {
  return holder.command + " (PID " + std::to_string(holder.pid) + (holder.unit.empty() ? "" : ", unit " + holder.unit) +
         ")" + (holder.pairMaker ? ", which made this pseudo-terminal pair" : "");
}

// "a and b", "a, b and c".
std::string AndJoined(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t k = 0; k < parts.size(); ++k)
    text += (k == 0 ? "" : k + 1 == parts.size() ? " and " : ", ") + parts[k];
  return text;
}

// The addresses of `hosts` as LookUpHost gives them, looked up all at once; empty for a host
// not found within `timeoutMs`. A lookup still under way then finishes by itself, unheeded.
std::vector<std::string> LookUpAll(const std::vector<std::string>& hosts, int timeoutMs) {
  struct Lookups {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> found;
    std::size_t finished = 0;
  };
  auto lookups = std::make_shared<Lookups>();
  lookups->found.resize(hosts.size());
  std::size_t started = 0;
  for (std::size_t k = 0; k < hosts.size(); ++k) {
    try {
      std::thread([lookups, k, host = hosts[k]] {
        std::string address = LookUpHost(host);
        const std::lock_guard<std::mutex> lock(lookups->mutex);
        lookups->found[k] = std::move(address);
        ++lookups->finished;
        lookups->done.notify_all();
      }).detach();
      ++started;
    } catch (const std::system_error&) {
      // no thread for this one: its address stays unknown
    }
  }
  std::unique_lock<std::mutex> lock(lookups->mutex);
  lookups->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return lookups->finished == started; });
  return lookups->found;
}

// "1 warning", "2 warnings".
std::string Plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// What the loader read, looked up by section and key.
class ReadLog : public IniReadListener {
 public:
  void ValueRead(const IniValueRead& read) override { reads_[Lower(read.section) + "\n" + Lower(read.key)] = read; }
  // The value read for `key` in `section`; an empty record (line 0) when none was asked for.
  const IniValueRead& Get(const std::string& section, const std::string& key) const {
    static const IniValueRead kNone;
    const auto found = reads_.find(Lower(section) + "\n" + Lower(key));
    return found == reads_.end() ? kNone : found->second;
  }
  const std::map<std::string, IniValueRead>& All() const { return reads_; }

 private:
  std::map<std::string, IniValueRead> reads_;
};

// One run of the check over one file: fills a report.
class Checker {
 public:
  Checker(CheckReport& report, const std::string& contents) : r_(report), contents_(contents) {}

  // Fills the report: every check in turn, the warnings sorted by line.
  void Run(bool probe, bool lookUp) {
    lines_ = ParseIniLines(contents_);
    ResetTables();
    LoadIniText(contents_, &reads_);
    // the connections as the gateway makes them at its start
    BuildLinkGroups();
    values_ = UnaskedValues();
    for (const auto& [place, read] : reads_.All()) values_.push_back(read);
    CheckEncoding();
    CheckLines();
    CheckValues();
    CheckSerial(probe);
    CheckEntries();
    FindEndpoints(lookUp);
    CheckConnections();
    CheckUnits();
    CheckConnectDelays();
    CheckReplyTimeout();
    if (probe) Probe();
    // a root cause comes before everything that follows from it, whatever its line
    std::stable_sort(r_.warnings.begin(), r_.warnings.end(), [](const CheckWarning& a, const CheckWarning& b) {
      return a.cause != b.cause ? a.cause : a.line < b.line;
    });
  }

 private:
  // Adds a warning about `line` (0: no line).
  void Warn(int line, std::string text) { r_.warnings.push_back({line, std::move(text), false}); }
  // Adds a warning of a root cause, which goes first.
  void WarnCause(int line, std::string text) { r_.warnings.push_back({line, std::move(text), true}); }

  // The value of `key` in `section` ("other" or "DevN"), whether or not the loader asks for it;
  // an empty record (line 0) when the file does not give it.
  const IniValueRead& Value(const std::string& section, const std::string& key) const {
    static const IniValueRead kNone;
    for (const IniValueRead& read : values_)
      if (SameName(read.section, section) && SameName(read.key, key)) return read;
    return kNone;
  }

  // Entry `i` speaks RTU frames over TCP (Protocol=RTU); the default device never does.
  bool Rtu(int i) const { return i != 0 && SameName(Value("Dev" + std::to_string(i), "Protocol").text, "RTU"); }

  // The first header line of a section, 0 when the file has none.
  int SectionLine(const std::string& section) const {
    for (const IniLine& line : lines_)
      if (line.kind == IniLine::Kind::Section && SameName(line.section, section)) return line.number;
    return 0;
  }
  // The line of a key read, or of its section when the key is absent.
  int KeyOrSectionLine(const std::string& section, const std::string& key) const {
    const int line = reads_.Get(section, key).line;
    return line ? line : SectionLine(section);
  }

  // A file that is not single-byte or UTF-8 text reads as nothing.
  void CheckEncoding() {
    const std::string& c = contents_;
    const bool utf16Bom = c.size() >= 2 && ((c[0] == '\xFF' && c[1] == '\xFE') || (c[0] == '\xFE' && c[1] == '\xFF'));
    const std::size_t nul = c.find('\0');
    if (!utf16Bom && nul == std::string::npos) return;
    WarnCause(1, std::string("the file is ") + (utf16Bom ? "UTF-16 text (it begins with a UTF-16 byte-order mark)"
                                                    : "not ASCII, UTF-8 or Windows-1251 text (it holds NUL bytes, as UTF-16 does)") +
                ": the gateway reads it as nothing, so every key takes its default. Save it as ANSI or UTF-8.");
  }

  // Sections and keys the gateway does not know, lines it ignores, keys given twice.
  void CheckLines() {
    std::map<std::string, int> firstKeyLine;
    for (const IniLine& line : lines_) {
      switch (line.kind) {
        case IniLine::Kind::Outside:
          Warn(line.number, Quoted(line.key) + " stands before any section header, so it is ignored");
          break;
        case IniLine::Kind::Other:
          Warn(line.number, "not a key=value line nor a section header: ignored");
          break;
        case IniLine::Kind::Section:
          if (!KnownSection(line.section)) Warn(line.number, UnknownSection(line.section));
          break;
        case IniLine::Kind::Entry: {
          if (!KnownSection(line.section)) break;
          const bool dev = DeviceSection(line.section) != 0;
          const std::vector<std::string>& own = dev ? kDevKeys : kOtherKeys;
          if (!ContainsName(own, line.key)) {
            Warn(line.number, UnknownKey(line.key, dev));
            break;
          }
          const std::string place = Lower(dev ? "Dev" + std::to_string(DeviceSection(line.section)) : "other") +
                                    "\n" + Lower(line.key);
          const auto [it, first] = firstKeyLine.try_emplace(place, line.number);
          if (!first)
            Warn(line.number, line.key + " is given again in [" + line.section + "]: only the first, on line " +
                                  std::to_string(it->second) + ", counts");
          break;
        }
        default:
          break;
      }
    }
  }

  // [other] or [Dev1] to [Dev247] as the gateway reads them.
  static bool KnownSection(const std::string& name) { return SameName(name, "other") || DeviceSection(name) != 0; }

  // The warning for a section the gateway never reads.
  static std::string UnknownSection(const std::string& name) {
    std::string text = "section [" + name + "] is not one the gateway reads (it reads [other] and [Dev1] to [Dev247])";
    const bool devDigits = name.size() > 3 && SameName(name.substr(0, 3), "Dev") &&
                           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (devDigits) {
      const std::size_t first = name.find_first_not_of('0', 3);
      const std::string digits = first == std::string::npos ? "0" : name.substr(first);
      const int n = digits.size() <= 3 ? std::stoi(digits) : 0;
      if (n >= 1 && n <= kLastDevice) return text + "; write [Dev" + digits + "], without leading zeros";
      return text;
    }
    // the device number the name holds, if any, picks the one device section worth comparing
    std::vector<std::string> names = {"other"};
    std::string digits;
    for (char c : name)
      if (c >= '0' && c <= '9' && digits.size() < 4) digits += c;
    if (!digits.empty() && std::stoi(digits) >= 1 && std::stoi(digits) <= kLastDevice)
      names.push_back("Dev" + std::to_string(std::stoi(digits)));
    if (const auto nearest = NearestName(name, names)) text += "; did you mean [" + *nearest + "]?";
    return text;
  }

  // The warning for a key the gateway never reads.
  static std::string UnknownKey(const std::string& key, bool dev) {
    const std::vector<std::string>& own = dev ? kDevKeys : kOtherKeys;
    const std::vector<std::string>& others = dev ? kOtherKeys : kDevKeys;
    std::string text = Quoted(key) + " is not a key the gateway reads in " + (dev ? "a [DevN] section" : "[other]");
    if (ContainsName(others, key))
      return text + "; it belongs in " + (dev ? "[other]" : "a [DevN] section");
    if (const auto nearest = NearestName(key, own)) text += "; did you mean " + *nearest + "?";
    return text;
  }

  // Values of known keys that this build's loader does not ask for, read by the same rules.
  std::vector<IniValueRead> UnaskedValues() const {
    static const std::vector<std::string> kIntegerKeys = {
        "BaudRate", "IP_Port_default", "Modbus_addres_TCP_default", "Low_Latency", "Request_Timeout",
        "Retry_Interval", "Link_Timeout", "Trace", "Gateway_Exceptions", "Reply_Timeout", "StopBits", "RS485",
        "RS485_Delay_Before", "RS485_Delay_After", "Shared_Links", "Addr_Modbus_COM_Port", "Modbus_addres_TCP_DEV",
        "TCP-Port", "Connect_Delay"};
    std::vector<IniValueRead> values;
    std::set<std::string> seen;
    for (const IniLine& line : lines_) {
      if (line.kind != IniLine::Kind::Entry || !KnownSection(line.section)) continue;
      const int n = DeviceSection(line.section);
      const std::string section = n ? "Dev" + std::to_string(n) : "other";
      if (!ContainsName(n ? kDevKeys : kOtherKeys, line.key) || reads_.Get(section, line.key).line != 0 ||
          !seen.insert(Lower(section + "\n" + line.key)).second)
        continue;
      IniValueRead read{section, line.key, line.number, line.value, ContainsName(kIntegerKeys, line.key), {}};
      if (read.text.size() >= 2 && (read.text.front() == '"' || read.text.front() == '\'') &&
          read.text.back() == read.text.front())
        read.text = read.text.substr(1, read.text.size() - 2);
      if (read.integer) read.parsed = ParseIniInteger(read.text);
      values.push_back(std::move(read));
    }
    return values;
  }

  // Values that fell back to their defaults or that the gateway takes otherwise than written.
  void CheckValues() {
    for (const IniValueRead& read : values_) {
      if (read.line == 0) continue;
      if (read.integer && !read.parsed) {
        const bool commentLike = read.text.find(';') != std::string::npos || read.text.find('#') != std::string::npos;
        if (read.text.empty())
          Warn(read.line, read.key + " is empty, so it takes its default" + DefaultOf(read));
        else
          Warn(read.line, read.key + "=" + read.text + " is not a whole number, so it takes its default" +
                              DefaultOf(read) + (commentLike ? " (a comment cannot follow a value on its line)" : ""));
        continue;
      }
      CheckRange(read);
    }
  }

  // " 9600": the default of an integer key, with a blank before it.
  static std::string DefaultOf(const IniValueRead& read) {
    static const std::map<std::string, std::string> kDefaults = {
        {"baudrate", "9600"},          {"ip_port_default", "502"}, {"modbus_addres_tcp_default", "1"},
        {"low_latency", "0"},          {"request_timeout", "1000"}, {"retry_interval", "180"},
        {"link_timeout", "5000"},      {"trace", "0"},             {"addr_modbus_com_port", "0"},
        {"gateway_exceptions", "0"},   {"reply_timeout", "1000"},  {"stopbits", "1"},
        {"rs485", "0"},                {"rs485_delay_before", "0"}, {"rs485_delay_after", "0"},
        {"modbus_addres_tcp_dev", "0"}, {"tcp-port", "502"}, {"connect_delay", "0"}, {"shared_links", "0"}};
    const auto found = kDefaults.find(Lower(read.key));
    return found == kDefaults.end() ? std::string() : " " + found->second;
  }

  // Numbers outside what their key accepts.
  void CheckRange(const IniValueRead& read) {
    const std::string key = Lower(read.key);
    const int32_t v = read.parsed.value_or(0);
    const std::string shown = read.key + "=" + read.text;
    if (key == "baudrate" && std::find(kRates.begin(), kRates.end(), v) == kRates.end()) {
      std::string rates;
      for (int rate : kRates) rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
      Warn(read.line, shown + " is not an accepted rate (" + rates + "), so 9600 is used");
    } else if (key == "parity" && ParityFromLetter(read.text) == TParity::None && read.text != "N") {
      const std::string upper = read.text.size() == 1 && read.text[0] >= 'a' && read.text[0] <= 'z'
                                    ? std::string(1, static_cast<char>(read.text[0] - 'a' + 'A'))
                                    : std::string();
      if (!upper.empty() && ParityFromLetter(upper) != TParity::None)
        Warn(read.line, shown + ": only capital letters count, so no parity is used; write Parity=" + upper);
      else
        Warn(read.line, shown + " is not N, E, O, M or S, so no parity is used");
    } else if (key == "stopbits" && AcceptedStopBits(v) != v) {
      Warn(read.line, shown + " is not 1 or 2, so 1 stop bit is used");
    } else if ((key == "low_latency" || key == "trace" || key == "gateway_exceptions" || key == "rs485" ||
                key == "shared_links") &&
               v != 0 && v != 1) {
      Warn(read.line, shown + ": only 1 turns it on, so it is off");
    } else if (key == "reply_timeout" && v < kShortestReplyTimeout) {
      Warn(read.line, shown + " is below " + std::to_string(kShortestReplyTimeout) + ", so " +
                          std::to_string(kShortestReplyTimeout) + " ms is used");
    } else if ((key == "rs485_delay_before" || key == "rs485_delay_after") && v < 0) {
      Warn(read.line, shown + " is below 0, so 0 ms is used");
    } else if (key == "connect_delay" && v < 0) {
      Warn(read.line, shown + " is below 0, so nothing waits after a connection opens");
    } else if (key == "retry_interval" && v < 1) {
      Warn(read.line, shown + " is below 1, so 1 second is used");
    } else if ((key == "tcp-port" || key == "ip_port_default") && (v < 1 || v > 65535)) {
      Warn(read.line, shown + " is not a TCP port (1 to 65535): only its low 16 bits count, so port " +
                          std::to_string(v & 0xFFFF) + " is used");
    } else if (key == "addr_modbus_com_port" && (v < 0 || v > 255)) {
      Warn(read.line, shown + " can never match a serial address (0 to 255): this entry gets no request");
    } else if (key == "addr_modbus_com_port" && v > kLastDevice) {
      Warn(read.line, shown + " is not a slave address (1 to 247; 248 to 255 are reserved), so no master polls it "
                              "and no device answers to it; give the address the master uses, 1 to 247");
    } else if (key == "protocol" && !SameName(read.text, "TCP") && !SameName(read.text, "RTU")) {
      Warn(read.line, (read.text.empty() ? read.key + " is empty" : shown + " is not TCP or RTU") +
                          ", so it is taken as TCP (Modbus TCP frames); write Protocol=RTU for RTU frames over TCP");
    } else if (key == "modbus_addres_tcp_dev" && v > 255) {
      Warn(read.line, shown + ": only its low 8 bits are sent, so the unit identifier is " + std::to_string(v & 0xFF));
    }
  }

  // The serial line as it will be set up, and what stands in the way of its port. The port is
  // opened only with `probe` and only when no process holds it: an open of a port in use, even
  // one that changes nothing, is not the check's to make.
  void CheckSerial(bool probe) {
    r_.portName = ComPortName;
    r_.baudRate = AcceptedBaudRate(BaudRateValue);
    r_.requestTimeout = RequestTimeout;
    r_.gatewayExceptions = GatewayExceptions == 1;
    r_.replyTimeout = ReplyTimeout;
    r_.parityLetter = ParityLetter;
    static const std::array<const char*, 5> kParityWords = {"none", "even", "odd", "mark", "space"};
    const TParity parity = ParityFromLetter(ParityLetter);
    r_.parity = kParityWords[static_cast<std::size_t>(parity)];
    r_.stopBits = AcceptedStopBits(StopBitsValue);
    r_.rs485 = Rs485Mode == 1;
    r_.rs485DelayBefore = std::max(0, Rs485DelayBefore);
    r_.rs485DelayAfter = std::max(0, Rs485DelayAfter);
    r_.rs485Delays = Rs485DelaysTaken();
    CheckRs485Delays();
    if (ComPortName.empty()) return;
    const PortLook look = LookAtPort(ComPortName);
    r_.devicePath = look.device;
    r_.portTarget = look.target;
    r_.portHolders = look.holders;
    r_.portHoldersKnown = look.holdersKnown;
    r_.portHoldersTold = look.holdersTold;
    r_.portError = look.problem;
    const int keyLine = reads_.Get("other", "COM-Port").line;
    const int line = keyLine ? keyLine : SectionLine("other");
    const std::string builtIn = keyLine ? "" : " (there is no COM-Port key, so the built-in COM7 is used)";
    const std::string port = "port " + ComPortName + (r_.devicePath == ComPortName ? "" : " (" + r_.devicePath + ")");
    // a port is opened only when nothing holds it: not when what holds it cannot be seen
    if (r_.portError.empty() && probe && r_.portHolders.empty()) {
      if (r_.portHoldersKnown) {
        r_.portProbed = true;
        r_.portError = OpenPortUnchanged(ComPortName, r_.rs485);
      } else {
        r_.probeWithheld = r_.portHoldersTold ? "the processes that hold it cannot be seen without root"
                                              : "the system does not tell which processes hold it";
        Warn(line, port + " was not probed: " + r_.probeWithheld +
                       ", and the check opens no port another program may hold; run the check as root to probe it");
      }
    }
    if (!r_.portError.empty()) Warn(line, port + " cannot be opened: " + r_.portError + builtIn);
    CheckRs485Untested(port);
    std::vector<std::string> others;
    for (const PortHolder& holder : r_.portHolders)
      if (!holder.gateway && !holder.pairMaker) others.push_back(OtherHolderWords(holder));
    constexpr std::size_t kNamed = 5;
    if (others.size() > kNamed) {
      const std::size_t more = others.size() - kNamed;
      others.resize(kNamed);
      others.push_back("and " + std::to_string(more) + " more");
    }
    if (!others.empty())
      Warn(line, port + " is held by " + Joined(others) + ": the gateway cannot open it while " +
                     (others.size() == 1 ? "that program has it open; end that program" : "they have it open; end them") +
                     ", or give the gateway another port");
    for (const PortHolder& holder : r_.portHolders) {
      if (holder.gateway && !holder.configuration.empty() && !SameFile(holder.configuration, r_.path)) {
        Warn(line, port + " is held by another gateway, " + HolderWords(holder) + ", which reads " +
                       holder.configuration + ": two gateways cannot share a port; give each its own COM-Port");
      }
    }
  }

  // RS485=1 on a port the check did not open: whether the port has the mode is untested,
  // and the gateway does not start on one that has none.
  void CheckRs485Untested(const std::string& port) {
    const int line = reads_.Get("other", "RS485").line;
    if (!r_.rs485 || line == 0 || !r_.portError.empty() || r_.portProbed) return;
    std::vector<std::string> holders;
    for (const PortHolder& holder : r_.portHolders)
      if (!OwnGateway(holder))
        holders.push_back(holder.gateway ? "another gateway, " + HolderWords(holder) : OtherHolderWords(holder));
    constexpr std::size_t kNamed = 5;
    if (holders.size() > kNamed) {
      const std::size_t more = holders.size() - kNamed;
      holders.resize(kNamed);
      holders.push_back("and " + std::to_string(more) + " more");
    }
    const std::string untested = "RS485=1: whether " + port + " has an RS-485 mode is untested (";
    const std::string refused = "), and the gateway does not start on a port without one; ";
    if (!holders.empty())
      Warn(line, untested + "held by " + Joined(holders) + "; the check opens no port in use" + refused +
                     "check it with --probe once the port is free");
    else if (!r_.probeWithheld.empty())
      Warn(line, untested + "not probed: " + r_.probeWithheld + refused + "run the check with --probe as root");
  }

  // Whether `holder` is the gateway that reads the file checked (or one whose file is unknown).
  bool OwnGateway(const PortHolder& holder) const {
    return holder.gateway && (holder.configuration.empty() || SameFile(holder.configuration, r_.path));
  }

  // Whether two paths name one file.
  static bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ea, eb;
    const std::filesystem::path ra = std::filesystem::canonical(a, ea), rb = std::filesystem::canonical(b, eb);
    return ea || eb ? a == b : ra == rb;
  }

  // Delays that the RS-485 mode as configured does not use.
  void CheckRs485Delays() {
    for (const char* key : {"RS485_Delay_Before", "RS485_Delay_After"}) {
      const IniValueRead& read = reads_.Get("other", key);
      if (read.line == 0 || read.parsed.value_or(0) <= 0) continue;
      const std::string shown = read.key + "=" + read.text;
      if (!r_.rs485)
        Warn(read.line, shown + " counts only with RS485=1: without it, RTS is held off");
      else if (!r_.rs485Delays)
        Warn(read.line, shown + " is not used here: the system switches RTS around each send with no delay");
    }
  }

  // The host entry `i` has when its key is missing.
  std::string BuiltInHost(int i) const { return i == 0 ? kBuiltInDefaultHost : kBuiltInNet + std::to_string(i); }

  // A served entry whose traffic goes to a built-in address.
  void CheckHost(int i, const std::string& section, const std::string& key) {
    const IniValueRead& read = reads_.Get(section, key);
    const std::string name = i == 0 ? "the default device" : "[" + section + "]";
    if (read.line == 0) {
      Warn(SectionLine(section), name + " is served but has no " + key + " key, so its traffic goes to the built-in " +
                                     Devs[i].IP);
    } else if (Devs[i].IP == BuiltInHost(i)) {
      Warn(read.line, name + " is served at " + Devs[i].IP +
                          ", the gateway's built-in address for it: is that really the device?");
    }
  }

  // The routing line of entry `i` for serial `address`.
  CheckRoute Route(int i, int address) const {
    const TDevs& dev = Devs[i];
    CheckRoute route;
    route.address = address;
    route.entry = i;
    route.host = dev.IP;
    route.port = dev.Port & 0xFFFF;
    route.unit = i == 0 || dev.AddrTcp == 0 ? address : dev.AddrTcp & 0xFF;
    route.rewrite = i != 0 && dev.AddrTcp != 0 && route.unit != address;
    route.rtu = Rtu(i);
    route.served = IsServed(i);
    // the longest of those that share its connection, as the link service waits
    route.connectDelay = route.served ? ConnectDelayOf(LinkOf(i)) : 0;
    return route;
  }

  // The entry the gateway puts a request for serial `address` in: the first of 1 to 247 whose
  // serial address it is, served or not, else the default device.
  static int EntryFor(int address) {
    for (int i = 1; i <= kLastDevice; ++i)
      if (Devs[i].AddrCom == address) return i;
    return 0;
  }

  // Why entry `i` (1 to 247) is not served, and what makes it served.
  std::pair<std::string, std::string> Unserved(int i) const {
    const std::string section = "Dev" + std::to_string(i);
    const TDevs& dev = Devs[i];
    std::vector<std::string> reasons, fixes;
    if (dev.IP.empty()) {
      reasons.push_back("IP-addres is empty");
      fixes.push_back("give IP-addres=");
    }
    if (dev.AddrTcp <= 0) {
      reasons.push_back("Modbus_addres_TCP_DEV is " +
                        std::string(reads_.Get(section, "Modbus_addres_TCP_DEV").line ? "not above 0" : "missing"));
      fixes.push_back("set Modbus_addres_TCP_DEV= to the device's unit identifier (1 to 255)");
    }
    if (dev.AddrCom <= 0) {
      reasons.push_back("Addr_Modbus_COM_Port is " +
                        std::string(reads_.Get(section, "Addr_Modbus_COM_Port").line ? "not above 0" : "missing"));
      fixes.push_back("set Addr_Modbus_COM_Port= to the master's address for it");
    }
    std::string reason, fix;
    for (const std::string& part : reasons) reason += (reason.empty() ? "" : "; ") + part;
    for (const std::string& part : fixes) fix += (fix.empty() ? "" : " and ") + part;
    return {reason, fix};
  }

  // A host written in the file that the gateway cannot look up as written.
  void CheckHostText(int i) {
    const std::string section = i == 0 ? "other" : "Dev" + std::to_string(i);
    const std::string key = i == 0 ? "IP-addres_default" : "IP-addres";
    const IniValueRead& read = reads_.Get(section, key);
    if (read.line == 0 || Devs[i].IP.empty()) return;
    const std::string problem = HostProblem(Devs[i].IP, i == 0 ? "IP_Port_default" : "TCP-Port");
    if (!problem.empty())
      Warn(read.line, read.key + "=" + Shown(Devs[i].IP) + " is not a dotted IPv4 address or a host name: " + problem);
  }

  // The routing table as the gateway routes, addresses claimed twice, entries present but not served.
  void CheckEntries() {
    std::map<int, int> claimedBy;  // serial address -> the entry that takes it
    for (int i = 1; i <= kLastDevice; ++i) {
      const std::string section = "Dev" + std::to_string(i);
      const int sectionLine = SectionLine(section);
      const TDevs& dev = Devs[i];
      CheckHostText(i);
      bool wins = true;
      if (dev.AddrCom != 0) {
        const auto [it, first] = claimedBy.try_emplace(dev.AddrCom, i);
        if (!first) {
          wins = false;
          const int winner = it->second;
          Warn(KeyOrSectionLine(section, "Addr_Modbus_COM_Port"),
               "serial address " + std::to_string(dev.AddrCom) + " is claimed by [Dev" + std::to_string(winner) +
                   "] too (line " + std::to_string(reads_.Get("Dev" + std::to_string(winner), "Addr_Modbus_COM_Port").line) +
                   "), which takes every request for it: [" + section + "] never gets one" +
                   (IsServed(winner) ? "" : " (and [Dev" + std::to_string(winner) + "] is not served: those requests wait unsent)"));
        }
      }
      const bool routed = wins && dev.AddrCom >= 1 && dev.AddrCom <= 255;
      if (IsServed(i)) {
        CheckHost(i, section, "IP-addres");
        if (routed) r_.routes.push_back(Route(i, dev.AddrCom));
        continue;
      }
      const auto [reason, fix] = Unserved(i);
      if (routed) {
        // the gateway matches the address before it asks whether the entry is served
        CheckRoute route = Route(i, dev.AddrCom);
        route.reason = reason;
        r_.routes.push_back(route);
        const std::string address = std::to_string(dev.AddrCom);
        Warn(KeyOrSectionLine(section, "Addr_Modbus_COM_Port"),
             "[" + section + "] takes serial address " + address + " but is not served (" + reason +
                 "): requests for " + address + " wait unsent in its slot and never go to the default device; " +
                 fix);
      }
      if (sectionLine != 0) r_.unserved.push_back({i, sectionLine, reason});
    }
    std::sort(r_.routes.begin(), r_.routes.end(),
              [](const CheckRoute& a, const CheckRoute& b) { return a.address < b.address; });
    r_.broadcast = Route(EntryFor(0), 0);

    CheckHostText(0);
    if (IsServed(0)) {
      CheckHost(0, "other", "IP-addres_default");
      r_.defaultDevice = Route(0, 0);
    } else {
      r_.defaultReason = Devs[0].IP.empty() ? "IP-addres_default is empty" : "Modbus_addres_TCP_default is not above 0";
    }
  }

  // Where each served entry's connection leads: the host's address and the port the socket
  // uses. The gateway compares hosts as written; two names for one address are found by
  // looking up those that share a port with another name, as the gateway looks them up.
  void FindEndpoints(bool lookUp) {
    std::map<int, std::set<std::string>> namesByPort;
    for (int i = 0; i <= kLastDevice; ++i)
      if (IsServed(i)) namesByPort[Devs[i].Port & 0xFFFF].insert(Devs[i].IP);
    std::vector<std::string> hosts;
    for (const auto& [port, names] : namesByPort)
      if (lookUp && names.size() > 1)
        for (const std::string& name : names)
          if (std::find(hosts.begin(), hosts.end(), name) == hosts.end()) hosts.push_back(name);
    const std::vector<std::string> addresses = LookUpAll(hosts, kLookUpTimeoutMs);
    std::map<std::string, std::string> addressOf;
    for (std::size_t k = 0; k < hosts.size() && k < addresses.size(); ++k)
      if (!addresses[k].empty()) addressOf[hosts[k]] = addresses[k];
    for (int i = 0; i <= kLastDevice; ++i) {
      if (!IsServed(i)) continue;
      // a name not looked up is one name whatever the case of its letters
      const auto found = addressOf.find(Devs[i].IP);
      endpoints_[static_cast<std::size_t>(i)] =
          HostPort(found == addressOf.end() ? Lower(Devs[i].IP) : found->second, Devs[i].Port & 0xFFFF);
    }
  }
  // Where served entry `i`'s connection leads, "address:port".
  const std::string& Endpoint(int i) const { return endpoints_[static_cast<std::size_t>(i)]; }

  // The served entries by connection as the gateway groups them (SameLinkKey), and a warning
  // for connections that could be one, for one device reached under two names, and for
  // entries at one device that speak different protocols.
  void CheckConnections() {
    const IniValueRead& shared = Value("other", "Shared_Links");
    r_.sharedLinks = shared.parsed.value_or(0) == 1;
    std::vector<std::vector<int>> groups;  // by the gateway's key, in entry order
    for (int i = 0; i <= kLastDevice; ++i) {
      if (!IsServed(i)) continue;
      auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return SameLinkKey(g.front(), i); });
      if (found == groups.end()) groups.push_back({i});
      else found->push_back(i);
    }
    for (const std::vector<int>& group : groups) {
      CheckConnection connection;
      connection.host = Devs[group.front()].IP;
      connection.port = Devs[group.front()].Port & 0xFFFF;
      connection.rtu = Rtu(group.front());
      connection.entries = group;
      connection.shared = r_.sharedLinks;
      r_.connections.push_back(connection);
    }
    // the groups by where they lead: one device, whatever its names
    std::vector<std::pair<std::string, std::vector<std::vector<int>>>> places;
    for (const std::vector<int>& group : groups) {
      const std::string& place = Endpoint(group.front());
      auto found = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == place; });
      if (found == places.end()) places.push_back({place, {group}});
      else found->second.push_back(group);
    }
    for (const auto& [place, placeGroups] : places) {
      std::vector<int> byProtocol[2];  // TCP, RTU
      for (int rtu = 0; rtu < 2; ++rtu) {
        std::vector<std::vector<int>> spelt;  // the groups of this protocol: one per way of writing the place
        for (const std::vector<int>& group : placeGroups)
          if (Rtu(group.front()) == (rtu == 1)) {
            spelt.push_back(group);
            byProtocol[rtu].insert(byProtocol[rtu].end(), group.begin(), group.end());
          }
        std::vector<int>& entries = byProtocol[rtu];
        std::sort(entries.begin(), entries.end());
        if (entries.size() < 2) continue;
        if (spelt.size() == 1) {
          if (!r_.sharedLinks)
            Warn(HostLine(entries.front()), Names(entries) + " open " + CountWord(entries.size()) + " connections to " +
                                                HostPort(Devs[entries.front()].IP, Devs[entries.front()].Port & 0xFFFF) +
                                                "; Shared_Links=1 uses one");
          continue;
        }
        WarnTwoNames(place, spelt, entries);
      }
      if (!byProtocol[0].empty() && !byProtocol[1].empty())
        Warn(HostLine(byProtocol[1].front()),
             Names(byProtocol[1]) + " (Protocol=RTU) and " + Names(byProtocol[0]) + " (Modbus TCP) all connect to " +
                 place + ": one connection cannot speak both, so they are never shared, and a device's port "
                         "speaks one of them; check Protocol= of each");
    }
  }

  // Entries that reach `place` with one protocol but write its host or port in more than one
  // way, one group of `spelt` for each: the gateway never gives them one connection.
  void WarnTwoNames(const std::string& place, const std::vector<std::vector<int>>& spelt, const std::vector<int>& entries) {
    const int first = spelt.front().front();
    bool sameHost = true, samePort = true;
    for (const std::vector<int>& group : spelt) {
      sameHost = sameHost && Devs[group.front()].IP == Devs[first].IP;
      samePort = samePort && Devs[group.front()].Port == Devs[first].Port;
    }
    std::vector<std::string> ways;
    for (const std::vector<int>& group : spelt) {
      const TDevs& dev = Devs[group.front()];
      ways.push_back(sameHost ? std::to_string(dev.Port) : samePort ? dev.IP : dev.IP + ":" + std::to_string(dev.Port));
    }
    const std::string count = CountWord(spelt.size());
    const std::string how = sameHost ? " as " + count + " port numbers (" + Joined(ways) + ")"
                                     : " under " + count + " names (" + Joined(ways) + ")";
    const std::string fix = sameHost ? "write the port the same way" : samePort ? "write the host the same way"
                                                                                 : "write the host and port the same way";
    // the line of the first entry that writes it otherwise than the first
    const int other = spelt[1].front();
    const int line = sameHost ? (other == 0 ? KeyOrSectionLine("other", "IP_Port_default")
                                            : KeyOrSectionLine("Dev" + std::to_string(other), "TCP-Port"))
                              : HostLine(other);
    std::vector<std::string> names;
    for (int i : entries) names.push_back(EntryName(i));
    if (r_.sharedLinks)
      Warn(line, AndJoined(names) + " reach " + place + how + ": the gateway opens " + count +
                     " connections, as it compares hosts and ports as written; " + fix + " in each");
    else
      Warn(line, AndJoined(names) + " reach " + place + how + " and open " + CountWord(entries.size()) +
                     " connections: " + fix + " in each, and Shared_Links=1 uses one");
  }

  // Entries whose serial addresses reach one unit of one device: the master reads one device
  // under two addresses.
  void CheckUnits() {
    std::map<std::string, std::vector<const CheckRoute*>> byUnit;
    for (const CheckRoute& route : r_.routes)
      if (route.served && route.entry != 0)
        byUnit[Endpoint(route.entry) + (route.rtu ? " RTU " : " TCP ") + std::to_string(route.unit)].push_back(&route);
    for (const auto& [where, routes] : byUnit) {
      if (routes.size() < 2) continue;
      std::vector<std::string> addresses;
      for (const CheckRoute* route : routes)
        addresses.push_back(std::to_string(route->address) + " ([" + EntryName(route->entry) + "])");
      const std::string text = "serial addresses " + AndJoined(addresses) + (routes.size() == 2 ? " both" : " all") +
                               " reach unit " + std::to_string(routes.front()->unit) + " at " +
                               Endpoint(routes.front()->entry) + ": the master reads one device under " +
                               CountWord(routes.size()) +
                               " addresses; give each entry its own device's unit identifier (Modbus_addres_TCP_DEV)";
      for (const CheckRoute* route : routes)
        Warn(KeyOrSectionLine("Dev" + std::to_string(route->entry), "Modbus_addres_TCP_DEV"), text);
    }
  }

  // A Connect_Delay that outlasts Request_Timeout: the first request on every new connection
  // expires before it may be sent.
  void CheckConnectDelays() {
    if (RequestTimeout <= 0) return;
    for (int i = 1; i <= kLastDevice; ++i) {
      const IniValueRead& read = reads_.Get("Dev" + std::to_string(i), "Connect_Delay");
      if (!IsServed(i) || read.line == 0 || Devs[i].ConnectDelay < RequestTimeout) continue;
      std::vector<std::string> sharing;
      for (int j : LinkMembers(LinkOf(i)))
        if (j != i) sharing.push_back(EntryName(j));
      const std::string delay = std::to_string(Devs[i].ConnectDelay);
      const std::string limit = std::to_string(RequestTimeout);
      Warn(read.line, "Connect_Delay=" + delay + " is not below Request_Timeout=" + limit +
                          ": the first request on every new connection" +
                          (sharing.empty() ? "" : " (shared with " + AndJoined(sharing) + ")") + " waits " + delay +
                          " ms before it may be sent, and expires unsent after " + limit +
                          " ms, so the master never gets its answer; set Request_Timeout above Connect_Delay, and the "
                          "master's own time-out above that");
    }
  }

  // A Reply_Timeout that never comes to pass: a request is given up before it, and the
  // gateway's 0x0B follows at once.
  void CheckReplyTimeout() {
    r_.noReplyException = NoReplyExceptionMs(ReplyTimeout, RequestTimeout);
    const IniValueRead& read = reads_.Get("other", "Reply_Timeout");
    if (!r_.gatewayExceptions || read.line == 0 || ReplyTimeout <= r_.noReplyException) return;
    const std::string after = std::to_string(r_.noReplyException);
    const std::string limit = RequestTimeout > 0 ? "Request_Timeout=" + std::to_string(RequestTimeout) +
                                                       ", after which a request unsent or unanswered is given up"
                                                 : after + " ms, after which a request in flight is given up even "
                                                           "with Request_Timeout=" + std::to_string(RequestTimeout);
    Warn(read.line, read.key + "=" + read.text + " is above " + limit + ": the master gets exception 0x0B after " +
                        after + " ms, not " + std::to_string(ReplyTimeout) + "; set Reply_Timeout to " + after +
                        " or less" + (RequestTimeout > 0 ? ", or raise Request_Timeout" : ""));
  }

  // "Dev1, Dev2": the entries' names.
  static std::string Names(const std::vector<int>& entries) {
    std::vector<std::string> names;
    for (int i : entries) names.push_back(EntryName(i));
    return Joined(names);
  }

  // The line of entry `i`'s host key, or of its section when the key is absent.
  int HostLine(int i) const {
    return i == 0 ? KeyOrSectionLine("other", "IP-addres_default") : KeyOrSectionLine("Dev" + std::to_string(i), "IP-addres");
  }

  // A TCP connection to each served device whose host was configured.
  void Probe() {
    r_.probed = true;
    std::vector<ProbeTarget> targets;
    std::vector<int> entries;
    for (int i = 0; i <= kLastDevice; ++i) {
      // a host nobody configured is not contacted: the warning about its missing key says enough
      if (!IsServed(i) || reads_.Get(i == 0 ? "other" : "Dev" + std::to_string(i), i == 0 ? "IP-addres_default" : "IP-addres").line == 0)
        continue;
      entries.push_back(i);
      targets.push_back({Devs[i].IP, Devs[i].Port & 0xFFFF});
    }
    const std::vector<ProbeResult> results = ProbeDevices(targets, kProbeTimeoutMs);
    for (std::size_t k = 0; k < entries.size() && k < results.size(); ++k) {
      const int i = entries[k];
      r_.probes.push_back({i, targets[k].host, targets[k].port, results[k]});
      if (results[k].answered) continue;
      const int line = i == 0 ? KeyOrSectionLine("other", "IP-addres_default")
                              : KeyOrSectionLine("Dev" + std::to_string(i), "IP-addres");
      Warn(line, EntryName(i) + " at " + targets[k].host + ":" + std::to_string(targets[k].port) +
                     " does not answer: " + results[k].detail);
    }
  }

  CheckReport& r_;
  const std::string& contents_;
  std::vector<IniLine> lines_;
  ReadLog reads_;
  std::vector<IniValueRead> values_;  // every value of a known key, read by the loader or not
  std::array<std::string, kTableSize> endpoints_;  // where each served entry's connection leads
};

// Windows-1251 bytes 80 to BF as Unicode; C0 to FF are U+0410 to U+044F.
constexpr std::array<char16_t, 64> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Whether `text` is well-formed UTF-8.
bool ValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (more == 4 || i + more >= text.size() + (more == 0 ? 1 : 0)) return false;
    for (std::size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    i += more + 1;
  }
  return true;
}

// A JSON string: UTF-8 as it is, other bytes read as Windows-1251, controls escaped.
std::string Json(const std::string& text) {
  std::string utf8;
  if (ValidUtf8(text)) {
    utf8 = text;
  } else {
    for (unsigned char c : text) {
      if (c < 0x80) utf8 += static_cast<char>(c);
      else if (c < 0xC0) AppendUtf8(utf8, kCp1251High[c - 0x80]);
      else AppendUtf8(utf8, 0x0410 + (c - 0xC0));
    }
  }
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One routing line as a JSON object.
std::string JsonRoute(const CheckRoute& route) {
  return "{\"address\": " + std::to_string(route.address) + ", \"entry\": " + Json(EntryName(route.entry)) +
         ", \"index\": " + std::to_string(route.entry) + ", \"host\": " + Json(route.host) +
         ", \"port\": " + std::to_string(route.port) + ", \"unit\": " + std::to_string(route.unit) +
         ", \"rewrite\": " + (route.rewrite ? "true" : "false") +
         (route.rtu ? ", \"protocol\": \"RTU\"" : "") +
         (route.connectDelay > 0 ? ", \"connect_delay_ms\": " + std::to_string(route.connectDelay) : std::string()) +
         (route.served ? std::string() : ", \"served\": false, \"reason\": " + Json(route.reason)) + "}";
}

// What is known of the port: why it cannot be opened, who holds it, or that it is free.
std::string PortState(const CheckReport& r) {
  if (!r.portError.empty()) return "does not open: " + r.portError;
  if (!r.portHolders.empty()) {
    std::vector<std::string> holders;
    for (const PortHolder& holder : r.portHolders)
      holders.push_back(holder.gateway ? "the running gateway, " + HolderWords(holder) : OtherHolderWords(holder));
    constexpr std::size_t kNamed = 5;
    if (holders.size() > kNamed) {
      const std::size_t more = holders.size() - kNamed;
      holders.resize(kNamed);
      holders.push_back("and " + std::to_string(more) + " more");
    }
    const bool gatewayOnly = std::all_of(r.portHolders.begin(), r.portHolders.end(),
                                         [](const PortHolder& h) { return h.gateway; });
    // the maker of a pseudo-terminal pair keeps its far end open and reads nothing from it
    const bool expected = std::all_of(r.portHolders.begin(), r.portHolders.end(),
                                      [](const PortHolder& h) { return h.gateway || h.pairMaker; });
    return "held by " + Joined(holders) + (gatewayOnly ? ": expected while it runs" : expected ? ": expected" : "") +
           " (not opened)";
  }
  if (r.portProbed) return "opens (opened and closed, nothing changed)";
  if (!r.probeWithheld.empty())
    return std::string(r.portHoldersTold ? "held by none of the processes this user may see" : "present") +
           ", not opened: not probed, as " + r.probeWithheld;
  if (!r.portHoldersTold) return "present, not opened (--probe opens it once, changing nothing)";
  return std::string(r.portHoldersKnown ? "free" : "held by none of the processes this user may see") +
         ", not opened (--probe opens it once, changing nothing)";
}

// ", connect delay 1500 ms" for a route whose new connections wait before a send; empty otherwise.
std::string ConnectDelayWords(const CheckRoute& route) {
  return route.connectDelay > 0 ? ", connect delay " + std::to_string(route.connectDelay) + " ms (Connect_Delay)"
                                : std::string();
}

// `text` filled with blanks to `width` characters.
std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// ", RS-485 mode, RTS on send, delays 0/0 ms" when the port's RS-485 mode is asked for; empty otherwise.
std::string Rs485Words(const CheckReport& r) {
  if (!r.rs485) return std::string();
  std::string words = ", RS-485 mode, RTS on send";
  if (r.rs485Delays)
    words += ", delays " + std::to_string(r.rs485DelayBefore) + "/" + std::to_string(r.rs485DelayAfter) + " ms";
  return words;
}


const char* kUsage =
    "usage: quenlith-check [--json] [--probe] [FILE]\n"
    "Reads FILE (default: ostrel.ini beside this program) as the gateway does and shows the serial\n"
    "line (without opening the port: who holds it, if anyone), the routing table and every warning.\n"
    "  --json     the same as JSON\n"
    "  --probe    also open the serial port once, changing no setting, line or buffer, and only when\n"
    "             no process holds it; and a TCP connection to each served device (2 s each, all at once)\n"
    "  --version  the version\n"
    "Exit status: 0 nothing to warn of, 1 warnings, 2 the file cannot be read or bad usage.\n";

// `path` with every link in it resolved, when it goes through one; `path` itself otherwise.
std::string RealPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return path;
  const fs::path plain = fs::absolute(path, ec).lexically_normal();
  return ec || plain == real ? path : real.string();
}

// " (a link to /etc/x, which is missing)" when `path` is a link that leads nowhere; empty otherwise.
std::string DanglingLink(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return std::string();
  const fs::path target = fs::read_symlink(path, ec);
  return ec ? std::string() : " (a link to " + target.string() + ", which is missing)";
}

}  // namespace

std::optional<std::string> NearestName(const std::string& name, const std::vector<std::string>& names) {
  // no known name is half as long: nothing that long is a misspelling of one
  constexpr std::size_t kLongestLikely = 64;
  if (name.size() > kLongestLikely) return std::nullopt;
  std::optional<std::string> best;
  int bestDistance = 0;
  for (const std::string& candidate : names) {
    const int d = Distance(name, candidate);
    if (!best || d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  const int allowed = std::max(2, static_cast<int>(name.size()) / 5);
  if (!best || bestDistance > allowed || bestDistance >= static_cast<int>(best->size())) return std::nullopt;
  return best;
}

CheckReport CheckConfiguration(const std::string& path, const std::string& contents, bool probe, bool lookUp) {
  CheckReport report;
  report.path = path;
  Checker(report, contents).Run(probe, lookUp);
  return report;
}

std::string ReportText(const CheckReport& r) {
  std::ostringstream out;
  out << "Configuration " << r.path << (r.link.empty() ? "" : " (reached through " + r.link + ")")
      << "\n\nSerial line\n  ";
  if (r.portName.empty()) {
    out << "none: COM-Port is empty, so no port is opened and no request can arrive\n";
  } else {
    out << r.portName << " (device " << r.devicePath << (r.portTarget.empty() ? "" : " -> " + r.portTarget) << "), "
        << r.baudRate << " baud, parity " << r.parity << ", 8 data bits, "
        << (r.stopBits == 2 ? "2 stop bits" : "1 stop bit") << Rs485Words(r) << ": " << PortState(r) << "\n";
  }

  out << "\nRequests\n  ";
  if (r.requestTimeout > 0)
    out << "one at a time per device, each given up after " << r.requestTimeout
        << " ms unsent or unanswered (Request_Timeout), its connection then held as long again for the late "
           "reply and reset: keep it about 10 % under the master's own time-out (900 for 1000)\n";
  else
    out << "one at a time per device, never given up while unsent (Request_Timeout=" << r.requestTimeout
        << "): a write waiting for its link may be carried out long after the master gave up; a value about "
           "10 % under the master's own time-out is safer\n";
  if (r.gatewayExceptions)
    out << "  a device that is down: exception 0x0A at once; one that does not answer: exception 0x0B after "
        << r.noReplyException << " ms ("
        << (r.noReplyException == r.replyTimeout ? "Reply_Timeout"
            : r.requestTimeout > 0 ? "Request_Timeout: the request is given up, and the exception follows at once"
                                   : "a request in flight is given up then even with Request_Timeout=" +
                                         std::to_string(r.requestTimeout))
        << "): keep it about 10 % under the master's own time-out\n";
  else
    out << "  a device that is down or does not answer: silence, the master's own time-out (Gateway_Exceptions=0)\n";

  out << "\nRouting (serial address -> entry -> device)\n";
  for (const CheckRoute& route : r.routes) {
    out << "  " << Pad(std::to_string(route.address), 5) << Pad(EntryName(route.entry), 8);
    if (route.served)
      out << Pad(HostPort(route.host, route.port), 24) << "unit " << route.unit
          << (route.rewrite ? " (address rewritten)" : " (address unchanged)") << (route.rtu ? ", RTU over TCP" : "")
          << ConnectDelayWords(route) << "\n";
    else
      out << "not served (" << route.reason << "): requests wait unsent\n";
  }
  if (r.broadcast.served)
    out << "  0 (broadcast) -> " << EntryName(r.broadcast.entry) << " " << HostPort(r.broadcast.host, r.broadcast.port)
        << "\n";
  else if (r.broadcast.entry != 0)
    out << "  0 (broadcast) -> " << EntryName(r.broadcast.entry)
        << ", which is not served (an entry without Addr_Modbus_COM_Port has address 0): broadcasts wait unsent\n";
  else
    out << "  0 (broadcast) -> none: the default device is not served\n";
  if (r.defaultDevice)
    out << "  any other address -> default device " << HostPort(r.defaultDevice->host, r.defaultDevice->port)
        << " (address unchanged)" << ConnectDelayWords(*r.defaultDevice) << "\n";
  else
    out << "  any other address -> none: the default device is not served (" << r.defaultReason
        << "), so those requests wait unsent\n";

  if (!r.connections.empty()) {
    out << "\nDevices by connection (Shared_Links=" << (r.sharedLinks ? "1: one connection per host and port as written"
                                                                      : "0: one connection per entry")
        << ")\n";
    for (const CheckConnection& c : r.connections) {
      std::vector<std::string> names;
      for (int i : c.entries) names.push_back(EntryName(i));
      out << "  " << Pad(HostPort(c.host, c.port), 23) << " " << Joined(names);
      if (c.entries.size() > 1)
        out << (c.shared ? ": one connection, requests one at a time" : ": " + CountWord(c.entries.size()) + " connections");
      out << (c.rtu ? " (RTU over TCP)" : "") << "\n";
    }
  }

  if (!r.unserved.empty()) {
    out << "\nSections not served\n";
    for (const CheckUnserved& entry : r.unserved)
      out << "  " << Pad(EntryName(entry.entry), 8) << "line " << Pad(std::to_string(entry.line), 6) << entry.reason
          << "\n";
  }

  if (r.probed) {
    out << "\nProbe (a TCP connection to each served device)\n";
    if (r.probes.empty()) out << "  no device is served\n";
    for (const CheckProbe& probe : r.probes) {
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.1f ms", probe.result.milliseconds);
      out << "  " << Pad(EntryName(probe.entry), 16) << Pad(HostPort(probe.host, probe.port), 24)
          << (probe.result.answered ? "answers (" + std::string(ms) + ")" : "no answer: " + probe.result.detail)
          << "\n";
    }
  }

  out << "\n";
  if (r.warnings.empty()) {
    out << "No warnings.\n";
  } else {
    out << "Warnings\n";
    for (const CheckWarning& warning : r.warnings)
      out << "  " << r.path << (warning.line ? ":" + std::to_string(warning.line) : std::string()) << ": "
          << warning.text << "\n";
    out << Plural(r.warnings.size(), "warning") << ".\n";
  }
  return out.str();
}

std::string ReportJson(const CheckReport& r) {
  std::ostringstream out;
  std::string holders;
  for (const PortHolder& h : r.portHolders)
    holders += (holders.empty() ? "" : ", ") + std::string("{\"pid\": ") + std::to_string(h.pid) +
               ", \"command\": " + Json(h.command) + ", \"gateway\": " + (h.gateway ? "true" : "false") +
               ", \"unit\": " + (h.unit.empty() ? "null" : Json(h.unit)) + "}";
  // opens: true or false once opened or found unopenable, null when it was not tried
  const char* opens = r.portName.empty() || !r.portError.empty() ? "false" : r.portProbed ? "true" : "null";
  out << "{\n  \"file\": " << Json(r.path) << (r.link.empty() ? "" : ",\n  \"link\": " + Json(r.link))
      << ",\n  \"serial\": {\"port\": " << Json(r.portName) << ", \"device\": " << Json(r.devicePath)
      << ", \"target\": " << (r.portTarget.empty() ? "null" : Json(r.portTarget)) << ", \"held_by\": ["
      << holders << "], \"baud\": " << r.baudRate
      << ", \"parity_letter\": " << Json(r.parityLetter) << ", \"parity\": " << Json(r.parity)
      << ", \"stop_bits\": " << r.stopBits << ", \"rs485\": " << (r.rs485 ? "true" : "false")
      << ", \"rs485_delay_before_ms\": " << r.rs485DelayBefore << ", \"rs485_delay_after_ms\": " << r.rs485DelayAfter
      << ", \"opens\": " << opens
      << ", \"error\": " << (r.portError.empty() ? "null" : Json(r.portError))
      << "},\n  \"request_timeout_ms\": " << r.requestTimeout
      << ",\n  \"gateway_exceptions\": " << (r.gatewayExceptions ? "true" : "false")
      << ",\n  \"reply_timeout_ms\": " << r.replyTimeout
      << ",\n  \"no_reply_exception_ms\": " << r.noReplyException
      << ",\n  \"shared_links\": " << (r.sharedLinks ? "true" : "false") << ",\n  \"routes\": [";
  for (std::size_t i = 0; i < r.routes.size(); ++i) out << (i ? ", " : "") << JsonRoute(r.routes[i]);
  out << "],\n  \"broadcast\": " << JsonRoute(r.broadcast) << ",\n  \"connections\": [";
  for (std::size_t i = 0; i < r.connections.size(); ++i) {
    const CheckConnection& c = r.connections[i];
    std::string names;
    for (int entry : c.entries) names += (names.empty() ? "" : ", ") + Json(EntryName(entry));
    out << (i ? ", " : "") << "{\"host\": " << Json(c.host) << ", \"port\": " << c.port
        << ", \"protocol\": " << (c.rtu ? "\"RTU\"" : "\"TCP\"") << ", \"entries\": [" << names
        << "], \"connections\": " << (c.shared ? 1 : c.entries.size()) << "}";
  }
  out << "],\n  \"default_device\": "
      << (r.defaultDevice ? JsonRoute(*r.defaultDevice) : "{\"served\": false, \"reason\": " + Json(r.defaultReason) + "}")
      << ",\n  \"not_served\": [";
  for (std::size_t i = 0; i < r.unserved.size(); ++i)
    out << (i ? ", " : "") << "{\"entry\": " << Json(EntryName(r.unserved[i].entry))
        << ", \"index\": " << r.unserved[i].entry << ", \"line\": " << r.unserved[i].line
        << ", \"reason\": " << Json(r.unserved[i].reason) << "}";
  out << "],\n";
  if (r.probed) {
    out << "  \"probe\": [";
    for (std::size_t i = 0; i < r.probes.size(); ++i) {
      const CheckProbe& p = r.probes[i];
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.3f", p.result.milliseconds);
      out << (i ? ", " : "") << "{\"entry\": " << Json(EntryName(p.entry)) << ", \"index\": " << p.entry
          << ", \"host\": " << Json(p.host) << ", \"port\": " << p.port
          << ", \"answered\": " << (p.result.answered ? "true" : "false")
          << ", \"milliseconds\": " << (p.result.answered ? ms : "null")
          << ", \"detail\": " << (p.result.answered ? "null" : Json(p.result.detail)) << "}";
    }
    out << "],\n";
  }
  out << "  \"warnings\": [";
  for (std::size_t i = 0; i < r.warnings.size(); ++i)
    out << (i ? "," : "") << "\n    {\"line\": " << (r.warnings[i].line ? std::to_string(r.warnings[i].line) : "null")
        << ", \"text\": " << Json(r.warnings[i].text) << "}";
  out << (r.warnings.empty() ? "" : "\n  ") << "]\n}\n";
  return out.str();
}

int RunCheckTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool json = false, probe = false;
  std::optional<std::string> path;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg == "--probe") {
      probe = true;
    } else if (arg == "--version") {
      out << "quenlith-check " << QUENLITH_VERSION << "\n";
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    } else if (arg.starts_with("-") || path) {
      err << "quenlith-check: unexpected argument " << Quoted(arg) << "\n" << kUsage;
      return 2;
    } else {
      path = arg;
    }
  }
  if (!path) {
    const std::string directory = ExecutableDirectory();
    // like the gateway, never the working directory
    if (directory.empty()) {
      err << "quenlith-check: cannot find the directory it lies in; give the file's path\n";
      return 2;
    }
    path = directory + "ostrel.ini";
  }

  // the file one edits: a packaged configuration is a link to the one under /etc
  const std::string real = RealPath(*path);
  std::string problem;
  std::optional<std::string> contents;
  try {
    contents = ReadIniFile(*path);
    if (!contents) problem = "no file at " + *path + DanglingLink(*path) + ": the gateway would not start (INI file not found)";
  } catch (const std::exception& e) {
    problem = std::string(e.what()) + ": the gateway would not start (error reading the INI file)";
  }
  if (!contents) {
    err << "quenlith-check: " << problem << "\n";
    if (json) out << "{\"file\": " << Json(*path) << ", \"error\": " << Json(problem) << "}\n";
    return 2;
  }
  CheckReport report = CheckConfiguration(real, *contents, probe, true);
  if (real != *path) report.link = *path;
  out << (json ? ReportJson(report) : ReportText(report));
  return report.warnings.empty() ? 0 : 1;
}
