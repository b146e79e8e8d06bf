// The events of the device links: each error names its device, a device that answers again is
// told once; on Linux the device goes to the journal in fields of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/posix_host.h"
#include "service/exe_location.h"
#include "service/gateway_reset.h"
#include "service/link_events.h"
#include "service/logs.h"
#include "service/messages.h"
#include "tables/arrays_vars.h"

namespace fs = std::filesystem;

namespace {

// One logged event, flattened so that both kinds of write compare field by field; a plain event
// leaves the entries and the address empty.
struct Recorded {
  std::string source;
  EventType type;
  std::string text;
  std::vector<std::string> entries;  // none: a plain event
  std::string address;
};

// Stands in for the real log. Both kinds of write append to one list, so the order of plain and
// device events among each other is kept and can be checked by index.
class RecordingEventLog : public EventLog {
 public:
  void Write(const std::string& source, EventType type, const std::string& text) override {
    events.push_back({source, type, text, {}, ""});
  }
  void WriteForDevice(const std::string& source, EventType type, const std::string& text,
                      const EventDevice& device) override {
    events.push_back({source, type, text, device.entries, device.address});
  }
  std::vector<Recorded> events;
};

// Gives each test four devices with known addresses and a recording log, and undoes all of it
// afterwards because the state is global to the process.
class LinkEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    SetExecutableLocation("/opt/quenlith", "quenlith");
    // The log is registered by pointer and belongs to the fixture, so TearDown has to clear it
    // before the fixture is destroyed.
    SetEventLog(&log_);
    SetApplicationServing(true);
    for (int i : {0, 1, 2, 3}) {
      Devs[i].IP = "127.0.0.1";
      Devs[i].Port = 1500 + i;
    }
    // Dev1 and Dev2 share Dev1's connection
    Devs[1].Link = 1;
    // With the same link number on both, one error on link 1 is expected to list Dev1 and Dev2 as
    // entries and to read "Dev1+Dev2" in the restored text.
    Devs[2].Link = 1;
  }
  void TearDown() override {
    SetApplicationServing(false);
    SetEventLog(nullptr);
    SetExecutableLocation("", "");
    ResetGateway();
  }
  RecordingEventLog log_;
};

TEST_F(LinkEvents, AnErrorNamesItsDeviceAndTheNextAnswerIsToldOnce) {
  LinkAnswered(3);  // no error before it: nothing to tell
  HandleUnhandledError(ESocketError("Asynchronous socket error 111", TLinkOrigin{3, "127.0.0.1", 1503}));
  // The same error again is logged again; repeats are not merged, yet they lead to only one
  // restored event.
  HandleUnhandledError(ESocketError("Asynchronous socket error 111", TLinkOrigin{3, "127.0.0.1", 1503}));
  HandleUnhandledError(ESocketError("Asynchronous socket error 104", TLinkOrigin{0, "127.0.0.1", 1500}));
  HandleUnhandledError(ESocketError("Asynchronous socket error 110", TLinkOrigin{1, "127.0.0.1", 1501}));
  // one the socket could not place keeps its old form, and no device is owed an event for it
  HandleUnhandledError(ESocketError("Unknown socket error"));
  LinkAnswered(3);
  // The call before this one has already told of the recovery, so this one must add nothing.
  LinkAnswered(3);
  LinkAnswered(0);
  LinkAnswered(1);

  const std::string restored = kDeviceRestored;
  // Five errors and three recoveries make eight. This has to be an ASSERT, since the loop below
  // indexes the expected array by the number of recorded events and would run past its end on a
  // longer list.
  ASSERT_EQ(log_.events.size(), 8u);
  const std::vector<std::string> shared = {"Dev1", "Dev2"};
  const Recorded expected[] = {
      {"quenlith", EventType::Error, "Asynchronous socket error 111", {"Dev3"}, "127.0.0.1:1503"},
      {"quenlith", EventType::Error, "Asynchronous socket error 111", {"Dev3"}, "127.0.0.1:1503"},
      {"quenlith", EventType::Error, "Asynchronous socket error 104", {"default device"}, "127.0.0.1:1500"},
      {"quenlith", EventType::Error, "Asynchronous socket error 110", shared, "127.0.0.1:1501"},
      {"quenlith", EventType::Error, "Unknown socket error", {}, ""},
      {"Tolvane", EventType::Information, restored + "Dev3 127.0.0.1:1503", {"Dev3"}, "127.0.0.1:1503"},
      {"Tolvane", EventType::Information, restored + "default device 127.0.0.1:1500", {"default device"},
       "127.0.0.1:1500"},
      {"Tolvane", EventType::Information, restored + "Dev1+Dev2 127.0.0.1:1501", shared, "127.0.0.1:1501"},
  };
  for (size_t i = 0; i < log_.events.size(); ++i) {
    const Recorded& got = log_.events[i];
    EXPECT_EQ(got.source, expected[i].source) << i;
    EXPECT_EQ(got.type, expected[i].type) << i;
    EXPECT_EQ(got.text, expected[i].text) << i;
    EXPECT_EQ(got.entries, expected[i].entries) << i;
    EXPECT_EQ(got.address, expected[i].address) << i;
  }
  // "Восстановлена связь с устройством " in Windows-1251, in the words of the serial port's own
  EXPECT_EQ(restored.substr(0, 22), std::string(kComPortRestored).substr(0, 22));
  // 30 letters and 4 spaces at one byte each; in UTF-8 the letters would take two bytes each and
  // the size would be 64.
  EXPECT_EQ(restored.size(), 34u);
}

