// isotp and uds in process against the simulated adapter and its ECU. The ECU lives in this
// process, so its session and data carry from one command to the next, as through a server.
#include <gtest/gtest.h>
#include <qlcan.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "common.h"
#include "log_formats.h"
#include "qlsim.h"

namespace qlcli {
namespace {

using Json = nlohmann::ordered_json;

// Runs whole qlcan command lines through RunCli inside the test process and compares exit code,
// output and error text exactly, mostly against the simulated ECU and otherwise against injected
// frames or recorded logs. The fixture resets the simulator and switches the ECU on before each
// test; a test that needs other block sizes, delays or no ECU calls qlsim_ecu again. Within one
// test the ECU's session, trouble codes and counts carry over from command to command, so the
// order of commands matters. One test leaves the command line out and speaks to the adapter
// directly, to see single frames and their time stamps.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Generous timing: a busy machine makes answers late, never early.
const std::vector<std::string> kTiming = {"--p2", "5000", "--p2-star", "20000"};

// Keeps the simulator set-up and the temporary files of one test; whatever is put in files_ is
// deleted when the test ends, even after a failed assertion.
class Diag : public ::testing::Test {
 protected:
  // The reset comes first, since the ECU is set up in the simulator's state. The last three
  // numbers of qlsim_ecu are the block size and STmin the ECU asks for and the delay in
  // milliseconds of its slow routine FF00.
  void SetUp() override {
    qlsim_reset();
    // The environment is set for the whole process and stays set after the test. The configuration
    // directory does not exist, so a user's own settings cannot change the results.
    setenv("QLCAN_BITRATES", QLCLI_SIM_BITRATES, 1);
    setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
    ASSERT_EQ(qlsim_ecu(0, 1, 0, 0, 300), 0);
  }
  void TearDown() override {
    for (const std::string& path : files_) std::remove(path.c_str());
  }

  // The argv pointers point into the strings of args, so the program name has to be inserted
  // before they are collected and args must stay unchanged until RunCli returns.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "qlcan");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out, err;
    int code = RunCli(static_cast<int>(argv.size()), argv.data(), {out, err, false});
    return {code, out.str(), err.str()};
  }
  // Inserts from the back to the front: {"session", "3"} becomes uds --p2 5000 --p2-star 20000
  // session 3.
  Outcome Uds(std::vector<std::string> args) {
    args.insert(args.begin(), kTiming.begin(), kTiming.end());
    args.insert(args.begin(), "uds");
    return Run(args);
  }
  // mkstemp creates the file and fills in the name in place. The stream is a temporary, closed at
  // the end of its statement, so the content is complete on disk before the path is returned.
  std::string TempFile(const std::string& content) {
    char path[] = "/tmp/qlcan-diag-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << content;
    files_.emplace_back(path);
    return path;
  }

