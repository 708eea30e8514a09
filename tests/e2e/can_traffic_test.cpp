// CAN set-up, send and receive through the built library and the simulated adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qlcan.h"
#include "qlsim.h"
#include "support/sim_view.h"

namespace {

using simview::Write;

using Bytes = std::vector<uint8_t>;

constexpr std::array<uint8_t, 8> kData = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};

Bytes LastWrite() {
  return Write(qlsim_write_count(0) - 1);
}

uint32_t Calls(const char* entry) {
  return qlsim_call_count(entry);
}

struct Frame {
  uint32_t id = 0xAAAAAAAA;
  uint8_t dlc = 0xCC;
  uint8_t data[8] = {0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD};
  uint32_t stamp = 0xBBBBBBBB;

  int32_t Recv() { return qlCAN_Recv(&id, &dlc, data, &stamp); }
  bool Untouched() const {
    const Frame blank;
    return id == blank.id && dlc == blank.dlc && stamp == blank.stamp &&
           std::memcmp(data, blank.data, 8) == 0;
  }
};

class CanTrafficE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAt = std::chrono::steady_clock::now();
    qlsim_reset();
    resetDone = std::chrono::steady_clock::now();
    ASSERT_EQ(qlCAN_SerialOpen("QL000001"), 0);
  }

  // Milliseconds of the simulator's clock, which starts during the reset: at most the time since
  // the reset began, at least the time since it ended (the reset may take long on a slow or
  // instrumented run).
  uint32_t SimMsAtMost() const { return MsFrom(resetAt); }
  uint32_t SimMsAtLeast() const { return MsFrom(resetDone); }
  static uint32_t MsFrom(std::chrono::steady_clock::time_point start) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  }

  std::chrono::steady_clock::time_point resetAt, resetDone;

  void Init(uint8_t idMode) {
    ASSERT_EQ(qlCAN_Init(0x0001F400, idMode), 0);
    qlsim_clear_writes(0);
    qlsim_clear_log();
  }
};

// ---- Set-up ---------------------------------------------------------------------------------

TEST_F(CanTrafficE2e, InitSetsUpTheAdapterAndTheLatencyTimer) {
  EXPECT_EQ(qlCAN_Init(0x0001F400, 1), 0);
  ASSERT_EQ(qlsim_write_count(0), 1u);
  EXPECT_EQ(Write(0), (Bytes{0x61, 0x00, 0x08, 0x32, 0x00, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x01}));
  uint32_t setup = 0;
  uint8_t idMode = 0;
  ASSERT_EQ(qlsim_fw_setup(0, &setup, &idMode), 1);
  EXPECT_EQ(setup, 0x0001F400u);
  EXPECT_EQ(idMode, 1);
  qlsim_chip chip{};
  ASSERT_EQ(qlsim_chip_get(0, &chip), 0);
  EXPECT_EQ(chip.latency, 1);
}

TEST_F(CanTrafficE2e, InitWithoutAnAcknowledgementReturnsOneAndStillTakesEffect) {
  struct Case {
    const char* name;
    int mode;
    uint32_t param;
  } cases[] = {
      {"dropped", QLSIM_ANSWER_DROP, 0},
      {"too late", QLSIM_ANSWER_DELAY, 200},
      {"wrong sub-code", QLSIM_ANSWER_WRONG_SUBCODE, 0x42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t id : {0x100u, 0x101u, 0x102u}) {
      ASSERT_EQ(qlsim_inject_can(0, id, 1, kData.data(), 1), 0);
    }
    Frame f;
    ASSERT_EQ(f.Recv(), 0);  // takes in all three, hands out the first
    ASSERT_EQ(qlCAN_Recv_Status(), 2);

    qlsim_answer_next(0, c.mode, c.param);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qlCAN_Init(0, 1), 1);
    // 50 ticks; a coarse tick counter can end the wait a few milliseconds early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(qlCAN_Recv_Status(), 0);
    qlsim_chip chip{};
    ASSERT_EQ(qlsim_chip_get(0, &chip), 0);
    EXPECT_EQ(chip.latency, 1);

    ASSERT_EQ(qlCAN_Send(0x123, 0, kData.data(), 0), 0);
    const Bytes sent = LastWrite();
    ASSERT_EQ(sent.size(), 19u);
    EXPECT_EQ(Bytes(sent.begin() + 6, sent.begin() + 10), (Bytes{0x80, 0x00, 0x01, 0x23}));

    // A late answer may still be on its way; let it arrive and drain it before the next case.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.mode == QLSIM_ANSWER_DELAY ? 250 : 0));
    while (f.Recv() == 0) {
    }
  }
}

