// The command-line tool as a function, so that tests run it in process.
#pragma once

#include "common.h"

namespace qlcli {

// Parses `argv` (argv[0] is the program name) and runs the command. Returns the exit code:
// 0 done, 1 the operation failed, 2 usage error.
int RunCli(int argc, const char* const* argv, Io io);

}  // namespace qlcli
