// quenlith-check: the configuration check, beside the gateway.
#include <iostream>
#include <string>
#include <vector>

#include "check/config_check.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return RunCheckTool(args, std::cout, std::cerr);
}
