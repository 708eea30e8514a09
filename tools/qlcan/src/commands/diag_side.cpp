#include "diag_side.h"

#include <qlcan.h>

#include <chrono>

#include "numbers.h"
#include "options.h"
#include "server_client.h"

namespace qlcli {
namespace {

// The longest single wait: how late a receiving command sees Ctrl-C.
constexpr int64_t kSliceMicros = 200000;

int64_t SystemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

isotp::Address AddressOf(const std::string& text, const char* option) {
  std::string why;
  std::optional<isotp::Address> address = isotp::ParseCanId(text, &why);
  if (!address) UsageFail(std::string("bad ") + option + ": " + why);
  return *address;
}

uint8_t ByteOf(std::string_view text, const char* option) {
  std::optional<uint64_t> value = ParseHexDigits(text, 2);
  if (!value) {
    UsageFail(std::string("bad ") + option + " '" + std::string(text) +
              "': a byte in hex, 00 to FF");
  }
  return static_cast<uint8_t>(*value);
}

std::string DefaultNote(const std::string& id) {
  return id.empty() ? "" : " (default " + id + ")";
}

}  // namespace

void AddIsotpOptions(CLI::App* command, IsotpArguments& arguments, bool addresses) {
  if (addresses) {
    command
        ->add_option("--tx", arguments.tx,
                     "identifier to send on, hex: 7E0, 18DA10F1" + DefaultNote(arguments.tx))
        ->type_name("ID");
    command
        ->add_option("--rx", arguments.rx,
                     "identifier to receive on, hex: 7E8, 18DAF110" + DefaultNote(arguments.rx))
        ->type_name("ID");
  }
  command
      ->add_option("--block-size", arguments.blockSize,
                   "consecutive frames a sender may send before it waits for the next flow "
                   "control, asked of the other end (0: all, the default)")
      ->transform(NumberIn(0, 255))
      ->type_name("N");
  command
      ->add_option("--stmin", arguments.stmin,
                   "gap between consecutive frames asked of the other end: 0 to 127 ms, or F1 to "
                   "F9 for 100 to 900 us (default 0)")
      ->type_name("VALUE");
  arguments.padOption =
      command
          ->add_option("--pad", arguments.pad,
                       "fill every frame sent to 8 bytes with BYTE, hex (default CC)")
          ->transform(CLI::Validator(
              [](std::string& value) -> std::string {
                std::optional<uint64_t> byte = ParseHexDigits(value, 2);
                if (!byte) return "'" + value + "' is not a byte in hex, 00 to FF";
                value = std::to_string(*byte);
                return "";
              },
              "", "BYTE"))
          ->type_name("BYTE");
  command
      ->add_flag("--no-pad", arguments.noPad,
                 "send frames as short as their content (frames received may be short either "
                 "way)")
      ->excludes(arguments.padOption);
  command
      ->add_option("--ext-address", arguments.extAddress,
                   "extended addressing: every frame begins with address byte TX (hex), frames "
                   "received with RX (default: TX)")
      ->type_name("TX[:RX]");
  command
      ->add_option("--n-bs", arguments.nBsMs,
                   "longest wait for a flow control, in ms (N_Bs, default 1000)")
      ->transform(NumberIn(1, 600000))
      ->type_name("MS");
  command
      ->add_option("--n-cr", arguments.nCrMs,
                   "longest wait for the next consecutive frame, in ms (N_Cr, default 1000)")
      ->transform(NumberIn(1, 600000))
      ->type_name("MS");
  command
      ->add_option("--wft-max", arguments.wftMax,
                   "flow-control WAITs taken in a row before a transfer is given up (default 10)")
      ->transform(NumberIn(0, 255))
      ->type_name("N");
}

isotp::Options ResolveIsotpOptions(const IsotpArguments& arguments, bool needAddresses) {
  isotp::Options options;
  if (needAddresses) {
    if (arguments.tx.empty() || arguments.rx.empty()) {
      UsageFail("--tx and --rx are required: the identifiers to send and receive on (7E0, 7E8)");
    }
    options.tx = AddressOf(arguments.tx, "--tx");
    options.rx = AddressOf(arguments.rx, "--rx");
    if (options.tx.id == options.rx.id && options.tx.extended == options.rx.extended) {
      UsageFail("--tx and --rx are the same identifier: each direction needs its own");
    }
  }
  std::optional<uint8_t> stmin = isotp::ParseStmin(arguments.stmin);
  if (!stmin) {
    UsageFail("bad --stmin '" + arguments.stmin +
              "': 0 to 127 (milliseconds) or F1 to F9 (100 to 900 microseconds)");
  }
  options.stmin = *stmin;
  options.blockSize = static_cast<uint8_t>(arguments.blockSize);
  options.pad =
      arguments.noPad ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(arguments.pad));
  if (!arguments.extAddress.empty()) {
    std::string_view text = arguments.extAddress;
    std::size_t colon = text.find(':');
    uint8_t tx = ByteOf(text.substr(0, colon), "--ext-address");
    uint8_t rx =
        colon == std::string_view::npos ? tx : ByteOf(text.substr(colon + 1), "--ext-address");
    options.tx.extAddress = tx;
    options.rx.extAddress = rx;
  }
  options.nBsMs = arguments.nBsMs;
  options.nCrMs = arguments.nCrMs;
  options.wftMax = arguments.wftMax;
  return options;
}

