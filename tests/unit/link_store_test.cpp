// The receive ring's index arithmetic and the response slot.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/module.h"
#include "core/seams.h"
#include "link/store.h"
#include "support/fake_driver.h"

namespace {

using namespace qlcan;

// The ring's indices name the slot last written and the slot last taken, so equal indices mean
// empty and a full ring holds 49999 records in its 50000 slots. Tests append numbered records and
// read the numbers back to see which survived and in what order; some set indices and slots
// directly to reach the wrap at once.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { fake::Driver::Get().Install(); }

  // Appends records numbered `first`.. with the number as identifier and time stamp.
  static void Append(uint32_t count, uint32_t first = 1) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t n = first; n < first + count; ++n) RxAppend(n, 8, data, n);
  }

  // Drains the ring, so RxPending has to be checked before this call.
  static std::vector<uint32_t> TakeAll() {
    std::vector<uint32_t> ids;
    RxRecord record{};
    while (RxTake(record)) ids.push_back(record.Identifier);
    return ids;
  }
};

TEST_F(Store, EmptyAtStart) {
  RxRecord record{};
  EXPECT_EQ(RxPending(), 0u);
  EXPECT_FALSE(RxTake(record));
  EXPECT_EQ(seam::ResponseLength(), 0);
}

TEST_F(Store, AppendWritesTheSlotAfterTheWriteIndexAndWraps) {
  // Starting away from 0 shows that RxClear puts both indices back to 0, which the slot numbers
  // below depend on.
  seam::RxWriteIndex() = seam::RxReadIndex() = 123;
  RxClear();
  Append(1);
  EXPECT_EQ(seam::RxWriteIndex(), 1);
  EXPECT_EQ(seam::RxRing()[1].Identifier, 1u);

  RxClear();
  Append(49999);
  EXPECT_EQ(seam::RxWriteIndex(), 49999);
  EXPECT_EQ(RxPending(), 49999u);
  RxRecord record{};
  // One take frees a slot, so record 50000 goes into slot 0 without pushing an older one out.
  ASSERT_TRUE(RxTake(record));
  Append(1, 50000);
  EXPECT_EQ(seam::RxWriteIndex(), 0);
  EXPECT_EQ(seam::RxRing()[0].Identifier, 50000u);
}

TEST_F(Store, RecordKeepsAllFieldsAsSent) {
  const uint8_t data[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0x99};
  // Bit 31 of the identifier and a Dlc above 8 come back as they went in, neither masked nor
  // clamped.
  RxAppend(0x80000123, 15, data, 0xFFFFFFFF);
  RxRecord record{};
  ASSERT_TRUE(RxTake(record));
  EXPECT_EQ(record.Identifier, 0x80000123u);
  EXPECT_EQ(record.Dlc, 15);
  EXPECT_EQ(0, std::memcmp(record.Data, data, 8));
  EXPECT_EQ(record.TimeStamp, 0xFFFFFFFFu);
}