TEST_F(CanTrafficE2e, InitFailsWhenTheLatencyTimerCannotBeSet) {
  qlsim_fail("FT_SetLatencyTimer", 4, 1);
  EXPECT_EQ(qlCAN_Init(0x0001F400, 0), 1);
  EXPECT_EQ(qlsim_fw_setup(0, nullptr, nullptr), 1);  // the adapter was set up all the same
  EXPECT_EQ(simview::Chip().latency, 16);
  EXPECT_EQ(qlCAN_Init(0x0001F400, 0), 0);
  EXPECT_EQ(simview::Chip().latency, 1);
}

TEST_F(CanTrafficE2e, InitWhoseCommandCannotBeWrittenDoesNotWait) {
  qlsim_clear_log();
  qlsim_fail("FT_Write", 4, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qlCAN_Init(0, 0), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(Calls("FT_GetQueueStatus"), 1u);  // the drain before the write, no wait after it
}

// The set-up takes only its own acknowledgement out of the response slot.
TEST_F(CanTrafficE2e, InitLeavesAReportItDidNotTakeForDataRead) {
  const uint8_t report[3] = {0x0A, 0x0B, 0x0C};
  for (int mode : {QLSIM_ANSWER_DROP, QLSIM_ANSWER_NORMAL}) {
    SCOPED_TRACE(mode == QLSIM_ANSWER_DROP ? "unanswered" : "answered");
    ASSERT_EQ(qlsim_send_report(0, report, 3), 0);
    qlsim_answer_next(0, mode, 0);
    EXPECT_EQ(qlCAN_Init(0, 0), mode == QLSIM_ANSWER_DROP ? 1 : 0);
    uint8_t buffer[297] = {};
    if (mode == QLSIM_ANSWER_DROP) {
      ASSERT_EQ(qlDAT_Read(buffer), 2);
      EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes(report, report + 3));
    } else {
      // The acknowledgement replaced the report in the one slot and was dropped.
      EXPECT_EQ(qlDAT_Read(buffer), 0);
      EXPECT_EQ(buffer[0], 0);
    }
  }
}

TEST_F(CanTrafficE2e, FramesTakenInDuringTheWaitAreDroppedAndLaterOnesKept) {
  ASSERT_EQ(qlsim_inject_can(0, 0x201, 8, kData.data(), 1), 0);  // queued ahead of the answer
  ASSERT_EQ(qlsim_inject_can(0, 0x202, 8, kData.data(), 2), 0);
  ASSERT_EQ(qlCAN_Init(0, 0), 0);
  EXPECT_EQ(qlCAN_Recv_Status(), 0);
  Frame f;
  EXPECT_EQ(f.Recv(), 1);

  ASSERT_EQ(qlsim_inject_can(0, 0x203, 8, kData.data(), 3), 0);
  ASSERT_EQ(f.Recv(), 0);
  EXPECT_EQ(f.id, 0x203u);
}

// ---- Sending --------------------------------------------------------------------------------

TEST_F(CanTrafficE2e, SendPutsTheNineteenByteFrameOnTheWire) {
  Init(0);
  ASSERT_EQ(qlCAN_Send(0x123, 2, kData.data(), 1), 0);
  Bytes expected = {0x61, 0x00, 0x10, 0x30, 0x00, 0x10, 0x00, 0x00, 0x01, 0x23, 0x02};
  expected.insert(expected.end(), kData.begin(), kData.end());
  EXPECT_EQ(qlsim_write_count(0), 1u);
  EXPECT_EQ(Write(0), expected);
  EXPECT_EQ(qlsim_call_count(nullptr), 1u) << "one write and nothing else";
  EXPECT_EQ(qlsim_can_sent(0), 1u);
}

