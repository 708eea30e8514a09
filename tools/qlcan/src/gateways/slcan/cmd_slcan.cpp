// slcan: the adapter as a serial-line CAN device on a pseudo-terminal, or on a TCP stream.
#include <qlcan.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "commands.h"
#include "setup_options.h"
#include "slcan_bridge.h"

namespace qlcli {
namespace {

struct SlcanOptions {
  CanSetupOptions setup;
  std::string link;
  std::string listen;
  bool timestamps = false;
  std::string tableFile;
  std::vector<std::string> setupFor;
};

// The set-up values of the bit-rate commands: S0 to S8 by their standard rates from the bit-rate
// table, overridden by the commands of a --bitrate-table file, those by --setup-for.
SlcanSetupTable ReadSetupTable(const SlcanOptions& options, const BitrateTableInUse& rates) {
  SlcanSetupTable table;
  for (std::size_t n = 0; n < std::size(kSlcanStandardBitrates); ++n) {
    if (const BitrateTableInUse::Entry* entry = rates.Find(kSlcanStandardBitrates[n])) {
      table["S" + std::to_string(n)] = entry->setup;
    }
  }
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
        UsageFail("bit-rate table " + options.tableFile + " line " + std::to_string(number) + ": " +
                  why);
      }
    }
  }
  for (const std::string& entry : options.setupFor) {
    if (!AddSlcanSetupEntry(entry, table, &why)) UsageFail("--setup-for: " + why);
  }
  return table;
}

// The note for a bit-rate command without a set-up value: for S0 to S8 the bit-rate table's
// message for their rate.
SlcanMissingSetup MissingSetupNote(const BitrateTableInUse& rates) {
  return [rates](const std::string& key) {
    if (key.size() == 2 && key[0] == 'S' && key[1] >= '0' && key[1] <= '8') {
      return rates.MissingText(kSlcanStandardBitrates[key[1] - '0']) +
             ", or give one with --setup-for " + key + "=VALUE";
    }
    return "no set-up value for " + key + "; give one with --setup-for " + key + "=VALUE";
  };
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
  BitrateTableInUse rates = LoadBitrateTable();
  settings.setup = options.setup.ResolveSetup();
  settings.idMode = options.setup.idMode;
  settings.timestamps = options.timestamps;
  settings.table = ReadSetupTable(options, rates);
  settings.missing = MissingSetupNote(rates);
  settings.chosen =
      options.setup.Given() ? SlcanDefaultSetup::kChosen : SlcanDefaultSetup::kUnchosen;
  struct stat existing {};
  if (!options.link.empty() && lstat(options.link.c_str(), &existing) == 0) {
    Fail("--link " + options.link + " exists: remove it or choose another path");
  }

  settings.serial = ChooseAdapter(context.globals);
  settings.identity.serial = SerialAnswer(settings.serial);
  // The terminal and its link come first: asking the version and opening the adapter are two
  // opens of the library, each with its sleeps (some 600 ms). A client that opens the link
  // meanwhile (slcand started right after this command) finds it, and what it writes is
  // answered once the bridge runs. The path on standard output says the bridge is ready.
  std::unique_ptr<SerialLine> line;
  if (options.listen.empty()) {
    line = std::make_unique<PseudoTerminal>();
  } else {
    line = std::make_unique<TcpSerialLine>(
        ParseListenAddress(options.listen, "--listen", "127.0.0.1:28000"));
  }
  SlcanStopSignals signals;  // from here on a signal ends the bridge, so the link goes again
  Link link(options.link, line->Path());
  settings.identity.version = VersionAnswer(settings.serial);
  OpenAdapter open(settings.serial);
  context.io.out << line->Path() << std::endl;
  context.io.err << "qlcan: adapter " << settings.serial << " on " << line->Path()
                 << (options.link.empty() ? "" : " (" + options.link + ")") << "; Ctrl-C ends\n"
                 << std::flush;

  SlcanBridgeResult result = RunSlcanBridge(*line, settings, signals, context.io.err);
  if (result.framesDropped > 0) {
    context.io.err << "qlcan: " << result.framesDropped
                   << " received frames dropped: the line's reader did not keep up\n";
  }
  if (result.repliesDropped > 0) {
    context.io.err << "qlcan: " << result.repliesDropped
                   << " answers dropped: the line's reader did not keep up\n";
  }
  if (result.libraryDropped > 0) {
    context.io.err << "qlcan: the library dropped " << result.libraryDropped
                   << " frames, they arrived faster than they were taken ("
                   << result.libraryReceived << " received, " << result.libraryDropped
                   << " dropped)\n";
  }
  if (result.unplugged) {
    Fail("adapter " + settings.serial + " stopped answering (unplugged?): check the cable");
  }
}

}  // namespace

void AddSlcanCommand(CLI::App& app, Context& context) {
  auto options = std::make_shared<SlcanOptions>();
  CLI::App* command = app.add_subcommand(
      "slcan", "serve the adapter as a serial-line CAN (SLCAN) device on a pseudo-terminal or TCP");
  command->footer(
      "The bit-rate commands S0..S9 and sXXYY are taken while the channel is closed, and set\n"
      "up the CAN side at the next O with their set-up value: S0..S8 (10k 20k 50k 100k 125k\n"
      "250k 500k 800k 1M) from the bit-rate table ('qlcan bitrates'), any command from\n"
      "--bitrate-table or --setup-for, which take precedence. A command without a value is\n"
      "refused (BEL) with a note on standard error, and so is every O and L after it until a\n"
      "bit-rate command with a value comes; with --setup or --bitrate the next O keeps the\n"
      "value before it instead. L opens as O does: the adapter has no listen-only mode.");
  CLI::Option* link =
      command->add_option("--link", options->link, "also make PATH a symbolic link to the terminal")
          ->type_name("PATH");
  command
      ->add_option("--listen", options->listen,
                   "serve the line as a TCP stream on ADDRESS:PORT instead of a terminal, one "
                   "client at a time (pyserial's and python-can's socket://ADDRESS:PORT)")
      ->type_name("ADDRESS:PORT")
      ->excludes(link);
  AddCanSetupOptions(command, options->setup);
  command->add_flag("--timestamps", options->timestamps,
                    "start with time stamps on received frames (as after Z1)");
  command
      ->add_option("--bitrate-table", options->tableFile,
                   "set-up values for bit-rate commands, one S6=VALUE or s031C=VALUE a line, "
                   "before the bit-rate table's")
      ->type_name("FILE");
  command
      ->add_option("--setup-for", options->setupFor,
                   "set-up value for one bit-rate command, S6=VALUE (repeatable)")
      ->type_name("CMD=VALUE");
  command->callback([&context, options] { RunSlcan(context, *options); });
}

}  // namespace qlcli
