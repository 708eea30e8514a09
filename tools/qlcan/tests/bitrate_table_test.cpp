// The number parser of options and tables, and the bit-rate table's text.
#include "bitrate_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "numbers.h"

namespace qlcli {
namespace {

// The second argument is the highest number accepted, itself included: with 10, "10" parses and
// "11" does not. Out-of-range text gives an empty optional, not a clamped or wrapped number, and a
// sign, a space or a trailing letter fails the whole text.
TEST(Numbers, DecimalOrHexWithPrefixTheWholeTextAndNoMore) {
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"10", 10, 10},
      {"11", 10, std::nullopt},
      {"0x1F", 0xFF, 0x1F},
      {"0X1f", 0xFF, 0x1F},
      {"0xFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF},
      {"0x100000000", 0xFFFFFFFF, std::nullopt},
      {"4294967296", 0xFFFFFFFF, std::nullopt},
      {"18446744073709551616", UINT64_MAX, std::nullopt},  // beyond 64 bits
      {"010", 100, 10},                                    // decimal, not octal
      {"", 10, std::nullopt},
      {"0x", 10, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"+1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1k", 10000, std::nullopt},
      {"0x-1", UINT64_MAX, std::nullopt},
      {"0x0x1", UINT64_MAX, std::nullopt},
      {"1F", 0xFF, std::nullopt},  // hex needs its prefix
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUnsigned(c.text, c.max), c.value) << c.text;
  // ParseHexDigits takes bare digits without a prefix, and its second argument limits their count,
  // not their value: "1fFf" fills the limit of 4, "12345" exceeds it, and "0x12" fails at the x
  // although 8 digits would be allowed.
  EXPECT_EQ(ParseHexDigits("1fFf", 4), 0x1FFFu);
  EXPECT_EQ(ParseHexDigits("12345", 4), std::nullopt);
  EXPECT_EQ(ParseHexDigits("0x12", 8), std::nullopt);
  EXPECT_EQ(ParseHexDigits("", 8), std::nullopt);
}

// The suffix multiplies, k by 1000 and M by 1000000, and its case matters. The range is checked
// after that: 20M is the top rate, 21M and 20000001 are over it, and 0k is as empty as 0.
TEST(Bitrates, RatesInBitsPerSecondWithKOrM) {
  struct Case {
    const char* text;
    std::optional<uint32_t> rate;
  };
  const Case cases[] = {
      {"500000", 500000}, {"500k", 500000}, {"1M", 1000000}, {"83333", 83333},
      {"20M", 20000000},  {"1", 1},         {"83.333k", {}}, {"1.5M", {}},
      {"0", {}},          {"0k", {}},       {"21M", {}},     {"20000001", {}},
      {"500K", {}},       {"1m", {}},       {"k", {}},       {"0x1F4", {}},
      {"500 k", {}},      {"", {}},         {"-500k", {}},   {"99999999999999999999k", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBitrate(c.text), c.rate) << c.text;
}

TEST(Bitrates, TableLinesCommentsAndBlankLines) {
  std::string why;
  std::optional<std::vector<BitrateEntry>> entries = ParseBitrateTable(
      "# the bench\n\n500k = 0x1C\n  125000=7   # trailing comment\r\n\t1M\t=\t0xFFFFFFFF\n"
      "   # indented comment\n250k= 4294967295",
      "t", &why);
  ASSERT_TRUE(entries) << why;
  ASSERT_EQ(entries->size(), 4u);
  const BitrateEntry expected[] = {
      {500000, 0x1C, 3}, {125000, 7, 4}, {1000000, 0xFFFFFFFF, 5}, {250000, 0xFFFFFFFF, 7}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*entries)[i].bitrate, expected[i].bitrate) << i;
    EXPECT_EQ((*entries)[i].setup, expected[i].setup) << i;
    EXPECT_EQ((*entries)[i].line, expected[i].line) << i;
  }
  EXPECT_TRUE(ParseBitrateTable("", "t", &why)->empty());
}

TEST(Bitrates, EveryOtherLineIsAnErrorNamingFileAndLine) {
  struct Case {
    const char* content;
    const char* why;
  };
  // The message tells how far a line parsed: without "=" it gives only the form, otherwise the
  // side that failed. "500k = 1 = 2" splits at the first "=", so VALUE is at fault. Duplicates are
  // found by rate, not spelling: 1M and 1000k collide.
  const Case cases[] = {
      {"500k = 1\nnonsense\n", "bench:2: expected `RATE = VALUE`"},
      {"500k\n", "bench:1: expected `RATE = VALUE`"},
      {"= 1\n", "bench:1: expected `RATE = VALUE`: RATE is 1 to 20000000 bits per second"},
      {"83.333k = 1\n", "bench:1: expected `RATE = VALUE`: RATE is"},
      {"500k =\n", "bench:1: expected `RATE = VALUE`: VALUE is 0 to 0xFFFFFFFF"},
      {"500k = 1 2\n", "bench:1: expected `RATE = VALUE`: VALUE is"},
      {"500k = 0x100000000\n", "bench:1: expected `RATE = VALUE`: VALUE is"},
      {"500k = -1\n", "bench:1: expected `RATE = VALUE`: VALUE is"},
      {"500k = 1 = 2\n", "bench:1: expected `RATE = VALUE`: VALUE is"},
      {"\n1M = 1\n\n# x\n1000k = 2\n",
       "bench:5: bit rate 1000000 has an entry on line 2 already; keep one of lines 2 and 5"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(ParseBitrateTable(c.content, "bench", &why)) << c.content;
    // rfind from position 0 is a prefix test, so a row may give just the start of a long message.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.content << " -> " << why;
  }
}

}  // namespace
}  // namespace qlcli
