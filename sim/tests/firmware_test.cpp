// The adapter firmware model: link frames in and out, the CAN bus, service answers and their
// controls, the firmware's state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "driver_api.h"

using namespace simtest;

namespace {

class SimFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    qlsim_reset();
    h = OpenIndex(0);
    ASSERT_NE(h, nullptr);
  }
  // Sends one service command and returns everything queued after it.
  Bytes Command(Bytes payload) {
    Write(h, Frame(payload));
    return ReadAll(h);
  }
  FT_HANDLE h = nullptr;
};

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

const Bytes kData{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

TEST_F(SimFirmware, TransmittedFrameComesBackStampedWithTheClockOnlyWithEcho) {
  Bytes tx{0x30, 0x00, 0x10, 0x80, 0x00, 0x01, 0x23, 0x02};
  tx.insert(tx.end(), kData.begin(), kData.end());
  Write(h, Frame(tx));  // no echo by default: a real bus gives no node its own frames
  EXPECT_TRUE(ReadAll(h).empty());
  EXPECT_EQ(qlsim_can_sent(0), 1u);

  qlsim_loopback(0, 1);
  Write(h, Frame(tx));
  const Bytes rx = ReadAll(h);
  ASSERT_EQ(rx.size(), 23u);
  EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 11),
            (Bytes{0x61, 0x00, 0x14, 0x31, 0x00, 0x10, 0x80, 0x00, 0x01, 0x23, 0x02}));
  EXPECT_EQ(Bytes(rx.begin() + 11, rx.begin() + 19), kData);
  EXPECT_LT(Be32(&rx[19]), 1000u);  // ms since the reset
  EXPECT_EQ(qlsim_can_sent(0), 2u);

  qlsim_loopback(0, 0);
  Write(h, Frame(tx));
  EXPECT_TRUE(ReadAll(h).empty());
  EXPECT_EQ(qlsim_can_sent(0), 3u);
}

TEST_F(SimFirmware, FramesAreTakenAcrossWritesAndAfterNoise) {
  const Bytes setup = Frame({0x32, 0x00, 0x00, 0x00, 0x00, 0x01, 0xF4, 0x01});
  Write(h, {0x00, 0x13});                             // noise before the sync byte
  Write(h, {0x61, 0x04, 0x01});                       // a header too long for a frame
  Write(h, Bytes(setup.begin(), setup.begin() + 4));  // a frame in two writes
  EXPECT_TRUE(ReadAll(h).empty());
  Write(h, Bytes(setup.begin() + 4, setup.end()));
  EXPECT_EQ(ReadAll(h), Frame({0x33, 0x00, 0x00}));
  uint32_t value = 0;
  uint8_t mode = 0;
  ASSERT_EQ(qlsim_fw_setup(0, &value, &mode), 1);
  EXPECT_EQ(value, 0x1F4u);
  EXPECT_EQ(mode, 1);
}

