// quenlith-check, the real executable, on configuration files a site writes: each
// mistake it must point out with its line, a clean file, unreadable ones, and --probe
// against device simulators on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "harness.h"

using namespace harness;

namespace {

// Runs the check with `args` in `dir`; the exit status, with the output in `out`.
int RunCheck(const fs::path& dir, const std::vector<std::string>& args, std::string& out, std::string* err = nullptr) {
  std::vector<std::string> argv = {BuildDir() + "/quenlith-check"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process check(argv, dir, "check");
  const int status = check.Wait(std::chrono::seconds(20));
  out = check.Stdout();
  if (err) *err = check.Stderr();
  return status;
}

// Replaces every "{NAME}" in `text` by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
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

std::string Utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(CheckTool, CleanFileHasNoWarningAndShowsTheRouting) {
  TempDir dir("check-clean");
  PtyPair pty;
  WriteFile(dir.path() / "ostrel.ini", Fill(kClean, {{"PORT", pty.slavePath()}}));
  std::string out;
  EXPECT_EQ(RunCheck(dir.path(), {(dir.path() / "ostrel.ini").string()}, out), 0) << out;
  EXPECT_NE(out.find("No warnings."), std::string::npos) << out;
  EXPECT_NE(out.find(pty.slavePath() + " (device " + pty.slavePath() + "), 19200 baud, parity even"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  5    Dev1    127.0.0.1:1503          unit 1 (address rewritten)"), std::string::npos) << out;
  EXPECT_NE(out.find("  6    Dev2    127.0.0.2:502           unit 6 (address unchanged)"), std::string::npos) << out;
  EXPECT_NE(out.find("any other address -> default device 127.0.0.1:1502"), std::string::npos) << out;
  // what the master gets from a device that is down or slow, as configured
  EXPECT_NE(out.find("each given up after 3000 ms unsent or unanswered"), std::string::npos) << out;
  EXPECT_NE(out.find("a device that is down or does not answer: silence"), std::string::npos) << out;
  const std::string withExceptions =
      Replace(Fill(kClean, {{"PORT", pty.slavePath()}}), "Low_Latency=0", "Low_Latency=0\r\nGateway_Exceptions=1\r\nReply_Timeout=700");
  WriteFile(dir.path() / "ostrel.ini", withExceptions);
  EXPECT_EQ(RunCheck(dir.path(), {(dir.path() / "ostrel.ini").string()}, out), 0) << out;
  EXPECT_NE(out.find("a device that is down: exception 0x0A at once; one that does not answer: exception 0x0B after "
                     "700 ms (Reply_Timeout)"),
            std::string::npos)
      << out;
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
      {"RS-485 mode on a terminal",
       Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nStopBits=2\r\nRS485=1\r\nRS485_Delay_Before=2"),
       {"parity even, 8 data bits, 2 stop bits, RS-485 mode, RTS on send, delays 2/0 ms: does not open: RS-485 mode: "
        "Inappropriate ioctl for device",
        ":2: port {PORT} cannot be opened: RS-485 mode: Inappropriate ioctl for device"}},
      {"one and a half stop bits", Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nStopBits=1.5"),
       {":13: StopBits=1.5 is not a whole number, so it takes its default 1"}},
      {"stop bits out of range", Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nStopBits=3"),
       {":13: StopBits=3 is not 1 or 2, so 1 stop bit is used", "8 data bits, 1 stop bit: opens"}},
      {"RS-485 switch other than 1", Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nRS485=2"),
       {":13: RS485=2: only 1 turns it on, so it is off"}},
      {"negative RS-485 delay", Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nRS485_Delay_After=-5"),
       {":13: RS485_Delay_After=-5 is below 0, so 0 ms is used"}},
      {"RS-485 delay without the mode", Replace(clean, "Link_Timeout=5000", "Link_Timeout=5000\r\nRS485_Delay_Before=5"),
       {":13: RS485_Delay_Before=5 counts only with RS485=1: without it, RTS is held off"}},
  };
  PtyPair pty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("check-case");
    const fs::path ini = dir.path() / "ostrel.ini";
    WriteFile(ini, Fill(c.ini, {{"PORT", pty.slavePath()}}));
    std::string out;
    EXPECT_EQ(RunCheck(dir.path(), {ini.string()}, out), 1) << out;
    for (const std::string& text : c.expected) {
      const std::string filled = Fill(text, {{"PORT", pty.slavePath()}});
      EXPECT_NE(out.find(filled), std::string::npos) << "missing: " << filled << "\n" << out;
    }
  }
}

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
  EXPECT_NE(out.find("{\"line\": 4, \"text\": \"Parity=e: only capital letters count"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"probe\""), std::string::npos) << out;
}

TEST(CheckTool, FileThatCannotBeReadGivesTwo) {
  TempDir dir("check-unreadable");
  std::string out, err;
  EXPECT_EQ(RunCheck(dir.path(), {(dir.path() / "missing.ini").string()}, out, &err), 2);
  EXPECT_NE(err.find("no file at"), std::string::npos) << err;
  EXPECT_EQ(RunCheck(dir.path(), {dir.path().string()}, out, &err), 2);
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  EXPECT_EQ(RunCheck(dir.path(), {"--json", (dir.path() / "missing.ini").string()}, out, &err), 2);
  EXPECT_NE(out.find("\"error\": "), std::string::npos) << out;
  EXPECT_EQ(RunCheck(dir.path(), {"--bogus"}, out, &err), 2);
  EXPECT_EQ(RunCheck(dir.path(), {"--version"}, out, &err), 0);
  EXPECT_EQ(out, "quenlith-check " QUENLITH_TEST_VERSION "\n");
}

// A loopback listener of the test's own, to see whether anything connects to it.
class Listener {
 public:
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
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
  EXPECT_EQ(out.find("Dev1 at"), std::string::npos) << out;

  EXPECT_EQ(RunCheck(dir.path(), {"--probe", "--json", path.string()}, out), 1) << out;
  EXPECT_NE(out.find("\"entry\": \"Dev2\", \"index\": 2, \"host\": \"127.0.0.1\", \"port\": " + std::to_string(refused) +
                     ", \"answered\": false"),
            std::string::npos)
      << out;
}

}  // namespace
