// CAN set-up, send and receive against the scripted driver and the virtual clock.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/seams.h"
#include "link/store.h"
#include "qlcan.h"
#include "support/fake_driver.h"
#include "support/virtual_platform.h"

namespace {

using namespace qlcan;
using Bytes = std::vector<uint8_t>;

// The eight bytes differ from one another, so a swapped, shifted or missing byte shows up in any
// comparison. They serve both as the data of received frames and as the data handed to qlCAN_Send.
constexpr std::array<uint8_t, 8> kData = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};

// Payload of a received CAN frame (type 0x31); `spare` stands where a transmit frame has its flags.
Bytes CanPayload(uint32_t id, uint8_t dlc, uint32_t stamp, uint8_t spare = 0) {
  // The payload is 20 bytes long: eight head bytes, eight data bytes and four of time stamp. The
  // identifier goes in high byte first, so 0x7FF becomes 00 00 07 FF.
  Bytes p = {0x31,
             0x00,
             spare,
             static_cast<uint8_t>(id >> 24),
             static_cast<uint8_t>(id >> 16),
             static_cast<uint8_t>(id >> 8),
             static_cast<uint8_t>(id),
             dlc};
  // All eight data bytes go in whatever `dlc` says, so a frame with a dlc of 2 is as long as one
  // with 8.
  p.insert(p.end(), kData.begin(), kData.end());
  // High byte first again: a stamp of 1000 (0x3E8) is appended as 00 00 03 E8. `shift` has to be
  // signed, because the loop ends when it falls from 0 to -8.
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(stamp >> shift));
  return p;
}

// Two head bytes, the type 0x33 and the command number 0x00, then one byte of data. The command
// number is what tells it from an answer such as 33 42 01, which acknowledges nothing here.
const Bytes kSetupAck = {0x33, 0x00, 0x01};

class CanTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Install();
    vclock::Reset();
    seam::DeviceHandle() = fake::FakeHandle(1);
  }

  // Scripts the adapter: when the set-up command is written, these frames arrive, in order.
  void OnSetup(std::vector<Bytes> frames) {
    // The frames are captured by copy because the hook runs later, inside qlCAN_Init, when the
    // argument of OnSetup is gone. Answering from the write hook makes the frames arrive after the
    // command, which is the order an acknowledgement needs to count.
    fake.onWrite = [this, frames](const uint8_t* bytes, uint32_t n) {
      // Matches the set-up command alone: 11 bytes with 0x32 and 0x00 behind the three link bytes.
      // A CAN frame from qlCAN_Send has 19 bytes and 0x30 in that place, so it sets off no answer.
      if (n == 11 && bytes[3] == 0x32 && bytes[4] == 0x00) {
        for (const Bytes& f : frames) fake.PushFrame(f);
      }
    };
  }

  // Puts `n` frames into the ring the way the library does: through a receive.
  void FillRing(int n) {
    // One frame more than asked for, since the receive below hands one out. FillRing(2) queues
    // 0x100 to 0x102 and leaves 0x101 and 0x102 in the ring.
    for (int i = 0; i <= n; ++i) fake.PushFrame(CanPayload(0x100 + i, 8, i));
    uint32_t id;
    uint8_t dlc, data[8];
    uint32_t stamp;
    // A single receive takes in the whole driver queue and hands out the oldest frame; the others
    // stay in the ring. A failed ASSERT here leaves only this helper, and the calling test runs
    // on.
    ASSERT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);  // takes the first one out again
    ASSERT_EQ(id, 0x100u);
    ASSERT_EQ(qlCAN_Recv_Status(), n);
  }

  // A reference to the one shared driver, not a copy. The member has the name of the namespace,
  // yet `fake::FakeHandle` still works in the tests, because a name before `::` is looked up among
  // namespaces and types only.
  fake::Driver& fake = fake::Driver::Get();
};

// ---- qlCAN_Init ---------------------------------------------------------------------------------