TEST_F(SimFirmware, EveryServiceCommandGetsItsResponseClass) {
  qlsim_mem_set(0, 0x0102, 0x7F);
  const uint8_t sel3[] = {9, 8, 7};
  qlsim_buffer_set(0, 3, sel3, 3);
  qlsim_fw_version_set(0, 2, 5);
  qlsim_fw_checksum_set(0, 0xBEEF);
  const struct {
    const char* name;
    Bytes command, answer;
  } cases[] = {
      {"set-up", {0x32, 0x00, 0x00, 0, 0, 0, 1, 0}, {0x33, 0x00, 0x00}},
      {"memory read", {0x32, 0xA1, 0x01, 0x02}, {0x33, 0xA1, 0x7F}},
      {"memory write", {0x32, 0xA0, 0x01, 0x03, 0x56}, {0x33, 0xA0, 0x56}},
      {"memory read back", {0x32, 0xA1, 0x01, 0x03}, {0x33, 0xA1, 0x56}},
      {"version", {0x32, 0xA2}, {0x33, 0xA2, 2, 5}},
      {"checksum", {0x32, 0xA3}, {0x33, 0xA3, 0xBE, 0xEF}},
      {"config write", {0x32, 0xB0, 0, 1, 0, 2, 0, 3, 1, 2}, {0x33, 0xB0, 0x00}},
      {"config read", {0x32, 0xB1}, {0x33, 0xB1, 0, 1, 0, 2, 0, 3, 1, 2}},
      {"buffer read", {0x32, 0x41, 3}, {0x33, 0x41, 9, 8, 7}},
      {"buffer write", {0x32, 0x42, 4, 5}, {0x33, 0x42, 0x00}},
      {"buffer read 0", {0x32, 0x41, 0}, {0x33, 0x41, 4, 5}},
      {"stream write", {0x32, 0xB2, 0xA, 0xB}, {0x33, 0xB2, 0, 2}},
      {"stream write more", {0x32, 0xB2, 0xC}, {0x33, 0xB2, 0, 3}},
      {"stream read", {0x32, 0xB3}, {0x33, 0xB3, 0xA, 0xB, 0xC}},
      {"stream save", {0x32, 0xB4}, {0x33, 0xB4, 0, 3}},
      {"unknown sub-code", {0x32, 0xC0}, {}},
      {"arguments missing", {0x32, 0xA1, 0x01}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Command(c.command), c.answer.empty() ? Bytes{} : Frame(c.answer));
  }
  uint16_t words[4] = {};
  qlsim_cfg_get(0, words);
  EXPECT_EQ(words[3], 258);
  uint8_t saved[8] = {};
  EXPECT_EQ(qlsim_stream_get(0, 1, saved, sizeof saved), 3u);
}

TEST_F(SimFirmware, SavedStreamSurvivesAPowerCycleAndTheWorkingOneIsReloaded) {
  Command({0x32, 0xB2, 1, 2});
  Command({0x32, 0xB4, 3});  // the last piece, then all of it saved
  Command({0x32, 0xB2, 7});  // a new working stream
  qlsim_mem_set(0, 5, 0x99);
  uint8_t s[8] = {};
  ASSERT_EQ(qlsim_stream_get(0, 0, s, sizeof s), 1u);
  const uint16_t words[4] = {10, 20, 30, 40};
  qlsim_cfg_set(0, words);

  qlsim_power_cycle(0);
  EXPECT_EQ(Command({0x32, 0xB3}), Frame({0x33, 0xB3, 1, 2, 3}));
  EXPECT_EQ(Command({0x32, 0xB1}), Frame({0x33, 0xB1, 0, 10, 0, 20, 0, 30, 0, 40}));
  EXPECT_EQ(qlsim_mem_get(0, 5), 0);
  Command({0x32, 0xB2, 4});  // after a power cycle a write starts a new stream
  EXPECT_EQ(Command({0x32, 0xB3}), Frame({0x33, 0xB3, 4}));
}

TEST_F(SimFirmware, AnswerControlsApplyToTheNextCommandOnly) {
  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  EXPECT_TRUE(Command({0x32, 0xA0, 0, 1, 0x42}).empty());
  EXPECT_EQ(qlsim_mem_get(0, 1), 0x42);  // the command still took effect
  EXPECT_EQ(Command({0x32, 0xA2}), Frame({0x33, 0xA2, 1, 7}));

  qlsim_answer_next(0, QLSIM_ANSWER_WRONG_SUBCODE, 0xA3);
  EXPECT_EQ(Command({0x32, 0xA2}), Frame({0x33, 0xA3, 1, 7}));
  qlsim_answer_next(0, QLSIM_ANSWER_SHORT, 3);
  EXPECT_EQ(Command({0x32, 0xA2}), Frame({0x33, 0xA2, 1}));
  qlsim_answer_next(0, QLSIM_ANSWER_SHORT, 5);
  EXPECT_EQ(Command({0x32, 0xA2}), Frame({0x33, 0xA2, 1, 7, 0}));

  qlsim_answer_next(0, QLSIM_ANSWER_DELAY, 40);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Command({0x32, 0xA2}).empty());
  Bytes late;
  while (late.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    late = ReadAll(h);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(late, Frame({0x33, 0xA2, 1, 7}));
}

