// The built tool as its own process against the simulator it loads: exit codes, output, files it
// writes, what it reads back, and what other programs make of its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_fixture.h"

namespace {

using qlcli::test::Lines;
using qlcli::test::OneLine;
using qlcli::test::Outcome;
using qlcli::test::ReadText;

class Tool : public qlcli::test::ToolTest {
 protected:
  // Runs `program args...` with the simulator in the loader's path and `env` (NAME=VALUE) added;
  // standard output goes to `stdoutPath` when one is given. Killed after `limitSeconds`.
  Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, const std::string& stdoutPath = "",
                     int limitSeconds = 30,
                     const std::function<void(pid_t)>& whileRunning = nullptr) {
    // With a stdoutPath, Outcome::out stays empty and the caller reads the file itself. That path
    // must already exist, as /dev/full or a TempFile does.
    std::string outPath = stdoutPath.empty() ? TempFile() : stdoutPath;
    std::string errPath = TempFile();
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    // All settings are made in the child, so neither the test process nor the next run sees them.
    if (pid == 0) {
      setenv("LD_LIBRARY_PATH", QLCLI_SIM_DIR, 1);
      // Simulator settings from the shell that started the tests are dropped, so a run sees just
      // what its test asks for.
      unsetenv("QLSIM_DEVICES");
      unsetenv("QLSIM_SENDER");
      unsetenv("QLSIM_ECHO");
      unsetenv("QLSIM_UNPLUG_MS");
      setenv("QLCAN_BITRATES", QLCLI_SIM_BITRATES, 1);
      // Pointing to a directory that does not exist keeps the configuration of whoever runs the
      // tests out of the results.
      setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
      // Coming after the defaults, a test's own settings win. putenv keeps the pointer and makes
      // no copy, which works here because env lives until execv.
      for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
      // O_NOCTTY matters when stdin_ is a pseudo-terminal: opening it must not make it the
      // controlling terminal.
      int in = open(stdin_.c_str(), O_RDWR | O_NOCTTY);
      dup2(in, 0);
      int out = open(outPath.c_str(), O_WRONLY | O_TRUNC);
      int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
      dup2(out, 1);
      dup2(err, 2);
      // execv wants the program name first and a null pointer last. The casts only satisfy its
      // signature; it does not write to the strings.
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached only when execv failed. _exit leaves without running the test process's exit
      // handlers or flushing its copied output buffers a second time.
      _exit(127);
    }
    // Runs in the parent while the child is alive. Its time counts towards the limit, but the
    // limit is not checked until it returns, so a callback has to end by itself.
    if (whileRunning) whileRunning(pid);
    Outcome outcome;
    int status = 0;
    struct rusage usage {};
    for (;;) {
      // WNOHANG returns 0 while the child still runs. wait4 reports the usage of this one child,
      // whereas getrusage for children would give the largest of all runs so far.
      pid_t done = wait4(pid, &status, WNOHANG, &usage);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limitSeconds)) {
        kill(pid, SIGKILL);
        // The killed child still has to be collected, or it would remain as a zombie. The failure
        // is recorded, and the caller gets an Outcome with code 137 (128 + 9).
        wait4(pid, &status, 0, &usage);
        ADD_FAILURE() << program << " still running after " << limitSeconds << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A death by signal becomes 128 plus its number, as in a shell: an abort (signal 6) gives 134
    // and cannot pass for the tool's own 1 or 2.
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.maxRssKiB = usage.ru_maxrss;
    if (stdoutPath.empty()) outcome.out = ReadText(outPath);
    outcome.err = ReadText(errPath);
    return outcome;
  }

  Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& stdoutPath = "") {
    return RunProgram(QLCLI_TOOL, args, env, stdoutPath);
  }

  // What the programs run read as standard input.
  std::string stdin_ = "/dev/null";
};

// ---- Bad input: a clear error, never an abort ---------------------------------------------------

TEST_F(Tool, EveryFileArgumentIsCheckedAndBounded) {
  char dir[] = "/tmp/qlcan-exe-dir-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"flash", dir}, "cannot read the image "},
      {{"flash", "--base", "0x100", dir}, "cannot read the image "},
      {{"config", "stream", "write", dir}, "cannot read the stream file "},
      {{"config", "stream", "save", dir}, "cannot read the stream file "},
      {{"replay", dir}, "cannot read the log "},
      // Endless input is read no further than the adapter could take.
      {{"flash", "/dev/zero"}, "the image /dev/zero holds more than 1048576 bytes"},
      {{"flash", "--base", "0x100", "/dev/zero"}, "the image /dev/zero holds more than 65280 bytes"},
      {{"config", "stream", "write", "/dev/zero"}, "the stream file /dev/zero holds more than 297"},
      {{"config", "stream", "save", "/dev/zero"}, "the stream file /dev/zero holds more than 297"},
      {{"replay", "/dev/zero"}, "/dev/zero line 1: longer than 65536 characters"},
  };
  // Memory is judged against the tool's own start-up size (a sanitizer build's is larger): an
  // endless input read without its bound would take far more than the margin.
  const long startupKiB = Run({"--version"}).maxRssKiB;
  constexpr long kMarginKiB = 16 * 1024;
  for (const Case& c : cases) {
    Outcome outcome = Run(c.args);
    std::string what = c.args[0] + " " + c.args.back();
    EXPECT_EQ(outcome.code, 1) << what;
    EXPECT_EQ(outcome.out, "") << what;
    EXPECT_TRUE(OneLine(outcome.err)) << what << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << what << ": " << outcome.err;
    if (std::string(c.args.back()) == dir) {
      EXPECT_NE(outcome.err.find("is a directory"), std::string::npos) << outcome.err;
    }
    EXPECT_LT(outcome.maxRssKiB, startupKiB + kMarginKiB) << what << " (start-up " << startupKiB
                                                         << " KiB)";
    EXPECT_LT(outcome.seconds, 5.0) << what;
  }
  rmdir(dir);
}

