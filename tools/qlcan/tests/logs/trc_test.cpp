// PEAK TRC: files of every version read, records written as 2.1 and read back.
#include <gtest/gtest.h>

#include "vendor_test_util.h"

namespace qlcli::logs {
namespace {

using namespace testing;

// Checks TRC reading and writing by turning the result into one text line per item and comparing
// lists. The bytes of a data file, a literal or WriteFormat go through ReadFormat, and Lines then
// gives a summary for a record or the line number and reason for a refused line. The tests that
// compare absolute times call InUtc first, because start times are read as local time. The last
// test covers how the format is picked from a path or from leading bytes.
TEST(Trc, ReadsEveryVersion) {
  InUtc();
  // $STARTTIME=44548.6028595139 is 2021-12-18 14:28:07.062; 1.0 has no start time. Status lines
  // (FFFFFFFF, Warng, ST), events (EV) and comments are no frames; 1.x write RTR for remote
  // frames, 2.x the type RR; 2.0 gives a data length (l), 2.1 a DLC (L).
  const struct {
    const char* file;
    std::vector<std::string> items;
  } cases[] = {
      {"v1_0.trc",
       {"1841000000 /1 Rx data 123 4/4 DEADBEEF",
        "1842000000 /1 Rx data 1F334455x 8/8 0102030405060708",
        "2000000000 /1 Rx remote 704 1/1 "}},
      {"v1_1.trc",
       {"1639837688903300000 /1 Rx data 123 4/4 DEADBEEF",
        "1639837688904000000 /1 Tx data 1F334455x 2/2 0102",
        "1639837689012500000 /1 Rx remote 704 1/1 "}},
      {"v1_3.trc",
       {"1639837688903300000 /1 Rx data 123 4/4 DEADBEEF",
        "1639837688904000000 /2 Tx data 1F334455x 2/2 0102",
        "1639837689012500000 /2 Rx remote 704 1/1 "}},
      {"v2_0.trc",
       {"1639837688903300000 /1 Rx data 123 4/4 DEADBEEF",
        "1639837688904000000 /1 Tx fd 456 12/9 000102030405060708090A0B",
        "1639837688905000000 /1 Rx fd+brs 1F334455x 0/0 ",
        "1639837688906000000 /1 Rx remote 704 1/1 "}},
      {"v2_1.trc",
       {"1639837688903300000 /1 Rx data 123 4/4 DEADBEEF",
        "1639837688904000000 /2 Tx fd+esi 1F334455x 12/9 000102030405060708090A0B",
        "1639837688905000000 /1 Rx fd+brs+esi 456 0/0 ",
        "1639837688906000000 /2 Rx remote 704 1/1 ",
        "1639837688909000000 /1 Rx error 80 8/8 0000000000000000",
        "1639837688910000000 /2 Tx data 100 8/8 0102030405060708"}},
  };
  for (const auto& c : cases) {
    // DataFile gives an empty string when a file cannot be opened, so a missing file shows here as
    // a differing list.
    EXPECT_EQ(Lines(ReadFormat("trc", DataFile(c.file))), c.items) << c.file;
  }
}

TEST(Trc, RefusesBrokenLines) {
  const struct {
    std::string text;
    std::string item;
  } cases[] = {
      {";$FILEVERSION=3.0\r\n", "line 1: TRC file version 3.0 is not known"},
      {"     1)      1841  0123  4  DE AD\r\n", "line 1: fewer data bytes than the length says"},
      {"     1)      18x1  0123  1  DE\r\n", "line 1: bad time offset"},
      {"     1)      1841  01G3  1  DE\r\n", "line 1: bad identifier '01G3'"},
      {"     1)      1841  123456789  1  DE\r\n", "line 1: bad identifier"},
      {"hello\r\n", "line 1: not a TRC message line"},
      {";$FILEVERSION=2.1\r\n      1      1.000 DT 1 0123 Rx -  X    DE\r\n",
       "line 2: bad data length"},
      {";$FILEVERSION=2.1\r\n      1      1.000 FD 1 0123 Rx -  9    00 01\r\n",
       "line 2: fewer data bytes than the length says"},
      {";$FILEVERSION=2.0\r\n      1      1.000 FD 0123 Rx 11  00\r\n",
       "line 2: data length 11 is no frame's length"},
      {";$FILEVERSION=2.1\r\n      1      1.000 XX 1 0123 Rx -  1    00\r\n",
       "line 2: not a TRC message line"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = Lines(ReadFormat("trc", c.text));
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].substr(0, c.item.size()), c.item) << c.text;
  }
}

TEST(Trc, WritesVersion21AndReadsItBack) {
  InUtc();
  std::vector<LogRecord> records = EveryKind(1639837687062456789);
  std::string text = WriteFormat("trc", records);
  const std::string header =
      ";$FILEVERSION=2.1\r\n;$STARTTIME=44548.6028595139\r\n;$COLUMNS=N,O,T,B,I,d,R,L,D\r\n";
  EXPECT_EQ(text.substr(0, header.size()), header);
  // The start is written in whole milliseconds (.062) and the first record lies at .062457789 s,
  // so its offset is 0.457 ms and the last 789 ns are dropped.
  EXPECT_NE(text.find("\r\n      1         0.457 DT  1     0100 Rx -  0\r\n"), std::string::npos)
      << text;
  // The CAN FD record 0x200 has 29 bits, BRS and ESI: BI marks both flags, and the identifier
  // takes eight digits.
  EXPECT_NE(text.find(" BI  1 00000200 Tx -  0\r\n"), std::string::npos) << text;
  // Chunks of five bytes split lines between reads, so the reader has to carry unfinished lines
  // over.
  EXPECT_EQ(Lines(ReadFormat("trc", text, 5)), Kept(records, 1000, true));
}

TEST(Trc, IsChosenByExtensionAndContent) {
  EXPECT_EQ(FormatOfPath("/x/y.trc").format, FormatByName("trc"));
  // The addresses are compared: the guess must be the very entry that the name gives.
  EXPECT_EQ(&GuessFormat(";$FILEVERSION=1.1\r\n"), FormatByName("trc"));
  EXPECT_EQ(&GuessFormat(";##########\r\n;   C:\\a.trc\r\n"), FormatByName("trc"));
}

}  // namespace
}  // namespace qlcli::logs