TEST_F(Store, PendingAndTakesAcrossTheWrap) {
  for (uint16_t slot : {49999, 0, 1, 2, 3, 4, 5}) seam::RxRing()[slot].Identifier = slot;
  seam::RxWriteIndex() = 5;
  seam::RxReadIndex() = 49998;
  // 5 - 49998 is negative, so the ring size comes on top: -49993 + 50000 = 7.
  EXPECT_EQ(RxPending(), 7u);
  EXPECT_EQ(TakeAll(), (std::vector<uint32_t>{49999, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(seam::RxReadIndex(), 5);
  EXPECT_EQ(seam::RxWriteIndex(), 5);
}

TEST_F(Store, TakeOnEmptyRingMovesNothing) {
  seam::RxWriteIndex() = seam::RxReadIndex() = 777;
  RxRecord record{};
  // A marker to show that a failed take leaves the caller's record untouched.
  record.Identifier = 42;
  EXPECT_FALSE(RxTake(record));
  EXPECT_EQ(record.Identifier, 42u);
  EXPECT_EQ(seam::RxReadIndex(), 777);
  EXPECT_EQ(seam::RxWriteIndex(), 777);
}

// The ring holds the newest 49999 unread records; older ones make room, one per arrival.
TEST_F(Store, OverflowDropsOnlyTheOldest) {
  struct Case {
    uint32_t appended;
    uint32_t firstHandedOut;
  };
  // The oldest survivor is appended - 49998, so 120000 gives 70002; that case goes round the ring
  // more than twice.
  for (const Case c : {Case{49999, 1}, Case{50000, 2}, Case{50001, 3}, Case{120000, 70002}}) {
    SCOPED_TRACE(c.appended);
    RxClear();
    Append(c.appended);
    EXPECT_EQ(RxPending(), 49999u);
    const std::vector<uint32_t> ids = TakeAll();
    ASSERT_EQ(ids.size(), 49999u);
    EXPECT_EQ(ids.front(), c.firstHandedOut);
    EXPECT_EQ(ids.back(), c.appended);
    EXPECT_LT(seam::RxWriteIndex(), kRxRingSize);
    EXPECT_LT(seam::RxReadIndex(), kRxRingSize);
  }
}

// Every frame that makes room is counted, across clears, and the count wraps at 2^32.
TEST_F(Store, DroppedFramesAreCounted) {
  Append(49999);
  EXPECT_EQ(seam::RxDropped(), 0u);
  Append(3, 50000);
  EXPECT_EQ(seam::RxDropped(), 3u);
  RxRecord record{};
  ASSERT_TRUE(RxTake(record));
  Append(1, 60000);  // fits in the slot the take freed
  EXPECT_EQ(seam::RxDropped(), 3u);
  RxClear();
  EXPECT_EQ(seam::RxDropped(), 3u);
  // One short of the wrap: the 50000 appends below fill the empty ring and drop one record, which
  // takes the count to 0.
  seam::RxDropped() = 0xFFFFFFFFu;
  Append(50000);
  EXPECT_EQ(seam::RxDropped(), 0u);
}

TEST_F(Store, OverflowAfterPartialTakesKeepsTheTrueCount) {
  Append(30000);
  RxRecord record{};
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(RxTake(record));
  // 20000 are still unread after the takes, and 29999 more make 49999. The five that follow push
  // out 10001 to 10005, so 10006 comes next.
  Append(29999, 30001);  // exactly full again
  EXPECT_EQ(RxPending(), 49999u);
  Append(5, 60000);
  EXPECT_EQ(RxPending(), 49999u);
  ASSERT_TRUE(RxTake(record));
  EXPECT_EQ(record.Identifier, 10006u);
}

TEST_F(Store, ClearMovesIndicesOnlyAndHidesOldRecords) {
  Append(3);
  RxClear();
  EXPECT_EQ(RxPending(), 0u);
  EXPECT_EQ(seam::RxRing()[2].Identifier, 2u);  // slots keep their bytes
  Append(1, 9);
  EXPECT_EQ(TakeAll(), std::vector<uint32_t>{9});
}

// Only the length says how much of the slot counts; bytes beyond it are left from earlier
// responses, so a reader must stop at ResponseLength.
TEST_F(Store, NewResponseReplacesPendingAndLeavesTheTail) {
  const uint8_t first[4] = {1, 2, 3, 4}, second[2] = {9, 8};
  PostResponse(0x33, 0xB3, first, 4);
  PostResponse(0x33, 0xA2, second, 2);
  EXPECT_EQ(seam::ResponseLength(), 2);
  EXPECT_EQ(seam::ResponseSlot()[0], 9);
  EXPECT_EQ(seam::ResponseSlot()[1], 8);
  EXPECT_EQ(seam::ResponseSlot()[2], 3);
  EXPECT_EQ(seam::ResponseSlot()[3], 4);

  ClearResponse();
  EXPECT_EQ(seam::ResponseLength(), 0);
  EXPECT_EQ(seam::ResponseSlot()[0], 9);

  PostResponse(0x33, 0xA2, second, 2);
  PostResponse(0x41, 0x00, second, 0);  // an empty report leaves nothing pending
  EXPECT_EQ(seam::ResponseLength(), 0);
}

// An answer needs type 0x33, the awaited sub-code, at least the awaited number of bytes and the
// fresh flag. Each failing case breaks just one of these; length 8 shows that surplus bytes do no
// harm.
TEST_F(Store, ResponseAnswersOnlyAFreshResponseToItsOwnSubCode) {
  const uint8_t bytes[8] = {};
  struct Case {
    uint8_t type, subCode;
    uint16_t length;
    bool fresh;
    bool answers;
  };
  for (const Case c : {Case{0x33, 0xA2, 2, true, true}, Case{0x33, 0xA2, 8, true, true},
                       Case{0x33, 0xA2, 1, true, false}, Case{0x33, 0xA3, 2, true, false},
                       Case{0x41, 0xA2, 2, true, false}, Case{0x33, 0xA2, 2, false, false},
                       Case{0x33, 0xA2, 0, true, false}}) {
    PostResponse(c.type, c.subCode, bytes, c.length);
    // Set after the post, so that the case's value stands whatever PostResponse left in the flag.
    seam::ResponseFresh() = c.fresh;
    EXPECT_EQ(ResponseAnswers(0xA2, 2), c.answers)
        << "type " << int(c.type) << " sub " << int(c.subCode) << " len " << c.length;
  }
}

}  // namespace
