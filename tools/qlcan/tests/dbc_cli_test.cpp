// The DBC commands in process: decode and dbc on files, send --dbc and dump --dbc against the
// simulated adapter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "qlsim.h"
#include "tool_fixture.h"

namespace qlcli {
namespace {

// QLCLI_DBC_DATA must expand to a string literal naming the directory of the DBC fixtures.
// kMotohawk is built from kData during dynamic initialisation, which runs in order of definition
// within one source file, so kData has to stay above it.
const std::string kData = QLCLI_DBC_DATA;
const std::string kMotohawk = kData + "/motohawk.dbc";

using test::Outcome;

// Adds nothing to CliTest; it gives these tests a suite name of their own while they share its
// set-up and helpers.
class DbcCli : public test::CliTest {};

// How C0 06 E0 decodes: bit 7 of the first byte is Enable = 1, its next six bits 100000 are
// AverageRadius = 32 x 0.1 = 3.2, and its last bit starts the 12-bit Temperature. That runs on
// through 00000110 and the top 111 of E0, so raw 55 x 0.01 + 250 = 250.55. Three bytes therefore
// carry the whole message, and a one-byte frame still yields the two signals that fit in it.
TEST_F(DbcCli, DecodeWritesEachFrameWithItsSignals) {
  std::string log = TempFile(
      "(1700000000.000123) can0 1F0#C006E00000000000\r\n"
      "1F0#C006E0\n"
      "\n"
      "1F0#C0\n"                             // short: only the signals of byte 0
      "(1700000001.500000) can1 123#1122\n"  // not in the file: unchanged
      "1F0#R\n"                              // a remote frame has no data to decode
      "000001F0#C006E00000000000\n");        // extended 0x1F0 is another message
  Outcome text = Run({"decode", "--dbc", kMotohawk, log});
  ASSERT_EQ(text.code, 0) << text.err;
  // The carriage return of the first line and the blank third line do not appear in the output, so
  // Windows line ends and gaps in a log are tolerated. Otherwise the input text of a line is kept
  // and the decoded part is appended after " :: ".
  EXPECT_EQ(text.out,
            "(1700000000.000123) can0 1F0#C006E00000000000 :: ExampleMessage(Temperature: 250.55 "
            "degK, AverageRadius: 3.2 m, Enable: Enabled)\n"
            "1F0#C006E0 :: ExampleMessage(Temperature: 250.55 degK, AverageRadius: 3.2 m, Enable: "
            "Enabled)\n"
            "1F0#C0 :: ExampleMessage(AverageRadius: 3.2 m, Enable: Enabled)\n"
            "(1700000001.500000) can1 123#1122\n"
            "1F0#R\n"
            "000001F0#C006E00000000000\n");

  Outcome json = Run({"decode", "--json", "--dbc", kMotohawk, log});
  ASSERT_EQ(json.code, 0) << json.err;
  // Unlike the text form, JSON has no entry for the remote frame, while a data frame without a
  // matching message still gets an object, with "message":null and empty maps. A labelled signal
  // keeps its number in "signals" (Enable is 1.0) and has its text in "labels". Time and interface
  // are null when the log line has none.
  EXPECT_EQ(json.out,
            R"({"time":1700000000.000123,"interface":"can0","id":496,"extended":false,"dlc":8,)"
            R"("data":"C006E00000000000","message":"ExampleMessage","signals":{"Temperature":)"
            R"(250.55,"AverageRadius":3.2,"Enable":1.0},"labels":{"Enable":"Enabled"},"units":)"
            R"({"Temperature":"degK","AverageRadius":"m","Enable":"-"}})"
            "\n"
            R"({"time":null,"interface":null,"id":496,"extended":false,"dlc":3,"data":"C006E0",)"
            R"("message":"ExampleMessage","signals":{"Temperature":250.55,"AverageRadius":3.2,)"
            R"("Enable":1.0},"labels":{"Enable":"Enabled"},"units":{"Temperature":"degK",)"
            R"("AverageRadius":"m","Enable":"-"}})"
            "\n"
            R"({"time":null,"interface":null,"id":496,"extended":false,"dlc":1,"data":"C0",)"
            R"("message":"ExampleMessage","signals":{"AverageRadius":3.2,"Enable":1.0},)"
            R"("labels":{"Enable":"Enabled"},"units":{"AverageRadius":"m","Enable":"-"}})"
            "\n"
            R"({"time":1700000001.5,"interface":"can1","id":291,"extended":false,"dlc":2,)"
            R"("data":"1122","message":null,"signals":{},"labels":{},"units":{}})"
            "\n"
            R"({"time":null,"interface":null,"id":496,"extended":true,"dlc":8,)"
            R"("data":"C006E00000000000","message":null,"signals":{},"labels":{},"units":{}})"
            "\n");
}

TEST_F(DbcCli, DecodeMergesRepeatedDbcFilesAndRefusesBadInputWithOneLine) {
  // One frame for each of the two DBC files, so the merged run passes only if both were loaded.
  // Eight identifier digits mark the second frame as extended.
  std::string log = TempFile("1F0#C006E000\n00123456#60\n");
  Outcome merged =
      Run({"decode", "--dbc", kMotohawk, "--dbc", kData + "/multiplex_choices.dbc", log});
  ASSERT_EQ(merged.code, 0) << merged.err;
  EXPECT_EQ(merged.out,
            "1F0#C006E000 :: ExampleMessage(Temperature: 250.55 degK, AverageRadius: 3.2 m, "
            "Enable: Enabled)\n"
            "00123456#60 :: Message1(Multiplexor: MULTIPLEXOR_24)\n");

  // 496 is 0x1F0, the identifier of ExampleMessage, so merging this file with kMotohawk has to
  // fail instead of letting one definition win.
  std::string clash = TempFile("BO_ 496 Other: 8 ECU\n");
  // The closing parenthesis after "(1,0" is left out. The SG_ line is the fourth, counting the
  // blank one, which is the line number the error must name.
  std::string broken = TempFile("VERSION \"\"\n\nBO_ 100 Msg: 8 ECU\n SG_ A : 0|8@1+ (1,0 [0|0]\n");
  std::string badLog = TempFile("1F0#C006E000\nnot a frame\n");
  // An empty error means that standard error is not compared for that case; the exit code and the
  // empty standard output still are.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  // Exit code 1 stands for input that cannot be read or used, 2 for a command line that is itself
  // incomplete, here decode without --dbc. The two /dev/zero cases would never reach an end of
  // file, so they finish only because of the size limits: 33554432 bytes (32 MiB) for a DBC file
  // and 65536 characters for a log line.
  const Case cases[] = {
      {{"decode", "--dbc", kMotohawk, "--dbc", clash, log},
       1,
       "qlcan: message Other (0x1F0) in " + clash +
           " has the identifier of message "
           "ExampleMessage in " +
           kMotohawk + "\n"},
      {{"decode", "--strict-dbc", "--dbc", broken, log},
       1,
       "qlcan: " + broken + " line 4: expected ')' after the offset, found '[0|0]'\n"},
      {{"decode", "--dbc", "/nonexistent.dbc", log},
       1,
       "qlcan: cannot read the DBC file /nonexistent.dbc: No such file or directory\n"},
      {{"dbc", "/tmp"},
       1,
       "qlcan: cannot read the DBC file /tmp: it is a directory; give a file\n"},
      {{"decode", log}, 2, ""},
      {{"dbc", "/dev/zero"},
       1,
       "qlcan: the DBC file /dev/zero holds more than 33554432 bytes, more than a DBC file this "
       "tool "
       "reads\n"},
      // An endless line ends the decode instead of filling memory.
      {{"decode", "--dbc", kMotohawk, "/dev/zero"},
       1,
       "qlcan: /dev/zero line 1: longer than 65536 characters; is it a text log?\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.code, c.code) << c.args.back();
    EXPECT_EQ(outcome.out, "");
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.err, c.error);
    }
  }
  // With --strict a bad line ends the decode there, naming the line.
  Outcome stopped = Run({"decode", "--strict", "--dbc", kMotohawk, badLog});
  EXPECT_EQ(stopped.code, 1);
  // Only the file and line prefix is checked, so the rest of the message can be reworded without
  // breaking this test.
  EXPECT_NE(stopped.err.find(badLog + " line 2: "), std::string::npos) << stopped.err;
}

TEST_F(DbcCli, DecodePassesOnWhatIsNoFrameAndReadsWhatCandumpPrints) {
  // candump's screen forms, a stray line, candump's error classes and a line with a high byte:
  // frames are decoded, the rest comes out as it went in.
  std::string log = TempFile(
      "  can0  1F0   [8]  C0 06 E0 00 00 00 00 00\n"
      "hello \xB0 world\n"
      " (1700000000.000123)  vcan0  RX - -  1F0   [3]  C0 06 E0   '...'\n"
      "(1700000000.000123) can0 123#XYZ\n"
      "  can0  20000004   [8]  00 10 00 00 00 00 00 88   ERRORFRAME\n"
      "\tcontroller-problem{rx-error-passive}\n"
      "(1700000001.000000) can0 1F0#C0\n");
  // The suffix expected for both the eight-byte and the three-byte frame, since the signals end
  // within the third byte.
  const std::string decoded =
      " :: ExampleMessage(Temperature: 250.55 degK, AverageRadius: 3.2 m, Enable: Enabled)";
  Outcome text = Run({"decode", "--dbc", kMotohawk, log});
  ASSERT_EQ(text.code, 0) << text.err;
  // In text mode a line that is no frame is no reason for a warning, because the user already sees
  // it in the output.
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out,
            "  can0  1F0   [8]  C0 06 E0 00 00 00 00 00" + decoded +
                "\nhello \xB0 world\n"
                " (1700000000.000123)  vcan0  RX - -  1F0   [3]  C0 06 E0   '...'" +
                decoded +
                "\n(1700000000.000123) can0 123#XYZ\n"
                "  can0  20000004   [8]  00 10 00 00 00 00 00 88   ERRORFRAME\n"
                "(1700000001.000000) can0 1F0#C0 :: ExampleMessage(AverageRadius: 3.2 m, Enable: "
                "Enabled)\n");
  // JSON output stays JSON: lines that are no frame are told on standard error instead.
  Outcome json = Run({"decode", "--json", "--dbc", kMotohawk, log});
  ASSERT_EQ(json.code, 0) << json.err;
  std::vector<std::string> objects = test::Lines(json.out);
  ASSERT_EQ(objects.size(), 3u) << json.out;
  EXPECT_NE(objects[1].find(R"("time":1700000000.000123,"interface":"vcan0")"), std::string::npos)
      << objects[1];
  EXPECT_NE(json.err.find(log + " line 2: "), std::string::npos) << json.err;
  EXPECT_NE(json.err.find(log + " line 4: '123#XYZ'"), std::string::npos) << json.err;
}

