// The tool's commands run in process against the simulated adapter: output, exit code and what
// reached the device.
#include "cli.h"

#include <gtest/gtest.h>
#include <qlcan.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "qlsim.h"
#include "tool_fixture.h"

// Two driver entry points of the linked-in simulator, for a test that plays another program.
using FT_HANDLE = void*;
// Declared by hand instead of through the driver's header. C linkage carries no parameter types,
// so a signature that differs from the simulator's definition would still link and then misbehave
// at run time.
extern "C" uint32_t QLSIM_FTAPI FT_Open(int index, FT_HANDLE* handle);
extern "C" uint32_t QLSIM_FTAPI FT_Close(FT_HANDLE handle);

// The formats room holds the library's block limit by value, as it may not include the library.
static_assert(qlcli::kMaxWriteBlock == QL_BOOT_WRITE_MAX);

namespace qlcli {
namespace {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;

using test::Lines;
using test::OneLine;
using test::Outcome;
using test::ReadText;

// Every test starts from the base fixture's SetUp, which resets the simulator and points the two
// table variables at known places, so a test may change either variable without restoring it.
// Run() calls the tool inside this process. Simulator state set before a Run() is what the command
// meets, and what the command did can be read back through the qlsim_ calls afterwards.
class Cli : public test::CliTest {
 protected:
  // Makes the default adapter something else, so that no adapter is attached.
  void NoAdapter() { ASSERT_EQ(qlsim_set_texts(0, "FT9XYZ", "Other device"), 0); }
};

// ---- Choosing the adapter ----------------------------------------------------------------------

TEST_F(Cli, ListShowsAdaptersAndWithAllEveryDevice) {
  // The reset simulator already holds QL000001 as device 0, so the new devices get indexes 1 and
  // 2, which is what qlsim_attach returns.
  ASSERT_EQ(qlsim_attach("FT9XYZ", "Other device"), 1);
  ASSERT_EQ(qlsim_attach("QL000002", nullptr), 2);

  // Positions count adapters and skip other devices, so QL000002 is position 1 here although the
  // driver has it at index 2.
  Outcome list = Run({"list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "0 QL000001\n1 QL000002\n");
  EXPECT_EQ(list.err, "");

  // With --all the number is the driver's index, so the foreign device keeps its place and
  // QL000002 shows as 2.
  Outcome all = Run({"list", "--all"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out,
            "0 QL000001 QL380 USB-CAN INTERFACE\n1 FT9XYZ Other device\n"
            "2 QL000002 QL380 USB-CAN INTERFACE\n");

  // The key follows the meaning of the number: "position" among adapters here, "index" among the
  // driver's devices with --all.
  EXPECT_EQ(
      Run({"list", "--json"}).out,
      "[{\"position\":0,\"serial\":\"QL000001\"},{\"position\":1,\"serial\":\"QL000002\"}]\n");
  // The option stands before the subcommand this time, as it is accepted in both places.
  EXPECT_EQ(Run({"--json", "list", "--all"}).out,
            "[{\"index\":0,\"serial\":\"QL000001\",\"description\":\"QL380 USB-CAN INTERFACE\"},"
            "{\"index\":1,\"serial\":\"FT9XYZ\",\"description\":\"Other device\"},"
            "{\"index\":2,\"serial\":\"QL000002\",\"description\":\"QL380 USB-CAN INTERFACE\"}]\n");
}

// Commands that need an adapter must fail with exit code 1, one line of error and nothing on the
// output. Neither info nor list is in the table, because both succeed without an adapter.
TEST_F(Cli, EveryAdapterCommandRefusesWhenNoAdapterIsAttached) {
  NoAdapter();
  // A valid one-byte image, 0x42 at 0x0100; the record's checksum is 0x100 - (0x01 + 0x01 + 0x42)
  // = 0xBC. It has to be good and lie inside the flash, because flash checks the image before it
  // looks for the adapter and would otherwise fail for another reason.
  std::string image = TempFile(":0101000042BC\n:00000001FF\n");
  const std::vector<std::vector<std::string>> commands = {
      {"config", "get"},
      {"send", "123#00"},
      {"dump", "--count", "1"},
      {"mem", "read", "0x100"},
      {"identity", "show"},
      {"flash", image},
      {"config", "set", "1", "2", "3", "4"},
  };
  for (const auto& command : commands) {
    Outcome outcome = Run(command);
    EXPECT_EQ(outcome.code, 1) << command[0];
    EXPECT_EQ(outcome.out, "") << command[0];
    EXPECT_TRUE(OneLine(outcome.err)) << outcome.err;
    EXPECT_NE(outcome.err.find("no adapter found"), std::string::npos) << outcome.err;
  }
  // An empty list is a valid answer and not a failure, so the exit code stays 0.
  Outcome list = Run({"list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "");
}

TEST_F(Cli, SeveralAdaptersNeedSerialAndSerialPicksOne) {
  ASSERT_EQ(qlsim_attach("QL000002", nullptr), 1);
  // Words that differ from the default 1 2 3 4, so that the output further down proves which of
  // the two adapters answered.
  const uint16_t words[4] = {9, 8, 7, 6};
  ASSERT_EQ(qlsim_cfg_set(1, words), 0);

  // The choice is missing from the command line, so this counts as a usage error (2). The serial
  // number that matches nothing below is a failure of the command (1).
  Outcome ambiguous = Run({"config", "get"});
  EXPECT_EQ(ambiguous.code, 2);
  EXPECT_EQ(ambiguous.out, "");
  EXPECT_EQ(ambiguous.err,
            "qlcan: several adapters attached (QL000001, QL000002): choose one with --serial\n");

  Outcome picked = Run({"config", "get", "--serial", "QL000002"});
  EXPECT_EQ(picked.code, 0) << picked.err;
  EXPECT_EQ(picked.out, "0x0009 0x0008 0x0007 0x0006\n");

  Outcome unknown = Run({"--serial", "QL000099", "config", "get"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "qlcan: no adapter with serial number QL000099; attached: QL000001, QL000002\n");
}

// ---- info --------------------------------------------------------------------------------------

TEST_F(Cli, InfoShowsFirmwareConfigurationAndIdentity) {
  // Values set for this test, so that the version and checksum printed must come from the device.
  ASSERT_EQ(qlsim_fw_version_set(0, 2, 11), 0);
  ASSERT_EQ(qlsim_fw_checksum_set(0, 0xBEEF), 0);
  Outcome info = Run({"info"});
  EXPECT_EQ(info.code, 0) << info.err;
  EXPECT_EQ(info.out,
            "library 1.10\nserial QL000001\nfirmware 2.11\nchecksum 0xBEEF\n"
            "config 0x0001 0x0002 0x0003 0x0004\nvendor-id 0x105B\nproduct-id 0x8022\n"
            "max-power 99\nmanufacturer Orvalin Systems\ndescription QL380 USB-CAN INTERFACE\n");
  EXPECT_EQ(info.err, "");

  // JSON carries numbers where the text shows hexadecimal: 0xBEEF is 48879, 0x105B is 4187 and
  // 0x8022 is 32802.
  Outcome json = Run({"info", "--json"});
  EXPECT_EQ(
      json.out,
      "{\"library\":\"1.10\",\"serial\":\"QL000001\",\"firmware\":\"2.11\",\"checksum\":48879,"
      "\"config\":[1,2,3,4],\"identity\":{\"vendorId\":4187,\"productId\":32802,"
      "\"maxPower\":99,\"manufacturer\":\"Orvalin Systems\",\"description\":"
      "\"QL380 USB-CAN INTERFACE\"}}\n");
  // The command must have closed its driver handle. The simulator's access is exclusive, so a
  // leaked handle would make the next command in this process find the adapter in use.
  qlsim_chip chip{};
  ASSERT_EQ(qlsim_chip_get(0, &chip), 0);
  EXPECT_EQ(chip.open, 0);
}

// Here info differs from the other adapter commands: with nothing attached it prints the one line
// it can and exits with 0, and its JSON leaves the other keys out.
TEST_F(Cli, InfoWithoutAdapterGivesTheLibraryVersion) {
  NoAdapter();
  Outcome info = Run({"info"});
  EXPECT_EQ(info.code, 0);
  EXPECT_EQ(info.out, "library 1.10\n");
  EXPECT_EQ(Run({"info", "--json"}).out, "{\"library\":\"1.10\"}\n");
}

TEST_F(Cli, InfoFailsWhenTheFirmwareDoesNotAnswer) {
  // Drops the firmware's next answer, which is the one to the version query. Nothing may reach the
  // output then, not even the library and serial lines that are known by that point.
  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  Outcome info = Run({"info"});
  EXPECT_EQ(info.code, 1);
  EXPECT_EQ(info.out, "");
  EXPECT_TRUE(OneLine(info.err));
  EXPECT_NE(info.err.find("did not answer the firmware version query"), std::string::npos);
}

// Device 0 is a foreign device and the adapter is device 1. Calls that open device 0 must be
// refused with a reason, as they would otherwise go to the wrong device.
TEST_F(Cli, DeviceZeroCommandsSayWhyTheAdapterMustBeDeviceZero) {
  // The memory, firmware and bootloader calls open the driver's device 0, here another device.
  ASSERT_EQ(qlsim_set_texts(0, "FT9XYZ", "Other device"), 0);
  ASSERT_EQ(qlsim_attach("QL000002", nullptr), 1);
  // The part of the message that the refused commands share. It starts with a space because the
  // name of the operation comes before it, such as "reading the firmware version and checksum".
  const std::string why =
      " always goes to the USB driver's device 0, which is FT9XYZ (Other device), and adapter "
      "QL000002 is device 1: detach the devices listed before it ('qlcan list --all') so that it "
      "becomes device 0\n";

  // info prints everything it can read through the adapter itself, then the reason.
  Outcome info = Run({"info"});
  EXPECT_EQ(info.code, 1);
  EXPECT_EQ(info.out,
            "library 1.10\nserial QL000002\nconfig 0x0001 0x0002 0x0003 0x0004\n"
            "vendor-id 0x105B\nproduct-id 0x8022\nmax-power 99\nmanufacturer Orvalin Systems\n"
            "description QL380 USB-CAN INTERFACE\n");
  EXPECT_EQ(info.err, "qlcan: reading the firmware version and checksum" + why);
  Outcome json = Run({"info", "--json"});
  EXPECT_EQ(json.code, 1);
  // rfind with position 0 can match at the start only, so this tests a prefix. The identity that
  // follows is left open.
  EXPECT_EQ(json.out.rfind("{\"library\":\"1.10\",\"serial\":\"QL000002\",\"config\":[1,2,3,4],", 0),
            0u)
      << json.out;

  std::string image = TempFile(":0101000042BC\n:00000001FF\n");
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"mem", "read", "0x100"}, {"mem", "write", "0x100", "1"}, {"flash", image}}) {
    Outcome outcome = Run(command);
    EXPECT_EQ(outcome.code, 1) << command[0];
    EXPECT_EQ(outcome.out, "") << command[0];
    EXPECT_TRUE(OneLine(outcome.err)) << outcome.err;
    EXPECT_NE(outcome.err.find(why), std::string::npos) << outcome.err;
  }
  // The refusal must come before any effect on either device. Address 0x100 is what the mem write
  // above aimed at, and it still reads 0 on the foreign device and on the adapter.
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
  EXPECT_EQ(qlsim_mem_get(0, 0x100), 0);
  EXPECT_EQ(qlsim_mem_get(1, 0x100), 0);
}

TEST_F(Cli, AnAdapterHeldByAnotherProgramIsNamedInUse) {
  // Another program's open handle: the simulator's access is exclusive.
  FT_HANDLE other = nullptr;
  // Held open through the whole loop, so each command below meets a busy device 0. It is closed at
  // the end of the test, as the handle belongs to the test and not to the tool.
  ASSERT_EQ(FT_Open(0, &other), 0u);
  std::string image = TempFile(":0101000042BC\n:00000001FF\n");
  // These commands open the adapter for different purposes, yet the message must be the same to
  // the letter. The flash image is valid, so that it gets as far as the opening.
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"info"}, {"mem", "read", "0x100"}, {"flash", image}, {"send", "123#00"},
           {"dump", "-n", "1"}}) {
    Outcome outcome = Run(command);
    EXPECT_EQ(outcome.code, 1) << command[0];
    EXPECT_EQ(outcome.out, "") << command[0];
    EXPECT_EQ(outcome.err,
              "qlcan: adapter QL000001 is in use by another program (opening it failed: "
              "FT_DEVICE_NOT_OPENED (3)): close that program and retry\n")
        << command[0];
  }
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
  FT_Close(other);
}

// ---- send and dump -----------------------------------------------------------------------------

TEST_F(Cli, SendPutsEachFrameOnTheWireWithItsSetUp) {
  // The dot in the second frame's data is a separator and does not reach the wire: 11.22 is sent
  // as the two bytes 0x11 0x22.
  Outcome sent = Run({"send", "123#DEADBEEF", "1F334455#11.22", "--setup", "0x1F4", "--id-mode",
                      "1", "--flags", "3"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.out, "");
  uint32_t setup = 0;
  uint8_t idMode = 0;
  ASSERT_EQ(qlsim_fw_setup(0, &setup, &idMode), 1);
  EXPECT_EQ(setup, 0x1F4u);
  EXPECT_EQ(idMode, 1);
  ASSERT_EQ(qlsim_can_sent(0), 2u);

  // The last two writes are the frames: header, type, flags nibble, identifier (bit 31 set in
  // identifier mode 1), dlc, 8 bytes.
  uint32_t writes = qlsim_write_count(0);
  // A frame on the wire is 19 bytes: 6 up to and including the flags byte, 4 of identifier, 1 of
  // dlc and 8 of data, which are zero-filled when the frame has fewer.
  Bytes first(19), second(19);
  ASSERT_EQ(qlsim_write_get(0, writes - 2, first.data(), 19), 19u);
  ASSERT_EQ(qlsim_write_get(0, writes - 1, second.data(), 19), 19u);
  // --flags 3 sits in the high nibble, giving 0x30. Identifier 0x123 with bit 31 set goes out high
  // byte first as 80 00 01 23, followed by dlc 4.
  EXPECT_EQ(first, (Bytes{0x61, 0x00, 0x10, 0x30, 0x00, 0x30, 0x80, 0x00, 0x01, 0x23, 0x04, 0xDE,
                          0xAD, 0xBE, 0xEF, 0, 0, 0, 0}));
  // Bit 31 on top of 0x1F334455 gives 0x9F334455. The dlc is 2 and the last six data bytes are
  // padding.
  EXPECT_EQ(second, (Bytes{0x61, 0x00, 0x10, 0x30, 0x00, 0x30, 0x9F, 0x33, 0x44, 0x55, 0x02, 0x11,
                           0x22, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Cli, SendRepeatsTheFramesWithTheInterval) {
  auto start = std::chrono::steady_clock::now();
  // The whole list is repeated, not each frame by itself: two frames three times make the six
  // counted below.
  Outcome sent = Run({"send", "001#01", "002#02", "--repeat", "3", "--interval", "20"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(qlsim_can_sent(0), 6u);
  EXPECT_GE(took, std::chrono::milliseconds(5 * 20));  // five pauses between six frames
}

TEST_F(Cli, SendRefusesBadNotationBeforeTouchingTheAdapter) {
  // Each text breaks one rule: no '#', an identifier of two digits, a three-digit identifier above
  // 0x7FF, a remote frame, an odd number of data digits, the '##' form, nine data bytes, and an
  // identifier above 29 bits. A good frame stands before it in the command, so the test also shows
  // that nothing is sent until the whole command line has been parsed.
  for (const char* bad : {"123", "12#00", "800#00", "123#R", "123#ABC", "123##1AA",
                          "123#010203040506070809", "20000000#00"}) {
    // Clears the simulator's log, so that the count of driver calls at the end of the pass covers
    // this command alone.
    qlsim_clear_log();
    Outcome outcome = Run({"send", "001#01", bad});
    EXPECT_EQ(outcome.code, 2) << bad;
    EXPECT_TRUE(OneLine(outcome.err)) << outcome.err;
    EXPECT_NE(outcome.err.find(std::string("bad frame '") + bad + "'"), std::string::npos)
        << outcome.err;
    // With a null name the count covers every driver function: a refused command may not even list
    // the devices.
    EXPECT_EQ(qlsim_call_count(nullptr), 0u) << bad;
  }
  // Option values out of range or malformed, then combinations that contradict each other:
  // --bitrate together with --setup would name the set-up value twice, and "-" cannot stand beside
  // a frame.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--flags", "16"},
                                              {"--id-mode", "2"},
                                              {"--repeat", "-1"},
                                              {"--interval", "0x"},
                                              {"--setup", "010x"},
                                              {"--bitrate", "83.333k"},
                                              {"--bitrate", "0"},
                                              {"--bitrate", "500k", "--setup", "1"},
                                              {"--server", "host:0"},
                                              {"-", "123#00"}}) {
    std::vector<std::string> args = {"send", "001#01"};
    // The entry that starts with "-" replaces the frame instead of following it, so the command
    // becomes: send - 123#00.
    if (bad[0] == "-") args.pop_back();
    args.insert(args.end(), bad.begin(), bad.end());
    Outcome outcome = Run(args);
    EXPECT_EQ(outcome.code, 2) << bad[0] << " " << bad.back();
    EXPECT_TRUE(OneLine(outcome.err)) << outcome.err;
  }
  // The log was last cleared in the first loop's final pass, so this zero covers that command and
  // the whole second loop.
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
  EXPECT_EQ(qlsim_can_sent(0), 0u);
}

// ---- bit rates ---------------------------------------------------------------------------------

TEST_F(Cli, BitrateTakesItsSetUpValueFromTheTable) {
  struct Case {
    std::vector<std::string> args;
    uint32_t setup;
  };
  // The table the fixture names gives each rate a value that resembles it, so a mix-up shows: 500k
  // is 0x500 and 125000 is 0x125. The rate may be written with k, with M or in full. --setup goes
  // through unchanged, and with neither option the set-up value is 0. The replay of an empty log
  // is listed because it still has to set up the adapter.
  const Case cases[] = {
      {{"send", "123#00", "--bitrate", "500k"}, 0x500},
      {{"send", "123#00", "--bitrate", "1M"}, 0x1000},
      {{"send", "123#00", "--bitrate", "125000"}, 0x125},
      {{"dump", "--count", "1", "--timeout", "0", "--bitrate", "250k"}, 0x250},
      {{"replay", "/dev/null", "--bitrate", "20k"}, 0x20},
      {{"send", "123#00", "--setup", "0x77"}, 0x77},
      {{"send", "123#00"}, 0},
  };
  for (const Case& c : cases) {
    qlsim_reset();
    // The outcome is dropped on purpose. The dump with a timeout of 0 ends short of its count, and
    // only the set-up that reached the firmware matters here.
    Run(c.args);
    // Starting values that no case expects for the set-up, so a value that was not filled in
    // cannot pass for a result.
    uint32_t setup = 1;
    uint8_t idMode = 9;
    ASSERT_EQ(qlsim_fw_setup(0, &setup, &idMode), 1) << c.args.back();
    EXPECT_EQ(setup, c.setup) << c.args.back();
  }
}

TEST_F(Cli, ARateWithoutAnEntryNamesEverySearchedFileAndTouchesNoAdapter) {
  // A readable table that lacks the rate asked for, which the message must report as "no entry"
  // and not as "absent".
  std::string table = TempFile("500k = 0x500\n");
  setenv("QLCAN_BITRATES", table.c_str(), 1);
  // The system-wide table belongs to the machine running the tests and may exist there, so the
  // expected text follows what is found.
  bool etcTable = access("/etc/qlcan/bitrates", F_OK) == 0;
  qlsim_clear_log();
  Outcome outcome = Run({"send", "123#00", "--bitrate", "33k"});
  EXPECT_EQ(outcome.code, 1);
  // The message lists the places in the order they are searched, each with its state, and gives
  // the line to add with the rate in plain bits: 33k becomes 33000.
  EXPECT_EQ(outcome.err, "qlcan: no CAN set-up value for bit rate 33000: none of $QLCAN_BITRATES=" +
                             table + " (no entry), /nonexistent/qlcan/bitrates (absent), " +
                             "/etc/qlcan/bitrates " + (etcTable ? "(no entry)" : "(absent)") +
                             " has it; add a line \"33000 = 0x...\" with the adapter firmware's "
                             "set-up value for that rate to one of them\n");
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);

  // Unset is a state of its own in the message, distinct from a file that is absent or has no
  // entry.
  unsetenv("QLCAN_BITRATES");
  EXPECT_NE(
      Run({"send", "123#00", "--bitrate", "33k"})
          .err.find("none of $QLCAN_BITRATES (not set), /nonexistent/qlcan/bitrates (absent)"),
      std::string::npos);
  // A named table that cannot be read is an error, not a skipped file.
  setenv("QLCAN_BITRATES", "/nonexistent/table", 1);
  // The rate is not even looked up here: the error names the table and the system's reason for
  // failing to read it.
  EXPECT_EQ(Run({"send", "123#00", "--bitrate", "500k"}).err,
            "qlcan: cannot read the bit-rate table $QLCAN_BITRATES=/nonexistent/table: No such "
            "file or directory\n");
  // Nothing has cleared the log since before the first command, so this covers all three runs.
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
}

TEST_F(Cli, BitratesShowsTheMergedTableAndWhereEachEntryCameFrom) {
  // mkdtemp replaces the six X in place, so the name has to be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/qlcan-cli-config-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string config = std::string(dir) + "/qlcan";
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  std::string user = config + "/bitrates";
  std::ofstream(user) << "# the bench\n500k = 7\n  250000=0x250 # wins over nothing\n\n1M = 0x10\n";
  // 1000k and the user table's 1M are the same 1000000 bits per second in two notations. They must
  // be recognised as one rate for the named table to win.
  std::string named = TempFile("1000k = 0xABC\n");
  setenv("QLCAN_BITRATES", named.c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir, 1);

  Outcome text = Run({"bitrates"});
  EXPECT_EQ(text.code, 0) << text.err;
  std::vector<std::string> lines = Lines(text.out);
  // Three lines for the sources and three for the entries. The indexing and the end() - 3 below
  // depend on at least that many.
  ASSERT_GE(lines.size(), 6u) << text.out;
  EXPECT_EQ(lines[0], "# $QLCAN_BITRATES " + named + ": read");
  EXPECT_EQ(lines[1], "# $HOME/.config/qlcan/bitrates " + user + ": read");
  // Only the start is compared, as the state of this file depends on the machine.
  EXPECT_EQ(lines[2].rfind("# /etc/qlcan/bitrates: ", 0), 0u);
  // The named table's 1M wins over the user's; the rest come from the user's table.
  std::vector<std::string> entries(lines.end() - 3, lines.end());
  // Entries come out in ascending order of rate, whichever table they are from, each with its file
  // and line.
  EXPECT_EQ(entries, (std::vector<std::string>{"250000 = 0x00000250  # " + user + ":3",
                                               "500000 = 0x00000007  # " + user + ":2",
                                               "1000000 = 0x00000ABC  # " + named + ":1"}));

  Outcome json = Run({"bitrates", "--json"});
  EXPECT_EQ(json.code, 0);
  // Asserted and not just expected, because back() on an empty string is undefined.
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.back(), '\n');
  Json parsed = Json::parse(json.out);
  EXPECT_EQ(parsed["sources"][0]["path"], named);
  EXPECT_EQ(parsed["sources"][1]["state"], "read");
  EXPECT_EQ(parsed["entries"].back(),
            Json({{"bitrate", 1000000}, {"setup", 0xABC}, {"file", named}, {"line", 1}}));

  // An error in any table names its file and line, and ends the command before anything else.
  struct Case {
    const char* content;
    const char* message;
  };
  const Case bad[] = {
      {"500k = 1\n83.333k = 2\n", ":2: expected `RATE = VALUE`: RATE is 1 to 20000000 bits"},
      {"500k 1\n", ":1: expected `RATE = VALUE`\n"},
      {"500k = 0x100000000\n", ":1: expected `RATE = VALUE`: VALUE is 0 to 0xFFFFFFFF"},
      {"500k = 1\n\n500000 = 2\n",
       ":3: bit rate 500000 has an entry on line 1 already; keep one "
       "of lines 1 and 3\n"},
  };
  for (const Case& c : bad) {
    // Rewrites the user's table only. The named table stays valid and still holds 1M.
    std::ofstream(user, std::ios::trunc) << c.content;
    Outcome outcome = Run({"bitrates"});
    EXPECT_EQ(outcome.code, 1) << c.content;
    EXPECT_EQ(outcome.out, "") << c.content;
    EXPECT_TRUE(OneLine(outcome.err)) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("qlcan: " + user + c.message, 0), 0u) << outcome.err;
    // 1M is in the named table, which has precedence, and the command still fails with the same
    // message. The tables are therefore all read and checked before a rate is looked up.
    Outcome send = Run({"send", "123#00", "--bitrate", "1M"});
    EXPECT_EQ(send.err, outcome.err) << c.content;
  }
  // From the inside out, as rmdir removes empty directories only.
  std::remove(user.c_str());
  rmdir(config.c_str());
  rmdir(dir);
}

TEST_F(Cli, SendAndDumpFailWhenTheSetUpIsNotAcknowledged) {
  // The dropped answer is the acknowledgement of the CAN set-up, the first exchange of a send. The
  // fault is spent on one answer, so it is armed again for the dump below.
  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  Outcome send = Run({"send", "123#00"});
  EXPECT_EQ(send.code, 1);
  EXPECT_NE(send.err.find("did not acknowledge the CAN set-up"), std::string::npos) << send.err;
  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  Outcome dump = Run({"dump", "--count", "1"});
  EXPECT_EQ(dump.code, 1);
  EXPECT_NE(dump.err.find("did not acknowledge the CAN set-up"), std::string::npos) << dump.err;
}

// Opening the adapter takes 600 ms and the CAN set-up drops what came before it: a sender with
// this period has its first frame after the set-up.
constexpr uint32_t kAfterSetUpMs = 1000;

// Ten digits of seconds, six of microseconds, the channel and the frame. regex_match needs the
// whole line to fit and the last class allows hex digits and '#' only, so a line with a stamp
// field or a "_C" suffix does not match.
const std::regex kLogLine(R"(\(\d{10}\.\d{6}\) qlcan0 [0-9A-F#]+)");

TEST_F(Cli, DumpPrintsFramesAsCandumpLogLines) {
  // Eight bytes for the simulator to copy from, of which a dlc of 4 lets only DE AD BE EF appear
  // in the line.
  const uint8_t data[8] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
  ASSERT_EQ(qlsim_inject_can(0, 0x80000456, 2, data, 0), 0);  // queued before the set-up: dropped
  // Two frames at 1000 ms intervals, the first after the set-up. Both arrive well inside the 5 s
  // timeout, so it is the count that ends the dump.
  ASSERT_EQ(qlsim_sender(0, 0x123, 4, data, kAfterSetUpMs, 2), 0);
  Outcome dump = Run({"dump", "--count", "2", "--timeout", "5"});
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.err, "");
  std::vector<std::string> lines = Lines(dump.out);
  // The test stops here on a wrong number of lines, since lines[0] is read below.
  ASSERT_EQ(lines.size(), 2u) << dump.out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
    // The last 12 characters are the frame: 3 identifier digits, '#' and 8 data digits.
    EXPECT_EQ(line.substr(line.size() - 12), "123#DEADBEEF");
  }
  // Host seconds are wall-clock time.
  long seconds = std::stol(lines[0].substr(1, 10));
  EXPECT_LE(std::abs(seconds - static_cast<long>(std::time(nullptr))), 5);
}

TEST_F(Cli, DumpShowsExtendedIdentifiersAndTheAdapterStamp) {
  const uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // Bit 31 marks the identifier as extended and is not part of its value: 0x80000456 prints as the
  // eight digits 00000456, where a standard 0x456 would have three.
  ASSERT_EQ(qlsim_sender(0, 0x80000456, 8, data, kAfterSetUpMs, 1), 0);
  Outcome dump = Run({"dump", "--count", "1", "--timeout", "5", "--adapter-time"});
  EXPECT_EQ(dump.code, 0) << dump.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      dump.out, match,
      std::regex(R"(\(\d{10}\.\d{6}\) qlcan0 00000456#1122334455667788 stamp=(\d+)\n)")))
      << dump.out;
  // The sender stamps with the simulator's clock in ms, which starts at the reset.
  EXPECT_GE(std::stoul(match[1]), kAfterSetUpMs);
  // The upper limit ties the stamp to the sender's first frame, as its second would be due at 2000
  // ms.
  EXPECT_LT(std::stoul(match[1]), kAfterSetUpMs + 1000);
}

