/*
 * Merges up to three bit-rate files into one table and looks up the adapter's set-up value for a
 * rate. LoadBitrateTable first lists the places to search, in order of precedence, then reads them
 * in that order and records how each fared. Entries keep the index of their source, and
 * MissingText uses the recorded states to explain a failed lookup. The order of `sources`
 * therefore carries meaning: index 0 must remain the environment variable.
 */
#include "bitrates.h"

#include <cstdlib>

#include "common.h"
#include "escape_text.h"

namespace qlcli {
namespace {

// A table has a few dozen lines; a file far beyond that is no table.
constexpr std::size_t kMaxTableBytes = 1 << 20;

// The content of the table file at `path`, or nothing when it does not exist (and `mustExist`
// is false). Fails for a file that exists but cannot be read.
std::optional<std::string> ReadTableFile(const std::string& path, const std::string& what,
                                         bool mustExist) {
  std::string name = "bit-rate table " + what;
  if (mustExist) return ReadBoundedFile(path, kMaxTableBytes, name, "; is it a table?");
  return ReadBoundedFileIfPresent(path, kMaxTableBytes, name, "; is it a table?");
}

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

// The pointer refers into `entries`, so it is good only while this table lives and the entry stays
// in it.
const BitrateTableInUse::Entry* BitrateTableInUse::Find(uint32_t bitrate) const {
  auto entry = entries.find(bitrate);
  return entry == entries.end() ? nullptr : &entry->second;
}

// Meant for a rate that Find did not give: a source that was read is reported as "(no entry)"
// without looking again.
std::string BitrateTableInUse::MissingText(uint32_t bitrate) const {
  std::string rate = std::to_string(bitrate);
  std::string searched;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const BitrateSource& source = sources[i];
    // The variable is named with its value; a file by its path, once there is one.
    std::string item;
    if (i == 0) {
      item = source.origin + (source.path.empty() ? "" : "=" + source.path);
    } else {
      item = source.path.empty() ? source.origin : source.path;
    }
    switch (source.state) {
      case BitrateSource::State::kUnset:
        item += " (not set)";
        break;
      case BitrateSource::State::kAbsent:
        item += " (absent)";
        break;
      case BitrateSource::State::kRead:
        item += " (no entry)";
        break;
    }
    searched += (searched.empty() ? "" : ", ") + item;
  }
  return "no CAN set-up value for bit rate " + rate + ": none of " + searched +
         " has it; add a line \"" + rate +
         " = 0x...\" with the adapter firmware's set-up value for that rate to one of them";
}

BitrateTableInUse LoadBitrateTable() {
  BitrateTableInUse table;
  std::string named = Environment("QLCAN_BITRATES");
  // kAbsent is only the starting state, raised to kRead once the file is read. For this source it
  // does not outlast loading, because a missing file fails there.
  table.sources.push_back(
      {"$QLCAN_BITRATES", named,
       named.empty() ? BitrateSource::State::kUnset : BitrateSource::State::kAbsent});
  // ${XDG_CONFIG_HOME:-$HOME/.config}, as the Python binding reads it too.
  std::string config = Environment("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = Environment("HOME");
    config = home.empty() ? "" : home + "/.config";
  }
  table.sources.push_back(
      {"$HOME/.config/qlcan/bitrates", config.empty() ? "" : config + "/qlcan/bitrates",
       config.empty() ? BitrateSource::State::kUnset : BitrateSource::State::kAbsent});
  table.sources.push_back(
      {"/etc/qlcan/bitrates", "/etc/qlcan/bitrates", BitrateSource::State::kAbsent});

  for (std::size_t i = 0; i < table.sources.size(); ++i) {
    BitrateSource& source = table.sources[i];
    // An empty path marks a source whose variables are unset; it stays kUnset.
    if (source.path.empty()) continue;
    bool fromEnvironment = i == 0;
    std::string what = fromEnvironment ? "$QLCAN_BITRATES=" + source.path : source.path;
    std::optional<std::string> content = ReadTableFile(source.path, what, fromEnvironment);
    if (!content) continue;
    source.state = BitrateSource::State::kRead;
    std::string why;
    std::optional<std::vector<BitrateEntry>> entries =
        ParseBitrateTable(*content, source.path, &why);
    if (!entries) Fail(EscapeText(why));
    for (const BitrateEntry& entry : *entries) {
      // emplace leaves an existing key alone, which gives earlier files precedence: if sources 0
      // and 2 both list 500000, the value, source and line of source 0 stay.
      table.entries.emplace(entry.bitrate, BitrateTableInUse::Entry{entry.setup, i, entry.line});
    }
  }
  return table;
}

uint32_t SetupForBitrate(uint32_t bitrate) {
  BitrateTableInUse table = LoadBitrateTable();
  const BitrateTableInUse::Entry* entry = table.Find(bitrate);
  if (!entry) Fail(table.MissingText(bitrate));
  // The value is copied out here, before the local table that `entry` points into is destroyed.
  return entry->setup;
}

}  // namespace qlcli