TEST_F(CanTrafficE2e, SendCarriesIdentifierFlagsAndDataLengthCode) {
  struct Case {
    uint8_t idMode;
    uint32_t id;
    uint8_t dlc, flags;
    Bytes idBytes;
    uint8_t flagByte;
  } cases[] = {
      {1, 0x123, 2, 0x01, {0x80, 0x00, 0x01, 0x23}, 0x10},
      {0, 0x80000123, 2, 0x01, {0x80, 0x00, 0x01, 0x23}, 0x10},
      {2, 0x80000123, 2, 0x01, {0x80, 0x00, 0x01, 0x23}, 0x10},
      {2, 0x123, 2, 0x01, {0x00, 0x00, 0x01, 0x23}, 0x10},
      {0, 0x7FF, 8, 0x1F, {0x00, 0x00, 0x07, 0xFF}, 0xF0},
      {0, 0x7FF, 8, 0x10, {0x00, 0x00, 0x07, 0xFF}, 0x00},
      {0, 0x7FF, 3, 0x00, {0x00, 0x00, 0x07, 0xFF}, 0x00},
      {0, 0x7FF, 15, 0x00, {0x00, 0x00, 0x07, 0xFF}, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "idMode " << int{c.idMode} << " id " << std::hex << c.id << " dlc " << std::dec
                 << int{c.dlc} << " flags " << int{c.flags});
    Init(c.idMode);
    ASSERT_EQ(qlCAN_Send(c.id, c.dlc, kData.data(), c.flags), 0);
    const Bytes w = LastWrite();
    ASSERT_EQ(w.size(), 19u);
    EXPECT_EQ(w[5], c.flagByte);
    EXPECT_EQ(Bytes(w.begin() + 6, w.begin() + 10), c.idBytes);
    EXPECT_EQ(w[10], c.dlc);
    EXPECT_EQ(Bytes(w.begin() + 11, w.end()), Bytes(kData.begin(), kData.end()));
  }
}

// A frame the driver takes only in part is completed at every cut: on the bus (echoed back here)
// come exactly the frames sent, never one made up of two.
TEST_F(CanTrafficE2e, SendCompletesAFrameWrittenInPartAtEveryCut) {
  Init(0);
  qlsim_loopback(0, 1);
  for (uint32_t cut = 1; cut < 19; ++cut) {
    SCOPED_TRACE(cut);
    qlsim_short("FT_Write", cut, 1);
    ASSERT_EQ(qlCAN_Send(0x100 + cut, 8, kData.data(), 0), 0);
    ASSERT_EQ(qlCAN_Send(0x7FF, 1, kData.data(), 0), 0);
    for (uint32_t id : {0x100 + cut, 0x7FFu}) {
      Frame f;
      ASSERT_EQ(f.Recv(), 0);
      EXPECT_EQ(f.id, id);
      EXPECT_EQ(0, std::memcmp(f.data, kData.data(), 8));
    }
  }
  EXPECT_EQ(qlsim_can_sent(0), 2u * 18u);
}

TEST_F(CanTrafficE2e, SendFailsWhenTheFrameDoesNotGoOutWhole) {
  Init(0);
  qlsim_fail("FT_Write", 4, 1);
  EXPECT_EQ(qlCAN_Send(0x123, 8, kData.data(), 0), 1);
  qlsim_short("FT_Write", 0, 1);  // a write that takes nothing
  EXPECT_EQ(qlCAN_Send(0x123, 8, kData.data(), 0), 1);
  qlsim_clear_log();
  EXPECT_EQ(qlCAN_Send(0x123, 8, nullptr, 0), 1);
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
  EXPECT_EQ(qlCAN_Send(0x123, 8, kData.data(), 0), 0);
}

// ---- Receiving ------------------------------------------------------------------------------

