// e2e_bench: end-to-end figures of the real gateway, side by side with direct Modbus TCP
// and with a libmodbus forwarder, all against the mbsim device simulator on loopback.
//
//   e2e_bench compare [--transactions N] [--gap-transactions N] [--timeout-ms MS] [--also EXE]
//       one device; N reads of 10 holding registers through each of: (a) direct Modbus TCP,
//       (b) the gateway with Low_Latency=0, (c) the gateway with Low_Latency=1, (d) the
//       forwarder, and with --also (e) another gateway executable with Low_Latency=1; (b) to
//       (e) each behind its own socat pseudo-terminal pair. Back to back, then with random gaps
//       between transactions. The configurations take turns in blocks of 100 transactions, so
//       that load from elsewhere falls on all of them alike. Every configuration meets the same
//       requests and gaps in the same order, so (e) is also compared transaction by transaction.
//
//   e2e_bench scale [--transactions N] [--idle-seconds S] [--low-latency 0|1] [--timeout-ms MS]
//       247 simulators, one port each on 127.0.0.1, all 247 entries served; for each setting
//       of Low_Latency (both unless one is given): idle S seconds with no link ever opened,
//       N reads polling the 247 devices in rotation, then idle S seconds with every link open.
//
// Every transaction reads 10 registers from a random address, and each simulator has its own
// base value, so a reply that belongs to another request or another device shows as wrong.
// Figures of the gateway and forwarder processes come from /proc: CPU time summed over their
// threads (schedstat, nanoseconds; utime+stime in clock ticks beside it), VmHWM and VmRSS.
// The pass length of the gateway's main loop is measured from its status reports, which it
// sends to NOTIFY_SOCKET (a datagram socket of this tool) every 40th pass.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "tests/integration/harness.h"

using namespace harness;

namespace {

constexpr int kRegisters = 10;       // registers read per transaction
constexpr int kAddressSpan = 9990;   // start addresses 0..9989 (mbsim has 10000 registers)
constexpr int kBlock = 100;          // transactions per turn of one configuration
constexpr double kNominalPassMs = 20.0;
constexpr int kPassesPerStatus = 40;
constexpr int kMaxAnomaliesShown = 12;
// the gateway's threads by thread id, which follows the order they are made in; with
// Low_Latency=1 the service thread watches the serial port itself
constexpr const char* kGatewayThreads = "main, signals, service, serial events, host lookup";
constexpr const char* kLowLatencyThreads = "main, signals, service, host lookup";

const char* GatewayThreads(int lowLatency) { return lowLatency == 1 ? kLowLatencyThreads : kGatewayThreads; }

double NowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

void SleepMs(double ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

uint16_t Crc16(const uint8_t* data, size_t size) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::string Hex(const uint8_t* data, size_t size, size_t limit = 40) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < size && i < limit; ++i) {
    std::snprintf(byte, sizeof byte, "%02X ", data[i]);
    out += byte;
  }
  if (size > limit) out += "...";
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// ---- /proc figures of a process ----------------------------------------------------------

// CPU time of every live thread of `pid`, in nanoseconds.
double TaskCpuNs(pid_t pid) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(tasks);
  return total;
}

// CPU time of each live thread of `pid` by thread id, in nanoseconds.
std::map<int, double> ThreadCpuNs(pid_t pid) {
  std::map<int, double> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return threads;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) threads[std::atoi(entry->d_name)] = ns;
  }
  closedir(tasks);
  return threads;
}

// utime + stime of the whole process, in milliseconds (clock-tick resolution).
double StatCpuMs(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // after the command: state is field 3, utime field 14, stime field 15
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stod(field);
    if (n == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/PID/status, in kB.
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// Open sockets of `pid`.
int SocketCount(pid_t pid) {
  int count = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (!fds) return -1;
  while (dirent* entry = readdir(fds)) {
    char target[256];
    const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0) ++count;
  }
  closedir(fds);
  return count;
}

// ---- the gateway's status reports ---------------------------------------------------------

// A datagram socket that the gateway's status reports go to; records when each arrived.
class NotifyWatch {
 public:
  explicit NotifyWatch(const fs::path& path) : path_(path.string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind " + path_);
    thread_ = std::thread([this] { Receive(); });
  }
  ~NotifyWatch() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  const std::string& path() const { return path_; }
  // Arrival times (ms) of the main loop's reports.
  std::vector<double> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  void Receive() {
    // the kernel stamps each report as it arrives, so a late wake-up of this thread does not
    // move it; the stamp (wall clock) is brought onto the steady clock of the latencies
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    char buf[512];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      iovec io{buf, sizeof buf - 1};
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &msg, 0);
      if (n <= 0) continue;
      timespec wallNow{};
      clock_gettime(CLOCK_REALTIME, &wallNow);
      double at = NowMs();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          at -= (wallNow.tv_sec - stamp.tv_sec) * 1000.0 + (wallNow.tv_nsec - stamp.tv_nsec) / 1e6;
        }
      }
      // the loop's reports are a status line alone, "Running" and its counters; the state
      // changes (the first "Running" comes after READY=1) and the watchdog keep-alives, sent
      // by time, begin otherwise
      if (std::string(buf, static_cast<size_t>(n)).rfind("STATUS=Running", 0) == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(at);
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<double> reports_;
};