TEST_F(CanTraffic, InitSendsTheSetupCommandAndSetsTheLatencyTimer) {
  OnSetup({kSetupAck});
  EXPECT_EQ(qlCAN_Init(0x12345678, 1), 0);

  ASSERT_EQ(fake.writes.size(), 1u);
  EXPECT_EQ(fake.writes[0],
            (Bytes{0x61, 0x00, 0x08, 0x32, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x01}));
  const auto latency = fake.CallsOf("FT_SetLatencyTimer");
  ASSERT_EQ(latency.size(), 1u);
  EXPECT_EQ(latency[0]->handle, fake::FakeHandle(1));
  EXPECT_EQ(latency[0]->args, (std::vector<uint64_t>{1}));
  EXPECT_EQ(seam::ResponseLength(), 0) << "the acknowledgement is not left pending";
}

TEST_F(CanTraffic, InitResultTellsWhetherItsOwnAcknowledgementCame) {
  struct Case {
    const char* name;
    std::vector<Bytes> answer;
    int32_t result;
    uint16_t pending;  // what is left for qlDAT_Read: the acknowledgement is dropped, others stay
  } cases[] = {
      {"acknowledged", {kSetupAck}, 0, 0},
      {"silent", {}, 1, 0},
      {"answer to another command", {{0x33, 0x42, 0x01}}, 1, 1},
      {"data report", {{0x41, 0x00, 0x07, 0x08}}, 1, 2},
      {"acknowledged after a CAN frame", {CanPayload(0x55, 1, 2), kSetupAck}, 0, 0},
      {"acknowledged after a data report", {{0x41, 0x00, 0x07}, kSetupAck}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    OnSetup(c.answer);
    const uint32_t start = vclock::Now;
    EXPECT_EQ(qlCAN_Init(0, 0), c.result);
    if (c.result == 1) {
      EXPECT_GE(vclock::Now - start, 50u) << "waited the full 50 ms";
    }
    EXPECT_EQ(fake.latency, 1);
    EXPECT_EQ(qlCAN_Recv_Status(), 0);
    EXPECT_EQ(seam::ResponseLength(), c.pending);
  }
}

// An acknowledged set-up whose latency timer could not be set fails; the rest took effect.
TEST_F(CanTraffic, InitFailsWhenTheLatencyTimerCannotBeSet) {
  OnSetup({kSetupAck});
  fake.Fail("FT_SetLatencyTimer", 4);
  fake.PushFrame(CanPayload(0x55, 1, 2));  // came before the set-up: dropped all the same
  EXPECT_EQ(qlCAN_Init(0, 1), 1);
  EXPECT_EQ(fake.Count("FT_SetLatencyTimer"), 1);
  EXPECT_EQ(fake.latency, 16);
  EXPECT_EQ(seam::IdMode(), 1);
  EXPECT_EQ(seam::ResponseLength(), 0) << "the acknowledgement is dropped";
  EXPECT_EQ(qlCAN_Recv_Status(), 0);
}

TEST_F(CanTraffic, InitTakesAnAnswerPendingBeforeItsCommandAsNoAcknowledgement) {
  const uint8_t stale = 0x5A;
  PostResponse(0x33, 0x00, &stale, 1);
  EXPECT_EQ(qlCAN_Init(0, 0), 1);

  // Not taken, so still there for whoever reads the slot next.
  uint8_t buffer[297] = {};
  EXPECT_EQ(qlDAT_Read(buffer), 0);
  EXPECT_EQ(buffer[0], stale);
  EXPECT_EQ(seam::ResponseLength(), 0);
}

TEST_F(CanTraffic, InitWithoutAnAnswerStillStoresTheIdentifierModeAndEmptiesTheRing) {
  FillRing(3);
  EXPECT_EQ(qlCAN_Init(0, 1), 1);
  EXPECT_EQ(qlCAN_Recv_Status(), 0);
  EXPECT_EQ(fake.latency, 1);

  // Without this, writes[0] would be the set-up command and not the CAN frame that is checked
  // below.
  fake.writes.clear();
  ASSERT_EQ(qlCAN_Send(0x123, 0, kData.data(), 0), 0);
  ASSERT_EQ(fake.writes.size(), 1u);
  // Bytes 6 to 9 of the frame hold the identifier. Mode 1 sets bit 31, so 0x123 goes out as 80 00
  // 01 23, which proves that the mode was stored although qlCAN_Init returned 1.
  EXPECT_EQ(Bytes(fake.writes[0].begin() + 6, fake.writes[0].begin() + 10),
            (Bytes{0x80, 0x00, 0x01, 0x23}));
}

TEST_F(CanTraffic, InitWhoseCommandIsNotWrittenReturnsWithoutWaiting) {
  for (bool shortWrite : {false, true}) {
    SCOPED_TRACE(shortWrite ? "write not completed" : "failed write");
    SetUp();
    OnSetup({kSetupAck});
    FillRing(2);
    fake.calls.clear();
    if (shortWrite) {
      fake.Short("FT_Write", 10);
      fake.Short("FT_Write", 0);  // the rest is not taken
    } else {
      fake.Fail("FT_Write", 4);
    }
    EXPECT_EQ(qlCAN_Init(0, 1), 1);
    // One query: the drain before the write; no wait after a frame that did not go out.
    EXPECT_EQ(fake.Count("FT_GetQueueStatus"), 1);
    EXPECT_EQ(seam::IdMode(), 1);
    EXPECT_EQ(qlCAN_Recv_Status(), 0);
    EXPECT_EQ(fake.latency, 1);
  }
}

TEST_F(CanTraffic, InitDropsFramesReceivedDuringItsWaitAndKeepsThoseQueuedBehindTheAnswer) {
  FillRing(2);
  // The frame ahead of the answer enters the ring during the wait and is lost when the ring is
  // emptied. The pump stops at the answer, so 0x202 is still in the driver's queue and the next
  // receive finds it.
  OnSetup({CanPayload(0x201, 8, 1), kSetupAck, CanPayload(0x202, 8, 2)});
  ASSERT_EQ(qlCAN_Init(0, 0), 0);
  EXPECT_EQ(qlCAN_Recv_Status(), 0);

  uint32_t id = 0, stamp = 0;
  uint8_t dlc = 0, data[8];
  ASSERT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
  EXPECT_EQ(id, 0x202u);
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 1);
}

