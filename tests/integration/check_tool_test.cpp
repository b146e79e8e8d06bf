// quenlith-check, the real executable, on configuration files a site writes: each
// mistake it must point out with its line, a clean file, unreadable ones, --probe against
// device simulators on loopback, the time it states for exception 0x0B against the real
// gateway's, and the processes it names as holding the port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "harness.h"
#include "read_requests.h"

using namespace harness;

namespace {

// Runs the check with `args` in `dir`; the exit status, with the output in `out`.
int RunCheck(const fs::path& dir, const std::vector<std::string>& args, std::string& out, std::string* err = nullptr) {
  // The program's path goes first as argv[0] and `args` follow in the order given, so a caller
  // puts options such as --probe ahead of the file. The status comes back as it is: the tests
  // below expect 0 for a report without warnings, 1 for one with warnings, and 2 when no report
  // could be made.
  std::vector<std::string> argv = {BuildDir() + "/quenlith-check"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process check(argv, dir, "check");
  const int status = check.Wait(std::chrono::seconds(20));
  // Assigned, not appended, so a test can reuse one string over several runs and each check sees
  // the last run alone. Standard error is handed back just to the callers that pass `err`.
  out = check.Stdout();
  if (err) *err = check.Stderr();
  return status;
}

// Replaces every "{NAME}" in `text` by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Each search starts again from the front of the text, so a value must not contain its own
  // placeholder, or the loop would not end. The length replaced is the name plus its two braces:
  // {PORT} is 4 + 2 = 6 characters. A text without the placeholder comes back unchanged.
  for (const auto& [name, value] : values)
    for (auto at = text.find("{" + name + "}"); at != std::string::npos; at = text.find("{" + name + "}"))
      text.replace(at, name.size() + 2, value);
  return text;
}

// A configuration with nothing to warn of: every key the gateway reads, loopback hosts only.
const char* kClean =
    "[other]\r\n"                       // 1
    "COM-Port={PORT}\r\n"               // 2
    "BaudRate=19200\r\n"                // 3
    "Parity=E\r\n"                      // 4
    "IP-addres_default=127.0.0.1\r\n"   // 5
    "IP_Port_default=1502\r\n"          // 6
    "Modbus_addres_TCP_default=1\r\n"   // 7
    "Low_Latency=0\r\n"                 // 8
    "Trace=0\r\n"                       // 9
    "Request_Timeout=3000\r\n"          // 10
    "Retry_Interval=180\r\n"            // 11
    "Link_Timeout=5000\r\n"             // 12
    "; the plant's meters\r\n"          // 13
    "[Dev1]\r\n"                        // 14
    "Addr_Modbus_COM_Port=5\r\n"        // 15
    "Modbus_addres_TCP_DEV=1\r\n"       // 16
    "IP-addres=127.0.0.1\r\n"           // 17
    "TCP-Port=1503\r\n"                 // 18
    "[dev2]\r\n"                        // 19
    "Addr_Modbus_COM_Port=6\r\n"        // 20
    "Modbus_addres_TCP_DEV=6\r\n"       // 21
    "IP-addres=127.0.0.2\r\n";          // 22

// One faulty configuration and the texts its report must hold. The texts are looked up one by one
// in the whole output, so they may come from different warnings or from the routing table; Mistake
// below is stricter and wants its texts within a single warning.
struct Case {
  const char* name;
  std::string ini;                         // {PORT} is a pseudo-terminal that opens
  std::vector<std::string> expected;       // each must appear in the output
};

std::string Replace(const std::string& text, const std::string& from, const std::string& to) {
  std::string out = text;
  const auto at = out.find(from);
  if (at == std::string::npos) throw std::logic_error("no " + from + " in the clean configuration");
  return out.replace(at, from.size(), to);
}

// Writes the byte order mark FF FE and then each character followed by a zero byte, which is
// UTF-16 little-endian: 'A' becomes 41 00. That holds for ASCII input only. Fill finds no {PORT}
// in the result, since zero bytes now stand between its letters, so such a file goes to the check
// with the placeholder still in it.
std::string Utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Three configurations go through the check in turn, all expected to give exit status 0: the plain
// clean one, one with gateway exceptions switched on, and one whose delays sit exactly on the edge
// of what is accepted. The same file is overwritten between the runs.
TEST(CheckTool, CleanFileHasNoWarningAndShowsTheRouting) {
  TempDir dir("check-clean");
  PtyPair pty;
  WriteFile(dir.path() / "ostrel.ini", Fill(kClean, {{"PORT", pty.slavePath()}}));
  std::string out;
  EXPECT_EQ(RunCheck(dir.path(), {(dir.path() / "ostrel.ini").string()}, out), 0) << out;
  EXPECT_NE(out.find("No warnings."), std::string::npos) << out;
  EXPECT_NE(out.find(pty.slavePath() + " (device " + pty.slavePath() + "), 19200 baud, parity even"), std::string::npos)
      << out;
  // Dev1 takes serial address 5 and goes out as unit 1, hence "rewritten". Dev2 has 6 on both
  // sides, hence "unchanged"; its section has no TCP-Port, so the row must show 502, and it is
  // listed as Dev2 although the file spells it [dev2].
  EXPECT_NE(out.find("  5    Dev1    127.0.0.1:1503          unit 1 (address rewritten)"), std::string::npos) << out;
  EXPECT_NE(out.find("  6    Dev2    127.0.0.2:502           unit 6 (address unchanged)"), std::string::npos) << out;
  EXPECT_NE(out.find("any other address -> default device 127.0.0.1:1502"), std::string::npos) << out;
  // what the master gets from a device that is down or slow, as configured
  EXPECT_NE(out.find("each given up after 3000 ms unsent or unanswered"), std::string::npos) << out;
  // Gateway_Exceptions is not in the clean file, so the master is told to expect silence. The next
  // configuration switches it on and must get the two exception codes instead.
  EXPECT_NE(out.find("a device that is down or does not answer: silence"), std::string::npos) << out;
  // Both new keys go in right behind Low_Latency, which keeps them in [other]. Reply_Timeout=700
  // lies below Request_Timeout=3000, so 700 ms is the time the report has to state.
  const std::string withExceptions =
      Replace(Fill(kClean, {{"PORT", pty.slavePath()}}), "Low_Latency=0", "Low_Latency=0\r\nGateway_Exceptions=1\r\nReply_Timeout=700");
  WriteFile(dir.path() / "ostrel.ini", withExceptions);
  EXPECT_EQ(RunCheck(dir.path(), {(dir.path() / "ostrel.ini").string()}, out), 0) << out;
  EXPECT_NE(out.find("a device that is down: exception 0x0A at once; one that does not answer: exception 0x0B after "
                     "700 ms (Reply_Timeout)"),
            std::string::npos)
      << out;
  // a connection delay under Request_Timeout, and a Reply_Timeout that Request_Timeout does not cut short
  WriteFile(dir.path() / "ostrel.ini",
            Replace(Replace(withExceptions, "Reply_Timeout=700", "Reply_Timeout=3000"), "TCP-Port=1503",
                    "TCP-Port=1503\r\nConnect_Delay=2999"));
  // Both values are the last ones without a warning: a Connect_Delay of 2999 is one below
  // Request_Timeout=3000, and a Reply_Timeout of 3000 equals it. The table of silent mistakes
  // further down has the other side, where a delay of 3000 and a reply time-out of 5000 are warned
  // of.
  EXPECT_EQ(RunCheck(dir.path(), {(dir.path() / "ostrel.ini").string()}, out), 0) << out;
  // The line break at the end of the expected text shows that nothing more follows on Dev1's row.
  EXPECT_NE(out.find("  5    Dev1    127.0.0.1:1503          unit 1 (address rewritten), connect delay 2999 ms "
                     "(Connect_Delay)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("exception 0x0B after 3000 ms (Reply_Timeout)"), std::string::npos) << out;
}

TEST(CheckTool, EachMistakeIsWarnedWithItsLine) {
  const std::string clean = kClean;
  const std::vector<Case> cases = {
      {"misspelt key", Replace(clean, "BaudRate=19200", "BuadRate=19200"),
       {":3: \"BuadRate\" is not a key the gateway reads in [other]; did you mean BaudRate?"}},
      {"comment after a value", Replace(clean, "BaudRate=19200", "BaudRate=19200 ; fast"),
       {":3: BaudRate=19200 ; fast is not a whole number, so it takes its default 9600 (a comment cannot follow"}},
      {"rate not accepted", Replace(clean, "BaudRate=19200", "BaudRate=19201"),
       {":3: BaudRate=19201 is not an accepted rate", ", so 9600 is used"}},
      {"lower-case parity", Replace(clean, "Parity=E", "Parity=e"),
       {":4: Parity=e: only capital letters count, so no parity is used; write Parity=E", "parity none"}},
      {"unit key misspelt", Replace(clean, "Modbus_addres_TCP_DEV=1", "Modbus_address_TCP_DEV=2"),
       {":16: \"Modbus_address_TCP_DEV\" is not a key the gateway reads in a [DevN] section; did you mean "
        "Modbus_addres_TCP_DEV?",
        "Dev1    line 14    Modbus_addres_TCP_DEV is missing"}},
      {"one serial address twice", Replace(clean, "Addr_Modbus_COM_Port=6", "Addr_Modbus_COM_Port=5"),
       {":20: serial address 5 is claimed by [Dev1] too (line 15), which takes every request for it: [Dev2] never "
        "gets one"}},
      {"host key spelt the usual way", Replace(clean, "IP-addres=127.0.0.1", "IP-address=127.0.0.1"),
       {":17: \"IP-address\" is not a key the gateway reads in a [DevN] section; did you mean IP-addres?",
        ":14: [Dev1] is served but has no IP-addres key, so its traffic goes to the built-in 192.168.42.1"}},
      {"built-in address kept", Replace(clean, "IP-addres=127.0.0.2", "IP-addres=192.168.42.2"),
       {":22: [Dev2] is served at 192.168.42.2, the gateway's built-in address for it"}},
      {"default device host missing", Replace(clean, "IP-addres_default=127.0.0.1\r\n", ""),
       {":1: the default device is served but has no IP-addres_default key, so its traffic goes to the built-in "
        "192.168.42.153"}},
      {"UTF-16 file", Utf16(clean),
       {":1: the file is UTF-16 text", "every key takes its default", "port COM7"}},
      {"port that does not exist", Replace(clean, "COM-Port={PORT}", "COM-Port=/dev/quenlith-no-such-port"),
       {":2: port /dev/quenlith-no-such-port cannot be opened: /dev/quenlith-no-such-port: No such file or directory"}},
      {"leading zero in a section", Replace(clean, "[dev2]", "[Dev02]"),
       {":19: section [Dev02] is not one the gateway reads", "write [Dev2], without leading zeros"}},
      {"section misspelt", Replace(clean, "[other]", "[otherr]"),
       {":1: section [otherr] is not one the gateway reads", "did you mean [other]?"}},
      {"switch not 1", Replace(clean, "Low_Latency=0", "Low_Latency=2"), {":8: Low_Latency=2: only 1 turns it on"}},
      {"exceptions switch not 1", Replace(clean, "Low_Latency=0", "Low_Latency=0\r\nGateway_Exceptions=yes"),
       {":9: Gateway_Exceptions=yes is not a whole number, so it takes its default 0"}},
      {"connect delay below 0", Replace(clean, "TCP-Port=1503", "TCP-Port=1503\r\nConnect_Delay=-5"),
       {":19: Connect_Delay=-5 is below 0, so nothing waits after a connection opens"}},
      {"reply time-out too short", Replace(clean, "Low_Latency=0", "Low_Latency=0\r\nReply_Timeout=10"),
       {":9: Reply_Timeout=10 is below 50, so 50 ms is used"}},
      {"key of the other kind of section", Replace(clean, "TCP-Port=1503", "TCP-Port=1503\r\nIP_Port_default=7"),
       {":19: \"IP_Port_default\" is not a key the gateway reads in a [DevN] section; it belongs in [other]"}},
      {"key given twice", Replace(clean, "TCP-Port=1503", "TCP-Port=1503\r\ntcp-port=1504"),
       {":19: tcp-port is given again in [Dev1]: only the first, on line 18, counts"}},
      {"empty integer", Replace(clean, "Retry_Interval=180", "Retry_Interval="),
       {":11: Retry_Interval is empty, so it takes its default 180"}},
      {"one and a half stop bits", Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nStopBits=1.5"),
       {":13: StopBits=1.5 is not a whole number, so it takes its default 1"}},
      {"stop bits out of range", Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nStopBits=3"),
       {":13: StopBits=3 is not 1 or 2, so 1 stop bit is used", "8 data bits, 1 stop bit: free, not opened"}},
      {"RS-485 switch other than 1", Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nRS485=2"),
       {":13: RS485=2: only 1 turns it on, so it is off"}},
      {"negative RS-485 delay", Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nRS485_Delay_After=-5"),
       {":13: RS485_Delay_After=-5 is below 0, so 0 ms is used"}},
      {"RS-485 delay without the mode", Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nRS485_Delay_Before=5"),
       {":13: RS485_Delay_Before=5 counts only with RS485=1: without it, RTS is held off"}},
  };
  // One pseudo-terminal serves all the cases. These runs pass no --probe, and without it the check
  // leaves a free port unopened, so no case changes the terminal for the next.
  PtyPair pty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("check-case");
    const fs::path ini = dir.path() / "ostrel.ini";
    WriteFile(ini, Fill(c.ini, {{"PORT", pty.slavePath()}}));
    std::string out;
    EXPECT_EQ(RunCheck(dir.path(), {ini.string()}, out), 1) << out;
    for (const std::string& text : c.expected) {
      // An expected text may name the port through {PORT} just as the configuration does, because
      // the terminal's path is known only at run time.
      const std::string filled = Fill(text, {{"PORT", pty.slavePath()}});
      EXPECT_NE(out.find(filled), std::string::npos) << "missing: " << filled << "\n" << out;
    }
  }
}

// No file is named on the command line, so the check has to find the ostrel.ini that lies next to
// its own executable; that is why the executable is copied into the test's directory first. The
// lower-case parity gives the JSON one warning to carry and makes the exit status 1.
TEST(CheckTool, ReadsTheFileBesideItselfAndReportsJson) {
  TempDir dir("check-json");
  PtyPair pty;
  fs::copy_file(BuildDir() + "/quenlith-check", dir.path() / "quenlith-check");
  WriteFile(dir.path() / "ostrel.ini",
            Replace(Fill(kClean, {{"PORT", pty.slavePath()}}), "Parity=E", "Parity=\"e\""));
  Process check({(dir.path() / "quenlith-check").string(), "--json"}, dir.path(), "check", "/");
  ASSERT_EQ(check.Wait(std::chrono::seconds(20)), 1);
  const std::string out = check.Stdout();
  EXPECT_NE(out.find("\"file\": \"" + (dir.path() / "ostrel.ini").string() + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"address\": 5, \"entry\": \"Dev1\", \"index\": 1, \"host\": \"127.0.0.1\", \"port\": 1503, "
                     "\"unit\": 1, \"rewrite\": true}"),
            std::string::npos)
      << out;
  // The file has the value in quotes, Parity="e", but the warning has to show it without them:
  // quotes around a value are dropped before it is judged. A warning in JSON carries its line as a
  // number of its own and not as a prefix to the text.
  EXPECT_NE(out.find("{\"line\": 4, \"text\": \"Parity=e: only capital letters count"), std::string::npos) << out;
  // The key must be absent, not merely empty, when --probe was not given, so that a reader of the
  // JSON can tell "not probed" from "probed, no result".
  EXPECT_EQ(out.find("\"probe\""), std::string::npos) << out;
}

// Exit status 2 stands apart from 1, which means that the file was read and has warnings. It is
// expected for a missing file, for a directory in place of a file and for an unknown option, while
// --version has to end with 0.
TEST(CheckTool, FileThatCannotBeReadGivesTwo) {
  TempDir dir("check-unreadable");
  std::string out, err;
  EXPECT_EQ(RunCheck(dir.path(), {(dir.path() / "missing.ini").string()}, out, &err), 2);
  EXPECT_NE(err.find("no file at"), std::string::npos) << err;
  EXPECT_EQ(RunCheck(dir.path(), {dir.path().string()}, out, &err), 2);
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  // With --json the error is looked for on standard output, where a program reading the JSON
  // expects its answer, whereas the two runs before have it on standard error.
  EXPECT_EQ(RunCheck(dir.path(), {"--json", (dir.path() / "missing.ini").string()}, out, &err), 2);
  EXPECT_NE(out.find("\"error\": "), std::string::npos) << out;
  EXPECT_EQ(RunCheck(dir.path(), {"--bogus"}, out, &err), 2);
  EXPECT_EQ(RunCheck(dir.path(), {"--version"}, out, &err), 0);
  // The whole output is compared, so one extra word or line fails the test. The version macro has
  // to be a string literal, since it is joined to its neighbours at compile time.
  EXPECT_EQ(out, "quenlith-check " QUENLITH_TEST_VERSION "\n");
}

// A loopback listener of the test's own, to see whether anything connects to it.
class Listener {
 public:
  // The address is left with port 0, so the system picks a free port on bind, and getsockname then
  // tells which one. listen has to succeed as well, because the system completes connections to a
  // listening socket by itself and queues them until accept, even while the test is busy waiting
  // for the check to end.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Whether a connection is waiting to be accepted.
  bool Connected() {
    // The socket is non-blocking, so with an empty queue accept fails at once and the answer is
    // false. A connection found is taken off the queue and closed, so each call answers for one
    // connection, and a second call after a single connection gives false.
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Three targets are told apart: Dev1 is a simulator that answers, Dev2 a loopback port where
// nothing listens, and the default device a bare listener that shows whether a connection came in.
// The run without --probe has to come first, since the listener must still be untouched when it is
// asked.
TEST(CheckTool, ProbeConnectsOnlyWhenAskedAndTellsWhichAnswer) {
  TempDir dir("check-probe");
  PtyPair pty;
  int simPort = 0;
  auto sim = StartSimulator(dir.path(), "sim", {}, simPort);
  Listener listener;
  const int refused = ClosedLoopbackPort();
  const std::string ini = "[other]\nCOM-Port=" + pty.slavePath() +
                          "\nIP-addres_default=127.0.0.1\nIP_Port_default=" + std::to_string(listener.port()) +
                          "\n[Dev1]\nAddr_Modbus_COM_Port=1\nModbus_addres_TCP_DEV=1\nIP-addres=127.0.0.1\nTCP-Port=" +
                          std::to_string(simPort) +
                          "\n[Dev2]\nAddr_Modbus_COM_Port=2\nModbus_addres_TCP_DEV=1\nIP-addres=127.0.0.1\nTCP-Port=" +
                          std::to_string(refused) + "\n";
  const fs::path path = dir.path() / "ostrel.ini";
  WriteFile(path, ini);

  std::string out;
  EXPECT_EQ(RunCheck(dir.path(), {path.string()}, out), 0) << out;
  EXPECT_FALSE(listener.Connected()) << "the check connected without --probe";

  EXPECT_EQ(RunCheck(dir.path(), {"--probe", path.string()}, out), 1) << out;
  EXPECT_TRUE(listener.Connected());
  EXPECT_NE(out.find("Dev1            127.0.0.1:" + std::to_string(simPort) + " "), std::string::npos) << out;
  const auto dev1 = out.find("Dev1            127.0.0.1:");
  ASSERT_NE(dev1, std::string::npos);
  EXPECT_EQ(out.compare(out.find("answers", dev1), 7, "answers"), 0) << out;
  EXPECT_NE(out.find("default device  127.0.0.1:" + std::to_string(listener.port())), std::string::npos) << out;
  EXPECT_NE(out.find(":13: Dev2 at 127.0.0.1:" + std::to_string(refused) + " does not answer: Connection refused"),
            std::string::npos)
      << out;
  // "Dev2 at" is how the warning about a silent device begins, so the absence of "Dev1 at" shows
  // that the device that answered got no such warning.
  EXPECT_EQ(out.find("Dev1 at"), std::string::npos) << out;

  EXPECT_EQ(RunCheck(dir.path(), {"--probe", "--json", path.string()}, out), 1) << out;
  EXPECT_NE(out.find("\"entry\": \"Dev2\", \"index\": 2, \"host\": \"127.0.0.1\", \"port\": " + std::to_string(refused) +
                     ", \"answered\": false"),
            std::string::npos)
      << out;
}


// One warning as the text report lists it.
struct Shown {
  int line = 0;  // 0: no line
  std::string text;
};

// The warnings of a text report about `path`, in their order.
std::vector<Shown> Warnings(const std::string& out, const std::string& path) {
  // A report without the heading "Warnings" gives an empty list, which the caller then reports as
  // a warning not found.
  std::vector<Shown> warnings;
  const auto start = out.find("\nWarnings\n");
  if (start == std::string::npos) return warnings;
  // The heading searched for is 10 characters long, counting the line breaks on both sides of the
  // 8 letters, so reading starts at the first warning.
  std::istringstream lines(out.substr(start + 10));
  for (std::string line; std::getline(lines, line);) {
    // A warning's line begins with two blanks, the path and a colon. The first line that does not
    // ends the list, so later parts of the report are not taken for warnings.
    if (!line.starts_with("  " + path + ":")) break;
    std::string rest = line.substr(path.size() + 3);
    Shown w;
    const auto colon = rest.find(": ");
    // A digit has to come first as well: a warning without a line may hold ": " further on in its
    // text, and std::stoi would throw on a part that is no number.
    if (colon != std::string::npos && !rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
      w.line = std::stoi(rest.substr(0, colon));
      rest = rest.substr(colon + 2);
    } else if (rest.starts_with(" ")) {
      // Without a line number the path's colon is followed by a blank and then the text. The blank
      // is dropped and the line stays 0.
      rest = rest.substr(1);
    }
    w.text = rest;
    warnings.push_back(w);
  }
  return warnings;
}

// Whether `name` stands for 127.0.0.1 when looked up for IPv4, as the gateway looks it up.
bool LoopbackName(const std::string& name) {
  // Asking for AF_INET alone keeps out IPv6 answers such as ::1, and makes the cast of the found
  // address to sockaddr_in below valid.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that cannot be looked up counts as not loopback. Just the first address found is
  // compared, and the list is freed after that comparison, because it owns the address.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  const bool loopback = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  freeaddrinfo(found);
  return loopback;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A mistake a site makes, with the warning that must name it.
struct Mistake {
  const char* name;
  std::string ini;                    // {PORT} is a free pseudo-terminal
  std::vector<std::string> args;      // before the file
  std::vector<std::string> texts;     // parts of one warning
  int line;                           // its line
  int position;                       // its place in the list, from 1; 0: anywhere
  std::string alsoShown;              // elsewhere in the report; empty: nothing
};

// Compared with the test of single mistakes above, this one also ties the texts to one warning,
// checks that warning's exact line, can demand its place in the list, and can look for a second
// text elsewhere in the report, such as a routing row.
TEST(CheckTool, SilentMistakesAreWarnedWithTheirLineAndRootCausesFirst) {
  const std::string clean = kClean;
  // One character more than the 63 a part of a host name may have. With ".local" the whole name is
  // 70 characters, well under 253, so it is the limit on one part that has to be reported and not
  // the limit on the whole.
  const std::string longLabel(64, 'm');
  // three served entries at one host and port: the default device, Dev1 and Dev2
  const std::string oneHost = Replace(Replace(clean, "IP_Port_default=1502", "IP_Port_default=1503"),
                                      "IP-addres=127.0.0.2", "IP-addres=127.0.0.1\r\nTCP-Port=1503");
  // Shared_Links=1 (line 10), and Dev2 (from line 20) at Dev1's device under `host` and `port`
  const auto sharedAt = [&](const std::string& host, const std::string& port) {
    return Replace(Replace(clean, "Trace=0", "Trace=0\r\nShared_Links=1"), "IP-addres=127.0.0.2",
                   "IP-addres=" + host + "\r\nTCP-Port=" + port);
  };
  // Cases that do not depend on what "localhost" means on this system. The RS-485 one needs
  // --probe, since the mode can be tested only by opening the port; a pseudo-terminal refuses that
  // request, so the failure is certain. The UTF-16 one demands place 1, because every other
  // complaint about such a file follows from its encoding.
  const std::vector<Mistake> cases = {
      {"comment after a host", Replace(clean, "IP-addres=127.0.0.1", "IP-addres=127.0.0.1 ; flow meter"), {},
       {"IP-addres=127.0.0.1 ; flow meter is not a dotted IPv4 address or a host name",
        "put the comment on a line of its own"},
       17, 0, ""},
      {"host and port in one value", Replace(clean, "IP-addres=127.0.0.1", "IP-addres=127.0.0.1:1503"), {},
       {"IP-addres=127.0.0.1:1503 is not a dotted IPv4 address or a host name: host and port in one value",
        "put the port in TCP-Port=1503"},
       17, 0, ""},
      {"default host and port in one value",
       Replace(clean, "IP-addres_default=127.0.0.1", "IP-addres_default=127.0.0.1:1502"), {},
       {"IP-addres_default=127.0.0.1:1502 is not", "put the port in IP_Port_default=1502"}, 5, 0, ""},
      {"blank in a host", Replace(clean, "IP-addres=127.0.0.2", "IP-addres=meter 2"), {},
       {"IP-addres=meter 2 is not a dotted IPv4 address or a host name: it holds a blank"}, 22, 0, ""},
      {"host as long as a value may be", Replace(clean, "IP-addres_default=127.0.0.1", "IP-addres_default=" + std::string(2047, 'h')),
       {}, {"(2047 characters) is not a dotted IPv4 address or a host name: it is 2047 characters long",
            "at most 253"}, 5, 0, ""},
      {"part of a host name too long", Replace(clean, "IP-addres=127.0.0.2", "IP-addres=" + longLabel + ".local"), {},
       {"longer than the 63 characters a part of a host name may have"}, 22, 0, ""},
      {"character no host name has", Replace(clean, "IP-addres=127.0.0.2", "IP-addres=meter_2"), {},
       {"IP-addres=meter_2 is not a dotted IPv4 address or a host name: it holds '_'"}, 22, 0, ""},
      {"address with three numbers", Replace(clean, "IP-addres=127.0.0.2", "IP-addres=127.0.2"), {},
       {"a dotted IPv4 address has four numbers 0 to 255, and this has 3 parts"}, 22, 0, ""},
      {"address read as octal", Replace(clean, "IP-addres=127.0.0.2", "IP-addres=127.0.0.02"), {},
       {"its number 02 begins with 0, and the system then reads it as octal"}, 22, 0, ""},
      {"address taken but not served", Replace(clean, "Modbus_addres_TCP_DEV=1\r\n", ""), {},
       {"[Dev1] takes serial address 5 but is not served (Modbus_addres_TCP_DEV is missing): requests for 5 wait "
        "unsent in its slot and never go to the default device",
        "set Modbus_addres_TCP_DEV= to the device's unit identifier"},
       15, 0, "  5    Dev1    not served (Modbus_addres_TCP_DEV is missing): requests wait unsent\n"},
      {"address taken by an entry without a host", Replace(clean, "IP-addres=127.0.0.2", "IP-addres="), {},
       {"[Dev2] takes serial address 6 but is not served (IP-addres is empty)", "give IP-addres="}, 20, 0, ""},
      {"reserved serial address", Replace(clean, "Addr_Modbus_COM_Port=6", "Addr_Modbus_COM_Port=250"), {},
       {"Addr_Modbus_COM_Port=250 is not a slave address (1 to 247; 248 to 255 are reserved)"}, 20, 0,
       "  250  Dev2    127.0.0.2:502"},
      {"UTF-16 before what follows from it", Utf16(clean), {},
       {"the file is UTF-16 text", "Save it as ANSI or UTF-8"}, 1, 1, ""},
      {"three connections to one device", oneHost, {},
       {"default device, Dev1, Dev2 open three connections to 127.0.0.1:1503; Shared_Links=1 uses one"}, 5, 0,
       "  127.0.0.1:1503          default device, Dev1, Dev2: three connections\n"},
      {"shared link that cannot speak both protocols",
       Replace(Replace(oneHost, "Trace=0", "Trace=0\r\nShared_Links=1"), "TCP-Port=1503\r\n[dev2]",
               "TCP-Port=1503\r\nProtocol=RTU\r\n[dev2]"),
       {},
       {"Dev1 (Protocol=RTU) and default device, Dev2 (Modbus TCP) all connect to 127.0.0.1:1503: one connection "
        "cannot speak both"},
       18, 0, "  127.0.0.1:1503          default device, Dev2: one connection, requests one at a time\n"},
      {"protocol other than TCP or RTU", Replace(clean, "TCP-Port=1503", "TCP-Port=1503\r\nProtocol=ASCII"), {},
       {"Protocol=ASCII is not TCP or RTU, so it is taken as TCP"}, 19, 0, ""},
      {"shared links switch other than 1", Replace(clean, "Trace=0", "Trace=0\r\nShared_Links=yes"), {},
       {"Shared_Links=yes is not a whole number, so it takes its default 0"}, 10, 0, ""},
      {"RS-485 mode on a terminal",
       Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nStopBits=2\r\nRS485=1\r\nRS485_Delay_Before=2"),
       {"--probe"},
       {"port {PORT} cannot be opened: RS-485 mode: Inappropriate ioctl for device"}, 2, 0,
       "parity even, 8 data bits, 2 stop bits, RS-485 mode, RTS on send, delays 2/0 ms: does not open: RS-485 mode: "
       "Inappropriate ioctl for device"},
  };
  // Cases about time-outs and about entries that reach one device. In the port case 67039 is 65536
  // + 1503, so cut to 16 bits it is port 1503 again: the same device, written as two different
  // numbers. Where two serial addresses lead to one unit, both lines are warned of, 16 through the
  // main check and 21 through the text shown elsewhere.
  const std::vector<Mistake> gatewayCases = {
      {"connect delay as long as Request_Timeout", Replace(clean, "TCP-Port=1503", "TCP-Port=1503\r\nConnect_Delay=3000"),
       {},
       {"Connect_Delay=3000 is not below Request_Timeout=3000: the first request on every new connection waits 3000 "
        "ms before it may be sent, and expires unsent after 3000 ms, so the master never gets its answer"},
       19, 0, "  5    Dev1    127.0.0.1:1503          unit 1 (address rewritten), connect delay 3000 ms (Connect_Delay)\n"},
      {"connect delay on a shared connection",
       Replace(sharedAt("127.0.0.1", "1503"), "TCP-Port=1503\r\n[dev2]", "TCP-Port=1503\r\nConnect_Delay=3500\r\n[dev2]"),
       {},
       {"Connect_Delay=3500 is not below Request_Timeout=3000: the first request on every new connection (shared with "
        "Dev2) waits 3500 ms"},
       20, 0, "  6    Dev2    127.0.0.1:1503          unit 6 (address unchanged), connect delay 3500 ms (Connect_Delay)\n"},
      {"Reply_Timeout cut short by Request_Timeout",
       Replace(clean, "Low_Latency=0", "Low_Latency=0\r\nGateway_Exceptions=1\r\nReply_Timeout=5000"), {},
       {"Reply_Timeout=5000 is above Request_Timeout=3000, after which a request unsent or unanswered is given up: the "
        "master gets exception 0x0B after 3000 ms, not 5000"},
       10, 0, "one that does not answer: exception 0x0B after 3000 ms (Request_Timeout: the request is given up"},
      {"Reply_Timeout beyond what a request in flight is given",
       Replace(Replace(clean, "Request_Timeout=3000", "Request_Timeout=0"), "Low_Latency=0",
               "Low_Latency=0\r\nGateway_Exceptions=1\r\nReply_Timeout=2000"),
       {},
       {"Reply_Timeout=2000 is above 900 ms, after which a request in flight is given up even with Request_Timeout=0: "
        "the master gets exception 0x0B after 900 ms, not 2000"},
       10, 0, "one that does not answer: exception 0x0B after 900 ms"},
      {"one device under an address and a name", sharedAt("localhost", "1503"), {},
       {"Dev1 and Dev2 reach 127.0.0.1:1503 under two names (127.0.0.1, localhost): the gateway opens two connections",
        "write the host the same way in each"},
       23, 0, "  localhost:1503          Dev2\n"},
      {"one host name in two letter cases",
       Replace(sharedAt("LOCALHOST", "1503"), "IP-addres=127.0.0.1\r\nTCP-Port=1503", "IP-addres=localhost\r\nTCP-Port=1503"),
       {},
       {"Dev1 and Dev2 reach 127.0.0.1:1503 under two names (localhost, LOCALHOST): the gateway opens two connections"},
       23, 0, ""},
      {"one port written beyond 65535", sharedAt("127.0.0.1", "67039"), {},
       {"Dev1 and Dev2 reach 127.0.0.1:1503 as two port numbers (1503, 67039): the gateway opens two connections",
        "write the port the same way in each"},
       24, 0, ""},
      {"one device under two names without shared links",
       Replace(clean, "IP-addres=127.0.0.2", "IP-addres=localhost\r\nTCP-Port=1503"), {},
       {"Dev1 and Dev2 reach 127.0.0.1:1503 under two names (127.0.0.1, localhost) and open two connections: write the "
        "host the same way in each, and Shared_Links=1 uses one"},
       22, 0, ""},
      {"two serial addresses for one unit",
       Replace(Replace(clean, "Modbus_addres_TCP_DEV=6", "Modbus_addres_TCP_DEV=1"), "IP-addres=127.0.0.2",
               "IP-addres=127.0.0.1\r\nTCP-Port=1503"),
       {},
       {"serial addresses 5 ([Dev1]) and 6 ([Dev2]) both reach unit 1 at 127.0.0.1:1503: the master reads one device "
        "under two addresses"},
       16, 0, ":21: serial addresses 5 ([Dev1]) and 6 ([Dev2]) both reach unit 1 at 127.0.0.1:1503"},
      {"two serial addresses for one unit under two names",
       Replace(Replace(clean, "Modbus_addres_TCP_DEV=6", "Modbus_addres_TCP_DEV=1"), "IP-addres=127.0.0.2",
               "IP-addres=localhost\r\nTCP-Port=1503"),
       {},
       {"serial addresses 5 ([Dev1]) and 6 ([Dev2]) both reach unit 1 at 127.0.0.1:1503"}, 16, 0,
       ":21: serial addresses 5 ([Dev1]) and 6 ([Dev2]) both reach unit 1 at 127.0.0.1:1503"},
  };
  std::vector<Mistake> all = cases;
  // "localhost" is 127.0.0.1 on nearly every system, but the system's own files say so
  const bool localhostIsLoopback = LoopbackName("localhost");
  for (const Mistake& c : gatewayCases)
    if (localhostIsLoopback || Lower(c.ini).find("localhost") == std::string::npos) all.push_back(c);
    else std::printf("skipped \"%s\": localhost is not 127.0.0.1 here\n", c.name);
  PtyPair pty;
  for (const Mistake& c : all) {
    SCOPED_TRACE(c.name);
    TempDir dir("check-mistake");
    const fs::path ini = dir.path() / "ostrel.ini";
    WriteFile(ini, Fill(c.ini, {{"PORT", pty.slavePath()}}));
    std::vector<std::string> args = c.args;
    args.push_back(ini.string());
    std::string out;
    EXPECT_EQ(RunCheck(dir.path(), args, out), 1) << out;
    // Searching the parsed warnings and not the raw output means that a text in the routing table
    // cannot pass for a warning.
    const std::vector<Shown> warnings = Warnings(out, ini.string());
    int found = 0;
    // `found` is the place, counted from 1, of the first warning that holds all the texts, and 0
    // while there is none; the loop stops as soon as it is set. Texts spread over two warnings do
    // not count, because `all` starts afresh for each warning.
    for (std::size_t k = 0; k < warnings.size() && !found; ++k) {
      bool all = true;
      for (const std::string& text : c.texts)
        all = all && warnings[k].text.find(Fill(text, {{"PORT", pty.slavePath()}})) != std::string::npos;
      if (all) found = static_cast<int>(k) + 1;
    }
    // This has to end the test and not just note a failure: with `found` at 0 the index in the
    // next statement would wrap around to a huge number.
    ASSERT_NE(found, 0) << "no warning with: " << c.texts.front() << "\n" << out;
    EXPECT_EQ(warnings[static_cast<std::size_t>(found - 1)].line, c.line) << out;
    if (c.position) {
      EXPECT_EQ(found, c.position) << out;
    }
    if (!c.alsoShown.empty()) {
      EXPECT_NE(out.find(Fill(c.alsoShown, {{"PORT", pty.slavePath()}})), std::string::npos) << out;
    }
  }
}

// The configuration and the port are both reached through symbolic links. The report has to show
// both ends of each link, but a warning must give the real file, since that is the one to edit.
TEST(CheckTool, NamesTheFileToEditAndTheDeviceBehindALinkedPort) {
  TempDir dir("check-links");
  PtyPair pty;
  fs::create_directories(dir.path() / "etc");
  fs::create_directories(dir.path() / "lib");
  fs::create_directories(dir.path() / "by-id");
  const fs::path byId = dir.path() / "by-id" / "usb-FTDI_FT232R_A1-if00-port0";
  fs::create_symlink(pty.slavePath(), byId);
  // The real path is built from the canonical directory, because the check reports a path with all
  // links resolved, and the temporary directory may itself lie behind one. The link's path is left
  // as it is, since it is expected back just as it was passed.
  const fs::path real = fs::canonical(dir.path()) / "etc" / "ostrel.ini";
  const fs::path link = dir.path() / "lib" / "ostrel.ini";
  // the rest of the configuration is clean: Shared_Links=1 makes one connection of the two
  WriteFile(real, Replace(Replace(Fill(kClean, {{"PORT", byId.string()}}), "Trace=0", "Trace=0\r\nShared_Links=1"),
                          "IP-addres=127.0.0.2", "IP-addres=127.0.0.1\r\nTCP-Port=1503"));
  fs::create_symlink(real, link);
  std::string out;
  EXPECT_EQ(RunCheck(dir.path(), {link.string()}, out), 0) << out;
  EXPECT_NE(out.find("Configuration " + real.string() + " (reached through " + link.string() + ")"), std::string::npos)
      << out;
  EXPECT_NE(out.find("(device " + byId.string() + " -> " + pty.slavePath() + ")"), std::string::npos) << out;
  EXPECT_NE(out.find("  127.0.0.1:1503          Dev1, Dev2: one connection, requests one at a time\n"),
            std::string::npos)
      << out;

  // a warning names the real file, not the link
  WriteFile(real, Replace(ReadFile(real), "BaudRate=19200", "BaudRate=19201"));
  EXPECT_EQ(RunCheck(dir.path(), {link.string()}, out), 1) << out;
  EXPECT_NE(out.find("  " + real.string() + ":3: BaudRate=19201"), std::string::npos) << out;
  // The colon matters here. The report's first part still names the link, but followed by a
  // closing bracket; the link followed by a colon would be the start of a warning.
  EXPECT_EQ(out.find(link.string() + ":"), std::string::npos) << out;

  // a link that leads nowhere is named with where it leads
  fs::remove(real);
  std::string err;
  // The link itself still exists, so it is its target that is missing. The status is 2 as for any
  // missing file, and the message has to name the target so that the user knows which file to
  // restore.
  EXPECT_EQ(RunCheck(dir.path(), {link.string()}, out, &err), 2);
  EXPECT_NE(err.find("(a link to " + real.string() + ", which is missing)"), std::string::npos) << err;
}

// Watches a device node for opens and closes.
class OpenWatch {
 public:
  // Counts opens by any process from this moment on, the test's own included. It must therefore be
  // made after the test or its helpers have opened the terminal, or their opens would be put down
  // to the check.
  explicit OpenWatch(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0)
      throw std::runtime_error("inotify on " + path);
  }
  ~OpenWatch() { close(fd_); }
  // Whether the node was opened since the last call.
  bool Opened() {
    // Reads until the queue is empty and does not stop at the first open found. An event left
    // behind would be reported by the next call, which is meant to cover a later run.
    bool opened = false;
    // The events are read in place through a pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buf[4096];
    // The descriptor is non-blocking, so an empty queue makes read return -1, which ends the loop.
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        opened = opened || (e->mask & IN_OPEN);
        // Events vary in size: the header is followed by `len` bytes of name. One read can bring
        // several, so the step has to count both parts to land on the next header.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    return opened;
  }

 private:
  int fd_ = -1;
};

// What the holder of a port finds on it.
struct HolderView {
  // Sent through a pipe as raw bytes, which works because both ends are the same program after a
  // fork. Each field has a start value, so an unread count or exclusive flag still at -1 means
  // that its ioctl failed.
  termios settings{};
  int unread = -1;  // FIONREAD
  int exclusive = -1;  // TIOCGEXCL
};

// A child process, named "port-holder", that holds the slave of `pty` open with settings of its own
// and the exclusive flag, and tells what it finds on it when asked.
class PortHolderProcess {
 public:
  // Two pipes join test and child: one byte on `ask` requests a look, and one HolderView comes
  // back on `tell`. The child sets up the port before it reads its first request, so an answer
  // also proves that the set-up is done.
  PortHolderProcess(const std::string& slave, int master) {
    int ask[2], tell[2];
    if (pipe(ask) != 0 || pipe(tell) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The child must drop its own copy of the writing end. As long as it held one, its read
      // would not see the end of the pipe when the test closes the other.
      close(ask[1]);
      close(tell[0]);
      // a program that holds the line, not the maker of the pair
      close(master);
      prctl(PR_SET_NAME, "port-holder");
      // O_NOCTTY keeps the terminal from becoming the child's controlling terminal.
      const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
      termios t{};
      tcgetattr(fd, &t);
      // The parity and stop bit flags have to be set after this call, because cfmakeraw clears
      // parity. The speed of 4800 differs from the 19200 in the configuration, so a check that
      // applied the configured settings would be found out.
      cfmakeraw(&t);
      cfsetispeed(&t, B4800);
      cfsetospeed(&t, B4800);
      t.c_cflag |= PARENB | PARODD | CSTOPB;
      tcsetattr(fd, TCSANOW, &t);
      // The exclusive flag makes further opens fail with EBUSY, except for a privileged process.
      // The tests may run as root, which gets past it, so the opens are watched separately through
      // OpenWatch.
      ioctl(fd, TIOCEXCL);
      // One look for each byte received. When the test closes its end, read returns 0 and the
      // child leaves the loop.
      for (char c; read(ask[0], &c, 1) == 1;) {
        HolderView v;
        tcgetattr(fd, &v.settings);
        ioctl(fd, FIONREAD, &v.unread);
        ioctl(fd, TIOCGEXCL, &v.exclusive);
        // The structure is far smaller than what a pipe takes in one piece, so it arrives whole
        // and Look can fetch it with a single read.
        if (write(tell[1], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) break;
      }
      // _exit and not exit: the child is a copy of the test program and must not run its exit
      // handlers or write out its buffered output a second time.
      _exit(0);
    }
    // With the child's ends closed here, a child that dies leaves `tell` without a writer, so Look
    // gets an end of file at once instead of waiting out its 5 seconds.
    close(ask[0]);
    close(tell[1]);
    ask_ = ask[1];
    tell_ = tell[0];
  }
  // The kill does not rely on the child noticing the closed pipes, and waitpid then collects it so
  // that no zombie is left. Once this returns, the child's hold on the terminal is gone.
  ~PortHolderProcess() {
    close(ask_);
    close(tell_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Asks and waits for the answer, so what comes back is the state of the port after the call was
  // made. The wait is limited to 5 seconds, and a child that is gone or stuck raises an exception
  // instead of hanging the test.
  HolderView Look() {
    HolderView v;
    char c = 'l';
    pollfd p{tell_, POLLIN, 0};
    if (write(ask_, &c, 1) != 1 || poll(&p, 1, 5000) != 1 || read(tell_, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
      throw std::runtime_error("the port holder does not answer");
    return v;
  }

 private:
  pid_t pid_ = -1;
  int ask_ = -1;
  int tell_ = -1;
};

// Compares member by member and not the structures as a whole, whose padding may differ between
// equal settings. The speeds are read through their own functions, since where termios keeps them
// is up to the system.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The check must name the holder, refuse to open the port even with --probe, and leave no trace on
// it. Three signs are compared before and after each run: the settings, the 6 bytes waiting unread
// and the exclusive flag. The watch on the node would also show an open that left all three alone.
TEST(CheckTool, PortHeldByAnotherProgramIsNamedAndLeftAsItWas) {
  TempDir dir("check-held");
  PtyPair pty;
  PortHolderProcess holder(pty.slavePath(), pty.master());
  // This first look also waits for the child: until it answers, the port might not be held yet.
  const HolderView before = holder.Look();
  ASSERT_EQ(before.exclusive, 1);
  // The length is given because the bytes include zeros, which would otherwise end the string
  // early. The holder does not read them, so they stay in the terminal's input, where a flush or a
  // read by the check would lower the count from 6.
  pty.Write(std::string("\x01\x03\x00\x00\x00\x0A", 6));
  ASSERT_TRUE(WaitFor([&] { return holder.Look().unread == 6; }));
  const fs::path ini = dir.path() / "ostrel.ini";
  WriteFile(ini, Fill(kClean, {{"PORT", pty.slavePath()}}));
  OpenWatch watch(pty.slavePath());
  // a unit follows the PID when the tests run within a service
  const std::string named = "port-holder (PID " + std::to_string(holder.pid());
  // `named` stops after the number, without the closing bracket, so that it fits with or without a
  // service unit behind the PID. The expected results are the same with and without --probe.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--probe"}}) {
    SCOPED_TRACE(args.empty() ? "without --probe" : "with --probe");
    std::vector<std::string> argv = args;
    argv.push_back(ini.string());
    std::string out;
    EXPECT_EQ(RunCheck(dir.path(), argv, out), 1) << out;
    EXPECT_NE(out.find("1 stop bit: held by " + named), std::string::npos) << out;
    EXPECT_NE(out.find(" (not opened)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(ini.string() + ":2: port " + pty.slavePath() + " is held by " + named), std::string::npos) << out;
    EXPECT_NE(out.find("): the gateway cannot open it while that program has it open; end that program"),
              std::string::npos)
        << out;
    EXPECT_FALSE(watch.Opened()) << "the check opened a port another program holds";
    const HolderView after = holder.Look();
    EXPECT_TRUE(SameSettings(before.settings, after.settings));
    EXPECT_EQ(after.unread, 6);
    EXPECT_EQ(after.exclusive, 1);
  }

  // the port's RS-485 mode cannot be asked for without an open: the check says it is untested, and why
  WriteFile(ini, Replace(Fill(kClean, {{"PORT", pty.slavePath()}}), "Link_Timeout=5000", "Link_Timeout=5000\r\nRS485=1"));
  std::string out;
  EXPECT_EQ(RunCheck(dir.path(), {"--probe", ini.string()}, out), 1) << out;
  EXPECT_NE(out.find(ini.string() + ":13: RS485=1: whether port " + pty.slavePath() +
                     " has an RS-485 mode is untested (held by " + named),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("; the check opens no port in use), and the gateway does not start on a port without one"),
            std::string::npos)
      << out;
  EXPECT_FALSE(watch.Opened());
}

// Covers the port nobody holds, in three runs: a text report and a JSON report, neither of which
// may open it, and then --probe, which has to open it and leave its settings as they were.
TEST(CheckTool, FreePortIsOpenedOnlyWithProbeAndKeepsItsSettings) {
  TempDir dir("check-free");
  PtyPair pty;
  // the line's settings, as the slave will find them, set from the master's side
  termios t{};
  ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
  cfsetispeed(&t, B2400);
  cfsetospeed(&t, B2400);
  t.c_cflag |= PARENB;
  ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &t), 0);
  // Read back because tcsetattr reports success even if just part of the request was taken up. The
  // comparison at the end must start from what the terminal really has.
  ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
  const fs::path ini = dir.path() / "ostrel.ini";
  WriteFile(ini, Fill(kClean, {{"PORT", pty.slavePath()}}));
  OpenWatch watch(pty.slavePath());
  std::string out;
  EXPECT_EQ(RunCheck(dir.path(), {ini.string()}, out), 0) << out;
  EXPECT_NE(out.find("1 stop bit: free, not opened (--probe opens it once, changing nothing)"), std::string::npos) << out;
  EXPECT_FALSE(watch.Opened()) << "the check opened the port without --probe";

  // the JSON says the port was not tried
  EXPECT_EQ(RunCheck(dir.path(), {"--json", ini.string()}, out), 0) << out;
  // null stands for "not tried", so that a reader does not take an unopened port for one that
  // failed to open.
  EXPECT_NE(out.find("\"opens\": null"), std::string::npos) << out;
  EXPECT_FALSE(watch.Opened());

  // --probe also connects to the devices, which are not there: exit 1 for them alone
  EXPECT_EQ(RunCheck(dir.path(), {"--probe", ini.string()}, out), 1) << out;
  // An ordinary user may not see who holds a port, and the check then leaves it unopened on
  // purpose. The remaining expectations would fail for that reason alone, so the test is skipped;
  // the last test in the file covers this behaviour itself.
  if (geteuid() != 0 && out.find("cannot be seen without root") != std::string::npos)
    GTEST_SKIP() << "other users' processes are hidden from this user, so --probe opens no port: run as root";
  EXPECT_NE(out.find("1 stop bit: opens (opened and closed, nothing changed)"), std::string::npos) << out;
  EXPECT_EQ(out.find(":2: "), std::string::npos) << out;
  // Besides confirming the open, this shows that the watch does report one, which gives weight to
  // the two earlier checks that saw none.
  EXPECT_TRUE(watch.Opened());
  termios after{};
  ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
  EXPECT_TRUE(SameSettings(t, after));
}

// Here the holder is the program that made the pair and has to keep it open for the line to exist.
// So the exit status is 0, unlike for the port-holder process above, which closes its copy of the
// master and is warned of as a stranger.
TEST(CheckTool, PseudoTerminalKeptOpenByTheProgramThatMadeItIsExpected) {
  TempDir dir("check-socat");
  SocatPair line(dir.path());
  const fs::path ini = dir.path() / "ostrel.ini";
  WriteFile(ini, Fill(kClean, {{"PORT", line.gatewayPath()}}));
  std::string out;
  EXPECT_EQ(RunCheck(dir.path(), {ini.string()}, out), 0) << out;
  EXPECT_NE(out.find("(device " + line.gatewayPath() + " -> /dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find(", which made this pseudo-terminal pair: expected (not opened)\n"), std::string::npos) << out;
}

// The same running gateway is judged in two ways. For the configuration it reads itself, its hold
// on the port is expected and gives 0; for a copy of that file in another directory it is a rival
// for the port and gives 1.
TEST(CheckTool, PortHeldByTheRunningGatewayIsExpectedForItsOwnConfiguration) {
  TempDir dir("check-gateway");
  PtyPair pty;
  int simPort = 0;
  auto sim = StartSimulator(dir.path(), "sim", {}, simPort);
  const auto exe = InstallGatewayCopy(dir.path());
  const fs::path ini = dir.path() / "ostrel.ini";
  WriteFile(ini, GatewayIni(pty.slavePath(), {{1, 1, 1, "127.0.0.1", simPort}}));
  Process gateway({exe.string()}, dir.path(), "gateway");
  ASSERT_TRUE(gateway.WaitForStderr("Quenlith\"\n")) << gateway.Stderr();
  std::string out;
  // the port opens after the start message
  ASSERT_TRUE(WaitFor([&] {
    // The exit status is ignored here, because the loop repeats the check until the report shows
    // the gateway as holder. The watch is made after that, so the gateway's own open is not
    // counted.
    RunCheck(dir.path(), {ini.string()}, out);
    return out.find("held by the running gateway") != std::string::npos;
  })) << out;
  OpenWatch watch(pty.slavePath());

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{ini.string()}, std::vector<std::string>{"--probe", ini.string()}}) {
    EXPECT_EQ(RunCheck(dir.path(), args, out), 0) << out;
    EXPECT_NE(out.find("held by the running gateway, PID " + std::to_string(gateway.pid()) +
                       ", not run as a service: expected while it runs (not opened)"),
              std::string::npos)
        << out;
    EXPECT_FALSE(watch.Opened());
  }

  // another configuration that names the same port
  TempDir other("check-gateway-other");
  WriteFile(other.path() / "ostrel.ini", ReadFile(ini));
  EXPECT_EQ(RunCheck(other.path(), {(other.path() / "ostrel.ini").string()}, out), 1) << out;
  EXPECT_NE(out.find(":2: port " + pty.slavePath() + " is held by another gateway, PID " +
                     std::to_string(gateway.pid()) + ", not run as a service, which reads " +
                     fs::canonical(ini).string() + ": two gateways cannot share a port"),
            std::string::npos)
      << out;
  // the gateway still serves the line
  EXPECT_TRUE(gateway.running());
}
// What the check states as the time a master waits for exception 0x0B from a device that never
// answers, against the real gateway with such a device: each time as the master sees it. Unit 1
// of the device never answers, unit 2 does; the two share one connection, opened by a read of
// unit 2 first, so that the read of unit 1 goes out at once, as it does once a gateway runs.
TEST(CheckTool, StatedTimeOfTheExceptionForASilentDeviceIsTheGatewaysOwn) {
  // One pair of time-outs, with the time that has to come out of it both in the report and on the
  // wire.
  struct Timing {
    const char* name;
    const char* keys;  // for [other]
    int stated;        // what the check must state, in ms
  };
  // The shorter limit wins: 400 against 1000 gives 400, and 3000 against 700 gives 700. With
  // Request_Timeout=0 there is no limit of that kind, but a request in flight is still given up
  // after 900 ms, so that comes before the 3000.
  const std::vector<Timing> timings = {
      {"Reply_Timeout comes first", "Request_Timeout=1000\r\nReply_Timeout=400\r\n", 400},
      {"Request_Timeout comes first", "Request_Timeout=700\r\nReply_Timeout=3000\r\n", 700},
      {"requests never expire unsent", "Request_Timeout=0\r\nReply_Timeout=3000\r\n", 900},
  };
  TempDir sims("check-silent");
  int silentPort = 0;
  // One simulator serves all three timings, silent for unit 1 alone, so it is started outside the
  // loop.
  auto silent = StartSimulator(sims.path(), "silent", {"--mode", "silent", "--mode-unit", "1"}, silentPort);
  const std::string statement = "one that does not answer: exception 0x0B after ";
  for (const Timing& t : timings) {
    SCOPED_TRACE(t.name);
    TempDir dir("check-timing");
    PtyPair line;
    const fs::path ini = dir.path() / "ostrel.ini";
    // Serial address 5 leads to the silent unit 1 and address 6 to the answering unit 2, both at
    // the same host and port. Shared_Links=1 is what makes them use one connection, and
    // Gateway_Exceptions=1 makes the gateway answer the master at all when the device does not.
    WriteFile(ini, GatewayIni(line.slavePath(), {{1, 5, 1, "127.0.0.1", silentPort}, {2, 6, 2, "127.0.0.1", silentPort}},
                              std::string("Gateway_Exceptions=1\r\nShared_Links=1\r\n") + t.keys));
    std::string out;
    RunCheck(dir.path(), {ini.string()}, out);
    const auto at = out.find(statement);
    ASSERT_NE(at, std::string::npos) << out;
    // std::stoi stops at the first character that is no digit, so "400 ms (Reply_Timeout)" gives
    // 400.
    const int stated = std::stoi(out.substr(at + statement.size()));
    EXPECT_EQ(stated, t.stated) << out;

    const auto exe = InstallGatewayCopy(dir.path());
    Process gateway({exe.string()}, dir.path(), "gateway");
    ASSERT_TRUE(gateway.WaitForStderr("Quenlith\"\n", std::chrono::seconds(20))) << gateway.Stderr();
    // the line is hung up until the gateway opens its end
    ASSERT_TRUE(WaitFor([&] {
      // No events are asked for, but poll reports a hang-up in any case. A result of 0 thus means
      // that the line is no longer hung up, which is when the gateway has its end open. Bytes
      // written before that might not reach it.
      pollfd p{line.master(), 0, 0};
      return poll(&p, 1, 0) == 0;
    })) << gateway.Stderr();
    // This read has to be answered before the clock starts. It opens the shared connection, so the
    // time measured below does not include the connecting.
    line.Write(ReadRequest(6, 0));
    ASSERT_EQ(Hex(line.Read(7, std::chrono::seconds(5))), Hex(ReadReply(6, 1000))) << gateway.Stderr();
    // Taken just before the request is written, so the time covers what a master would wait: the
    // request on its way, the gateway's time-out and the answer coming back.
    const auto start = Clock::now();
    line.Write(ReadRequest(5, 0));
    const Bytes got = line.Read(5, std::chrono::seconds(5));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // An exception answer repeats the address, 5, then has the function code with its top bit set,
    // 0x03 + 0x80 = 0x83, then the exception code 0x0B. With the two bytes of checksum that makes
    // the 5 bytes read above.
    EXPECT_EQ(Hex(got), Hex(Sealed(Bytes{'\x05', '\x83', '\x0B'}))) << gateway.Stderr();
    // a pass or two of the gateway's, and the test's own reading, lie between: a wide margin
    EXPECT_NEAR(static_cast<double>(took), stated, 300) << "stated " << stated << " ms, came after " << took << " ms";
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Stderr();
  }
}

// A process, "pty-elsewhere", in a mount namespace of its own with a devpts instance of its
// own, holding that instance's terminal numbered `number` and its master: a container's
// terminal of the same number as the test's. With `alsoHold`, a path of the test's instance,
// it holds that as well.
class TerminalElsewhere {
 public:
  // The child works through its steps and reports one letter through a pipe; the constructor waits
  // up to 5 seconds for it. A failed step does not throw but is left in state(), so that a test
  // can skip where mounting is not permitted. `closeInChild` is the test's own master, which a
  // forked child would otherwise hold too and so look like the pair's maker.
  TerminalElsewhere(const fs::path& dir, unsigned number, int closeInChild, const std::string& alsoHold) {
    const fs::path pts = dir / "pts";
    fs::create_directories(pts);
    const std::string ptmx = (pts / "ptmx").string();
    const std::string slave = (pts / std::to_string(number)).string();
    const std::string mountPoint = pts.string();
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(ready[0]);
      // the master of the test's terminal stays with the test alone
      close(closeInChild);
      prctl(PR_SET_NAME, "pty-elsewhere");
      // it ends with the test, however the test ends
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // tells the test how far it came: 'k' all the way, otherwise the step that failed
      const auto tell = [&](char c) {
        // Any letter but 'k' ends the child right after it is sent, so no step runs on top of a
        // failed one, and the first failure is the one reported.
        if (write(ready[1], &c, 1) != 1 || c != 'k') _exit(1);
      };
      // The descriptor is left open on purpose and not kept in a variable: holding the test's
      // terminal until the child ends is all it is for.
      if (!alsoHold.empty() && open(alsoHold.c_str(), O_RDWR | O_NOCTTY) < 0) tell('o');
      // The order matters. The child gets its own mount namespace first, and then marks all mounts
      // in it private, so that the devpts mounted next does not spread back to the rest of the
      // system. "newinstance" gives that mount its own terminals, numbered from 0.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("devpts", mountPoint.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0600") != 0)
        tell('m');
      // the instance numbers its terminals from 0: one master for each number up to ours
      int master = -1;
      unsigned got = 0;
      // All the masters stay open, since a closed one would free its number for the next. For
      // number 3 the loop opens four, 0 to 3, and the last is the one wanted.
      for (unsigned k = 0; k <= number; ++k)
        if ((master = open(ptmx.c_str(), O_RDWR | O_NOCTTY)) < 0 || ioctl(master, TIOCGPTN, &got) != 0) tell('p');
      int unlock = 0;
      // TIOCGPTN must have given the number asked for, or the comparison in the test would mean
      // nothing. The slave can be opened only after TIOCSPTLCK with 0 has unlocked it.
      if (got != number || ioctl(master, TIOCSPTLCK, &unlock) != 0 || open(slave.c_str(), O_RDWR | O_NOCTTY) < 0)
        tell('s');
      tell('k');
      // Keeps the process, and with it the open terminals, alive until the destructor kills it.
      pause();
      _exit(0);
    }
    // With this copy closed, a child that dies without a word ends the pipe: read returns 0 and
    // the state becomes '?' at once instead of after the 5 seconds.
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || read(ready[0], &state_, 1) != 1) state_ = '?';
    close(ready[0]);
  }
  ~TerminalElsewhere() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Not copyable, because each copy's destructor would kill and wait for the same PID.
  TerminalElsewhere(const TerminalElsewhere&) = delete;
  TerminalElsewhere& operator=(const TerminalElsewhere&) = delete;
  pid_t pid() const { return pid_; }
  // 'k' once it holds them; otherwise the step that failed: 'm' the mount namespace or devpts
  char state() const { return state_; }

 private:
  pid_t pid_ = -1;
  char state_ = '?';
};

// A terminal is one device only within its devpts instance: a process holding another
// instance's terminal of the same number, or its master, holds nothing of the port's.
TEST(CheckTool, TerminalOfTheSameNumberInAnotherDevptsInstanceIsAnotherDevice) {
  // Two variants of the same process elsewhere. In the first it must not appear in the report at
  // all; in the second it holds the real port as well and must be named, but as an ordinary
  // holder.
  struct Elsewhere {
    const char* name;
    bool holdsThePort;  // it holds the test's terminal too: a holder, though not the pair's maker
  };
  for (const Elsewhere& e : {Elsewhere{"holds only its own terminal", false}, Elsewhere{"holds the port too", true}}) {
    SCOPED_TRACE(e.name);
    TempDir dir("check-devpts");
    PtyPair pty;
    constexpr const char* kPts = "/dev/pts/";
    if (!pty.slavePath().starts_with(kPts)) GTEST_SKIP() << "the test's terminal is not under " << kPts;
    const unsigned number = static_cast<unsigned>(std::stoul(pty.slavePath().substr(std::strlen(kPts))));
    // The child opens a master for each number up to the test's own and keeps them all open, so
    // the number has to stay modest: at 511, the highest let through, that is 512 terminals.
    constexpr unsigned kMostTerminals = 512;
    if (number >= kMostTerminals) GTEST_SKIP() << "terminal number " << number << " is too high to match elsewhere";
    TerminalElsewhere other(dir.path(), number, pty.master(), e.holdsThePort ? pty.slavePath() : "");
    // A missing right to mount says nothing about the check, so it skips the test. Any other
    // failed step is a fault in the set-up and fails it on the next line.
    if (other.state() == 'm') GTEST_SKIP() << "no devpts instance of its own can be mounted here (needs root)";
    ASSERT_EQ(other.state(), 'k');
    const fs::path ini = dir.path() / "ostrel.ini";
    WriteFile(ini, Fill(kClean, {{"PORT", pty.slavePath()}}));
    std::string out;
    const std::string named = "pty-elsewhere (PID " + std::to_string(other.pid());
    if (!e.holdsThePort) {
      EXPECT_EQ(RunCheck(dir.path(), {ini.string()}, out), 0) << out;
      EXPECT_NE(out.find("1 stop bit: free, not opened"), std::string::npos) << out;
      // The PID alone is searched for, so that a mention of the process in any wording, as holder
      // or as maker, fails the test.
      EXPECT_EQ(out.find("PID " + std::to_string(other.pid())), std::string::npos) << out;
    } else {
      EXPECT_EQ(RunCheck(dir.path(), {ini.string()}, out), 1) << out;
      EXPECT_NE(out.find(ini.string() + ":2: port " + pty.slavePath() + " is held by " + named), std::string::npos)
          << out;
      // The process does hold a master with this number, but of the other instance. A check that
      // matched masters by number alone would take it for the maker of the pair and call its hold
      // expected.
      EXPECT_EQ(out.find("which made this pseudo-terminal pair"), std::string::npos) << out;
    }
  }
}

// Run as an ordinary user, the check cannot see which of root's processes hold the port:
// --probe then leaves it unopened, and says why.
TEST(CheckTool, ProbeNeverOpensAPortWhoseHoldersItCannotSee) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the check as user nobody, which only root may";
  TempDir dir("check-nobody");
  PtyPair pty;
  // held by the test, as root; open to anyone, so that only the holder stands in the way
  const int held = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Without this, file permissions would keep user nobody from the port, and an unopened port
  // would prove nothing about the check's own restraint.
  ASSERT_EQ(chmod(pty.slavePath().c_str(), 0666), 0);
  // User nobody also has to get into the test's directory and read the configuration there.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path ini = dir.path() / "ostrel.ini";
  WriteFile(ini, Replace(Fill(kClean, {{"PORT", pty.slavePath()}}), "Link_Timeout=5000", "Link_Timeout=5000\r\nRS485=1"));
  // Made after the test has opened the port itself, so that this open is not counted.
  OpenWatch watch(pty.slavePath());
  constexpr const char* kNobody = "65534";
  // setpriv changes user and group, drops the extra groups and then runs the check in its place,
  // so the status and output are the check's own. RunCheck cannot be used here, since it starts
  // the check directly as the test's user.
  Process check({"/usr/bin/setpriv", std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                 "--clear-groups", BuildDir() + "/quenlith-check", "--probe", ini.string()},
                dir.path(), "check");
  const int status = check.Wait(std::chrono::seconds(20));
  const std::string out = check.Stdout();
  // Held until the check has ended, and closed before the skip below can leave the test.
  close(held);
  // A report has some output in any case, so nothing at all on standard output means that the
  // check did not run, for instance because user nobody cannot reach the build directory. That is
  // a matter of the surroundings, and the test is skipped with what standard error says.
  if (out.empty()) GTEST_SKIP() << "the check cannot run as user nobody here: " << check.Stderr();
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find(ini.string() + ":2: port " + pty.slavePath() +
                     " was not probed: the processes that hold it cannot be seen without root, and the check opens "
                     "no port another program may hold; run the check as root to probe it"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(ini.string() + ":13: RS485=1: whether port " + pty.slavePath() +
                     " has an RS-485 mode is untested (not probed: the processes that hold it cannot be seen without "
                     "root)"),
            std::string::npos)
      << out;
  // The wording must not claim that the port is free, because the check knows only about the
  // processes this user may see, and the test does hold the port here.
  EXPECT_NE(out.find("held by none of the processes this user may see, not opened: not probed"), std::string::npos)
      << out;
  EXPECT_FALSE(watch.Opened()) << "the check opened a port whose holders it could not see";
}
}  // namespace