std::vector<uint8_t> ParseHexBytes(const std::string& text, const std::string& what) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      UsageFail("bad " + what + " '" + text + "': hex bytes, spaced or not (22 F1 90, 22F190)");
    }
    digits += c;
  }
  if (digits.empty() || digits.size() % 2 != 0) {
    UsageFail("bad " + what + " '" + text + "': hex bytes need two digits each (22 F1 90)");
  }
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(
        static_cast<uint8_t>(*ParseHexDigits(std::string_view(digits).substr(i, 2), 2)));
  }
  return bytes;
}

struct CanPort::Parts {
  std::string serial;
  std::unique_ptr<OpenAdapter> open;
  std::unique_ptr<ServerClient> server;
};

CanPort::CanPort(Context& context, const CanSide& side, const InterruptFlag* interrupt)
    : parts_(std::make_unique<Parts>()), interrupt_(interrupt) {
  CanSideChoice choice = ChooseCanSide(side, context.globals);
  if (choice.server) {
    parts_->server = std::make_unique<ServerClient>(*choice.server, true);
    return;
  }
  parts_->serial = ChooseAdapter(context.globals);
  parts_->open = std::make_unique<OpenAdapter>(parts_->serial);
  idMode_ = SetUpCan(side, choice.setup, parts_->serial);
}

CanPort::~CanPort() = default;

void CanPort::Send(const CanFrame& frame) {
  if (parts_->server) {
    parts_->server->Send(frame);
    return;
  }
  if (qlCAN_Send(WireId(frame), frame.dlc, frame.data.data(), 0) != 0) {
    Fail("sending " + FormatFrame(frame) + " failed: the USB write did not go through");
  }
}

std::optional<CanFrame> CanPort::Receive(int64_t deadline) {
  for (;;) {
    int64_t left = deadline - clock_.NowMicros();
    // Whole milliseconds, rounded up: a wait never ends before the deadline it was given.
    int64_t waitMs =
        std::clamp<int64_t>((std::min(left, kSliceMicros) + 999) / 1000, 0, kSliceMicros / 1000);
    if (parts_->server) {
      CanFrame frame;
      int64_t micros = 0;
      if (parts_->server->Receive(static_cast<int>(waitMs), &frame, &micros) ==
          ServerClient::Got::kFrame) {
        lastMicros_ = micros;
        return frame;
      }
    } else {
      uint32_t id = 0;
      uint8_t dlc = 0;
      uint8_t data[8] = {};
      uint32_t stamp = 0;
      int32_t result = qlCAN_Recv(&id, &dlc, data, &stamp);
      if (result == 0) {
        lastMicros_ = SystemMicros();
        return FromWire(id, dlc, data, idMode_);
      }
      if (result != 1 && result != 5) {
        Fail("receiving failed: adapter " + parts_->serial +
             " stopped answering (its receive queue query failed); check the cable");
      }
      if (result == 1 && waitMs > 0 && qlCAN_Wait(static_cast<uint32_t>(waitMs)) == 2) {
        Fail("receiving failed: adapter " + parts_->serial +
             " stopped answering (its receive queue query failed); check the cable");
      }
    }
    if ((interrupt_ && interrupt_->Raised()) || clock_.NowMicros() >= deadline) return std::nullopt;
  }
}

}  // namespace qlcli
