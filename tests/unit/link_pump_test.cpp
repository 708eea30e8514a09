// The receive pump: framing, resynchronisation, dispatch, results; and the response wait.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/module.h"
#include "core/seams.h"
#include "link/pump.h"
#include "link/store.h"
#include "qlcan.h"
#include "support/fake_driver.h"
#include "support/virtual_platform.h"

namespace {

using namespace qlcan;
using Bytes = std::vector<uint8_t>;

// A received CAN frame payload with identifier `id` and time stamp `stamp`.
Bytes CanPayload(uint32_t id, uint32_t stamp = 0) {
  return {0x31,
          0x00,
          0x00,
          uint8_t(id >> 24),
          uint8_t(id >> 16),
          uint8_t(id >> 8),
          uint8_t(id),
          8,
          1,
          2,
          3,
          4,
          5,
          6,
          7,
          8,
          uint8_t(stamp >> 24),
          uint8_t(stamp >> 16),
          uint8_t(stamp >> 8),
          uint8_t(stamp)};
}

class Pump : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.Install();
    vclock::Reset();
    seam::DeviceHandle() = fake::FakeHandle(1);
  }

  std::vector<uint32_t> Ids() {
    std::vector<uint32_t> ids;
    RxRecord record{};
    while (RxTake(record)) ids.push_back(record.Identifier);
    return ids;
  }

  Bytes Response() const { return Bytes(seam::ResponseSlot(), seam::ResponseSlot() + seam::ResponseLength()); }

  fake::Driver& driver = fake::Driver::Get();
};

TEST_F(Pump, EmptyQueueCostsOneQueryAndNoRead) {
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(driver.Count("FT_GetQueueStatus"), 1);
  EXPECT_EQ(driver.Count("FT_Read"), 0);
}

TEST_F(Pump, DecodesAReceivedFrame) {
  driver.PushFrame({0x31, 0x00, 0x05, 0x00, 0x00, 0x07, 0xFF, 0x08, 0x11, 0x22,
                    0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x03, 0xE8});
  EXPECT_EQ(LinkPump(), kPumpDrained);
  RxRecord record{};
  ASSERT_TRUE(RxTake(record));
  EXPECT_EQ(record.Identifier, 0x7FFu);
  EXPECT_EQ(record.Dlc, 8);
  EXPECT_EQ(Bytes(record.Data, record.Data + 8),
            (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(record.TimeStamp, 1000u);
  EXPECT_EQ(seam::ResponseLength(), 0);
}

// A read that asks for more than is queued waits on the driver's read time-out (for ever in CAN
// mode): no read may ask for more than the latest queue query reported.
void ExpectNoReadBeyondTheQueue(const fake::Driver& driver) {
  uint64_t reported = 0;
  for (const fake::Call& call : driver.calls) {
    if (call.name == "FT_GetQueueStatus") reported = call.args[0];
    if (call.name == "FT_Read") {
      EXPECT_LE(call.args[0], reported);
    }
  }
}

TEST_F(Pump, ReadsNeverAskForMoreThanTheQueueHolds) {
  driver.PushFrame(CanPayload(1));
  driver.Push({0x00, 0x61, 0x00});  // noise, and a header still arriving
  EXPECT_EQ(LinkPump(), kPumpDrained);
  driver.Push({0x14});
  driver.Push(CanPayload(2));
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2}));
  ExpectNoReadBeyondTheQueue(driver);
}