// Spacing of consecutive reports within [from, to] (ms).
std::vector<double> ReportGaps(const std::vector<double>& reports, double from, double to) {
  std::vector<double> gaps;
  for (size_t i = 1; i < reports.size(); ++i)
    if (reports[i - 1] >= from && reports[i] <= to) gaps.push_back(reports[i] - reports[i - 1]);
  return gaps;
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  if (rank < 1) rank = 1;
  return values[rank - 1];
}

// How late a thread of this tool wakes from a 5 ms sleep: the scheduling delay that every
// process of the benchmark meets on this machine at the time (other load, steal).
class StallProbe {
 public:
  StallProbe() : thread_([this] { Run(); }) {}
  ~StallProbe() { Stop(); }
  void Stop() {
    if (stop_.exchange(true)) return;
    thread_.join();
  }
  std::string Summary() {
    std::lock_guard<std::mutex> lock(mutex_);
    char line[160];
    std::snprintf(line, sizeof line, "wake-up delay of a 5 ms sleep: median %.3f ms, p99 %.3f ms, max %.1f ms (%zu samples)",
                  Percentile(delays_, 0.5), Percentile(delays_, 0.99),
                  delays_.empty() ? NAN : *std::max_element(delays_.begin(), delays_.end()), delays_.size());
    return line;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_.clear();
  }