TEST_F(Tool, OutputThatCannotBeWrittenFailsTheCommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"list", "--json"}, {"info"}, {"config", "get"},
        {"mem", "read", "0", "4096"}, {"identity", "show"}, {"--help"}}) {
    // /dev/full opens normally and fails each write for lack of space, so the tool has to notice
    // the error when it writes or flushes. Without that check it would exit with 0 and lose the
    // output.
    Outcome outcome = Run(args, {}, "/dev/full");
    EXPECT_EQ(outcome.code, 1) << args[0];
    EXPECT_EQ(outcome.err, "qlcan: writing to standard output failed: No space left on device\n")
        << args[0];
  }
  // Here standard output works and the log file is the one that fails; the message has to name the
  // file.
  Outcome dump = Run({"dump", "--log", "/dev/full", "-n", "2"}, {"QLSIM_SENDER=123#01@10"});
  EXPECT_EQ(dump.code, 1);
  EXPECT_NE(dump.err.find("writing to the log file /dev/full failed"), std::string::npos)
      << dump.err;
}

TEST_F(Tool, UsageErrorsNameWhatWasWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"frobnicate"}, "qlcan: unknown command 'frobnicate' (commands: list, info, identity, "},
      {{"--serial", "QL000001", "frob"}, "qlcan: unknown command 'frob' "},
      {{"config", "frob"},
       "qlcan: unknown config command 'frob' (config commands: get, set, stream); see 'qlcan "
       "config --help'\n"},
      {{"config", "stream"}, "qlcan: a config stream command is required (read, write, save)"},
      {{"dump", "--timeout", "abc"},
       "qlcan: --timeout: 'abc' is not a number of seconds from 0 to 100000000 such as 2 or 0.5"},
      {{"dump", "--timeout", "0x10"}, "qlcan: --timeout: '0x10' is not a number of seconds"},
      {{"identity", "set", "--max-power", "501"},
       "qlcan: --max-power: '501' is not a number from 0 to 500 (decimal, or hex with 0x)"},
      {{"identity", "set", "--max-power", "65535"}, "qlcan: --max-power: '65535' is not a number"},
      {{"identity", "set", "--vendor-id", "0x10000"},
       "qlcan: --vendor-id: '0x10000' is not a number from 0 to 0xFFFF"},
      {{"mem", "read", "0x10000"}, "qlcan: address: '0x10000' is not a number from 0 to 0xFFFF"},
      {{"config", "set", "1", "2", "3", "-4"}, "qlcan: words: '-4' is not a number from 0 to"},
      {{"send", "123#00", "--id-mode", "2"}, "qlcan: --id-mode: '2' is not a number from 0 to 1"},
      {{"dump", "--id-mode", "0x2"}, "qlcan: --id-mode: '0x2' is not a number from 0 to 1"},
      {{"replay", "--loop", "0", "/dev/null"},
       "qlcan: --loop: '0' is not a number from 1 to 1000000"},
      {{"replay", "--loop", "1000001", "/dev/null"}, "qlcan: --loop: '1000001' is not a number"},
      {{"dump", "--pcap", "-", "--log", "-"},
       "qlcan: --pcap - and --log - would both write to standard output"},
      {{"dump", "--filter", "123:7FF,"},
       "qlcan: bad --filter '123:7FF,': filter 2 of the list is empty"},
      {{"send", "123#00", "--bitrate", "83.333k"},
       "qlcan: --bitrate: '83.333k' is not a bit rate from 1 to 20000000 bits per second"},
      {{"dump", "--server", "127.0.0.1:99999"},
       "qlcan: bad --server '127.0.0.1:99999': the port is 1 to 65535"},
      {{"dump", "--server", "127.0.0.1", "--bitrate", "500k"},
       "qlcan: --setup, --bitrate and --id-mode have no place with --server"},
      {{"send", "123#00", "--server", "127.0.0.1", "--flags", "1"},
       "qlcan: --flags has no place with --server"},
      {{"--serial", "QL000001", "replay", "/dev/null", "--server", "127.0.0.1"},
       "qlcan: --serial has no place with --server"},
  };
  for (const Case& c : cases) {
    Outcome outcome = Run(c.args);
    // Code 2 is for a wrong command line, 1 for a command that failed while running. The message
    // is compared from its first character, and the table may leave off its end.
    EXPECT_EQ(outcome.code, 2) << c.args.back();
    EXPECT_TRUE(OneLine(outcome.err)) << outcome.err;
    EXPECT_EQ(outcome.err.rfind(c.message, 0), 0u) << outcome.err;
  }
  // 500 is the highest value allowed, next to the refused 501 above.
  EXPECT_EQ(Run({"identity", "set", "--max-power", "500"}).code, 0);
  // The serve worker is the tool's own: no command the user is offered.
  EXPECT_EQ(Run({"frobnicate"}).err.find("serve-worker"), std::string::npos);
}

