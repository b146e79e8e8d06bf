#include <iconv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/posix_host.h"

std::string Cp1251ToUtf8(const std::string& text) {
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out(text.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;
    // the one byte Windows-1251 leaves undefined (0x98) becomes a question mark
    *dst++ = '?';
    --outLeft;
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

namespace {
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// "<source>: <text>" in UTF-8 on one line, as an event reads on standard error after its priority.
std::string EventText(const std::string& source, const std::string& text) {
  std::string line = source + ": ";
  for (char c : Cp1251ToUtf8(text)) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

// Whether standard error is the journal's stream: systemd names the stream it connected in
// JOURNAL_STREAM ("device:inode"), which a child that inherited the variable but not the
// stream no longer matches.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  if (!stream || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Sends one entry of the journal's native protocol ("FIELD=value" lines, one datagram); false
// when it could not be sent.
bool SendJournalEntry(const std::string& path, const std::string& entry) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, entry.data(), entry.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                              sizeof address);
  close(fd);
  return sent == static_cast<ssize_t>(entry.size());
}
}  // namespace

std::string JournalSocketPath() {
  if (const char* path = std::getenv("QUENLITH_JOURNAL_SOCKET"); path && *path) return path;
  return StderrIsJournal() ? kJournalSocket : std::string();
}

StderrEventLog::StderrEventLog() : journal_(JournalSocketPath()) {}

void StderrEventLog::WriteForDevice(const std::string& source, EventType type, const std::string& text,
                                    const EventDevice& device) {
  if (!journal_.empty()) {
    // the same text and priority as the line on standard error, and the device in fields of its own
    std::string entry = "MESSAGE=" + EventText(source, text) + "\n";
    entry += type == EventType::Error ? "PRIORITY=3\n" : "PRIORITY=6\n";
    entry += "SYSLOG_IDENTIFIER=" + std::string(program_invocation_short_name) + "\n";
    // a connection several entries share gives each its own field, so that a search for any
    // one of them finds the event
    for (const std::string& name : device.entries) entry += "QUENLITH_ENTRY=" + name + "\n";
    entry += "QUENLITH_DEVICE=" + device.address + "\n";
    if (SendJournalEntry(journal_, entry)) return;
  }
  Write(source, type, text);
}

void StderrEventLog::Write(const std::string& source, EventType type, const std::string& text) {
  std::string line = type == EventType::Error ? "<3>" : "<6>";
  line += EventText(source, text);
  line += '\n';
  // one write per event, so lines from two threads never interleave
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
}