 private:
  void Run() {
    while (!stop_) {
      const double start = NowMs();
      SleepMs(5);
      const double late = NowMs() - start - 5;
      std::lock_guard<std::mutex> lock(mutex_);
      delays_.push_back(late);
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> delays_;
  std::thread thread_;
};

std::string LoadAverage() {
  std::string text = ReadFile("/proc/loadavg");
  const auto cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return cut == std::string::npos ? text : text.substr(0, cut);
}

// ---- masters -------------------------------------------------------------------------------

enum class Outcome { ok, wrong, timeout };

struct Transaction {
  int slave;
  int address;
  uint16_t base;  // the simulator's --base: register a holds base + a
};

// One master link; Transact sends one read and waits for its reply.
class Link {
 public:
  virtual ~Link() = default;
  // `latencyMs` is the time from the request's first byte handed to the system to the
  // reply's last byte received; `what` explains a wrong reply or a time-out.
  virtual Outcome Transact(const Transaction& t, int timeoutMs, double& latencyMs, std::string& what) = 0;
};

// Reads whatever waits on `fd` without waiting; returns how many bytes were dropped.
size_t DrainNow(int fd, std::string* dropped) {
  size_t total = 0;
  uint8_t buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (dropped) *dropped += Hex(buf, static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  return total;
}

// Sends `request`, then reads until `want` bytes are in or the time-out passes. Every byte
// that is already there is taken, so a surplus shows.
size_t Exchange(int fd, const uint8_t* request, size_t size, size_t want, int timeoutMs, uint8_t* reply,
                size_t capacity, double& latencyMs, bool& sendFailed) {
  const double start = NowMs();
  size_t sent = 0;
  sendFailed = false;
  while (sent < size) {
    const ssize_t n = ::write(fd, request + sent, size - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      sendFailed = true;
      return 0;
    }
  }
  const double deadline = start + timeoutMs;
  size_t got = 0;
  double last = start;
  while (got < want) {
    const double left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::ceil(left))) <= 0) continue;
    const ssize_t n = ::read(fd, reply + got, capacity - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      last = NowMs();
    } else if (n == 0) {
      break;
    }
  }
  latencyMs = last - start;
  // a surplus right behind the reply is taken too, so that it shows
  while (got >= want && got < capacity) {
    const ssize_t n = ::read(fd, reply + got, capacity - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Checks the register values of a read reply against the simulator's memory.
bool ValuesRight(const uint8_t* data, const Transaction& t, std::string& what) {
  for (int i = 0; i < kRegisters; ++i) {
    const uint16_t value = static_cast<uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
    const uint16_t expected = static_cast<uint16_t>(t.base + t.address + i);
    if (value != expected) {
      what = "register " + std::to_string(t.address + i) + " = " + std::to_string(value) + ", expected " +
             std::to_string(expected);
      return false;
    }
  }
  return true;
}

// An RTU master on one end of a pseudo-terminal pair.
class RtuLink : public Link {
 public:
  explicit RtuLink(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~RtuLink() override { close(fd_); }

  Outcome Transact(const Transaction& t, int timeoutMs, double& latencyMs, std::string& what) override {
    std::string stale;
    if (DrainNow(fd_, &stale) > 0) what = "late bytes before the request: " + stale + "; ";
    uint8_t request[8] = {static_cast<uint8_t>(t.slave), 0x03, static_cast<uint8_t>(t.address >> 8),
                          static_cast<uint8_t>(t.address & 0xFF), 0x00, kRegisters, 0, 0};
    const uint16_t crc = Crc16(request, 6);
    request[6] = static_cast<uint8_t>(crc & 0xFF);
    request[7] = static_cast<uint8_t>(crc >> 8);
    const size_t want = 5 + 2 * kRegisters;
    uint8_t reply[1024];
    bool sendFailed = false;
    const size_t got = Exchange(fd_, request, sizeof request, want, timeoutMs, reply, sizeof reply, latencyMs, sendFailed);
    if (sendFailed) {
      what += "write failed";
      return Outcome::timeout;
    }
    if (got < want) {
      what += got == 0 ? "no reply" : "incomplete reply: " + Hex(reply, got);
      return Outcome::timeout;
    }
    if (got > want) {
      what += "surplus bytes: " + Hex(reply, got);
      return Outcome::wrong;
    }
    const uint16_t replyCrc = Crc16(reply, want - 2);
    if (reply[want - 2] != (replyCrc & 0xFF) || reply[want - 1] != (replyCrc >> 8)) {
      what += "bad CRC: " + Hex(reply, got);
      return Outcome::wrong;
    }
    if (reply[0] != t.slave || reply[1] != 0x03 || reply[2] != 2 * kRegisters) {
      what += "wrong header: " + Hex(reply, got);
      return Outcome::wrong;
    }
    std::string values;
    if (!ValuesRight(reply + 3, t, values)) {
      what += values + ": " + Hex(reply, got);
      return Outcome::wrong;
    }
    return what.empty() ? Outcome::ok : Outcome::wrong;
  }

 private:
  int fd_ = -1;
};

// A Modbus TCP master with one connection to one device.
class TcpLink : public Link {
 public:
  explicit TcpLink(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~TcpLink() override { close(fd_); }

  Outcome Transact(const Transaction& t, int timeoutMs, double& latencyMs, std::string& what) override {
    std::string stale;
    if (DrainNow(fd_, &stale) > 0) what = "late bytes before the request: " + stale + "; ";
    const uint16_t tid = ++tid_;
    const uint8_t request[12] = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid & 0xFF), 0, 0, 0, 6,
                                 static_cast<uint8_t>(t.slave), 0x03, static_cast<uint8_t>(t.address >> 8),
                                 static_cast<uint8_t>(t.address & 0xFF), 0x00, kRegisters};
    const size_t want = 9 + 2 * kRegisters;
    uint8_t reply[1024];
    bool sendFailed = false;
    const size_t got = Exchange(fd_, request, sizeof request, want, timeoutMs, reply, sizeof reply, latencyMs, sendFailed);
    if (sendFailed || got < want) {
      what += sendFailed ? "send failed" : got == 0 ? "no reply" : "incomplete reply: " + Hex(reply, got);
      return Outcome::timeout;
    }
    if (got > want || reply[0] != request[0] || reply[1] != request[1] || reply[7] != 0x03 ||
        reply[8] != 2 * kRegisters) {
      what += "wrong reply: " + Hex(reply, got);
      return Outcome::wrong;
    }
    std::string values;
    if (!ValuesRight(reply + 9, t, values)) {
      what += values;
      return Outcome::wrong;
    }
    return what.empty() ? Outcome::ok : Outcome::wrong;
  }

 private:
  int fd_ = -1;
  uint16_t tid_ = 0;
};

// ---- what is measured -----------------------------------------------------------------------

struct Tally {
  std::vector<double> latencies;  // every complete reply, right or wrong (ms)
  long transactions = 0;
  long timeouts = 0;
  long wrong = 0;
  double cpuNs = 0;     // process CPU over this tally's own transactions
  double statCpuMs = 0;
  double wallMs = 0;
  std::map<int, double> threadNs;  // the same CPU time, by thread id
  double slowestMs = 0;            // the slowest complete reply, and when it came
  std::string slowest;
  std::vector<std::string> anomalies;
};

void Record(Tally& tally, long index, const Transaction& t, Outcome outcome, double latencyMs,
            const std::string& what, double runStartMs) {
  ++tally.transactions;
  if (outcome != Outcome::timeout) {
    tally.latencies.push_back(latencyMs);
    if (latencyMs > tally.slowestMs) {
      char line[120];
      std::snprintf(line, sizeof line, "#%ld at %.3f s, slave %d: %.3f ms", index, (NowMs() - runStartMs) / 1000.0,
                    t.slave, latencyMs);
      tally.slowestMs = latencyMs;
      tally.slowest = line;
    }
  }
  if (outcome == Outcome::ok) return;
  if (outcome == Outcome::timeout) ++tally.timeouts;
  if (outcome == Outcome::wrong) ++tally.wrong;
  char line[160];
  std::snprintf(line, sizeof line, "#%ld at %.3f s, slave %d address %d, %s: ", index,
                (NowMs() - runStartMs) / 1000.0, t.slave, t.address,
                outcome == Outcome::timeout ? "TIME-OUT" : "WRONG");
  tally.anomalies.push_back(line + what);
}

// A process measured beside the latencies: a gateway or the forwarder (none for direct TCP).
struct Peer {
  std::string name;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<SocatPair> line;
  std::unique_ptr<NotifyWatch> notify;
  std::unique_ptr<Process> process;
  std::unique_ptr<Link> link;
  pid_t pid = 0;
  long hwmKb = -1;
  long rssKb = -1;
};

struct Options {
  std::string build = QUENLITH_BUILD_DIR;
  long transactions = -1;
  long gapTransactions = -1;
  int timeoutMs = 1000;
  int idleSeconds = 60;
  int lowLatency = -1;  // scale: -1 runs both settings
  std::string also;     // compare: another gateway executable, run with Low_Latency=1
};

std::string GatewayIni(const std::string& comPort, int lowLatency, const std::vector<int>& ports) {
  std::ostringstream ini;
  // the default device stays empty: nothing outside loopback is ever contacted
  ini << "[other]\nCOM-Port=" << comPort << "\nBaudRate=115200\nIP-addres_default=\n"
      << "Low_Latency=" << lowLatency << "\n";
  for (size_t i = 0; i < ports.size(); ++i)
    ini << "[Dev" << (i + 1) << "]\nAddr_Modbus_COM_Port=" << (i + 1) << "\nModbus_addres_TCP_DEV=1\n"
        << "IP-addres=127.0.0.1\nTCP-Port=" << ports[i] << "\n";
  return ini.str();
}

// A gateway copy with its own INI, serial line and status-report socket.
std::unique_ptr<Peer> StartGateway(const Options& options, const std::string& name, int lowLatency,
                                   const std::vector<int>& ports, const std::string& executable = "") {
  auto peer = std::make_unique<Peer>();
  peer->name = name;
  peer->dir = std::make_unique<TempDir>("bench-gw");
  const fs::path& dir = peer->dir->path();
  peer->line = std::make_unique<SocatPair>(dir);
  const fs::path exe = dir / "quenlith";
  fs::copy_file(executable.empty() ? options.build + "/quenlith" : executable, exe);
  WriteFile(dir / "ostrel.ini", GatewayIni(peer->line->gatewayPath(), lowLatency, ports));
  peer->notify = std::make_unique<NotifyWatch>(dir / "notify");
  peer->process = std::make_unique<Process>(std::vector<std::string>{exe.string()}, dir, "gateway", fs::path(),
                                            std::vector<std::string>{"NOTIFY_SOCKET=" + peer->notify->path()});
  if (!peer->process->WaitForStderr("Quenlith\"\n"))
    throw std::runtime_error(name + " did not start: " + peer->process->Stderr());
  peer->pid = peer->process->pid();
  peer->link = std::make_unique<RtuLink>(peer->line->masterPath());
  return peer;
}

std::unique_ptr<Peer> StartForwarder(const Options& options, int port) {
  auto peer = std::make_unique<Peer>();
  peer->name = "forwarder";
  peer->dir = std::make_unique<TempDir>("bench-fwd");
  const fs::path& dir = peer->dir->path();
  peer->line = std::make_unique<SocatPair>(dir);
  peer->process = std::make_unique<Process>(
      std::vector<std::string>{options.build + "/forwarder", "--device", peer->line->gatewayPath(), "--target",
                               "127.0.0.1:" + std::to_string(port), "--slave", "1"},
      dir, "forwarder");
  if (!peer->process->WaitForStdout("forwarding"))
    throw std::runtime_error("forwarder did not start: " + peer->process->Stderr());
  peer->pid = peer->process->pid();
  peer->link = std::make_unique<RtuLink>(peer->line->masterPath());
  return peer;
}

// Reads the peer's memory figures, then stops it; returns its exit status and how long it took.
int StopPeer(Peer& peer, double& stopMs) {
  peer.hwmKb = StatusKb(peer.pid, "VmHWM:");
  peer.rssKb = StatusKb(peer.pid, "VmRSS:");
  const double start = NowMs();
  peer.process->Signal(SIGTERM);
  const int status = peer.process->Wait(std::chrono::seconds(10));
  stopMs = NowMs() - start;
  return status;
}

std::unique_ptr<Process> StartSimulatorAt(const Options& options, const fs::path& dir, const std::string& name,
                                          int base, int& port) {
  auto sim = std::make_unique<Process>(
      std::vector<std::string>{options.build + "/mbsim", "--listen", "127.0.0.1:0", "--quiet", "--base",
                               std::to_string(base)},
      dir, name);
  std::string out;
  if (!WaitFor([&] {
        out = sim->Stdout();
        return out.find('\n') != std::string::npos;
      }))
    throw std::runtime_error("simulator did not start: " + sim->Stderr());
  port = std::stoi(out.substr(out.rfind(':', out.find('\n')) + 1));
  return sim;
}

// Runs transactions until each works (a link may need a pass or two to open), at most `tries`.
bool WarmUp(Link& link, const Transaction& t, int tries, std::string& why) {
  for (int i = 0; i < tries; ++i) {
    double ms;
    std::string what;
    if (link.Transact(t, 1000, ms, what) == Outcome::ok) return true;
    why = what;
  }
  return false;
}

// Runs `count` transactions on `link`, charging the CPU time of `pid` (when non-zero).
void RunBlock(Link& link, pid_t pid, Tally& tally, long count, long& index, int timeoutMs,
              const std::function<Transaction()>& next, const std::function<double()>& gap, double runStartMs) {
  const double cpu0 = pid ? TaskCpuNs(pid) : 0;
  const double stat0 = pid ? StatCpuMs(pid) : 0;
  const std::map<int, double> threads0 = pid ? ThreadCpuNs(pid) : std::map<int, double>();
  const double wall0 = NowMs();
  for (long k = 0; k < count; ++k) {
    if (gap) SleepMs(gap());
    const Transaction t = next();
    double latency = 0;
    std::string what;
    const Outcome outcome = link.Transact(t, timeoutMs, latency, what);
    Record(tally, index++, t, outcome, latency, what, runStartMs);
  }
  tally.wallMs += NowMs() - wall0;
  if (pid) {
    tally.cpuNs += TaskCpuNs(pid) - cpu0;
    tally.statCpuMs += StatCpuMs(pid) - stat0;
    for (const auto& [tid, ns] : ThreadCpuNs(pid)) {
      const auto before = threads0.find(tid);
      tally.threadNs[tid] += ns - (before == threads0.end() ? 0 : before->second);
    }
  }
}

void PrintHeader() {
  std::printf("%-22s %6s %8s %8s %8s %8s %9s %9s %9s %5s %5s %9s %9s %8s\n", "configuration", "n", "median",
              "p95", "max", "mean", "added-med", "added-p95", "med/pass", "t-out", "wrong", "cpu/tx", "cpu/tx", "VmHWM");
  std::printf("%-22s %6s %8s %8s %8s %8s %9s %9s %9s %5s %5s %9s %9s %8s\n", "", "", "ms", "ms", "ms", "ms", "ms",
              "ms", "p95/pass", "", "", "us", "us(tick)", "kB");
}

void PrintRow(const std::string& name, const Tally& tally, double directMedian, double passMs, long hwmKb,
              bool hasProcess) {
  const double median = Percentile(tally.latencies, 0.5);
  const double p95 = Percentile(tally.latencies, 0.95);
  const double max = tally.latencies.empty() ? NAN : *std::max_element(tally.latencies.begin(), tally.latencies.end());
  double mean = 0;
  for (double v : tally.latencies) mean += v;
  mean = tally.latencies.empty() ? NAN : mean / static_cast<double>(tally.latencies.size());
  const bool isDirect = std::isnan(directMedian);
  const double addedMed = isDirect ? NAN : median - directMedian;
  const double addedP95 = isDirect ? NAN : p95 - directMedian;
  char ratio[32] = "-";
  if (!isDirect && passMs > 0) std::snprintf(ratio, sizeof ratio, "%.3f/%.3f", addedMed / passMs, addedP95 / passMs);
  char cpu[16] = "-", cpuTick[16] = "-", hwm[16] = "-";
  if (hasProcess && tally.transactions > 0) {
    std::snprintf(cpu, sizeof cpu, "%.1f", tally.cpuNs / 1000.0 / static_cast<double>(tally.transactions));
    std::snprintf(cpuTick, sizeof cpuTick, "%.1f", tally.statCpuMs * 1000.0 / static_cast<double>(tally.transactions));
    std::snprintf(hwm, sizeof hwm, "%ld", hwmKb);
  }
  std::printf("%-22s %6ld %8.3f %8.3f %8.3f %8.3f %9.3f %9.3f %9s %5ld %5ld %9s %9s %8s\n", name.c_str(),
              tally.transactions, median, p95, max, mean, addedMed, addedP95, ratio, tally.timeouts, tally.wrong, cpu,
              cpuTick, hwm);
}

// CPU per transaction of each thread, in the order the threads were made.
void PrintThreads(const std::string& name, const Tally& tally, const char* roles) {
  if (tally.threadNs.empty() || tally.transactions == 0) return;
  std::printf("  %s cpu/tx by thread (%s):", name.c_str(), roles);
  for (const auto& [tid, ns] : tally.threadNs)
    std::printf(" %.1f", ns / 1000.0 / static_cast<double>(tally.transactions));
  std::printf(" us\n");
}

void PrintAnomalies(const std::string& name, const Tally& tally) {
  if (!tally.slowest.empty()) std::printf("  %s slowest: %s\n", name.c_str(), tally.slowest.c_str());
  if (tally.anomalies.empty()) return;
  std::printf("  %s: %zu anomalies%s\n", name.c_str(), tally.anomalies.size(),
              tally.anomalies.size() > kMaxAnomaliesShown ? " (first ones)" : "");
  for (size_t i = 0; i < tally.anomalies.size() && i < kMaxAnomaliesShown; ++i)
    std::printf("    %s\n", tally.anomalies[i].c_str());
}

// The gateway's error lines on standard error (its event log), counted and the first shown.
void PrintGatewayErrors(Peer& peer) {
  std::istringstream err(peer.process->Stderr());
  std::string line;
  std::vector<std::string> errors;
  while (std::getline(err, line))
    if (line.rfind("<3>", 0) == 0) errors.push_back(line);
  std::printf("  %s: %zu error event(s) on its event log", peer.name.c_str(), errors.size());
  if (!errors.empty()) std::printf(", first: %s", errors.front().c_str());
  std::printf("\n");
}

// Pass length from the spacing of the status reports within [from, to].
double PassLengthMs(Peer& peer, double from, double to, double& reportMedian, size_t& reports) {
  const auto gaps = ReportGaps(peer.notify->Reports(), from, to);
  reports = gaps.size();
  reportMedian = Percentile(gaps, 0.5);
  return reportMedian / kPassesPerStatus;
}

// ---- compare ---------------------------------------------------------------------------------

int Compare(const Options& options) {
  const long n = options.transactions > 0 ? options.transactions : 2000;
  const long gapN = options.gapTransactions >= 0 ? options.gapTransactions : n;
  TempDir root("bench");
  int port = 0;
  auto sim = StartSimulatorAt(options, root.path(), "mbsim", 1000, port);

  struct Config {
    std::string name;
    std::unique_ptr<Peer> peer;     // none for direct TCP
    std::unique_ptr<Link> direct;   // direct TCP only
    Tally backToBack, gaps;
    Link& link() { return peer ? *peer->link : *direct; }
    pid_t pid() const { return peer ? peer->pid : 0; }
  };
  std::vector<Config> configs(options.also.empty() ? 4 : 5);
  configs[0].name = "(a) direct TCP";
  configs[0].direct = std::make_unique<TcpLink>(port);
  configs[1].name = "(b) gateway LL=0";
  configs[1].peer = StartGateway(options, "gateway Low_Latency=0", 0, {port});
  configs[2].name = "(c) gateway LL=1";
  configs[2].peer = StartGateway(options, "gateway Low_Latency=1", 1, {port});
  configs[3].name = "(d) libmodbus forwarder";
  configs[3].peer = StartForwarder(options, port);
  if (!options.also.empty()) {
    configs[4].name = "(e) --also, LL=1";
    configs[4].peer = StartGateway(options, "gateway --also, Low_Latency=1", 1, {port}, options.also);
  }

  const Transaction first{1, 0, 1000};
  for (auto& c : configs) {
    std::string why;
    if (!WarmUp(c.link(), first, 10, why)) {
      std::fprintf(stderr, "%s does not answer: %s\n", c.name.c_str(), why.c_str());
      if (c.peer) std::fprintf(stderr, "%s", c.peer->process->Stderr().c_str());
      return 1;
    }
  }

  std::printf("e2e compare: %ld back-to-back and %ld random-gap reads of %d holding registers per configuration,\n"
              "time-out %d ms, blocks of %d taking turns; latencies in ms from request sent to reply received\n\n",
              n, gapN, kRegisters, options.timeoutMs, kBlock);
  std::fflush(stdout);

  auto runPhase = [&](long count, bool withGaps, double& phaseStart, double& phaseEnd) {
    phaseStart = NowMs();
    // the same request and gap sequence for every configuration
    std::vector<std::mt19937> addresses(configs.size(), std::mt19937(12345));
    std::vector<std::mt19937> gapRandom(configs.size(), std::mt19937(678));
    std::vector<long> indexes(configs.size(), 0);
    std::uniform_real_distribution<double> gapMs(0.0, 2 * kNominalPassMs);
    for (long done = 0; done < count; done += kBlock) {
      const long block = std::min<long>(kBlock, count - done);
      for (size_t i = 0; i < configs.size(); ++i) {
        Config& c = configs[i];
        auto next = [&] { return Transaction{1, static_cast<int>(addresses[i]() % kAddressSpan), 1000}; };
        std::function<double()> gap;
        if (withGaps) gap = [&] { return gapMs(gapRandom[i]); };
        RunBlock(c.link(), c.pid(), withGaps ? c.gaps : c.backToBack, block, indexes[i], options.timeoutMs, next, gap,
                 phaseStart);
      }
    }
    phaseEnd = NowMs();
  };

  double b2bStart = 0, b2bEnd = 0, gapStart = 0, gapEnd = 0;
  const std::string loadBefore = LoadAverage();
  StallProbe probe;
  runPhase(n, false, b2bStart, b2bEnd);
  const std::string b2bStalls = probe.Summary();
  probe.Reset();
  if (gapN > 0) runPhase(gapN, true, gapStart, gapEnd);
  const std::string gapStalls = probe.Summary();
  probe.Stop();
  const std::string loadAfter = LoadAverage();

  // pass length of the gateway with Low_Latency=0, from its status reports during the run
  double reportMedian = 0;
  size_t reports = 0;
  const double passMs = PassLengthMs(*configs[1].peer, b2bStart, gapN > 0 ? gapEnd : b2bEnd, reportMedian, reports);
  double llReportMedian = 0;
  size_t llReports = 0;
  const auto llGaps = ReportGaps(configs[2].peer->notify->Reports(), b2bStart, gapN > 0 ? gapEnd : b2bEnd);
  llReports = llGaps.size();
  llReportMedian = Percentile(llGaps, 0.5);
  const double llReportMin = llGaps.empty() ? NAN : *std::min_element(llGaps.begin(), llGaps.end());

  std::vector<int> exits(configs.size(), 0);
  std::vector<double> stopMs(configs.size(), 0);
  for (size_t i = 1; i < configs.size(); ++i) exits[i] = StopPeer(*configs[i].peer, stopMs[i]);

  std::printf("machine: %ld cores, load average %s before, %s after\n", sysconf(_SC_NPROCESSORS_ONLN),
              loadBefore.c_str(), loadAfter.c_str());
  std::printf("pass length of the gateway (Low_Latency=0), measured: %.3f ms (status reports every %d passes: "
              "median spacing %.1f ms over %zu intervals; nominal pass 20 ms + work)\n",
              passMs, kPassesPerStatus, reportMedian, reports);
  std::printf("status report spacing of the gateway (Low_Latency=1): median %.1f ms, shortest %.1f ms over %zu intervals\n",
              llReportMedian, llReportMin, llReports);
  std::printf("added = latency - median of direct TCP; med/pass and p95/pass: added median and added p95 divided by "
              "the measured pass length\n");
  std::printf("cpu/tx: CPU time of the gateway/forwarder process over its own transactions (schedstat; "
              "utime+stime beside it), VmHWM: its peak resident memory\n\n");

  auto table = [&](const char* title, Tally Config::*which, const std::string& stalls) {
    std::printf("-- %s\n", title);
    std::printf("   (%s)\n", stalls.c_str());
    PrintHeader();
    const double directMedian = Percentile((configs[0].*which).latencies, 0.5);
    for (auto& c : configs)
      PrintRow(c.name, c.*which, c.peer ? directMedian : NAN, passMs, c.peer ? c.peer->hwmKb : -1, c.peer != nullptr);
    for (size_t i = 1; i < 3; ++i)
      PrintThreads(configs[i].name, configs[i].*which, GatewayThreads(i == 2 ? 1 : 0));
    for (auto& c : configs) PrintAnomalies(c.name, c.*which);
    std::printf("\n");
  };
  table("back to back (next request as soon as the reply is in)", &Config::backToBack, b2bStalls);
  if (gapN > 0) table("random gaps (0 to 40 ms, uniform, before each request)", &Config::gaps, gapStalls);
  if (configs.size() == 5) {
    // the same request after the same gap, through two configurations: the median of the
    // differences sees through the drift that moves whole blocks
    auto paired = [&](Tally Config::*which, size_t other) {
      const auto& mine = (configs[4].*which).latencies;
      const auto& theirs = (configs[other].*which).latencies;
      if (mine.empty() || (configs[4].*which).timeouts != 0 || (configs[other].*which).timeouts != 0)
        return std::string("not paired (time-outs)");
      std::vector<double> differences(mine.size());
      for (size_t k = 0; k < mine.size(); ++k) differences[k] = (mine[k] - theirs[k]) * 1000.0;
      char text[40];
      std::snprintf(text, sizeof text, "%+.1f us", Percentile(differences, 0.5));
      return std::string(text);
    };
    std::printf("(e) paired with (c) / with (d), median of the differences: back to back %s / %s",
                paired(&Config::backToBack, 2).c_str(), paired(&Config::backToBack, 3).c_str());
    if (gapN > 0)
      std::printf(", random gaps %s / %s", paired(&Config::gaps, 2).c_str(), paired(&Config::gaps, 3).c_str());
    std::printf("\n\n");
  }

  for (size_t i = 1; i < configs.size(); ++i) {
    std::printf("  %s: stopped by SIGTERM in %.0f ms, exit status %d\n", configs[i].peer->name.c_str(), stopMs[i],
                exits[i]);
    if (i != 3) PrintGatewayErrors(*configs[i].peer);
  }
  sim->Signal(SIGTERM);
  sim->Wait();
  return 0;
}

// ---- scale -----------------------------------------------------------------------------------

struct IdleFigures {
  double cpuPercent = 0;
  double statCpuPercent = 0;
  long rssKb = 0;
  int sockets = 0;
};

IdleFigures MeasureIdle(pid_t pid, int seconds) {
  IdleFigures f;
  const double cpu0 = TaskCpuNs(pid);
  const double stat0 = StatCpuMs(pid);
  const double wall0 = NowMs();
  SleepMs(seconds * 1000.0);
  const double wall = NowMs() - wall0;
  f.cpuPercent = (TaskCpuNs(pid) - cpu0) / 1e6 / wall * 100.0;
  f.statCpuPercent = (StatCpuMs(pid) - stat0) / wall * 100.0;
  f.rssKb = StatusKb(pid, "VmRSS:");
  f.sockets = SocketCount(pid);
  return f;
}

int Scale(const Options& options) {
  const long n = options.transactions > 0 ? options.transactions : 10000;
  constexpr int kDevices = 247;
  TempDir root("bench-scale");
  std::vector<std::unique_ptr<Process>> sims;
  std::vector<int> ports;
  std::vector<uint16_t> bases;
  const double simStart = NowMs();
  for (int i = 1; i <= kDevices; ++i) {
    int port = 0;
    const uint16_t base = static_cast<uint16_t>(100 * i);  // every device its own values
    sims.push_back(StartSimulatorAt(options, root.path(), "mbsim" + std::to_string(i), base, port));
    ports.push_back(port);
    bases.push_back(base);
  }
  std::printf("e2e scale: %d simulators on 127.0.0.1 (ports %d..%d, started in %.1f s), all %d entries served;\n"
              "%ld reads of %d registers polling the devices in rotation, time-out %d ms; idle phases of %d s\n\n",
              kDevices, *std::min_element(ports.begin(), ports.end()), *std::max_element(ports.begin(), ports.end()),
              (NowMs() - simStart) / 1000.0, kDevices, n, kRegisters, options.timeoutMs, options.idleSeconds);
  std::fflush(stdout);

  // direct TCP baseline over the same 247 devices
  Tally direct;
  {
    std::vector<std::unique_ptr<TcpLink>> links;
    for (int port : ports) links.push_back(std::make_unique<TcpLink>(port));
    std::mt19937 addresses(4242);
    long index = 0;
    const long count = std::min<long>(n, 2000);
    const double start = NowMs();
    for (long k = 0; k < count; ++k) {
      const int device = static_cast<int>(k % kDevices);
      const Transaction t{1, static_cast<int>(addresses() % kAddressSpan), bases[static_cast<size_t>(device)]};
      double latency = 0;
      std::string what;
      const Outcome outcome = links[static_cast<size_t>(device)]->Transact(t, options.timeoutMs, latency, what);
      Record(direct, index++, Transaction{device + 1, t.address, t.base}, outcome, latency, what, start);
    }
  }
  const double directMedian = Percentile(direct.latencies, 0.5);

  std::vector<int> settings;
  if (options.lowLatency >= 0) settings = {options.lowLatency};
  else settings = {0, 1};
  for (int lowLatency : settings) {
    const std::string name = "gateway Low_Latency=" + std::to_string(lowLatency);
    auto peer = StartGateway(options, name, lowLatency, ports);
    const double bootEnd = NowMs();
    IdleFigures idleFresh;
    if (options.idleSeconds > 0) idleFresh = MeasureIdle(peer->pid, options.idleSeconds);

    Tally tally;
    std::mt19937 addresses(4242);
    long index = 0;
    const std::string loadBefore = LoadAverage();
    StallProbe probe;
    const double trafficStart = NowMs();
    long k = 0;
    auto next = [&] {
      const int device = static_cast<int>(k++ % kDevices);
      return Transaction{device + 1, static_cast<int>(addresses() % kAddressSpan), bases[static_cast<size_t>(device)]};
    };
    // the first round opens every link; it is counted like the rest
    RunBlock(*peer->link, peer->pid, tally, n, index, options.timeoutMs, next, nullptr, trafficStart);
    const double trafficEnd = NowMs();
    probe.Stop();
    const std::string loadAfter = LoadAverage();
    const int openSockets = SocketCount(peer->pid);
    IdleFigures idleOpen;
    if (options.idleSeconds > 0) idleOpen = MeasureIdle(peer->pid, options.idleSeconds);
    const double idleEnd = NowMs();

    double reportMedian = 0;
    size_t reports = 0;
    const double passMs = PassLengthMs(*peer, trafficStart, trafficEnd, reportMedian, reports);
    double idleReportMedian = 0;
    size_t idleReports = 0;
    const double idlePassMs = PassLengthMs(*peer, bootEnd, trafficStart, idleReportMedian, idleReports);
    double stopMs = 0;
    const int exit = StopPeer(*peer, stopMs);

    std::printf("-- %s\n", name.c_str());
    std::printf("   (load average %s before the traffic, %s after; %s)\n", loadBefore.c_str(), loadAfter.c_str(),
                probe.Summary().c_str());
    const auto trafficGaps = ReportGaps(peer->notify->Reports(), trafficStart, trafficEnd);
    std::printf("status reports under traffic: %zu intervals, longest %.1f ms\n", trafficGaps.size(),
                trafficGaps.empty() ? NAN : *std::max_element(trafficGaps.begin(), trafficGaps.end()));
    if (lowLatency == 0) {
      std::printf("pass length measured: %.3f ms under traffic, %.3f ms idle (status report spacing %.1f / %.1f ms)\n",
                  passMs, idlePassMs, reportMedian, idleReportMedian);
    } else {
      std::printf("status report spacing: median %.1f ms under traffic, %.1f ms idle\n", reportMedian,
                  idleReportMedian);
    }
    const double ratioPass = lowLatency == 0 ? passMs : kNominalPassMs;
    PrintHeader();
    PrintRow("direct TCP (247 conns)", direct, NAN, ratioPass, -1, false);
    PrintRow(name, tally, directMedian, ratioPass, peer->hwmKb, true);
    PrintThreads(name, tally, GatewayThreads(lowLatency));
    std::printf("  %ld transactions in %.1f s; sockets open after traffic: %d\n", tally.transactions,
                (trafficEnd - trafficStart) / 1000.0, openSockets);
    PrintAnomalies(name, tally);
    if (options.idleSeconds > 0) {
      std::printf("  idle %d s, no link opened yet: CPU %.3f %% of one core (%.2f %% by ticks), VmRSS %ld kB\n",
                  options.idleSeconds, idleFresh.cpuPercent, idleFresh.statCpuPercent, idleFresh.rssKb);
      std::printf("  idle %d s, all links open:     CPU %.3f %% of one core (%.2f %% by ticks), VmRSS %ld kB, "
                  "%d sockets\n",
                  options.idleSeconds, idleOpen.cpuPercent, idleOpen.statCpuPercent, idleOpen.rssKb, idleOpen.sockets);
    }
    std::printf("  VmHWM %ld kB; stopped by SIGTERM in %.0f ms, exit status %d (%.0f s after the traffic)\n",
                peer->hwmKb, stopMs, exit, (idleEnd - trafficEnd) / 1000.0);
    PrintGatewayErrors(*peer);
    std::printf("\n");
    std::fflush(stdout);
  }
  for (auto& sim : sims) sim->Signal(SIGTERM);
  for (auto& sim : sims) sim->Wait(std::chrono::seconds(5));
  return 0;
}

void Usage(FILE* to) {
  std::fputs(
      "usage: e2e_bench compare [--transactions N] [--gap-transactions N] [--timeout-ms MS] [--build DIR]\n"
      "                         [--also EXE]\n"
      "       e2e_bench scale [--transactions N] [--idle-seconds S] [--low-latency 0|1] [--timeout-ms MS]\n"
      "                       [--build DIR]\n"
      "  compare: N (default 2000) reads through direct TCP, the gateway with Low_Latency 0 and 1, and the\n"
      "           libmodbus forwarder, back to back, then N (or --gap-transactions) with random gaps\n"
      "  scale:   247 simulators, all entries served: idle, N (default 10000) reads in rotation, idle again\n"
      "  --build DIR: where quenlith, mbsim and forwarder are (default: this build)\n"
      "  --also EXE:  compare: one more configuration, another gateway executable with Low_Latency=1,\n"
      "               paired transaction by transaction with (c) and (d)\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  const std::string mode = argv[1];
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      Usage(stderr);
      return 2;
    }
    const char* value = argv[++i];
    if (arg == "--transactions") options.transactions = std::atol(value);
    else if (arg == "--gap-transactions") options.gapTransactions = std::atol(value);
    else if (arg == "--timeout-ms") options.timeoutMs = std::atoi(value);
    else if (arg == "--idle-seconds") options.idleSeconds = std::atoi(value);
    else if (arg == "--low-latency") options.lowLatency = std::atoi(value);
    else if (arg == "--build") options.build = value;
    else if (arg == "--also") options.also = value;
    else {
      Usage(stderr);
      return 2;
    }
  }
  try {
    if (mode == "compare") return Compare(options);
    if (mode == "scale") return Scale(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_bench: %s\n", e.what());
    return 1;
  }
  Usage(stderr);
  return 2;
}