TEST_F(Tool, SendWithoutFramesReadsStandardInputUnlessItIsATerminal) {
  // A terminal: the user typed no frame, and is told so before anything else happens.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The terminal side cannot be opened until grantpt and unlockpt have succeeded on the master.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  stdin_ = ptsname(master);
  Outcome typed = Run({"send"});
  EXPECT_EQ(typed.code, 2);
  EXPECT_EQ(typed.err,
            "qlcan: send needs frames: ID#DATA arguments, or - to read them from standard input\n");
  // The master stays open until the run is over; once it is closed, the child could no longer use
  // the terminal side.
  close(master);

  // A file or a pipe: its lines are the frames; a bad one ends the send, naming its line.
  stdin_ = TempFile("123#01\n(1700000000.000001) can0 124#02\n\n125#\n");
  Outcome piped = Run({"send"});
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  // "123#0" has half a byte. Frames go out as the lines are read, so the first one has been sent
  // by then and the message says so.
  stdin_ = TempFile("123#01\n123#0\n");
  Outcome bad = Run({"send", "-"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err,
            "qlcan: standard input line 2: '123#0': data are hex pairs such as DEADBEEF or "
            "DE.AD.BE.EF; 1 frames before it were sent\n");
  EXPECT_EQ(Run({"send", "-", "--repeat", "2"}).code, 2);
}

TEST_F(Tool, DumpCountZeroMeansNoLimitAndLogDashIsStandardOutput) {
  const std::vector<std::string> sender = {"QLSIM_SENDER=123#11@5"};
  // No limit: the time-out ends it, without a failure, after more than one frame.
  Outcome unlimited = Run({"dump", "-n", "0", "--timeout", "1"}, sender);
  EXPECT_EQ(unlimited.code, 0) << unlimited.err;
  EXPECT_GT(Lines(unlimited.out).size(), 1u);

  // "--log -" writes the log lines to standard output, beside a capture file.
  std::string capture = TempFile();
  Outcome logged = Run({"dump", "-n", "2", "--timeout", "5", "--log", "-", "--pcap", capture},
                       sender);
  EXPECT_EQ(logged.code, 0) << logged.err;
  std::vector<std::string> lines = Lines(logged.out);
  ASSERT_EQ(lines.size(), 2u) << logged.out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\(\d+\.\d{6}\) qlcan0 123#11)"))) << line;
  }
  // A capture starts with a 24-byte file header. Each packet adds a 16-byte record header and a
  // 16-byte CAN frame, so two frames make 24 + 64 = 88 bytes.
  EXPECT_EQ(ReadText(capture).size(), 24u + 2 * 32);
  // Looks in the working directory, which the child shares, for a file literally named "-".
  EXPECT_NE(access("-", F_OK), 0) << "a log file named '-' was written";
  EXPECT_EQ(Run({"dump", "--log", "-", "--adapter-time"}).code, 2);
}

TEST_F(Tool, InfoPrintsWhatItCanWhenAnotherDeviceIsDeviceZero) {
  Outcome info = Run({"info"}, {"QLSIM_DEVICES=FT9XYZ=Other device;QL000002"});
  EXPECT_EQ(info.code, 1);
  // The facts that can be read are still printed in full, although the command ends with code 1.
  EXPECT_EQ(Lines(info.out),
            (std::vector<std::string>{"library 1.10", "serial QL000002",
                                      "config 0x0001 0x0002 0x0003 0x0004", "vendor-id 0x105B",
                                      "product-id 0x8022", "max-power 99",
                                      "manufacturer Orvalin Systems",
                                      "description QL380 USB-CAN INTERFACE"}));
  EXPECT_EQ(info.err,
            "qlcan: reading the firmware version and checksum always goes to the USB driver's "
            "device 0, which is FT9XYZ (Other device), and adapter QL000002 is device 1: detach "
            "the devices listed before it ('qlcan list --all') so that it becomes device 0\n");
}

// ---- dump: filters, count, captures ------------------------------------------------------------

const std::regex kLogLine(R"(\((\d{10})\.(\d{6})\) qlcan0 ([0-9A-F#_]+))");