TEST_F(SimFirmware, UnaskedResponsesReportsAndInjectedFramesQueueInOrder) {
  const uint8_t data[] = {5, 6};
  qlsim_send_response(0, 0x80, data, 2);
  qlsim_send_report(0, data, 1);
  qlsim_inject_can(0, 0x9ABCDEF0, 15, kData.data(), 1000);
  Bytes expect = Frame({0x33, 0x80, 5, 6});
  const Bytes report = Frame({0x41, 0x00, 5});
  expect.insert(expect.end(), report.begin(), report.end());
  Bytes can{0x31, 0x00, 0x00, 0x9A, 0xBC, 0xDE, 0xF0, 15};
  can.insert(can.end(), kData.begin(), kData.end());
  can.insert(can.end(), {0x00, 0x00, 0x03, 0xE8});
  const Bytes canFrame = Frame(can);
  expect.insert(expect.end(), canFrame.begin(), canFrame.end());
  EXPECT_EQ(ReadAll(h), expect);
}

TEST_F(SimFirmware, PeriodicSourcesFollowTheClockAndStop) {
  qlsim_sender(0, 0x123, 8, kData.data(), 10, 3);
  const uint8_t report[] = {1};
  qlsim_reporter(0, report, 1, 10);
  EXPECT_EQ(qlsim_rx_pending(0), 0u);
  SleepMs(60);
  const Bytes rx = ReadAll(h);
  size_t frames = 0, reports = 0;
  uint32_t lastStamp = 0;
  for (size_t i = 0; i + 3 <= rx.size(); i += 3 + (rx[i + 1] << 8 | rx[i + 2])) {
    if (rx[i + 3] == 0x31) {
      ++frames;
      EXPECT_GE(Be32(&rx[i + 19]), lastStamp + 10);
      lastStamp = Be32(&rx[i + 19]);
    }
    if (rx[i + 3] == 0x41) ++reports;
  }
  EXPECT_EQ(frames, 3u);  // its count
  EXPECT_GE(reports, 3u);
  qlsim_reporter(0, nullptr, 0, 0);
  ReadAll(h);  // a report that fell due during the last read
  SleepMs(25);
  EXPECT_TRUE(ReadAll(h).empty());
}

// A period-0 sender is a bus at full speed: an emptied queue is refilled by the next call,
// without waiting for the clock, yet a reader that drains the queue sees it empty once in between.
TEST_F(SimFirmware, FullSpeedSenderRefillsTheQueueOnceTheReaderSawItEmpty) {
  constexpr uint32_t kRefill = 4096 * 23;
  qlsim_sender(0, 0x7FF, 8, kData.data(), 0, 0);
  uint32_t n = 0;
  FT_GetQueueStatus(h, &n);
  EXPECT_EQ(n, kRefill);
  Bytes part(100);
  uint32_t got = 0;
  FT_Read(h, part.data(), 100, &got);
  FT_GetQueueStatus(h, &n);
  EXPECT_EQ(n, kRefill - 100);  // not topped up while frames wait
  EXPECT_EQ(ReadAll(h).size(), kRefill - 100);
  FT_GetQueueStatus(h, &n);
  EXPECT_EQ(n, 0u);  // the drain's end is seen
  FT_GetQueueStatus(h, &n);
  EXPECT_EQ(n, kRefill);
  // A read that runs dry counts as seeing the queue empty too.
  Bytes all(kRefill + 1);
  FT_Read(h, all.data(), kRefill + 1, &got);
  EXPECT_EQ(got, kRefill);
  FT_GetQueueStatus(h, &n);
  EXPECT_EQ(n, kRefill);
  qlsim_sender_stop(0);
  ReadAll(h);
  FT_GetQueueStatus(h, &n);
  SleepMs(2);
  FT_GetQueueStatus(h, &n);
  EXPECT_EQ(n, 0u);
}