TEST_F(CanTraffic, InitNeedsTheLinkAndTheLatencyEntryPoints) {
  for (const char* entry : {"FT_Write", "FT_GetQueueStatus", "FT_Read", "FT_SetLatencyTimer"}) {
    SCOPED_TRACE(entry);
    SetUp();
    fake.Remove(entry);
    EXPECT_EQ(qlCAN_Init(0, 1), 1);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(seam::IdMode(), 0);
  }
}

// ---- qlCAN_Send ---------------------------------------------------------------------------------

TEST_F(CanTraffic, SendWritesOneNineteenByteFrame) {
  ASSERT_EQ(qlCAN_Send(0x123, 2, kData.data(), 1), 0);
  ASSERT_EQ(fake.writes.size(), 1u);
  // 00 10 counts the 16 bytes behind the three link bytes, 19 in all. The flags value 1 appears as
  // 0x10, and all eight data bytes follow although the dlc is 2.
  Bytes expected = {0x61, 0x00, 0x10, 0x30, 0x00, 0x10, 0x00, 0x00, 0x01, 0x23, 0x02};
  expected.insert(expected.end(), kData.begin(), kData.end());
  EXPECT_EQ(fake.writes[0], expected);
  EXPECT_EQ(fake.CallsOf("FT_Write")[0]->handle, fake::FakeHandle(1));
  EXPECT_EQ(fake.calls.size(), 1u) << "no pump run, no wait";
}