TEST_F(Tool, DumpFiltersInCandumpNotationAndCountsWhatPasses) {
  // One node sends 123#11 every 10 ms; the filters decide what is printed and counted.
  const std::vector<std::string> sender = {"QLSIM_SENDER=123#11@10"};
  // A filter is identifier:mask: 0x123 & 0x7F0 is 0x120, so 120:7F0 passes. A tilde in place of
  // the colon inverts the match, several filters pass what any one of them passes, and eight
  // digits ask for an extended identifier.
  struct Case {
    std::vector<std::string> filters;
    bool passes;
  } cases[] = {
      {{"--filter", "123:7FF"}, true},
      {{"--filter", "120:7F0"}, true},
      {{"--filter", "456:7FF,123:7FF"}, true},
      {{"--filter", "456:7FF", "--filter", "123:7FF"}, true},
      {{"--filter", "123~7FF"}, false},
      {{"--filter", "00000123:1FFFFFFF"}, false},  // an extended identifier
      {{"--filter", "456:7FF"}, false},
  };
  for (const Case& c : cases) {
    // Three frames take some 30 ms at this rate, so half a second is ample when the filter passes
    // and keeps the other cases short.
    std::vector<std::string> args = {"dump", "-n", "3", "--timeout", "0.5"};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    Outcome dump = Run(args, sender);
    std::string what = c.filters[1];
    if (c.passes) {
      EXPECT_EQ(dump.code, 0) << what << ": " << dump.err;
      std::vector<std::string> lines = Lines(dump.out);
      ASSERT_EQ(lines.size(), 3u) << what;
      for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLogLine)) << line;
        EXPECT_EQ(m[3], "123#11");
      }
    } else {
      // Too few frames before the time-out is a failure because -n asked for a number; without a
      // limit the same time-out ends with 0.
      EXPECT_EQ(dump.code, 1) << what;
      EXPECT_EQ(dump.out, "") << what;
      EXPECT_EQ(dump.err, "qlcan: only 0 of 3 frames arrived within 0.5 s\n") << what;
    }
  }
  Outcome bad = Run({"dump", "--filter", "123=7FF"}, sender);
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err.rfind("qlcan: bad --filter '123=7FF': ", 0), 0u) << bad.err;
}

std::string Tshark(const std::string& capture, const std::string& fields) {
  // The command goes through the shell unquoted, so the path must hold no blanks or special
  // characters; TempFile names do not.
  std::string command = "tshark -r " + capture + " -T fields -E separator=' ' " + fields +
                        " 2>/dev/null";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    // The mark makes any comparison with expected text fail if tshark ended with an error, even
    // when it had printed something before.
    if (pclose(pipe) != 0) text += "(tshark failed)";
  }
  return text;
}

bool HaveTshark() {
  return std::system("tshark --version >/dev/null 2>&1") == 0;
}

TEST_F(Tool, DumpCaptureIsReadByTshark) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
  // Standard and extended identifiers, a full and an empty frame; each as printed.
  const struct {
    const char* sender;
    const char* fields;  // can.id can.flags.xtd can.len data, as tshark prints them
  } cases[] = {
      {"123#DEADBEEF@5x3", "291 0 4 deadbeef"},
      {"1F334455#0102030405060708@5x3", "523453525 1 8 0102030405060708"},
      {"7FF#@5x3", "2047 0 0 "},
  };
  for (const auto& c : cases) {
    std::string capture = TempFile();
    Outcome dump = Run({"dump", "-n", "3", "--timeout", "5", "--pcap", capture},
                       {std::string("QLSIM_SENDER=") + c.sender});
    ASSERT_EQ(dump.code, 0) << dump.err;
    std::vector<std::string> printed = Lines(dump.out);
    ASSERT_EQ(printed.size(), 3u);
    // The link type Wireshark dissects as Linux CAN frames.
    EXPECT_EQ(Tshark(capture, "-e frame.encap_type -e frame.len"),
              "125 16\n125 16\n125 16\n");
    std::vector<std::string> decoded =
        Lines(Tshark(capture, "-e can.id -e can.flags.xtd -e can.len -e data -e frame.time_epoch"));
    ASSERT_EQ(decoded.size(), 3u) << c.sender;
    for (std::size_t i = 0; i < 3; ++i) {
      // The time is the last column, so cutting at the last blank leaves the other fields,
      // including the trailing blank of an empty data field.
      EXPECT_EQ(decoded[i].substr(0, decoded[i].rfind(' ')), c.fields) << c.sender;
      // The packet's time stamp is the printed line's, to the microsecond.
      std::smatch m;
      ASSERT_TRUE(std::regex_match(printed[i], m, kLogLine));
      std::string epoch = decoded[i].substr(decoded[i].rfind(' ') + 1);
      // Ten digits, the point and six decimals make 17 characters; tshark's further decimals are
      // cut off.
      EXPECT_EQ(epoch.substr(0, 17), m[1].str() + "." + m[2].str()) << decoded[i];
    }
  }

  // "--pcap -": the capture on standard output, for a pipe into Wireshark.
  std::string piped = TempFile();
  Outcome dump = Run({"dump", "-n", "2", "--timeout", "5", "--pcap", "-"},
                     {"QLSIM_SENDER=456#CAFE@5x2"}, piped);
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(Tshark(piped, "-e can.id -e data"), "1110 cafe\n1110 cafe\n");
}

