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
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/posix_host.h"
#include "service/command_line.h"

namespace {

namespace fs = std::filesystem;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The switches as the documentation names them, independently of the parser.
CommandSwitches Expected(const std::vector<std::string>& args) {
  CommandSwitches found;
  for (const std::string& arg : args) {
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    std::string name;
    for (size_t i = 1; i < arg.size(); ++i) {
      const char c = arg[i];
      name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    found.install |= name == "INSTALL";
    found.uninstall |= name == "UNINSTALL";
    found.silent |= name == "SILENT";
  }
  return found;
}

bool Same(const CommandSwitches& a, const CommandSwitches& b) {
  return a.install == b.install && a.uninstall == b.uninstall && a.silent == b.silent;
}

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
  // order and unrelated arguments do not matter
  std::vector<std::string> reordered(args.rbegin(), args.rend());
  reordered.insert(reordered.begin() + static_cast<long>(reordered.size() / 2), "INSTALL");
  reordered.push_back("-");
  reordered.push_back("/install/");
  Check(Same(ParseSwitches(reordered), switches));

  if (!switches.install && !switches.uninstall) return 0;

  const fs::path unit = dir / "Tolvane.service";
  const fs::path wants = dir / "multi-user.target.wants" / "Tolvane.service";
  const bool installedBefore = fs::exists(unit);
  const std::string exePath = args.back();
  std::string out, err;
  const int status = Run(switches, exePath, out, err);
  const std::string verb = switches.install ? "install" : "uninstall";
  if (status == 0) {
    Check(err.empty());
    Check(out == (switches.silent ? std::string() : "Service " + verb + "ed successfully\n"));
  } else {
    Check(status == 1 && out.empty());
    Check(err.rfind("Service \"Quenlith\" failed to " + verb + " with error: \"", 0) == 0);
    Check(err.size() >= 2 && err.compare(err.size() - 2, 2, "\"\n") == 0);
  }
  if (switches.install) {
    // only a path that is not absolute or cannot be written into a unit file is refused
    const bool writable = !exePath.empty() && exePath.front() == '/' &&
                          exePath.find_first_of("\"\\\n") == std::string::npos;
    Check((status == 0) == writable);
    if (writable) {
      Check(Slurp(unit) == UnitFileText(exePath));
      Check(fs::is_symlink(wants) && fs::read_symlink(wants) == unit);
    } else {
      Check(fs::exists(unit) == installedBefore);
    }
  } else {
    Check((status == 0) == installedBefore);
    Check(!fs::exists(unit) && !fs::is_symlink(wants));
  }
  return 0;
}