TEST_F(CanTraffic, SendCarriesIdentifierFlagsAndDataLengthCode) {
  struct Case {
    uint8_t idMode;
    uint32_t id;
    uint8_t dlc, flags;
    Bytes idBytes;
    uint8_t flagByte;
  } cases[] = {
      {0, 0x123, 2, 0x01, {0x00, 0x00, 0x01, 0x23}, 0x10},
      {1, 0x123, 2, 0x01, {0x80, 0x00, 0x01, 0x23}, 0x10},
      {1, 0x80000123, 2, 0x01, {0x80, 0x00, 0x01, 0x23}, 0x10},
      {0, 0x80000123, 2, 0x01, {0x80, 0x00, 0x01, 0x23}, 0x10},
      {2, 0x80000123, 2, 0x01, {0x80, 0x00, 0x01, 0x23}, 0x10},
      {2, 0x123, 2, 0x01, {0x00, 0x00, 0x01, 0x23}, 0x10},
      {0, 0x1ABCDEF0, 8, 0x1F, {0x1A, 0xBC, 0xDE, 0xF0}, 0xF0},
      {0, 0x7FF, 8, 0x10, {0x00, 0x00, 0x07, 0xFF}, 0x00},
      {0, 0x7FF, 3, 0x00, {0x00, 0x00, 0x07, 0xFF}, 0x00},
      {0, 0x7FF, 15, 0x00, {0x00, 0x00, 0x07, 0xFF}, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "idMode " << int{c.idMode} << " id " << std::hex << c.id << " dlc " << std::dec
                 << int{c.dlc} << " flags " << int{c.flags});
    SetUp();
    seam::IdMode() = c.idMode;
    ASSERT_EQ(qlCAN_Send(c.id, c.dlc, kData.data(), c.flags), 0);
    ASSERT_EQ(fake.writes.size(), 1u);
    const Bytes& w = fake.writes[0];
    ASSERT_EQ(w.size(), 19u);
    EXPECT_EQ(w[5], c.flagByte);
    EXPECT_EQ(Bytes(w.begin() + 6, w.begin() + 10), c.idBytes);
    EXPECT_EQ(w[10], c.dlc);
    EXPECT_EQ(Bytes(w.begin() + 11, w.end()), Bytes(kData.begin(), kData.end()));
  }
}

TEST_F(CanTraffic, SendCompletesAWriteTakenInPartAtEveryCut) {
  // Runs from 1 to 18, the cuts that leave something on both sides. A write that takes nothing is
  // a failure and belongs to the next test.
  for (uint32_t cut = 1; cut < 19; ++cut) {
    SCOPED_TRACE(cut);
    SetUp();
    fake.Short("FT_Write", cut);
    EXPECT_EQ(qlCAN_Send(0x123, 2, kData.data(), 1), 0);
    Bytes frame = {0x61, 0x00, 0x10, 0x30, 0x00, 0x10, 0x00, 0x00, 0x01, 0x23, 0x02};
    frame.insert(frame.end(), kData.begin(), kData.end());
    EXPECT_EQ(fake.AllWritten(), frame);
  }
}

TEST_F(CanTraffic, SendFailsWhenTheFrameCannotGoOutWholeAndOnMissingData) {
  fake.Fail("FT_Write", 4);
  EXPECT_EQ(qlCAN_Send(0x123, 8, kData.data(), 0), 1);

  // 18 of the 19 bytes are taken, then none, so the frame stays incomplete and the send gives up.
  fake.Short("FT_Write", 18);
  fake.Short("FT_Write", 0);  // the last byte is not taken
  EXPECT_EQ(qlCAN_Send(0x123, 8, kData.data(), 0), 1);

  fake.calls.clear();
  EXPECT_EQ(qlCAN_Send(0x123, 8, nullptr, 0), 1);
  EXPECT_TRUE(fake.calls.empty());

  fake.Remove("FT_Write");
  EXPECT_EQ(qlCAN_Send(0x123, 8, kData.data(), 0), 1);
  EXPECT_TRUE(fake.calls.empty());
}

// ---- qlCAN_Recv ---------------------------------------------------------------------------------

TEST_F(CanTraffic, RecvDecodesAReceivedFrame) {
  // The spare byte of 0x05 must leave no trace in what is handed out.
  fake.PushFrame(CanPayload(0x7FF, 8, 1000, 0x05));
  uint32_t id = 0, stamp = 0;
  uint8_t dlc = 0, data[8] = {};
  ASSERT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
  EXPECT_EQ(id, 0x7FFu);
  EXPECT_EQ(dlc, 8);
  EXPECT_EQ(0, std::memcmp(data, kData.data(), 8));
  EXPECT_EQ(stamp, 1000u);
}