TEST_F(Tool, DumpWarnsWithTheCountOfDroppedFrames) {
  // A node at full bus speed: the library takes frames in far faster than the dump prints them,
  // so its store overflows. Every frame is either printed or counted as dropped, and each warning
  // gives the running counts of both.
  std::string out = TempFile();
  Outcome dump = Run({"dump", "--timeout", "5"}, {"QLSIM_SENDER=123#01@0x120000"}, out);  // period 0, 120000 frames
  EXPECT_EQ(dump.code, 0) << dump.err;
  uint64_t printed = Lines(ReadText(out)).size();
  uint64_t dropped = 0;
  uint64_t received = 0;
  std::regex warning(
      R"(qlcan: warning: the library dropped (\d+) frames, they arrived faster than they were taken \(since the dump started: (\d+) received, (\d+) dropped\))");
  for (const std::string& line : Lines(dump.err)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, warning)) << line;
    // Group 1 is what this warning adds and group 3 the running total, so the sum of the first has
    // to equal the third at each line.
    dropped += std::stoull(m[1]);
    EXPECT_EQ(std::stoull(m[3]), dropped) << line;
    EXPECT_GE(std::stoull(m[2]), received) << line;
    received = std::stoull(m[2]);
  }
  // Without a single dropped frame the checks above would have tested nothing.
  EXPECT_GT(dropped, 0u);
  // Frames can still be printed after the last warning, so its received count may be below the
  // final number but not above it.
  EXPECT_LE(received, printed);
  EXPECT_EQ(printed + dropped, 120000u) << printed << " printed";
}

TEST_F(Tool, DumpOutputReachesAFileAsSoonAsTheDumpCatchesUp) {
  // One frame every 300 ms; the output is a file, so nothing but the dump's own flush when it
  // caught up puts the first line there while the dump still runs.
  std::string out = TempFile();
  std::string log = TempFile();
  std::string capture = TempFile();
  bool seen = false;
  Outcome dump = RunProgram(
      QLCLI_TOOL, {"dump", "--log", log, "--pcap", capture}, {"QLSIM_SENDER=321#AB@300"}, out, 30,
      [&](pid_t pid) {
        // Up to 300 waits of 10 ms give the first frame, due after some 300 ms, about 3 seconds to
        // show up in all three files. The capture must exceed 24 bytes because its header alone
        // holds no frame.
        for (int i = 0; i < 300 && !seen; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          seen = !ReadText(out).empty() && !ReadText(log).empty() && ReadText(capture).size() > 24;
        }
        // Sent whether or not the frames were seen: this dump has neither a count nor a time-out,
        // so it would otherwise run into the 30-second limit. An interrupt is a normal end, hence
        // code 0 below.
        kill(pid, SIGINT);
      });
  EXPECT_TRUE(seen) << "no frame in the output files while the dump ran";
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.err, "");
}

TEST_F(Tool, AnUnpluggedAdapterEndsTheDumpAfterTheFramesBeforeIt) {
  // The simulated adapter is unplugged 2 s after it was first opened, with frames every 100 ms.
  Outcome dump = Run({"dump", "--timeout", "20"}, {"QLSIM_SENDER=123#01@100", "QLSIM_UNPLUG_MS=2000"});
  EXPECT_EQ(dump.code, 1);
  // Far below the 20 s time-out, so it was the unplugging that ended the dump.
  EXPECT_LT(dump.seconds, 5.0);
  std::vector<std::string> lines = Lines(dump.out);
  // About 20 frames fit into the 2 seconds; asking for 5 leaves room for a slow start.
  EXPECT_GE(lines.size(), 5u);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLogLine)) << line;
    EXPECT_EQ(m[3], "123#01");
  }
  EXPECT_EQ(dump.err,
            "qlcan: receiving failed: adapter QL000001 stopped answering (its receive queue query "
            "failed); check the cable\n");
}

TEST_F(Tool, AFailedUsbReadIsAWarningAndTheDumpGoesOn) {
  // The first USB read once the CAN side is set up fails (FT_IO_ERROR); the bytes stay queued in
  // the chip, so every frame still arrives. The node's first frame comes 1 s after the set-up,
  // long after the fault is armed.
  Outcome dump = Run({"dump", "-n", "3", "--timeout", "20"},
                     {"QLSIM_SENDER=123#01@1000x3", "QLTEST_FAULT=FT_Read:4:1",
                      std::string("LD_PRELOAD=") + QLCLI_FAULT_PRELOAD,
                      "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(dump.code, 0) << dump.err;
  std::vector<std::string> lines = Lines(dump.out);
  EXPECT_EQ(lines.size(), 3u) << dump.out;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLogLine)) << line;
    EXPECT_EQ(m[3], "123#01");
  }
  // The whole text is compared, so a second warning for the single fault would fail the test.
  EXPECT_EQ(dump.err,
            "qlcan: warning: a USB read from adapter QL000001 failed; frames it carried may be "
            "lost, receiving goes on\n");
}

