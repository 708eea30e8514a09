/*
 * Turns a filter list into IdFilter records and tests received frames against them. ParseFilters
 * works item by item and appends as it goes, so filters read before a refused item stay in the
 * vector. Passes then compares the frame's identifier word with the filters in order and stops at
 * the first that lets it through.
 */
#include "filter.h"

#include "numbers.h"

namespace qlcli {
namespace {

constexpr uint32_t kEffFlag = 0x80000000u;

// 1 to 8 hex digits.
std::optional<uint32_t> Hex(std::string_view digits) {
  std::optional<uint64_t> value = ParseHexDigits(digits, 8);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace

bool ParseFilters(std::string_view text, std::vector<IdFilter>* filters, std::string* why) {
  std::size_t pos = 0;
  for (std::size_t number = 1;; ++number) {
    std::size_t comma = text.find(',', pos);
    std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) {
      // "123:7FF," or ",123:7FF": a comma too many, named with the whole list.
      why->assign(1, '\'').append(text).append("': filter ").append(std::to_string(number));
      why->append(" of the list is empty; filters are separated by single commas");
      return false;
    }
    auto refuse = [&](const char* reason) {
      *why = std::string("'").append(item).append("': ").append(reason);
      return false;
    };
    IdFilter filter;
    if (!item.empty() && item.front() == '#') {
      std::optional<uint32_t> mask = Hex(item.substr(1));
      if (!mask) return refuse("an error filter is #MASK, up to 8 hex digits");
      filter.errorFrames = true;
      filter.mask = *mask;
    } else {
      std::size_t sep = item.find_first_of(":~");
      if (sep == std::string_view::npos) {
        return refuse("a filter is ID:MASK or ID~MASK in hex, such as 123:7FF");
      }
      std::string_view idText = item.substr(0, sep);
      std::string_view maskText = item.substr(sep + 1);
      std::optional<uint32_t> id = Hex(idText);
      std::optional<uint32_t> mask = Hex(maskText);
      if (!id || !mask) return refuse("the identifier and the mask are 1 to 8 hex digits each");
      filter.inverted = item[sep] == '~';
      filter.id = *id;
      filter.mask = *mask;
      // The digit count, not the value, makes an identifier extended: 00000123:7FF gives id
      // 80000123 but leaves bit 31 out of the mask, so standard 123 passes too, while
      // 00000123:1FFFFFFF gives mask 9FFFFFFF and takes extended frames only.
      if (idText.size() == 8) {
        filter.id |= kEffFlag;
        if (maskText.size() == 8) filter.mask |= kEffFlag;
      }
    }
    filters->push_back(filter);
    if (comma == std::string_view::npos) return true;
    // After a trailing comma `pos` equals the text's length, so the next item comes out empty and
    // is refused.
    pos = comma + 1;
  }
}

bool Passes(const std::vector<IdFilter>& filters, const CanFrame& frame) {
  if (filters.empty()) return true;
  uint32_t word = frame.extended ? frame.id | kEffFlag : frame.id;
  for (const IdFilter& filter : filters) {
    // Skipped filters still make the list non-empty, so a list of error filters alone passes no
    // frame.
    if (filter.errorFrames) continue;
    bool same = (word & filter.mask) == (filter.id & filter.mask);
    // For 100~7F0, identifier 105 gives 100, the same, and is held back; 123 gives 120 and passes.
    if (same != filter.inverted) return true;
  }
  return false;
}

}  // namespace qlcli
