// send: frames given as arguments, encoded from a DBC file, or read from standard input.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "can_side.h"
#include "dbc_frames.h"
#include "frame_text.h"
#include "log_files.h"
#include "options.h"
#include "platform.h"

namespace qlcli {
namespace {

struct SendOptions {
  CanSide side;
  std::vector<std::string> frames;
  uint64_t repeat = 1;
  CLI::Option* repeatOption = nullptr;
  uint64_t interval = 0;
  uint8_t flags = 0;
  std::vector<std::string> dbc;
  std::string inputFormat;
  bool strictDbc = false;
};

void RunSend(Context& context, const SendOptions& options) {
  // Frames come from standard input for "-", and for no frame at all unless it is a terminal
  // (where a user who typed no frame gets told).
  bool fromInput = options.frames.empty() ? !platform::StandardInputIsTerminal()
                                          : std::find(options.frames.begin(), options.frames.end(),
                                                      "-") != options.frames.end();
  if (options.frames.empty() && !fromInput) {
    UsageFail("send needs frames: ID#DATA arguments, or - to read them from standard input");
  }
  if (fromInput && options.frames.size() > 1) {
    UsageFail("- reads every frame from standard input: give it alone, without ID#DATA");
  }
  if (fromInput && options.repeatOption->count() > 0) {
    UsageFail(
        "--repeat takes frames given as arguments: standard input is sent once as it "
        "comes");
  }
  std::vector<CanFrame> frames;
  if (!options.dbc.empty()) {  // MESSAGE SIGNAL=VALUE ...
    if (options.frames.empty() || fromInput) {
      UsageFail("send --dbc needs MESSAGE and its SIGNAL=VALUE arguments");
    }
    frames.push_back(EncodeFrame(LoadDbcFiles(options.dbc, options.strictDbc, context.io.err),
                                 options.frames.front(),
                                 {options.frames.begin() + 1, options.frames.end()}));
  } else if (!fromInput) {
    for (const std::string& text : options.frames) {
      std::string why;
      std::optional<CanFrame> frame = ParseFrame(text, &why);
      if (!frame) UsageFail("bad frame " + why);
      frames.push_back(*frame);
    }
  }
  if (!options.inputFormat.empty()) InputFormatNamed(options.inputFormat);
  RefuseFlagsWithServer(options.side, options.flags);
  CanSideChoice choice = ChooseCanSide(options.side, context.globals);

  Transmitter transmitter(context, options.side, choice, options.flags);
  bool first = true;
  auto pace = [&] {
    if (!first && options.interval > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.interval));
    }
    first = false;
  };
  if (fromInput) {
    // Line by line as they arrive, so that a dump piped in goes out frame by frame: frames
    // (123#DEAD), candump's log and screen lines, and every other text log format.
    LogInput input("-", options.inputFormat);
    uint64_t sent = 0;
    LeftOut left;
    logs::LogRecord record;
    logs::Unreadable unreadable;
    for (logs::ReadStatus status;
         (status = input.Next(record, unreadable)) != logs::ReadStatus::kEnd;) {
      if (status == logs::ReadStatus::kUnreadable) {
        Fail(WhereText(input.Name(), unreadable) + ": " + unreadable.why + "; " +
             std::to_string(sent) + " frames before it were sent");
      }
      CanFrame frame;
      if (!ClassicFrameOf(record, &frame)) {
        left.Count(record);
        continue;
      }
      pace();
      transmitter.Send(frame, "standard input: ");
      ++sent;
    }
    if (left.Total() > 0) {
      context.io.err << "qlcan: skipped " << left.Total()
                     << " frames of standard input the adapter cannot send (" << left.Kinds()
                     << ")\n";
    }
    return;
  }
  for (uint64_t round = 0; round < options.repeat; ++round) {
    for (const CanFrame& frame : frames) {
      pace();
      transmitter.Send(frame, "");
    }
  }
}

}  // namespace

void AddSendCommand(CLI::App& app, Context& context) {
  auto send = std::make_shared<SendOptions>();
  CLI::App* sendCommand = app.add_subcommand(
      "send", "send CAN frames: 123#DEADBEEF (standard), 1F334455#11 (extended)");
  sendCommand
      ->add_option("frames", send->frames,
                   "frames in ID#DATA notation; - (or none, with standard input not a terminal) "
                   "reads them from standard input, one a line, as frames or as log lines that "
                   "dump prints; with --dbc: MESSAGE SIGNAL=VALUE ...")
      ->type_name("ID#DATA");
  sendCommand
      ->add_option("--dbc", send->dbc,
                   "DBC FILE: send MESSAGE with the signal values given (numbers or labels); "
                   "signals not given take their start value")
      ->type_name("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddStrictDbcOption(sendCommand, send->strictDbc);
  send->repeatOption =
      sendCommand->add_option("--repeat", send->repeat, "send the frames N times (default 1)")
          ->transform(NumberIn(0, 0xFFFFFFFF))
          ->type_name("N");
  sendCommand->add_option("--interval", send->interval, "pause in ms between frames (default 0)")
      ->transform(NumberIn(0, 3600000))
      ->type_name("MS");
  sendCommand->add_option("--flags", send->flags, "flags nibble for the firmware, 0 to 15")
      ->transform(NumberIn(0, 15))
      ->type_name("N");
  sendCommand
      ->add_option("--input-format", send->inputFormat,
                   "the format of standard input (default: told from its first line; qlcan "
                   "formats)")
      ->type_name("NAME");
  AddCanSideOptions(sendCommand, send->side);
  sendCommand->callback([&context, send] { RunSend(context, *send); });
}

}  // namespace qlcli