TEST_F(Tool, ReadsCutShortWithSuccessLoseNothingAndAreNoWarning) {
  // Every USB read once the CAN side is set up returns FT_OK with at most `limit` bytes, as a
  // read whose time-out passed: each 23-byte frame reaches the library in pieces, cut in its
  // header, its data or its stamp. The node stamps each frame's data with the time it fell due,
  // so a frame lost, repeated, reordered or pieced together wrongly shows in the data.
  for (const uint32_t limit : {1u, 5u, 22u}) {
    SCOPED_TRACE("reads of at most " + std::to_string(limit) + " bytes");
    const std::string report = TempFile();
    Outcome dump =
        Run({"dump", "-n", "30", "--timeout", "25"},
            {"QLSIM_SENDER=123#T@2x30", "QLTEST_SHORT=FT_Read:" + std::to_string(limit) + ":-1",
             "QLTEST_READ_REPORT=" + report, std::string("LD_PRELOAD=") + QLCLI_FAULT_PRELOAD,
             "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(dump.code, 0) << dump.err;
    EXPECT_EQ(dump.err, "");
    std::vector<std::string> lines = Lines(dump.out);
    EXPECT_EQ(lines.size(), 30u) << dump.out;
    uint64_t previous = 0;
    for (const std::string& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLogLine)) << line;
      const std::string frame = m[3];
      ASSERT_EQ(frame.size(), 20u) << line;  // 123#, then eight data bytes
      ASSERT_EQ(frame.substr(0, 4), "123#") << line;
      uint64_t due = 0;
      for (int i = 7; i >= 0; --i) {
        due = due << 8 | std::stoul(frame.substr(4 + 2 * i, 2), nullptr, 16);
      }
      EXPECT_GT(due, previous) << line;
      previous = due;
    }
    const std::string cut = ReadText(report);
    EXPECT_GT(std::atol(cut.c_str()), 0) << "no read was cut short: '" << cut << "'";
  }
}

TEST_F(Tool, ReadsThatKeepFailingNeitherSpinNorHoldTheDumpPastItsTimeout) {
  // Every USB read fails from the set-up on; the node's first frame comes 1 s after the set-up,
  // long after the fault is armed. The dump warns at each failed read, pausing longer after each
  // up to its wait slice (200 ms): however fast the machine, at most some 20 warnings in 2 s,
  // and the time-out still ends it.
  Outcome dump = Run({"dump", "--timeout", "2"},
                     {"QLSIM_SENDER=123#01@1000", "QLTEST_FAULT=FT_Read:4:-1",
                      std::string("LD_PRELOAD=") + QLCLI_FAULT_PRELOAD,
                      "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.out, "");
  std::vector<std::string> warnings = Lines(dump.err);
  // Two warnings show that the dump went on after the first failure. The upper bound of 30 leaves
  // some room above the expected 20, while a loop without pauses would go far beyond it.
  EXPECT_GE(warnings.size(), 2u);
  EXPECT_LE(warnings.size(), 30u);
  for (const std::string& line : warnings) {
    EXPECT_EQ(line,
              "qlcan: warning: a USB read from adapter QL000001 failed; frames it carried may be "
              "lost, receiving goes on");
  }
}

TEST_F(Tool, WithNoDeviceAttachedEveryCommandSaysSo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dump", "-n", "1"}, {"send", "123#00"}, {"config", "get"},
        {"replay", TempFile("(1.0) can0 123#01\n")}}) {
    Outcome outcome = Run(args, {"QLSIM_DEVICES=none"});
    EXPECT_EQ(outcome.code, 1) << args[0];
    EXPECT_EQ(outcome.err,
              "qlcan: no adapter found: connect one, or see 'qlcan list --all' for the devices the "
              "driver sees\n")
        << args[0];
  }
  // An empty list is a correct answer and not an error. Likewise info still prints the library
  // version, which needs no device.
  Outcome list = Run({"list", "--all"}, {"QLSIM_DEVICES=none"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "");
  Outcome info = Run({"info"}, {"QLSIM_DEVICES=none"});
  EXPECT_EQ(info.code, 0);
  EXPECT_EQ(info.out, "library 1.10\n");
}

// ---- replay ------------------------------------------------------------------------------------

// Microseconds of each printed "(SECONDS.MICROS) qlcan0 FRAME" line, and its frame.
std::vector<std::pair<int64_t, std::string>> Printed(const std::string& out) {
  std::vector<std::pair<int64_t, std::string>> frames;
  for (const std::string& line : Lines(out)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLogLine)) {
      // Recorded as a failure without ending the test, so one bad line does not hide the others.
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    // (1700000000.250000) becomes 1700000000250000, one number whose differences are plain
    // microseconds.
    frames.emplace_back(std::stoll(m[1]) * 1000000 + std::stoll(m[2]), m[3]);
  }
  return frames;
}