TEST_F(Cli, DumpInIdentifierModeOneShowsEveryIdentifierExtended) {
  const uint8_t data[8] = {0xAB};
  // The simulator delivers the identifier with bit 31 set, so it must print with eight digits
  // although 0x123 would fit in three.
  ASSERT_EQ(qlsim_sender(0, 0x80000123, 1, data, kAfterSetUpMs, 1), 0);
  Outcome dump = Run({"dump", "--count", "1", "--timeout", "5", "--id-mode", "1"});
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_NE(dump.out.find(" qlcan0 00000123#AB\n"), std::string::npos) << dump.out;
}

TEST_F(Cli, DumpTimeoutEndsTheDumpAndAMissingCountIsAFailure) {
  const uint8_t data[8] = {};
  // Frames at about 1 s and 2 s, both before the 2.5 s timeout can run out, and then the sender is
  // done.
  ASSERT_EQ(qlsim_sender(0, 0x7FF, 0, data, kAfterSetUpMs, 2), 0);
  auto start = std::chrono::steady_clock::now();
  // Without --count a timeout is the normal way to end, so the exit code is 0. The second dump
  // below asks for a number of frames and does not get them, which makes it a failure.
  Outcome dump = Run({"dump", "--timeout", "2.5"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(Lines(dump.out).size(), 2u) << dump.out;

  // The sender has used up its two frames, so this dump receives none and the message can be
  // compared to the letter.
  Outcome shortOfCount = Run({"dump", "--count", "3", "--timeout", "0.2"});
  EXPECT_EQ(shortOfCount.code, 1);
  EXPECT_EQ(shortOfCount.err, "qlcan: only 0 of 3 frames arrived within 0.2 s\n");

  // Not a number, seven decimals, a lone point and a negative value: each is a usage error (2),
  // unlike a timeout that runs out (1).
  for (const char* bad : {"abc", "1.2345678", ".", "-1"}) {
    EXPECT_EQ(Run({"dump", "--timeout", bad}).code, 2) << bad;
  }
}

TEST_F(Cli, DumpEndsCleanlyOnInterrupt) {
  const uint8_t data[8] = {0x01};
  // A count of 0 lets the sender go on without end at one frame every 20 ms, so nothing but the
  // signal can end this dump.
  ASSERT_EQ(qlsim_sender(0, 0x100, 1, data, 20, 0), 0);
  // The tool runs in this process, so the signal goes to the test program itself. It must not come
  // before the dump has its handler in place, as SIGINT's default action would end all the tests.
  // Opening takes 600 ms, so 1500 ms leaves room for that and for some frames.
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(getpid(), SIGINT);
  });
  Outcome dump = Run({"dump"});
  // Joined before the first check that could leave the function, because destroying a thread that
  // is still joinable terminates the program.
  interrupter.join();
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.err, "");
  EXPECT_GE(Lines(dump.out).size(), 3u) << dump.out;
  qlsim_chip chip{};
  // An interrupted dump must release the adapter as a normal end does.
  ASSERT_EQ(qlsim_chip_get(0, &chip), 0);
  EXPECT_EQ(chip.open, 0);
}