// Bytes 0..n of a queue holding a CAN frame, a response and another CAN frame, split in two at
// every cut point: the frame cut in two is completed by the later run, nothing is lost.
TEST_F(Pump, AFrameSplitAcrossRunsIsCompletedAtEveryCutPoint) {
  Bytes all = fake::LinkFrame(CanPayload(1, 11));
  for (const Bytes& payload : {Bytes{0x33, 0xB0, 0x05}, CanPayload(2, 22)}) {
    const Bytes frame = fake::LinkFrame(payload);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  for (size_t cut = 1; cut < all.size(); ++cut) {
    SCOPED_TRACE(cut);
    SetUp();
    driver.Push(Bytes(all.begin(), all.begin() + cut));
    EXPECT_EQ(LinkPump(), kPumpDrained);
    driver.Push(Bytes(all.begin() + cut, all.end()));
    EXPECT_EQ(LinkPump(), kPumpDrained);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(Response(), Bytes{0x05});
    ExpectNoReadBeyondTheQueue(driver);
  }
}

// More than the pump's buffer holds at once: frames cut by the buffer's end arrive whole.
TEST_F(Pump, ABurstLargerThanThePumpBufferArrivesWholeAndInOrder) {
  constexpr uint32_t kFrames = 2000;  // 46000 bytes
  for (uint32_t i = 0; i < kFrames; ++i) driver.PushFrame(CanPayload(i, i));
  driver.readChunk = 5000;  // and reads that deliver less than asked now and then
  EXPECT_EQ(LinkPump(), kPumpDrained);
  while (!driver.rx.empty()) LinkPump();
  const std::vector<uint32_t> ids = Ids();
  ASSERT_EQ(ids.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(ids[i], i);

  SetUp();
  for (uint32_t i = 0; i < kFrames; ++i) driver.PushFrame(CanPayload(i, i));
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(Ids().size(), kFrames);
}

TEST_F(Pump, MixedQueueInOneRun) {
  driver.PushFrame(CanPayload(1));
  driver.PushFrame({0x33, 0xB0, 0x01});
  driver.PushFrame(CanPayload(2));
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Response(), Bytes{0x01});
}

TEST_F(Pump, TheLatestResponseWins) {
  driver.PushFrame({0x33, 0xB3, 0x0A, 0x0B, 0x0C});
  driver.PushFrame({0x33, 0xA2, 0x01, 0x07});
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(Response(), (Bytes{0x01, 0x07}));
  EXPECT_EQ(seam::ResponseSlot()[2], 0x0C);  // beyond the new length the old bytes stay
}

TEST_F(Pump, ResponseClassesPostTheirData) {
  struct Case {
    Bytes payload;
    Bytes posted;
  };
  const Case cases[] = {
      {{0x33, 0x00, 0x05, 0xEE}, {0x05}},  // fixed classes ignore the tail
      {{0x33, 0x80, 0x12, 0x34}, {0x12, 0x34}},
      {{0x33, 0xB1, 0, 1, 0, 2, 0, 3, 1, 2}, {0, 1, 0, 2, 0, 3, 1, 2}},
      {{0x33, 0x41, 9, 8, 7}, {9, 8, 7}},
      {{0x41, 0x00, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},  // data report
  };
  for (const Case& c : cases) {
    driver.PushFrame(c.payload);
    EXPECT_EQ(LinkPump(), kPumpDrained);
    EXPECT_EQ(Response(), c.posted) << "sub-code " << int(c.payload[1]);
  }
}

TEST_F(Pump, FramesThatAreDroppedLeaveBothStoresAlone) {
  const Bytes dropped[] = {
      {},                  // length 0
      {0x33},              // length 1
      {0x33, 0x01, 0x55},  // sub-code in no class
      {0x33, 0x43, 0x55},
      {0x33, 0xB5, 0x55},
      {0x33, 0xFF, 0x55},
      {0x41, 0x01, 0x55},  // data report with a sub-code other than 0
      {0x30, 0x00, 0x10},  // a type the host never receives
      {0x33, 0xA1},        // shorter than its class needs
      {0x33, 0xA2, 0x01},
      {0x33, 0xB1, 1, 2, 3, 4, 5, 6, 7},
      [] {
        Bytes b = CanPayload(9);
        b.pop_back();
        return b;
      }(),  // CAN frame of 19 bytes
  };
  driver.PushFrame({0x33, 0xA3, 0xAB, 0xCD});
  LinkPump();
  for (const Bytes& payload : dropped) {
    driver.PushFrame(payload);
    EXPECT_EQ(LinkPump(), kPumpDrained);
    EXPECT_EQ(Response(), (Bytes{0xAB, 0xCD})) << "payload size " << payload.size();
    EXPECT_EQ(RxPending(), 0u);
  }
}

TEST_F(Pump, EmptyDataReportLeavesNothingPending) {
  driver.PushFrame({0x33, 0xA3, 0xAB, 0xCD});
  driver.PushFrame({0x41, 0x00});
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(seam::ResponseLength(), 0);
}

TEST_F(Pump, NoiseBeforeAFrameIsDroppedByteByByte) {
  driver.Push({0x00, 0xFF, 0x60, 0x62});
  driver.PushFrame(CanPayload(5));
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(Ids(), std::vector<uint32_t>{5});
}

TEST_F(Pump, OversizedLengthIsAFalseSync) {
  // 61 01 2C announces 300: the header goes, scanning resumes right behind it.
  driver.Push({0x61, 0x01, 0x2C});
  driver.PushFrame(CanPayload(6));
  // A false sync inside what follows: 61 FF FF is dropped, then the frame behind it is read.
  driver.Push({0x61, 0xFF, 0xFF});
  driver.PushFrame(CanPayload(7));
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{6, 7}));
}

