#pragma once
// Networks of a test's own: the test runs itself again inside a network namespace made
// by unshare, where it may bring loopback up and drop traffic without touching the machine.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace private_network {

// Set in the environment of a test that runs in its own network namespace.
constexpr const char* kInsideEnv = "QUENLITH_IN_PRIVATE_NETNS";

// True inside the namespace that RunCurrentTestInside made.
inline bool Inside() { return std::getenv(kInsideEnv) != nullptr; }

// True when this machine lets the test make a network namespace.
inline bool Available() { return std::system("unshare -n true >/dev/null 2>&1") == 0; }

// Runs the test binary again, inside a new network namespace, for the tests that `filter`
// selects; its exit status, or -1 when it could not be run.
inline int RunSelfInside(const std::string& filter) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kInsideEnv, "1", 1);
    const std::string filterArg = "--gtest_filter=" + filter;
    ::execlp("unshare", "unshare", "-n", self, filterArg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the current test again inside a new network namespace; its exit status.
inline int RunCurrentTestInside() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  return RunSelfInside(name);
}

// Brings the namespace's loopback interface up; false when that failed.
inline bool LoopbackUp() { return std::system("ip link set lo up") == 0; }

// A firewall rule, in the test's own namespace only, that silently drops every TCP
// segment to or from one port, as a dead switch port or a cut cable would.
class DroppedPort {
 public:
  explicit DroppedPort(int port) : port_(std::to_string(port)) {}
  ~DroppedPort() { Restore(); }
  // Starts dropping; false when the rule could not be made.
  bool Drop() {
    dropping_ = std::system(("nft add table inet quenlith_test && "
                             "nft add chain inet quenlith_test in '{ type filter hook input priority 0; }' && "
                             "nft add rule inet quenlith_test in tcp dport " + port_ + " drop && "
                             "nft add rule inet quenlith_test in tcp sport " + port_ + " drop")
                                .c_str()) == 0;
    return dropping_;
  }
  // Lets the traffic through again.
  void Restore() {
    if (dropping_) {
      // a table left behind goes with the test's own namespace when it ends
      [[maybe_unused]] const int status = std::system("nft delete table inet quenlith_test");
    }
    dropping_ = false;
  }

 private:
  std::string port_;
  bool dropping_ = false;
};

}  // namespace private_network