// A file with the faults real files have: every command that takes --dbc reads the rest with
// warnings on standard error, and refuses it with --strict-dbc. Windows-1252 text comes out as
// UTF-8 in text and JSON.
TEST_F(DbcCli, FaultyAndWindows1252FilesAreReadAsTheyAre) {
  const std::string faults = kData + "/faults.dbc";
  const std::string legacy = kData + "/cp1252.dbc";
  // 1075054137 is 0x40140639: bit 30 is set but bit 31 is not, so the number is neither a standard
  // identifier (at most 2047) nor marked as extended. The message is skipped and reading goes on.
  const std::string firstWarning =
      "warning: " + faults +
      " line 16: identifier 1075054137 is above 2047 without bit 31, the mark of an extended "
      "identifier; message WheelSpeedsBit30 skipped\n";
  std::string log = TempFile("100#0302000000000000\n200#6401000000000000\n");
  Outcome decoded = Run({"decode", "--dbc", faults, "--dbc", legacy, log});
  ASSERT_EQ(decoded.code, 0) << decoded.err;
  // The string literals are split after \xB0 and \x9C on purpose: a hex escape takes in every hex
  // digit that follows, so the C of the unit and the b of "berhitzt" would otherwise become part
  // of the escape.
  EXPECT_EQ(decoded.out,
            "100#0302000000000000 :: Gear(GearState: D, Mode: Sport)\n"
            "200#6401000000000000 :: Motorzustand(Oeltemperatur: 60 \xC2\xB0"
            "C, Zustand: "
            "\xC3\x9C"
            "berhitzt, Leistung: 0 \xE2\x80\xB0)\n");
  EXPECT_EQ(decoded.err.substr(0, firstWarning.size()), firstWarning);
  // Five lines in total, the first warning included. A change to the faults in faults.dbc, or to
  // which of them are reported, has to be matched here.
  EXPECT_EQ(std::count(decoded.err.begin(), decoded.err.end(), '\n'), 5);

  // Here --json stands before the command, where other tests put it after; both places are
  // accepted.
  Outcome json = Run({"--json", "decode", "--dbc", legacy, log});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"labels\":{\"Zustand\":\"\xC3\x9C"
                          "berhitzt\"}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"units\":{\"Oeltemperatur\":\"\xC2\xB0"
                          "C\""),
            std::string::npos)
      << json.out;

  // The same finding as firstWarning, but as an error: the prefix is "qlcan:" and the part about
  // skipping the message is gone, since nothing is read past it.
  const std::string refusal =
      "qlcan: " + faults +
      " line 16: identifier 1075054137 is above 2047 without bit 31, the mark of an extended "
      "identifier\n";
  const std::vector<std::vector<std::string>> strict = {
      {"decode", "--strict-dbc", "--dbc", faults, log},
      {"dbc", "--strict-dbc", faults},
      {"send", "--strict-dbc", "--dbc", faults, "Gear", "GearState=1"},
      {"dump", "--strict-dbc", "--dbc", faults, "--count", "1"},
  };
  for (const auto& args : strict) {
    Outcome refused = Run(args);
    EXPECT_EQ(refused.code, 1) << args[0];
    EXPECT_EQ(refused.err, refusal) << args[0];
    EXPECT_EQ(refused.out, "") << args[0];
  }
  // Without --strict-dbc the faulty file still serves to send a message that was read intact. The
  // values are given by label, R and Eco, instead of by number.
  Outcome sent = Run({"send", "--dbc", faults, "Gear", "GearState=R", "Mode=Eco"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err.substr(0, firstWarning.size()), firstWarning);
  ASSERT_EQ(qlsim_can_sent(0), 1u);
}