TEST_F(CanTrafficE2e, SentFramesEchoedBackCarryTheAdapterTimeStamps) {
  Init(0);
  qlsim_loopback(0, 1);  // another node repeating every frame sent
  const uint32_t ids[] = {0x123, 0x1ABCDEF0, 0x7FF};
  uint32_t before[3], after[3];
  for (int i = 0; i < 3; ++i) {
    before[i] = SimMsAtLeast();
    ASSERT_EQ(qlCAN_Send(ids[i], 8, kData.data(), 0), 0);
    after[i] = SimMsAtMost();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 3; ++i) {
    Frame f;
    ASSERT_EQ(f.Recv(), 0) << i;
    EXPECT_EQ(f.id, ids[i]);
    EXPECT_EQ(f.dlc, 8);
    EXPECT_EQ(0, std::memcmp(f.data, kData.data(), 8));
    EXPECT_GE(f.stamp + 2, before[i]) << "stamped when it was sent";
    EXPECT_LE(f.stamp, after[i] + 1);
  }
  Frame none;
  EXPECT_EQ(none.Recv(), 1);
  EXPECT_TRUE(none.Untouched());
}

TEST_F(CanTrafficE2e, ReceivedFramesAreDecodedByThePayloadLayout) {
  Init(0);
  Bytes payload = {0x31, 0x00, 0x05, 0x00, 0x00, 0x07, 0xFF, 0x08};
  payload.insert(payload.end(), kData.begin(), kData.end());
  payload.insert(payload.end(), {0x00, 0x00, 0x03, 0xE8});
  ASSERT_EQ(qlsim_push_frame(0, payload.data(), static_cast<uint16_t>(payload.size())), 0);
  Frame f;
  ASSERT_EQ(f.Recv(), 0);
  EXPECT_EQ(f.id, 0x7FFu);
  EXPECT_EQ(f.dlc, 8);
  EXPECT_EQ(0, std::memcmp(f.data, kData.data(), 8));
  EXPECT_EQ(f.stamp, 1000u);
}

TEST_F(CanTrafficE2e, Bit31OfReceivedIdentifiersIsClearedInIdentifierModeOneOnly) {
  struct Case {
    uint8_t idMode;
    uint32_t received, handedOut;
  } cases[] = {
      {1, 0x80000456, 0x456},
      {1, 0x456, 0x456},
      {0, 0x80000456, 0x80000456},
      {2, 0x80000456, 0x80000456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "idMode " << int{c.idMode} << " id " << std::hex << c.received);
    Init(c.idMode);
    ASSERT_EQ(qlsim_inject_can(0, c.received, 2, kData.data(), 9), 0);
    Frame f;
    ASSERT_EQ(f.Recv(), 0);
    EXPECT_EQ(f.id, c.handedOut);
    EXPECT_EQ(f.dlc, 2);
    EXPECT_EQ(0, std::memcmp(f.data, kData.data(), 8)) << "all eight bytes whatever the dlc";
  }
}

TEST_F(CanTrafficE2e, FramesMixedWithResponsesAndSplitAcrossArrivals) {
  Init(0);
  ASSERT_EQ(qlsim_inject_can(0, 0x301, 8, kData.data(), 1), 0);
  const uint8_t answer[2] = {1, 7};
  ASSERT_EQ(qlsim_send_response(0, 0xA2, answer, 2), 0);
  ASSERT_EQ(qlsim_send_report(0, kData.data(), 4), 0);
  ASSERT_EQ(qlsim_inject_can(0, 0x302, 8, kData.data(), 2), 0);

  Frame f;
  ASSERT_EQ(f.Recv(), 0);
  EXPECT_EQ(f.id, 0x301u);
  EXPECT_EQ(qlCAN_Recv_Status(), 1) << "the second frame was taken in by the same pump run";
  ASSERT_EQ(f.Recv(), 0);
  EXPECT_EQ(f.id, 0x302u);

  // A frame whose payload has only partly arrived waits for its rest.
  Bytes frame = {0x61, 0x00, 0x14, 0x31, 0x00, 0x00, 0x00, 0x00, 0x03, 0x03, 0x08};
  frame.insert(frame.end(), kData.begin(), kData.end());
  frame.insert(frame.end(), {0x00, 0x00, 0x00, 0x05});
  ASSERT_EQ(qlsim_push_rx(0, frame.data(), 12), 0);
  Frame partial;
  EXPECT_EQ(partial.Recv(), 1);
  EXPECT_TRUE(partial.Untouched());
  ASSERT_EQ(qlsim_push_rx(0, frame.data() + 12, static_cast<uint32_t>(frame.size() - 12)), 0);
  ASSERT_EQ(qlsim_inject_can(0, 0x304, 1, kData.data(), 6), 0);
  ASSERT_EQ(f.Recv(), 0);
  EXPECT_EQ(f.id, 0x303u);
  EXPECT_EQ(f.stamp, 5u);
  ASSERT_EQ(f.Recv(), 0);
  EXPECT_EQ(f.id, 0x304u);
}

