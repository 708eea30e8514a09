// `qlcan slcan` in process against the simulated adapter, spoken to over its pseudo-terminal:
// the answers to every command, what reaches the bus, received frames, filters, time stamps, a
// reader that stops reading, an unplugged adapter and the options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "qlsim.h"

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
    uint32_t id = uint32_t{bytes[6]} << 24 | uint32_t{bytes[7]} << 16 | uint32_t{bytes[8]} << 8 |
                  bytes[9];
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
      std::vector<const char*> argv;
      for (const std::string& arg : args_) argv.push_back(arg.c_str());
      code_ = RunCli(static_cast<int>(argv.size()), argv.data(), {out_, err_, false});
    });
    struct stat info {};
    for (auto end = Clock::now() + std::chrono::seconds(10);
         lstat(link_.c_str(), &info) != 0 && Clock::now() < end;) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    fd_ = open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd_, 0) << "no terminal at " << link_ << ": " << err_.str();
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

  // Reads until `ends` answers (CR or BEL) have arrived or `limit` passed.
  std::string Read(std::size_t ends, milliseconds limit = milliseconds(3000)) {
    std::string text;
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
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return text;
      char bytes[65536];
      ssize_t n = read(fd_, bytes, sizeof bytes);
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
  int fd_ = -1;
};

TEST_F(SlcanBridgeTest, AnswersEveryCommandAndSendsFramesOnlyWhileOpen) {
  Start({"--setup", "0x1234"});
  struct Step {
    std::string command;
    std::string answer;
  };
  const std::string eightBytes = "0123456789ABCDEF";
  const Step steps[] = {
      {"V", "V0107\r"},       {"N", "N0001\r"},        {"F", "F00\r"},
      {"t1230", "\a"},        {"T000001230", "\a"},    {"C", "\r"},
      {"S6", "\r"},           {"s031C", "\r"},         {"Z1", "\r"},
      {"Z0", "\r"},           {"M00000000", "\r"},     {"mFFFFFFFF", "\r"},
      {"O", "\r"},            {"O", "\a"},             {"L", "\a"},
      {"S6", "\a"},           {"s031C", "\a"},         {"t0000", "\r"},
      {"t7ff8" + eightBytes, "\r"}, {"T1fffffff3aabbcc", "\r"}, {"r1230", "\a"},
      {"R000001230", "\a"},   {"t8000", "\a"},         {"T200000000", "\a"},
      {"t12391122334455667788", "\a"}, {"t1232AA", "\a"}, {"X", "\a"},
      {"", "\a"},             {"V1", "\a"},            {"Z2", "\a"},
      {"t1230" + std::string(40, '0'), "\a"},          {"C", "\r"},
      {"t1230", "\a"},        {"L", "\r"},             {"t5551EE", "\r"},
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

  // The set-up value went to the firmware at each opening; exactly the accepted frames reached
  // the bus, extended ones with bit 31 set.
  uint32_t setup = 0;
  uint8_t idMode = 9;
  ASSERT_TRUE(SetupSeen(&setup, &idMode));
  EXPECT_EQ(setup, 0x1234u);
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

}  // namespace
}  // namespace qlcli
