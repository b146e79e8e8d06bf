// The systemd unit that -install writes for an executable's path: every path either reads
// back exactly from the unit or is refused, systemd takes every unit written, and -uninstall
// removes only its own executable's unit.
#include "service/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/posix_host.h"
#include "service/command_line.h"

namespace {

namespace fs = std::filesystem;

// A directory of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("quenlith-instance-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Points -install and -uninstall at a unit directory of the test's own for as long as it lives.
class UnitDirectoryOfTheTest {
 public:
  UnitDirectoryOfTheTest() : dir_(units_.path() / "units") {
    fs::create_directories(dir_);
    ::setenv("QUENLITH_UNIT_DIR", dir_.c_str(), 1);
  }
  ~UnitDirectoryOfTheTest() { ::unsetenv("QUENLITH_UNIT_DIR"); }
  const fs::path& dir() const { return dir_; }
  fs::path Unit(const std::string& name) const { return dir_ / (name + ".service"); }
  fs::path Wants(const std::string& name) const { return dir_ / "multi-user.target.wants" / (name + ".service"); }

 private:
  TempDir units_;
  fs::path dir_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The words of the first `key`= line of a unit, as systemd splits them: quotes group, and
// "%%" is "%"; in the arguments of a command (`command`: not its program) "$$" is "$" too.
// The units written here hold no backslash.
std::vector<std::string> SettingWords(const std::string& unit, const std::string& key, bool command) {
  const auto at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const auto from = at + key.size() + 2;
  const std::string line = unit.substr(from, unit.find('\n', from) - from);
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::string::size_type i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (c == '"' || c == '\'') {
      quote = c, inWord = true;
    } else if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear(), inWord = false;
    } else {
      word += c, inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  for (std::size_t n = 0; n < words.size(); ++n) {
    const std::string& w = words[n];
    const bool argument = command && n > 0;
    std::string plain;
    for (std::string::size_type i = 0; i < w.size(); ++i) {
      plain += w[i];
      if ((w[i] == '%' || (argument && w[i] == '$')) && i + 1 < w.size() && w[i + 1] == w[i]) ++i;
    }
    words[n] = plain;
  }
  return words;
}

struct PathCase {
  std::string path;
  std::string refusal;  // a part of the refusal; empty: the path is written into the unit
};

// Paths of every kind: those that systemd takes in a unit, and those it does not, which
// -install refuses, saying why.
const std::vector<PathCase> kPaths = {
    {"/opt/quenlith/quenlith", ""},
    {"/opt/quenlith 2/quenlith", ""},
    {"/opt/100% sure/quen%lith", ""},
    {"/opt/$HOME/${PATH}$$/quenlith", ""},
    {"/opt/a;b #c&d(e)[f]{g}*?<>|~`!^=,+@:/quenlith", ""},
    {"/opt/Ostrel \xC3\xA9t\xC3\xA9 \xD0\xBA\xD0\xB2/\xF0\x9F\x94\x8C/quenlith", ""},
    {"/opt/-x/+y/quenlith", ""},
    {"/quenlith", ""},
    {"/opt/it's/quenlith", "a single quote (')"},
    {"/opt/say \"q\"/quenlith", "a double quote (\")"},
    {"/opt/back\\slash/quenlith", "a backslash (\\)"},
    {"/opt/tab\there/quenlith", "the control character 0x09 (byte 9 of the path)"},
    {"/opt/line\nbreak/quenlith", "the control character 0x0A"},
    {"/opt/quenlith/quenlith\r", "the control character 0x0D"},
    {"/opt/bell\x01/quenlith", "the control character 0x01"},
    {"/opt/esc\x1B[0m/quenlith", "the control character 0x1B"},
    {"/opt/del\x7F/quenlith", "the control character 0x7F"},
    {"/opt/latin1 \xE9t\xE9/quenlith", "a byte sequence that is not UTF-8 (byte 13 of the path)"},
    {"/opt/cut\xC3", "not UTF-8"},
    {"/opt/overlong\xC0\xAF/quenlith", "not UTF-8"},
    {"/opt/surrogate\xED\xA0\x80/quenlith", "not UTF-8"},
    {"/opt/beyond\xF4\x90\x80\x80/quenlith", "not UTF-8"},
    {"/opt/nonchar\xEF\xBF\xBE/quenlith", "the Unicode noncharacter U+FFFE"},
    {"/opt/nonchar\xEF\xB7\x90/quenlith", "the Unicode noncharacter U+FDD0"},
    {"/opt/nonchar\xF0\x9F\xBF\xBF/quenlith", "the Unicode noncharacter U+01FFFF"},
    {"/opt/up/../quenlith", "holds a \"..\" step"},
    {"quenlith", "cannot be found"},
    {"", "cannot be found"},
};

std::string Printable(const std::string& text) {
  std::ostringstream out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F)
      out << "\\x" << std::hex << static_cast<int>(b);
    else
      out << c;
  }
  return out.str();
}

