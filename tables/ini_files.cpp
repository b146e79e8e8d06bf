#include "tables/ini_files.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "service/exe_location.h"
#include "tables/arrays_vars.h"

// Our own small reader rather than a general INI library: the rules it must keep (case,
// 2047-character values, first key wins, quotes) are those of the Windows profile functions.
namespace {

constexpr std::size_t kMaxValueLength = 2047;  // a value is read up to this many characters
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnds = "\r\n";

// The blanks dropped around names and values.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `text` without its leading and trailing blanks.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The lower-case form of an ASCII letter; every other byte as it is.
char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Two names equal regardless of the case of their ASCII letters.
bool EqualFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// Where a value stands: its section and key names as written in the file.
struct KeyPlace {
  std::string_view section;
  std::string_view key;
};

// FNV-1a over both names with the letter case folded, so that equal places hash alike.
struct KeyPlaceHash {
  std::size_t operator()(const KeyPlace& place) const noexcept {
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
    for (char c : place.section) mix(static_cast<unsigned char>(FoldCase(c)));
    // NUL never occurs in a name, so it keeps "ab"+"c" apart from "a"+"bc"
    mix(0);
    for (char c : place.key) mix(static_cast<unsigned char>(FoldCase(c)));
    return static_cast<std::size_t>(hash);
  }
};

// Names equal regardless of the case of their ASCII letters.
struct KeyPlaceEqual {
  bool operator()(const KeyPlace& a, const KeyPlace& b) const noexcept {
    return EqualFolded(a.section, b.section) && EqualFolded(a.key, b.key);
  }
};

// One line's text split by the loader's rules.
struct LineParts {
  IniLine::Kind kind = IniLine::Kind::Blank;
  std::string_view name;   // section name or key
  std::string_view value;  // an entry's value, blanks trimmed, quotes kept
};

// What one line (without its line end) is, with `inSection` telling whether a section
// header came before it.
LineParts SplitLine(std::string_view line, bool inSection) {
  line = TrimBlanks(line.substr(0, line.find('\0')));
  if (line.empty()) return {};
  if (line.front() == ';') return {IniLine::Kind::Comment, {}, {}};
  if (line.front() == '[') {
    const std::size_t close = line.find(']');
    if (close != std::string_view::npos)
      return {IniLine::Kind::Section, TrimBlanks(line.substr(1, close - 1)), {}};
  }
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return {IniLine::Kind::Other, {}, {}};
  return {inSection ? IniLine::Kind::Entry : IniLine::Kind::Outside, TrimBlanks(line.substr(0, equals)),
          TrimBlanks(line.substr(equals + 1))};
}

// Calls `take(line, number)` for each line of `text`, numbered from 1; CR LF ends one line.
template <class Take>
void ForEachLine(std::string_view text, Take&& take) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(kLineEnds);
    take(text.substr(0, end), ++number);
    if (end == std::string_view::npos) break;
    const bool crLf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    text.remove_prefix(end + (crLf ? 2 : 1));
  }
}

// A value found in the file and the line it stands on.
struct IniEntry {
  std::string_view value;
  int line = 0;
};

// A configuration file's text parsed once into its entries; the entries point into the
// text, which must outlive the object.
class IniText {
 public:
  IniText(std::string_view text, IniReadListener* listener);
  IniText(const IniText&) = delete;
  IniText& operator=(const IniText&) = delete;

  // The value of `key` in `section` without its quotes, cut to 2047 characters; `def` when absent.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // The value converted by StrToIntDef; `def` when absent, empty or not a whole number.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;

 private:
  // The value as read, without quotes and cut; none when absent.
  std::optional<std::string> Find(std::string_view section, std::string_view key, int* line) const;

  IniReadListener* listener_;
  std::unordered_map<KeyPlace, IniEntry, KeyPlaceHash, KeyPlaceEqual> entries_;
};

IniText::IniText(std::string_view text, IniReadListener* listener) : listener_(listener) {
  std::optional<std::string_view> section;  // the current section; none before the first header
  ForEachLine(text, [&](std::string_view line, int number) {
    const LineParts parts = SplitLine(line, section.has_value());
    if (parts.kind == IniLine::Kind::Section) section = parts.name;
    // try_emplace keeps the first occurrence, also across repeated sections
    if (parts.kind == IniLine::Kind::Entry)
      entries_.try_emplace(KeyPlace{*section, parts.name}, IniEntry{parts.value, number});
  });
}

std::optional<std::string> IniText::Find(std::string_view section, std::string_view key, int* line) const {
  const auto found = entries_.find(KeyPlace{section, key});
  if (found == entries_.end()) return std::nullopt;
  *line = found->second.line;
  std::string_view value = found->second.value;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value.substr(0, kMaxValueLength));
}

std::string IniText::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  int line = 0;
  std::optional<std::string> value = Find(section, key, &line);
  if (listener_)
    listener_->ValueRead({std::string(section), std::string(key), line, value.value_or(""), false, {}});
  return value ? std::move(*value) : std::string(def);
}

int32_t IniText::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  int line = 0;
  const std::string text = Find(section, key, &line).value_or("");
  const std::optional<int32_t> parsed = ParseIniInteger(text);
  if (listener_) listener_->ValueRead({std::string(section), std::string(key), line, text, true, parsed});
  return parsed.value_or(def);
}

}  // namespace

std::optional<std::string> ReadIniFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (error) throw std::runtime_error("Cannot examine " + path + ": " + error.message());
  // a directory or a device "exists" but holds no configuration: an error, not a missing file
  if (!fs::is_regular_file(status)) throw std::runtime_error(path + " is not a regular file");

  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno;
    throw std::runtime_error("Cannot open " + path +
                             (code ? ": " + std::generic_category().message(code) : std::string()));
  }
  std::string contents;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk), in.gcount() > 0)
    contents.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw std::runtime_error("Error reading " + path);
  return contents;
}

