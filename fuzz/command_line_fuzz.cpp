// Arbitrary command lines through the switch parser, and the switches that it
// finds carried out against a private unit directory ($QUENLITH_UNIT_DIR, set
// before the first input, so the system's own units are never touched).
//
// Input: the arguments separated by NUL bytes; the last one also serves as the
// executable's path written into the unit.
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/posix_host.h"
#include "service/command_line.h"
#include "service/instance.h"

namespace {

namespace fs = std::filesystem;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The switches as the documentation names them, independently of the parser.
CommandSwitches Expected(const std::vector<std::string>& args) {
  CommandSwitches found;
  std::string previous;
  for (const std::string& arg : args) {
    const bool isSwitch = !arg.empty() && (arg[0] == '-' || arg[0] == '/');
    if (!isSwitch && !arg.empty() && !found.named &&
        (previous == "INSTALL" || previous == "UNINSTALL" || previous == "INSTANCE")) {
      found.named = true;
      found.instance = arg;
    }
    previous.clear();
    if (!isSwitch) continue;
    std::string name;
    for (size_t i = 1; i < arg.size(); ++i) {
      const char c = arg[i];
      name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    found.install |= name == "INSTALL";
    found.uninstall |= name == "UNINSTALL";
    found.silent |= name == "SILENT";
    previous = name;
  }
  return found;
}

bool SameFlags(const CommandSwitches& a, const CommandSwitches& b) {
  return a.install == b.install && a.uninstall == b.uninstall && a.silent == b.silent;
}

bool Same(const CommandSwitches& a, const CommandSwitches& b) {
  return SameFlags(a, b) && a.named == b.named && a.instance == b.instance;
}

// A name an instance may have: 1 to 32 of A-Z, a-z, 0-9, '-', '_'.
bool UsableName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// The executable each unit was installed for, by the inputs so far.
std::map<std::string, std::string> installedFor;

// Removed again when the fuzzer ends.
char unitDirName[256];

const fs::path& UnitDir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "quenlith-cmdfuzz-XXXXXX").string();
    if (pattern.size() >= sizeof unitDirName || !mkdtemp(pattern.data())) __builtin_trap();
    setenv("QUENLITH_UNIT_DIR", pattern.c_str(), 1);
    pattern.copy(unitDirName, pattern.size());
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(unitDirName, ignored);
    });
    return fs::path(pattern);
  }();
  return dir;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the switches with standard output and error captured.
int Run(const CommandSwitches& switches, const std::string& exePath, std::string& out, std::string& err) {
  std::ostringstream outText, errText;
  auto* oldOut = std::cout.rdbuf(outText.rdbuf());
  auto* oldErr = std::cerr.rdbuf(errText.rdbuf());
  const int status = RunSwitches(switches, exePath);
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  out = outText.str();
  err = errText.str();
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = UnitDir();
  Check(UnitDirectory() == dir.string());

  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  const CommandSwitches switches = ParseSwitches(args);
  Check(Same(switches, Expected(args)));
  // order and unrelated arguments do not change the switches found
  std::vector<std::string> reordered(args.rbegin(), args.rend());
  reordered.insert(reordered.begin() + static_cast<long>(reordered.size() / 2), "INSTALL");
  reordered.push_back("-");
  reordered.push_back("/install/");
  Check(SameFlags(ParseSwitches(reordered), switches));

  if (!switches.install && !switches.uninstall) return 0;

  const std::string instance = switches.named ? switches.instance : std::string();
  const std::string display = switches.named ? "Quenlith (" + instance + ")" : "Quenlith";
  const bool usable = !switches.named || UsableName(instance);
  const std::string unitName = (switches.named ? "Tolvane-" + instance : std::string("Tolvane")) + ".service";
  const fs::path unit = dir / (usable ? unitName : "Tolvane.service");
  const fs::path wants = dir / "multi-user.target.wants" / unit.filename();
  const bool installedBefore = fs::exists(unit);
  const std::string ownerBefore = installedBefore ? installedFor[unit.filename().string()] : std::string();
  const std::string exePath = args.back();
  std::string out, err;
  const int status = Run(switches, exePath, out, err);
  const std::string verb = switches.install ? "install" : "uninstall";
  if (status == 0) {
    Check(err.empty());
    const std::string said = !switches.install && !installedBefore
                                 ? "Service \"" + unitName.substr(0, unitName.size() - 8) + "\" is not installed\n"
                                 : "Service " + verb + "ed successfully\n";
    Check(out == (switches.silent ? std::string() : said));
  } else {
    Check(status == 1 && out.empty());
    Check(err.rfind("Service \"" + display + "\" failed to " + verb + " with error: \"", 0) == 0);
    Check(err.size() >= 2 && err.compare(err.size() - 2, 2, "\"\n") == 0);
  }
  if (!usable) {
    // a name that cannot be an instance's touches no unit
    Check(status == 1 && fs::exists(unit) == installedBefore);
    return 0;
  }
  // a unit is replaced or removed only by the executable it runs
  const bool owned = !installedBefore || ownerBefore == exePath;
  if (switches.install) {
    // a path that systemd would not run is refused, and so is a unit that another executable
    // has; quotes, backslashes and control characters are never written into a unit
    const bool writable = UnitPathRefusal(exePath).empty();
    bool plainBytes = !exePath.empty() && exePath.front() == '/';
    for (const unsigned char c : exePath) plainBytes &= c != '"' && c != '\'' && c != '\\' && c >= 0x20 && c != 0x7F;
    Check(plainBytes || !writable);
    Check((status == 0) == (writable && owned));
    if (status == 0) {
      installedFor[unit.filename().string()] = exePath;
      const std::string text = Slurp(unit);
      Check(text == UnitFileText(exePath, instance));
      Check(UnitExecutable(text) == exePath);
      Check(fs::is_symlink(wants) && fs::read_symlink(wants) == unit);
    } else {
      Check(fs::exists(unit) == installedBefore);
      if (installedBefore) Check(err.find(" is installed for " + ownerBefore + ";") != std::string::npos || !writable);
    }
  } else {
    Check((status == 0) == owned);
    if (status == 0) {
      Check(!fs::exists(unit) && !fs::is_symlink(wants));
    } else {
      Check(fs::exists(unit) && err.find(" is installed for " + ownerBefore + ";") != std::string::npos);
    }
  }
  return 0;
}
