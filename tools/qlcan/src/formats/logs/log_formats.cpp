/*
 * Keeps the table of log formats and looks entries up by name, by path or by the first bytes of
 * the data. Lookups walk the table in order and return pointers or references into it.
 */
#include "log_formats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace qlcli::logs {
namespace {

// candump must stay first: GuessFormat returns the front entry when nothing matches.
const std::array kFormats = {CandumpLogFormat(), CandumpDeltaFormat(), PcapFormat(),
                             AscFormat(),        BlfFormat(),          TrcFormat()};

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  // Refusing an empty ending keeps formats without an extension from matching every path.
  if (end.empty() || text.size() < end.size()) return false;
  return std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

}  // namespace

std::span<const FormatInfo> AllFormats() {
  return kFormats;
}

const FormatInfo* FormatByName(std::string_view name) {
  for (const FormatInfo& format : kFormats) {
    if (format.name == name) return &format;
  }
  return nullptr;
}

PathFormat FormatOfPath(std::string_view path) {
  PathFormat found;
  if (EndsWithNoCase(path, ".gz")) {
    path.remove_suffix(3);
    found.gzip = true;
  }
  for (const FormatInfo& format : kFormats) {
    // For x.log.gz the text format .log matches; binary formats are passed over under .gz.
    if (EndsWithNoCase(path, format.extension) && (!found.gzip || format.text)) {
      found.format = &format;
      return found;
    }
  }
  return {};
}

const FormatInfo& GuessFormat(std::string_view head) {
  for (const FormatInfo& format : kFormats) {
    if (format.sniff != nullptr && format.reader != nullptr && format.sniff(head)) return format;
  }
  return kFormats.front();
}

}  // namespace qlcli::logs
