// The configuration check's view of the serial port on Linux: the device node, the processes
// that hold it (from /proc), and an open that changes nothing.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "check/check_platform.h"
#include "platform/posix/com_port_posix.h"
#include "service/event_log.h"

namespace {

namespace fs = std::filesystem;

// the gateway's executable, as the build and the package name it
constexpr const char* kGatewayExecutable = "quenlith";
constexpr const char* kConfigurationName = "ostrel.ini";
constexpr const char* kServiceSuffix = ".service";
// the pseudo-terminal multiplexer, and the majors of Unix98 pseudo-terminal slaves
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kMinorsPerMajor = 256;
// the file system type of a devpts instance, as statfs gives it
constexpr long kDevptsMagic = 0x1cd1;

// `path`'s first line, without its line end; empty when it cannot be read.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The target of the link `path`; empty when it cannot be read.
std::string LinkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The service whose control group holds process `pid`, from its cgroup file: the last
// path element ending in ".service", without that ending; empty when there is none.
std::string ServiceOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cgroup");
  std::string line, unit;
  while (std::getline(in, line)) {
    const std::string path = line.substr(line.find_last_of(':') + 1);
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      const std::string element = path.substr(start, end - start);
      if (element.size() > std::strlen(kServiceSuffix) && element.ends_with(kServiceSuffix))
        unit = element.substr(0, element.size() - std::strlen(kServiceSuffix));
      start = end + 1;
    }
  }
  return unit;
}

// Whether `unit` is one of the gateway's services: "Tolvane" or "Tolvane-NAME".
bool GatewayUnit(const std::string& unit) {
  return unit == kServiceName || unit.starts_with(std::string(kServiceName) + "-");
}

// Describes process `pid`, which holds the port.
PortHolder Holder(const std::string& pid) {
  PortHolder holder;
  holder.pid = std::stoi(pid);
  holder.command = FirstLine("/proc/" + pid + "/comm");
  std::string exe = LinkTarget("/proc/" + pid + "/exe");
  // an executable replaced by an upgrade while it runs
  constexpr const char* kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - std::strlen(kDeleted));
  const std::string exeName = exe.substr(exe.find_last_of('/') + 1);
  holder.unit = ServiceOf(pid);
  holder.gateway = exe.empty() ? holder.command == kGatewayExecutable || GatewayUnit(holder.unit)
                               : exeName == kGatewayExecutable;
  // a gateway started by hand from within some other service is not that service
  if (holder.gateway && !GatewayUnit(holder.unit)) holder.unit.clear();
  if (holder.gateway && !exe.empty()) {
    const std::string beside = exe.substr(0, exe.find_last_of('/') + 1) + kConfigurationName;
    std::error_code ec;
    const fs::path real = fs::canonical(beside, ec);
    holder.configuration = ec ? beside : real.string();
  }
  return holder;
}

// The index of the pseudo-terminal slave `device`; -1 when it is none.
long PtyIndex(dev_t device) {
  const unsigned m = major(device);
  if (m < kPtySlaveMajorFirst || m > kPtySlaveMajorLast) return -1;
  return static_cast<long>((m - kPtySlaveMajorFirst) * kMinorsPerMajor + minor(device));
}

// Whether `st`, what an open descriptor leads to, is the port `port`. A pseudo-terminal's
// number counts only within its devpts instance: a container's /dev/pts/3 is another terminal
// than ours, with the same device number but its own file system.
bool SameDevice(const struct stat& st, const struct stat& port, bool pseudoTerminal) {
  return S_ISCHR(st.st_mode) && st.st_rdev == port.st_rdev && (!pseudoTerminal || st.st_dev == port.st_dev);
}

// The devpts instance (its file system's device) whose multiplexer descriptor `fd` of process
// `pid` was opened through: the instance's own ptmx, or a /dev/ptmx node, which stands for the
// "pts" beside it as that process sees its files. 0 when it cannot be told.
dev_t InstanceOfMaster(const std::string& pid, const std::string& fd, const struct stat& st) {
  const std::string path = "/proc/" + pid + "/fd/" + fd;
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return 0;
  if (static_cast<long>(fs.f_type) == kDevptsMagic) return st.st_dev;
  const std::string node = LinkTarget(path);
  const std::size_t slash = node.find_last_of('/');
  if (node.empty() || node[0] != '/' || slash == std::string::npos) return 0;
  const std::string pts = "/proc/" + pid + "/root" + node.substr(0, slash) + "/pts";
  struct stat ptsSt {};
  if (statfs(pts.c_str(), &fs) != 0 || static_cast<long>(fs.f_type) != kDevptsMagic || stat(pts.c_str(), &ptsSt) != 0)
    return 0;
  return ptsSt.st_dev;
}

// Whether descriptor `fd` of process `pid`, a multiplexer, is the master of pseudo-terminal `index`.
bool MasterOf(const std::string& pid, const std::string& fd, long index) {
  std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
  constexpr const char* kIndexField = "tty-index:";
  for (std::string line; std::getline(info, line);)
    if (line.starts_with(kIndexField)) return std::strtol(line.c_str() + std::strlen(kIndexField), nullptr, 10) == index;
  return false;
}

