/*
 * Reads the arguments once from left to right, setting a flag for each known switch and
 * remembering for one argument only whether an instance name may follow.
 */
#include "service/command_line.h"

#include <cctype>

namespace {
bool IsSwitch(const std::string& arg) { return arg.size() >= 2 && (arg[0] == '-' || arg[0] == '/'); }
bool IsWord(const std::string& arg) { return !arg.empty() && arg[0] != '-' && arg[0] != '/'; }
}  // namespace

CommandSwitches ParseSwitches(const std::vector<std::string>& args) {
  CommandSwitches found;
  bool nameMayFollow = false;
  for (const std::string& arg : args) {
    // The first name stays: "-install A -instance B" gives A.
    if (nameMayFollow && !found.named && IsWord(arg)) {
      found.named = true;
      found.instance = arg;
    }
    // Only the very next argument can be the name, so in "-install -silent A" the A is ignored.
    nameMayFollow = false;
    if (!IsSwitch(arg)) continue;
    std::string name = arg.substr(1);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "INSTALL") found.install = true;
    if (name == "UNINSTALL") found.uninstall = true;
    if (name == "SILENT") found.silent = true;
    nameMayFollow = name == "INSTALL" || name == "UNINSTALL" || name == "INSTANCE";
  }
  return found;
}