  std::vector<std::string> files_;
};

// The rows are one conversation and cannot be reordered: the write to F198 is refused until
// session 3 is entered, the routine can be stopped only after its start, and the reset brings
// session 1 back.
TEST_F(Diag, EveryServiceAgainstTheEcu) {
  // A status mask selects codes that share a bit with it: 08 matches 09 and 2F but not 24, while
  // 04 matches 24 and 2F, hence the count of 2. B1A0B has status 00, so only --supported lists it.
  // Clearing 012300 alone leaves two codes for the next count.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {{"read-did", "F190", "F18C", "F187"},
       0,
       "F190 VIN: \"QLSIM000000000001\"\nF18C ECU serial number: \"ECU-QL000001\"\n"
       "F187 spare part number: \"QL-380-0001\"\n",
       ""},
      {{"read-did", "0100"}, 0, "0100: 01 02 03 04\n", ""},
      {{"read-did", "1234"},
       1,
       "",
       "qlcan: negative response to ReadDataByIdentifier: requestOutOfRange (0x31)\n"},
      {{"write-did", "F198", "41 42"},
       1,
       "",
       "qlcan: negative response to WriteDataByIdentifier: serviceNotSupportedInActiveSession "
       "(0x7F)\n"},
      {{"session", "3"}, 0, "DiagnosticSessionControl response 03 00 32 01 F4\n", ""},
      {{"read-did", "F186"}, 0, "F186 active diagnostic session: 03\n", ""},
      {{"write-did", "F198", "51 4C", "33"},
       0,
       "WriteDataByIdentifier response F198 repair shop "
       "code or tester serial number\n",
       ""},
      {{"read-did", "F198"}, 0, "F198 repair shop code or tester serial number: \"QL3\"\n", ""},
      {{"session", "9"},
       1,
       "",
       "qlcan: negative response to DiagnosticSessionControl: subFunctionNotSupported (0x12)\n"},
      {{"dtc"},
       0,
       "P0123 09 testFailed confirmedDTC\nP0456 24 pendingDTC testFailedSinceLastClear\n"
       "U0100 2F testFailed testFailedThisOperationCycle pendingDTC confirmedDTC "
       "testFailedSinceLastClear\n",
       ""},
      {{"dtc", "--status", "08"},
       0,
       "P0123 09 testFailed confirmedDTC\nU0100 2F testFailed testFailedThisOperationCycle "
       "pendingDTC confirmedDTC testFailedSinceLastClear\n",
       ""},
      {{"dtc", "--count", "--status", "04"}, 0, "2\n", ""},
      {{"dtc", "--supported"},
       0,
       "P0123 09 testFailed confirmedDTC\nP0456 24 pendingDTC testFailedSinceLastClear\n"
       "U0100 2F testFailed testFailedThisOperationCycle pendingDTC confirmedDTC "
       "testFailedSinceLastClear\nB1A0B 00 \n",
       ""},
      {{"clear-dtc", "012300"}, 0, "ClearDiagnosticInformation response\n", ""},
      {{"dtc", "--count"}, 0, "2\n", ""},
      {{"clear-dtc"}, 0, "ClearDiagnosticInformation response\n", ""},
      {{"dtc"}, 0, "", "qlcan: no DTCs\n"},
      {{"clear-dtc", "123456"},
       1,
       "",
       "qlcan: negative response to ClearDiagnosticInformation: requestOutOfRange (0x31)\n"},
      {{"routine", "stop", "0203"},
       1,
       "",
       "qlcan: negative response to RoutineControl: requestSequenceError (0x24)\n"},
      {{"routine", "start", "0203", "01"}, 0, "RoutineControl response 01 routine 0203 00\n", ""},
      {{"routine", "result", "0203"}, 0, "RoutineControl response 03 routine 0203 01\n", ""},
      {{"routine", "stop", "0203"}, 0, "RoutineControl response 02 routine 0203\n", ""},
      {{"tester-present"}, 0, "TesterPresent response 00\n", ""},
      {{"raw", "3E80"}, 0, "", ""},
      {{"raw", "85 01"},
       1,
       "",
       "qlcan: negative response to ControlDTCSetting: serviceNotSupported (0x11)\n"},
      {{"reset", "1"}, 0, "ECUReset response 01\n", ""},
      {{"read-did", "F186"}, 0, "F186 active diagnostic session: 01\n", ""},
  };
  for (const auto& c : cases) {
    std::string command;
    // The trace names the command in a failure, as the expectations below are shared by all rows.
    for (const std::string& arg : c.args) command += arg + " ";
    SCOPED_TRACE(command);
    Outcome outcome = Uds(c.args);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
  // Asks the simulator itself, so the session does not rest on the ECU's answer alone.
  EXPECT_EQ(qlsim_ecu_session(0), 1);
}

TEST_F(Diag, ResponsePendingIsWaitedOutOrEndsAtP2Star) {
  // FF00 first answers "response pending" and gives its result 300 ms later; the JSON counts that
  // one pending answer and shows only the final response.
  Outcome slow = Uds({"--json", "routine", "start", "FF00"});
  ASSERT_EQ(slow.code, 0) << slow.err;
  Json json = Json::parse(slow.out);
  EXPECT_EQ(json["request"], "3101FF00");
  EXPECT_EQ(json["response"], "7101FF0000");
  EXPECT_EQ(json["pending"], 1);
  EXPECT_EQ(json["uds"]["routine"], "FF00");

  // An answer far behind its "response pending": P2* ends the wait first.
  ASSERT_EQ(qlsim_ecu(0, 1, 0, 0, 600000), 0);
  // Goes through Run, as Uds would put in its own long P2*. P2 stays at 5 s so that a slow machine
  // still gets the pending answer, and the result is ten minutes off, so only the 200 ms limit can
  // end the wait.
  Outcome late = Run({"uds", "--p2", "5000", "--p2-star", "200", "routine", "start", "FF00"});
  EXPECT_EQ(late.code, 1);
  EXPECT_EQ(late.err,
            "qlcan: RoutineControl: no response within 200 ms after \"response pending\" (P2*)\n");
}