TEST_F(CanTraffic, RecvClearsBit31InIdentifierModeOneOnly) {
  struct Case {
    uint8_t idMode;
    uint32_t received, handedOut;
  } cases[] = {
      {1, 0x80000456, 0x456},         {1, 0x456, 0x456},
      {0, 0x80000456, 0x80000456},    {2, 0x80000456, 0x80000456},
      {0xFF, 0x9FFFFFFF, 0x9FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "idMode " << int{c.idMode} << " id " << std::hex << c.received);
    SetUp();
    seam::IdMode() = c.idMode;
    fake.PushFrame(CanPayload(c.received, 2, 7));
    uint32_t id = 0, stamp = 0;
    uint8_t dlc = 0, data[8] = {};
    ASSERT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
    EXPECT_EQ(id, c.handedOut);
    EXPECT_EQ(dlc, 2);
    EXPECT_EQ(0, std::memcmp(data, kData.data(), 8)) << "all eight bytes whatever the dlc";
  }
}

TEST_F(CanTraffic, RecvOnAnEmptyQueueAndRingReturnsOneAfterOneQueueQuery) {
  // Marker values: the outputs must still hold them after a receive that had nothing to hand out.
  uint32_t id = 0xAAAAAAAA, stamp = 0xBBBBBBBB;
  uint8_t dlc = 0xCC, data[8];
  std::memset(data, 0xDD, sizeof data);
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 1);
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.Count("FT_GetQueueStatus"), 1);
  EXPECT_EQ(id, 0xAAAAAAAAu);
  EXPECT_EQ(stamp, 0xBBBBBBBBu);
  EXPECT_EQ(dlc, 0xCC);
  for (uint8_t b : data) EXPECT_EQ(b, 0xDD);
}

TEST_F(CanTraffic, RecvHandsOutFramesOldestFirstOnePerCall) {
  for (uint32_t i = 0; i < 3; ++i) fake.PushFrame(CanPayload(0x10 + i, 1, 100 + i));
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t id = 0, stamp = 0;
    uint8_t dlc = 0, data[8];
    ASSERT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
    EXPECT_EQ(id, 0x10 + i);
    EXPECT_EQ(stamp, 100 + i);
    // The first receive takes in all three frames, so the ring holds 2, 1 and then 0 after each
    // call.
    EXPECT_EQ(qlCAN_Recv_Status(), static_cast<int32_t>(2 - i));
  }
}

// Frames taken in before a failure are never stranded: the ring is handed out first, and the
// pump's error becomes the result only once it is empty. An unplugged adapter (every queue query
// failing, with or without a count) thus ends in 2, never in a quiet 1.
TEST_F(CanTraffic, RecvHandsOutTheRingWhateverThePumpMetThenItsError) {
  struct Case {
    const char* name;
    void (*script)(fake::Driver&);
    int32_t result;
  } cases[] = {
      {"unplugged, the failed query reports a count",
       [](fake::Driver& d) {
         d.PushFrame(CanPayload(0x300, 8, 0));
         d.Fail("FT_GetQueueStatus", 4, 1000);
       },
       2},
      {"unplugged, the failed query writes no count",
       [](fake::Driver& d) {
         d.PushFrame(CanPayload(0x300, 8, 0));
         d.failedQueueDeliversCount = false;
         d.Fail("FT_GetQueueStatus", 4, 1000);
       },
       2},
      {"unplugged, the read fails",
       [](fake::Driver& d) {
         d.PushFrame(CanPayload(0x300, 8, 0));
         d.Fail("FT_Read", 4, 1000);
       },
       5},
      {"no device held",
       [](fake::Driver& d) {
         d.PushFrame(CanPayload(0x300, 8, 0));
         seam::DeviceHandle() = nullptr;
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FillRing(2);
    c.script(fake);
    uint32_t id = 0xAAAAAAAA, stamp = 0xBBBBBBBB;
    uint8_t dlc = 0xCC, data[8];
    for (const uint32_t expected : {0x101u, 0x102u}) {
      ASSERT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
      EXPECT_EQ(id, expected);
    }
    id = 0xAAAAAAAA, stamp = 0xBBBBBBBB, dlc = 0xCC;
    std::memset(data, 0xDD, sizeof data);
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), c.result);
      EXPECT_EQ(id, 0xAAAAAAAAu);
      EXPECT_EQ(stamp, 0xBBBBBBBBu);
      EXPECT_EQ(dlc, 0xCC);
      for (uint8_t b : data) EXPECT_EQ(b, 0xDD);
    }
  }
}