TEST_F(Tool, ReplayKeepsTheLogsTimingAndSkipsWhatTheAdapterCannotSend) {
  // Frames at 0, 100, 350 and 600 ms of the log; remote and FD frames between them.
  std::string log = TempFile(
      "(1700000000.250000) can0 123#01\n"
      "(1700000000.300000) can0 124#R\n"
      "(1700000000.350000) can0 1F334455#0203\n"
      "\n"
      "(1700000000.400000) can1 125##1AABB\n"
      "(1700000000.600000) can0 126#0102030405060708_C\n"
      "(1700000000.850000) can0 7FF# T\n");
  Outcome replay = Run({"replay", "-v", log});
  EXPECT_EQ(replay.code, 0) << replay.err;
  EXPECT_EQ(replay.err, "qlcan: " + log +
                            ": skipping 2 of 6 frames the adapter cannot send (1 remote, 1 CAN FD)\n");
  auto sent = Printed(replay.out);
  // ASSERT, because the loop below indexes four entries.
  ASSERT_EQ(sent.size(), 4u) << replay.out;
  const int64_t offsets[] = {0, 100000, 350000, 600000};
  const char* frames[] = {"123#01", "1F334455#0203", "126#0102030405060708_C", "7FF#"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i].second, frames[i]);
    // Measured from the first frame sent, as the log's own times lie in the past. Skipped frames
    // must not shift the rest: 1F334455 stays 100 ms after the start although the remote frame at
    // 50 ms is left out.
    int64_t offset = sent[i].first - sent[0].first;
    EXPECT_GE(offset, offsets[i] - 1000) << frames[i];  // never early (1 ms of clock grain)
    EXPECT_LE(offset, offsets[i] + 30000) << frames[i];
  }

  // --loop plays it again with the same gaps; --no-wait sends at once.
  Outcome twice = Run({"replay", "-v", "--loop", "2", log});
  EXPECT_EQ(twice.code, 0) << twice.err;
  auto again = Printed(twice.out);
  ASSERT_EQ(again.size(), 8u);
  // Entry 4 opens the second pass, so entries 5 to 7 are compared with offsets 1 to 3. The pause
  // between the passes is not checked.
  for (std::size_t i = 5; i < 8; ++i) {
    int64_t gap = again[i].first - again[4].first;
    EXPECT_GE(gap, offsets[i - 4] - 1000);
    EXPECT_LE(gap, offsets[i - 4] + 30000);
  }
  Outcome fast = Run({"replay", "-v", "--no-wait", "--loop", "3", log});
  EXPECT_EQ(fast.code, 0) << fast.err;
  auto quick = Printed(fast.out);
  ASSERT_EQ(quick.size(), 12u);
  // Three passes with their gaps would take at least 1.8 s; under 200 ms shows that no gap was
  // waited for.
  EXPECT_LT(quick.back().first - quick.front().first, 200000);

  // --interface picks one bus of the log.
  Outcome one = Run({"replay", "-v", "--no-wait", "--interface", "can1", log});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "");
  EXPECT_NE(one.err.find("skipping 6 of 6 frames the adapter cannot send (1 CAN FD, 5 of other "
                         "interfaces)"),
            std::string::npos)
      << one.err;
}

TEST_F(Tool, ReplayWithStrictRefusesAMalformedLogBeforeSendingAnything) {
  const struct {
    const char* content;
    const char* message;
  } cases[] = {
      {"(1.0) can0 123#01\n(2.0) can0 123#XYZ\n", "line 2: '123#XYZ': data are hex pairs"},
      {"(1.0) can0 123#01\n1.5 can0 123#02\n", "line 2: the time stamp is not"},
      {"(1.0) can0\n", "line 1: expected '(SECONDS) INTERFACE ID#DATA'"},
      {"(1.0) can0 800#01\n", "line 1: '800#01': a standard identifier is at most 7FF"},
  };
  for (const auto& c : cases) {
    std::string log = TempFile(c.content);
    Outcome replay = Run({"replay", "-v", "--strict", log});
    EXPECT_EQ(replay.code, 1) << c.content;
    EXPECT_EQ(replay.out, "") << c.content;
    EXPECT_TRUE(OneLine(replay.err)) << replay.err;
    EXPECT_NE(replay.err.find(log + " " + c.message), std::string::npos) << replay.err;
    EXPECT_NE(replay.err.find("; nothing was sent"), std::string::npos) << replay.err;
  }
  EXPECT_EQ(Run({"replay", "--loop", "x", TempFile("(1.0) can0 123#01\n")}).code, 2);
}