TEST_F(Cli, DumpFailsWhenTheAdapterIsUnpluggedMidway) {
  const uint8_t data[8] = {0x01};
  ASSERT_EQ(qlsim_sender(0, 0x100, 1, data, kAfterSetUpMs, 0), 0);
  // Detaches at 1500 ms, halfway between the frames due at 1000 ms and 2000 ms, so that at least
  // one frame is printed and the dump is waiting for more when the device goes.
  std::thread unplug([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kAfterSetUpMs + 500));
    qlsim_detach(0);
  });
  // The timeout is a fallback that keeps the test from hanging. Ending that way would give exit
  // code 0 and fail the next check.
  Outcome dump = Run({"dump", "--timeout", "10"});
  unplug.join();
  EXPECT_EQ(dump.code, 1);
  // The frame that came before the unplug is printed, then the dump ends.
  EXPECT_TRUE(std::regex_match(dump.out, std::regex(R"((\(\d+\.\d{6}\) qlcan0 100#01\n)+)")))
      << dump.out;
  // The frames are on the output and the reason is a single line on the error stream, so a reader
  // of the output sees log lines only.
  EXPECT_TRUE(OneLine(dump.err)) << dump.err;
  EXPECT_NE(dump.err.find("receiving failed"), std::string::npos) << dump.err;
}