TEST(UnitFile, EveryPathIsWrittenSoThatItReadsBackOrIsRefused) {
  for (const PathCase& c : kPaths) {
    SCOPED_TRACE(Printable(c.path));
    UnitDirectoryOfTheTest units;
    if (!c.refusal.empty()) {
      EXPECT_NE(UnitPathRefusal(c.path).find(c.refusal), std::string::npos) << UnitPathRefusal(c.path);
      // refused before anything is written
      EXPECT_THROW(InstallService(c.path, "b"), std::runtime_error);
      EXPECT_TRUE(fs::is_empty(units.dir()));
      continue;
    }
    ASSERT_EQ(UnitPathRefusal(c.path), "");
    InstallService(c.path, "b");
    const std::string unit = ReadFile(units.Unit("Tolvane-b"));
    EXPECT_EQ(unit, UnitFileText(c.path, "b"));
    EXPECT_EQ(UnitExecutable(unit), c.path);
    EXPECT_EQ(InstalledExecutable("b"), c.path);
    const auto exe = SettingWords(unit, "ExecStart", true);
    EXPECT_EQ(exe, (std::vector<std::string>{c.path, "-instance", "b"}));
    // read-only: the directory; writable: the two log files beside the executable, made
    // before the gateway starts
    const std::string dir = c.path.substr(0, c.path.rfind('/'));
    const std::vector<std::string> logs = {dir + "/log_service.txt", dir + "/error_mb.log"};
    EXPECT_EQ(SettingWords(unit, "ReadOnlyPaths", false), std::vector<std::string>{dir.empty() ? "/" : dir});
    EXPECT_EQ(SettingWords(unit, "ReadWritePaths", false),
              (std::vector<std::string>{"-" + logs[0], "-" + logs[1]}));
    EXPECT_EQ(unit.find("ReadWritePaths="), unit.rfind("ReadWritePaths="));
    const auto pre = SettingWords(unit, "ExecStartPre", true);
    ASSERT_EQ(pre.size(), 6u);
    EXPECT_EQ(pre[0], "-+/bin/sh");
    EXPECT_EQ(std::vector<std::string>(pre.begin() + 4, pre.end()), logs);
    // the same executable installs again over its own unit, and removes it
    EXPECT_NO_THROW(InstallService(c.path, "b"));
    EXPECT_TRUE(UninstallService(c.path, "b"));
    EXPECT_FALSE(fs::exists(units.Unit("Tolvane-b")));
  }
}

