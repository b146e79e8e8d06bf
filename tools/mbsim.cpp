// mbsim: a Modbus TCP device simulator for testing and commissioning the gateway without
// hardware. It answers reads and writes from its own memory, with predictable initial values,
// and can misbehave on purpose (delays, broken or surplus replies, resets, silence). With --rtu
// it speaks RTU frames over TCP instead, like a transparent serial server with a device behind it.

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// How the simulator answers each request.
enum class Mode {
  normal,           // a correct reply
  refuse,           // the listening socket is closed at once, so connections are refused
  delay,            // a correct reply after delay_ms to delay_max_ms
  close_after_reply,// a correct reply, then the connection is closed (after close_after_ms)
  malformed,        // a reply whose length byte announces one byte more than follows
  garbage,          // 20 random bytes instead of a reply
  oversized,        // a 300-byte frame whose header claims 255 bytes after it
  twice,            // two copies of the reply in one segment ("double")
  reset_mid_reply,  // the first 5 bytes of the reply, then a reset (RST)
  reset_on_request, // the request is read, not carried out, and the connection reset (RST)
  close_on_request, // the request is read, not carried out, and the connection closed
  silent,           // requests are read and never answered
  noisy,            // three bytes of line noise (FF 00 FF), then a correct reply
};

// Command-line settings.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "1502";
  int unit = -1;        // answer only this unit identifier; -1 answers every one
  int reply_unit = -1;  // unit identifier put in replies; -1 echoes the request's
  int registers = 10000;
  int base = 1000;
  Mode mode = Mode::normal;
  int mode_unit = -1;   // the mode applies to requests to this unit only; -1 to every one
  int mode_address = -1;  // ...and to requests from this register or coil address only; -1 any
  int delay_ms = 0;
  int delay_max_ms = 0;  // each delay drawn from delay_ms..delay_max_ms
  int deaf_ms = 0;      // requests read this soon after a connection opens go unanswered
  int close_after_ms = 0;  // close-after-reply: the connection is closed this long after the reply
  long count = 0;  // exit after this many requests; 0 never
  bool quiet = false;
  int max_connections = 0;  // connections served at once; one more is reset at once; 0 no limit
  bool rtu = false;         // RTU frames (address, PDU, CRC) instead of Modbus TCP
  int split_ms = 0;         // each reply goes out in three pieces this far apart; 0 whole
  bool bad_crc = false;     // RTU replies carry a wrong CRC
  bool one_at_a_time = false;  // one request worked on at a time, across every connection
};

std::atomic<bool> stop_requested{false};
std::mutex out_mutex;
std::mutex map_mutex;
modbus_mapping_t* mapping = nullptr;
std::atomic<long> requests_seen{0};
std::atomic<int> active_connections{0};
std::mutex conn_mutex;
std::condition_variable conn_done;