TEST_F(CanTrafficE2e, PumpErrorsComeOnlyOnceTheRingIsEmpty) {
  Init(0);
  for (uint32_t id : {0x401u, 0x402u, 0x403u}) {
    ASSERT_EQ(qlsim_inject_can(0, id, 8, kData.data(), 0), 0);
  }
  Frame f;
  ASSERT_EQ(f.Recv(), 0);
  ASSERT_EQ(qlCAN_Recv_Status(), 2);

  ASSERT_EQ(qlsim_inject_can(0, 0x404, 8, kData.data(), 0), 0);
  qlsim_fail("FT_GetQueueStatus", 4, -1);
  for (const uint32_t id : {0x402u, 0x403u}) {
    ASSERT_EQ(f.Recv(), 0);
    EXPECT_EQ(f.id, id);
  }
  Frame failed;
  EXPECT_EQ(failed.Recv(), 2);
  EXPECT_TRUE(failed.Untouched());
  qlsim_clear_faults();
  ASSERT_EQ(f.Recv(), 0);
  EXPECT_EQ(f.id, 0x404u);

  // A read whose status fails gives 5 once the ring is empty; the bytes it did deliver are kept
  // and parsed: 8 bytes of a frame, completed by the next read, then a whole frame and a part.
  ASSERT_EQ(qlsim_inject_can(0, 0x405, 8, kData.data(), 0), 0);
  qlsim_failed_read_delivers(8);
  qlsim_fail("FT_Read", 4, 1);
  EXPECT_EQ(failed.Recv(), 5);
  EXPECT_TRUE(failed.Untouched());
  ASSERT_EQ(f.Recv(), 0);
  EXPECT_EQ(f.id, 0x405u);
  for (const uint32_t id : {0x406u, 0x407u}) {
    ASSERT_EQ(qlsim_inject_can(0, id, 8, kData.data(), 0), 0);
  }
  qlsim_failed_read_delivers(23 + 8);
  qlsim_fail("FT_Read", 4, 1);
  for (const uint32_t id : {0x406u, 0x407u}) {
    ASSERT_EQ(f.Recv(), 0);
    EXPECT_EQ(f.id, id);
  }
  // The failure is not lost behind the frames that read completed: the first call that finds no
  // frame reports it (a wait says there is something to look at), once.
  EXPECT_EQ(qlCAN_Wait(0), 0);
  EXPECT_EQ(failed.Recv(), 5);
  EXPECT_TRUE(failed.Untouched());
  EXPECT_EQ(failed.Recv(), 1);
  EXPECT_EQ(qlCAN_Wait(0), 1);
  EXPECT_EQ(qlsim_rx_pending(0), 0u);
}

// Reads that succeed with fewer bytes than the queue reported (a read time-out that passed) are
// no error: nothing is lost, the frame completes from what the reads brought.
TEST_F(CanTrafficE2e, ShortReadsAreNoErrorAndTheFrameCompletes) {
  Init(0);
  qlsim_set_read_chunk(0, 8);
  ASSERT_EQ(qlsim_inject_can(0, 0x407, 8, kData.data(), 9), 0);
  Frame f;
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(f.Recv(), 1) << run;  // 8 and 16 of its 23 bytes: nothing to hand out yet
    EXPECT_TRUE(f.Untouched());
  }
  ASSERT_EQ(f.Recv(), 0);
  EXPECT_EQ(f.id, 0x407u);
  EXPECT_EQ(f.stamp, 9u);
  EXPECT_EQ(qlsim_call_count("FT_Read"), 3u);
}

