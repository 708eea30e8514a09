// slcan: the adapter as a serial-line CAN device on a pseudo-terminal.
#include <qlcan.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "commands.h"
#include "slcan_bridge.h"

namespace qlcli {
namespace {

struct SlcanOptions {
  std::string setup = "0";
  std::string idMode = "0";
  std::string link;
  bool timestamps = false;
  std::string tableFile;
  std::vector<std::string> setupFor;
};

SlcanSetupTable ReadSetupTable(const SlcanOptions& options) {
  SlcanSetupTable table;
  std::string why;
  if (!options.tableFile.empty()) {
    std::ifstream file(options.tableFile);
    if (!file) Fail("cannot read the bit-rate table " + options.tableFile + ": check the path");
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
      std::size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#') continue;
      std::size_t last = line.find_last_not_of(" \t\r");
      if (!AddSlcanSetupEntry(std::string_view(line).substr(first, last + 1 - first), table,
                              &why)) {
        UsageFail("bit-rate table " + options.tableFile + " line " + std::to_string(number) +
                  ": " + why);
      }
    }
  }
  for (const std::string& entry : options.setupFor) {
    if (!AddSlcanSetupEntry(entry, table, &why)) UsageFail("--setup-for: " + why);
  }
  return table;
}

// "N" and the last four characters of the serial number, padded with 0 in front when shorter.
std::string SerialAnswer(const std::string& serial) {
  std::string tail = serial.size() >= 4 ? serial.substr(serial.size() - 4) : serial;
  return "N" + std::string(4 - tail.size(), '0') + tail;
}

// "V" and the firmware version as hardware and software digits (1.7 gives V0107). The version
// call reaches only the driver's device 0 and closes it, so it is asked before the adapter is
// opened, and only when the adapter is device 0; otherwise the answer is V0000.
std::string VersionAnswer(const std::string& serial) {
  uint8_t major = 0;
  uint8_t minor = 0;
  if (DeviceIndexOf(serial) != 0 || qlFW_Version(&major, &minor) != 0) major = minor = 0;
  char text[8];
  std::snprintf(text, sizeof text, "V%02u%02u", major % 100u, minor % 100u);
  return text;
}

// The symbolic link to the terminal; removed again when the bridge ends, if still ours.
class Link {
 public:
  Link(const std::string& path, const std::string& target) : path_(path), target_(target) {
    if (path_.empty()) return;
    if (symlink(target_.c_str(), path_.c_str()) != 0) {
      Fail("cannot create the link " + path_ + ": " + std::strerror(errno));
    }
  }
  ~Link() {
    if (path_.empty()) return;
    char points[256] = {};
    ssize_t n = readlink(path_.c_str(), points, sizeof points - 1);
    if (n > 0 && target_ == std::string(points, static_cast<std::size_t>(n))) {
      unlink(path_.c_str());
    }
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

 private:
  std::string path_;
  std::string target_;
};

void RunSlcan(Context& context, const SlcanOptions& options) {
  SlcanBridgeSettings settings;
  settings.setup = static_cast<uint32_t>(ParseNumber(options.setup, 0xFFFFFFFF, "--setup"));
  settings.idMode = static_cast<uint8_t>(ParseNumber(options.idMode, 0xFF, "--id-mode"));
  settings.timestamps = options.timestamps;
  settings.table = ReadSetupTable(options);
  struct stat existing {};
  if (!options.link.empty() && lstat(options.link.c_str(), &existing) == 0) {
    Fail("--link " + options.link + " exists: remove it or choose another path");
  }

  settings.serial = ChooseAdapter(context.globals);
  settings.identity.serial = SerialAnswer(settings.serial);
  settings.identity.version = VersionAnswer(settings.serial);
  OpenAdapter open(settings.serial);
  PseudoTerminal terminal;
  SlcanStopSignals signals;  // from here on a signal ends the bridge, so the link goes again
  Link link(options.link, terminal.Path());
  context.io.out << terminal.Path() << std::endl;
  context.io.err << "qlcan: adapter " << settings.serial << " on " << terminal.Path()
                 << (options.link.empty() ? "" : " (" + options.link + ")")
                 << "; Ctrl-C ends\n"
                 << std::flush;

  SlcanBridgeResult result = RunSlcanBridge(terminal, settings, signals, context.io.err);
  if (result.framesDropped > 0) {
    context.io.err << "qlcan: " << result.framesDropped
                   << " received frames dropped: the terminal's reader did not keep up\n";
  }
  if (result.repliesDropped > 0) {
    context.io.err << "qlcan: " << result.repliesDropped
                   << " answers dropped: the terminal's reader did not keep up\n";
  }
  if (result.libraryDropped > 0) {
    context.io.err << "qlcan: the library dropped " << result.libraryDropped
                   << " frames, they arrived faster than they were taken (" << result.libraryReceived
                   << " received, " << result.libraryDropped << " dropped)\n";
  }
  if (result.unplugged) {
    Fail("adapter " + settings.serial + " stopped answering (unplugged?): check the cable");
  }
}

}  // namespace

void AddSlcanCommand(CLI::App& app, Context& context) {
  auto options = std::make_shared<SlcanOptions>();
  CLI::App* command = app.add_subcommand(
      "slcan", "serve the adapter as a serial-line CAN (SLCAN) device on a pseudo-terminal");
  command->footer(
      "The bit-rate commands S0..S9 and sXXYY are accepted while the channel is closed. A\n"
      "command listed in --bitrate-table or --setup-for sets up the CAN side with that entry's\n"
      "value at the next O; any other keeps --setup. L opens as O does: the adapter has no\n"
      "listen-only mode.");
  command->add_option("--link", options->link, "also make PATH a symbolic link to the terminal")
      ->type_name("PATH");
  command
      ->add_option("--setup", options->setup,
                   "set-up value of the CAN side, passed to the firmware (default 0)")
      ->type_name("VALUE");
  command
      ->add_option("--id-mode", options->idMode,
                   "identifier mode: 1 marks every identifier extended (default 0)")
      ->type_name("N");
  command->add_flag("--timestamps", options->timestamps,
                    "start with time stamps on received frames (as after Z1)");
  command
      ->add_option("--bitrate-table", options->tableFile,
                   "set-up values for bit-rate commands, one S6=VALUE or s031C=VALUE a line")
      ->type_name("FILE");
  command
      ->add_option("--setup-for", options->setupFor,
                   "set-up value for one bit-rate command, S6=VALUE (repeatable)")
      ->type_name("CMD=VALUE");
  command->callback([&context, options] { RunSlcan(context, *options); });
}

}  // namespace qlcli