TEST_F(Cli, DumpShowsADataLengthCodeAboveEightSoThatSendTakesTheFrameBack) {
  const uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // A data length code of 12 still means 8 data bytes. The suffix "_C" carries the code in hex so
  // that it is not lost in the text.
  ASSERT_EQ(qlsim_sender(0, 0x123, 12, data, kAfterSetUpMs, 1), 0);
  Outcome dump = Run({"dump", "-n", "1", "--timeout", "5"});
  EXPECT_EQ(dump.code, 0) << dump.err;
  ASSERT_TRUE(std::regex_match(dump.out,
                               std::regex(R"(\(\d{10}\.\d{6}\) qlcan0 123#1122334455667788_C\n)")))
      << dump.out;

  // The frame field fed to send puts the same frame on the wire: dlc 12 and the 8 bytes.
  qlsim_reset();
  // Turns the simulator's loopback off, so that the frame sent below does not come back as a
  // received one.
  qlsim_loopback(0, 0);
  // The frame is what follows the last space. The line's newline is still attached and has to go
  // before the text can be an argument.
  std::string frame = dump.out.substr(dump.out.rfind(' ') + 1);
  frame.pop_back();
  Outcome send = Run({"send", frame});
  EXPECT_EQ(send.code, 0) << send.err;
  Bytes wire(19);
  ASSERT_EQ(qlsim_write_get(0, qlsim_write_count(0) - 1, wire.data(), 19), 19u);
  // Byte 10 is the length code, 0x0C and not 8. The identifier has no bit 31, as 123 is a standard
  // one and the identifier mode is the default.
  EXPECT_EQ(wire, (Bytes{0x61, 0x00, 0x10, 0x30, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23, 0x0C, 0x11,
                         0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

TEST_F(Cli, DumpLogFileHoldsTheSameLines) {
  const uint8_t data[8] = {0xCA, 0xFE};
  ASSERT_EQ(qlsim_sender(0, 0x80012345, 2, data, kAfterSetUpMs, 3), 0);
  // An empty temporary file, created only for its path: the dump opens it by name as its log.
  std::string log = TempFile("");
  Outcome dump = Run({"dump", "--count", "3", "--timeout", "5", "--log", log, "--adapter-time"});
  EXPECT_EQ(dump.code, 0) << dump.err;
  std::vector<std::string> logged = Lines(ReadText(log));
  std::vector<std::string> printed = Lines(dump.out);
  // Both sizes are asserted before the loop, which indexes the two lists side by side.
  ASSERT_EQ(logged.size(), 3u);
  ASSERT_EQ(printed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The log keeps the three-field form other tools read; the stamp is on the output only.
    EXPECT_EQ(printed[i].substr(0, logged[i].size()), logged[i]);
    EXPECT_TRUE(std::regex_match(logged[i], kLogLine)) << logged[i];
    // The last 20 characters: the channel, a space, eight identifier digits, '#' and four data
    // digits. For an extended 0x12345 the identifier is padded to 00012345.
    EXPECT_EQ(logged[i].substr(logged[i].size() - 20), "qlcan0 00012345#CAFE");
  }

  // The directory does not exist, so the log cannot be opened, and that must end the command with
  // exit code 1 instead of a dump without its log.
  Outcome unwritable = Run({"dump", "--count", "1", "--log", "/nonexistent/dir/bus.log"});
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_NE(unwritable.err.find("cannot write the log file"), std::string::npos);

  // python-can reads it back as extended frames with their data, when it is installed.
  // The distribution's python-can lives with the system interpreter, which need not be first on
  // the path.
  std::string python;
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    // The exit status of an import on its own tells whether the module is there. Its error text is
    // thrown away, as a missing module is no failure here.
    if (std::system((std::string(candidate) + " -c 'import can' 2>/dev/null").c_str()) == 0) {
      python = candidate;
      break;
    }
  }
  // Marks the test as skipped and returns. The checks above have already run, and a failure among
  // them still counts.
  if (python.empty()) GTEST_SKIP() << "python-can not installed";
  std::string script =
      "import can\n"
      "for m in can.CanutilsLogReader('" +
      log +
      "'):\n"
      "    print(hex(m.arbitration_id), m.is_extended_id, m.data.hex(), m.channel)\n";
  std::string scriptFile = TempFile(script);
  std::string output = TempFile("");
  // The script's output goes through a file, because system() returns a status and not the text.
  ASSERT_EQ(std::system((python + " " + scriptFile + " > " + output).c_str()), 0);
  // python-can has to see three extended frames: the identifier without bit 31, the two data bytes
  // and the channel name as logged.
  EXPECT_EQ(ReadText(output),
            "0x12345 True cafe qlcan0\n0x12345 True cafe qlcan0\n0x12345 True cafe qlcan0\n");
}

TEST_F(Cli, ReplayPutsTheLoggedFramesOnTheWire) {
  qlsim_loopback(0, 0);
  // The middle record is a remote frame, which send refuses as well. Replay passes over it and
  // goes on, so two of the three records are sent.
  std::string log = TempFile(
      "(0.000000) can0 123#DEADBEEF\n(0.001000) can0 124#R\n(0.002000) can0 1F334455#11.22\n");
  Outcome replay = Run({"replay", log, "--flags", "3", "--setup", "0x1F4"});
  EXPECT_EQ(replay.code, 0) << replay.err;
  uint32_t setup = 0;
  uint8_t idMode = 0;
  ASSERT_EQ(qlsim_fw_setup(0, &setup, &idMode), 1);
  EXPECT_EQ(setup, 0x1F4u);
  ASSERT_EQ(qlsim_can_sent(0), 2u);
  uint32_t writes = qlsim_write_count(0);
  Bytes first(19), second(19);
  ASSERT_EQ(qlsim_write_get(0, writes - 2, first.data(), 19), 19u);
  ASSERT_EQ(qlsim_write_get(0, writes - 1, second.data(), 19), 19u);
  // Identifier mode is at its default here, so the standard 0x123 goes out without bit 31, as 00
  // 00 01 23.
  EXPECT_EQ(first, (Bytes{0x61, 0x00, 0x10, 0x30, 0x00, 0x30, 0x00, 0x00, 0x01, 0x23, 0x04, 0xDE,
                          0xAD, 0xBE, 0xEF, 0, 0, 0, 0}));
  // The eight-digit identifier is extended by its notation, so bit 31 is set without --id-mode:
  // 0x1F334455 goes out as 9F 33 44 55.
  EXPECT_EQ(second, (Bytes{0x61, 0x00, 0x10, 0x30, 0x00, 0x30, 0x9F, 0x33, 0x44, 0x55, 0x02, 0x11,
                           0x22, 0, 0, 0, 0, 0, 0}));
}

// ---- config and mem ----------------------------------------------------------------------------

TEST_F(Cli, ConfigGetAndSetTheFourWords) {
  Outcome get = Run({"config", "get"});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, "0x0001 0x0002 0x0003 0x0004\n");
  EXPECT_EQ(Run({"config", "get", "--json"}).out, "[1,2,3,4]\n");

  // Decimal and hexadecimal mixed. 258 is 0x0102, whose two bytes differ, so swapped bytes would
  // show in the word read back.
  Outcome set = Run({"config", "set", "1", "2", "0x3", "258"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  uint16_t words[4] = {};
  ASSERT_EQ(qlsim_cfg_get(0, words), 0);
  EXPECT_EQ(words[2], 3);
  EXPECT_EQ(words[3], 258);

  // A value one above 16 bits, a missing word and two that are not numbers. Being usage errors,
  // they must leave the words already stored as they are, which is checked after the loop.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"config", "set", "1", "2", "3", "65536"},
        {"config", "set", "1", "2", "3"},
        {"config", "set", "1", "2", "3", "x"},
        {"config", "set", "1", "2", "3", "010x"}}) {
    EXPECT_EQ(Run(bad).code, 2) << bad.back();
  }
  ASSERT_EQ(qlsim_cfg_get(0, words), 0);
  EXPECT_EQ(words[3], 258);

  // With the answer dropped the tool cannot know whether the words were stored, so a set reports
  // failure and not silent success. The get further down is held to the same.
  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  Outcome unanswered = Run({"config", "set", "5", "6", "7", "8"});
  EXPECT_EQ(unanswered.code, 1);
  EXPECT_NE(unanswered.err.find("did not answer the configuration write"), std::string::npos);
  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  EXPECT_EQ(Run({"config", "get"}).code, 1);
}

TEST_F(Cli, ConfigStreamGoesInPiecesAndComesBack) {
  std::string content;
  // The bytes 0 to 199, each its own index. A lost, doubled or moved piece shows up as a mismatch,
  // and the zero byte and the newline among them prove that the file is handled as binary.
  for (int i = 0; i < 200; ++i) content += static_cast<char>(i);
  std::string file = TempFile(content);
  Outcome write = Run({"config", "stream", "write", file});
  EXPECT_EQ(write.code, 0) << write.err;
  // Room for more than the 200 bytes expected, cut to the length the simulator reports, so surplus
  // bytes would make the comparison fail. The second argument 0 picks the working stream; 1,
  // further down, picks the saved one.
  Bytes working(300);
  working.resize(qlsim_stream_get(0, 0, working.data(), 300));
  EXPECT_EQ(working, Bytes(content.begin(), content.end()));
  // Pieces of 98, 98 and 4 bytes: the stream write frames carry 2 + count payload bytes.
  std::vector<uint32_t> pieces;
  // Goes through everything written to the device and picks out the stream writes by bytes 3 and
  // 4. The length returned is that of the whole frame although only 5 bytes are copied, so length
  // - 5 is the size of the piece.
  for (uint32_t k = 0; k < qlsim_write_count(0); ++k) {
    uint8_t head[5];
    uint32_t length = qlsim_write_get(0, k, head, 5);
    if (length >= 5 && head[3] == 0x32 && head[4] == 0xB2) pieces.push_back(length - 5);
  }
  EXPECT_EQ(pieces, (std::vector<uint32_t>{98, 98, 4}));

  std::string back = TempFile("");
  Outcome read = Run({"config", "stream", "read", back});
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(ReadText(back), content);
  Outcome hex = Run({"config", "stream", "read"});
  // Sixteen bytes to a line: 200 bytes fill 12 lines and leave 8 for a thirteenth.
  EXPECT_EQ(Lines(hex.out).size(), 13u);
  EXPECT_EQ(Lines(hex.out)[1], "010: 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");

  // The simulated firmware appends pieces to the working stream until a save; start afresh.
  qlsim_reset();
  Outcome save = Run({"config", "stream", "save", file});
  EXPECT_EQ(save.code, 0) << save.err;
  Bytes saved(300);
  saved.resize(qlsim_stream_get(0, 1, saved.data(), 300));
  EXPECT_EQ(saved, Bytes(content.begin(), content.end()));

  // 298 bytes are more than the tool takes for a stream. That is a failure (1) and not a usage
  // error, because the command line itself is in order and the file's content is at fault.
  EXPECT_EQ(Run({"config", "stream", "write", TempFile(std::string(298, 'x'))}).code, 1);
  EXPECT_EQ(Run({"config", "stream", "write", "/nonexistent/stream"}).code, 1);
  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  Outcome unanswered = Run({"config", "stream", "write", file});
  EXPECT_EQ(unanswered.code, 1);
  // The range is half open: piece 1 holds bytes 0 to 97, and 98 is where piece 2 begins.
  EXPECT_NE(unanswered.err.find("piece 1 of 3 (bytes 0 to 98)"), std::string::npos)
      << unanswered.err;
}

TEST_F(Cli, StreamReadIntoAFullDeviceFails) {
  // Puts something on the device to be read, as the failure has to come from writing those bytes
  // out.
  ASSERT_EQ(Run({"config", "stream", "write", TempFile(std::string(40, 'x'))}).code, 0);
  // On Linux /dev/full opens like any file and then fails every write with "No space left on
  // device". The command must notice that and not just a failed open.
  Outcome read = Run({"config", "stream", "read", "/dev/full"});
  EXPECT_EQ(read.code, 1);
  EXPECT_EQ(read.err, "qlcan: writing to /dev/full failed: No space left on device\n");
}

TEST_F(Cli, MemWritesAndReadsBytes) {
  // Four bytes from 0x1FE to 0x201, so the write crosses the boundary at 0x200. The decimal 52
  // must arrive as 0x34.
  Outcome write = Run({"mem", "write", "0x1FE", "0x12", "52", "0xFF", "0"});
  EXPECT_EQ(write.code, 0) << write.err;
  EXPECT_EQ(qlsim_mem_get(0, 0x1FE), 0x12);
  EXPECT_EQ(qlsim_mem_get(0, 0x1FF), 52);
  EXPECT_EQ(qlsim_mem_get(0, 0x200), 0xFF);
  // Gives the neighbours of the four written bytes their own low address byte, so each position in
  // the dump is recognisable: 0x202 holds 02. The range runs past 0x211, the last address read
  // below.
  for (uint32_t a = 0x1F0; a < 0x214; ++a) {
    if (a < 0x1FE || a > 0x201) {
      ASSERT_EQ(qlsim_mem_set(0, a, static_cast<uint8_t>(a)), 0);
    }
  }

  Outcome read = Run({"mem", "read", "0x1FE", "20"});
  EXPECT_EQ(read.code, 0) << read.err;
  // Rows count 16 bytes from the start address and are not aligned: the second begins at 0x1FE +
  // 16 = 0x20E.
  EXPECT_EQ(read.out,
            "01FE: 12 34 FF 00 02 03 04 05 06 07 08 09 0A 0B 0C 0D\n"
            "020E: 0E 0F 10 11\n");
  // Without a count one byte is read, and the last address, 0xFFFF, is still valid.
  EXPECT_EQ(Run({"mem", "read", "0xFFFF"}).out, "FFFF: 00\n");

  // Reads and writes that would run past 0xFFFF, an address above it, a value above one byte and a
  // write without data. They are refused as a whole: the two-byte write at 0xFFFF must not store
  // its first byte.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"mem", "read", "0xFFFF", "2"},
        {"mem", "read", "0x10000"},
        {"mem", "write", "0x100", "0x100"},
        {"mem", "write", "0xFFFF", "1", "2"},
        {"mem", "write", "0x100"}}) {
    EXPECT_EQ(Run(bad).code, 2) << bad[1] << " " << bad[2];
  }
  EXPECT_EQ(qlsim_mem_get(0, 0x100), 0);

  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  Outcome unanswered = Run({"mem", "read", "0x1FE", "2"});
  EXPECT_EQ(unanswered.code, 1);
  // A read without an answer prints no partial row.
  EXPECT_EQ(unanswered.out, "");
  EXPECT_EQ(unanswered.err, "qlcan: adapter QL000001 did not answer the memory read at 0x01FE\n");
}

