#include "tables/ini_files.h"

#include "service/exe_location.h"

bool LoadIni() { return LoadIniFrom(ExecutableDirectory() + "ostrel.ini"); }

bool LoadIniFrom(const std::string&) { return false; }

int32_t StrToIntDef(const std::string&, int32_t def) { return def; }
