// Vector ASC: files as other tools write them read, records written and read back.
#include <gtest/gtest.h>

#include "vendor_test_util.h"

namespace qlcli::logs {
namespace {

using namespace testing;

const std::string k32 = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

TEST(Asc, ReadsFilesOfOtherTools) {
  InUtc();
  const struct {
    const char* file;
    std::vector<std::string> items;
  } cases[] = {
      // German date, decimal commas, comments, status and statistics lines, trailers after the
      // data, remote frames with and without DLC, raw DLC, CANFD lines with a symbolic name, a
      // classic frame in a CANFD line, an FD error frame, and a line that is no frame.
      {"comma_de.asc",
       {"1506783973193500000 /1 Rx data 123 4/4 DEADBEEF",
        "1506783973206000000 /2 Tx data 1F334455x 8/8 0102030405060708",
        "1506783975692000000 /1 Rx error 80 8/8 0000000000000000",
        "1506783975701001000 /2 Tx remote 100 0/0 ", "1506783975701002000 /2 Tx remote 100 8/8 ",
        "1506783975791000000 /1 Rx data 7FF 8/12 1122334455667788",
        Cat("1506783976191000000 /1 Rx fd+brs 3A1 32/13 ", k32),
        "1506783976291000000 /2 Tx data FF 8/8 0102030405060708",
        "1506783976391000000 /2 Rx error 80 8/8 0000000000000000",
        "line 20: bad identifier (at most 7FF; extended ones end in x)"}},
      // base dec, timestamps relative (each time counts from the event before, "Start of
      // measurement" included), a 12-hour date, CRLF line ends, a second trigger block that
      // restarts the time base at its own (German, ISO-8859-1) date.
      {"relative_dec.asc",
       {"1700000000124000000 /1 Rx data 123 2/2 DEAD",
        "1700000000125000000 /1 Tx data 19028455x 1/1 FF",
        "1700000000625000000 /1 Rx error 80 8/8 0000000000000000",
        "1710230400250000000 /2 Rx data 7FF 0/0 ",
        "1710230400500000000 /2 Tx fd+esi 100 12/9 0102030405060708090A0B0C"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(ReadFormat("asc", DataFile(c.file))), c.items) << c.file;
  }
}

TEST(Asc, RefusesBrokenFrameLinesAndSkipsEvents) {
  const struct {
    std::string line;
    std::string item;  // empty: skipped without a word
  } cases[] = {
      {"   1.000000 1  800             Rx   d 1 00", "line 1: bad identifier"},
      {"   1.000000 1  20000000x       Rx   d 1 00", "line 1: bad extended identifier"},
      {"   1.000000 1  123             Rx   d 4 01 02", "line 1: the line has fewer data bytes"},
      {"   1.000000 1  123             Rx   d G 01", "line 1: bad data length code"},
      {"   1.000000 1  123             Rx   x 1 01", "line 1: expected d (data) or r (remote)"},
      {"   1.000000 1  123             Rx   d 1 100", "line 1: bad data byte '100'"},
      {"   1.000000 CANFD   1 Rx 123 1 0 9 8 01 02 03 04 05 06 07 08 0 0 1000 0 0 0 0 0",
       "line 1: CANFD line: data length 8 does not match DLC 9"},
      {"   1.000000 CANFD   1 Rx 123 1 0 9", "line 1: CANFD line too short"},
      // A classic frame (no EDL in the flags) whose data length is not its DLC's.
      {"   1.000000 CANFD   1 Rx 123 0 0 8 0 130 130 0 0 0 0 0 0",
       "line 1: CANFD line: data length 0 does not match DLC 8"},
      {"   1.000000 CANFD   9999999 Rx 123 1 0 1 1 00", "line 1: CANFD line: bad channel"},
      {"hello", "line 1: not an ASC line"},
      {"   1.000000 Start of measurement", ""},
      {"   1.000000 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%", ""},
      {"   1.000000 1  123             TxRq d 1 00", ""},
      {"   1.000000 CANFD   1 TxRq 123 1 0 1 1 00", ""},
      {"// 1.000000 1  123             Rx   d 1 00", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = Lines(ReadFormat("asc", c.line));
    if (c.item.empty()) {
      EXPECT_TRUE(lines.empty()) << c.line;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.line;
      EXPECT_EQ(lines[0].substr(0, c.item.size()), c.item) << c.line;
    }
  }
}

TEST(Asc, WrittenRecordsReadBackAsTheyWere) {
  InUtc();
  std::vector<LogRecord> records = EveryKind(1700000000123456789);
  std::string text = WriteFormat("asc", records);
  const std::string header =
      "date Tue Nov 14 22:13:20.123 2023\nbase hex  timestamps absolute\n"
      "internal events logged\nBegin Triggerblock Tue Nov 14 22:13:20.123 2023\n";
  EXPECT_EQ(text.substr(0, header.size()), header);
  EXPECT_NE(text.find("\n   0.000457 1  100             Rx   d 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 17), "End TriggerBlock\n");
  EXPECT_EQ(Lines(ReadFormat("asc", text, 7)), Kept(records, 1000, false));
}

TEST(Asc, IsChosenByExtensionAndContent) {
  EXPECT_EQ(FormatOfPath("trace.ASC").format, FormatByName("asc"));
  EXPECT_EQ(&GuessFormat("date Tue Nov 14 22:13:20.123 2023\nbase hex  timestamps absolute\n"),
            FormatByName("asc"));
  EXPECT_EQ(&GuessFormat("// exported\nbase dec  timestamps relative\n"), FormatByName("asc"));
  EXPECT_NE(&GuessFormat("(1700000000.000000) can0 123#00\n"), FormatByName("asc"));
}

}  // namespace
}  // namespace qlcli::logs