// ---- identity ----------------------------------------------------------------------------------

TEST_F(Cli, IdentitySetChangesOnlyTheGivenFields) {
  // Three of the fields are given. The product ID, the description and the serial number must come
  // through the programming unchanged.
  Outcome set = Run({"identity", "set", "--manufacturer", "Somebody Else", "--max-power", "250",
                     "--vendor-id", "0x1234"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.err, "");
  qlsim_identity identity{};
  ASSERT_EQ(qlsim_identity_get(0, &identity), 0);
  EXPECT_EQ(identity.vendorId, 0x1234);
  EXPECT_EQ(identity.productId, 0x8022);
  EXPECT_EQ(identity.maxPower, 250);
  EXPECT_STREQ(identity.manufacturer, "Somebody Else");
  EXPECT_STREQ(identity.description, "QL380 USB-CAN INTERFACE");
  EXPECT_STREQ(identity.serial, "QL000001");

  Outcome show = Run({"identity", "show"});
  EXPECT_EQ(show.out,
            "vendor-id 0x1234\nproduct-id 0x8022\nmax-power 250\nmanufacturer Somebody Else\n"
            "description QL380 USB-CAN INTERFACE\n");

  // Nothing to set, a manufacturer of 32 characters, a description of 64 and an ID above 16 bits.
  // The identity is read again afterwards to show that the first command's values still stand.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"identity", "set"},
        {"identity", "set", "--manufacturer", std::string(32, 'm')},
        {"identity", "set", "--description", std::string(64, 'd')},
        {"identity", "set", "--product-id", "0x10000"}}) {
    EXPECT_EQ(Run(bad).code, 2) << bad.back();
  }
  ASSERT_EQ(qlsim_identity_get(0, &identity), 0);
  EXPECT_EQ(identity.productId, 0x8022);
  EXPECT_STREQ(identity.manufacturer, "Somebody Else");
}