// The length bytes of an oversized header are not scanned again: a 0x61 among them is no sync.
TEST_F(Pump, LengthBytesOfAnOversizedHeaderAreNotRescanned) {
  // 61 01 61 announces 353. Taken again as a sync, the second 61 would start 61 00 14 and a
  // 20-byte CAN frame; scanning behind the header finds no sync in what follows.
  driver.Push({0x61, 0x01, 0x61, 0x00, 0x14});
  const Bytes body = CanPayload(3);
  driver.Push(body);
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(RxPending(), 0u);
}

TEST_F(Pump, LargestPayloadIsAccepted) {
  Bytes report(299, 0x5A);
  report[0] = 0x41;
  report[1] = 0x00;
  driver.PushFrame(report);
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(seam::ResponseLength(), kMaxResponseLength);
  EXPECT_EQ(Response(), Bytes(297, 0x5A));
}

// A false sync byte on a quiet bus announces a frame that never comes: the run ends at once,
// without a read that would wait for the missing bytes.
TEST_F(Pump, AFalseSyncOnAQuietBusEndsTheRunAtOnce) {
  driver.PushFrame(CanPayload(8, 77));
  driver.Push({0x61, 0x00, 0x14});
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(Ids(), std::vector<uint32_t>{8});
  EXPECT_TRUE(driver.rx.empty());
  EXPECT_TRUE(vclock::Sleeps.empty());
  ExpectNoReadBeyondTheQueue(driver);
}

// A failed queue query ends the run with 2 whatever count it reports, and whether it writes one
// at all; what came in before the failure stays.
TEST_F(Pump, AFailedQueueQueryEndsTheRunWithTwo) {
  struct Case {
    bool deliversCount;
    int failingQuery;  // 1: the first of the run; 2: after the first read
  };
  for (const Case c : {Case{true, 1}, Case{false, 1}, Case{true, 2}, Case{false, 2}}) {
    SCOPED_TRACE(testing::Message() << "count " << c.deliversCount << ", query " << c.failingQuery);
    SetUp();
    driver.PushFrame(CanPayload(1));
    driver.failedQueueDeliversCount = c.deliversCount;
    driver.onQueueCount = [&, n = 0](uint32_t&) mutable {
      if (++n == c.failingQuery - 1) driver.PushFrame(CanPayload(2)), driver.Fail("FT_GetQueueStatus", 4);
    };
    if (c.failingQuery == 1) driver.Fail("FT_GetQueueStatus", 4);
    EXPECT_EQ(LinkPump(), kPumpQueueFailed);
    EXPECT_EQ(Ids(), c.failingQuery == 1 ? std::vector<uint32_t>{} : std::vector<uint32_t>{1});
  }
}

// A read that succeeds with fewer bytes than the query reported is no error: the run ends as
// drained, what came is parsed, and a frame it cut short is completed by the next run.
TEST_F(Pump, AShortReadEndsTheRunAsDrainedAndKeepsWhatCame) {
  driver.PushFrame(CanPayload(1));
  driver.PushFrame({0x33, 0xB0, 0x01});
  driver.PushFrame(CanPayload(2));
  driver.Short("FT_Read", 23 + 6 + 10);  // the second CAN frame cut after 10 bytes
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(driver.Count("FT_Read"), 1);  // the run ended with the short read
  EXPECT_EQ(Ids(), std::vector<uint32_t>{1});
  EXPECT_EQ(Response(), Bytes{0x01});
  EXPECT_EQ(seam::PumpEnd() - seam::PumpStart(), 10u);
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(Ids(), std::vector<uint32_t>{2});

  // A driver that reports bytes waiting but delivers none does not keep the pump going.
  driver.onQueueCount = [](uint32_t& n) { n = 5; };
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(driver.Count("FT_Read"), 3);
}