// 64-bit signals: a value 64 bits cannot hold is refused, not saturated; decoded values beyond a
// double's precision are printed exactly in text and JSON.
TEST_F(DbcCli, SixtyFourBitSignalsAreRefusedBeyondTheirBitsAndPrintedExactly) {
  const std::string rules = kData + "/rules.dbc";
  // Each value is one past the limit: 2^64 for the unsigned signal and 2^63 for the signed one. A
  // conversion that clamps or goes through double could turn them into a valid-looking raw value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"Wide", "Unsigned64=18446744073709551616"},
       "qlcan: signal Unsigned64 cannot take that value: its raw value 18446744073709551616 is "
       "outside what 64 unsigned bits hold (0 to 18446744073709551615)\n"},
      {{"Wide3", "Signed64=9223372036854775808"},
       "qlcan: signal Signed64 cannot take that value: its raw value 9223372036854775808 is "
       "outside what 64 signed bits hold (-9223372036854775808 to 9223372036854775807)\n"},
  };
  for (const auto& [values, error] : refused) {
    std::vector<std::string> args = {"send", "--dbc", rules};
    args.insert(args.end(), values.begin(), values.end());
    Outcome outcome = Run(args);
    // A value that does not fit counts as a usage error, hence 2, unlike the 1 for an unreadable
    // file. values[1] is the SIGNAL=VALUE argument and names the failing case.
    EXPECT_EQ(outcome.code, 2) << values[1];
    EXPECT_EQ(outcome.err, error);
  }
  EXPECT_EQ(qlsim_can_sent(0), 0u);

  // Eight FF bytes are 2^64 - 1, which a double would round up to 18446744073709551616. In the
  // second frame the last byte is the most significant, so 80 sets just the sign bit and gives
  // -2^63.
  std::string log = TempFile("108#FFFFFFFFFFFFFFFF\n10A#0000000000000080\n");
  Outcome text = Run({"decode", "--dbc", rules, log});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "108#FFFFFFFFFFFFFFFF :: Wide(Unsigned64: 18446744073709551615)\n"
            "10A#0000000000000080 :: Wide3(Signed64: -9223372036854775808)\n");
  Outcome json = Run({"--json", "decode", "--dbc", rules, log});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find(R"("signals":{"Unsigned64":18446744073709551615})"), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"("signals":{"Signed64":-9223372036854775808})"), std::string::npos)
      << json.out;
}

