/*
 * Passes arguments and output streams to RunCli and returns its result.
 */
#include <iostream>

#include "cli.h"
#include "platform.h"

int main(int argc, char** argv) {
  return qlcli::RunCli(argc, argv,
                       {std::cout, std::cerr, qlcli::platform::StandardErrorIsTerminal()});
}