// Only a read whose status fails gives 5; the bytes it delivered are parsed all the same.
TEST_F(Pump, AFailedReadEndsTheRunWithFiveAndParsesWhatItDelivered) {
  driver.PushFrame(CanPayload(1));
  driver.PushFrame(CanPayload(2));
  driver.failedReadDelivers = 23 + 10;  // the first frame whole, the second cut after 10 bytes
  driver.Fail("FT_Read", 4);
  EXPECT_EQ(LinkPump(), kPumpReadFailed);
  EXPECT_EQ(Ids(), std::vector<uint32_t>{1});
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(Ids(), std::vector<uint32_t>{2});

  driver.PushFrame(CanPayload(3));
  driver.failedReadDelivers = 0;
  driver.Fail("FT_Read", 4);
  EXPECT_EQ(LinkPump(), kPumpReadFailed);
  EXPECT_EQ(LinkPump(), kPumpDrained);  // the bytes stayed in the queue
  EXPECT_EQ(Ids(), std::vector<uint32_t>{3});
}

// Bytes the pump holds belong to the device they came from: a chip reset or a receive purge
// drops them, so that a frame half taken in cannot swallow the first bytes that come after.
TEST_F(Pump, ResetsAndPurgesDropTheBytesThePumpHolds) {
  struct Case {
    const char* name;
    int32_t (*call)();
  };
  for (const Case c : {Case{"qlCAN_Reset", [] { return qlCAN_Reset(); }},
                       Case{"qlUSB_PurgeRX", [] { return qlUSB_PurgeRX(); }},
                       Case{"qlUSB_ResetDevice", [] { return qlUSB_ResetDevice(); }}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    driver.Push({0x61, 0x00, 0x14, 0x31, 0x00});  // a frame still arriving
    EXPECT_EQ(LinkPump(), kPumpDrained);
    c.call();
    driver.PushFrame(CanPayload(9));
    EXPECT_EQ(LinkPump(), kPumpDrained);
    EXPECT_EQ(Ids(), std::vector<uint32_t>{9});
  }
}

// ---- The response wait -------------------------------------------------------------------------

class Wait : public Pump {};

TEST_F(Wait, TakesTheCommandsOwnFreshAnswer) {
  driver.PushFrame({0x33, 0xA2, 0x01, 0x07});
  EXPECT_TRUE(AwaitResponse(0xA2, 2));
  EXPECT_EQ(Response(), (Bytes{0x01, 0x07}));
}

TEST_F(Wait, EndsAfterFiftyMillisecondsAndAlsoAcrossTheTickWrap) {
  for (uint32_t start : {1000u, 0xFFFFFFE0u}) {
    vclock::Reset(start, 1);
    EXPECT_FALSE(AwaitResponse(0xA2, 2));
    const uint32_t spent = vclock::Now - start;
    EXPECT_GE(spent, 50u) << start;
    EXPECT_LE(spent, 53u) << start;
    EXPECT_EQ(static_cast<uint32_t>(seam::WaitStart()), start);
  }
}

TEST_F(Wait, PumpErrorsDoNotEndTheWaitEarly) {
  driver.Push({0x61});
  driver.Fail("FT_GetQueueStatus", 4, 1000);
  EXPECT_FALSE(AwaitResponse(0xB1, 1));
  EXPECT_GE(vclock::Now - 1000, 50u);
  EXPECT_GT(driver.Count("FT_GetQueueStatus"), 10);
}

TEST_F(Wait, AShortAnswerDoesNotEndAWaitForTwoBytes) {
  driver.PushFrame({0x33, 0xA2, 0x01});  // too short: dropped
  bool sent = false;
  driver.onQueueCount = [&](uint32_t&) {
    if (!sent && vclock::Now > 1020) sent = true, driver.PushFrame({0x33, 0xA2, 0x02, 0x05});
  };
  EXPECT_TRUE(AwaitResponse(0xA2, 2));
  EXPECT_EQ(Response(), (Bytes{0x02, 0x05}));
}

TEST_F(Wait, StaleOrForeignResponsesNeverAnswerAndStayPending) {
  // A late answer to an earlier command, pending before this command was written.
  const uint8_t late[2] = {0x09, 0x09};
  PostResponse(0x33, 0xA2, late, 2);
  EXPECT_FALSE(AwaitResponse(0xA2, 2));
  EXPECT_EQ(Response(), (Bytes{0x09, 0x09}));

  // A data report and an answer to another command arrive during the wait.
  struct Case {
    Bytes payload;
    Bytes pending;
  };
  for (const Case& c : {Case{{0x41, 0x00, 0x42, 0x43}, {0x42, 0x43}},
                        Case{{0x33, 0xA3, 0x10, 0x20}, {0x10, 0x20}}}) {
    driver.PushFrame(c.payload);
    EXPECT_FALSE(AwaitResponse(0xA2, 2));
    EXPECT_EQ(Response(), c.pending);
  }
}

TEST_F(Wait, AnswerAfterForeignFramesInTheSameRunIsTaken) {
  driver.PushFrame({0x41, 0x00, 0x01});
  driver.PushFrame(CanPayload(3));
  driver.PushFrame({0x33, 0xB0, 0x00});
  EXPECT_TRUE(AwaitResponse(0xB0, 1));
  EXPECT_EQ(Response(), Bytes{0x00});
  EXPECT_EQ(Ids(), std::vector<uint32_t>{3});  // CAN frames during a wait land in the ring
}

TEST_F(Wait, NothingBehindTheAnswerCanReplaceIt) {
  driver.PushFrame({0x33, 0xA1, 0x7F});
  driver.PushFrame({0x41, 0x00, 0x01, 0x02});
  driver.PushFrame(CanPayload(4));
  EXPECT_TRUE(AwaitResponse(0xA1, 1));
  EXPECT_EQ(Response(), Bytes{0x7F});
  EXPECT_EQ(RxPending(), 0u);
  ClearResponse();
  // What followed the answer is parsed before anything newer.
  driver.PushFrame(CanPayload(5));
  EXPECT_EQ(LinkPump(), kPumpDrained);
  EXPECT_EQ(Response(), (Bytes{0x01, 0x02}));
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{4, 5}));
}