TEST_F(Diag, NegativeResponsesInJsonAreNamed) {
  // The ECU refuses the whole request for the unknown 4242, although it knows F190. The exit code
  // is 1, yet the JSON still goes to standard output.
  Outcome outcome = Uds({"--json", "read-did", "F190", "4242"});
  EXPECT_EQ(outcome.code, 1);
  Json json = Json::parse(outcome.out);
  EXPECT_EQ(json["uds"]["negative"], true);
  EXPECT_EQ(json["uds"]["nrc"], "31");
  EXPECT_EQ(json["uds"]["nrcName"], "requestOutOfRange");
  Outcome vin = Uds({"--json", "read-did", "F190"});
  json = Json::parse(vin.out);
  EXPECT_EQ(json["uds"]["dids"][0]["name"], "VIN");
  EXPECT_EQ(json["uds"]["dids"][0]["ascii"], "QLSIM000000000001");
}

TEST_F(Diag, TesterPresentKeepsTheSessionAliveWhileARequestWaits) {
  // The slow routine answers 6.5 s after its request: tester presents are due at 2, 4 and 6 s.
  ASSERT_EQ(qlsim_ecu(0, 1, 0, 0, 6500), 0);
  Outcome outcome = Uds({"--tester-present", "routine", "start", "FF00"});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  // Three are due but two are enough, which leaves room for a late one on a busy machine.
  EXPECT_GE(qlsim_ecu_count(0, QLSIM_ECU_TESTER_PRESENTS), 2);
  // Without the option, none.
  ASSERT_EQ(qlsim_ecu(0, 1, 0, 0, 2500), 0);
  // The 2.5 s delay reaches past the 2 s mark at which a first tester present would be due. The
  // expected zero also relies on the qlsim_ecu call above starting the count afresh.
  EXPECT_EQ(Uds({"routine", "start", "FF00"}).code, 0);
  EXPECT_EQ(qlsim_ecu_count(0, QLSIM_ECU_TESTER_PRESENTS), 0);
}