// Where systemd's own checker is at hand it reads every unit of the table: those written
// pass without a word, and each path refused is one that systemd objects to as well.
TEST(UnitFile, SystemdTakesEveryUnitWrittenAndObjectsToEveryPathRefused) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  TempDir root;
  int index = 0;
  for (const PathCase& c : kPaths) {
    if (c.path.empty() || c.path.front() != '/') continue;
    SCOPED_TRACE(Printable(c.path));
    // the executable must exist for systemd to take the unit: made at the same path below
    // the test's directory
    const std::string exe = root.path().string() + c.path;
    fs::create_directories(fs::path(exe).parent_path());
    { std::ofstream(exe) << "#!/bin/sh\n"; }
    ::chmod(exe.c_str(), 0755);
    UnitDirectoryOfTheTest units;
    const std::string name = "t" + std::to_string(++index);
    const fs::path unit = units.Unit("Tolvane-" + name);
    if (c.refusal.empty()) {
      InstallService(exe, name);
    } else {
      std::ofstream(unit, std::ios::binary) << UnitFileText(exe, name);
    }
    const fs::path said = units.dir() / "verify.out";
    const std::string command = "systemd-analyze verify '" + unit.string() + "' >'" + said.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = ReadFile(said);
    if (c.refusal.empty())
      EXPECT_TRUE(status == 0 && output.empty()) << "status " << status << ": " << output;
    else
      EXPECT_TRUE(status != 0 || !output.empty()) << "systemd takes it";
  }
}

// Captures standard output and error while RunSwitches() runs.
int RunCaptured(const std::vector<std::string>& args, const std::string& exe, std::string& out, std::string& err) {
  std::ostringstream outText, errText;
  auto* oldOut = std::cout.rdbuf(outText.rdbuf());
  auto* oldErr = std::cerr.rdbuf(errText.rdbuf());
  const int status = RunSwitches(ParseSwitches(args), exe);
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  out = outText.str();
  err = errText.str();
  return status;
}

struct UninstallCase {
  std::vector<std::string> args;
  std::string exe;
  int status;
  std::string out, err;
};

TEST(UnitFile, AnotherDirectoryCannotUninstallALinesUnit) {
  UnitDirectoryOfTheTest units;
  const std::string first = "/opt/line1/quenlith", second = "/opt/line2/quenlith";
  std::string out, err;
  ASSERT_EQ(RunCaptured({"-install", "-silent"}, first, out, err), 0) << err;
  ASSERT_EQ(RunCaptured({"-install", "a", "-silent"}, first, out, err), 0) << err;
  const std::string unit = ReadFile(units.Unit("Tolvane")), unitA = ReadFile(units.Unit("Tolvane-a"));
  const std::string refused = "Service \"Quenlith\" failed to uninstall with error: \"Tolvane.service is "
                              "installed for " + first + "; uninstall it with that executable\"\n";
  const std::string refusedA = "Service \"Quenlith (a)\" failed to uninstall with error: \"Tolvane-a.service is "
                               "installed for " + first + "; uninstall it with that executable\"\n";
  const UninstallCase cases[] = {
      {{"-uninstall"}, second, 1, "", refused},
      {{"/UNINSTALL", "/silent"}, second, 1, "", refused},  // failures are printed all the same
      {{"-uninstall", "a"}, second, 1, "", refusedA},
      {{"-uninstall", "a", "-silent"}, second, 1, "", refusedA},
      {{"-uninstall", "b"}, second, 0, "Service \"Tolvane-b\" is not installed\n", ""},
  };
  for (const UninstallCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(RunCaptured(c.args, c.exe, out, err), c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(ReadFile(units.Unit("Tolvane")), unit);
    EXPECT_EQ(ReadFile(units.Unit("Tolvane-a")), unitA);
    EXPECT_TRUE(fs::is_symlink(units.Wants("Tolvane")));
    EXPECT_TRUE(fs::is_symlink(units.Wants("Tolvane-a")));
  }
  // its own executable removes each, units and links
  EXPECT_EQ(RunCaptured({"-uninstall", "a"}, first, out, err), 0);
  EXPECT_EQ(out, "Service uninstalled successfully\n");
  EXPECT_EQ(RunCaptured({"-uninstall", "-silent"}, first, out, err), 0);
  EXPECT_EQ(out + err, "");
  EXPECT_TRUE(fs::is_empty(units.dir() / "multi-user.target.wants"));
  EXPECT_EQ(fs::directory_iterator(units.dir())->path().filename(), "multi-user.target.wants");
}

}  // namespace
