// The bit-rate table in use.
//
// Tables are read from, in this order: the file $QLCAN_BITRATES names (when set; a set but
// unreadable file is an error), ${XDG_CONFIG_HOME:-$HOME/.config}/qlcan/bitrates and
// /etc/qlcan/bitrates. Missing files are skipped; a rate takes its value from the first file that
// has it.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bitrate_table.h"

namespace qlcli {

struct BitrateSource {
  enum class State { kUnset, kAbsent, kRead };
  std::string origin;  // "$QLCAN_BITRATES", "the user's table", "the system's table"
  std::string path;    // empty when unset
  State state = State::kUnset;
};

struct BitrateTableInUse {
  struct Entry {
    uint32_t setup = 0;
    std::size_t source = 0;  // index into sources
    std::size_t line = 0;
  };
  std::vector<BitrateSource> sources;
  std::map<uint32_t, Entry> entries;  // by bit rate

  // The entry for `bitrate`, or nothing.
  const Entry* Find(uint32_t bitrate) const;
  // The one message for a rate without an entry: the files searched, how each fared, and how to
  // add the entry.
  std::string MissingText(uint32_t bitrate) const;
};

// Reads the tables; fails the command naming the file and line of an error.
BitrateTableInUse LoadBitrateTable();

// The set-up value for `bitrate`; fails with the table's MissingText when none has it.
uint32_t SetupForBitrate(uint32_t bitrate);

}  // namespace qlcli
