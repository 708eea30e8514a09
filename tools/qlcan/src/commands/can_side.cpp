/*
 * Settles where a command's CAN frames travel, a local adapter or a socketcand server's bus, and
 * sends them there. ChooseCanSide turns the parsed options into one choice before any traffic,
 * Transmitter's constructor opens that side (for an adapter, SetUpCan follows the opening), and
 * Send goes by which one was opened. Ctrl-C is a flag shared by the whole process, so
 * InterruptFlag objects should not overlap.
 */
#include "can_side.h"

#include <qlcan.h>

#include <chrono>

namespace qlcli {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) {
  gInterrupted = 1;
}

}  // namespace

// Clearing the flag keeps a Ctrl-C from an earlier command in the same process from ending this
// one at once.
InterruptFlag::InterruptFlag() : previous_(std::signal(SIGINT, OnInterrupt)) {
  gInterrupted = 0;
}
InterruptFlag::~InterruptFlag() {
  std::signal(SIGINT, previous_);
}
bool InterruptFlag::Raised() const {
  return gInterrupted != 0;
}

void AddCanSideOptions(CLI::App* command, CanSide& side) {
  AddCanSetupOptions(command, side.setup);
  command
      ->add_option("--server", side.server,
                   "use the bus of a running socketcand server (qlcan serve) instead of an "
                   "adapter: HOST[:PORT][/BUS], default port 29536 and bus qlcan0")
      ->type_name("HOST[:PORT][/BUS]");
}

CanSideChoice ChooseCanSide(const CanSide& side, const Globals& globals) {
  CanSideChoice choice;
  if (!side.server.empty()) {
    if (!globals.serial.empty()) {
      UsageFail(
          "--serial has no place with --server: the server chooses its adapters (qlcan "
          "serve --serial), --server HOST/BUS the bus");
    }
    // Tests whether the options were given, not their values, so --id-mode is refused even with
    // its default.
    if (side.setup.Given() || side.setup.idModeOption->count() > 0) {
      UsageFail(
          "--setup, --bitrate and --id-mode have no place with --server: the server has "
          "set up its adapter (qlcan serve --bitrate)");
    }
    std::string why;
    choice.server = socketcand::ParseServerAddress(side.server, &why);
    if (!choice.server) UsageFail("bad --server " + why);
    return choice;
  }
  // Only reached without --server; with one, setup stays 0 and unused.
  choice.setup = side.setup.ResolveSetup();
  return choice;
}

uint8_t SetUpCan(const CanSide& side, uint32_t setup, const std::string& serial) {
  if (qlCAN_Init(setup, side.setup.idMode) != 0) {
    Fail("adapter " + serial + " did not acknowledge the CAN set-up: power-cycle it and retry");
  }
  return side.setup.idMode;
}

Transmitter::Transmitter(Context& context, const CanSide& side, const CanSideChoice& choice,
                         uint8_t flags)
    : flags_(flags) {
  // Exactly one of server_ and open_ is set from here on, and Send relies on it.
  if (choice.server) {
    server_ = std::make_unique<ServerClient>(*choice.server, false);
    return;
  }
  serial_ = ChooseAdapter(context.globals);
  open_ = std::make_unique<OpenAdapter>(serial_);
  // Must follow the opening. If it fails, the members built so far are destroyed with the
  // exception, the adapter object among them.
  SetUpCan(side, choice.setup, serial_);
}

Transmitter::~Transmitter() = default;

void Transmitter::Send(const CanFrame& frame, const std::string& where) {
  if (server_) {
    server_->Send(frame);
    return;
  }
  if (qlCAN_Send(WireId(frame), frame.dlc, frame.data.data(), flags_) != 0) {
    Fail(where + "sending " + FormatFrame(frame) + " failed: the USB write did not go through");
  }
}

void RefuseFlagsWithServer(const CanSide& side, uint8_t flags) {
  if (!side.server.empty() && flags != 0) {
    UsageFail(
        "--flags has no place with --server: the flags nibble goes to an adapter's "
        "firmware, and a server's bus takes frames only");
  }
}

int64_t HostMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void AddCanCommands(CLI::App& app, Context& context) {
  AddSendCommand(app, context);
  AddDumpCommand(app, context);
  AddReplayCommand(app, context);
}

}  // namespace qlcli