TEST_F(Tool, ReplaySkipsUnreadableLinesNamingTheFirstTenAndCountingTheRest) {
  std::string content = "(1.000000) can0 123#01\nhello\n";
  for (int i = 0; i < 11; ++i) content += "(1.000000) can0 123#XYZ\n";
  content += "  can0  124   [1]  02\n(1.000100) can0 125#03\n";
  std::string log = TempFile(content);
  Outcome replay = Run({"replay", "-v", "--no-wait", log});
  EXPECT_EQ(replay.code, 0) << replay.err;
  std::vector<std::string> warnings = Lines(replay.err);
  ASSERT_EQ(warnings.size(), 11u) << replay.err;
  EXPECT_EQ(warnings[0], "qlcan: warning: " + log +
                             " line 2: 'hello': expected ID#DATA, a candump log line or a line "
                             "candump prints; skipped");
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(warnings[i], "qlcan: warning: " + log + " line " + std::to_string(i + 2) +
                               ": '123#XYZ': data are hex pairs such as DEADBEEF or DE.AD.BE.EF; "
                               "skipped");
  }
  EXPECT_EQ(warnings[10], "qlcan: warning: 2 more unreadable lines skipped (12 in all)");
  auto sent = Printed(replay.out);
  ASSERT_EQ(sent.size(), 3u) << replay.out;
  EXPECT_EQ(sent[0].second, "123#01");
  EXPECT_EQ(sent[1].second, "124#02");
  EXPECT_EQ(sent[2].second, "125#03");
}

TEST_F(Tool, DumpWritesSeveralLogsAtOnceEachInItsFormat) {
  // A name per format, one without a known extension (--format), and --pcap as before.
  std::string candump = TempFile(), asc = TempFile(), blf = TempFile(), plain = TempFile(),
              capture = TempFile();
  for (auto [file, extension] : {std::pair{&candump, ".log"}, {&asc, ".asc"}, {&blf, ".blf"}}) {
    std::string named = *file + extension;
    std::rename(file->c_str(), named.c_str());
    *file = named;
  }
  Outcome dump = Run({"dump", "-n", "2", "--timeout", "5", "--log", candump, "--log", asc,
                      "--log", blf, "--log", plain, "--format", "pcap", "--pcap", capture},
                     {"QLSIM_SENDER=1F334455#0102@5x2"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  std::vector<std::string> printed = Lines(dump.out);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(ReadText(candump), dump.out);
  for (const std::string& file : {asc, blf, plain, capture}) {
    Outcome back = Run({"convert", file, "-"});
    ASSERT_EQ(back.code, 0) << file << ": " << back.err;
    std::vector<std::string> lines = Lines(back.out);
    ASSERT_EQ(lines.size(), 2u) << file;
    for (std::size_t i = 0; i < 2; ++i) {
      // The time to the microsecond and the frame whole; qlcan0 is the first bus, can0.
      EXPECT_EQ(lines[i], printed[i].substr(0, printed[i].find(' ')) + " can0 1F334455#0102")
          << file;
    }
  }
  for (const std::string& file : {candump, asc, blf}) std::remove(file.c_str());
}

TEST_F(Tool, DecodeAndSendTakeWhatCandumpPrints) {
  // candump's screen output piped in, as `candump can0 | qlcan decode --dbc FILE -` does.
  stdin_ = TempFile(
      "  can0  1F0   [8]  C0 06 E0 00 00 00 00 00\n"
      " (1700000000.100000)  can0  1F0   [1]  C0\n"
      "not a frame\n"
      "  can0  123  [12]  00 01 02 03 04 05 06 07 08 09 0A 0B\n");
  std::string dbc = std::string(QLCLI_DBC_DATA) + "/motohawk.dbc";
  Outcome decoded = Run({"decode", "--dbc", dbc, "-"});
  ASSERT_EQ(decoded.code, 0) << decoded.err;
  EXPECT_EQ(decoded.out,
            "  can0  1F0   [8]  C0 06 E0 00 00 00 00 00 :: ExampleMessage(Temperature: 250.55 "
            "degK, AverageRadius: 3.2 m, Enable: Enabled)\n"
            " (1700000000.100000)  can0  1F0   [1]  C0 :: ExampleMessage(AverageRadius: 3.2 m, "
            "Enable: Enabled)\n"
            "not a frame\n"
            "  can0  123  [12]  00 01 02 03 04 05 06 07 08 09 0A 0B\n");
  // send leaves out the CAN FD frame and says so.
  stdin_ = TempFile(
      "  can0  1F0   [2]  C0 06\n  can0  123  [12]  00 01 02 03 04 05 06 07 08 09 0A 0B\n"
      " (1700000000.100000)  can0  RX - -  1F0   [1]  C0\n");
  Outcome sent = Run({"send", "-"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err,
            "qlcan: skipped 1 frames of standard input the adapter cannot send (1 CAN FD)\n");
}

TEST_F(Tool, DumpLogPlaysBackAsTheSameFrames) {
  std::string log = TempFile();
  Outcome dump = Run({"dump", "-n", "3", "--timeout", "5", "--log", log},
                     {"QLSIM_SENDER=18FF0001#CAFE@20x3"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  Outcome replay = Run({"replay", "-v", log});
  EXPECT_EQ(replay.code, 0) << replay.err;
  auto logged = Printed(ReadText(log));
  auto sent = Printed(replay.out);
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].second, "18FF0001#CAFE");
    // Both sides count from their own first frame, since the replay prints the time of sending and
    // not the time in the log. The gaps may differ by up to 30 ms for scheduling.
    EXPECT_NEAR(static_cast<double>(sent[i].first - sent[0].first),
                static_cast<double>(logged[i].first - logged[0].first), 30000.0);
  }
}

}  // namespace
