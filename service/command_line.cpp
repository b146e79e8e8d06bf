#include "service/command_line.h"

#include <cctype>

CommandSwitches ParseSwitches(const std::vector<std::string>& args) {
  CommandSwitches found;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    std::string name = arg.substr(1);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "INSTALL") found.install = true;
    if (name == "UNINSTALL") found.uninstall = true;
    if (name == "SILENT") found.silent = true;
  }
  return found;
}