TEST_F(DbcCli, DbcListsMessagesAndSignals) {
  Outcome list = Run({"dbc", kMotohawk});
  ASSERT_EQ(list.code, 0) << list.err;
  // Temperature's range is what 12 signed bits can express: -2048 x 0.01 + 250 = 229.52 and 2047 x
  // 0.01 + 250 = 270.47. Enable has a 0 to 0 range, which the listing leaves out; the lone "-" on
  // its line is its unit.
  EXPECT_EQ(list.out,
            "0x1F0 ExampleMessage  8 bytes  cycle -  sender PCM1\n"
            "  Temperature  0|12 big-endian signed  x0.01 +250  [229.52|270.47]  degK\n"
            "  AverageRadius  6|6 big-endian unsigned  x0.1 +0  [0|5]  m\n"
            "  Enable  7|1 big-endian unsigned  x1 +0  -  values 0=Disabled, 1=Enabled\n");
  Outcome rules = Run({"dbc", kData + "/rules.dbc"});
  ASSERT_EQ(rules.code, 0) << rules.err;
  // rules.dbc supplies what motohawk.dbc lacks: an extended identifier, a cycle time, a
  // multiplexed signal with its condition, and a float.
  EXPECT_NE(rules.out.find("0x18FEF100 ExtendedId  8 bytes  cycle 20 ms  sender GW\n"),
            std::string::npos);
  EXPECT_NE(rules.out.find("  Torque  8|16 little-endian signed  x0.1 +0  [-3276.8|3276.7]  Nm  "
                           "when Page=2\n"),
            std::string::npos);
  // The newline right after the offset is part of the check: without a range or unit nothing may
  // follow on the line.
  EXPECT_NE(rules.out.find("  LittleFloat  0|32 little-endian float  x1 +0\n"), std::string::npos);
  Outcome json = Run({"dbc", "--json", kMotohawk});
  ASSERT_EQ(json.code, 0);
  // JSON does show the 0 to 0 range that the text listing leaves out, so a consumer has to know
  // that equal limits mean no range.
  EXPECT_NE(json.out.find(R"({"name":"Enable","start":7,"length":1,"byte_order":"big",)"
                          R"("signed":false,"type":"integer","factor":1.0,"offset":0.0,)"
                          R"("minimum":0.0,"maximum":0.0,"unit":"-","multiplexer":false,)"
                          R"("multiplexed_by":null,"labels":{"0":"Disabled","1":"Enabled"}})"),
            std::string::npos)
      << json.out;
}