// Writes one line to stdout and flushes it, whole, even when connections print at once.
void Say(const char* format, ...) {
  std::lock_guard<std::mutex> lock(out_mutex);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Sets the flag that every loop of the simulator watches.
void OnSignal(int) { stop_requested = true; }

// Prints the usage text to the given stream.
void Usage(FILE* to) {
  std::fputs(
      "usage: mbsim --listen HOST:PORT [options]\n"
      "  --listen HOST:PORT   address to listen on; PORT 0 picks a free port ([::1]:PORT for IPv6)\n"
      "  --unit ID            answer only requests to unit ID (others are read and dropped)\n"
      "  --reply-unit ID      put ID in the unit identifier of every reply (with --rtu:\n"
      "                       in the address; --reply-address is the same switch)\n"
      "  --registers N        size of each of the four tables (default 10000, at most 65536)\n"
      "  --base B             holding register i starts as B+i, input register i as B+5000+i\n"
      "                       (default 1000, modulo 65536); coil i is on when i%3==0,\n"
      "                       discrete input i when i%2==0\n"
      "  --mode M             normal | refuse | delay:MS | close-after-reply | malformed |\n"
      "                       garbage | oversized | double | reset-mid-reply | silent |\n"
      "                       noisy (FF 00 FF before each reply, like noise on a serial line) |\n"
      "                       reset-on-request | close-on-request (the request is read, not\n"
      "                       carried out and not answered, and the connection is reset or\n"
      "                       closed); delay:MIN-MAX draws each delay from MIN..MAX ms;\n"
      "                       close-after-reply:MS closes the connection MS ms after the\n"
      "                       reply, reading nothing more on it meanwhile: a request that\n"
      "                       came in the wait stays unread, so the close becomes a reset\n"
      "  --mode-unit ID       misbehave as --mode says only towards unit ID; requests to\n"
      "                       other units get correct replies\n"
      "  --mode-address A     the same for requests whose first register or coil is A\n"
      "  --deaf-ms MS         leave requests read in the first MS ms of a connection\n"
      "                       unanswered, like a device still starting up\n"
      "  --count N            exit after N requests\n"
      "  --max-connections N  serve at most N connections at once; one more is accepted\n"
      "                       and reset at once, like a small serial server (default no limit)\n"
      "  --rtu                RTU over TCP: requests and replies are RTU frames (address,\n"
      "                       PDU, CRC) without the Modbus TCP header; a request with a bad\n"
      "                       CRC is ignored, a broadcast (address 0) carried out unanswered;\n"
      "                       modes malformed and oversized are Modbus TCP only\n"
      "  --split-ms MS        send each reply in three pieces MS ms apart\n"
      "  --bad-crc            with --rtu: replies carry a wrong CRC\n"
      "  --one-at-a-time      work on one request at a time across all connections, in the\n"
      "                       order they were read, each taking its --mode delay; a request\n"
      "                       whose connection was reset or closed before its turn is\n"
      "                       dropped, like a serial device behind a small serial server.\n"
      "                       Prints \"start conn C ... monotonic_ms T\" as it takes each one up\n"
      "                       (T on the system's monotonic clock) or \"drop conn C ...\"\n"
      "  --quiet              print only the listening line\n",
      to);
}

// Parses a decimal integer within [low, high]; false when the text is not one.
bool ParseInt(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// Parses the --mode argument into the options.
bool ParseMode(const std::string& text, Options& options) {
  static const struct {
    const char* name;
    Mode mode;
  } names[] = {{"normal", Mode::normal},
               {"refuse", Mode::refuse},
               {"close-after-reply", Mode::close_after_reply},
               {"malformed", Mode::malformed},
               {"garbage", Mode::garbage},
               {"oversized", Mode::oversized},
               {"double", Mode::twice},
               {"reset-mid-reply", Mode::reset_mid_reply},
               {"reset-on-request", Mode::reset_on_request},
               {"close-on-request", Mode::close_on_request},
               {"silent", Mode::silent},
               {"noisy", Mode::noisy}};
  for (const auto& n : names) {
    if (text == n.name) {
      options.mode = n.mode;
      return true;
    }
  }
  if (text.rfind("close-after-reply:", 0) == 0) {
    long ms = 0;
    if (!ParseInt(text.c_str() + 18, 0, 3600000, ms)) return false;
    options.mode = Mode::close_after_reply;
    options.close_after_ms = static_cast<int>(ms);
    return true;
  }
  if (text.rfind("delay:", 0) == 0) {
    // MS, or MIN-MAX
    const std::string range = text.substr(6);
    const std::size_t dash = range.find('-');
    long low = 0;
    if (!ParseInt(range.substr(0, dash).c_str(), 0, 3600000, low)) return false;
    long high = low;
    if (dash != std::string::npos && !ParseInt(range.c_str() + dash + 1, low, 3600000, high)) return false;
    options.mode = Mode::delay;
    options.delay_ms = static_cast<int>(low);
    options.delay_max_ms = static_cast<int>(high);
    return true;
  }
  return false;
}

// Splits HOST:PORT or [HOST]:PORT.
bool ParseListen(const std::string& text, Options& options) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  long port = 0;
  if (!ParseInt(text.c_str() + colon + 1, 0, 65535, port)) return false;
  options.host = host;
  options.port = text.substr(colon + 1);
  return true;
}

// Reads the command line; exits with status 2 on a mistake.
Options ParseArgs(int argc, char** argv) {
  Options options;
  bool have_listen = false;
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "mbsim: %s\n", what.c_str());
    Usage(stderr);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail("missing value for " + arg);
      return argv[++i];
    };
    long v = 0;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (arg == "--listen") {
      if (!ParseListen(value(), options)) fail("bad --listen, expected HOST:PORT");
      have_listen = true;
    } else if (arg == "--unit") {
      if (!ParseInt(value(), 0, 255, v)) fail("bad --unit");
      options.unit = static_cast<int>(v);
    } else if (arg == "--reply-unit" || arg == "--reply-address") {
      if (!ParseInt(value(), 0, 255, v)) fail("bad --reply-unit");
      options.reply_unit = static_cast<int>(v);
    } else if (arg == "--registers") {
      if (!ParseInt(value(), 1, 65536, v)) fail("bad --registers");
      options.registers = static_cast<int>(v);
    } else if (arg == "--base") {
      if (!ParseInt(value(), 0, 65535, v)) fail("bad --base");
      options.base = static_cast<int>(v);
    } else if (arg == "--mode") {
      if (!ParseMode(value(), options)) fail("bad --mode");
    } else if (arg == "--mode-unit") {
      if (!ParseInt(value(), 0, 255, v)) fail("bad --mode-unit");
      options.mode_unit = static_cast<int>(v);
    } else if (arg == "--mode-address") {
      if (!ParseInt(value(), 0, 65535, v)) fail("bad --mode-address");
      options.mode_address = static_cast<int>(v);
    } else if (arg == "--count") {
      if (!ParseInt(value(), 0, 1000000000, v)) fail("bad --count");
      options.count = v;
    } else if (arg == "--deaf-ms") {
      if (!ParseInt(value(), 0, 3600000, v)) fail("bad --deaf-ms");
      options.deaf_ms = static_cast<int>(v);
    } else if (arg == "--max-connections") {
      if (!ParseInt(value(), 1, 100000, v)) fail("bad --max-connections");
      options.max_connections = static_cast<int>(v);
    } else if (arg == "--rtu") {
      options.rtu = true;
    } else if (arg == "--split-ms") {
      if (!ParseInt(value(), 0, 60000, v)) fail("bad --split-ms");
      options.split_ms = static_cast<int>(v);
    } else if (arg == "--bad-crc") {
      options.bad_crc = true;
    } else if (arg == "--one-at-a-time") {
      options.one_at_a_time = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      fail("unknown argument " + arg);
    }
  }
  if (!have_listen) fail("--listen is required");
  if (options.rtu && (options.mode == Mode::malformed || options.mode == Mode::oversized))
    fail("--mode malformed and oversized are for Modbus TCP, not with --rtu");
  if (options.bad_crc && !options.rtu) fail("--bad-crc needs --rtu");
  return options;
}