// Its count holds across refills: drained by a reader that reads until the query says 0, like
// the library's receive pump, it delivers exactly `count` frames, all alike.
TEST_F(SimFirmware, FullSpeedSenderStopsAtItsCount) {
  constexpr uint32_t kCount = 10000;
  qlsim_sender(0, 0x123, 8, kData.data(), 0, kCount);
  Bytes rx;
  for (int pass = 0; pass < 10; ++pass) {
    for (;;) {
      const Bytes got = ReadAll(h);
      if (got.empty()) break;
      rx.insert(rx.end(), got.begin(), got.end());
    }
  }
  ASSERT_EQ(rx.size(), kCount * 23u);
  for (size_t i = 0; i < rx.size(); i += 23) {
    ASSERT_EQ(Bytes(rx.begin() + i, rx.begin() + i + 11),
              (Bytes{0x61, 0x00, 0x14, 0x31, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23, 0x08}))
        << i;
    ASSERT_EQ(Bytes(rx.begin() + i + 11, rx.begin() + i + 19), kData) << i;
  }
}

TEST_F(SimFirmware, AFullQueueLosesWholeFramesOnly) {
  const uint32_t capacity = 16u << 20;
  for (uint32_t i = 0; i < capacity / 23 + 10; ++i) qlsim_inject_can(0, 1, 8, kData.data(), i);
  EXPECT_EQ(qlsim_rx_pending(0), capacity / 23 * 23);
  FT_Purge(h, 1);
  qlsim_inject_can(0, 2, 8, kData.data(), 0);
  EXPECT_EQ(qlsim_rx_pending(0), 23u);
}

TEST_F(SimFirmware, ControlCallsMayComeWhileAnotherThreadReads) {
  constexpr uint32_t kFrames = 20000;
  std::thread injector([] {
    for (uint32_t i = 0; i < kFrames; ++i) qlsim_inject_can(0, 0x100, 8, kData.data(), i);
  });
  Bytes rx;
  const auto start = std::chrono::steady_clock::now();
  while (rx.size() < kFrames * 23 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    const Bytes got = ReadAll(h);
    rx.insert(rx.end(), got.begin(), got.end());
  }
  injector.join();
  ASSERT_EQ(rx.size(), kFrames * 23);
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(rx[i * 23], 0x61) << i;
    ASSERT_EQ(Be32(&rx[i * 23 + 19]), i);
  }
}

