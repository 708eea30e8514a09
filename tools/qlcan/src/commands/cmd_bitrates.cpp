// bitrates: the table behind --bitrate, with the files it came from.
#include "bitrates.h"
#include "commands.h"
#include "options.h"

namespace qlcli {
namespace {

// The switch has no default, so a compiler can warn when a new state is added without a word here;
// the return after it only serves a value outside the enumerators.
const char* StateName(BitrateSource::State state) {
  switch (state) {
    case BitrateSource::State::kUnset:
      return "not set";
    case BitrateSource::State::kAbsent:
      return "absent";
    case BitrateSource::State::kRead:
      return "read";
  }
  return "";
}

// The text form is a table itself: each entry a line with its origin as a comment, so that the
// output can be saved as a table of its own.
void RunBitrates(Context& context) {
  // Each entry holds the index of its source in table.sources, so both output forms look the file
  // name up there.
  BitrateTableInUse table = LoadBitrateTable();
  if (context.globals.json) {
    Json sources = Json::array();
    for (const BitrateSource& source : table.sources) {
      // A source without a path gives a JSON null, not an empty string, so a reader can tell that
      // there is no file to look at.
      sources.push_back({{"origin", source.origin},
                         {"path", source.path.empty() ? Json() : Json(source.path)},
                         {"state", StateName(source.state)}});
    }
    Json entries = Json::array();
    for (const auto& [bitrate, entry] : table.entries) {
      entries.push_back({{"bitrate", bitrate},
                         {"setup", entry.setup},
                         {"file", table.sources[entry.source].path},
                         {"line", entry.line}});
    }
    context.io.out << JsonText({{"sources", sources}, {"entries", entries}}) << "\n";
    return;
  }
  // Sources that are unset or absent are listed too, which shows where a table could be put. The
  // path is left out when it equals the origin, so it does not appear twice on a line.
  for (const BitrateSource& source : table.sources) {
    context.io.out << "# " << source.origin;
    if (!source.path.empty() && source.path != source.origin) context.io.out << " " << source.path;
    context.io.out << ": " << StateName(source.state) << "\n";
  }
  if (table.entries.empty()) {
    context.io.out << "# no entries: add lines such as \"500k = 0x...\" with the adapter "
                      "firmware's set-up value for that rate to one of these files\n";
  }
  for (const auto& [bitrate, entry] : table.entries) {
    context.io.out << bitrate << " = " << Hex32(entry.setup) << "  # "
                   << table.sources[entry.source].path << ":" << entry.line << "\n";
  }
}

}  // namespace

void AddBitratesCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand(
      "bitrates", "print the bit-rate table in use (--bitrate's set-up values) and their files");
  command->footer(
      "Tables are read from $QLCAN_BITRATES, ${XDG_CONFIG_HOME:-$HOME/.config}/qlcan/bitrates\n"
      "and /etc/qlcan/bitrates, in this order; a rate takes its value from the first that has\n"
      "it. One entry a line: RATE = VALUE, RATE in bits per second (500000, 500k, 1M), VALUE\n"
      "the adapter firmware's 32-bit set-up value (decimal or 0x hex); # starts a comment.");
  // Holds the context by reference: RunCli declares it before the app, so it outlives this
  // callback.
  command->callback([&context] { RunBitrates(context); });
}

}  // namespace qlcli