TEST_F(Cli, JsonOutputIsValidWhateverBytesTheEepromHolds) {
  // Latin-1 bytes, a quote, a backslash and a control character in the manufacturer text.
  const std::string manufacturer = "Caf\xE9 \"Q\" \\ \x01\xFF";
  // The text itself is accepted as raw bytes. It is the JSON output that has to cope with them.
  ASSERT_EQ(Run({"identity", "set", "--manufacturer", manufacturer}).code, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"identity", "show", "--json"}, {"info", "--json"}}) {
    Outcome shown = Run(args);
    EXPECT_EQ(shown.code, 0) << shown.err;
    Json json = Json::parse(shown.out);  // throws on invalid UTF-8 or bad escapes
    // info nests the identity under a key, while identity show prints it as the whole document.
    const Json& identity = args[0] == "info" ? json["identity"] : json;
    // JSON text must be valid UTF-8, so the two bytes that are not, 0xE9 and 0xFF, each become the
    // replacement character. The quote, the backslash and the control character survive as they
    // were, through escapes.
    EXPECT_EQ(identity["manufacturer"], "Caf\uFFFD \"Q\" \\ \x01\uFFFD") << shown.out;
    EXPECT_EQ(identity["maxPower"], 99);
  }
}

TEST_F(Cli, EveryJsonOutputIsOneDocumentEndingWithANewline) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"list", "--all"}, {"info"}, {"config", "get"},
        {"identity", "show"}, {"bitrates"}}) {
    std::vector<std::string> withJson = args;
    withJson.push_back("--json");
    Outcome outcome = Run(withJson);
    EXPECT_EQ(outcome.code, 0) << args[0] << ": " << outcome.err;
    // Asserted because the next check takes size() - 1, which would wrap on an empty string.
    ASSERT_FALSE(outcome.out.empty()) << args[0];
    // The first newline is also the last character, so the document is a single line that scripts
    // can read line by line.
    EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << args[0] << ": " << outcome.out;
    EXPECT_TRUE(Json::accept(outcome.out)) << args[0] << ": " << outcome.out;
  }
}

TEST_F(Cli, IdentityWithAnotherDescriptionStaysReachableBySerial) {
  // 25 characters beside the manufacturer's 15: the 40 the driver takes for both together.
  Outcome tooLong = Run({"identity", "set", "--description", std::string(26, 'D')});
  // 15 + 26 = 41 is one above the limit. The 25 characters used next make exactly 40, so they are
  // refused for lack of --yes and not for their length.
  EXPECT_EQ(tooLong.code, 2);
  EXPECT_NE(tooLong.err.find("at most 40 characters together (15 + 26)"), std::string::npos)
      << tooLong.err;
  // Without --yes, another description is refused and nothing is programmed.
  Outcome unconfirmed = Run({"identity", "set", "--description", std::string(25, 'D')});
  EXPECT_EQ(unconfirmed.code, 2);
  EXPECT_TRUE(OneLine(unconfirmed.err)) << unconfirmed.err;
  EXPECT_NE(unconfirmed.err.find("makes the device no adapter"), std::string::npos)
      << unconfirmed.err;
  EXPECT_NE(unconfirmed.err.find("repeat with --yes"), std::string::npos) << unconfirmed.err;
  // The device still lists as an adapter, so the refused command did not change its description.
  EXPECT_EQ(Run({"list"}).out, "0 QL000001\n");
  qlsim_identity identity{};
  ASSERT_EQ(qlsim_identity_get(0, &identity), 0);
  EXPECT_STREQ(identity.description, "QL380 USB-CAN INTERFACE");

  Outcome set = Run({"identity", "set", "--description", std::string(25, 'D'), "--yes"});
  // Success with a warning: the change was asked for, so the exit code is 0 and the consequence
  // goes to the error stream.
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_NE(set.err.find("no longer lists as an adapter"), std::string::npos);
  EXPECT_EQ(Run({"list"}).out, "");
  // Without a serial number the tool looks among adapters, and this device has stopped being one.
  EXPECT_EQ(Run({"identity", "show"}).code, 1);

  // A serial number given explicitly still finds the device, which is the way back. No --yes is
  // needed, as this description makes it an adapter again.
  Outcome back =
      Run({"--serial", "QL000001", "identity", "set", "--description", "QL380 USB-CAN INTERFACE"});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(Run({"list"}).out, "0 QL000001\n");
}