TEST_F(CanTraffic, RecvWithNoDeviceHeldMakesNoDriverCall) {
  seam::DeviceHandle() = nullptr;
  uint32_t id = 0, stamp = 0;
  uint8_t dlc = 0, data[8];
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 2);
  EXPECT_TRUE(fake.calls.empty());
}

// A frame still arriving is no error: it waits in the pump and is handed out once complete.
TEST_F(CanTraffic, RecvOfAFrameStillArrivingWaitsForItsRest) {
  const Bytes frame = fake::LinkFrame(CanPayload(0x300, 8, 0));
  // 13 of the frame's 23 bytes arrive first. The second receive succeeds only if the pump has kept
  // them and joins the rest to them.
  fake.Push(Bytes(frame.begin(), frame.begin() + 13));
  uint32_t id = 0, stamp = 0;
  uint8_t dlc = 0, data[8];
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 1);
  fake.Push(Bytes(frame.begin() + 13, frame.end()));
  ASSERT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
  EXPECT_EQ(id, 0x300u);
}

TEST_F(CanTraffic, RecvWithANullOutputTakesNothing) {
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    SetUp();
    // One frame in the ring and one in the driver's queue, so the checks below can tell that
    // neither was touched.
    FillRing(1);
    fake.PushFrame(CanPayload(0x400, 8, 0));
    fake.calls.clear();
    uint32_t id = 0, stamp = 0;
    uint8_t dlc = 0, data[8];
    EXPECT_EQ(qlCAN_Recv(which == 0 ? nullptr : &id, which == 1 ? nullptr : &dlc,
                         which == 2 ? nullptr : data, which == 3 ? nullptr : &stamp),
              1);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(qlCAN_Recv_Status(), 1);
    // 23 is three link bytes and the 20 bytes of the payload.
    EXPECT_EQ(fake.rx.size(), 23u) << "the queued frame was not read";
  }
}

TEST_F(CanTraffic, RecvNeedsTheQueueAndReadEntryPoints) {
  for (const char* entry : {"FT_GetQueueStatus", "FT_Read"}) {
    SCOPED_TRACE(entry);
    SetUp();
    fake.PushFrame(CanPayload(0x400, 8, 0));
    fake.Remove(entry);
    uint32_t id = 0, stamp = 0;
    uint8_t dlc = 0, data[8];
    EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 1);
    EXPECT_TRUE(fake.calls.empty());
  }
}

// ---- qlCAN_Wait and qlCAN_Recv_Dropped ------------------------------------------------------

TEST_F(CanTraffic, WaitAnswersAtOnceForAFrameInTheRingOrBytesInTheQueue) {
  FillRing(1);
  fake.calls.clear();
  // A frame in the ring is answer enough, and the driver is not asked at all.
  EXPECT_EQ(qlCAN_Wait(100), 0);
  EXPECT_TRUE(fake.calls.empty());

  SetUp();
  fake.Push({0x61});  // a frame still arriving counts: the bytes are there to take in
  EXPECT_EQ(qlCAN_Wait(100), 0);
  EXPECT_EQ(fake.Count("FT_GetQueueStatus"), 1);
  EXPECT_EQ(fake.Count("FT_Read"), 0);
  EXPECT_EQ(fake.rx.size(), 1u);
  EXPECT_TRUE(vclock::Sleeps.empty());
}

