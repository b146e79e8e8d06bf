#pragma once
// The switches of the gateway's command line.

#include <string>
#include <vector>

struct CommandSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};

// Looks for "INSTALL", "UNINSTALL" and "SILENT" after "-" or "/", in any letter case;
// every other argument is ignored.
CommandSwitches ParseSwitches(const std::vector<std::string>& args);