TEST_F(Wait, LateAnswerQueuedBeforeTheCommandIsNotTaken) {
  const uint8_t payload[] = {0x32, 0xA1, 0x01, 0x02};
  driver.PushFrame({0x33, 0xA1, 0x11});  // the answer to an earlier read that gave up
  driver.onWrite = [&](const uint8_t*, uint32_t) { driver.PushFrame({0x33, 0xA1, 0x22}); };
  EXPECT_EQ(LinkCommand(payload, sizeof payload, 1), Exchange::Answered);
  EXPECT_EQ(Response(), Bytes{0x22});
  EXPECT_EQ(driver.calls[0].name, "FT_GetQueueStatus");  // drained before the write
}

TEST_F(Wait, CommandNotWrittenIsNotAwaited) {
  const uint8_t payload[] = {0x32, 0xA2};
  driver.Fail("FT_Write", 4);
  EXPECT_EQ(LinkCommand(payload, 2, 2), Exchange::NotWritten);
  EXPECT_EQ(driver.Count("FT_GetQueueStatus"), 1);  // the drain before the write, no wait after

  driver.onWrite = [&](const uint8_t*, uint32_t) { driver.PushFrame({0x33, 0xA2, 0x01, 0x07}); };
  EXPECT_EQ(LinkCommand(payload, 2, 2), Exchange::Answered);
  driver.onWrite = nullptr;
  ClearResponse();
  EXPECT_EQ(LinkCommand(payload, 2, 2), Exchange::NoAnswer);
}

}  // namespace