TEST_F(DbcCli, SendDbcPutsTheEncodedFrameOnTheWire) {
  Outcome sent = Run({"send", "--dbc", kMotohawk, "ExampleMessage", "Temperature=250.55",
                      "AverageRadius=3.2", "Enable=Enabled", "--repeat", "2"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  ASSERT_EQ(qlsim_can_sent(0), 2u);
  std::vector<uint8_t> frame(19);
  // Looks at the last write, which is the second of the two repeats. Its 19 bytes are 6 leading
  // bytes, which are not compared, then 4 identifier bytes with the most significant first, 1
  // length byte and 8 data bytes.
  ASSERT_EQ(qlsim_write_get(0, qlsim_write_count(0) - 1, frame.data(), 19), 19u);
  // Identifier 0x1F0, 8 bytes, then the data.
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 6, frame.end()),
            (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xF0, 0x08, 0xC0, 0x06, 0xE0, 0, 0, 0, 0, 0}));

  std::string fd = kData + "/fd.dbc";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // AverageRadius=5.1 would be raw 51 and fits in six bits, so it is the range declared in the
  // file that refuses it. LongFrame fails on its size alone: a classic CAN frame holds at most 8
  // bytes.
  const Case cases[] = {
      {{"send", "--dbc", kMotohawk, "NoSuch"}, "qlcan: no message NoSuch in the DBC file\n"},
      {{"send", "--dbc", kMotohawk, "ExampleMessage", "Enable"},
       "qlcan: bad signal value 'Enable': give SIGNAL=VALUE\n"},
      {{"send", "--dbc", kMotohawk, "ExampleMessage", "AverageRadius=5.1"},
       "qlcan: signal AverageRadius = 5.1 is outside its range [0|5]\n"},
      {{"send", "--dbc", fd, "LongFrame"},
       "qlcan: message LongFrame has 16 bytes, a CAN FD frame, which the adapter cannot send\n"},
  };
  // Drops the calls logged by the successful send above; without this the final count of zero
  // could not hold.
  qlsim_clear_log();
  for (const Case& c : cases) {
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.code, 2) << c.args.back();
    EXPECT_EQ(outcome.err, c.error);
  }
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);  // refused before the adapter was touched
}

