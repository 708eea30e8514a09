// The set-up options of every command that sets up the CAN side.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>

#include "bitrates.h"
#include "options.h"

namespace qlcli {

// --setup VALUE or --bitrate RATE (exclusive), and --id-mode 0|1: what every command that sets up
// the CAN side takes. The monitor and the gateways register them with AddCanSetupOptions and
// turn them into the value for qlCAN_Init with ResolveSetup, before the adapter is opened.
struct CanSetupOptions {
  uint32_t setup = 0;
  uint32_t bitrate = 0;
  uint8_t idMode = 0;
  CLI::Option* setupOption = nullptr;
  CLI::Option* bitrateOption = nullptr;
  CLI::Option* idModeOption = nullptr;

  // Whether --setup or --bitrate was given.
  bool Given() const {
    return (setupOption && setupOption->count() > 0) ||
           (bitrateOption && bitrateOption->count() > 0);
  }
  // --setup's value, the table's value for --bitrate (failing the command when no table has
  // it), or 0 without either.
  uint32_t ResolveSetup() const {
    if (bitrateOption && bitrateOption->count() > 0) return SetupForBitrate(bitrate);
    return setup;
  }
};

inline void AddCanSetupOptions(CLI::App* command, CanSetupOptions& options) {
  options.setupOption =
      command
          ->add_option("--setup", options.setup,
                       "set-up value of the CAN side, 32 bits, passed to the adapter's firmware "
                       "unchanged: what it selects (bit rate, mode) is the firmware's; the "
                       "simulator takes any value (default 0)")
          ->transform(NumberIn(0, 0xFFFFFFFF, Range::kHex))
          ->type_name("VALUE");
  options.bitrateOption =
      command
          ->add_option("--bitrate", options.bitrate,
                       "bit rate of the CAN side (500000, 500k, 1M): its set-up value comes from "
                       "the bit-rate table ('qlcan bitrates' shows it)")
          ->transform(BitrateText())
          ->type_name("RATE")
          ->excludes(options.setupOption);
  options.idModeOption =
      command
          ->add_option("--id-mode", options.idMode,
                       "identifier mode: 1 marks every identifier extended (default 0)")
          ->transform(NumberIn(0, 1))
          ->type_name("N");
}

}  // namespace qlcli
