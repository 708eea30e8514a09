// The log formats through the commands: convert, formats.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tool_fixture.h"

namespace qlcli {
namespace {

using test::Lines;
using test::Outcome;
using test::ReadText;

// Runs convert, formats and decode through the fixture's Run and compares exit code, standard
// output and standard error, mostly as exact text. Inputs come from TempFile or the data
// directory, and an output of "-" brings the converted log back in the outcome. Formats that are
// not plain text are checked by a round trip: one convert writes the file, a second turns it back
// into candump lines. Files written under Scratch paths must be made after their Scratch object,
// whose destructor removes them.
class LogsCli : public test::CliTest {};

// The written files of a test besides TempFile's: removed at its end.
struct Scratch {
  // Paths to remove at the end; a file made without Path, such as gzip's output, has to be added
  // by hand.
  std::vector<std::string> paths;
  // Registers the path before anything is written there, so a file is removed even if the test
  // stops halfway. The process id keeps test processes running side by side apart; within one
  // process the same name gives the same path.
  std::string Path(const std::string& name) {
    paths.push_back("/tmp/qlcan-logs-cli-" + std::to_string(::getpid()) + "-" + name);
    return paths.back();
  }
  // Runs also when an ASSERT returns early. A path that was never created, or is listed twice,
  // makes remove fail, and that result is ignored. For a link, the link itself goes and not its
  // target.
  ~Scratch() {
    for (const std::string& path : paths) std::remove(path.c_str());
  }
};

TEST_F(LogsCli, FormatsListsEveryFormatWithWhatItDoes) {
  Outcome text = Run({"formats"});
  ASSERT_EQ(text.code, 0) << text.err;
  for (const char* line : {"candump  .log .log.gz  read, written: ", "pcap  .pcap  read, written: ",
                           "candump-delta  -  read: "}) {
    // The newline put before the output lets the first line match as well, and ties each expected
    // text to the start of a line: "pcap" cannot match in the middle of another entry.
    EXPECT_NE(("\n" + text.out).find(std::string("\n") + line), std::string::npos) << line << "\n"
                                                                                   << text.out;
  }
  Outcome json = Run({"--json", "formats"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::json list = nlohmann::json::parse(json.out);
  std::set<std::string> names;
  for (const auto& format : list) {
    names.insert(format["name"].get<std::string>());
    EXPECT_FALSE(format["holds"].get<std::string>().empty());
  }
  for (const char* name : {"candump", "candump-delta", "pcap", "asc", "blf", "trc"}) {
    // The set is checked for the names that must be there; further formats may be listed without
    // breaking the test.
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

// Files of every candump screen form and of pcap in each byte order and stamp unit, read as
// they are laid out (the pcaps made by hand; tshark reads them the same, below).
TEST_F(LogsCli, ReadsEveryCandumpFormAndPcapOfEachByteOrder) {
  ::setenv("TZ", "UTC", 1);  // candump -t A prints local time
  ::tzset();
  const std::string data = QLCLI_LOG_DATA;
  // One expected text serves all four captures, since they hold the same frames and differ in byte
  // order and stamp unit. Nanosecond stamps come out in microseconds too.
  const std::string pcap =
      "(1700000000.123456) can0 123#DEADBEEF\n"
      "(1700000001.123456) can0 1F334455#1122334455667788_C\n"
      "(1700000002.123456) can0 456#R3\n"
      "(1700000003.123456) can0 20000004#0010000000000088\n"
      "(1700000004.123456) can0 7FF##1000102030405060708090A0B\n";
  // The expected text is candump's log form: R3 is a remote frame of length 3, _C the raw DLC 12
  // on eight data bytes, and the digit after ## holds the CAN FD flags (1 BRS, 2 ESI, 3 both).
  // Identifiers from 20000000 carry the error flag, and a final T marks a sent frame. Screen
  // output without times gets time zero. The last of args is the input file.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"candump_plain.txt"},
       "(0000000000.000000) can0 123#DEADBEEF\n(0000000000.000000) can0 1F334455#0102\n"
       "(0000000000.000000) can0 7FF#\n(0000000000.000000) can0 456#R3\n"
       "(0000000000.000000) can0 123##0000102030405060708090A0B\n"
       "(0000000000.000000) can0 20000004#0010000000000088\n"},
      {{"candump_ta.txt"},
       "(1700000000.123456) can0 123#DEADBEEF\n(1700000000.223456) vcan1 1F334455#0102\n"},
      {{"candump_tA_utc.txt"},
       "(1700000000.123456) can0 123#DEADBEEF\n(1700000000.223456) can0 124#01\n"},
      {{"candump_tz.txt"},
       "(0000000000.000000) can0 123#01\n(0000000000.100000) can0 123#02\n"
       "(0000000000.350000) can0 123#03\n"},
      {{"--input-format", "candump-delta", "candump_td.txt"},
       "(0000000000.000000) can0 123#01\n(0000000000.100000) can0 123#02\n"
       "(0000000000.350000) can0 123#03\n"},
      {{"candump_x.txt"},
       "(0000000000.000000) can0 123##1000102030405060708090A0B\n"
       "(0000000000.000000) can0 1F334455##20102030405060708 T\n"
       "(0000000000.000000) can0 124#0102 T\n"},
      {{"candump_a.txt"},
       "(0000000000.000000) can0 123#48692100\n(0000000000.000000) can0 124#4142434445464748\n"},
      {{"candump_e.txt"},
       "(0000000000.000000) can0 20000004#0010000000000088\n(0000000000.000000) can0 123#01\n"},
      {{"candump.log"},
       "(1700000000.123456) can0 123#DEADBEEF\n(1700000000.123457) can1 1F334455##3AABB\n"
       "(1700000000.123458) can0 456#R3 T\n(1700000000.123459) can0 123#1122334455667788_C\n"
       "(1700000000.123460) can0 20000004#0010000000000088\n"},
      {{"le_us.pcap"}, pcap},
      {{"be_us.pcap"}, pcap},
      {{"le_ns.pcap"}, pcap},
      {{"be_ns.pcap"}, pcap},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"convert"};
    for (const std::string& arg : c.args) {
      // An argument with a dot is taken for a data file and gets the directory in front;
      // "--input-format" and "candump-delta" have none and pass unchanged. An option value with a
      // dot would be mistaken for a file.
      args.push_back(arg.find('.') != std::string::npos ? data + "/" + arg : arg);
    }
    args.push_back("-");
    Outcome outcome = Run(args);
    EXPECT_EQ(outcome.code, 0) << c.args.back() << ": " << outcome.err;
    // Skipped lines leave the exit code at 0 and show up as warnings, so the empty error text is
    // what proves that every line was read.
    EXPECT_EQ(outcome.err, "") << c.args.back();
    EXPECT_EQ(outcome.out, c.out) << c.args.back();
  }
}

TEST_F(LogsCli, TsharkReadsTheCapturesAsQlcanDoes) {
  // The shell's exit status tells whether tshark can be run; without it the test is skipped, not
  // failed.
  if (std::system("tshark --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  Scratch scratch;
  // What qlcan writes of every kind of frame, and the hand-made captures of each byte order.
  std::string log = TempFile(
      "(1700000000.123456) can0 123#DEADBEEF\n(1700000001.000001) can0 1F334455#0102\n"
      "(1700000002.5) can0 456#R3\n(1700000003.000000) can0 7FF##1000102030405060708090A0B\n");
  std::string written = scratch.Path("written.pcap");
  ASSERT_EQ(Run({"convert", log, written}).code, 0);
  const std::string data = QLCLI_LOG_DATA;
  for (const std::string& file : {written, data + "/le_us.pcap", data + "/be_ns.pcap"}) {
    // The same path on each pass: the shell's redirection empties the file before tshark fills it
    // again.
    std::string fields = scratch.Path("fields.txt");
    std::string command = "tshark -r '" + file +
                          "' -T fields -e can.id -e can.len -e data -e frame.time_epoch "
                          "2>/dev/null >'" +
                          fields + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << file;
    std::vector<std::string> theirs = Lines(ReadText(fields));
    Outcome ours = Run({"convert", file, "-"});
    ASSERT_EQ(ours.code, 0) << ours.err;
    std::vector<std::string> lines = Lines(ours.out);
    // Lines are paired by index below, so differing counts must end the test first.
    ASSERT_EQ(theirs.size(), lines.size()) << file;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // tshark: id, length, data, seconds; ours: (seconds) can0 ID#DATA. Error frames carry no
      // id in tshark's fields, so the comparison is of frames with one.
      std::istringstream in(theirs[i]);
      std::string id, length, bytes, seconds;
      // Splitting at tabs keeps empty fields in their place, such as the data of a remote frame;
      // reading with >> would skip them and shift the rest.
      std::getline(in, id, '\t');
      std::getline(in, length, '\t');
      std::getline(in, bytes, '\t');
      std::getline(in, seconds, '\t');
      if (id.empty()) continue;
      // Seventeen characters are ten digits of seconds, the point and six decimals, as in
      // 1700000000.123456. Ours start after the opening bracket, and further decimals from tshark
      // are cut off.
      EXPECT_EQ(seconds.substr(0, 17), lines[i].substr(1, 17)) << file << " " << theirs[i];
      // The frame is what follows the last space. This holds because a log read from pcap has no
      // direction, and so no " T" at the end.
      std::string frame = lines[i].substr(lines[i].rfind(' ') + 1);
      // Ours is hexadecimal and tshark's decimal: 123 becomes 291 before the texts are compared.
      unsigned long value = std::stoul(frame.substr(0, frame.find('#')), nullptr, 16);
      EXPECT_EQ(std::to_string(value), id) << file << " " << theirs[i];
      bool remote = frame.find("#R") != std::string::npos;
      // A remote frame has a length but no data, so its time and identifier are all that is
      // compared.
      if (!remote) {
        std::string hex = frame.substr(frame.find('#') + 1);
        // For 7FF##1000102 the text after the first # is "#1000102"; dropping two characters
        // leaves 000102.
        if (hex.starts_with("#")) hex = hex.substr(2);  // CAN FD: the flags nibble
        // Cuts a raw DLC suffix: 1122334455667788_C keeps its sixteen digits. Without an
        // underscore find gives npos, and the whole text stays.
        hex = hex.substr(0, hex.find('_'));
        for (char& ch : hex) ch = static_cast<char>(std::tolower(ch));
        EXPECT_EQ(hex, bytes) << file << " " << theirs[i];
        // Two digits make a byte, so the 24 digits of the CAN FD frame must match a length of 12.
        EXPECT_EQ(std::to_string(hex.size() / 2), length) << file << " " << theirs[i];
      }
    }
  }
}

TEST_F(LogsCli, DecodeReadsBinaryLogsAndGzipAsCandumpLines) {
  Scratch scratch;
  std::string log = TempFile(
      "(1700000000.000123) can0 1F0#C006E00000000000\n(1700000000.000200) can1 1F0##1C006E0\n");
  std::string capture = scratch.Path("bus.pcap"), blf = scratch.Path("bus.blf");
  ASSERT_EQ(Run({"convert", log, capture}).code, 0);
  ASSERT_EQ(Run({"convert", log, blf}).code, 0);
  const std::string dbc = std::string(QLCLI_DBC_DATA) + "/motohawk.dbc";
  const std::string signals =
      " :: ExampleMessage(Temperature: 250.55 degK, AverageRadius: 3.2 m, Enable: Enabled)\n";
  // The CAN FD frame passes as it is: the adapter's frames are classic, and so is the message.
  for (const auto& [file, fd] : {std::pair{capture, std::string("can0 1F0##1C006E0")},
                                 std::pair{blf, std::string("can1 1F0##1C006E0")}}) {
    Outcome decoded = Run({"decode", "--dbc", dbc, file});
    ASSERT_EQ(decoded.code, 0) << file << ": " << decoded.err;
    EXPECT_EQ(decoded.out, "(1700000000.000123) can0 1F0#C006E00000000000" + signals +
                               "(1700000000.000200) " + fd + "\n")
        << file;
  }
  Outcome json = Run({"--json", "decode", "--dbc", dbc, capture});
  ASSERT_EQ(json.code, 0) << json.err;
  // Two frames go in and one line comes out: in JSON the CAN FD frame, which is not decoded, gives
  // no line.
  EXPECT_EQ(Lines(json.out).size(), 1u);
  EXPECT_NE(json.out.find(R"("time":1700000000.000123,"interface":"can0")"), std::string::npos)
      << json.out;
}

TEST_F(LogsCli, ConvertMergesInputsInTimeOrderIntoAnyFormatAndBack) {
  Scratch scratch;
  // A candump log and candump's screen output of another bus.
  std::string log = TempFile(
      "(1700000000.000100) can0 123#DEADBEEF\n"
      "(1700000000.000300) can1 1F334455##1AABB\n"
      "(1700000000.000500) can0 456#R3 T\n"
      "(1700000000.000600) can0 20000004#0010000000000088\n");
  std::string screen = TempFile(
      " (1700000000.000200)  can1  TX - -  100   [2]  01 02\n"
      " (1700000000.000400)  can1  7FF   {C}  11 22 33 44 55 66 77 88\n");
  // The screen forms are rewritten on the way: "TX - -" becomes a final T, and {C} becomes _C
  // after the eight bytes.
  const std::string merged =
      "(1700000000.000100) can0 123#DEADBEEF\n"
      "(1700000000.000200) can1 100#0102 T\n"
      "(1700000000.000300) can1 1F334455##1AABB\n"
      "(1700000000.000400) can1 7FF#1122334455667788_C\n"
      "(1700000000.000500) can0 456#R3 T\n"
      "(1700000000.000600) can0 20000004#0010000000000088\n";
  Outcome direct = Run({"convert", log, screen, "-"});
  ASSERT_EQ(direct.code, 0) << direct.err;
  EXPECT_EQ(direct.out, merged);
  // Through ASC and BLF: what comes back is what went in, but the error frame's class and data,
  // which those formats do not hold.
  std::string withoutErrorClass = merged;
  // The replaced text is 25 characters long: eight of identifier, the # and sixteen of data. What
  // comes back is the error flag with 0x80, a bus error, and zero data.
  withoutErrorClass.replace(withoutErrorClass.find("20000004#0010000000000088"), 25,
                            "20000080#0000000000000000");
  for (const char* extension : {".asc", ".blf"}) {
    std::string file = scratch.Path(std::string("merged") + extension);
    Outcome there = Run({"convert", log, screen, file});
    ASSERT_EQ(there.code, 0) << extension << ": " << there.err;
    Outcome back = Run({"convert", file, "-"});
    ASSERT_EQ(back.code, 0) << extension << ": " << back.err;
    EXPECT_EQ(back.out, withoutErrorClass) << extension;
  }
  // pcap keeps no channel and no direction.
  std::string capture = scratch.Path("merged.pcap");
  ASSERT_EQ(Run({"convert", log, screen, capture}).code, 0);
  Outcome back = Run({"convert", capture, "-"});
  ASSERT_EQ(back.code, 0) << back.err;
  std::string expected = merged;
  for (std::string from : {"can1 ", " T\n"}) {
    // Searches from the start after each replacement. It ends because neither "can0 " nor a bare
    // newline contains the text being looked for.
    for (std::size_t at; (at = expected.find(from)) != std::string::npos;) {
      expected.replace(at, from.size(), from == "can1 " ? "can0 " : "\n");
    }
  }
  EXPECT_EQ(back.out, expected);
  // --format names the format of an output without a known extension.
  Outcome named = Run({"convert", "--format", "pcap", log, "-"});
  ASSERT_EQ(named.code, 0) << named.err;
  // The magic number A1B2C3D4 of a pcap file with microsecond stamps, in little-endian order.
  EXPECT_EQ(named.out.substr(0, 4), std::string("\xD4\xC3\xB2\xA1", 4));
}

TEST_F(LogsCli, ConvertSkipsUnreadableLinesAndStrictLeavesNoOutput) {
  Scratch scratch;
  std::string log =
      TempFile("(1.000000) can0 123#01\nhello\n(2.000000) can0 124#XY\n(3.000000) can0 125#03\n");
  std::string out = scratch.Path("out.log");
  Outcome skipped = Run({"convert", log, out});
  ASSERT_EQ(skipped.code, 0) << skipped.err;
  EXPECT_EQ(ReadText(out), "(0000000001.000000) can0 123#01\n(0000000003.000000) can0 125#03\n");
  // The whole error text is compared, so a third warning or a missing one fails as well. Line
  // numbers count from 1 and include the skipped lines.
  EXPECT_EQ(skipped.err,
            "qlcan: warning: " + log +
                " line 2: 'hello': expected ID#DATA, a candump log line or a line candump "
                "prints; skipped\n"
                "qlcan: warning: " +
                log +
                " line 3: '124#XY': data are hex pairs such as "
                "DEADBEEF or DE.AD.BE.EF; skipped\n");
  // --strict: the first ends it, and the file there stays as it was.
  Outcome strict = Run({"convert", "--strict", log, out});
  EXPECT_EQ(strict.code, 1);
  EXPECT_EQ(strict.err, "qlcan: " + log +
                            " line 2: 'hello': expected ID#DATA, a candump log line or a line "
                            "candump prints; nothing was written\n");
  EXPECT_EQ(ReadText(out), "(0000000001.000000) can0 123#01\n(0000000003.000000) can0 125#03\n");
  // No half-written file may stay beside the output either.
  EXPECT_FALSE(std::ifstream(out + ".partial").good());
}

TEST_F(LogsCli, ConvertWritesIntoAPipeOrALinkInPlace) {
  // Only a regular file is replaced by a whole new one: a pipe (or a device) stays what it is,
  // a link stays a link.
  Scratch scratch;
  std::string log = TempFile("(1.000000) can0 123#01\n");
  std::string fifo = scratch.Path("pipe.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a pipe waits for the other end, so reader and writer must run at the same time; in one
  // thread the first open would block for good.
  std::thread reader([&] {
    std::ifstream in(fifo);
    // The text has no zero byte, so getline reads up to the end of the stream, when the writer
    // closes the pipe.
    std::getline(in, received, '\0');
  });
  Outcome piped = Run({"convert", log, fifo});
  // Joined before the ASSERT, which may return: destroying a thread that is still joinable ends
  // the program. It also makes received complete before it is read.
  reader.join();
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(received, "(0000000001.000000) can0 123#01\n");
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));

  std::string target = scratch.Path("target.log"), link = scratch.Path("link.log");
  // The temporary stream closes at the end of the statement, so the old text is in the file before
  // convert runs.
  std::ofstream(target) << "old\n";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(Run({"convert", log, link}).code, 0);
  // lstat looks at the link itself; stat would follow it and report a regular file even if the
  // link were intact.
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(ReadText(target), "(0000000001.000000) can0 123#01\n");
}

TEST_F(LogsCli, ConvertRefusesWhatItCannotDoBeforeWriting) {
  Scratch scratch;
  std::string log = TempFile("(1.000000) can0 123#01\n");
  std::string gz = scratch.Path("x.log.gz");
  // Each error is a part of the message, enough to tell the refusals apart. candump-delta is
  // accepted as an input format in one case and refused as an output format there, since it is
  // read and not written.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"convert", log}, "convert needs IN... OUT"},
      {{"convert", log, log}, "is read and would be written"},
      {{"convert", "--format", "nope", log, "-"}, "--format nope: no format written by that name"},
      {{"convert", "--input-format", "candump-delta", log, "--format", "candump-delta", "-"},
       "no format written by that name"},
      {{"convert", "--input-format", "x", log, "-"}, "--input-format x: no format read"},
      {{"convert", log, gz}, "logs are read from gzip, not written to it"},
      {{"convert", "-", "-", "-"}, "can be read once only"},
      {{"convert", "/nonexistent.log", "-"}, "cannot read the log /nonexistent.log"},
  };
  for (const auto& c : cases) {
    Outcome outcome = Run(c.args);
    EXPECT_NE(outcome.code, 0) << c.error;
    // Several cases name "-" as output, so a refusal after the first line was written would show
    // here.
    EXPECT_EQ(outcome.out, "") << c.error;
    EXPECT_TRUE(test::OneLine(outcome.err)) << outcome.err;
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
  }
  // The refusal must also come before the output file is created.
  EXPECT_FALSE(std::ifstream(gz).good());
}

TEST_F(LogsCli, ConvertReadsGzipOfTextLogsAndTellsABrokenOne) {
  Scratch scratch;
  std::string plain = scratch.Path("in.log");
  std::ofstream(plain) << "(1.000000) can0 123#01\n(2.000000) vcan 124#02\n";
  // -k keeps the plain file and -f overwrites an archive left there, so gzip does not stop to ask.
  ASSERT_EQ(std::system(("gzip -kf " + plain).c_str()), 0);
  scratch.paths.push_back(plain + ".gz");
  Outcome read = Run({"convert", plain + ".gz", "-"});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, "(0000000001.000000) can0 123#01\n(0000000002.000000) vcan 124#02\n");
  // Cut short: what came before is not passed off as the whole log.
  std::string whole = ReadText(plain + ".gz");
  // A gzip stream ends with eight bytes of checksum and length. Cutting six leaves the packed data
  // whole, so both lines can still be unpacked and the short trailer alone shows the damage.
  std::string cut = TempFile(whole.substr(0, whole.size() - 6));
  // The format is named, so the choice does not rest on the temporary file's name.
  Outcome broken = Run({"convert", "--input-format", "candump", cut, "-"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.err.find("the gzip stream ends too early"), std::string::npos) << broken.err;
}

}  // namespace
}  // namespace qlcli
