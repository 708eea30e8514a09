// The in-process half of the fixture: it needs the tool as a library and the simulator.
#include <cstdlib>
#include <sstream>

#include "cli.h"
#include "qlsim.h"
#include "tool_fixture.h"

namespace qlcli::test {

void CliTest::SetUp() {
  qlsim_reset();
  setenv("QLCAN_BITRATES", QLCLI_SIM_BITRATES, 1);
  setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
}

Outcome CliTest::Run(std::vector<std::string> args, bool terminal) {
  args.insert(args.begin(), "qlcan");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  int code = RunCli(static_cast<int>(argv.size()), argv.data(), {out, err, terminal});
  return {code, out.str(), err.str()};
}

}  // namespace qlcli::test