TEST_F(CanTraffic, WaitTimesOutWithinItsBoundSleepingBetweenQueries) {
  // The second start lies 8 ms before the wrap, so the time-outs of 10 and 50 ms run across it
  // while 0 and 1 end before it. The unsigned subtraction below gives the right span in both
  // cases.
  for (const uint32_t start : {1000u, 0xFFFFFFF8u}) {  // the second crosses the tick's wrap
    for (const uint32_t timeout : {0u, 1u, 10u, 50u}) {
      SCOPED_TRACE(testing::Message() << "start " << start << ", time-out " << timeout);
      SetUp();
      vclock::Reset(start, 0);  // only sleeps move the clock
      EXPECT_EQ(qlCAN_Wait(timeout), 1);
      const uint32_t spent = vclock::Now - start;
      EXPECT_GE(spent, timeout);
      EXPECT_LE(spent, timeout + 2);
      for (const uint32_t ms : vclock::Sleeps) EXPECT_EQ(ms, 1u);
      // One query ahead of each sleep and a last one after it, so even a time-out of 0 looks at
      // the queue once.
      EXPECT_EQ(fake.Count("FT_GetQueueStatus"), static_cast<int>(vclock::Sleeps.size()) + 1);
    }
  }
}

TEST_F(CanTraffic, WaitEndsWhenBytesArrive) {
  vclock::Reset(1000, 0);
  // Called during each queue query. The frame is pushed once, at the first query from 1007 on, and
  // `n` is set by hand so that this same query already reports the 23 bytes. The lambda is mutable
  // because it keeps `sent` between calls.
  fake.onQueueCount = [&, sent = false](uint32_t& n) mutable {
    if (!sent && vclock::Now >= 1007) sent = true, fake.PushFrame(CanPayload(0x321, 8, 0)), n = 23;
  };
  EXPECT_EQ(qlCAN_Wait(1000), 0);
  // Tick readings are free here and each sleep lasts 1 ms, so the wait ends exactly when the bytes
  // arrive.
  EXPECT_EQ(vclock::Now, 1007u);
  uint32_t id = 0, stamp = 0;
  uint8_t dlc = 0, data[8];
  EXPECT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
  EXPECT_EQ(id, 0x321u);
}

TEST_F(CanTraffic, WaitFailsOnAFailedQueueQueryWhateverItReports) {
  struct Case {
    bool deliversCount;
    bool bytesQueued;
    int failingQuery;  // 1: the first; 4: after three that found nothing
  };
  // With both flags true the failed query even reports waiting bytes, and the result must still be
  // 2 and not 0.
  for (const Case c : {Case{true, true, 1}, Case{true, false, 1}, Case{false, true, 1},
                       Case{false, false, 1}, Case{true, false, 4}, Case{false, false, 4}}) {
    SCOPED_TRACE(testing::Message() << "count " << c.deliversCount << ", bytes " << c.bytesQueued
                                    << ", query " << c.failingQuery);
    SetUp();
    vclock::Reset(1000, 0);
    if (c.bytesQueued) fake.Push({0x61, 0x00});
    fake.failedQueueDeliversCount = c.deliversCount;
    if (c.failingQuery == 1) fake.Fail("FT_GetQueueStatus", 4);
    fake.onQueueCount = [&, n = 0](uint32_t&) mutable {
      // For query 4 the failure is armed during the third one. For query 1 the comparison is with
      // 0, which `n` never equals as it starts at 1; that case was armed above.
      if (++n == c.failingQuery - 1) fake.Fail("FT_GetQueueStatus", 4);  // arms the next one
    };
    EXPECT_EQ(qlCAN_Wait(1000), 2);
    EXPECT_EQ(fake.Count("FT_GetQueueStatus"), c.failingQuery);
  }
}

