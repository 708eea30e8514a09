// candump's text forms: every screen form and the log form read, the log form written.
#include "candump_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "log_test_util.h"

namespace qlcli::logs {
namespace {

using testing::Item;
using testing::ReadAll;
using testing::Summary;

// Runs candump text through a reader and compares the frames' one-line summaries, then runs frames
// through the writer and compares the bytes. Read serves the tests that parse text: it wraps
// MakeCandumpReader for ReadAll, which collects frames and refused lines alike as Items, in input
// order. Here deltas says whether the bracketed times are steps to be summed, and chunk is the
// most bytes the source hands over in one read. ChannelMap and the CAN FD length table are checked
// directly, with no reader between.
std::vector<Item> Read(std::string_view text, bool deltas = false, std::size_t chunk = 1 << 20) {
  return ReadAll(
      text, [deltas](ByteSource& source) { return MakeCandumpReader(source, deltas); }, chunk);
}

// The 64 bytes 00 to 3F as 128 hex digits. Each byte's value is its index, so a lost or shifted
// byte shows in a summary. Cuts by substr count two characters a byte: substr(0, 24) is 12 bytes.
const std::string k64 =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
    "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F";

// Puts a space between hex pairs, as the screen form has them: "0001" becomes "00 01". An odd
// number of digits would leave a single digit as the last group.
std::string Spaced(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ' ';
    out += hex.substr(i, 2);
  }
  return out;
}

TEST(CandumpText, ReadsEveryFormCandumpPrints) {
  // The date form carries no zone: 2023-11-14 22:13:20 is 1700000000 only when local time is UTC.
  // tzset makes the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    std::string line;
    std::string record;
  } cases[] = {
      // Screen forms: no time stamp, -t a, -t z, -t A.
      {"  can0  123   [4]  DE AD BE EF", "- can0/1 Rx data 123 4/4 DEADBEEF"},
      {" (1700000000.123456)  can0  123   [4]  DE AD BE EF",
       "1700000000123456000 can0/1 Rx data 123 4/4 DEADBEEF"},
      {" (000.100000)  can1  1F334455   [2]  01 02", "100000000 can1/2 Rx data 1F334455x 2/2 0102"},
      {" (2023-11-14 22:13:20.123456)  can0  123   [0] ",
       "1700000000123456000 can0/1 Rx data 123 0/0 "},
      // Standard identifiers indented once an extended one was seen, names right-aligned.
      {"   can0       123   [1]  01", "- can0/1 Rx data 123 1/1 01"},
      // -x: direction, BRS and ESI.
      {"  vcan0  RX B -  123  [12]  00 01 02 03 04 05 06 07 08 09 0A 0B",
       "- vcan0/1 Rx fd+brs 123 12/9 000102030405060708090A0B"},
      {"  can0  TX - E  1F334455  [64]  " + Spaced(k64),
       "- can0/1 Tx fd+esi 1F334455x 64/15 " + k64},
      {"  can0  RX - -  123   [2]  01 02", "- can0/1 Rx data 123 2/2 0102"},
      {" (1700000000.000001)  can3  TX - -  7FF   [0] ",
       "1700000000000001000 can3/4 Tx data 7FF 0/0 "},
      {"  can0  123  [08]  01 02 03 04 05 06 07 08", "- can0/1 Rx fd 123 8/8 0102030405060708"},
      // Remote, error frames, -a's ASCII column, raw DLC.
      {"  can0  456   [3]  remote request", "- can0/1 Rx remote 456 3/3 "},
      {"  can0  20000004   [8]  00 10 00 00 00 00 00 88   ERRORFRAME",
       "- can0/1 Rx error 4 8/8 0010000000000088"},
      {"  can0  123   [4]  48 69 21 00               'Hi!.'", "- can0/1 Rx data 123 4/4 48692100"},
      {"  can0  123   {C}  11 22 33 44 55 66 77 88", "- can0/1 Rx data 123 8/12 1122334455667788"},
      // Log form.
      {"(1700000000.123456) can0 123#DEADBEEF",
       "1700000000123456000 can0/1 Rx data 123 4/4 DEADBEEF"},
      {"(1700000000.123456) can0 123#DEADBEEF T",
       "1700000000123456000 can0/1 Tx data 123 4/4 DEADBEEF"},
      {"(1700000000.123456) can0 123#DE.AD R", "1700000000123456000 can0/1 Rx data 123 2/2 DEAD"},
      {"(1700000000.5) vcan2 1F334455#R", "1700000000500000000 vcan2/3 Rx remote 1F334455x 0/0 "},
      {"(1.000000001) can0 123#R8_E", "1000000001 can0/1 Rx remote 123 8/14 "},
      {"(0.000000) can0 123##3" + k64, "0 can0/1 Rx fd+brs+esi 123 64/15 " + k64},
      {"(0.000000) can0 123##5", "0 can0/1 Rx fd+brs 123 0/0 "},
      {"(0.000000) can0 20000080#0000000000000000", "0 can0/1 Rx error 80 8/8 0000000000000000"},
      {"(0.000000) can0 123#1122334455667788_9", "0 can0/1 Rx data 123 8/9 1122334455667788"},
      // A bare frame, as send takes it: no time, no channel name.
      {"123#DE.AD", "- /1 Rx data 123 2/2 DEAD"},
      {"\t1F334455#R2  anything after it", "- /1 Rx remote 1F334455x 2/2 "},
  };
  // A new reader for each line, so no channel number or time is carried from one case to the next.
  for (const auto& c : cases) {
    std::vector<Item> items = Read(c.line + "\n");
    ASSERT_EQ(items.size(), 1u) << c.line;
    EXPECT_TRUE(items[0].record) << c.line << ": " << items[0].why;
    // The summary gives length and DLC apart. "[12]" on a CAN FD frame must become 12/9, while
    // "{C}" on a classic frame keeps its raw code beside eight data bytes, 8/12.
    EXPECT_EQ(Summary(items[0].frame), c.record) << c.line;
    EXPECT_EQ(items[0].text, c.line);
  }
}