// Fills the four tables with the documented initial values.
void FillMapping(modbus_mapping_t* map, int base) {
  for (int i = 0; i < map->nb_registers; ++i) map->tab_registers[i] = static_cast<uint16_t>(base + i);
  for (int i = 0; i < map->nb_input_registers; ++i)
    map->tab_input_registers[i] = static_cast<uint16_t>(base + 5000 + i);
  for (int i = 0; i < map->nb_bits; ++i) map->tab_bits[i] = (i % 3 == 0) ? 1 : 0;
  for (int i = 0; i < map->nb_input_bits; ++i) map->tab_input_bits[i] = (i % 2 == 0) ? 1 : 0;
}

// Formats a socket address as HOST:PORT, or [HOST]:PORT for IPv6.
std::string AddressText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  port = ntohs(a->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// Opens, binds and starts the listening socket; -1 after printing the reason.
int OpenListener(const Options& options, std::string& bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
  if (rc != 0) {
    std::fprintf(stderr, "mbsim: cannot resolve %s: %s\n", options.host.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      last_errno = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    std::fprintf(stderr, "mbsim: cannot listen on %s:%s: %s\n", options.host.c_str(),
                 options.port.c_str(), std::strerror(last_errno));
    return -1;
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = AddressText(addr);
  return fd;
}

// Waits until the socket can be read, the simulator is stopping, or the wait times out.
// Returns 1 when readable, 0 otherwise.
int WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int rc = poll(&p, 1, timeout_ms);
  return rc > 0 ? 1 : 0;
}

// Reads exactly n bytes unless the peer goes away or the simulator stops; false then.
bool ReadExact(int fd, uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (stop_requested) return false;
    if (!WaitReadable(fd, 100)) continue;
    ssize_t rc = recv(fd, buf + got, n - got, 0);
    if (rc == 0) return false;
    if (rc < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<std::size_t>(rc);
  }
  return true;
}

// Sends the whole buffer; false when the peer is gone.
bool SendAll(int fd, const uint8_t* buf, std::size_t n) {
  std::size_t sent = 0;
  while (sent < n) {
    ssize_t rc = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(rc);
  }
  return true;
}

// Sleeps for ms milliseconds, waking early when the simulator stops.
void SleepMs(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop_requested && std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
}

// Builds libmodbus's own reply to a request (with its MBAP header), or an empty one.
// libmodbus only writes replies to a socket, so it gets one end of a socket pair and the
// reply is read back from the other.
std::vector<uint8_t> LibmodbusReply(modbus_t* ctx, int reply_fd, const uint8_t* req, int req_len) {
  int rc = 0;
  {
    std::lock_guard<std::mutex> lock(map_mutex);
    rc = modbus_reply(ctx, req, req_len, mapping);
  }
  if (rc <= 0) return {};
  std::vector<uint8_t> reply(static_cast<std::size_t>(rc));
  if (!ReadExact(reply_fd, reply.data(), reply.size())) return {};
  return reply;
}

// The device's one worker (--one-at-a-time): requests from every connection wait for it in
// the order they were read, as they would for the one device behind a serial server.
class Worker {
 public:
  // Waits until the request just read has its turn; false when the simulator stops first.
  bool WaitTurn() {
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned long ticket = tickets_++;
    while (serving_ != ticket)
      if (next_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && stop_requested)
        return false;
    return true;
  }
  // Ends the turn WaitTurn gave: the next request may be taken up.
  void EndTurn() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++serving_;
    next_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable next_;
  unsigned long tickets_ = 0;  // tickets handed out
  unsigned long serving_ = 0;  // the ticket whose turn it is
};

Worker worker;

// How the peer has ended the connection so far: "reset", "closed", or nullptr while it is
// open. Bytes still unread do not count: a reset connection's data can still be read.
const char* ConnectionEnd(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return nullptr;
  if (p.revents & (POLLERR | POLLHUP)) return "reset";
  return (p.revents & POLLRDHUP) ? "closed" : nullptr;
}

// The system's monotonic clock in milliseconds, which other programs on the machine read too.
double MonotonicMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Closes a connection so that the peer sees a reset rather than an orderly end.
void CloseWithReset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// The Modbus CRC of `n` bytes; it goes out low byte first, unlike every other 16-bit field.
uint16_t Crc16(const uint8_t* data, std::size_t n) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// What the front of an RTU request says of its whole length, as a device on a serial line
// reads it: the length, 0 when more bytes are needed to tell, -1 when its function code
// states none (the request then ends where the line goes quiet).
int RtuRequestLength(const std::vector<uint8_t>& frame) {
  if (frame.size() < 2) return 0;
  switch (frame[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6:
      return 8;
    case 15: case 16:
      return frame.size() < 7 ? 0 : 9 + frame[6];
    case 23:
      return frame.size() < 11 ? 0 : 13 + frame[10];
    default:
      return -1;
  }
}

constexpr int kRtuQuietMs = 20;        // a request of unstated length ends after this much quiet
constexpr int kRtuStalledMs = 500;     // a request whose rest does not come within this is dropped
constexpr std::size_t kRtuLongest = 300;

// Reads one RTU request with a good CRC into `frame`; requests with a bad CRC, and the rest
// of one that stalls, are reported and dropped. False when the connection ends or the
// simulator stops.
bool ReadRtuRequest(int fd, long conn, const Options& options, std::vector<uint8_t>& frame) {
  frame.clear();
  while (!stop_requested) {
    const int need = RtuRequestLength(frame);
    if (need > 0 && frame.size() >= static_cast<std::size_t>(need)) {
      if (Crc16(frame.data(), frame.size()) == 0) return true;
      if (!options.quiet) Say("error conn %ld bad CRC, request of %zu bytes ignored", conn, frame.size());
      frame.clear();
      continue;
    }
    const int wait_ms = frame.empty() ? 100 : need < 0 ? kRtuQuietMs : kRtuStalledMs;
    if (!WaitReadable(fd, wait_ms)) {
      if (frame.empty()) continue;
      if (need < 0) {
        // the line went quiet: the request is what came
        if (frame.size() >= 4 && Crc16(frame.data(), frame.size()) == 0) return true;
        if (!options.quiet) Say("error conn %ld bad CRC, request of %zu bytes ignored", conn, frame.size());
      } else if (!options.quiet) {
        Say("error conn %ld incomplete request of %zu bytes dropped", conn, frame.size());
      }
      frame.clear();
      continue;
    }
    uint8_t buf[kRtuLongest];
    std::size_t room = need > 0 ? static_cast<std::size_t>(need) - frame.size() : need == 0 ? 1 : sizeof buf;
    room = std::min(room, kRtuLongest - std::min(frame.size(), kRtuLongest));
    if (room == 0) {
      if (!options.quiet) Say("error conn %ld request over %zu bytes dropped", conn, kRtuLongest);
      frame.clear();
      continue;
    }
    ssize_t rc = recv(fd, buf, room, 0);
    if (rc == 0) return false;
    if (rc < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    frame.insert(frame.end(), buf, buf + rc);
  }
  return false;
}

// Reads one request and gives it in Modbus TCP form (header, unit identifier, PDU) in `req`,
// whatever the framing on the connection. False when the connection ends.
bool ReadRequest(int fd, long conn, const Options& options, uint16_t& rtu_tid, std::vector<uint8_t>& req) {
  if (options.rtu) {
    std::vector<uint8_t> frame;
    if (!ReadRtuRequest(fd, conn, options, frame)) return false;
    // the header libmodbus wants around the address and PDU, under an identifier of our own
    const std::size_t counted = frame.size() - 2;
    ++rtu_tid;
    req = {static_cast<uint8_t>(rtu_tid >> 8), static_cast<uint8_t>(rtu_tid), 0, 0,
           static_cast<uint8_t>(counted >> 8), static_cast<uint8_t>(counted)};
    req.insert(req.end(), frame.begin(), frame.end() - 2);
    return true;
  }
  req.assign(7, 0);
  if (!ReadExact(fd, req.data(), 7)) return false;
  int length = (req[4] << 8) | req[5];
  if (length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
    if (!options.quiet) Say("error conn %ld bad length %d in header, closing", conn, length);
    return false;
  }
  req.resize(static_cast<std::size_t>(6 + length));
  return ReadExact(fd, req.data() + 7, static_cast<std::size_t>(length - 1));
}

// A Modbus TCP reply as it goes out on the connection: unchanged, or as an RTU frame (the
// header dropped, a CRC added, a wrong one with --bad-crc).
std::vector<uint8_t> Framed(const std::vector<uint8_t>& reply, const Options& options) {
  if (!options.rtu || reply.size() <= 6) return reply;
  std::vector<uint8_t> frame(reply.begin() + 6, reply.end());
  uint16_t crc = Crc16(frame.data(), frame.size());
  if (options.bad_crc) crc ^= 0x5A5A;
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

// Sends the bytes whole, or in three pieces split_ms apart; false when the peer is gone.
bool SendReply(int fd, const std::vector<uint8_t>& bytes, const Options& options) {
  if (options.split_ms <= 0 || bytes.size() < 3) return SendAll(fd, bytes.data(), bytes.size());
  const std::size_t third = bytes.size() / 3;
  const std::size_t cuts[] = {0, third, 2 * third, bytes.size()};
  for (int piece = 0; piece < 3; ++piece) {
    if (piece > 0) SleepMs(options.split_ms);
    if (!SendAll(fd, bytes.data() + cuts[piece], cuts[piece + 1] - cuts[piece])) return false;
  }
  return true;
}

// Serves one client connection until it ends or the simulator stops.
void ServeConnection(int fd, long conn, const Options& options) {
  int pair[2] = {-1, -1};
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 502);
  if (ctx == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    Say("error conn %ld cannot prepare: %s", conn, std::strerror(errno));
    if (ctx) modbus_free(ctx);
    close(fd);
    return;
  }
  modbus_set_socket(ctx, pair[0]);
  std::mt19937 random(static_cast<unsigned>(conn));
  const auto opened = std::chrono::steady_clock::now();
  uint16_t rtu_tid = 0;
  bool open = true;
  int close_wait_ms = 0;  // how long the connection, done with, stays unread before its close
  while (open && !stop_requested) {
    std::vector<uint8_t> req;
    if (!ReadRequest(fd, conn, options, rtu_tid, req)) break;
    int req_len = static_cast<int>(req.size());
    int unit = req[6];
    int function = req[7];
    int address = req_len >= 10 ? (req[8] << 8) | req[9] : -1;
    int count = req_len >= 12 ? (req[10] << 8) | req[11] : -1;
    if (function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER) count = 1;
    // a device still starting up after the connection opened takes no notice of requests
    const bool deaf = options.deaf_ms > 0 &&
                      std::chrono::steady_clock::now() - opened < std::chrono::milliseconds(options.deaf_ms);
    bool ignored = (options.unit >= 0 && unit != options.unit) || deaf;
    const bool chosen = (options.mode_unit < 0 || unit == options.mode_unit) &&
                        (options.mode_address < 0 || address == options.mode_address);
    const Mode mode = chosen ? options.mode : Mode::normal;
    // the log tells every request carried out from one that is not
    const bool goes_away = mode == Mode::reset_on_request || mode == Mode::close_on_request;
    const bool refused = goes_away || mode == Mode::silent;
    if (!options.quiet)
      Say("request conn %ld %s %d unit %d function %d address %d count %d%s", conn, options.rtu ? "rtu" : "tid",
          (req[0] << 8) | req[1], unit, function, address, count,
          ignored ? " ignored" : refused ? " not carried out" : "");

    bool turn = false;
    if (!ignored && options.one_at_a_time) {
      if (!worker.WaitTurn()) break;
      turn = true;
      // a device behind a serial server loses what its connection held when the connection goes
      if (const char* end = ConnectionEnd(fd)) {
        if (!options.quiet)
          Say("drop conn %ld %s %d: connection %s before its turn", conn, options.rtu ? "rtu" : "tid",
              (req[0] << 8) | req[1], end);
        ignored = true;
        open = false;
      } else if (!options.quiet) {
        Say("start conn %ld %s %d unit %d function %d address %d count %d monotonic_ms %.3f", conn,
            options.rtu ? "rtu" : "tid", (req[0] << 8) | req[1], unit, function, address, count, MonotonicMs());
      }
    }
    if (!ignored && goes_away) {
      // the device goes away with the request neither carried out nor answered
      if (mode == Mode::reset_on_request) {
        CloseWithReset(fd);
        fd = -1;
      }
      open = false;
    } else if (!ignored && mode != Mode::silent) {
      if (mode == Mode::delay)
        SleepMs(options.delay_max_ms > options.delay_ms
                    ? std::uniform_int_distribution<int>(options.delay_ms, options.delay_max_ms)(random)
                    : options.delay_ms);
      std::vector<uint8_t> reply = LibmodbusReply(ctx, pair[1], req.data(), req_len);
      if (!reply.empty() && options.reply_unit >= 0) reply[6] = static_cast<uint8_t>(options.reply_unit);
      // a broadcast on a serial line is carried out and never answered
      if (options.rtu && unit == 0) reply.clear();
      switch (mode) {
        case Mode::malformed:
          if (reply.size() >= 7) reply[5] = static_cast<uint8_t>(reply[5] + 1);
          open = SendReply(fd, reply, options);
          break;
        case Mode::garbage: {
          std::vector<uint8_t> junk(20);
          for (auto& b : junk) b = static_cast<uint8_t>(random());
          open = SendReply(fd, junk, options);
          break;
        }
        case Mode::oversized: {
          std::vector<uint8_t> big(300, 0);
          std::copy(reply.begin(), reply.begin() + std::min<std::size_t>(reply.size(), 8), big.begin());
          big[4] = 0;
          big[5] = 0xFF;
          for (std::size_t i = 8; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
          open = SendReply(fd, big, options);
          break;
        }
        case Mode::twice: {
          const std::vector<uint8_t> one = Framed(reply, options);
          std::vector<uint8_t> both(one);
          both.insert(both.end(), one.begin(), one.end());
          open = SendReply(fd, both, options);
          break;
        }
        case Mode::noisy: {
          std::vector<uint8_t> bytes = {0xFF, 0x00, 0xFF};
          const std::vector<uint8_t> framed = Framed(reply, options);
          bytes.insert(bytes.end(), framed.begin(), framed.end());
          open = SendReply(fd, bytes, options);
          break;
        }
        case Mode::reset_mid_reply: {
          const std::vector<uint8_t> framed = Framed(reply, options);
          SendAll(fd, framed.data(), std::min<std::size_t>(framed.size(), 5));
          // let the five bytes leave before the reset discards whatever is still queued
          SleepMs(20);
          CloseWithReset(fd);
          fd = -1;
          open = false;
          break;
        }
        case Mode::close_after_reply:
          SendReply(fd, Framed(reply, options), options);
          close_wait_ms = options.close_after_ms;
          open = false;
          break;
        default:
          open = SendReply(fd, Framed(reply, options), options);
          break;
      }
    }
    if (turn) worker.EndTurn();
    long seen = ++requests_seen;
    if (options.count > 0 && seen >= options.count) stop_requested = true;
  }
  if (close_wait_ms > 0 && fd >= 0) {
    // nothing more is read: what the peer sends meanwhile stays unread, and the system turns
    // the close into a reset
    SleepMs(close_wait_ms);
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) != 0) unread = -1;
    if (!options.quiet) Say("close conn %ld %d ms after the reply, %d bytes unread", conn, close_wait_ms, unread);
  }
  if (fd >= 0) close(fd);
  modbus_free(ctx);
  close(pair[0]);
  close(pair[1]);
  if (!options.quiet) Say("disconnect conn %ld", conn);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseArgs(argc, argv);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  mapping = modbus_mapping_new(options.registers, options.registers, options.registers, options.registers);
  if (mapping == nullptr) {
    std::fprintf(stderr, "mbsim: cannot allocate the tables: %s\n", modbus_strerror(errno));
    return 1;
  }
  FillMapping(mapping, options.base);

  std::string bound;
  int listener = OpenListener(options, bound);
  if (listener < 0) {
    modbus_mapping_free(mapping);
    return 1;
  }
  Say("listening on %s", bound.c_str());

  if (options.mode == Mode::refuse) {
    close(listener);
    listener = -1;
    Say("refusing connections: listening socket closed");
    while (!stop_requested) SleepMs(100);
  }

  long next_conn = 1;
  while (!stop_requested) {
    if (!WaitReadable(listener, 100)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    long conn = next_conn++;
    if (options.max_connections > 0 && active_connections >= options.max_connections) {
      // like a small serial server whose client slots are all taken
      if (!options.quiet) Say("refuse conn %ld peer %s: %d connections open", conn, AddressText(peer).c_str(),
                              options.max_connections);
      CloseWithReset(fd);
      continue;
    }
    if (!options.quiet) Say("connect conn %ld peer %s", conn, AddressText(peer).c_str());
    {
      std::lock_guard<std::mutex> lock(conn_mutex);
      ++active_connections;
    }
    std::thread([fd, conn, &options] {
      ServeConnection(fd, conn, options);
      std::lock_guard<std::mutex> lock(conn_mutex);
      --active_connections;
      conn_done.notify_all();
    }).detach();
  }
  if (listener >= 0) close(listener);
  {
    // connection threads watch the same flag and end within one poll interval
    std::unique_lock<std::mutex> lock(conn_mutex);
    conn_done.wait_for(lock, std::chrono::seconds(3), [] { return active_connections == 0; });
  }
  bool all_ended = active_connections == 0;
  if (all_ended) modbus_mapping_free(mapping);
  return 0;
}
