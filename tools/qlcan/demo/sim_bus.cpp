// Runs one qlcan command in process with the simulated adapter and another node on its CAN bus,
// so that dump has traffic to show without hardware:
//   qlcan_sim_bus ID#DATA PERIOD_MS qlcan-arguments...
// The node sends the frame every PERIOD_MS; the simulator is linked in, not found by the loader.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "frame_text.h"
#include "qlsim.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: qlcan_sim_bus ID#DATA PERIOD_MS qlcan-arguments...\n";
    return 2;
  }
  std::string why;
  std::optional<qlcli::CanFrame> frame = qlcli::ParseFrame(argv[1], &why);
  int period = std::atoi(argv[2]);
  if (!frame || period <= 0) {
    std::cerr << "qlcan_sim_bus: " << (frame ? "PERIOD_MS must be positive" : why) << "\n";
    return 2;
  }
  qlsim_sender(0, qlcli::WireId(*frame), frame->dlc, frame->data.data(),
               static_cast<uint32_t>(period), 0);
  std::vector<const char*> args = {"qlcan"};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  return qlcli::RunCli(static_cast<int>(args.size()), args.data(),
                       {std::cout, std::cerr, isatty(STDERR_FILENO) == 1});
}