namespace {

// The value of a hexadecimal digit, or -1 for any other character.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool LoadIni() {
  const std::string directory = ExecutableDirectory();
  // never the working directory: a service starts in whatever directory it is given
  if (directory.empty()) return false;
  return LoadIniFrom(directory + "ostrel.ini");
}

bool LoadIniFrom(const std::string& path) {
  const std::optional<std::string> contents = ReadIniFile(path);
  if (!contents) return false;
  LoadIniText(*contents);
  return true;
}

void LoadIniText(const std::string& contents, IniReadListener* listener) {
  const IniText ini(contents, listener);

  ComPortName = ini.ReadString("other", "COM-Port", "COM7");
  ParityLetter = ini.ReadString("other", "Parity", "N");
  BaudRateValue = ini.ReadInteger("other", "BaudRate", 9600);
  StopBitsValue = ini.ReadInteger("other", "StopBits", 1);
  Rs485Mode = ini.ReadInteger("other", "RS485", 0);
  Rs485DelayBefore = ini.ReadInteger("other", "RS485_Delay_Before", 0);
  Rs485DelayAfter = ini.ReadInteger("other", "RS485_Delay_After", 0);
  std::string defaultIp = ini.ReadString("other", "IP-addres_default", "192.168.42.153");
  const int32_t defaultPort = ini.ReadInteger("other", "IP_Port_default", 502);
  const int32_t defaultAddrTcp = ini.ReadInteger("other", "Modbus_addres_TCP_default", 1);
  LowLatency = ini.ReadInteger("other", "Low_Latency", 0);
  RequestTimeout = ini.ReadInteger("other", "Request_Timeout", kDefaultRequestTimeout);
  RetryInterval = std::max<int32_t>(1, ini.ReadInteger("other", "Retry_Interval", kDefaultRetryInterval));
  LinkTimeout = ini.ReadInteger("other", "Link_Timeout", kDefaultLinkTimeout);
  GatewayExceptions = ini.ReadInteger("other", "Gateway_Exceptions", 0);
  ReplyTimeout = std::max(kShortestReplyTimeout, ini.ReadInteger("other", "Reply_Timeout", kDefaultReplyTimeout));
  SharedLinks = ini.ReadInteger("other", "Shared_Links", 0);
  TraceValue = ini.ReadInteger("other", "Trace", 0);

  TDevs& fallback = Devs[0];
  fallback.AddrCom = 0;
  fallback.AddrTcp = defaultAddrTcp;
  fallback.IP = std::move(defaultIp);
  fallback.Port = defaultPort;
  fallback.ConnectDelay = 0;
  fallback.Rtu = false;

  for (int n = 1; n <= kLastDevice; ++n) {
    const std::string number = std::to_string(n);
    const std::string section = "Dev" + number;
    TDevs& dev = Devs[n];
    dev.AddrCom = ini.ReadInteger(section, "Addr_Modbus_COM_Port", 0);
    dev.AddrTcp = ini.ReadInteger(section, "Modbus_addres_TCP_DEV", 0);
    dev.IP = ini.ReadString(section, "IP-addres", "192.168.42." + number);
    dev.Port = ini.ReadInteger(section, "TCP-Port", 502);
    dev.ConnectDelay = std::max<int32_t>(0, ini.ReadInteger(section, "Connect_Delay", 0));
    dev.Rtu = IsRtuProtocol(ini.ReadString(section, "Protocol", "TCP"));
  }
}

std::vector<IniLine> ParseIniLines(const std::string& contents) {
  std::vector<IniLine> lines;
  std::string section;
  bool inSection = false;
  ForEachLine(contents, [&](std::string_view line, int number) {
    const LineParts parts = SplitLine(line, inSection);
    IniLine& out = lines.emplace_back();
    out.number = number;
    out.kind = parts.kind;
    if (parts.kind == IniLine::Kind::Section) {
      section = parts.name;
      inSection = true;
    }
    out.section = section;
    if (parts.kind == IniLine::Kind::Entry || parts.kind == IniLine::Kind::Outside) {
      out.key = parts.name;
      out.value = parts.value;
    }
  });
  return lines;
}

bool IsRtuProtocol(const std::string& value) {
  if (value.size() != 3) return false;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return upper(value[0]) == 'R' && upper(value[1]) == 'T' && upper(value[2]) == 'U';
}

int32_t StrToIntDef(const std::string& text, int32_t def) { return ParseIniInteger(text).value_or(def); }

std::optional<int32_t> ParseIniInteger(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  bool hex = false;
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    i += 1;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == n) return std::nullopt;

  if (hex) {
    uint32_t pattern = 0;
    int significant = 0;
    for (; i < n; ++i) {
      const int digit = HexDigitValue(text[i]);
      if (digit < 0) return std::nullopt;
      if ((significant > 0 || digit != 0) && ++significant > 8) return std::nullopt;
      pattern = (pattern << 4) | static_cast<uint32_t>(digit);
    }
    // unsigned negation wraps modulo 2^32, and the conversion to int32_t keeps the bit pattern
    return static_cast<int32_t>(negative ? 0u - pattern : pattern);
  }

  constexpr int64_t kMostNegative = 2147483648;  // the magnitude of INT32_MIN
  int64_t magnitude = 0;
  for (; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kMostNegative) return std::nullopt;
  }
  if (negative) return static_cast<int32_t>(-magnitude);
  if (magnitude == kMostNegative) return std::nullopt;
  return static_cast<int32_t>(magnitude);
}
