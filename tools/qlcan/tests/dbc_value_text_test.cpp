// A decoded value appended as text reads the same as FormatValue gives it, whichever of its
// paths (whole numbers, shortest digits, 15 digits) it takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "dbc.h"

namespace qlcli::dbc {
namespace {

// Compares two ways of turning a double into text over one list: hand-picked edge values first,
// then 20000 generated ones. FormatValue is the reference, so a wrong digit that both share would
// pass here. The generator has a fixed start, so a failing value comes back on the next run.
TEST(DbcValueText, AppendedValuesAreFormatValuesText) {
  Signal signal;
  signal.type = ValueType::kInteger;
  signal.length = 16;
  std::vector<double> values = {0.0,
                                -0.0,
                                1,
                                -1,
                                250.55,
                                3419.875,
                                0.1 + 0.2,
                                1e-4,
                                9.99e-5,
                                1e15,
                                1e15 - 1,
                                -1e15 + 1,
                                123456789012345.6,
                                0.30000000000000004,
                                1.0 / 3,
                                2.0 / 3 * 1e10,
                                5e-324,
                                1.7976931348623157e308,
                                std::numeric_limits<double>::infinity(),
                                21.6,
                                -58,
                                4e14 + 0.5};
  // And values of every size, from a fixed generator.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // An xorshift step: the state must not start at zero, or it would stay zero.
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The exponent runs from -20 to 19.
    double scale = std::pow(10.0, static_cast<int>(state % 40) - 20);
    // The whole number lies in -1000000 to 1000000. Odd rounds scale it by a power of ten; even
    // rounds take eighths, which a double holds exactly: 3 gives 0.375.
    double value = static_cast<double>(static_cast<int64_t>(state >> 11) % 2000001 - 1000000) *
                   (i % 2 ? scale : 1.0 / 8);
    values.push_back(value);
  }
  for (double value : values) {
    DecodedSignal decoded;
    decoded.signal = &signal;
    decoded.physical = value;
    // The text already there must survive the append.
    std::string text = "x:";
    AppendValueText(text, decoded);
    std::string expected = "x:";
    expected += FormatValue(value);
    EXPECT_EQ(text, expected) << value;
  }
}

}  // namespace
}  // namespace qlcli::dbc
