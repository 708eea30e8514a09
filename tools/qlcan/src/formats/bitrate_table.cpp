/*
 * Turns the text of a bit-rate table into entries, and single rates such as 500k into bits per
 * second. ParseBitrateTable cuts the content into lines, drops comments and outer blanks, and
 * hands the left side of '=' to ParseBitrate, which also works alone. The first line it refuses
 * ends the parse with a message in `why`, so a caller gets the whole table or nothing.
 */
#include "bitrate_table.h"

#include "numbers.h"

namespace qlcli {
namespace {

std::string_view Trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") + 1 - first);
}

}  // namespace

std::optional<uint32_t> ParseBitrate(std::string_view text) {
  uint64_t scale = 1;
  if (!text.empty() && text.back() == 'k') {
    scale = 1000;
    text.remove_suffix(1);
  } else if (!text.empty() && text.back() == 'M') {
    scale = 1000000;
    text.remove_suffix(1);
  }
  // Decimal digits only: "0x" and fractions ("83.333k") are no bit rate.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<uint64_t> value = ParseUnsigned(text, kMaxBitrate);
  // The product is taken in 64 bits and compared before it is narrowed: 20M passes, 21M is
  // refused.
  if (!value || *value * scale > kMaxBitrate || *value == 0) return std::nullopt;
  return static_cast<uint32_t>(*value * scale);
}

std::optional<std::vector<BitrateEntry>> ParseBitrateTable(std::string_view content,
                                                           std::string_view fileName,
                                                           std::string* why) {
  std::vector<BitrateEntry> entries;
  std::size_t number = 0;
  for (std::size_t pos = 0; pos < content.size();) {
    std::size_t newline = content.find('\n', pos);
    std::string_view line = content.substr(
        pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    pos = newline == std::string_view::npos ? content.size() : newline + 1;
    // Blank and comment lines count too, so the numbers in messages match those an editor shows.
    ++number;
    // The comment is cut off before '=' is looked for, so an '=' behind '#' counts for nothing.
    std::string_view entry = Trimmed(line.substr(0, line.find('#')));
    if (entry.empty()) continue;
    auto refuse = [&](const std::string& reason) {
      why->assign(fileName).append(":").append(std::to_string(number));
      why->append(": expected `RATE = VALUE`").append(reason);
      return std::nullopt;
    };
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return refuse("");
    std::optional<uint32_t> bitrate = ParseBitrate(Trimmed(entry.substr(0, equals)));
    if (!bitrate) {
      return refuse(": RATE is 1 to " + std::to_string(kMaxBitrate) +
                    " bits per second in decimal, optionally with k or M (500000, 500k, 1M)");
    }
    std::optional<uint64_t> setup = ParseUnsigned(Trimmed(entry.substr(equals + 1)), 0xFFFFFFFF);
    if (!setup) return refuse(": VALUE is 0 to 0xFFFFFFFF, decimal or hex with 0x");
    // Rates are compared in bits per second, so 500k and 500000 clash.
    for (const BitrateEntry& earlier : entries) {
      if (earlier.bitrate == *bitrate) {
        why->assign(fileName).append(":").append(std::to_string(number));
        why->append(": bit rate ").append(std::to_string(*bitrate));
        why->append(" has an entry on line ").append(std::to_string(earlier.line));
        why->append(" already; keep one of lines ").append(std::to_string(earlier.line));
        why->append(" and ").append(std::to_string(number));
        return std::nullopt;
      }
    }
    entries.push_back({*bitrate, static_cast<uint32_t>(*setup), number});
  }
  return entries;
}

}  // namespace qlcli
