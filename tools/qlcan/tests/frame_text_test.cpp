/*
 * Checks the ID#DATA notation of CAN frames in both directions, and the step between a frame and
 * its wire form. ParseFrame turns text into an optional frame or gives a reason, FromWire builds a
 * frame from a received identifier, length code and bytes, and FormatFrame and FormatLogLine write
 * it as text. The round trip test joins these paths, so a change to the notation has to be made in
 * parser and formatter alike.
 */
#include "frame_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qlcli {
namespace {

TEST(FrameNotation, ParsesStandardExtendedAndDlcSuffix) {
  struct Case {
    const char* text;
    uint32_t id;
    bool extended;
    uint8_t dlc;
    std::array<uint8_t, 8> data;
  };
  // The number of identifier digits decides the frame kind, not the value: 123 is standard and
  // 00000123 extended, both with identifier 0x123. A suffix such as _C raises the length code to
  // 12 while the data stays at eight bytes.
  const Case cases[] = {
      {"123#DEADBEEF", 0x123, false, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"7FF#", 0x7FF, false, 0, {}},
      {"1F334455#11.22.33", 0x1F334455, true, 3, {0x11, 0x22, 0x33}},
      {"00000123#aa", 0x123, true, 1, {0xAA}},
      {"001#0102030405060708", 0x001, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"001#0102030405060708_C", 0x001, false, 12, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    std::string why;
    std::optional<CanFrame> frame = ParseFrame(c.text, &why);
    // Stops the test before an empty optional would be dereferenced below.
    ASSERT_TRUE(frame) << c.text << ": " << why;
    EXPECT_EQ(frame->id, c.id) << c.text;
    EXPECT_EQ(frame->extended, c.extended) << c.text;
    EXPECT_EQ(frame->dlc, c.dlc) << c.text;
    // Compares the whole array, so bytes the text does not give must be zero.
    EXPECT_EQ(frame->data, c.data) << c.text;
  }
}

TEST(FrameNotation, RefusesWhatTheAdapterCannotCarry) {
  // The reasons are fragments of the message. 800 has the right number of digits but exceeds 7FF,
  // and 0102_9 fails because a suffix needs all eight data bytes before it.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"123DEADBEEF", "expected ID#DATA"},
      {"12#00", "3 hex digits"},
      {"1234#00", "3 hex digits"},
      {"12G#00", "3 hex digits"},
      {"800#00", "at most 7FF"},
      {"20000000#00", "at most 1FFFFFFF"},
      {"123#R", "remote frames"},
      {"123##1DEAD", "CAN FD"},
      {"123#ABC", "hex pairs"},
      {"123#ZZ", "hex pairs"},
      {"123#010203040506070809", "at most 8 data bytes"},
      {"123#0102_9", "exactly 8 data bytes"},
      {"123#0102030405060708_8", "_9 to _F"},
      {"123#0102030405060708_", "_9 to _F"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(ParseFrame(c.text, &why)) << c.text;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": got '" << why << "'";
  }
}

TEST(FrameNotation, ExtendedIdentifiersCarryBit31BothWays) {
  std::string why;
  CanFrame extended = *ParseFrame("00000456#01", &why);
  CanFrame standard = *ParseFrame("456#01", &why);
  // Bit 31 marks the extended frame: 0x80000000 | 0x456 gives 0x80000456, while the standard frame
  // keeps the bare 0x456.
  EXPECT_EQ(WireId(extended), 0x80000456u);
  EXPECT_EQ(WireId(standard), 0x456u);

  const uint8_t data[8] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
  // The same wire value 0x456 reads as standard in mode 0 and as extended in mode 1, so the mode
  // must reach FromWire along with the identifier.
  const struct {
    uint32_t wire;
    uint8_t idMode;
    const char* text;
  } received[] = {
      {0x80000456, 0, "00000456#DEAD"}, {0x456, 0, "456#DEAD"},
      {0x1ABCDE, 0, "001ABCDE#DEAD"},  // too large for a standard identifier
      {0x456, 1, "00000456#DEAD"},     // mode 1: the library cleared bit 31 of an extended id
      {0x80000456, 2, "00000456#DEAD"},
  };
  for (const auto& r : received) {
    EXPECT_EQ(FormatFrame(FromWire(r.wire, 2, data, r.idMode)), r.text) << r.wire;
  }
}

TEST(FrameNotation, FormatsTheDlcSoThatTheTextReadsBackAsTheSameFrame) {
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Codes up to 8 show in the number of bytes alone. Above 8 the text still has eight bytes, and
  // the suffix is what tells 9, 12 and 15 apart.
  const struct {
    uint8_t dlc;
    const char* text;
  } cases[] = {
      {0, "7FF#"},
      {3, "7FF#010203"},
      {8, "7FF#0102030405060708"},
      {9, "7FF#0102030405060708_9"},
      {12, "7FF#0102030405060708_C"},
      {15, "7FF#0102030405060708_F"},
  };
  for (const auto& c : cases) {
    CanFrame frame = FromWire(0x7FF, c.dlc, data, 0);
    EXPECT_EQ(FormatFrame(frame), c.text);
    std::string why;
    std::optional<CanFrame> back = ParseFrame(FormatFrame(frame), &why);
    ASSERT_TRUE(back) << c.text << ": " << why;
    EXPECT_EQ(back->dlc, c.dlc);
    // Compares just the bytes the text can carry: for code 3 the last five never appear in it.
    EXPECT_EQ(std::memcmp(back->data.data(), data, c.dlc < 8 ? c.dlc : 8), 0) << c.text;
  }
  // No CAN frame has a data length code above 15: the bytes are shown without a suffix.
  EXPECT_EQ(FormatFrame(FromWire(0x001, 200, data, 0)), "001#0102030405060708");
}

TEST(FrameNotation, LogLineHasSecondsAndSixDigitMicros) {
  const uint8_t data[8] = {0xDE, 0xAD, 0xBE, 0xEF};
  // The time is in microseconds: 1700000000000123 splits into 1700000000 seconds and 123, padded
  // to 000123. Without the padding the 5 below would read as half a second.
  EXPECT_EQ(FormatLogLine(1700000000000123, FromWire(0x123, 4, data, 0)),
            "(1700000000.000123) qlcan0 123#DEADBEEF");
  EXPECT_EQ(FormatLogLine(5, FromWire(0x123, 0, data, 0)), "(0.000005) qlcan0 123#");
}

}  // namespace
}  // namespace qlcli
