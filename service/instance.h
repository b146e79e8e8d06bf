#pragma once
// The gateway's instances: one per serial line, each run from a directory of its own
// (its INI file and its logs sit beside its executable) and installed as a service
// of its own. The unnamed instance is the service "Tolvane"; instance NAME is
// "Tolvane-NAME", whose service command tells the gateway its name by "-instance NAME".

#include <string>

// Whether `name` may name an instance: 1 to 32 ASCII letters, digits, '-' and '_'.
bool ValidInstanceName(const std::string& name);
// The service (and systemd unit) name of an instance: "Tolvane", or "Tolvane-NAME".
std::string InstanceServiceName(const std::string& name);
// The name people see: "Quenlith", or "Quenlith (NAME)"; Windows wants one per service.
std::string InstanceDisplayName(const std::string& name);

// Makes `name` the running process's instance (empty: the unnamed one).
void SetInstance(const std::string& name);
// The running process's service name, which is also its event source.
const std::string& ServiceName();

// The executable that a systemd unit's ExecStart= runs, read as systemd reads it: the
// last ExecStart= line's first word, its quotes and backslash escapes undone, the prefixes
// "-@:+!" taken off, "%%" read as "%"; empty when the unit has none.
std::string UnitExecutable(const std::string& unitText);
// The executable that a Windows service command line runs: the quoted first word,
// or everything up to the first blank.
std::string CommandExecutable(const std::string& command);
// Why installing `exePath` as `serviceName` must not replace the service installed
// for `installedExe`; empty when it may (the same executable). Windows compares paths
// without letter case.
std::string RefusalToReplace(const std::string& serviceName, const std::string& installedExe,
                             const std::string& exePath, bool ignoreCase);
// Why `exePath` must not uninstall `serviceName`, installed for `installedExe`: a unit is
// removed only by the executable it runs. Empty when it may; compared as above.
std::string RefusalToUninstall(const std::string& serviceName, const std::string& installedExe,
                               const std::string& exePath, bool ignoreCase);
