// What isotp and uds share: the ISO-TP options of the command line and the frame port over the
// CAN side (an adapter of the command's own or a server's bus).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "can_side.h"
#include "commands.h"
#include "isotp.h"

namespace qlcli {

struct IsotpArguments {
  std::string tx, rx;
  uint32_t blockSize = 0;
  std::string stmin = "0";
  uint32_t pad = 0xCC;
  CLI::Option* padOption = nullptr;
  bool noPad = false;
  std::string extAddress;
  uint32_t nBsMs = 1000, nCrMs = 1000;
  uint32_t wftMax = 10;
};

// --block-size, --stmin, --pad/--no-pad, --ext-address, --n-bs, --n-cr, --wft-max; and --tx and
// --rx when `addresses` (their defaults, if any, are what the arguments hold).
void AddIsotpOptions(CLI::App* command, IsotpArguments& arguments, bool addresses);

// The options for one end: fails (a usage error) naming the option that is wrong.
isotp::Options ResolveIsotpOptions(const IsotpArguments& arguments, bool needAddresses);

// The frame port over the CAN side, open and set up (a server's bus in raw mode). With an
// `interrupt` flag, Ctrl-C makes a wait return early; without one Ctrl-C ends the program.
class CanPort : public isotp::FramePort {
 public:
  CanPort(Context& context, const CanSide& side, const InterruptFlag* interrupt);
  ~CanPort() override;
  void Send(const CanFrame& frame) override;
  std::optional<CanFrame> Receive(int64_t deadline) override;
  // When the frame Receive returned was received, in microseconds of the system clock.
  int64_t LastMicros() const { return lastMicros_; }

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  const InterruptFlag* interrupt_;
  isotp::SteadyClock clock_;
  uint8_t idMode_ = 0;
  int64_t lastMicros_ = 0;
};

// Hex bytes, spaced or not: "22 F1 90", "22F190"; fails naming `what` for anything else.
std::vector<uint8_t> ParseHexBytes(const std::string& text, const std::string& what);

}  // namespace qlcli