TEST_F(Diag, SegmentedTransfersKeepTheBlockSizesBothWays) {
  // The ECU asks for blocks of 2; the tester asks the ECU for blocks of 3, 1 ms apart.
  ASSERT_EQ(qlsim_ecu(0, 1, 2, 1, 300), 0);
  Outcome outcome = Uds({"--block-size", "3", "--stmin", "1", "--json", "read-did", "0200"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  Json json = Json::parse(outcome.out);
  std::string data = json["uds"]["dids"][0]["data"];
  // Two hex digits a byte: 300 bytes. Each byte is its index modulo 256, so the last four, at 296
  // to 299, read 28 to 2B; a lost or swapped frame would shift them.
  ASSERT_EQ(data.size(), 600u);
  EXPECT_EQ(data.substr(0, 8), "00010203");
  EXPECT_EQ(data.substr(592), "28292A2B");

  // A segmented request to the ECU: it reassembles it (and refuses the write in its session).
  std::vector<std::string> args = {"isotp", "send", "--tx", "7E0", "--rx", "7E8", "2E F1 98"};
  // With the three bytes before them this makes 33: 6 in the first frame and 27 in four
  // consecutive frames, so the ECU's blocks of 2 need a second flow control halfway.
  for (int i = 0; i < 30; ++i) args.push_back("41");
  Outcome sent = Run(args);
  EXPECT_EQ(sent.code, 0) << sent.err;
  // The read above and this write, each counted once however many frames it took.
  EXPECT_EQ(qlsim_ecu_count(0, QLSIM_ECU_REQUESTS), 2);
}

// The ECU's consecutive frames keep the tester's block size and STmin: their adapter time stamps
// (the simulator's clock at which each fell due) lie exactly STmin apart, whatever the load.
TEST_F(Diag, TheEcuKeepsTheTestersFlowControl) {
  OpenAdapter open("QL000001");
  ASSERT_EQ(qlCAN_Init(0, 0), 0);
  struct Got {
    uint8_t pci;
    uint32_t stamp;
  };
  // Fetches the next frame from 7E8 and skips other identifiers. It gives up after 100 rounds, and
  // a skipped frame uses up a round too; on false, *got keeps its old value.
  auto next = [](Got* got) {
    for (int i = 0; i < 100; ++i) {
      uint32_t id = 0, stamp = 0;
      uint8_t dlc = 0, data[8] = {};
      if (qlCAN_Recv(&id, &dlc, data, &stamp) == 0) {
        if (id != 0x7E8) continue;
        *got = {data[0], stamp};
        return true;
      }
      qlCAN_Wait(100);
    }
    return false;
  };
  const uint8_t request[8] = {0x03, 0x22, 0x02, 0x00};  // 300 bytes of DID 0200
  ASSERT_EQ(qlCAN_Send(0x7E0, 8, request, 0), 0);
  Got got{};
  ASSERT_TRUE(next(&got));
  EXPECT_EQ(got.pci, 0x11);  // a first frame of 303 (0x12F) bytes
  // Flow control: continue to send, 4 frames a block, STmin 5 ms.
  const uint8_t blocksOfFour[8] = {0x30, 4, 5};
  ASSERT_EQ(qlCAN_Send(0x7E0, 3, blocksOfFour, 0), 0);
  std::vector<Got> block;
  // The count is tested before next is called, so a fifth frame sent too early would stay queued
  // for the check after the block.
  for (int i = 0; i < 4 && next(&got); ++i) block.push_back(got);
  ASSERT_EQ(block.size(), 4u);
  for (std::size_t i = 0; i < block.size(); ++i) {
    // The sequence number starts at 1 after the first frame: 0x21 to 0x24.
    EXPECT_EQ(block[i].pci, 0x21 + i);
    if (i > 0) {
      EXPECT_EQ(block[i].stamp - block[i - 1].stamp, 5u) << i;
    }
  }
  // The block is over: nothing more until the next flow control.
  qlCAN_Wait(200);
  uint32_t id = 0, stamp = 0;
  uint8_t dlc = 0, data[8] = {};
  EXPECT_NE(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
  // Block size 0 lets the ECU send all the rest without another flow control, and STmin 0 asks for
  // no gap.
  const uint8_t all[8] = {0x30, 0, 0};
  ASSERT_EQ(qlCAN_Send(0x7E0, 3, all, 0), 0);
  // 43 consecutive frames carry the 297 bytes after the first frame; 39 are left.
  int rest = 0;
  while (rest < 39 && next(&got)) ++rest;
  EXPECT_EQ(rest, 39);
  // The sequence number has four bits and goes from 15 to 0: frame 43 carries 11, so the byte is
  // 0x2B.
  EXPECT_EQ(got.pci, 0x20 | (43 & 15));
  qlCAN_Wait(200);
  EXPECT_NE(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
}

TEST_F(Diag, IsotpRecvPrintsPayloadsAsIsotprecvDoes) {
  // The ECU is switched off, so that the thread below is the only one speaking on 7E8.
  ASSERT_EQ(qlsim_ecu(0, 0, 0, 0, 0), 0);
  // The frames come once the command has set up the adapter (the set-up empties the queue; the
  // latency timer is its last step).
  std::thread peer([] {
    // Waits up to 30 s and then injects anyway, so a failed set-up cannot leave the thread
    // hanging. The count has to be zero when the test starts.
    for (int i = 0; i < 3000 && qlsim_call_count("FT_SetLatencyTimer") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const uint8_t single[8] = {0x03, 0x01, 0x02, 0x03};
    // A length of 0x00A, 10 bytes: six here and four in the next frame.
    const uint8_t first[8] = {0x10, 0x0A, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    const uint8_t second[8] = {0x21, 0xA6, 0xA7, 0xA8, 0xA9};
    qlsim_inject_can(0, 0x7E8, 4, single, 0);
    qlsim_inject_can(0, 0x7E8, 8, first, 0);
    qlsim_inject_can(0, 0x7E8, 5, second, 0);  // short: unpadded
  });
  Outcome outcome = Run({"isotp", "recv", "--tx", "7E0", "--rx", "7E8", "-n", "2"});
  // Joined before the checks, since destroying a thread that is still joinable ends the process.
  peer.join();
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "01 02 03 \nA0 A1 A2 A3 A4 A5 A6 A7 A8 A9 \n");
  // Its flow control went out on 7E0, padded.
  EXPECT_EQ(qlsim_can_sent(0), 1u);
}

TEST_F(Diag, IsotpDumpReadsRecordingsBothWays) {
  std::string log = TempFile(
      "(1700000000.000100) can0 7E0#0322F190CCCCCCCC\n"
      "(1700000000.000200) can0 7E8#101462F190514C53\n"
      "(1700000000.000300) can0 7E0#300000CCCCCCCCCC\n"
      "(1700000000.000400) can0 7E8#21494D3030303030\n"
      "(1700000000.000500) can0 123#0102\n"
      "(1700000000.000600) can0 7E8#2230303030303031\n"
      "(1700000000.000700) can0 7E1#037F2231\n"
      "(1700000000.000800) can0 7E9#037F2231\n"
      "(1700000000.000900) can0 18DAF110#10200000\n");
  // The 20 byte answer comes in parts of 6, 7 and 7 bytes and is printed with the time of its last
  // frame. The flow control frame and identifier 123 print nothing.
  Outcome text = Run({"isotp", "dump", log});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "(1700000000.000100) 7E0 > 7E8 [3] 22 F1 90  ReadDataByIdentifier F190 VIN\n"
            "(1700000000.000600) 7E8 > 7E0 [20] 62 F1 90 51 4C 53 49 4D 30 30 30 30 30 30 30 "
            "30 30 30 30 31  ReadDataByIdentifier response F190 VIN \"QLSIM000000000001\"\n"
            "(1700000000.000700) 7E1 > 7E9 [3] 7F 22 31  negative response to "
            "ReadDataByIdentifier: requestOutOfRange (0x31)\n"
            "(1700000000.000800) 7E9 > 7E1 [3] 7F 22 31  negative response to "
            "ReadDataByIdentifier: requestOutOfRange (0x31)\n");

  // With the pair given, 123#0102 is a single frame of length 1 that carries 02. Json::parse
  // throws on text after the first object, so this also shows that the other identifiers print
  // nothing.
  Outcome paired = Run({"--json", "isotp", "dump", "--pair", "123:456", log});
  EXPECT_EQ(paired.code, 0) << paired.err;
  Json json = Json::parse(paired.out);
  EXPECT_EQ(json["from"], "123");
  EXPECT_EQ(json["direction"], "request");
  EXPECT_EQ(json["data"], "02");

  // The first frame announces 0x014, 20 bytes, and brings six of them.
  std::string cut = TempFile("(1.000000) can0 7E8#1014620102030405\n");
  Outcome unfinished = Run({"isotp", "dump", cut});
  EXPECT_EQ(unfinished.out,
            "(1.000000) 7E8 > 7E0 error: the recording ended after 6 of 20 bytes\n");
}

// Recordings of other formats: a pcap capture written by the log room, and a candump log
// compressed with gzip.
TEST_F(Diag, IsotpDumpReadsOtherRecordingFormats) {
  // Collects in memory what the log writer puts out, so that it can be written to a file
  // afterwards.
  struct StringSink : logs::ByteSink {
    std::string bytes;
    void Write(std::string_view more) override { bytes.append(more); }
  } sink;
  std::unique_ptr<logs::LogWriter> writer = logs::PcapFormat().writer(sink);
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> frames = {
      {0x7E0, {0x02, 0x10, 0x03}}, {0x7E8, {0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}}};
  int64_t nanos = 1700000000000000000;
  for (const auto& [id, data] : frames) {
    logs::LogRecord record;
    // Adds before it stores, so the first frame is stamped 1 ms after the full second.
    record.nanos = nanos += 1000000;
    record.id = id;
    record.length = record.dlc = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), record.data.begin());
    writer->Write(record);
  }
  // Must come before the bytes are used, so that the writer has put out everything.
  writer->Finish();
  // TempFile serves to find a free name; the capture is written again under the name with the
  // ending. The plain file is already in files_, and the second one is added by hand.
  std::string pcap = TempFile(sink.bytes) + ".pcap";
  std::ofstream(pcap, std::ios::binary) << sink.bytes;
  files_.push_back(pcap);
  Outcome outcome = Run({"isotp", "dump", pcap});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "(1700000000.001000) 7E0 > 7E8 [2] 10 03  DiagnosticSessionControl 03\n"
            "(1700000000.002000) 7E8 > 7E0 [6] 50 03 00 32 01 F4  DiagnosticSessionControl "
            "response 03 00 32 01 F4\n");

  std::string gz = TempFile("") + ".log.gz";
  files_.push_back(gz);
  gzFile file = gzopen(gz.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const char text[] = "(1.000000) can0 7E0#023E00\nnot a frame\n(1.100000) can0 7E8#027E00\n";
  // The size leaves out the closing zero byte of the array.
  gzwrite(file, text, sizeof text - 1);
  gzclose(file);
  Outcome zipped = Run({"isotp", "dump", gz});
  EXPECT_EQ(zipped.code, 0) << zipped.err;
  EXPECT_EQ(zipped.out,
            "(1.000000) 7E0 > 7E8 [2] 3E 00  TesterPresent 00\n"
            "(1.100000) 7E8 > 7E0 [2] 7E 00  TesterPresent response 00\n");
  // The line that is no frame is reported by its number and skipped; the frames around it are
  // still decoded and the exit code stays 0.
  EXPECT_NE(zipped.err.find("line 2"), std::string::npos) << zipped.err;
}

// Each command must fail on its arguments alone, with exit code 2, where a negative response or a
// timeout gives 1.
TEST_F(Diag, BadArgumentsAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"isotp", "send", "--tx", "7E0", "--rx", "7E8", "--stmin", "200", "01"},
       "qlcan: bad --stmin '200': 0 to 127 (milliseconds) or F1 to F9 (100 to 900 microseconds)\n"},
      {{"isotp", "send", "--tx", "7E0", "01"},
       "qlcan: --tx and --rx are required: the identifiers to send and receive on (7E0, 7E8)\n"},
      {{"isotp", "send", "--tx", "7E0", "--rx", "7E0", "01"},
       "qlcan: --tx and --rx are the same identifier: each direction needs its own\n"},
      {{"isotp", "send", "--tx", "XYZ", "--rx", "7E8", "01"},
       "qlcan: bad --tx: 'XYZ' is no CAN identifier: hex, up to 7FF (3 digits) or 1FFFFFFF (8 "
       "digits)\n"},
      {{"isotp", "send", "--tx", "7E0", "--rx", "7E8", "0"},
       "qlcan: bad DATA '0': hex bytes need two digits each (22 F1 90)\n"},
      {{"isotp", "send", "--tx", "7E0", "--rx", "7E8", "--ext-address", "1G", "01"},
       "qlcan: bad --ext-address '1G': a byte in hex, 00 to FF\n"},
      {{"isotp", "dump", "--pair", "7E0"},
       "qlcan: bad --pair: '7E0' is no pair: TX:RX, such as 7E0:7E8\n"},
      {{"uds", "read-did", "F1900"}, "qlcan: bad DID 'F1900': 1 to 4 hex digits, such as F190\n"},
      {{"uds", "routine", "go", "0203"}, "qlcan: bad routine action 'go': start, stop or result\n"},
      {{"uds", "dtc", "--status", "100"},
       "qlcan: bad --status '100': a status mask in hex, 00 to FF\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = Run(c.args);
    // The last argument tells the rows apart in a failure, though it is not always the bad one.
    EXPECT_EQ(outcome.code, 2) << c.args.back();
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
  // Nothing of it reached the bus.
  EXPECT_EQ(qlsim_can_sent(0), 0u);
}

}  // namespace
}  // namespace qlcli