// Unplugged while frames wait: every frame taken in is handed out, then the failure shows.
TEST_F(CanTrafficE2e, UnplugHandsOutWhatCameThenFails) {
  Init(0);
  for (uint32_t id : {0x501u, 0x502u, 0x503u}) {
    ASSERT_EQ(qlsim_inject_can(0, id, 8, kData.data(), 0), 0);
  }
  Frame f;
  ASSERT_EQ(f.Recv(), 0);
  ASSERT_EQ(qlsim_detach(0), 0);
  for (const uint32_t id : {0x502u, 0x503u}) {
    ASSERT_EQ(f.Recv(), 0);
    EXPECT_EQ(f.id, id);
  }
  Frame failed;
  EXPECT_EQ(failed.Recv(), 2);
  EXPECT_TRUE(failed.Untouched());
  EXPECT_EQ(qlCAN_Wait(100), 2);
}

TEST_F(CanTrafficE2e, NullOutputsTakeNothing) {
  Init(0);
  ASSERT_EQ(qlsim_inject_can(0, 0x501, 8, kData.data(), 0), 0);
  const uint32_t queued = qlsim_rx_pending(0);
  uint32_t id, stamp;
  uint8_t dlc, data[8];
  EXPECT_EQ(qlCAN_Recv(nullptr, &dlc, data, &stamp), 1);
  EXPECT_EQ(qlCAN_Recv(&id, nullptr, data, &stamp), 1);
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, nullptr, &stamp), 1);
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, nullptr), 1);
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
  EXPECT_EQ(qlsim_rx_pending(0), queued);
  ASSERT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
  EXPECT_EQ(id, 0x501u);
}

TEST_F(CanTrafficE2e, RecvStatusCountsOnlyWhatAPumpRunTookIn) {
  Init(0);
  for (uint32_t id = 0x600; id < 0x605; ++id) {
    ASSERT_EQ(qlsim_inject_can(0, id, 8, kData.data(), 0), 0);
  }
  EXPECT_EQ(qlCAN_Recv_Status(), 0);
  Frame f;
  ASSERT_EQ(f.Recv(), 0);
  EXPECT_EQ(qlCAN_Recv_Status(), 4);
}

TEST_F(CanTrafficE2e, EmptyQueueCostsOneQueueQuery) {
  Init(0);
  Frame f;
  EXPECT_EQ(f.Recv(), 1);
  EXPECT_TRUE(f.Untouched());
  EXPECT_EQ(qlsim_call_count(nullptr), 1u);
  EXPECT_EQ(Calls("FT_GetQueueStatus"), 1u);
}

TEST_F(CanTrafficE2e, APeriodicSenderIsReceivedAtItsPeriod) {
  Init(0);
  const uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(qlsim_sender(0, 0x18DAF110, 8, data, 10, 5), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));

  std::vector<Frame> got;
  for (Frame f; f.Recv() == 0; f = Frame{}) got.push_back(f);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, 0x18DAF110u);
    EXPECT_EQ(0, std::memcmp(got[i].data, data, 8));
    if (i > 0) {
      EXPECT_EQ(got[i].stamp - got[i - 1].stamp, 10u);
    }
  }
}

// ---- Waiting --------------------------------------------------------------------------------

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The two ways a wait can idle: on the driver's receive event, or, when the driver refuses the
// registration, polling every 1 ms. Each leaves the adapter open and set up.
enum class Path { Event, Polling };
const Path kPaths[] = {Path::Event, Path::Polling};
const char* Name(Path path) { return path == Path::Event ? "event" : "polling"; }

void UsePath(Path path) {
  if (path == Path::Polling) {
    qlsim_fail("FT_SetEventNotification", 4, -1);
    ASSERT_EQ(qlCAN_SerialOpen("QL000001"), 0);
  }
  ASSERT_EQ(qlsim_event_registered(0), path == Path::Event ? 1 : 0);
  ASSERT_EQ(qlCAN_Init(0x0001F400, 0), 0);
}