// Opening the adapter and the CAN set-up take their time; frames sent before it are dropped.
constexpr uint32_t kAfterSetUpMs = 1000;

TEST_F(DbcCli, DumpDbcDecodesLiveFramesAndTheLogStaysRaw) {
  const uint8_t data[8] = {0xC0, 0x06, 0xE0, 0, 0, 0, 0, 0};
  ASSERT_EQ(qlsim_sender(0, 0x1F0, 8, data, kAfterSetUpMs, 2), 0);
  std::string log = TempFile("");
  Outcome dump = Run({"dump", "--dbc", kMotohawk, "--count", "1", "--timeout", "10", "--log", log});
  ASSERT_EQ(dump.code, 0) << dump.err;
  // A live frame carries the time of the run, so a pattern stands in for the timestamp.
  // regex_match has to cover the entire output, which also proves that --count 1 printed exactly
  // one line.
  EXPECT_TRUE(std::regex_match(
      dump.out,
      std::regex(R"(\(\d{10}\.\d{6}\) qlcan0 1F0#C006E00000000000 :: ExampleMessage)"
                 R"(\(Temperature: 250\.55 degK, AverageRadius: 3\.2 m, Enable: Enabled\)\n)")))
      << dump.out;
  std::ifstream in(log);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The log line ends right after the data, without the " :: " part shown on screen, so it can be
  // decoded later, even with another DBC file.
  EXPECT_TRUE(
      std::regex_match(logged, std::regex(R"(\(\d{10}\.\d{6}\) qlcan0 1F0#C006E00000000000\n)")))
      << logged;

  // Puts the simulator back to its starting state for the second dump, so the sender has to be set
  // up again.
  qlsim_reset();
  ASSERT_EQ(qlsim_sender(0, 0x1F0, 8, data, kAfterSetUpMs, 2), 0);
  Outcome json = Run({"dump", "--json", "--dbc", kMotohawk, "--count", "1", "--timeout", "10"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The fraction of the time is optional here because JSON prints it as a number without trailing
  // zeros, as in 1700000001.5, whereas the text form has six digits.
  EXPECT_TRUE(std::regex_match(
      json.out,
      std::regex(
          R"(\{"time":\d{10}(\.\d+)?,"interface":"qlcan0","id":496,"extended":false,"dlc":8,)"
          R"("data":"C006E00000000000","message":"ExampleMessage","signals":\{"Temperature":)"
          R"(250\.55,"AverageRadius":3\.2,"Enable":1\.0\},"labels":\{"Enable":"Enabled"\},)"
          R"("units":\{"Temperature":"degK","AverageRadius":"m","Enable":"-"\}\}\n)")))
      << json.out;
}

}  // namespace
}  // namespace qlcli