TEST(CandumpText, RefusesWhatIsNoFrameAndSaysWhereAndWhy) {
  const struct {
    std::string line;
    std::string why;  // a part of the reason
  } cases[] = {
      {"hello", "expected"},
      {"(1700000000.1) can0 123#ABC", "hex pairs"},
      {"(1700000000.1) can0 123#001122334455667788", "'123#001122334455667788': at most 8"},
      {"(x) can0 123#00", "time stamp"},
      {"(99999999999.0) can0 123#00", "time stamp"},
      {" (4046-11-14 22:13:20.223456)  can0  124   [1]  01", "time stamp"},
      {"(1.0 can0 123#00", "closing"},
      {"1.5 can0 123#02", "time stamp"},
      {"(1.0) can0", "expected '(SECONDS) INTERFACE ID#DATA'"},
      {"12#00", "3 hex digits"},
      {"(0.1) can0 800#00", "7FF"},
      {"(0.1) can0 5FFFFFFF#00", "1FFFFFFF"},
      {"(0.1) can0 123##1" + k64.substr(0, 18), "CAN FD frame holds"},
      {"(0.1) can0 123#R9", "remote"},
      {"(0.1) can0 123#11_C", "data length code"},
      {"(0.1) can0 45123#81:00:12345678#1122", "CAN XL"},
      {"  can0  123   [4]  DE AD", "fewer data bytes"},
      {"  can0  123   [4]  DE AD BE EF  junk", "unexpected text"},
      {"  can0  123   [9]  DE AD BE EF", "length"},
      {"  can0  123   [4]  DE AD BE EF   ERRORFRAME", "no error flag"},
      {"DROPCOUNT: dropped 3 CAN frame(s) on 'can0' socket (total drops 3)", "dropped"},
  };
  std::string text = "(0.0) can0 001#\n";
  for (const auto& c : cases) text += c.line + "\n";
  std::vector<Item> items = Read(text);
  // Asserted before the loop, which indexes items by case and would run past the end if a line
  // gave no item.
  ASSERT_EQ(items.size(), std::size(cases) + 1);
  uint64_t offset = 16;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Item& item = items[i + 1];
    EXPECT_FALSE(item.record) << cases[i].line;
    EXPECT_EQ(item.line, i + 2);
    EXPECT_EQ(item.offset, offset);
    EXPECT_EQ(item.text, cases[i].line);
    EXPECT_NE(item.why.find(cases[i].why), std::string::npos) << cases[i].line << ": " << item.why;
    EXPECT_FALSE(item.fatal);
    // The line end counts too: "hello" starts at 16, so the next line starts at 16 + 5 + 1 = 22.
    offset += cases[i].line.size() + 1;
  }
}

