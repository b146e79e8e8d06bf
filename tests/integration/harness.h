#pragma once
// Running the real gateway for tests: a private copy of the executable with its
// own ostrel.ini, a pseudo-terminal as its serial line, and bounded waits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One device of a test configuration; section 0 is the default device in [other].
struct DeviceEntry {
  int section;
  int addrCom;
  int addrTcp;
  std::string host;
  int port;
};

// ostrel.ini for a gateway on `comPort` at 115200 baud, with `otherKeys` (lines "key=value\r\n")
// added to section other. Without a device in section 0 the default device is switched off,
// so that nothing outside loopback is ever contacted.
inline std::string GatewayIni(const std::string& comPort, const std::vector<DeviceEntry>& devices,
                              const std::string& otherKeys = "") {
  std::ostringstream ini;
  ini << "[other]\r\nCOM-Port=" << comPort << "\r\nBaudRate=115200\r\n" << otherKeys;
  bool defaultGiven = false;
  for (const auto& d : devices)
    if (d.section == 0) {
      defaultGiven = true;
      ini << "IP-addres_default=" << d.host << "\r\nIP_Port_default=" << d.port
          << "\r\nModbus_addres_TCP_default=" << d.addrTcp << "\r\n";
    }
  if (!defaultGiven) ini << "IP-addres_default=\r\n";
  for (const auto& d : devices)
    if (d.section != 0)
      ini << "[Dev" << d.section << "]\r\nAddr_Modbus_COM_Port=" << d.addrCom
          << "\r\nModbus_addres_TCP_DEV=" << d.addrTcp << "\r\nIP-addres=" << d.host
          << "\r\nTCP-Port=" << d.port << "\r\n";
  return ini.str();
}

// A loopback port on which nothing listens: connections to it are refused.
inline int ClosedLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A listening socket on a free loopback port; `receiveBuffer`, when above 0, is set before
// listen, so that an accepted connection advertises a window that small.
inline int LoopbackListener(int receiveBuffer = 0) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0)
    throw std::runtime_error("no loopback listener");
  return s;
}

// The local port of a socket.
inline int PortOf(int socketFd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(socketFd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// How often `what` occurs in `text`, occurrences not overlapping.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Polls `condition` every 10 ms until it holds or `limit` has passed.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A fresh directory that is removed again at the end of the test.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("quenlith-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A pseudo-terminal pair: the gateway opens `slavePath`, the test talks on `master`.
class PtyPair {
 public:
  PtyPair() {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    slavePath_ = ttyname(slave);
    // the test keeps no slave descriptor: the gateway must be the one that holds it
    close(slave);
    Prepare();
  }
  // A pair from the devpts instance whose multiplexer is `ptmx`; its slave lies beside it.
  explicit PtyPair(const fs::path& ptmx) {
    master_ = open(ptmx.c_str(), O_RDWR | O_NOCTTY);
    unsigned number = 0;
    if (master_ < 0 || unlockpt(master_) != 0 || ioctl(master_, TIOCGPTN, &number) != 0)
      throw std::runtime_error("no pseudo-terminal from " + ptmx.string());
    slavePath_ = (ptmx.parent_path() / std::to_string(number)).string();
    Prepare();
  }
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_; }
  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Reads what arrives within `limit`, stopping early once `want` bytes are there.
  std::string Read(size_t want, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < want && Clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        char buf[512];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
    }
    return got;
  }

 private:
  // Raw and non-blocking on the test's side, and closed in every child the test starts:
  // closing the master must hang the line up.
  void Prepare() {
    termios t{};
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
  }

  int master_ = -1;
  std::string slavePath_;
};

// A child process with its standard output and error going to files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const fs::path& outputDir, const std::string& name,
          const fs::path& workDir = fs::path(), const std::vector<std::string>& env = {}) {
    stdoutPath_ = outputDir / (name + ".out");
    stderrPath_ = outputDir / (name + ".err");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      const int out = open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() {
    if (running()) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  void Signal(int signal) {
    if (running()) kill(pid_, signal);
  }
  // The exit status, or -1 when it did not end within `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    WaitFor([this] { return !running(); }, limit);
    if (!exited_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  std::string Stdout() const { return ReadFile(stdoutPath_); }
  std::string Stderr() const { return ReadFile(stderrPath_); }
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, limit);
  }
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitFor([&] { return Stderr().find(text) != std::string::npos; }, limit);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  fs::path stdoutPath_;
  fs::path stderrPath_;
};

inline std::string BuildDir() { return QUENLITH_BUILD_DIR; }

// Two linked pseudo-terminals made by socat, each with a path: the gateway opens
// `gatewayPath`, a Modbus master (libmodbus, mbpoll) opens `masterPath`.
class SocatPair {
 public:
  explicit SocatPair(const fs::path& dir)
      : gatewayPath_((dir / "gateway-tty").string()), masterPath_((dir / "master-tty").string()) {
    socat_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + gatewayPath_,
                                 "pty,raw,echo=0,link=" + masterPath_},
        dir, "socat");
    if (!WaitFor([&] { return fs::exists(gatewayPath_) && fs::exists(masterPath_); }))
      throw std::runtime_error("socat made no pseudo-terminals");
  }
  // The links go before socat does: a gateway still trying its path must find nothing
  // there, never a terminal another test has since been given the freed number of.
  ~SocatPair() {
    std::error_code ignored;
    fs::remove(gatewayPath_, ignored);
    fs::remove(masterPath_, ignored);
  }
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;
  const std::string& gatewayPath() const { return gatewayPath_; }
  const std::string& masterPath() const { return masterPath_; }

 private:
  std::string gatewayPath_;
  std::string masterPath_;
  std::unique_ptr<Process> socat_;
};

// A private copy of the gateway in `dir`, so its INI and log files lie beside it.
inline fs::path InstallGatewayCopy(const fs::path& dir) {
  const fs::path exe = dir / "quenlith";
  fs::copy_file(BuildDir() + "/quenlith", exe, fs::copy_options::overwrite_existing);
  return exe;
}

// The mbsim device simulator on 127.0.0.1, printing only its listening line.
// `port` receives the port listened on; `listenPort` 0 lets the system choose it.
inline std::unique_ptr<Process> StartSimulator(const fs::path& dir, const std::string& name,
                                               const std::vector<std::string>& extra, int& port,
                                               int listenPort = 0, bool quiet = true) {
  std::vector<std::string> argv = {BuildDir() + "/mbsim", "--listen", "127.0.0.1:" + std::to_string(listenPort)};
  if (quiet) argv.push_back("--quiet");
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto sim = std::make_unique<Process>(argv, dir, name);
  std::string line;
  if (!WaitFor([&] {
        line = sim->Stdout();
        return line.find("listening on ") != std::string::npos && line.find('\n') != std::string::npos;
      }))
    throw std::runtime_error("simulator did not start: " + sim->Stderr());
  const auto colon = line.rfind(':', line.find('\n'));
  port = std::stoi(line.substr(colon + 1));
  return sim;
}

// The simulator with a free port, logging every connection and every request it reads
// ("request conn C tid T unit U function F address A count N").
inline std::unique_ptr<Process> StartLoggingSimulator(const fs::path& dir, const std::string& name,
                                                      const std::vector<std::string>& extra, int& port) {
  return StartSimulator(dir, name, extra, port, 0, false);
}

// CPU time a process has used so far, user and system, in seconds (from /proc);
// -1 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // the command name may hold blanks and parentheses: the fields follow the last ')'
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return -1;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stoll(field);  // utime, stime
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace harness
