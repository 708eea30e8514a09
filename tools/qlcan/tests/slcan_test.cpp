// `qlcan slcan` in process against the simulated adapter, spoken to over its pseudo-terminal (and
// over TCP, --listen): the answers to every command, what reaches the bus, received frames,
// filters, time stamps, a reader that stops reading, an unplugged adapter and the options.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli.h"
#include "qlsim.h"
#include "thread_switches.h"

namespace qlcli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SentFrame {
  uint32_t id;
  uint8_t dlc;
  std::vector<uint8_t> data;  // all 8 bytes as written
  bool operator==(const SentFrame&) const = default;
};

// The CAN transmit frames written to the adapter: 0x61, length 16, type 0x30, sub-code, flags,
// identifier (big-endian), data length code, 8 data bytes.
std::vector<SentFrame> SentFrames() {
  std::vector<SentFrame> frames;
  for (uint32_t k = 0; k < qlsim_write_count(0); ++k) {
    uint8_t bytes[32];
    if (qlsim_write_get(0, k, bytes, sizeof bytes) != 19 || bytes[3] != 0x30) continue;
    uint32_t id =
        uint32_t{bytes[6]} << 24 | uint32_t{bytes[7]} << 16 | uint32_t{bytes[8]} << 8 | bytes[9];
    frames.push_back({id, bytes[10], std::vector<uint8_t>(bytes + 11, bytes + 19)});
  }
  return frames;
}

bool SetupSeen(uint32_t* value, uint8_t* idMode) {
  return qlsim_fw_setup(0, value, idMode) == 1;
}

class SlcanBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlsim_reset();
    qlsim_loopback(0, 0);
    char name[] = "/tmp/qlcan-slcan-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    link_ = dir_ + "/tty";
    // The simulator's bit-rate table, and no user's table of the machine running the tests.
    setenv("QLCAN_BITRATES", QLCLI_SIM_BITRATES, 1);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }

  void TearDown() override {
    if (bridge_.joinable()) Stop();
    for (const std::string& file : files_) std::remove(file.c_str());
    std::remove(link_.c_str());
    rmdir(dir_.c_str());
  }

  // Starts the bridge with --link and these options, and opens the terminal through the link.
  void Start(std::vector<std::string> options = {}) {
    args_ = {"qlcan", "slcan", "--link", link_};
    args_.insert(args_.end(), options.begin(), options.end());
    bridge_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "qlcan-slcan");
      std::vector<const char*> argv;
      for (const std::string& arg : args_) argv.push_back(arg.c_str());
      code_ = RunCli(static_cast<int>(argv.size()), argv.data(), {out_, err_, false});
      done_ = true;
    });
    struct stat info {};
    for (auto end = Clock::now() + std::chrono::seconds(10);
         lstat(link_.c_str(), &info) != 0 && Clock::now() < end;) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    fd_ = open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd_, 0) << "no terminal at " << link_;
    // The link comes before the adapter's open: serving once N is answered.
    Write("N\r");
    ASSERT_EQ(Read(1, milliseconds(20000)), "N0001\r") << "the bridge does not serve";
  }

  // Starts the bridge with --listen on a free loopback port and connects to it.
  void StartTcp(std::vector<std::string> options = {}) {
    port_ = FreePort();
    args_ = {"qlcan", "slcan", "--listen", "127.0.0.1:" + std::to_string(port_)};
    args_.insert(args_.end(), options.begin(), options.end());
    bridge_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "qlcan-slcan");
      std::vector<const char*> argv;
      for (const std::string& arg : args_) argv.push_back(arg.c_str());
      code_ = RunCli(static_cast<int>(argv.size()), argv.data(), {out_, err_, false});
      done_ = true;
    });
    fd_ = Connect();
    ASSERT_GE(fd_, 0) << "nothing listens on port " << port_;
    Write("N\r");
    ASSERT_EQ(Read(1, milliseconds(20000)), "N0001\r") << "the bridge does not serve";
  }

  // A port nothing listens on now.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
  }

  // A client of the bridge's port (tried for 10 s while it starts), non-blocking; -1 if none.
  int Connect() const {
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
      }
      close(fd);
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

  // SIGTERM, as a service manager ends it; returns the exit code.
  int Stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    kill(getpid(), SIGTERM);
    bridge_.join();
    return code_;
  }

  // Writes all of `bytes`, waiting while the terminal is full (for at most 5 s).
  void Write(const std::string& bytes) {
    ASSERT_GE(fd_, 0) << "no terminal";
    std::size_t done = 0;
    for (auto end = Clock::now() + std::chrono::seconds(5); done < bytes.size();) {
      ASSERT_LT(Clock::now(), end) << "the bridge stopped taking bytes";
      ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 20);
      }
    }
  }

  // Reads until `ends` answers (CR or BEL) have arrived or `limit` passed: a deadline for what
  // must come, generous so that a loaded machine only makes it late.
  std::string Read(std::size_t ends, milliseconds limit = milliseconds(10000)) {
    std::string text;
    if (fd_ < 0) return text;
    auto end = Clock::now() + limit;
    std::size_t seen = 0;
    while (seen < ends && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 20);
      char bytes[4096];
      ssize_t n = read(fd_, bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) {
        text += bytes[i];
        if (bytes[i] == '\r' || bytes[i] == '\a') ++seen;
      }
    }
    return text;
  }

  // Everything that arrives until the terminal has been quiet for `quiet`.
  std::string ReadUntilQuiet(milliseconds quiet) {
    std::string text;
    if (fd_ < 0) return text;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return text;
      char bytes[65536];
      ssize_t n = read(fd_, bytes, sizeof bytes);
      if (n == 0) return text;  // a socket the bridge closed
      if (n > 0) text.append(bytes, static_cast<std::size_t>(n));
    }
  }

  std::string Ask(const std::string& command) {
    Write(command + "\r");
    return Read(1);
  }

  std::string TempFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::string link_;
  std::vector<std::string> files_;
  std::vector<std::string> args_;
  std::thread bridge_;
  std::ostringstream out_;
  std::ostringstream err_;
  int code_ = -1;
  std::atomic<bool> done_{false};
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SlcanBridgeTest, AnswersEveryCommandAndSendsFramesOnlyWhileOpen) {
  Start({"--setup", "0x1234"});
  struct Step {
    std::string command;
    std::string answer;
  };
  const std::string eightBytes = "0123456789ABCDEF";
  const Step steps[] = {
      {"V", "V0107\r"},
      {"N", "N0001\r"},
      {"F", "F00\r"},
      {"t1230", "\a"},
      {"T000001230", "\a"},
      {"C", "\r"},
      {"S6", "\r"},
      {"s031C", "\a"},
      {"Z1", "\r"},
      {"Z0", "\r"},
      {"M00000000", "\r"},
      {"mFFFFFFFF", "\r"},
      {"O", "\r"},
      {"O", "\a"},
      {"L", "\a"},
      {"S6", "\a"},
      {"s031C", "\a"},
      {"t0000", "\r"},
      {"t7ff8" + eightBytes, "\r"},
      {"T1fffffff3aabbcc", "\r"},
      {"r1230", "\a"},
      {"R000001230", "\a"},
      {"t8000", "\a"},
      {"T200000000", "\a"},
      {"t12391122334455667788", "\a"},
      {"t1232AA", "\a"},
      {"X", "\a"},
      {"", "\a"},
      {"V1", "\a"},
      {"Z2", "\a"},
      {"t1230" + std::string(40, '0'), "\a"},
      {"C", "\r"},
      {"t1230", "\a"},
      {"L", "\r"},
      {"t5551EE", "\r"},
      {"C", "\r"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(Ask(step.command), step.answer) << "command '" << step.command << "'";
  }
  // CR LF line ends are taken as CR; a line of any length is discarded and answered once.
  Write("V\r\nN\r\n");
  EXPECT_EQ(Read(2), "V0107\rN0001\r");
  Write(std::string(100000, 'T') + "\rF\r");
  EXPECT_EQ(Read(2), "\aF00\r");

  // The set-up value of S6 (500k in the bit-rate table) went to the firmware at each opening;
  // the refused s031C changed nothing. Exactly the accepted frames reached the bus, extended ones
  // with bit 31 set.
  uint32_t setup = 0;
  uint8_t idMode = 9;
  ASSERT_TRUE(SetupSeen(&setup, &idMode));
  EXPECT_EQ(setup, 0x500u);
  EXPECT_EQ(idMode, 0);
  std::vector<SentFrame> expected = {
      {0x000, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x7FF, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      {0x9FFFFFFF, 3, {0xAA, 0xBB, 0xCC, 0, 0, 0, 0, 0}},
      {0x555, 1, {0xEE, 0, 0, 0, 0, 0, 0, 0}},
  };
  EXPECT_EQ(SentFrames(), expected);
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(std::regex_match(out_.str(), std::regex("/dev/pts/[0-9]+\n"))) << out_.str();
  struct stat info {};
  EXPECT_NE(lstat(link_.c_str(), &info), 0) << "the link outlived the bridge";
  qlsim_chip chip{};
  ASSERT_EQ(qlsim_chip_get(0, &chip), 0);
  EXPECT_EQ(chip.open, 0) << "the adapter was left open";
}

// The lines of frames in `text`, split at CR.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

TEST_F(SlcanBridgeTest, ReceivedFramesOfEveryLengthGoOutOnlyWhileOpen) {
  Start();
  uint8_t data[8] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
  qlsim_inject_can(0, 0x123, 2, data, 0);
  EXPECT_EQ(ReadUntilQuiet(milliseconds(300)), "") << "a frame went out before O";
  EXPECT_EQ(Ask("O"), "\r");
  std::vector<std::string> expected;
  for (uint8_t dlc = 0; dlc <= 8; ++dlc) {
    qlsim_inject_can(0, 0x700u + dlc, dlc, data, 0);
    qlsim_inject_can(0, 0x80000000u | (0x1ABCDE00u + dlc), dlc, data, 0);
    std::string hex;
    for (uint8_t i = 0; i < dlc; ++i) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", data[i]);
      hex += pair;
    }
    expected.push_back("t70" + std::to_string(dlc) + std::to_string(dlc) + hex);
    expected.push_back("T1ABCDE0" + std::to_string(dlc) + std::to_string(dlc) + hex);
  }
  // An identifier above 0x7FF is extended even without bit 31; a length code above 8 says 8.
  qlsim_inject_can(0, 0x800, 12, data, 0);
  expected.push_back(
      "T000008008102132435465768"
      "7");
  EXPECT_EQ(Lines(Read(expected.size())), expected);
  EXPECT_EQ(Ask("C"), "\r");
  qlsim_inject_can(0, 0x124, 0, data, 0);
  EXPECT_EQ(ReadUntilQuiet(milliseconds(300)), "") << "a frame went out after C";
  EXPECT_EQ(Stop(), 0);
}

TEST_F(SlcanBridgeTest, AcceptanceCodeAndMaskFilterOnTheHost) {
  Start();
  EXPECT_EQ(Ask("M24600000"), "\r");  // standard 0x123, data bytes don't care
  EXPECT_EQ(Ask("m001FFFFF"), "\r");
  EXPECT_EQ(Ask("O"), "\r");
  uint8_t data[8] = {0xAB};
  for (uint32_t id : {0x122u, 0x123u, 0x80000123u, 0x124u, 0x123u}) {
    qlsim_inject_can(0, id, 1, data, 0);
  }
  EXPECT_EQ(Lines(Read(2)), (std::vector<std::string>{"t1231AB", "t1231AB"}));
  EXPECT_EQ(ReadUntilQuiet(milliseconds(200)), "");
  // Back to all frames, while open.
  EXPECT_EQ(Ask("mFFFFFFFF"), "\r");
  qlsim_inject_can(0, 0x80000123u, 0, data, 0);
  EXPECT_EQ(Read(1), "T000001230\r");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(SlcanBridgeTest, TimeStampsAreHostMillisecondsModulo60000) {
  Start({"--timestamps"});
  EXPECT_EQ(Ask("O"), "\r");
  uint8_t data[8] = {0x5A};
  auto hostMs = [] {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count() % 60000);
  };
  // Milliseconds from `from` to `to` on the clock that wraps at 60000.
  auto since = [](uint32_t from, uint32_t to) { return (to + 60000 - from) % 60000; };
  const uint32_t before = hostMs();
  qlsim_sender(0, 0x321, 1, data, 25, 8);
  std::vector<std::string> lines = Lines(Read(8));
  const uint32_t after = hostMs();
  ASSERT_EQ(lines.size(), 8u);
  std::vector<uint32_t> stamps;
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 11u) << line;
    EXPECT_EQ(line.substr(0, 7),
              "t3211"
              "5A");
    ASSERT_TRUE(std::regex_match(line.substr(7), std::regex("[0-9A-F]{4}"))) << line;
    stamps.push_back(static_cast<uint32_t>(std::stoul(line.substr(7), nullptr, 16)));
    EXPECT_LT(stamps.back(), 60000u);
  }
  // Each frame stamped with the host's time when it was taken in: between the start of the
  // sender and the end of the read, in order. A loaded machine may take two frames in at once,
  // so most steps, not all, are the sender's 25 ms.
  std::vector<uint32_t> steps;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_LE(since(before, stamps[i]), since(before, after)) << "stamp " << stamps[i];
    if (i > 0) {
      EXPECT_GE(since(before, stamps[i]), since(before, stamps[i - 1])) << "stamps out of order";
      steps.push_back(since(stamps[i - 1], stamps[i]));
    }
  }
  std::sort(steps.begin(), steps.end());
  EXPECT_GE(steps[steps.size() / 2], 10u) << "frames 25 ms apart";
  EXPECT_LE(steps[steps.size() / 2], 60u) << "frames 25 ms apart";
  // Z0 turns them off.
  EXPECT_EQ(Ask("Z0"), "\r");
  qlsim_inject_can(0, 0x321, 1, data, 0);
  EXPECT_EQ(Read(1), "t32115A\r");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(SlcanBridgeTest, BitRateTableGivesTheSetUpValueAtOpen) {
  // S0..S8 by their rates from the bit-rate table (it lacks 800k here); a --bitrate-table file
  // and --setup-for override it; a command without a value is refused and changes nothing.
  setenv("QLCAN_BITRATES", TempFile("table", "100k = 0x100\n1M = 4096\n500000 = 0x500\n").c_str(),
         1);
  std::string table = TempFile("rates", "# bit rates of this bus\n\nS6=0x1F4\n  s031c = 125 \n");
  Start({"--setup", "0x99", "--id-mode", "1", "--bitrate-table", table, "--setup-for", "S4=7",
         "--setup-for", "S6=0x1F5"});
  struct Step {
    const char* rate;
    const char* answer;
    uint32_t setup;
  };
  for (const Step& step : {Step{"", "", 0x99}, Step{"S6", "\r", 0x1F5}, Step{"s031C", "\r", 125},
                           Step{"S4", "\r", 7}, Step{"S3", "\r", 0x100}, Step{"S8", "\r", 0x1000},
                           Step{"S7", "\a", 0x1000}, Step{"s0000", "\a", 0x1000}}) {
    if (*step.rate) {
      EXPECT_EQ(Ask(step.rate), step.answer) << step.rate;
    }
    EXPECT_EQ(Ask("O"), "\r") << step.rate;
    uint32_t setup = 0;
    uint8_t idMode = 0;
    ASSERT_TRUE(SetupSeen(&setup, &idMode));
    EXPECT_EQ(setup, step.setup) << step.rate;
    EXPECT_EQ(idMode, 1);
    EXPECT_EQ(Ask("C"), "\r");
  }
  EXPECT_EQ(Stop(), 0);
  std::string err = err_.str();
  EXPECT_NE(err.find("S7 refused, the next O keeps the set-up value before it: no CAN set-up "
                     "value for bit rate 800000: none of $QLCAN_BITRATES="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("or give one with --setup-for S7=VALUE"), std::string::npos) << err;
  EXPECT_NE(err.find("s0000 refused, the next O keeps the set-up value before it: no set-up "
                     "value for s0000; give one with --setup-for s0000=VALUE"),
            std::string::npos)
      << err;
}

TEST_F(SlcanBridgeTest, BitrateGivesTheValueOfTheOpenBeforeAnyBitRateCommand) {
  Start({"--bitrate", "250k"});
  // S9 has no table entry: refused, the value before it stays.
  struct Step {
    const char* command;
    const char* answer;
    uint32_t setup;
  };
  for (const Step& step : {Step{"", "", 0x250}, Step{"S2", "\r", 0x50}, Step{"S9", "\a", 0x50}}) {
    const char* command = step.command;
    const uint32_t setup = step.setup;
    if (*command) {
      EXPECT_EQ(Ask(command), step.answer) << command;
    }
    EXPECT_EQ(Ask("O"), "\r") << command;
    uint32_t seen = 0;
    uint8_t idMode = 9;
    ASSERT_TRUE(SetupSeen(&seen, &idMode));
    EXPECT_EQ(seen, setup) << command;
    EXPECT_EQ(Ask("C"), "\r");
  }
  EXPECT_EQ(Stop(), 0);
}

TEST_F(SlcanBridgeTest, ARefusedBitRateKeepsTheChannelClosedUntilOneWithAValue) {
  // No --setup or --bitrate: after S6 without a value (the table lacks 500k) the channel opens at
  // no rate but the one asked for, so O and L are refused until a bit-rate command with a value.
  setenv("QLCAN_BITRATES", TempFile("table", "250k = 0x250\n").c_str(), 1);
  Start();
  EXPECT_EQ(Ask("S6"), "\a");
  EXPECT_EQ(Ask("O"), "\a");
  EXPECT_EQ(Ask("L"), "\a");
  EXPECT_EQ(Ask("t1230"), "\a");
  uint32_t setup = 0;
  uint8_t idMode = 0;
  EXPECT_FALSE(SetupSeen(&setup, &idMode)) << "the CAN side was set up at " << setup;
  EXPECT_EQ(Ask("S5"), "\r");
  EXPECT_EQ(Ask("O"), "\r");
  ASSERT_TRUE(SetupSeen(&setup, &idMode));
  EXPECT_EQ(setup, 0x250u);
  EXPECT_EQ(Stop(), 0);
  std::string err = err_.str();
  EXPECT_NE(err.find("S6 refused, and O and L with it until a bit-rate command with a set-up "
                     "value: no CAN set-up value for bit rate 500000"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("O refused: S6 had no set-up value, and the channel opens only at the rate "
                     "asked for: no CAN set-up value for bit rate 500000"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("L refused: S6 had no set-up value"), std::string::npos) << err;
}

TEST_F(SlcanBridgeTest, AReaderThatStopsReadingLosesFramesNotTheBridge) {
  Start();
  EXPECT_EQ(Ask("O"), "\r");
  // Far more than the terminal and its queue hold, and fewer than the library's store.
  constexpr uint32_t kFrames = 30000;
  uint8_t data[8] = {0xDE, 0xAD, 0xBE, 0xEF};
  qlsim_sender(0, 0x123, 4, data, 0, kFrames);
  // While nobody reads, commands are still carried out.
  for (int i = 0; i < 5; ++i) {
    Write("t7FF0\r");
    std::this_thread::sleep_for(milliseconds(50));
  }
  for (auto end = Clock::now() + std::chrono::seconds(10);
       qlsim_rx_pending(0) > 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(SentFrames().size(), 5u);
  // The backlog, then the overrun flag and the bridge as alive as before.
  std::string backlog = ReadUntilQuiet(milliseconds(300));
  EXPECT_EQ(Ask("F"), "F08\r");
  EXPECT_EQ(Ask("F"), "F00\r");
  std::size_t delivered = 0;
  for (const std::string& line : Lines(backlog)) {
    if (line == "t1234DEADBEEF") ++delivered;
  }
  EXPECT_GT(delivered, 0u);
  EXPECT_LT(delivered, kFrames);
  EXPECT_EQ(Stop(), 0);
  std::smatch match;
  std::string err = err_.str();
  ASSERT_TRUE(std::regex_search(err, match, std::regex("([0-9]+) received frames dropped"))) << err;
  EXPECT_EQ(delivered + std::stoul(match[1]), kFrames) << "every frame delivered or counted";
  EXPECT_EQ(err.find("library"), std::string::npos) << err;
}

TEST_F(SlcanBridgeTest, OverrunFlagWhenTheLibraryStoreDroppedFrames) {
  Start();
  EXPECT_EQ(Ask("O"), "\r");
  EXPECT_EQ(Ask("C"), "\r");  // frames are taken in and not forwarded: no terminal losses
  EXPECT_EQ(Ask("F"), "F00\r");
  // A full-speed burst far beyond the library's store of 49999 frames.
  qlsim_sender(0, 0x123, 0, nullptr, 0, 200000);
  for (auto end = Clock::now() + std::chrono::seconds(20);
       qlsim_rx_pending(0) > 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Ask("F"), "F08\r");
  EXPECT_EQ(Ask("F"), "F00\r") << "the flag stands for losses since the last F";
  EXPECT_EQ(Stop(), 0);
  std::smatch counts;
  std::string err = err_.str();
  ASSERT_TRUE(std::regex_search(
      err, counts,
      std::regex("the library dropped ([0-9]+) frames, they arrived faster than they were taken "
                 "\\(([0-9]+) received, ([0-9]+) dropped\\)")))
      << err;
  EXPECT_EQ(counts[1], counts[3]);
  EXPECT_GT(std::stoul(counts[1]), 0u);
  EXPECT_GT(std::stoul(counts[2]), 0u);
  EXPECT_LE(std::stoul(counts[1]) + std::stoul(counts[2]), 200000u) << err;
  EXPECT_EQ(err_.str().find("received frames dropped"), std::string::npos) << err_.str();
}

uint64_t BridgeSwitches() {
  return qlcli::ThreadSwitches("qlcan-slcan");
}  // its two threads

TEST_F(SlcanBridgeTest, AnIdleBridgeWakesAtMostTenTimesASecond) {
  Start();
  EXPECT_EQ(Ask("O"), "\r");
  std::this_thread::sleep_for(milliseconds(300));
  uint64_t before = BridgeSwitches();
  ASSERT_GT(before, 0u) << "the bridge's threads were not found";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  uint64_t woken = BridgeSwitches() - before;
  EXPECT_LE(woken, 30u) << "wake-ups in 3 s with the channel open and a quiet bus";
  // Still serving.
  qlsim_inject_can(0, 0x321, 0, nullptr, 0);
  EXPECT_EQ(Read(1), "t3210\r");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(SlcanBridgeTest, UnpluggingTheAdapterEndsTheBridge) {
  Start();
  EXPECT_EQ(Ask("O"), "\r");
  qlsim_detach(0);
  for (auto end = Clock::now() + std::chrono::seconds(5); !done_ && Clock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(done_) << "the bridge kept running without its adapter";
  bridge_.join();
  EXPECT_EQ(code_, 1);
  EXPECT_NE(err_.str().find("adapter QL000001 stopped answering"), std::string::npos) << err_.str();
  struct stat info {};
  EXPECT_NE(lstat(link_.c_str(), &info), 0) << "the link outlived the bridge";
}

TEST_F(SlcanBridgeTest, BadOptionsChangeNothing) {
  auto run = [](std::vector<std::string> args, std::string* err) {
    args.insert(args.begin(), {"qlcan", "slcan"});
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream errors;
    int code = RunCli(static_cast<int>(argv.size()), argv.data(), {out, errors, false});
    *err = errors.str();
    EXPECT_EQ(out.str(), "");
    return code;
  };
  std::string taken = TempFile("taken", "keep");
  std::string badTable = TempFile("bad", "S6=1\nS6:2\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {{"--link", taken}, 1, "--link " + taken + " exists: remove it or choose another path"},
      {{"--setup-for", "S6"}, 2, "--setup-for: 'S6' is not COMMAND=VALUE"},
      {{"--setup-for", "X=1"}, 2, "--setup-for: 'X' is no bit-rate command"},
      {{"--bitrate-table", badTable}, 2, "bit-rate table " + badTable + " line 2: 'S6:2'"},
      {{"--bitrate-table", dir_ + "/none"}, 1, "cannot read the bit-rate table"},
      {{"--setup", "0x100000000"}, 2, "--setup"},
      {{"--bitrate", "123k"}, 1, "no CAN set-up value for bit rate 123000: none of "},
      {{"--bitrate", "500k", "--setup", "1"}, 2, " excludes --"},
      {{"--listen", "127.0.0.1:0", "--link", dir_ + "/l"}, 2, " excludes --"},
      {{"--listen", "127.0.0.1"}, 2, "--listen '127.0.0.1' is not ADDRESS:PORT"},
  };
  for (const Case& c : cases) {
    qlsim_clear_log();
    std::string err;
    EXPECT_EQ(run(c.args, &err), c.code) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(qlsim_call_count("FT_OpenEx") + qlsim_call_count("FT_Open"), 0u) << err;
  }
  std::ifstream file(taken);
  std::string kept;
  std::getline(file, kept);
  EXPECT_EQ(kept, "keep");
}

// Over TCP one client is served at a time; the channel a client opened closes when it leaves,
// so the next starts as after C, with nothing of the one before.
TEST_F(SlcanBridgeTest, OverTcpOneClientAtATimeAndEachStartsClosed) {
  StartTcp({"--setup-for", "S6=0x1F4"});
  EXPECT_EQ(Ask("S6"), "\r");
  EXPECT_EQ(Ask("O"), "\r");
  qlsim_inject_can(0, 0x123, 1, reinterpret_cast<const uint8_t*>("\x42\0\0\0\0\0\0\0"), 0);
  EXPECT_EQ(Read(1), "t123142\r");
  // A second client while this one is served is closed at once.
  int other = Connect();
  ASSERT_GE(other, 0);
  pollfd p{other, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char byte;
  EXPECT_EQ(read(other, &byte, 1), 0) << "the second client was not closed";
  close(other);
  // The first goes on; then it leaves with the channel open while frames stream to it, a half
  // command unsent: the bridge's writes to it fail, nothing else.
  EXPECT_EQ(Ask("V"), "V0107\r");
  qlsim_sender(0, 0x200, 0, nullptr, 1, 0);
  std::string streamed;
  for (int i = 0; i < 20; ++i) streamed += "t2000\r";
  EXPECT_EQ(Read(20).substr(0, streamed.size()), streamed);
  Write("t12");
  close(fd_);
  fd_ = Connect();
  ASSERT_GE(fd_, 0);
  // The next client: the channel is closed (frames do not pass), the half line is gone.
  EXPECT_EQ(Ask("N"), "N0001\r");
  qlsim_sender_stop(0);
  qlsim_inject_can(0, 0x124, 0, nullptr, 0);
  EXPECT_EQ(ReadUntilQuiet(milliseconds(300)), "");
  EXPECT_EQ(Ask("O"), "\r");
  qlsim_inject_can(0, 0x125, 0, nullptr, 0);
  EXPECT_EQ(Read(1), "t1250\r");
  EXPECT_EQ(Stop(), 0);
  std::string err = err_.str();
  EXPECT_NE(err.find(" refused: 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(" left; waiting for the next"), std::string::npos) << err;
  EXPECT_NE(out_.str().find("socket://127.0.0.1:" + std::to_string(port_)), std::string::npos);
}

#ifdef QLCLI_PYTHON
// Runs a command and collects its standard output lines.
std::vector<std::string> RunLines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  pclose(pipe);
  return lines;
}

TEST_F(SlcanBridgeTest, PythonCanClientAtARateWithoutAValueReachesNoBus) {
  // python-can reads no answers: it sends S6 and O and believes the bus runs at 500 kbit/s. With
  // no value for S6 the adapter is not set up at another rate and its frame reaches no bus.
  setenv("QLCAN_BITRATES", TempFile("table", "250k = 0x250\n").c_str(), 1);
  Start();
  std::vector<std::string> lines = RunLines(
      std::string(QLCLI_PYTHON) + " -c \"import can, sys; bus = can.Bus(interface='slcan', "
      "channel=sys.argv[1], bitrate=500000, sleep_after_open=0); "
      "bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b'\\x01')); "
      "bus.shutdown(); print('done')\" " + link_ + " 2>&1");
  EXPECT_EQ(lines, std::vector<std::string>{"done"});
  // The client's C comes after its frame: once it is answered, the frame was answered too.
  Write("V\r");
  std::string answers;
  for (auto end = Clock::now() + std::chrono::seconds(10);
       answers.find("V0107\r") == std::string::npos && Clock::now() < end;) {
    answers += Read(1, milliseconds(100));
  }
  EXPECT_NE(answers.find("V0107\r"), std::string::npos) << answers;
  uint32_t setup = 0;
  uint8_t idMode = 0;
  EXPECT_FALSE(SetupSeen(&setup, &idMode)) << "the CAN side was set up at " << setup;
  EXPECT_EQ(SentFrames(), std::vector<SentFrame>{});
  EXPECT_EQ(Stop(), 0);
  EXPECT_NE(err_.str().find("O refused: S6 had no set-up value"), std::string::npos) << err_.str();
}

// What slcan_client.py prints for `cycles` cycles, and the frames it makes the adapter send.
std::vector<std::string> ClientLines(int cycles, std::vector<SentFrame>* sent) {
  std::vector<std::string> expected = {"version 1 7", "serial 0001"};
  for (int cycle = 0; cycle < cycles; ++cycle) {
    for (bool extended : {false, true}) {
      for (uint8_t dlc = 0; dlc <= 8; ++dlc) {
        uint32_t id = extended ? 0x1ABCDE00u + dlc : 0x7F0u + dlc;
        std::string hex;
        std::vector<uint8_t> data(8, 0);
        for (uint8_t i = 0; i < dlc; ++i) {
          data[i] = static_cast<uint8_t>(0x11 * (i + 1) + dlc);
          char pair[3];
          std::snprintf(pair, sizeof pair, "%02X", data[i]);
          hex += pair;
        }
        char head[64];
        std::snprintf(head, sizeof head, "rx %d %X %s %u ", cycle, id, extended ? "ext" : "std",
                      dlc);
        expected.push_back(head + (hex.empty() ? "-" : hex));
        sent->push_back({extended ? id | 0x80000000u : id, dlc, data});
      }
    }
  }
  expected.push_back("done");
  return expected;
}

// python-can's slcan interface through pyserial's socket:// URL, twice: a client that comes
// after another is served as the first was.
TEST_F(SlcanBridgeTest, PythonCanClientsOverTcpOneAfterTheOther) {
  qlsim_loopback(0, 1);
  StartTcp({"--setup-for", "S6=0x1F4", "--setup-for", "S5=0xFA"});
  close(fd_);  // the fixture's own client leaves first
  fd_ = -1;
  std::vector<SentFrame> expectedSent;
  std::string url = "socket://127.0.0.1:" + std::to_string(port_);
  for (int run = 0; run < 2; ++run) {
    std::vector<std::string> lines = RunLines(std::string(QLCLI_PYTHON) + " " + QLCLI_TESTS +
                                              "/slcan_client.py " + url + " 2 2>&1");
    EXPECT_EQ(lines, ClientLines(2, &expectedSent)) << "client " << run;
  }
  EXPECT_EQ(SentFrames(), expectedSent);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(SlcanBridgeTest, PythonCanClientVersionSerialFramesBothWaysCyclesAndShutdown) {
  qlsim_loopback(0, 1);  // the adapter hands every sent frame back
  Start({"--setup-for", "S6=0x1F4", "--setup-for", "S5=0xFA"});
  constexpr int kCycles = 3;
  std::vector<std::string> lines =
      RunLines(std::string(QLCLI_PYTHON) + " " + QLCLI_TESTS + "/slcan_client.py " + link_ + " " +
               std::to_string(kCycles) + " 2>&1");
  std::vector<SentFrame> expectedSent;
  std::vector<std::string> expected = ClientLines(kCycles, &expectedSent);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(SentFrames(), expectedSent);
  // The last opening came after S5, so with its table entry.
  uint32_t setup = 0;
  uint8_t idMode = 0;
  ASSERT_TRUE(SetupSeen(&setup, &idMode));
  EXPECT_EQ(setup, 0xFAu);
  // Shutting the bus down closed the channel: the bridge serves on and forwards nothing. The
  // answer to V comes after those to the client's last commands.
  Write("V\r");
  std::string answers;
  for (auto end = Clock::now() + std::chrono::seconds(3);
       answers.find("V0107\r") == std::string::npos && Clock::now() < end;) {
    answers += Read(1, milliseconds(100));
  }
  EXPECT_TRUE(answers.size() >= 6 && answers.substr(answers.size() - 6) == "V0107\r") << answers;
  qlsim_inject_can(0, 0x100, 0, nullptr, 0);
  EXPECT_EQ(ReadUntilQuiet(milliseconds(300)), "");
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(err_.str().find("dropped"), std::string::npos) << err_.str();
}
#endif

}  // namespace
}  // namespace qlcli