TEST(CandumpText, LinesAreTheSameHoweverTheBytesArrive) {
  std::string text =
      "(1700000000.000001) can0 123#01\r\n\n   \n(1700000000.000002) can1 7FF#R\r\n"
      "  can0  20000004   [8]  00 10 00 00 00 00 00 88   ERRORFRAME\n"
      "\tcontroller-problem{rx-error-passive}\n\terror-counter-tx-rx{{0}{136}}\n"
      "\tno frame\n"
      "(1700000000.000003) can0 124#02";  // no line end at the end
  std::vector<Item> whole = Read(text);
  // One byte a read puts a read boundary at every place in the text, also between "\r" and "\n"
  // and inside the error class lines.
  std::vector<Item> bytewise = Read(text, false, 1);
  // Nine lines give five items. The empty line, the line of blanks and the two error class lines
  // after the error frame give none; the line "no frame" gives a refusal.
  ASSERT_EQ(whole.size(), 5u);
  ASSERT_EQ(bytewise.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(Summary(whole[i].frame), Summary(bytewise[i].frame));
    EXPECT_EQ(whole[i].text, bytewise[i].text);
  }
  EXPECT_EQ(whole[0].text, "(1700000000.000001) can0 123#01\r");  // raw, as it was
  EXPECT_EQ(Summary(whole[1].frame), "1700000000000002000 can1/2 Rx remote 7FF 0/0 ");
  EXPECT_EQ(whole[2].frame.type, FrameType::kError);
  // The error classes of -e belong to the frame; a tab line elsewhere is no frame.
  EXPECT_FALSE(whole[3].record);
  // Lines that give no item are still counted, so the refused tab line is number 8.
  EXPECT_EQ(whole[3].line, 8u);
  EXPECT_EQ(Summary(whole[4].frame), "1700000000000003000 can0/1 Rx data 124 1/1 02");
}

TEST(CandumpText, AnEndlessLineEndsTheReading) {
  std::string text =
      "(0.1) can0 123#01\n(0.1) can0 123#" + std::string(70000, 'A') + "\n(0.2) can0 124#02\n";
  // At 4096 bytes a read, the long line reaches the limit only after more than sixteen reads, so
  // the limit must hold across reads and not just within one.
  std::vector<Item> items = Read(text, false, 4096);
  // The third line is a good frame, yet it gives no item: nothing is read after the fatal one.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].record);
  EXPECT_FALSE(items[1].record);
  EXPECT_TRUE(items[1].fatal);
  EXPECT_EQ(items[1].line, 2u);
  // The text handed out stops at the limit; it is not the whole line of more than 70000
  // characters.
  EXPECT_EQ(items[1].text.size(), LineReader::kMaxLine);
  EXPECT_NE(items[1].why.find("longer than 65536"), std::string::npos);
}

TEST(CandumpText, DeltaTimesAddUp) {
  std::string text =
      " (000.000000)  can0  123   [1]  01\n (000.100000)  can0  123   [1]  02\n"
      " (000.250000)  can0  123   [1]  03\n";
  std::vector<Item> deltas = Read(text, true);
  std::vector<Item> zeroBased = Read(text, false);
  ASSERT_EQ(deltas.size(), 3u);
  ASSERT_EQ(zeroBased.size(), 3u);
  // As deltas the times are summed, 0 + 0.1 + 0.25 = 0.35 s. Taken as they stand, the third is
  // 0.25 s.
  EXPECT_EQ(deltas[2].frame.nanos, 350000000);
  EXPECT_EQ(zeroBased[2].frame.nanos, 250000000);
}