// Whether /proc hides other users' processes from this one (mounted with hidepid): then
// what it lists is not every process there is. The last /proc mount listed is the one seen.
bool ProcessesHidden() {
  if (geteuid() == 0) return false;
  std::ifstream mounts("/proc/self/mountinfo");
  constexpr int kMostLines = 100000;
  constexpr const char* kHidePid = "hidepid=";
  bool hidden = false;
  std::string line;
  for (int n = 0; n < kMostLines && std::getline(mounts, line); ++n) {
    // "36 25 0:22 / /proc rw,nosuid - proc proc rw,hidepid=2": the mount point is the fifth field
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point) || point != "/proc") continue;
    const std::size_t at = line.find(kHidePid);
    if (at == std::string::npos) {
      hidden = false;
      continue;
    }
    const std::size_t from = at + std::strlen(kHidePid);
    const std::string value = line.substr(from, line.find_first_of(", ", from) - from);
    hidden = value != "0" && value != "off";
  }
  return hidden;
}

// Every process with a descriptor open on the character device `port`.
void FindHolders(const struct stat& port, PortLook& look) {
  const long ptyIndex = PtyIndex(port.st_rdev);
  const bool pseudoTerminal = ptyIndex >= 0;
  DIR* proc = opendir("/proc");
  if (!proc) {
    look.holdersTold = false;
    look.holdersKnown = false;
    return;
  }
  if (ProcessesHidden()) look.holdersKnown = false;
  const std::string self = std::to_string(getpid());
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) {
      // another user's process, or one that has just ended
      if (errno == EACCES || errno == EPERM) look.holdersKnown = false;
      continue;
    }
    bool holds = false, master = false;
    while (const dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      // the descriptors of a process that lets this user list them are this user's to look at;
      // one that refuses even so (a sandbox's init may, to root) is taken for no port's
      struct stat st {};
      if (stat((fdDir + "/" + fd->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      if (SameDevice(st, port, pseudoTerminal)) holds = true;
      if (pseudoTerminal && major(st.st_rdev) == kPtmxMajor && minor(st.st_rdev) == kPtmxMinor &&
          MasterOf(pid, fd->d_name, ptyIndex) && InstanceOfMaster(pid, fd->d_name, st) == port.st_dev)
        master = true;
    }
    closedir(fds);
    if (holds) {
      PortHolder holder = Holder(pid);
      holder.pairMaker = master;
      look.holders.push_back(holder);
    }
  }
  closedir(proc);
}

// "0660, owner root, group dialout": a device's rights as `ls -l` shows their parts.
std::string Rights(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const passwd* owner = getpwuid(st.st_uid);
  const group* grp = getgrgid(st.st_gid);
  return std::string(mode) + ", owner " + (owner ? owner->pw_name : std::to_string(st.st_uid)) + ", group " +
         (grp ? grp->gr_name : std::to_string(st.st_gid));
}

// Why the gateway's user may not read and write the device; empty when it may. Root's
// service runs without capabilities, so the rights bits decide for it as for anyone else.
std::string AccessProblem(const std::string& path, const struct stat& st) {
  const uid_t uid = geteuid();
  bool allowed = false;
  std::string who;
  if (uid == 0) {
    const mode_t bits = st.st_uid == 0 ? (st.st_mode >> 6) : st.st_gid == 0 ? (st.st_mode >> 3) : st.st_mode;
    allowed = (bits & 06) == 06;
    who = "the gateway's service (root, without capabilities)";
  } else {
    allowed = access(path.c_str(), R_OK | W_OK) == 0;
    who = "this user (uid " + std::to_string(uid) + ")";
  }
  if (allowed) return std::string();
  return path + ": " + who + " may not read and write it (mode " + Rights(st) +
         "): give the user the device's group, or the device rights for it (a udev rule)";
}

}  // namespace

std::string PortDevicePath(const std::string& name) { return DevicePath(name); }

bool Rs485DelaysTaken() { return true; }

PortLook LookAtPort(const std::string& name) {
  PortLook look;
  look.device = DevicePath(name);
  std::error_code ec;
  const fs::path real = fs::canonical(look.device, ec);
  if (!ec && real.string() != look.device) look.target = real.string();
  struct stat st {};
  if (stat(look.device.c_str(), &st) != 0) {
    look.problem = look.device + ": " + std::strerror(errno);
    return look;
  }
  if (!S_ISCHR(st.st_mode)) {
    look.problem = look.device + " is not a character device, as a serial port is: check the name";
    return look;
  }
  look.problem = AccessProblem(look.device, st);
  FindHolders(st, look);
  return look;
}

std::string OpenPortUnchanged(const std::string& name, bool rs485) {
  const std::string path = DevicePath(name);
  // no TIOCEXCL, no lock, no settings, no flush: only whether the system lets the device open
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  std::string problem;
  if (!isatty(fd)) {
    problem = path + " is not a terminal, as a serial port is";
  } else if (rs485) {
    serial_rs485 mode{};
    // reading the mode changes nothing; a port without one refuses the question as it refuses the mode
    if (ioctl(fd, TIOCGRS485, &mode) != 0) problem = std::string("RS-485 mode: ") + std::strerror(errno);
  }
  ::close(fd);
  return problem;
}

std::string LookUpHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::string();
  std::string address;
  char text[INET_ADDRSTRLEN] = {};
  if (found->ai_family == AF_INET &&
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text))
    address = text;
  freeaddrinfo(found);
  return address;
}
