/*
 * Passes arguments, output streams and whether stderr is a terminal to RunCli, whose result
 * becomes the exit status.
 */
#include <unistd.h>

#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  return qlcli::RunCli(argc, argv, {std::cout, std::cerr, isatty(STDERR_FILENO) == 1});
}
