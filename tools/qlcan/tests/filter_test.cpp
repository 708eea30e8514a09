/*
 * Checks identifier filters written as text, from parsing to the verdict on a frame. An accepted
 * text goes through ParseFilters into a vector, which Passes then applies to a frame that has just
 * an identifier and the extended flag set. A refused text must give false and a message in the
 * string passed for it.
 */
#include "filter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qlcli {
namespace {

CanFrame Frame(uint32_t id, bool extended) {
  CanFrame frame;
  frame.id = id;
  frame.extended = extended;
  return frame;
}

TEST(Filters, MatchAsCandumpDoes) {
  // A plain filter compares identifier and value under the mask: 0x1FF & 0x700 is 0x100, so
  // 100:700 passes it, while 0x200 & 0x700 is 0x200 and fails. With ~ the verdict is turned round.
  // For abc:fff the frame has 0xABC & 0x7FF = 0x2BC, which differs from 0xABC under the mask.
  const struct {
    const char* filters;
    uint32_t id;
    bool extended;
    bool passes;
  } cases[] = {
      {"123:7FF", 0x123, false, true},
      {"123:7FF", 0x124, false, false},
      {"123:7FF", 0x123, true, true},  // the mask leaves the extended bit out
      {"123:C00007FF", 0x123, true, false},
      {"123:C00007FF", 0x123, false, true},
      {"100:700", 0x1FF, false, true},
      {"100:700", 0x200, false, false},
      {"100~7F0", 0x10F, false, false},
      {"100~7F0", 0x110, false, true},
      {"0:0", 0x7FF, false, true},
      {"1F334455:1FFFFFFF", 0x1F334455, true, true},
      {"00000123:1FFFFFFF", 0x123, false, false},  // 8 digits each: an extended identifier
      {"00000123:1FFFFFFF", 0x123, true, true},
      {"00000123:7FF", 0x123, false, true},  // 8-digit identifier, short mask: bit 31 not compared
      {"1F334455~1FFFFFFF", 0x1F334455, true, false},
      {"1F334455~1FFFFFFF", 0x123, false, true},
      {"123:7FF,456:7FF", 0x456, false, true},  // joined as OR
      {"123:7FF,456:7FF", 0x789, false, false},
      {"123~7FF,124~7FF", 0x123, false, true},  // each inverted filter passes the other
      {"#000000FF", 0x123, false, false},       // error frames only: the adapter has none
      {"#FFFFFFFF,123:7FF", 0x123, false, true},
      {"abc:fff", 0xABC & 0x7FF, false, false},
      {"7ff:7ff", 0x7FF, false, true},
  };
  for (const auto& c : cases) {
    std::vector<IdFilter> filters;
    std::string why;
    ASSERT_TRUE(ParseFilters(c.filters, &filters, &why)) << c.filters << ": " << why;
    EXPECT_EQ(Passes(filters, Frame(c.id, c.extended)), c.passes)
        << c.filters << " with " << std::hex << c.id << (c.extended ? " extended" : "");
  }
  // No filter lets the frame through, yet the lone error filter above blocks it. Dropping error
  // filters while parsing must not make such a list look like no filter.
  EXPECT_TRUE(Passes({}, Frame(0x123, false)));
}

TEST(Filters, RefuseWhatIsNoFilter) {
  // The empty text is refused too, although Passes accepts an empty vector.
  for (const char* bad : {"", "123", "123:", ":7FF", "123:7FFG", "123:7FF,", "123=7FF",
                          "123456789:7FF", "#", "#XYZ", "123:7FF,,456:7FF"}) {
    std::vector<IdFilter> filters;
    std::string why;
    EXPECT_FALSE(ParseFilters(bad, &filters, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
  // An empty filter of a list is named by its place in the whole list.
  for (const auto& [list, message] : std::initializer_list<std::pair<const char*, const char*>>{
           {"123:7FF,", "'123:7FF,': filter 2 of the list is empty"},
           {",123:7FF", "',123:7FF': filter 1 of the list is empty"},
           {"123:7FF,,456:7FF", "'123:7FF,,456:7FF': filter 2 of the list is empty"}}) {
    std::vector<IdFilter> filters;
    std::string why;
    EXPECT_FALSE(ParseFilters(list, &filters, &why));
    // rfind with position 0 matches at the start only, so more text may follow the message.
    EXPECT_EQ(why.rfind(message, 0), 0u) << why;
  }
}

}  // namespace
}  // namespace qlcli