// A unix datagram socket standing in for the journal's.
class JournalSocket {
 public:
  JournalSocket() {
    path_ = (fs::temp_directory_path() / ("journal-" + std::to_string(std::random_device{}()))).string();
    // Non-blocking, so that reading an empty queue returns at once instead of hanging the test.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // string::copy writes no terminating zero; the zero-initialised address supplies it.
    path_.copy(a.sun_path, path_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + path_);
  }
  ~JournalSocket() {
    close(fd_);
    // Closing the descriptor leaves the socket's name in the file system, so it is removed
    // separately.
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The datagrams that have arrived.
  std::vector<std::string> Entries() {
    std::vector<std::string> entries;
    char buf[4096];
    // Each recv takes one whole datagram, so one string is one journal entry. The loop ends when
    // recv returns -1 because nothing is queued.
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) entries.emplace_back(buf, static_cast<size_t>(n));
    return entries;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(JournalEvents, AnEventAboutADeviceGoesToTheJournalWithItsFields) {
  JournalSocket journal;
  // Set only while the log is constructed: the writes below come after the variable is gone and
  // must still reach this socket, so the path has to be taken at construction.
  setenv("QUENLITH_JOURNAL_SOCKET", journal.path().c_str(), 1);
  StderrEventLog log;
  unsetenv("QUENLITH_JOURNAL_SOCKET");
  // The line break in the text is deliberate. In the journal's format a newline ends a field, so
  // the message is expected with a space there: "111 more".
  log.WriteForDevice("quenlith", EventType::Error, "Asynchronous socket error 111\nmore",
                     EventDevice{{"Dev3"}, "127.0.0.1:1503"});
  log.WriteForDevice("Tolvane", EventType::Information, std::string(kDeviceRestored) + "Dev3 127.0.0.1:1503",
                     EventDevice{{"Dev3"}, "127.0.0.1:1503"});
  // a shared connection: a field for each entry, so that a search for any of them finds it
  log.WriteForDevice("quenlith", EventType::Error, "Asynchronous socket error 110",
                     EventDevice{{"Dev1", "Dev2", "Dev5"}, "10.0.0.50:502"});
  const std::vector<std::string> entries = journal.Entries();
  ASSERT_EQ(entries.size(), 3u);
  // The identifier is the name of the running test binary, while the source "quenlith" goes in
  // front of the message. Priority 3 is the syslog level for errors, and 6, below, the one for
  // information.
  EXPECT_EQ(entries[0],
            "MESSAGE=quenlith: Asynchronous socket error 111 more\nPRIORITY=3\nSYSLOG_IDENTIFIER=" +
                std::string(program_invocation_short_name) +
                "\nQUENLITH_ENTRY=Dev3\nQUENLITH_DEVICE=127.0.0.1:1503\n");
  // The restored text goes in as Windows-1251 and is looked for here in the encoding of this
  // source file, so it must have been converted on the way.
  EXPECT_NE(entries[1].find("MESSAGE=Tolvane: Восстановлена связь с устройством Dev3 127.0.0.1:1503\nPRIORITY=6\n"),
            std::string::npos)
      << entries[1];
  EXPECT_NE(entries[2].find("\nQUENLITH_ENTRY=Dev1\nQUENLITH_ENTRY=Dev2\nQUENLITH_ENTRY=Dev5\n"
                            "QUENLITH_DEVICE=10.0.0.50:502\n"),
            std::string::npos)
      << entries[2];
}

TEST(JournalEvents, TheJournalIsUsedWhenStandardErrorIsItsStream) {
  unsetenv("QUENLITH_JOURNAL_SOCKET");
  struct stat st {};
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  // JOURNAL_STREAM holds device and inode number as "device:inode". Building it from the real
  // standard error makes the two match, whatever the test's output is connected to.
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  EXPECT_EQ(JournalSocketPath(), "/run/systemd/journal/socket");
  unsetenv("JOURNAL_STREAM");
}

TEST(JournalEvents, WithoutTheJournalEventsStayOnStandardError) {
  // With the override cleared, only JOURNAL_STREAM can decide the result.
  unsetenv("QUENLITH_JOURNAL_SOCKET");
  // a stream the process inherited the name of, but which is not its standard error
  setenv("JOURNAL_STREAM", "1:1", 1);
  EXPECT_EQ(JournalSocketPath(), "");
  unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(JournalSocketPath(), "");
}

}  // namespace