TEST_F(CanTraffic, WaitWithoutTheQueueQueryOrWithoutADeviceReturnsAtOnce) {
  const uint8_t data[8] = {};
  fake.Remove("FT_GetQueueStatus");
  EXPECT_EQ(qlCAN_Wait(1000), 1);
  RxAppend(0x10, 8, data, 0);
  EXPECT_EQ(qlCAN_Wait(1000), 0);

  SetUp();
  seam::DeviceHandle() = nullptr;
  EXPECT_EQ(qlCAN_Wait(1000), 2);
  RxAppend(0x10, 8, data, 0);
  EXPECT_EQ(qlCAN_Wait(1000), 0);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(vclock::Sleeps.empty());
}

TEST_F(CanTraffic, RecvDroppedCountsFramesTheFullRingDroppedWithoutADriverCall) {
  // Of 50003 frames four are dropped, so the ring keeps 49999. The oldest ones go first, which
  // makes identifier 4 the first to be handed out.
  for (int i = 0; i < 50003; ++i) fake.PushFrame(CanPayload(static_cast<uint32_t>(i), 8, 0));
  uint32_t id = 0, stamp = 0;
  uint8_t dlc = 0, data[8];
  ASSERT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
  EXPECT_EQ(id, 4u);  // 0..3 made room
  fake.calls.clear();
  EXPECT_EQ(qlCAN_Recv_Dropped(), 4u);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(qlCAN_Reset(), 0);
  EXPECT_EQ(qlCAN_Recv_Dropped(), 4u);  // counted since load, not since the last reset
}

// ---- qlCAN_Recv_Status and qlCAN_Reset
// -----------------------------------------------------------

TEST_F(CanTraffic, RecvStatusCountsOnlyFramesAlreadyTakenIn) {
  for (int i = 0; i < 4; ++i) fake.PushFrame(CanPayload(0x500 + i, 8, 0));
  // The four frames are still in the driver's queue, and the status does not fetch them. The
  // receive below takes all four in and hands one out, which leaves 3.
  EXPECT_EQ(qlCAN_Recv_Status(), 0);
  EXPECT_TRUE(fake.calls.empty()) << "no pump run";
  uint32_t id, stamp;
  uint8_t dlc, data[8];
  ASSERT_EQ(qlCAN_Recv(&id, &dlc, data, &stamp), 0);
  EXPECT_EQ(qlCAN_Recv_Status(), 3);
}

// The ring is emptied whatever the reset gave; the result tells whether the chip was reset.
TEST_F(CanTraffic, ResetEmptiesTheRingOnlyAndReportsTheChipReset) {
  const struct {
    const char* name;
    FtStatus status;  // of the reset
    bool held;
    int32_t result;
  } cases[] = {{"reset", 0, true, 0}, {"reset failed", 4, true, 1}, {"no device held", 0, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FillRing(3);
    const uint8_t pending[2] = {0x12, 0x34};
    PostResponse(0x33, 0xA2, pending, 2);
    seam::IdMode() = 1;
    if (c.status != 0) fake.Fail("FT_ResetDevice", c.status);
    if (!c.held) seam::DeviceHandle() = nullptr;
    fake.calls.clear();

    EXPECT_EQ(qlCAN_Reset(), c.result);
    const auto resets = fake.CallsOf("FT_ResetDevice");
    ASSERT_EQ(resets.size(), c.held ? 1u : 0u);
    if (c.held) {
      EXPECT_EQ(resets[0]->handle, fake::FakeHandle(1));
    }
    EXPECT_EQ(qlCAN_Recv_Status(), 0);
    EXPECT_EQ(seam::ResponseLength(), 2);
    EXPECT_EQ(seam::IdMode(), 1);
    EXPECT_EQ(seam::DeviceHandle(), c.held ? fake::FakeHandle(1) : nullptr);
  }
}

TEST_F(CanTraffic, ResetWithoutTheResetEntryPointFailsAndKeepsTheRing) {
  FillRing(2);
  fake.calls.clear();
  fake.Remove("FT_ResetDevice");
  EXPECT_EQ(qlCAN_Reset(), 1);
  EXPECT_TRUE(fake.calls.empty());
  // Unlike a reset that the driver refuses, a missing entry point ends the call before the ring is
  // emptied, so both frames can still be received.
  EXPECT_EQ(qlCAN_Recv_Status(), 2);
}

}  // namespace