TEST(CandumpText, WritesTheLogFormAndReadsItBack) {
  // These lines must be in the writer's own spelling, as the output is compared byte for byte: ten
  // digits of seconds, six of fraction, " T" for sent frames and no mark for received ones. A form
  // that is merely readable, such as "(0.1)", would not come back the same.
  const std::string lines[] = {
      "(1700000000.123456) can0 123#DEADBEEF",
      "(1700000000.123456) can1 1F334455#",
      "(0000000001.000000) vcan0 123#R",
      "(0000000001.000000) can0 123#R3 T",
      "(0000000001.000000) can0 123#R8_F",
      "(0000000001.000000) can0 123#1122334455667788_C",
      "(0000000002.000001) can0 7FF##0",
      "(0000000002.000001) can0 7FF##3" + k64,
      "(0000000002.000001) can0 1F334455##1" + k64.substr(0, 24),
      "(0000000002.000001) can0 20000004#0010000000000088",
      "(0000000002.000001) a-bus-with-a-name-longer-than-twenty-four-characters 123#",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  std::vector<Item> items = Read(text);
  StringSink sink;
  std::unique_ptr<LogWriter> writer = MakeCandumpWriter(sink);
  for (const Item& item : items) {
    ASSERT_TRUE(item.record) << item.text << ": " << item.why;
    // The writer gets the frame alone and not the line's text, so whatever the line said must have
    // been kept in the record.
    writer->Write(item.frame);
  }
  writer->Finish();
  EXPECT_EQ(sink.Bytes(), text);
}

TEST(CandumpText, WritesChannelNumbersAsNamesAndTimesAsMicroseconds) {
  // No channel name is set, so the writer has to make one from the number: channel 3 becomes can2,
  // one less, the reverse of reading can2 as 3.
  LogRecord record;
  record.nanos = 1700000000123456789;
  record.channel = 3;
  record.id = 0x1F334455;
  record.extended = true;
  record.length = 2;
  record.dlc = 2;
  record.data[0] = 0xAB;
  record.data[1] = 0x01;
  record.direction = Direction::kTx;
  StringSink sink;
  MakeCandumpWriter(sink)->Write(record);
  // The 789 ns left over are dropped, not rounded, which would give .123457. Finish was not
  // called, so the line must be in the sink without it.
  EXPECT_EQ(sink.Bytes(), "(1700000000.123456) can2 1F334455#AB01 T\n");
}

// The order of the calls matters, as numbers are handed out as names come. can0 and can3 take 1
// and 4, so vcan gets 2 and bus-a 3, and x finds 1 to 4 taken and gets 5. A name seen before keeps
// its number. qlcan0 shares 1 with can0, since a name's own number wins even when it is in use.
TEST(ChannelMap, NamesWithANumberKeepItAndOthersTakeTheNextFree) {
  ChannelMap map;
  EXPECT_EQ(map.Number("can0"), 1);
  EXPECT_EQ(map.Number("can3"), 4);
  EXPECT_EQ(map.Number("vcan"), 2);
  EXPECT_EQ(map.Number("bus-a"), 3);
  EXPECT_EQ(map.Number("vcan"), 2);
  EXPECT_EQ(map.Number("qlcan0"), 1);
  EXPECT_EQ(map.Number("can3"), 4);
  EXPECT_EQ(map.Number("x"), 5);
}

TEST(FdTable, LengthsAndCodes) {
  const uint8_t lengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  // The index into the table is the DLC. Up to 8 it equals the length; above that the lengths go
  // in steps, so 9 stands for 12 bytes and 15 for 64. Both directions must agree for all sixteen
  // codes.
  for (uint8_t dlc = 0; dlc < 16; ++dlc) {
    EXPECT_EQ(DlcToFdLength(dlc), lengths[dlc]);
    EXPECT_EQ(LengthToDlc(lengths[dlc]), dlc);
    EXPECT_TRUE(IsFdLength(lengths[dlc]));
  }
  EXPECT_EQ(LengthToDlc(11), 9);  // rounds up
  EXPECT_FALSE(IsFdLength(11));
  EXPECT_FALSE(IsFdLength(65));
}

}  // namespace
}  // namespace qlcli::logs