TEST_F(CanTrafficE2e, WaitTimesOutWithinItsBoundOnAQuietBus) {
  for (const Path path : kPaths) {
    SCOPED_TRACE(Name(path));
    UsePath(path);
    for (const uint32_t timeout : {0u, 5u, 30u}) {
      double best = 1e9;
      for (int attempt = 0; attempt < 5; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(qlCAN_Wait(timeout), 1) << timeout;
        const double spent = MsSince(start);
        EXPECT_GE(spent, timeout) << timeout;
        EXPECT_LT(spent, timeout + 25.0) << timeout;  // a loaded machine may delay one attempt
        best = std::min(best, spent);
      }
      EXPECT_LE(best, timeout + 2.0) << timeout;
    }
  }
}

// On the event path an idle wait sleeps until its end instead of waking every millisecond.
TEST_F(CanTrafficE2e, AnIdleWaitBlocksOnTheEventAndPollsWithoutIt) {
  for (const Path path : kPaths) {
    SCOPED_TRACE(Name(path));
    UsePath(path);
    qlsim_clear_log();
    ASSERT_EQ(qlCAN_Wait(200), 1);
    const uint32_t queries = Calls("FT_GetQueueStatus");
    if (path == Path::Event) {
      EXPECT_LE(queries, 6u);
    } else {
      // Polls every millisecond or so, never spinning: far more queries than a blocked wait's,
      // at most one a millisecond. A busy machine stretches each 1 ms sleep, so the floor
      // leaves room for sleeps ten times as long.
      EXPECT_GE(queries, 20u);
      EXPECT_LE(queries, 202u);
    }
  }
}

TEST_F(CanTrafficE2e, WaitReturnsWhenAFrameFallsDueAndRecvHandsItOut) {
  for (const Path path : kPaths) {
    SCOPED_TRACE(Name(path));
    UsePath(path);
    // Timed from before the sender starts: the frame falls due 20 ms after the simulator's clock
    // reading, which a descheduled test could otherwise take well after.
    const auto start = std::chrono::steady_clock::now();
    qlsim_sender(0, 0x2A5, 8, kData.data(), 20, 1);
    ASSERT_EQ(qlCAN_Wait(1000), 0);
    const double spent = MsSince(start);
    EXPECT_GE(spent, 19.0);
    EXPECT_LT(spent, 200.0);
    Frame f;
    ASSERT_EQ(f.Recv(), 0);
    EXPECT_EQ(f.id, 0x2A5u);
    EXPECT_EQ(qlCAN_Wait(0), 1);  // nothing else is waiting
  }
}

TEST_F(CanTrafficE2e, WaitOnAnUnpluggedAdapterFails) {
  Init(0);
  qlsim_loopback(0, 1);
  ASSERT_EQ(qlCAN_Send(0x111, 8, kData.data(), 0), 0);
  Frame f;
  ASSERT_EQ(f.Recv(), 0);
  ASSERT_EQ(qlsim_detach(0), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qlCAN_Wait(1000), 2);
  EXPECT_LT(MsSince(start), 100.0);
}

