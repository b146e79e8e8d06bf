#pragma once
// The switches of the gateway's command line.

#include <string>
#include <vector>

struct CommandSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool named = false;    // an instance was named
  std::string instance;  // its name as given, not yet checked
};

// Looks for "INSTALL", "UNINSTALL", "INSTANCE" and "SILENT" after "-" or "/", in any
// letter case. An argument that does not begin with "-" or "/" right after INSTALL,
// UNINSTALL or INSTANCE names the instance; the first such name counts. Every other
// argument is ignored.
CommandSwitches ParseSwitches(const std::vector<std::string>& args);
