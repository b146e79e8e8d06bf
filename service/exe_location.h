#pragma once
// Where the running executable lies: its directory holds the INI file and the log files.

#include <string>

// The executable's directory, ending in the path separator; empty when the
// executable's path cannot be found.
std::string ExecutableDirectory();
// The executable's file name as on disk, extension included.
std::string ExecutableFileName();
// Puts the gateway's files in another place (tests); empty strings restore the real ones.
void SetExecutableLocation(const std::string& directory, const std::string& fileName);

// The platform's full path of the running executable; empty when it cannot be found.
std::string PlatformExecutablePath();