TEST_F(Cli, IdentityResetNeedsYes) {
  // A serial number that differs from the default, so that the reset to QL000001 is visible and
  // its absence after the refusal is too.
  ASSERT_EQ(qlsim_set_texts(0, "QL123456", nullptr), 0);
  Outcome refused = Run({"identity", "reset"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("repeat with --yes"), std::string::npos);
  qlsim_identity identity{};
  ASSERT_EQ(qlsim_identity_get(0, &identity), 0);
  EXPECT_STREQ(identity.serial, "QL123456");

  // A reset replaces the whole identity, serial number included, where identity set leaves the
  // serial number alone.
  Outcome reset = Run({"identity", "reset", "--yes"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  ASSERT_EQ(qlsim_identity_get(0, &identity), 0);
  EXPECT_STREQ(identity.serial, "QL000001");
}

// ---- flash -------------------------------------------------------------------------------------

std::string SampleImagePath() {
  // QLCLI_SAMPLES is a string literal from the build, which the compiler joins with the file name
  // that follows it.
  return QLCLI_SAMPLES "/demo_firmware.hex";
}

// Reads the simulated flash of device 0 directly and not through the tool, so a fault in the
// tool's own read-back cannot hide a bad write.
Bytes FlashBytes(uint32_t address, uint32_t n) {
  Bytes bytes(n);
  qlsim_flash_read(0, address, bytes.data(), n);
  return bytes;
}

TEST_F(Cli, FlashRoundTripWritesVerifiesAndLeaves) {
  Outcome flash = Run({"flash", SampleImagePath()});
  EXPECT_EQ(flash.code, 0) << flash.err;
  // Only the bootloader's version is on the output. Progress goes to the error stream, where it is
  // checked further down.
  EXPECT_EQ(flash.out, "bootloader 1.2.3.4\n");
  EXPECT_EQ(qlsim_in_bootloader(0), 0);

  // The sample: 1500 bytes from 0x0100 starting with its name, 64 bytes 00..3F at 0x2000.
  Bytes head = FlashBytes(0x100, 12);
  EXPECT_EQ(std::string(head.begin(), head.end()), "QL380 sample");
  Bytes tail = FlashBytes(0x2000, 65);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(tail[i], i);
  EXPECT_EQ(tail[64], 0xFF);  // erased, not part of the image
  // The first byte after the 1500, at 0x06DC, still has the erased value, so the last, shorter
  // block was not padded.
  EXPECT_EQ(FlashBytes(0x100 + 1500, 1)[0], 0xFF);

  // Block sizes on the wire: writes of at most 182 data bytes, each read back.
  uint32_t writes = 0, reads = 0;
  // Sorts the bootloader frames on the wire by byte 5: 0x04 for a block write, 0x07 for a
  // read-back. A write has 10 bytes around its data, so a full block of 182 makes 192, which fits
  // the 200-byte buffer.
  for (uint32_t k = 0; k < qlsim_write_count(0); ++k) {
    uint8_t frame[200];
    uint32_t length = qlsim_write_get(0, k, frame, sizeof frame);
    if (length >= 6 && frame[0] == 0x04 && frame[1] == 0x05 && frame[5] == 0x04) {
      EXPECT_LE(length - 10, 182u);
      ++writes;
    }
    if (length == 11 && frame[0] == 0x04 && frame[5] == 0x07) ++reads;
  }
  // 1500 / 182 is 8.24, so eight full blocks and one of 44 bytes. The second region starts a block
  // of its own because blocks do not span the gap.
  EXPECT_EQ(writes, 9u + 1u);  // 1500 bytes in 9 blocks, 64 in 1
  EXPECT_EQ(reads, writes);

  // Plain progress lines off a terminal, step by step.
  std::vector<std::string> progress = Lines(flash.err);
  ASSERT_GE(progress.size(), 6u);
  EXPECT_EQ(progress.front(), "entering the bootloader");
  EXPECT_EQ(progress[1], "erasing");
  EXPECT_EQ(progress[2], "write 1564 bytes in 10 blocks");
  EXPECT_EQ(progress.back(), "leaving the bootloader");
  // The last address is 0x2000 + 64 - 1 = 0x203F.
  EXPECT_NE(flash.err.find("verify 100% 0x0000203F\n"), std::string::npos);

  // The firmware answers again afterwards, and the flash verifies as it stands.
  EXPECT_EQ(Run({"config", "get"}).code, 0);
  Outcome verify = Run({"flash", "--verify-only", SampleImagePath()});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_EQ(verify.err.find("erasing"), std::string::npos);
}

TEST_F(Cli, FlashVerificationFailureNamesTheAddressAndLeavesTheBootloader) {
  // Damages the data as it is read back, so the write itself succeeds and only the comparison can
  // notice.
  qlsim_boot_fault(0, QLSIM_BOOT_CORRUPT, 0);
  Outcome flash = Run({"flash", SampleImagePath()});
  EXPECT_EQ(flash.code, 1);
  EXPECT_EQ(flash.out, "");
  // The simulator flips the middle byte of the first block read back: 0x0100 + 91.
  std::string last = Lines(flash.err).back();
  EXPECT_EQ(
      last.rfind("qlcan: flash failed: verification failed at 0x0000015B: the flash holds ", 0), 0u)
      << last;
  // The flash was erased: the message says what state the adapter is in and how to recover.
  EXPECT_NE(last.find("; the flash was erased, so the adapter has no firmware now: run 'qlcan "
                      "flash' again with a good image"),
            std::string::npos)
      << last;
  // Even a failed flash must leave the bootloader, or later commands would find no firmware to
  // talk to.
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
}

TEST_F(Cli, FlashUnpluggedAfterTheImageWasReadBackSaysTheImageIsInPlace) {
  // The first version read answers; the one after the read-back gets none and the adapter is
  // unplugged: the firmware is written and verified, only the bootloader could not be left.
  qlsim_boot_fault(0, QLSIM_BOOT_UNPLUG_AT_VERSION, 1);
  Outcome flash = Run({"flash", SampleImagePath()});
  EXPECT_EQ(flash.code, 1);
  EXPECT_EQ(flash.out, "");
  // Progress lines come first on the same stream, so the message is the last line.
  std::string last = Lines(flash.err).back();
  EXPECT_EQ(last.rfind("qlcan: the image is in place (every block written and read back equal), "
                       "but reading the bootloader's version after the write failed: power-cycle "
                       "the adapter",
                       0),
            0u)
      << last;
  // Neither word may appear: the flash holds the complete image here, and the wording for an
  // erased adapter would send the user to flash again for nothing.
  EXPECT_EQ(last.find("firmware"), std::string::npos) << last;
  EXPECT_EQ(last.find("erased"), std::string::npos) << last;
}

TEST_F(Cli, FlashVerifyOnlyFindsADifferentImageWithoutWriting) {
  // The simulated flash starts out erased, so the first byte compared is 0xFF against the image's
  // 0x51, the 'Q' of its name.
  Outcome verify = Run({"flash", "--verify-only", SampleImagePath()});
  EXPECT_EQ(verify.code, 1);
  EXPECT_NE(verify.err.find("verification failed at 0x00000100: the flash holds 0xFF, the image "
                            "0x51"),
            std::string::npos)
      << verify.err;
  // Looks through all frames for the two commands that change the flash, 0x04 to write and 0x05 to
  // erase. Shorter writes are skipped, as they have no byte 5 to look at.
  for (uint32_t k = 0; k < qlsim_write_count(0); ++k) {
    uint8_t frame[6];
    if (qlsim_write_get(0, k, frame, 6) >= 6 && frame[0] == 0x04) {
      EXPECT_NE(frame[5], 0x04) << "a block was written";
      EXPECT_NE(frame[5], 0x05) << "the flash was erased";
    }
  }
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
}

// The table of failed steps that the Python binding's flash is held to as well.
struct FlashFailure {
  std::string step;
  int fault = 0;
  uint32_t param = 0;
  // A part of the expected message, searched for anywhere in the last error line.
  std::string message;
  std::string left;  // kept, any or unplugged
};

// Reads the table shared with the other binding: one row to a line with five fields separated by
// tabs, '#' lines and empty lines skipped. A malformed row is reported as a test failure and
// passed over, so the remaining rows still run.
std::vector<FlashFailure> FlashFailures() {
  const std::map<std::string, int> faults = {{"PIN_NEVER_LOW", QLSIM_BOOT_PIN_NEVER_LOW},
                                             {"NO_ANSWER", QLSIM_BOOT_NO_ANSWER},
                                             {"BAD_ACK", QLSIM_BOOT_BAD_ACK},
                                             {"SHORT", QLSIM_BOOT_SHORT},
                                             {"CORRUPT", QLSIM_BOOT_CORRUPT},
                                             {"UNPLUG_AT_VERSION", QLSIM_BOOT_UNPLUG_AT_VERSION}};
  // A file that cannot be opened gives no lines and so no rows. The caller asserts that the result
  // is not empty, or a wrong path would pass as a test without cases.
  std::ifstream file(QLCLI_FLASH_FAILURES);
  std::vector<FlashFailure> rows;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::size_t start = 0, tab;
    while ((tab = line.find('\t', start)) != std::string::npos) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    // The last field has no tab after it, so it is added after the loop. An empty last field is
    // kept, which lets the count of five tell a short row from an empty value.
    fields.push_back(line.substr(start));
    if (fields.size() != 5 || faults.count(fields[1]) == 0) {
      ADD_FAILURE() << "bad row: " << line;
      continue;
    }
    rows.push_back({fields[0], faults.at(fields[1]), static_cast<uint32_t>(std::stoul(fields[2])),
                    fields[3], fields[4]});
  }
  return rows;
}

TEST_F(Cli, FlashFailuresNameTheStep) {
  std::vector<FlashFailure> rows = FlashFailures();
  ASSERT_FALSE(rows.empty()) << QLCLI_FLASH_FAILURES;
  for (const FlashFailure& c : rows) {
    // Each row starts from a fresh simulator, as the row before may have left the adapter
    // unplugged or its flash erased.
    qlsim_reset();
    ASSERT_EQ(Run({"flash", SampleImagePath()}).code, 0) << c.step;  // an image to keep
    qlsim_boot_fault(0, c.fault, c.param);
    Outcome flash = Run({"flash", SampleImagePath()});
    // The fault is taken away before the state is examined, so that it cannot disturb the checks
    // below.
    qlsim_boot_fault(0, QLSIM_BOOT_OK, 0);
    EXPECT_EQ(flash.code, 1) << c.step;
    std::string last = Lines(flash.err).back();
    EXPECT_EQ(last.rfind("qlcan: ", 0), 0u) << c.step << ": " << last;
    EXPECT_NE(last.find(c.message), std::string::npos) << c.step << ": " << last;
    // An unplugged device has no state left to examine.
    if (c.left == "unplugged") continue;
    EXPECT_EQ(qlsim_in_bootloader(0), 0) << c.step;
    qlsim_chip chip{};
    ASSERT_EQ(qlsim_chip_get(0, &chip), 0);
    EXPECT_EQ(chip.bitMode, 0) << c.step;
    // "kept" rows fail before the erase, so the image from the first flash must still be there.
    // For "any" the content is left open, as the erase may have happened.
    if (c.left == "kept") {
      Bytes head = FlashBytes(0x100, 12);
      EXPECT_EQ(std::string(head.begin(), head.end()), "QL380 sample") << c.step << ": erased";
    }
  }
}

TEST_F(Cli, FlashRefusesImagesBeforeTouchingTheAdapter) {
  // The same image as the good one elsewhere, with the checksum one too high: 0xBD for 0xBC.
  std::string badSum = TempFile(":0101000042BD\n:00000001FF\n");
  // The first record sets the upper address half to 0xFFFF. Two bytes at offset 0xFFFF then reach
  // from 0xFFFFFFFF to 0x100000000, one past the 32-bit range.
  std::string beyond = TempFile(":02000004FFFFFC\n:02FFFF000102FD\n:00000001FF\n");
  std::string binary = TempFile(std::string(512, '\x5A'));
  // The flash lies from 0x0100 to 0xFFFF.
  std::string low = TempFile(":0100FF0042BE\n:0101000042BC\n:00000001FF\n");
  // An upper address half of 1 puts the four bytes at 0x10000 to 0x10003, just above the flash.
  std::string high = TempFile(":020000040001F9\n:0400000001020304F2\n:00000001FF\n");
  // A segment record this time: 0x1000 shifted left by 4 gives 0x10000, the same place reached by
  // the older form of addressing.
  std::string segment = TempFile(":020000021000EC\n:0100000042BD\n:00000001FF\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The message names only the part that lies outside. 512 bytes at base 0 are refused for 0x0000
  // to 0x00FF, though the second half would fit; at 0xFF00 they end at 0x100FF, so the part from
  // 0x10000 is named.
  const Case cases[] = {
      {{"flash", badSum}, "refused: line 1: bad checksum 0xBD, the record's bytes give 0xBC"},
      {{"flash", beyond}, "refused: line 2: data at 0x100000000 lies beyond 32-bit addresses"},
      {{"flash", binary, "--base", "0xFFFFFF00"}, "refused: image too large: 512 bytes at"},
      {{"flash", binary}, "(a raw binary image needs --base ADDR)"},
      {{"flash", "/nonexistent/image.hex"}, "cannot read the image"},
      {{"flash", low}, "refused: data from 0x000000FF to 0x000000FF lie outside the adapter's "
                       "flash (0x0100 to 0xFFFF); nothing was erased"},
      {{"flash", high}, "refused: data from 0x00010000 to 0x00010003 lie outside"},
      {{"flash", segment}, "refused: data from 0x00010000 to 0x00010000 lie outside"},
      {{"flash", binary, "--base", "0"}, "refused: data from 0x00000000 to 0x000000FF lie outside"},
      {{"flash", binary, "--base", "0xFF00"}, "refused: data from 0x00010000 to 0x000100FF lie"},
  };
  for (const Case& c : cases) {
    qlsim_clear_log();
    Outcome flash = Run(c.args);
    EXPECT_EQ(flash.code, 1) << c.message;
    EXPECT_TRUE(OneLine(flash.err)) << flash.err;
    EXPECT_NE(flash.err.find(c.message), std::string::npos) << flash.err;
    // No driver call at all: an image is judged completely before the adapter is looked for, so a
    // bad one can never cost the firmware already there.
    EXPECT_EQ(qlsim_call_count(nullptr), 0u) << c.message;
  }
  // A base above 32 bits is a bad option value (2), where an image that does not fit its place is
  // a refusal (1).
  EXPECT_EQ(Run({"flash", binary, "--base", "0x100000000"}).code, 2);
}

TEST_F(Cli, FlashFromRawBinaryShowsABarOnATerminal) {
  std::string content(400, '\0');
  // A pattern that repeats only after 256 bytes, so two 182-byte blocks in the wrong order would
  // not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  // The second argument makes the tool believe its error stream is a terminal, which switches
  // progress from lines to a bar.
  Outcome flash = Run({"flash", TempFile(content), "--base", "0x4000"}, true);
  EXPECT_EQ(flash.code, 0) << flash.err;
  Bytes written = FlashBytes(0x4000, 400);
  EXPECT_EQ(written, Bytes(content.begin(), content.end()));
  // The bar is redrawn in place after a carriage return. 100% is 30 marks, and the last address is
  // 0x4000 + 400 - 1 = 0x418F.
  EXPECT_NE(flash.err.find("\rwrite   [##############################] 100% 0x0000418F"),
            std::string::npos)
      << flash.err;
  EXPECT_NE(flash.err.find("\rverify  [---"), std::string::npos);
  // The step lines of the plain form must not be mixed in with the bar.
  EXPECT_EQ(flash.err.find("entering"), std::string::npos);
}

// ---- usage -------------------------------------------------------------------------------------

TEST_F(Cli, UsageErrorsAreOneLineWithExitTwoAndHelpIsData) {
  // The empty list runs the tool with nothing but its own name. It is also why the failure text
  // below tests for empty before it calls back().
  for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                              {"frobnicate"},
                                              {"config"},
                                              {"config", "stream"},
                                              {"list", "--bogus"},
                                              {"dump", "--count", "many"}}) {
    Outcome outcome = Run(bad);
    EXPECT_EQ(outcome.code, 2) << (bad.empty() ? "(none)" : bad.back());
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(OneLine(outcome.err)) << outcome.err;
  }
  // Help that was asked for is a result: it goes to the output with exit code 0, where a wrong
  // command line gets one line on the error stream and exit code 2.
  Outcome help = Run({"flash", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--verify-only"), std::string::npos);
  EXPECT_EQ(help.err, "");
  Outcome version = Run({"--version"});
  EXPECT_EQ(version.code, 0);
  // The tool's version has three parts and the library's two, so the library is named separately
  // and not derived from the first.
  EXPECT_EQ(version.out, "qlcan 1.10.1 (library 1.10)\n");
}

}  // namespace
}  // namespace qlcli