void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);  // an empty value removes it
#else
  if (*value != '\0') {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

void SetSenderVariable(const char* value) {
  SetVariable("QLSIM_SENDER", value);
}

const Bytes kCanSetup = Frame({0x32, 0x00, 0x00, 0x00, 0x00, 0x01, 0xF4, 0x00});
const Bytes kSetupAnswer = Frame({0x33, 0x00, 0x00});

struct SenderCase {
  const char* value;
  uint32_t frames;  // 0: the value is refused, nothing is sent
  uint32_t id;
  uint8_t dlc;
  Bytes data;  // all eight bytes
};

// QLSIM_SENDER gives the first device a node that its CAN set-up starts, as qlsim_sender would.
TEST(SimSenderVariable, StartsTheNodeItDescribesOrNone) {
  const Bytes zero(8, 0);
  const SenderCase cases[] = {
      {"123#DEADBEEF@0x3", 3, 0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0}},
      {"7ff#0102030405060708@0x2", 2, 0x7FF, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"18daF110#@0x1", 1, 0x98DAF110, 0, zero},  // extended: bit 31 on the wire
      {"00000005#FF@0x5000", 5000, 0x80000005, 1, {0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {"5#00@2x2", 2, 0x005, 1, zero},
      {"123#ABC@1", 0, 0, 0, {}},                 // odd number of data digits
      {"1234#00@1", 0, 0, 0, {}},                 // neither standard nor extended
      {"800#00@1", 0, 0, 0, {}},                  // wider than 11 bits
      {"20000000#00@1", 0, 0, 0, {}},             // wider than 29 bits
      {"123#001122334455667788@1", 0, 0, 0, {}},  // nine bytes
      {"123#00", 0, 0, 0, {}},                    // no period
      {"123#00@", 0, 0, 0, {}},
      {"123#00@1x", 0, 0, 0, {}},
      {"12G#00@1", 0, 0, 0, {}},
      {"123@1", 0, 0, 0, {}},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.value);
    SetSenderVariable(c.value);
    qlsim_reset();
    SetSenderVariable("");
    FT_HANDLE h = OpenIndex(0);
    ASSERT_NE(h, nullptr);
    Write(h, kCanSetup);
    SleepMs(15);
    Bytes rx = ReadAll(h);
    ASSERT_GE(rx.size(), kSetupAnswer.size());
    ASSERT_EQ(Bytes(rx.begin(), rx.begin() + 6), kSetupAnswer);
    rx.erase(rx.begin(), rx.begin() + 6);
    for (int pass = 0; pass < 5; ++pass) {
      const Bytes got = ReadAll(h);
      rx.insert(rx.end(), got.begin(), got.end());
    }
    ASSERT_EQ(rx.size(), c.frames * 23u);
    for (size_t i = 0; i < rx.size(); i += 23) {
      ASSERT_EQ(Bytes(rx.begin() + i, rx.begin() + i + 4), (Bytes{0x61, 0x00, 0x14, 0x31}));
      ASSERT_EQ(Be32(&rx[i + 6]), c.id);
      ASSERT_EQ(rx[i + 10], c.dlc);
      ASSERT_EQ(Bytes(rx.begin() + i + 11, rx.begin() + i + 19), c.data);
    }
    FT_Close(h);
  }
  // Each CAN set-up starts the node afresh, count included: a program that sets the adapter up
  // late, or a second time, gets all of it.
  SetSenderVariable("321#01@1x3");
  qlsim_reset();
  SetSenderVariable("");
  FT_HANDLE h = OpenIndex(0);
  SleepMs(20);
  EXPECT_EQ(qlsim_rx_pending(0), 0u);
  for (int setup = 0; setup < 2; ++setup) {
    Write(h, kCanSetup);
    SleepMs(10);
    EXPECT_EQ(ReadAll(h).size(), kSetupAnswer.size() + 3u * 23u);
  }
  FT_Close(h);

  qlsim_reset();  // unset: no node
  h = OpenIndex(0);
  Write(h, kCanSetup);
  SleepMs(5);
  EXPECT_EQ(ReadAll(h), kSetupAnswer);
  FT_Close(h);
}

// QLSIM_ECHO=1 makes every device attached echo the host's CAN frames; any other value, none.
TEST(SimEchoVariable, OnlyOneTurnsTheEchoOn) {
  Bytes tx{0x30, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23, 0x01};
  tx.resize(16, 0xAB);
  const struct {
    const char* value;
    bool echo;
  } cases[] = {{"1", true}, {"0", false}, {"", false}, {"yes", false}, {"11", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SetVariable("QLSIM_ECHO", c.value);
    qlsim_reset();
    qlsim_attach("QL000002", nullptr);  // attached later: the same setting
    SetVariable("QLSIM_ECHO", "");
    for (int index = 0; index < 2; ++index) {
      FT_HANDLE h = OpenIndex(index);
      ASSERT_NE(h, nullptr);
      Write(h, Frame(tx));
      EXPECT_EQ(ReadAll(h).size(), c.echo ? 23u : 0u) << index;
      FT_Close(h);
    }
  }
  qlsim_reset();
}

}  // namespace
