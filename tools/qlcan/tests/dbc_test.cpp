// The DBC module alone: what it reads, what it refuses and why, and encode/decode round trips.
// Decoding against an independent decoder is in dbc/test_reference.py.
#include "dbc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <sstream>

namespace {

// Allocations counted while `gCounting` is set: decoding must make none.
std::atomic<bool> gCounting{false};
// Atomic because an allocation can come from a thread other than the one running the test. The
// count is only meaningful between a reset to 0 and the moment `gCounting` is cleared again.
std::atomic<int> gAllocations{0};

}  // namespace

// The replacements are malloc/free underneath, which GCC takes for a mismatch. Every form the
// standard library uses goes to the same pair, so that none is freed by another's delete (the
// sanitizers check that).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Counted before malloc is tried, so a failed request counts too. The array form forwards here
  // and must not count for itself, or one `new[]` would count twice.
  if (gCounting) ++gAllocations;
  // malloc(0) may return null, which would look like exhausted memory and end in bad_alloc. Asking
  // for 1 byte gives a zero-sized `new` the unique, non-null pointer the language promises.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
// This form reports failure by returning null, so it cannot go through the throwing form and
// repeats the counting and the zero-size rule itself.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (gCounting) ++gAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
// Passing `tag` on selects the nothrow overload. Without it the call would reach the throwing
// form, and an exception leaving a noexcept function ends the program.
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// free accepts null, so deleting a null pointer needs no test here or in the other forms.
void operator delete(void* p) noexcept {
  std::free(p);
}
// The size is ignored because malloc keeps its own record of the block. The sized and unsized
// forms can therefore be used interchangeably on any block from the operators above.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
// A nothrow `new` expression calls this form by itself when the constructor throws after the
// memory was obtained. A plain `delete` does not come here.
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace qlcli::dbc {
namespace {

// Opened in binary so that CRLF line ends and 8-bit characters reach the parser exactly as stored.
// A file that cannot be opened gives an empty string rather than an error, so a wrong
// QLCLI_DBC_DATA shows up later, for instance as a missing message.
std::string ReadFile(const std::string& name) {
  std::ifstream file(std::string(QLCLI_DBC_DATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Reads in the tolerant mode, since the third argument of ParseDbc is left out, and does not look
// at warnings. A refused text is recorded as a non-fatal failure and an empty database is
// returned, because gtest's fatal ASSERT macros cannot be used in a function that returns a value.
Database Parse(std::string_view text, std::string_view name = "test.dbc") {
  ParseResult result = ParseDbc(text, name);
  EXPECT_TRUE(result.database) << result.error.Text();
  return result.database ? std::move(*result.database) : Database();
}

// Throws when the name is absent, since a reference has no null to return, and gtest turns the
// exception into a failure of the running test. The reference points into `database`, so the
// database has to outlive it; do not pass a temporary.
const Message& Named(const Database& database, std::string_view name) {
  const Message* message = FindMessageByName(database, name);
  if (message == nullptr) throw std::runtime_error("no message " + std::string(name));
  return *message;
}

// name -> (physical, label or "")
std::map<std::string, std::pair<double, std::string>> DecodeAll(const Message& message,
                                                                const std::vector<uint8_t>& data) {
  // One slot for each signal of the message is always enough. With fewer slots than decoded values
  // Decode returns 0 instead of a partial result, as DecodingAllocatesNothing checks.
  std::vector<DecodedSignal> out(message.signals.size());
  std::size_t count = Decode(message, data.data(), data.size(), out.data(), out.size());
  std::map<std::string, std::pair<double, std::string>> values;
  // Only the first `count` slots were filled. Signals that the multiplexer does not select, or
  // that reach past the end of the data, are left out, so `count` can be less than the size of
  // `out`.
  for (std::size_t i = 0; i < count; ++i) {
    // `label` is null when the raw value has no text of its own, and this becomes "". The name and
    // the label are copied into the map, so the result does not depend on `out` once this function
    // returns.
    values[out[i].signal->name] = {out[i].physical, out[i].label ? *out[i].label : ""};
  }
  return values;
}

// Each setting must have the form name=value with neither side empty, because the optional is
// dereferenced without a test. A wrong label such as "Gear=Sport" still passes here, since any
// text that is no number is taken as a label, and is refused only by Encode.
std::vector<SignalValue> Values(std::initializer_list<const char*> settings) {
  std::vector<SignalValue> values;
  for (const char* setting : settings) values.push_back(*ParseSignalValue(setting));
  return values;
}

TEST(Dbc, KnownFrameOfARealFileDecodesAndEncodesBack) {
  Database database = Parse(ReadFile("motohawk.dbc"), "motohawk.dbc");
  const Message* message = FindMessage(database, 0x1F0, false);
  ASSERT_NE(message, nullptr);
  // Standard and extended identifiers are separate sets, so the same number looked up as extended
  // must find nothing.
  EXPECT_EQ(FindMessage(database, 0x1F0, true), nullptr);
  std::vector<uint8_t> data = {0xC0, 0x06, 0xE0, 0, 0, 0, 0, 0};
  auto decoded = DecodeAll(*message, data);
  // Compared with a tolerance because values such as 250.55 and 3.2 have no exact binary form.
  EXPECT_NEAR(decoded["Temperature"].first, 250.55, 1e-9);
  EXPECT_NEAR(decoded["AverageRadius"].first, 3.2, 1e-9);
  EXPECT_EQ(decoded["Enable"].second, "Enabled");
  // Decoded a second time because Annotation takes the array that Decode fills, not the map made
  // by DecodeAll. The text follows the order of that array, whereas the map is sorted by name.
  std::vector<DecodedSignal> out(message->signals.size());
  std::size_t count = Decode(*message, data.data(), data.size(), out.data(), out.size());
  EXPECT_EQ(Annotation(*message, out.data(), count),
            " :: ExampleMessage(Temperature: 250.55 degK, AverageRadius: 3.2 m, Enable: Enabled)");

  EncodeResult encoded =
      Encode(*message, Values({"Temperature=250.55", "AverageRadius=3.2", "Enable=Enabled"}));
  ASSERT_EQ(encoded.error, "");
  // The comparison covers the whole frame, so the bytes after the third must also come out as 0,
  // not just the bits of the three signals.
  EXPECT_EQ(encoded.data, data);
}

// Every kind of signal: encoded, then decoded to the value given (within half a raw step).
TEST(Dbc, EncodeThenDecodeGivesTheValuesBack) {
  Database database = Parse(ReadFile("rules.dbc"), "rules.dbc");
  struct Case {
    const char* message;
    std::vector<std::pair<const char*, double>> values;
  };
  // Signals left out of a case take their start value, or 0 without one. A multiplexed signal can
  // be given only with the selector that sends it: Torque needs Page = 2, and Encode would refuse
  // it under Page = 1. The integer cases reach for the ends of the raw range, such as 4095 for 12
  // unsigned bits and -512 and 511 for 10 signed bits.
  const Case cases[] = {
      {"IntelCross", {{"Low12", 4095}, {"Signed10", -512}, {"Scaled24", -99.5}, {"Bit63", 1}}},
      {"IntelCross", {{"Low12", 1}, {"Signed10", 511}, {"Scaled24", 8388507.5}, {"Bit63", 0}}},
      {"MotorolaCross", {{"Top12", 0xABC}, {"Signed10", -1}, {"Scaled20", 262153.75}}},
      {"MotorolaCross", {{"Top12", 0}, {"Signed10", -300}, {"Scaled20", 10.25}, {"Last4", 17}}},
      {"MotorolaCross", {{"Last4", -13}}},  // a negative factor: raw 7
      {"Floats", {{"LittleFloat", -1.5e-3}, {"BigFloat", 3.25e7}}},
      {"DoubleLittle", {{"Value", -6.02214076e23}}},
      {"DoubleBig", {{"Value", 1.0 / 3}}},
      {"Labels", {{"Gear", 15}, {"Mode", -4}, {"Level", 127.5}}},
      {"Multiplexed", {{"Page", 2}, {"Torque", -3276.8}, {"Flags", 0x5A}, {"Always", 255}}},
      {"Multiplexed", {{"Page", 1}, {"Speed", 655.35}, {"Always", 1}}},
      {"ExtendedId", {{"EngineSpeed", 2140.125}, {"Coolant", -40}}},
      {"Wide", {{"Unsigned64", 18446744073709549568.0}}},  // the largest double below 2^64
      {"Wide2", {{"Signed33", -4294967296.0}, {"Rest", 0xFFFFFF}}},
  };
  for (const Case& c : cases) {
    const Message& message = Named(database, c.message);
    std::vector<SignalValue> values;
    for (auto& [name, value] : c.values) {
      // Only the name and the double are set, unlike a value from ParseSignalValue, which also
      // fills `whole` for an integer. These cases therefore test the conversion from a double;
      // exact 64-bit integers are tested in LongMessagesDecodeAndEncodeBeyondEightBytes.
      SignalValue given;
      given.name = name;
      given.number = value;
      values.push_back(given);
    }
    EncodeResult encoded = Encode(message, values);
    ASSERT_EQ(encoded.error, "") << c.message;
    ASSERT_EQ(encoded.data.size(), message.length);
    auto decoded = DecodeAll(message, encoded.data);
    for (auto& [name, value] : c.values) {
      // Needed before decoded[name] is read below: on a missing name the map would insert 0, and a
      // case that expects 0 would pass without the signal.
      ASSERT_TRUE(decoded.count(name)) << c.message << " " << name;
      // The search cannot fail, since the name was just found among the decoded signals of this
      // message. `name` is a structured binding, which C++17 does not let a lambda capture
      // directly, so it is captured under a new name.
      const Signal& signal =
          *std::find_if(message.signals.begin(), message.signals.end(),
                        [&wanted = name](const Signal& s) { return s.name == wanted; });
      // The permitted error depends on how the value is stored. An integer is off by at most half
      // a raw step, with fabs because a factor may be negative, as Last4's is. A 32-bit float has
      // 24 significant bits and so a relative error of up to 2^-24, about 6e-8, which 1e-7 covers.
      // A double must come back exactly.
      double step = signal.type == ValueType::kInteger ? std::fabs(signal.factor) / 2
                    : signal.type == ValueType::kFloat ? std::fabs(value) * 1e-7
                                                       : 0;
      EXPECT_NEAR(decoded[name].first, value, step) << c.message << " " << name;
    }
  }
}

// CAN FD messages: a 64-bit signal over 9 bytes and a big-endian one past byte 8, the bytes
// worked out by hand.
TEST(Dbc, LongMessagesDecodeAndEncodeBeyondEightBytes) {
  Database database = Parse(ReadFile("fd.dbc"), "fd.dbc");
  const Message& message = Named(database, "LongFrame");
  // Span starts in the upper half of byte 1, so its lowest digit F gives 0xF0. The digits E down
  // to 1 fill bytes 2 to 8 as 0xDE to 0x12, and the leading 0 is the lower half of byte 9. For
  // Cross, -12345 is 0xCFC7 in 16-bit two's complement; shifted left by 6 bits that is 0x33F1C0,
  // the bytes 11 to 13.
  const std::vector<uint8_t> data = {0x5A, 0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34,
                                     0x12, 0x00, 0x00, 0x33, 0xF1, 0xC0, 0x00, 0xC3};
  std::vector<DecodedSignal> out(message.signals.size());
  ASSERT_EQ(Decode(message, data.data(), data.size(), out.data(), out.size()), 4u);
  // `bits` is the unsigned pattern taken from the frame and `raw` the same bits read with their
  // sign, which is why the negative Cross is compared through `raw`.
  EXPECT_EQ(out[0].bits, 0x5Au);                // Head
  EXPECT_EQ(out[1].bits, 0xC3u);                // Tail
  EXPECT_EQ(out[2].bits, 0x0123456789ABCDEFu);  // Span, bits 12 to 75
  EXPECT_EQ(out[3].raw, -12345);                // Cross, bytes 11 to 13
  // Eight bytes carry Head only.
  ASSERT_EQ(Decode(message, data.data(), 8, out.data(), out.size()), 1u);
  // A signal is decoded whole or not at all: Span begins in byte 1, but its last bit, 75, lies in
  // byte 9, so eight bytes do not yield even a part of it.
  EXPECT_EQ(out[0].signal->name, "Head");

  EncodeResult encoded = Encode(
      message, Values({"Head=0x5A", "Tail=0xC3", "Span=0x0123456789ABCDEF", "Cross=-12345"}));
  ASSERT_EQ(encoded.error, "");
  EXPECT_EQ(encoded.data, data);

  // Whole numbers reach raw values beyond a double's precision exactly.
  Database rules = Parse(ReadFile("rules.dbc"), "rules.dbc");
  // 2^64 - 1 has no double of its own and would round to 2^64, one past the end. It can only
  // arrive here through the exact integer that ParseSignalValue keeps beside the double.
  EncodeResult wide = Encode(Named(rules, "Wide"), Values({"Unsigned64=0xFFFFFFFFFFFFFFFF"}));
  EXPECT_EQ(wide.data, std::vector<uint8_t>(8, 0xFF));
  // The same in decimal and one lower: 2^64 - 2 differs from the value above only in its lowest
  // bit, so byte 0 is 0xFE. Rounding anywhere on the way would lose this difference.
  wide = Encode(Named(rules, "Wide"), Values({"Unsigned64=18446744073709551614"}));
  EXPECT_EQ(wide.data, (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // -2^32 is the lowest value of 33 signed bits: a 1 followed by 32 zeros. The signal is
  // big-endian, so that top bit lands in the top bit of byte 0 and gives 0x80. Rest is not given
  // and stays 0.
  wide = Encode(Named(rules, "Wide2"), Values({"Signed33=-4294967296"}));
  EXPECT_EQ(wide.data, (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 0, 0, 0}));
  const Message& signed64 = Named(rules, "Wide3");
  // The magnitude 2^63 is one more than the largest int64_t. It works because a setting is kept as
  // an unsigned magnitude with a separate sign flag, and the range is not that of a positive
  // signed number.
  wide = Encode(signed64, Values({"Signed64=-9223372036854775808"}));
  EXPECT_EQ(wide.data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x80}));
  wide = Encode(signed64, Values({"Signed64=9223372036854775807"}));
  EXPECT_EQ(wide.data, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));

  // Decoded values beyond a double's 53 bits are shown exactly.
  struct Exact {
    const Message* message;
    std::vector<uint8_t> data;
    const char* text;
  };
  // 2^53 is where a double stops holding every integer. 0x1FFFFFFFFFFFFF is 2^53 - 1 and still
  // fits, but 0x20000000000001 is 2^53 + 1, which a double would turn into 9007199254740992. The
  // pointers lead into `rules`, which has to stay alive and unchanged through the loop.
  const Exact exact[] = {
      {&Named(rules, "Wide"), std::vector<uint8_t>(8, 0xFF), "18446744073709551615"},
      {&Named(rules, "Wide"), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0}, "9007199254740991"},
      {&Named(rules, "Wide"), {1, 0, 0, 0, 0, 0, 0x20, 0}, "9007199254740993"},
      {&signed64, {0, 0, 0, 0, 0, 0, 0, 0x80}, "-9223372036854775808"},
      {&signed64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, "9223372036854775807"},
      {&signed64, std::vector<uint8_t>(8, 0xFF), "-1"},
  };
  for (const Exact& e : exact) {
    // One slot is enough because both messages used here yield a single value. If either gained a
    // second signal, Decode would return 0 for lack of room.
    DecodedSignal one[1];
    ASSERT_EQ(Decode(*e.message, e.data.data(), 8, one, 1), 1u);
    EXPECT_EQ(ValueText(one[0]), e.text);
    EXPECT_EQ(Annotation(*e.message, one, 1),
              " :: " + e.message->name + "(" + e.message->signals[0].name + ": " + e.text + ")");
  }
}

TEST(Dbc, EncodingRoundsToTheRawStepAndTakesLabelsAndStartValues) {
  Database database = Parse(ReadFile("rules.dbc"), "rules.dbc");
  const Message& labels = Named(database, "Labels");
  // Gear starts at raw 3 (GenSigStartValue), the others at 0.
  EncodeResult defaults = Encode(labels, {});
  ASSERT_EQ(defaults.error, "");
  // With no settings at all the frame is built from start values alone. A start value is raw, not
  // physical: Gear's 3 is stored as it is.
  EXPECT_EQ(defaults.data, (std::vector<uint8_t>{0x03, 0x00, 0x00}));
  // Everything after the '=' is the label, so "Minus one" may hold a space. Its raw value -1 is
  // stored as 0b111 in a three-bit field, hence 0x07. 10.26 / 0.5 is 20.52, and rounding to the
  // nearest step gives 21 where cutting off would give 20.
  EncodeResult named = Encode(labels, Values({"Gear=Reverse", "Mode=Minus one", "Level=10.26"}));
  ASSERT_EQ(named.error, "");
  EXPECT_EQ(named.data, (std::vector<uint8_t>{0x01, 0x07, 21}));  // 10.26 / 0.5 rounds to 21
  auto decoded = DecodeAll(labels, named.data);
  EXPECT_EQ(decoded["Gear"].second, "Reverse");
  EXPECT_EQ(decoded["Mode"].second, "Minus one");
  EXPECT_EQ(decoded["Level"].second, "");
}

TEST(Dbc, EncodingRefusesWhatTheMessageCannotCarry) {
  Database database = Parse(ReadFile("rules.dbc"), "rules.dbc");
  struct Case {
    const char* message;
    std::vector<SignalValue> values;
    // Only a part of the expected message. It is searched for in the whole text, so a case may
    // quote just the words that matter to it.
    const char* error;
  };
  // Most numbers sit one step past a limit. 24 unsigned bits end at 16777215 and 33 signed bits at
  // 4294967295. As a double, 1.8446744073709552e19 is exactly 2^64, so that case tests the bound
  // for values without an exact integer, as does 9.3e18, above 2^63. In the last case Page is not
  // given and takes the value 0, which does not select Speed.
  const Case cases[] = {
      {"Labels", Values({"Level=128"}), "signal Level = 128 is outside its range [0|127.5]"},
      {"Labels", Values({"Gear=Sport"}),
       "'Sport' is neither a number nor a label of signal Gear (Park, Reverse, Neutral, Drive, "
       "Invalid)"},
      {"IntelCross", Values({"Low12=Park"}), "nor a label of signal Low12 (it has no value table)"},
      {"Labels", Values({"Speed=1"}), "message Labels has no signal Speed"},
      {"Labels", Values({"Gear=1", "Gear=2"}), "signal Gear is given twice"},
      // No range ([0|0]): the bits are the limit.
      {"MotorolaCross", Values({"Last4=-15"}), "outside what 4 signed bits hold (-8 to 7)"},
      {"Wide2", Values({"Rest=16777216"}), "outside what 24 unsigned bits hold"},
      {"Wide2", Values({"Rest=-1"}), "outside what 24 unsigned bits hold"},
      {"Wide2", Values({"Signed33=4294967296"}), "outside what 33 signed bits hold"},
      {"Wide2", Values({"Signed33=-4294967297"}), "outside what 33 signed bits hold"},
      {"Floats", Values({"LittleFloat=1e39"}), "beyond what a float holds"},
      // 64 bits: one past either end is refused, not saturated.
      {"Wide", Values({"Unsigned64=18446744073709551616"}),
       "its raw value 18446744073709551616 is outside what 64 unsigned bits hold (0 to "
       "18446744073709551615)"},
      {"Wide", Values({"Unsigned64=1.8446744073709552e19"}), "outside what 64 unsigned bits hold"},
      {"Wide3", Values({"Signed64=9223372036854775808"}),
       "its raw value 9223372036854775808 is outside what 64 signed bits hold "
       "(-9223372036854775808 to 9223372036854775807)"},
      {"Wide3", Values({"Signed64=-9223372036854775809"}), "outside what 64 signed bits hold"},
      {"Wide3", Values({"Signed64=9.3e18"}), "outside what 64 signed bits hold"},
      {"Multiplexed", Values({"Page=1", "Torque=3"}),
       "signal Torque is not sent when multiplexer Page is 1 (it needs Page = 2)"},
      {"Multiplexed", Values({"Speed=3"}), "signal Speed is not sent when multiplexer Page is 0"},
  };
  for (const Case& c : cases) {
    EncodeResult encoded = Encode(Named(database, c.message), c.values);
    EXPECT_NE(encoded.error.find(c.error), std::string::npos)
        << c.message << ": '" << encoded.error << "' lacks '" << c.error << "'";
    // A refusal leaves no bytes behind, so a caller cannot mistake a half-filled frame for a
    // result.
    EXPECT_TRUE(encoded.data.empty());
  }
}

// The low half of byte 0 is Outer and the high half Inner. Inner is itself a multiplexed signal,
// sent only when Outer is 1, and in turn selects InnerValue, so the selection has to be followed
// through both levels.
TEST(Dbc, MultiplexedSignalsOnlyWhenTheirMultiplexerSelectsThem) {
  Database database = Parse(ReadFile("extmux.dbc"), "extmux.dbc");
  const Message& nested = Named(database, "Nested");
  struct Case {
    std::vector<uint8_t> data;
    std::vector<const char*> present;
  };
  // 0x31 reads as Outer = 1 and Inner = 3, which selects InnerValue; 0x71 has Inner = 7, within
  // the range 5-10; 0x41 has Inner = 4, which selects nothing. In 0x33 the Inner bits still read
  // 3, but Outer = 3 rules Inner out, and InnerValue with it. Ranged appears for Outer 5 and 9 but
  // not for 7, so its values are not one unbroken range.
  const Case cases[] = {
      {{0x31, 0, 0, 0, 0, 0, 0, 0}, {"Outer", "Inner", "InnerValue", "Plain"}},
      {{0x71, 0, 0, 0, 0, 0, 0, 0}, {"Outer", "Inner", "InnerValue", "Plain"}},  // 5-10
      {{0x41, 0, 0, 0, 0, 0, 0, 0}, {"Outer", "Inner", "Plain"}},
      {{0x33, 0, 0, 0, 0, 0, 0, 0}, {"Outer", "Plain"}},  // Inner needs Outer = 1
      {{0x02, 0, 0, 0, 0, 0, 0, 0}, {"Outer", "OuterValue", "Plain"}},
      {{0x05, 0, 0, 0, 0, 0, 0, 0}, {"Outer", "Ranged", "Plain"}},
      {{0x09, 0, 0, 0, 0, 0, 0, 0}, {"Outer", "Ranged", "Plain"}},
      {{0x07, 0, 0, 0, 0, 0, 0, 0}, {"Outer", "Plain"}},
      {{0x31, 0}, {"Outer", "Inner"}},  // short: InnerValue's second byte is missing
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeAll(nested, c.data);
    std::vector<std::string> names;
    for (auto& [name, value] : decoded) names.push_back(name);
    std::vector<std::string> expected(c.present.begin(), c.present.end());
    // DecodeAll returns a map, which is walked in alphabetical order, so the expected names need
    // the same order before the two lists can be compared.
    std::sort(expected.begin(), expected.end());
    // Mixing the int -1 with a uint8_t makes the whole expression an int, so the byte is printed
    // as a number and not as a character.
    EXPECT_EQ(names, expected) << "first byte " << (c.data.empty() ? -1 : c.data[0]);
  }
  // Encoding follows the same selection, nested multiplexers included.
  EncodeResult encoded = Encode(nested, Values({"Outer=1", "Inner=6", "InnerValue=0xBEEF"}));
  ASSERT_EQ(encoded.error, "");
  // Outer = 1 and Inner = 6 share byte 0 as 0x61, and 0xBEEF follows with its low byte first.
  EXPECT_EQ(encoded.data, (std::vector<uint8_t>{0x61, 0xEF, 0xBE, 0, 0, 0, 0, 0}));
  // Outer = 2 does not send Inner, so InnerValue cannot be reached whatever Inner holds.
  EXPECT_NE(Encode(nested, Values({"Outer=2", "InnerValue=1"})).error, "");
}

TEST(Dbc, DecodingAllocatesNothing) {
  Database database = Parse(ReadFile("rules.dbc"), "rules.dbc");
  const Message& message = Named(database, "Multiplexed");
  // Allocated before counting starts. The caller owns the output buffer, which is what lets Decode
  // do without memory of its own.
  std::vector<DecodedSignal> out(message.signals.size());
  const uint8_t data[8] = {2, 1, 2, 3, 4, 5, 6, 7};
  gAllocations = 0;
  // Nothing but the calls under test may run while this is set. An assertion here could allocate
  // and be counted as theirs, so the count is only stored in the loop and checked after the flag
  // is cleared.
  gCounting = true;
  std::size_t count = 0;
  for (int i = 0; i < 100; ++i) {
    count = Decode(message, data, sizeof data, out.data(), out.size());
    (void)FindMessage(database, message.id, message.extended);
  }
  gCounting = false;
  EXPECT_EQ(gAllocations, 0);
  EXPECT_EQ(count, 4u);                                              // Page, Torque, Flags, Always
  // Three slots for four values give 0, not the first three. A return of 0 can thus mean too small
  // a buffer as well as no decodable signal.
  EXPECT_EQ(Decode(message, data, sizeof data, out.data(), 3), 0u);  // too little room
}

// What real files carry besides the statements a decoder needs, and the way they are written.
TEST(Dbc, ReadsCrlfEightBitTextAndSkipsOtherSections) {
  // The literals are split after \xDF and \xB0 because a hex escape takes in every hex digit that
  // follows: "\xDFe" would be read as one escape with three digits, so the 'e' has to start a new
  // literal. The same goes for the 'C' of the unit.
  std::string text =
      "VERSION \"\"\r\n\r\nNS_ :\r\n\tNS_DESC_\r\n\tCM_\r\n\r\nBS_: 500 : 12,34\r\n"
      "BU_: ECU Sensor\r\n\r\n"
      "BO_ 3221225472 VECTOR__INDEPENDENT_SIG_MSG: 0 Vector__XXX\r\n"
      " SG_ Loose : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\r\n\r\n"
      "BO_ 100 Temp\xE9rature: 2 ECU\r\n"
      " SG_ Gr\xF6\xDF"
      "e : 0|16@1- (0.1,0) [-100|100] \"\xB0"
      "C\" Sensor,ECU\r\n\r\n"
      "BO_TX_BU_ 100 : ECU,Sensor;\r\n"
      "EV_ Env: 0 [0|1] \"\" 0 1 DUMMY_NODE_VECTOR0 Vector__XXX;\r\n"
      "ENVVAR_DATA_ Env: 4;\r\n"
      "SGTYPE_ T : 8@1+ (1,0) [0|0] \"\" 0 Vector__XXX;\r\n"
      "SIG_GROUP_ 100 Group 1 : Gr\xF6\xDF"
      "e;\r\n"
      "CM_ BO_ 100 \"caf\xE9; \\\"quoted\\\"\r\nsecond line\";\r\n"
      "BA_DEF_ BO_ \"GenMsgCycleTime\" INT 0 1000;\r\n"
      "BA_DEF_REL_ BU_SG_REL_ \"X\" STRING ;\r\n"
      "BA_DEF_DEF_ \"GenMsgCycleTime\" 50;\r\n"
      "BA_DEF_DEF_ \"GenSigStartValue\" 7;\r\n"
      "BA_ \"GenSigStartValue\" SG_ 100 Gr\xF6\xDF"
      "e 25;\r\n"
      "VAL_ Env 0 \"off\" 1 \"on\";\r\n"
      "CAT_DEF_ 1 \"cat\" 0;\r\n";
  Database database = Parse(text);
  ASSERT_EQ(database.messages.size(), 1u);  // the pseudo-message holds no frame
  const Message& message = database.messages[0];
  // Not UTF-8, so read as Windows-1252 and kept in UTF-8.
  EXPECT_EQ(database.encoding, TextEncoding::kWindows1252);
  EXPECT_EQ(message.name, "Temp\xC3\xA9rature");
  // Within quotes a ';' does not end the statement, \" stands for a plain quote, and the line
  // break is kept as the CRLF it was.
  EXPECT_EQ(message.comment, "caf\xC3\xA9; \"quoted\"\r\nsecond line");
  EXPECT_EQ(message.cycleTimeMs, 50);  // the default
  ASSERT_EQ(message.signals.size(), 1u);
  const Signal& signal = message.signals[0];
  EXPECT_EQ(signal.unit,
            "\xC2\xB0"
            "C");
  EXPECT_EQ(signal.receivers, (std::vector<std::string>{"Sensor", "ECU"}));
  // The signal's own BA_ value, 25, takes precedence over the default of 7 from BA_DEF_DEF_.
  EXPECT_EQ(signal.startValue, 25);
  EXPECT_EQ(database.nodes, (std::vector<std::string>{"ECU", "Sensor"}));
  EncodeResult encoded = Encode(message, {});
  // The start value goes in as raw 25. Taken as a physical value it would be divided by the factor
  // 0.1 and give 250.
  EXPECT_EQ(encoded.data, (std::vector<uint8_t>{25, 0}));

  // The keyword list of NS_ ends at the first line that is not indented, blank line or not.
  Database tight = Parse("NS_ :\n\tCM_\n\tBA_\nBU_: A B\nBO_ 1 M: 1 A\n");
  EXPECT_EQ(tight.nodes, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(tight.messages.size(), 1u);

  // Line numbers count every line end, those inside a comment too.
  ParseResult broken = ParseDbc(text + "BO_ 200 Bad: x ECU\r\n", "crlf.dbc", true);
  // Strict mode, the third argument, makes this fault refuse the file; in tolerant mode the bad
  // statement would be skipped with a warning and a database returned.
  ASSERT_FALSE(broken.database);
  EXPECT_EQ(broken.error.Text(),
            "crlf.dbc line 30: expected the message length in bytes (0 to 64), found 'x'");
}

TEST(Dbc, BrokenFilesGetTheLineAndWhatWasExpected) {
  const std::string head = "VERSION \"\"\nBU_: ECU\n";
  struct Case {
    std::string text;
    std::size_t line;
    const char* what;
  };
  // The line is that of the statement at fault, which need not be the last one read. A comment
  // that never closes is reported where it begins, a float of the wrong size on its SG_ line and
  // not at SIG_VALTYPE_, and multiplexers that select each other on the BO_ line. In the
  // big-endian case, 7|16 exactly fills 2 bytes, while 15|9 starts at the top of byte 1 and needs
  // one bit of a third.
  const Case cases[] = {
      {"BO_ 100 Msg: x ECU\n", 3, "expected the message length in bytes (0 to 64), found 'x'"},
      {"BO_ 100 Msg: 65 ECU\n", 3, "expected the message length in bytes (0 to 64), found '65'"},
      {"BO_ Msg: 8 ECU\n", 3, "expected a message identifier, found 'Msg:'"},
      {"BO_ 100 Msg 8 ECU\n", 3, "expected ':' after the message name, found '8'"},
      {" SG_ A : 0|8@1+ (1,0) [0|0] \"\" ECU\n", 3, "a signal (SG_) before any message (BO_)"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A : 0|8@2+ (1,0) [0|0] \"\" ECU\n", 4,
       "expected the byte order 0 (big-endian) or 1 (little), found '2+'"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A : 0 8@1+ (1,0) [0|0] \"\" ECU\n", 4,
       "expected '|' between start bit and length, found '8@1+'"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A : 0|8@1* (1,0) [0|0] \"\" ECU\n", 4,
       "expected '+' (unsigned) or '-' (signed) after @0/@1, found '*'"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A : 0|8@1+ (1;0) [0|0] \"\" ECU\n", 4,
       "expected ',' between factor and offset, found ';0)'"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A : 0|8@1+ (1,0) [0|0] \"unit ECU\n", 4,
       "the quoted unit never ends ('\"')"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A : 0|0@1+ (1,0) [0|0] \"\" ECU\n", 4, "a signal of 0 bits"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A : 0|65@1+ (1,0) [0|0] \"\" ECU\n", 4,
       "expected the length in bits (1 to 64), found '65@1+'"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A x : 0|8@1+ (1,0) [0|0] \"\" ECU\n", 4,
       "expected ':' or a multiplexer mark (M, m3, m3M) after the signal name, found 'x'"},
      {"BO_ 100 Msg: 2 ECU\n SG_ A : 9|8@1+ (1,0) [0|0] \"\" ECU\n", 4,
       "signal A (start bit 9, 8 bits) does not fit in the 2 bytes of message Msg"},
      {"BO_ 100 Msg: 2 ECU\n SG_ A : 7|16@0+ (1,0) [0|0] \"\" ECU\n SG_ B : 15|9@0+ (1,0) [0|0] "
       "\"\" ECU\n",
       5, "signal B (start bit 15, 9 bits) does not fit in the 2 bytes of message Msg"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A : 0|8@1+ (1,0) [0|0] \"\" ECU\n SG_ A : 8|8@1+ (1,0) [0|0] \"\" "
       "ECU\n",
       5, "message Msg has two signals named A"},
      {"BO_ 100 Msg: 8 ECU\nBO_ 100 Other: 8 ECU\n", 4,
       "message Other has the identifier of message Msg"},
      {"BO_ 100 Msg: 8 ECU\nBO_ 101 Msg: 8 ECU\n", 4,
       "a second message named Msg (the first is on line 3)"},
      {"BO_ 2048 Msg: 8 ECU\n", 3,
       "identifier 2048 is above 2047 without bit 31, the mark of an extended identifier"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A : 0|16@1- (1,0) [0|0] \"\" ECU\nSIG_VALTYPE_ 100 A : 1;\n", 4,
       "float signal A has 16 bits, not 32"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A m1 : 0|8@1+ (1,0) [0|0] \"\" ECU\n", 4,
       "signal A is multiplexed (m1) but message Msg has no multiplexer signal (M)"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A M : 0|8@1+ (1,0) [0|0] \"\" ECU\n SG_ B M : 8|8@1+ (1,0) "
       "[0|0] \"\" ECU\n SG_ C m1 : 16|8@1+ (1,0) [0|0] \"\" ECU\n",
       6,
       "signal C is multiplexed (m1) but message Msg has several multiplexers and no "
       "SG_MUL_VAL_ for it"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A m1M : 0|8@1+ (1,0) [0|0] \"\" ECU\n SG_ B m1M : 8|8@1+ (1,0) "
       "[0|0] \"\" ECU\nSG_MUL_VAL_ 100 A B 1-1;\nSG_MUL_VAL_ 100 B A 1-1;\n",
       3, "the multiplexers of message Msg select each other"},
      {"BO_ 100 Msg: 8 ECU\n SG_ A m1 : 0|8@1+ (1,0) [0|0] \"\" ECU\nSG_MUL_VAL_ 100 A Z 1-1;\n", 5,
       "signal A of message Msg is multiplexed by Z, which is no signal of it"},
      {"SG_MUL_VAL_ 100 A B 5-2;\n", 3, "a multiplexer value range that runs backwards"},
      {"SG_MUL_VAL_ 100 A B 5;\n", 3,
       "expected '-' in a multiplexer value range such as 3-5, found ';'"},
      {"CM_ SG_ 100 A \"never\nends;\n", 3, "the quoted comment never ends ('\"')"},
      {"CM_ XX_ 100 \"c\";\n", 3,
       "expected a quoted comment or BU_, BO_, SG_ or EV_ after CM_, found 'XX_'"},
      {"VAL_ 100 A 1 \"one\" 2 \"two\"\nBO_ 100 Msg: 8 ECU\n", 4,
       "expected a raw value (an integer), found 'BO_'"},
      {"BA_DEF_ BO_ \"GenMsgCycleTime\" INT 0 1000\n", 3,
       "expected ';' ending the BA_DEF_ statement begun here"},
      {"BA_ \"GenMsgCycleTime\" BO_ 100 fast;\n", 3, "expected the attribute value, found 'fast;'"},
      {"hello world;\n", 3, "expected a keyword such as BO_ or SG_, found 'hello'"},
      {"VERSION 1\n", 3, "expected version text in double quotes, found '1'"},
      {"BO_ 100 " + std::string(1100, 'N') + ": 8 ECU\n", 3, "a name longer than 1024 bytes"},
  };
  // A message after the fault, read whole when the fault is tolerated.
  const std::string after = "BO_ 300 After: 8 ECU\n SG_ Z : 0|8@1+ (1,0) [0|0] \"\" ECU\n";
  for (const Case& c : cases) {
    // Strict reading, so the first fault is the error, and its text is compared in full.
    ParseResult result = ParseDbc(head + c.text, "bad.dbc", true);
    ASSERT_FALSE(result.database) << c.text;
    EXPECT_EQ(result.error.Text(), "bad.dbc line " + std::to_string(c.line) + ": " + c.what)
        << c.text;

    ParseResult tolerated = ParseDbc(head + c.text + after, "bad.dbc");
    ASSERT_TRUE(tolerated.database) << c.text << tolerated.error.Text();
    // At least one, not exactly one: the text after the fault is read on, and a single fault may
    // lead to more than one warning. The warning texts are not compared here.
    ASSERT_GE(tolerated.warningCount, 1u) << c.text;
    // The point of the tolerant pass is recovery: even an open quote or a missing ';' must not
    // swallow the message that follows. The signal count and the decoded 42 show that the message
    // was kept with its contents.
    const Message* kept = FindMessage(*tolerated.database, 300, false);
    ASSERT_NE(kept, nullptr) << c.text;
    ASSERT_EQ(kept->signals.size(), 1u) << c.text;
    uint8_t data[8] = {42};
    DecodedSignal out[1];
    ASSERT_EQ(Decode(*kept, data, 8, out, 1), 1u) << c.text;
    EXPECT_EQ(out[0].raw, 42) << c.text;
  }
}

// What real files get wrong, tolerated: each skip named with its file and line, the rest read.
TEST(Dbc, TolerantReadingSkipsWhatItCannotUseAndSaysWhere) {
  std::string text = ReadFile("faults.dbc");
  ParseResult result = ParseDbc(text, "faults.dbc");
  ASSERT_TRUE(result.database) << result.error.Text();
  EXPECT_EQ(result.WarningLines(),
            (std::vector<std::string>{
                "faults.dbc line 16: identifier 1075054137 is above 2047 without bit 31, the mark "
                "of an extended identifier; message WheelSpeedsBit30 skipped",
                "faults.dbc line 19: identifier 1075054138 is above 2047 without bit 31, the mark "
                "of an extended identifier; message WheelSpeedsBit30b skipped",
                "faults.dbc line 22: identifier 3758096385 has bit 29 or 30 set besides bit 31 (an "
                "extended identifier has 29 bits); message Bit29And31 skipped",
                "faults.dbc line 38: the VAL_ statement has no ';' (taken to end on line 38)",
                "faults.dbc line 28: signal TooFar (start bit 60, 8 bits) does not fit in the 8 "
                "bytes of message Gear; the signal skipped"}));
  std::vector<std::string> names;
  for (const Message& message : result.database->messages) names.push_back(message.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Gear", "Speed", "Extended"}));
  const Message& gear = Named(*result.database, "Gear");
  // TooFar is gone, but the message and its other two signals remain: a bad signal costs only
  // itself.
  ASSERT_EQ(gear.signals.size(), 2u);
  EXPECT_EQ(gear.comment, "The gear selector.");
  // The VAL_ left open holds its labels; the next one is read as its own statement.
  auto decoded = DecodeAll(gear, {3, 2, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(decoded["GearState"].second, "D");
  EXPECT_EQ(decoded["Mode"].second, "Sport");

  // Strict: the first of them refuses the file.
  ParseResult strict = ParseDbc(text, "faults.dbc", true);
  ASSERT_FALSE(strict.database);
  EXPECT_EQ(strict.error.Text(),
            "faults.dbc line 16: identifier 1075054137 is above 2047 without bit 31, the mark of "
            "an extended identifier");

  // The first ten warnings are kept, the rest counted.
  std::string many = "BO_ 1 M: 8 ECU\n";
  for (int i = 0; i < 13; ++i)
    many += " SG_ S" + std::to_string(i) + " : 0|8@3+ (1,0) [0|0] \"\" ECU\n";
  ParseResult counted = ParseDbc(many, "many.dbc");
  ASSERT_TRUE(counted.database);
  EXPECT_EQ(counted.warningCount, 13u);
  std::vector<std::string> lines = counted.WarningLines();
  // Ten warnings and one closing line that gives the number left out, while warningCount still
  // holds the full 13.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[9],
            "many.dbc line 11: expected the byte order 0 (big-endian) or 1 (little), found '3+'; "
            "the SG_ statement skipped");
  EXPECT_EQ(lines[10], "many.dbc: 3 more warnings");
}

// Windows-1252 text (what the usual editors write) kept in UTF-8; UTF-8 files as they are; no
// raw byte of a file in a message.
TEST(Dbc, TextIsUtf8OrWindows1252AndMessagesShowNoRawBytes) {
  Database legacy = Parse(ReadFile("cp1252.dbc"), "cp1252.dbc");
  EXPECT_EQ(legacy.encoding, TextEncoding::kWindows1252);
  const Message& engine = Named(legacy, "Motorzustand");
  auto decoded = DecodeAll(engine, {0x64, 0x01, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(decoded["Zustand"].second,
            "\xC3\x9C"
            "berhitzt");  // Überhitzt
  EXPECT_EQ(DecodeAll(engine, {0, 3, 0, 0, 0, 0, 0, 0})["Zustand"].second,
            "\xE2\x82\xAC");  // 0x80 is the euro sign
  EXPECT_EQ(engine.signals[0].unit,
            "\xC2\xB0"
            "C");
  EXPECT_EQ(engine.signals[2].unit, "\xE2\x80\xB0");  // 0x89, per mille
  // The dash and the quotation marks come from the bytes 0x80 to 0x9F, where Windows-1252 has
  // printable characters and Latin-1 has control codes. A plain Latin-1 conversion would get these
  // wrong and still pass on "\xFC", the u with two dots.
  EXPECT_EQ(engine.signals[1].comment,
            "Zustand des Motors \xE2\x80\x93 \xE2\x80\x9ENormal\xE2\x80\x9C oder "
            "\xC3\xBC"
            "berhitzt");

  // Windows-1252 text whose bytes would read back as UTF-8 ("\xC5\xBC" is both "Å¼" and "ż")
  // is written in UTF-8, so that it reads back as it was.
  Database ambiguous = Parse("BO_ 1 A\xC5\xBC: 1 ECU\nEV_ E: 0 [0|1] \"\xFF\" 0 1 DUMMY;\n");
  // The encoding is decided for the file as a whole. C5 BC alone is valid UTF-8, but the lone 0xFF
  // in the EV_ line is not, so both bytes of the name are read as separate Windows-1252 letters,
  // C3 85 and C2 BC in UTF-8.
  ASSERT_EQ(ambiguous.encoding, TextEncoding::kWindows1252);
  WrittenDbc rewritten = WriteDbc(ambiguous);
  EXPECT_EQ(rewritten.encoding, TextEncoding::kUtf8);
  EXPECT_EQ(Parse(rewritten.bytes).messages.at(0).name, "A\xC3\x85\xC2\xBC");

  Database modern = Parse(
      "BO_ 1 M: 1 ECU\n SG_ T : 0|8@1+ (1,0) [0|0] \"\xC2\xB0"
      "C\" ECU\n");
  EXPECT_EQ(modern.encoding, TextEncoding::kUtf8);
  // Valid UTF-8 is kept as it is. Converting it again from Windows-1252 would turn C2 B0 into four
  // bytes.
  EXPECT_EQ(modern.messages[0].signals[0].unit,
            "\xC2\xB0"
            "C");

  struct Case {
    std::string text;
    std::string error;
  };
  // An escape byte in the file is shown as the four characters \x1B, so that printing the error
  // cannot send a control sequence such as "clear screen" to the terminal.
  const Case cases[] = {
      {"BO_ 1 M: \x1B[2J ECU\n",
       "x.dbc line 1: expected the message length in bytes (0 to 64), found '\\x1B[2J'"},
      // Windows-1252 read into UTF-8: shown as the letter it is.
      {"BO_ 1 M: \xE9t\xE9 ECU\n",
       "x.dbc line 1: expected the message length in bytes (0 to 64), found '\xC3\xA9t\xC3\xA9'"},
  };
  for (const Case& c : cases) {
    ParseResult result = ParseDbc(c.text, "x.dbc", true);
    ASSERT_FALSE(result.database);
    EXPECT_EQ(result.error.Text(), c.error);
  }
}

TEST(Dbc, LimitsAreExplicit) {
  std::string many = "BO_ 1 Msg: 8 ECU\n";
  // The `<=` adds one signal more than the limit. They all share bit 0, which is allowed, so the
  // number of signals is the only thing to refuse.
  for (std::size_t i = 0; i <= kMaxSignalsPerMessage; ++i) {
    many += " SG_ S" + std::to_string(i) + " : 0|1@1+ (1,0) [0|0] \"\" ECU\n";
  }
  ParseResult result = ParseDbc(many, "many.dbc");
  ASSERT_FALSE(result.database);
  // Signal i stands on line i + 2, after the BO_ line, so the first one too many, with i equal to
  // the limit, is on line limit + 2. Unlike a bad signal, this refuses the file even in tolerant
  // mode.
  EXPECT_EQ(result.error.Text(), "many.dbc line " + std::to_string(kMaxSignalsPerMessage + 2) +
                                     ": more than 4096 signals in message Msg");

  // One byte over the limit, and only spaces, so the size alone decides. The error has no line
  // number because it concerns the file as a whole.
  std::string huge(kMaxFileBytes + 1, ' ');
  result = ParseDbc(huge, "huge.dbc");
  ASSERT_FALSE(result.database);
  EXPECT_EQ(result.error.Text(),
            "huge.dbc: larger than 32 MiB, more than a DBC file this tool reads");
}

TEST(Dbc, MergeRefusesClashesNamingBothFiles) {
  // 2147483748 is 0x80000064: bit 31 marks an extended identifier and the rest is 100. One and Ext
  // therefore share the number 100 without clashing.
  Database a = Parse("BO_ 100 One: 8 ECU\nBO_ 2147483748 Ext: 8 ECU\n", "a.dbc");
  Database clashingId = Parse("BO_ 100 Two: 8 ECU\n", "b.dbc");
  Database clashingName = Parse("BO_ 200 One: 8 ECU\n", "c.dbc");
  Database fine = Parse("BO_ 101 Three: 8 ECU\nBO_ 2147483749 Ext2: 8 ECU\n", "d.dbc");
  EXPECT_EQ(Merge(a, std::move(clashingId)),
            "message Two (0x64) in b.dbc has the identifier of message One in a.dbc");
  EXPECT_EQ(Merge(a, std::move(clashingName)),
            "message One (0xC8) in c.dbc has the name of message One (0x64) in a.dbc");
  ASSERT_EQ(a.messages.size(), 2u);  // nothing of a refused file was added
  EXPECT_EQ(Merge(a, std::move(fine)), std::nullopt);
  ASSERT_EQ(a.messages.size(), 4u);
  ASSERT_NE(FindMessage(a, 100, true), nullptr);  // 2147483748 = bit 31 | 100
  EXPECT_EQ(FindMessage(a, 100, true)->name, "Ext");
  EXPECT_EQ(FindMessage(a, 101, false)->file, "d.dbc");
  EXPECT_EQ(FindMessage(a, 101, true)->name, "Ext2");
  // The names of the two refused files are absent as well, so a failed Merge leaves no trace in
  // the list of files either.
  EXPECT_EQ(a.files, (std::vector<std::string>{"a.dbc", "d.dbc"}));
}

TEST(Dbc, SignalValuesAndNumbersAsText) {
  struct Case {
    const char* text;
    bool parses;
    std::optional<double> number;
    const char* label;
    std::optional<uint64_t> whole;
    bool negative;
  };
  // Text counts as a number only if all of it is one; "1.2.3", "--3" and "0x" become labels. The
  // first '=' separates name and value, so "on=off" is a label. `whole` holds the magnitude of a
  // plain decimal or hex integer, with the sign in `negative`; "1.5" and "1e3" have none. The
  // double written for UINT64_MAX rounds to 2^64, so only `whole` has the exact value.
  const Case cases[] = {
      {"A=1.5", true, 1.5, "", {}, false},
      {"A=-3", true, -3, "", 3, true},
      {"A=+3", true, 3, "", 3, false},
      {"A=0x1F", true, 31, "", 31, false},
      {"A=-0x10", true, -16, "", 16, true},
      {"A=0xFFFFFFFFFFFFFFFF", true, 18446744073709551615.0, "", UINT64_MAX, false},
      {"A=1e3", true, 1000, "", {}, false},
      {"A=Drive", true, {}, "Drive", {}, false},
      {"A=1.2.3", true, {}, "1.2.3", {}, false},
      {"A=--3", true, {}, "--3", {}, false},
      {"A=0x", true, {}, "0x", {}, false},
      {"A=on=off", true, {}, "on=off", {}, false},
      {"A=", false, {}, "", {}, false},
      {"=1", false, {}, "", {}, false},
      {"A", false, {}, "", {}, false},
  };
  for (const Case& c : cases) {
    std::optional<SignalValue> value = ParseSignalValue(c.text);
    ASSERT_EQ(value.has_value(), c.parses) << c.text;
    // Refused text has no value to look at, and dereferencing it would be undefined.
    if (!value) continue;
    EXPECT_EQ(value->name, "A");
    EXPECT_EQ(value->number, c.number) << c.text;
    EXPECT_EQ(value->label, c.label) << c.text;
    EXPECT_EQ(value->whole, c.whole) << c.text;
    EXPECT_EQ(value->negative, c.negative) << c.text;
  }
  // 0.1 * 3 is 0.30000000000000004 as a double. Formatting drops such noise, and RoundValue below
  // gives the double nearest to 0.3 itself, so the comparison can be exact.
  EXPECT_EQ(FormatValue(0.1 * 3), "0.3");
  // A negative zero is shown without its sign.
  EXPECT_EQ(FormatValue(-0.0), "0");
  EXPECT_EQ(FormatValue(55 * 0.01 + 250), "250.55");
  EXPECT_EQ(RoundValue(0.1 * 3), 0.3);
}

// What the reader keeps of a signal and a message, for comparing databases.
std::string Describe(const Database& database) {
  std::ostringstream out;
  // 17 significant digits tell any two different doubles apart, so a factor or limit that lost its
  // last bit in writing shows up as a difference. The default of 6 digits would hide it.
  out.precision(17);
  // The text encoding and the source file are not part of the description. A Windows-1252 database
  // and its copy written in UTF-8 therefore compare equal, which
  // EditedSignalsDecodeAtOnceAndBadEditsChangeNothing relies on. A new field of Signal or Message
  // is not compared until it is added here.
  out << database.version << "|";
  for (const std::string& node : database.nodes) out << node << ",";
  for (const ValueTable& table : database.valueTables) {
    out << "\ntable " << table.name;
    for (const ValueLabel& label : table.labels) out << " " << label.raw << "=" << label.label;
  }
  for (const Message& m : database.messages) {
    out << "\n"
        << m.id << (m.extended ? "x " : " ") << m.name << " " << m.length << " " << m.sender << " "
        << m.cycleTimeMs.value_or(-1) << " [" << m.comment << "]";
    for (const Signal& s : m.signals) {
      out << "\n  " << s.name << " " << s.startBit << "|" << s.length << "@"
          << static_cast<int>(s.order) << (s.isSigned ? "-" : "+") << static_cast<int>(s.type)
          << " (" << s.factor << "," << s.offset << ") [" << s.minimum << "|" << s.maximum << "] '"
          << s.unit << "' start " << s.startValue.value_or(-1) << " mux " << s.isMultiplexer
          << s.multiplexer << " [" << s.comment << "]";
      for (const MuxRange& r : s.muxValues) out << " " << r.low << "-" << r.high;
      for (const std::string& r : s.receivers) out << " >" << r;
      for (const ValueLabel& l : s.labels) out << " " << l.raw << "=" << l.label;
    }
  }
  return out.str();
}

TEST(Dbc, WrittenFilesReadBackAsTheyWereRead) {
  for (const char* name : {"motohawk.dbc", "multiplex_choices.dbc", "toyota_prius_2010_pt.dbc",
                           "rules.dbc", "extmux.dbc", "fd.dbc", "faults.dbc", "cp1252.dbc"}) {
    ParseResult first = ParseDbc(ReadFile(name), name);
    ASSERT_TRUE(first.database) << name;
    WrittenDbc written = WriteDbc(*first.database);
    EXPECT_EQ(written.encoding, first.database->encoding) << name;
    ParseResult again = ParseDbc(written.bytes, name);
    ASSERT_TRUE(again.database) << name << ": " << again.error.Text();
    // No warnings even for faults.dbc, whose first reading gives some: what was skipped is not
    // written again. gtest evaluates the streamed text only on failure, so front() is not called
    // on an empty list.
    EXPECT_EQ(again.warningCount, 0u) << name << ": " << again.WarningLines().front();
    EXPECT_EQ(Describe(*again.database), Describe(*first.database)) << name;
  }
}

TEST(Dbc, EditedSignalsDecodeAtOnceAndBadEditsChangeNothing) {
  Database database = Parse(ReadFile("cp1252.dbc"), "cp1252.dbc");
  // A frame the file does not describe, then a signal found in its bits.
  ASSERT_EQ(AddMessage(database, 0x3A0, false, "Unknown", 8), std::nullopt);
  SignalDefinition definition;
  definition.name = "Pressure";
  // Big-endian numbering starts at the highest bit: 15 is the top of byte 1, and 12 bits run
  // through that byte and the upper half of byte 2. The bytes 0x12 0x30 thus hold 0x123, or 291,
  // and 291 * 0.5 - 10 is 135.5. The maximum 2037.5 is the same sum for the highest raw value,
  // 4095.
  definition.startBit = 15;
  definition.length = 12;
  definition.order = ByteOrder::kBigEndian;
  definition.factor = 0.5;
  definition.offset = -10;
  definition.maximum = 2037.5;
  definition.unit = "kPa";
  // An empty name to replace means that the signal is added; a name, as in the next call, means
  // that this signal is changed.
  ASSERT_EQ(SetSignal(database, 0x3A0, false, "", definition), std::nullopt);
  const Message* unknown = FindMessage(database, 0x3A0, false);
  ASSERT_NE(unknown, nullptr);
  auto decoded = DecodeAll(*unknown, {0, 0x12, 0x30, 0, 0, 0, 0, 0});  // bits 15..4: 0x123
  EXPECT_EQ(decoded["Pressure"].first, 0x123 * 0.5 - 10);
  // Changed in place: renamed, signed, little-endian; labels and comment stay.
  definition.name = "Zustand2";
  definition.startBit = 8;
  definition.length = 2;
  definition.order = ByteOrder::kLittleEndian;
  definition.isSigned = true;
  definition.factor = 1;
  definition.offset = 0;
  definition.unit = "\xE4\xB8\xAD";  // a character Windows-1252 lacks
  ASSERT_EQ(SetSignal(database, 0x200, false, "Zustand", definition), std::nullopt);
  const Message& engine = Named(database, "Motorzustand");
  decoded = DecodeAll(engine, {0, 0x03, 0, 0, 0, 0, 0, 0});
  // Both bits set are 3 when unsigned and -1 now that the signal is signed, so the new definition
  // is already in use without writing and reading the file again.
  EXPECT_EQ(decoded["Zustand2"].first, -1);
  EXPECT_EQ(decoded.count("Zustand"), 0u);
  EXPECT_EQ(DecodeAll(engine, {0, 0x01, 0, 0, 0, 0, 0, 0})["Zustand2"].second,
            "\xC3\x9C"
            "berhitzt");
  // Its text no longer fits Windows-1252: written in UTF-8, and read back with the edits.
  WrittenDbc written = WriteDbc(database);
  EXPECT_EQ(written.encoding, TextEncoding::kUtf8);
  Database again = Parse(written.bytes, "cp1252.dbc");
  EXPECT_EQ(Describe(again), Describe(database));

  const std::string before = Describe(database);
  struct Case {
    std::string replacing;
    SignalDefinition definition;
    const char* error;
  };
  SignalDefinition good = definition;
  // Each case gets a fresh copy of a valid definition with one change, so the expected error can
  // come from that change alone.
  auto with = [&](auto change) {
    SignalDefinition s = good;
    change(s);
    return s;
  };
  // The quote in the unit would end the quoted text of a written file early, and 0xB0 alone is a
  // UTF-8 continuation byte with nothing before it. A signal of 8 bits from bit 60 would reach bit
  // 67, and 8 bytes end at bit 63. An empty name with an existing signal's definition fails
  // because adding must not overwrite.
  const Case cases[] = {
      {"Missing", good, "message Motorzustand has no signal Missing"},
      {"", good, "message Motorzustand has a signal Zustand2 already"},
      {"Zustand2", with([](SignalDefinition& s) { s.name = "Leistung"; }),
       "message Motorzustand has a signal Leistung already"},
      {"Zustand2", with([](SignalDefinition& s) { s.name = "2fast"; }), "'2fast' is no DBC name"},
      {"Zustand2", with([](SignalDefinition& s) { s.name = "a b"; }), "'a b' is no DBC name"},
      {"Zustand2", with([](SignalDefinition& s) { s.length = 0; }), "a signal has 1 to 64 bits"},
      {"Zustand2", with([](SignalDefinition& s) { s.length = 65; }), "a signal has 1 to 64 bits"},
      {"Zustand2", with([](SignalDefinition& s) {
         s.startBit = 60;
         s.length = 8;
       }),
       "signal Zustand2 (start bit 60, 8 bits) does not fit in the 8 bytes of message "
       "Motorzustand"},
      {"Zustand2", with([](SignalDefinition& s) { s.factor = 0; }), "the factor is 0"},
      {"Zustand2", with([](SignalDefinition& s) { s.maximum = std::nan(""); }), "are numbers"},
      {"Zustand2", with([](SignalDefinition& s) { s.unit = "a\"b"; }), "the unit holds a '\"'"},
      {"Zustand2", with([](SignalDefinition& s) { s.unit = "\xB0"; }), "no UTF-8"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> error = SetSignal(database, 0x200, false, c.replacing, c.definition);
    ASSERT_TRUE(error) << c.error;
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
  }
  EXPECT_NE(SetSignal(database, 0x201, false, "", good), std::nullopt);  // no such message
  EXPECT_EQ(AddMessage(database, 0x200, false, "Other", 8),
            "the identifier is message Motorzustand's");
  EXPECT_EQ(AddMessage(database, 0x201, false, "Motorzustand", 8),
            "a message is named Motorzustand");
  // 0x800 is 2048, the first number that does not fit the 11 bits of a standard identifier.
  EXPECT_EQ(AddMessage(database, 0x800, false, "Big", 8),
            "identifier 0x800 is beyond 0x7FF (a standard identifier)");
  // Compared once after all the refused edits, so this also shows that none of them left a change
  // for a later one to build on.
  EXPECT_EQ(Describe(database), before);
}

}  // namespace
}  // namespace qlcli::dbc