// A sending thread is never held up by a thread blocked in the wait, and the waiter sees the
// frames that come back.
TEST_F(CanTrafficE2e, SendFromAnotherThreadDuringAWait) {
  for (const Path path : kPaths) {
    SCOPED_TRACE(Name(path));
    UsePath(path);
    qlsim_loopback(0, 1);
    constexpr int kFrames = 200;
    std::atomic<bool> done{false};
    std::atomic<int> sent{0}, sendFailures{0};
    double slowestSendMs = 0;
    std::thread sender([&] {
      for (int i = 0; i < kFrames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (qlCAN_Send(0x600 + static_cast<uint32_t>(i), 8, kData.data(), 0) != 0) ++sendFailures;
        ++sent;
        slowestSendMs = std::max(slowestSendMs, MsSince(start));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      done = true;
    });
    // The receiving side waits on this thread only; Recv runs once the sender has finished, so
    // that no other call overlaps.
    // A wait that begins once a frame has come back finds it queued. On a loaded machine this
    // thread may get no turn at all until the sender is done, so the count of such waits is
    // not required to be above zero.
    int woken = 0, late = 0;
    while (!done) {
      const bool framesBack = sent > 0;
      const int32_t r = qlCAN_Wait(5);
      ASSERT_NE(r, 2);
      woken += r == 0 ? 1 : 0;
      late += framesBack && r != 0 ? 1 : 0;
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.join();
    EXPECT_EQ(sendFailures, 0);
    EXPECT_EQ(late, 0) << "waits that timed out with frames queued (" << woken << " woken)";
    EXPECT_LT(slowestSendMs, 50.0);
    std::vector<uint32_t> ids;
    Frame f;
    while (f.Recv() == 0) ids.push_back(f.id);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(ids[i], 0x600u + i);
  }
}

// The simulator signals the receive event while it holds its own state lock, as the least careful
// driver does (its reader thread holds its queue lock). A wait that called the driver while it
// held the event's mutex would deadlock against it; the watchdog turns that into a failure.
TEST_F(CanTrafficE2e, WaitsNeverDeadlockAgainstADriverThatSignalsUnderItsLock) {
  Init(0);
  ASSERT_EQ(qlsim_event_registered(0), 1);
  constexpr int kFrames = 3000;
  std::mutex lock;
  std::condition_variable ended;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> held(lock);
    if (!ended.wait_for(held, std::chrono::seconds(60), [&] { return finished; })) {
      std::fprintf(stderr, "deadlock: the receiving thread and the driver's thread are stuck\n");
      std::_Exit(1);
    }
  });
  std::atomic<int> received{0}, failures{0};
  std::thread receiver([&] {
    Frame f;
    while (received < kFrames) {
      if (qlCAN_Wait(50) == 2) ++failures;
      while (f.Recv() == 0) ++received;
    }
  });
  // Every arrival wakes the driver's thread, which signals under its lock.
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(qlsim_inject_can(0, 0x100 + static_cast<uint32_t>(i % 256), 8, kData.data(), 0), 0);
    if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  receiver.join();
  {
    const std::lock_guard<std::mutex> held(lock);
    finished = true;
  }
  ended.notify_one();
  watchdog.join();
  EXPECT_EQ(received, kFrames);
  EXPECT_EQ(failures, 0);
}

// ---- Reset ----------------------------------------------------------------------------------

TEST_F(CanTrafficE2e, ResetResetsTheChipAndEmptiesTheRingButKeepsAPendingReport) {
  Init(1);
  for (uint32_t id : {0x701u, 0x702u, 0x703u}) {
    ASSERT_EQ(qlsim_inject_can(0, id, 8, kData.data(), 0), 0);
  }
  const uint8_t report[3] = {0x0A, 0x0B, 0x0C};
  ASSERT_EQ(qlsim_send_report(0, report, 3), 0);
  Frame f;
  ASSERT_EQ(f.Recv(), 0);  // takes in all three frames and the report
  ASSERT_EQ(qlCAN_Recv_Status(), 2);
  qlsim_chip before{};
  ASSERT_EQ(qlsim_chip_get(0, &before), 0);

  EXPECT_EQ(qlCAN_Reset(), 0);
  qlsim_chip after{};
  ASSERT_EQ(qlsim_chip_get(0, &after), 0);
  EXPECT_EQ(after.resets, before.resets + 1);
  EXPECT_EQ(qlCAN_Recv_Status(), 0);
  EXPECT_EQ(f.Recv(), 1);

  uint8_t buffer[297] = {};
  EXPECT_EQ(qlDAT_Read(buffer), 2) << "three bytes of the report were still pending";
  EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes(report, report + 3));

  qlsim_clear_writes(0);
  ASSERT_EQ(qlCAN_Send(0x123, 0, kData.data(), 0), 0);
  EXPECT_EQ(LastWrite()[6], 0x80) << "the identifier mode stays";
}

TEST_F(CanTrafficE2e, ResetEmptiesTheRingEvenWhenTheChipResetFails) {
  Init(0);
  ASSERT_EQ(qlsim_inject_can(0, 0x801, 8, kData.data(), 0), 0);
  ASSERT_EQ(qlsim_inject_can(0, 0x802, 8, kData.data(), 0), 0);
  Frame f;
  ASSERT_EQ(f.Recv(), 0);
  qlsim_fail("FT_ResetDevice", 4, 1);
  EXPECT_EQ(qlCAN_Reset(), 1);
  EXPECT_EQ(qlCAN_Recv_Status(), 0);
}

}  // namespace
