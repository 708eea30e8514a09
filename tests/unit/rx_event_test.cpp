// The receive event: registered on every device the library opens, waited on instead of polling
// when it is there, and the polling path when it is not; bytes of a closed session dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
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

Bytes CanPayload(uint32_t id) {
  Bytes p(20, 0x5A);
  const uint8_t head[] = {0x31, 0x00, 0x00, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8),
                          uint8_t(id), 8};
  std::copy(std::begin(head), std::end(head), p.begin());
  return p;
}

class RxEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Install();
    vclock::Reset(1000, 0);  // only sleeps and event waits move the clock
    vdriver::NoEvent = false;
  }
  void TearDown() override { vdriver::NoEvent = false; }

  std::vector<uint32_t> Ids() {
    std::vector<uint32_t> ids;
    uint32_t id = 0, stamp = 0;
    uint8_t dlc = 0, data[8];
    while (qlCAN_Recv(&id, &dlc, data, &stamp) == 0) ids.push_back(id);
    return ids;
  }

  fake::Driver& fake = fake::Driver::Get();
};

struct OpenCase {
  const char* name;
  int32_t (*open)();
  bool staysOpen;
};
const OpenCase kOpens[] = {
    {"qlCAN_Open", [] { return qlCAN_Open(); }, true},
    {"qlCAN_SerialOpen", [] { return qlCAN_SerialOpen("QL000001"); }, true},
    {"qlUSB_Open", [] { return qlUSB_Open(); }, true},
    {"qlMEM_Read_Byte", [] { return qlMEM_Read_Byte(1) == -1 ? 0 : 1; }, true},
    {"qlFW_Version", [] {
       uint8_t a, b;
       return qlFW_Version(&a, &b) == 1 ? 0 : 1;
     },
     false},
};

TEST_F(RxEvent, EveryOpenRegistersTheReceiveEventOnTheNewHandle) {
  for (const OpenCase& c : kOpens) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake.openHandle = fake::FakeHandle(5);
    EXPECT_EQ(c.open(), 0);
    const auto registrations = fake.CallsOf("FT_SetEventNotification");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0]->handle, fake::FakeHandle(5));
    EXPECT_EQ(registrations[0]->args, std::vector<uint64_t>{1});  // bytes received
    EXPECT_NE(fake.event, nullptr);
    EXPECT_EQ(seam::RxEventActive(), c.staysOpen);
  }
}

TEST_F(RxEvent, AWaitBlocksOnTheEventInsteadOfPolling) {
  ASSERT_EQ(qlCAN_SerialOpen("QL000001"), 0);
  vclock::Reset(1000, 0);
  EXPECT_EQ(qlCAN_Wait(100), 1);
  EXPECT_EQ(vclock::EventWaits, std::vector<uint32_t>{100});
  EXPECT_TRUE(vclock::Sleeps.empty());
  EXPECT_EQ(vclock::Now, 1100u);

  // Bytes arriving 7 ms into the wait end it then.
  vclock::Reset(1000, 0);
  vclock::OnEventWait = [&](uint32_t) {
    fake.PushFrame(CanPayload(0x42));
    return 7u;
  };
  EXPECT_EQ(qlCAN_Wait(100), 0);
  EXPECT_EQ(vclock::Now, 1007u);
  EXPECT_EQ(Ids(), std::vector<uint32_t>{0x42});
}

TEST_F(RxEvent, AResponseWaitBlocksOnTheEventUntilTheAnswer) {
  ASSERT_EQ(qlCAN_SerialOpen("QL000001"), 0);
  vclock::Reset(1000, 0);
  vclock::OnEventWait = [&](uint32_t) {
    fake.PushFrame({0x33, 0xA1, 0x99});
    return 3u;
  };
  EXPECT_EQ(qlMEM_Read_Byte(7), 0x99);
  EXPECT_EQ(vclock::EventWaits.size(), 1u);
  EXPECT_TRUE(vclock::Sleeps.empty());

  vclock::Reset(1000, 0);  // unanswered: one wait to the end of the 50 ms
  EXPECT_EQ(qlMEM_Read_Byte(7), -1);
  EXPECT_EQ(vclock::EventWaits, std::vector<uint32_t>{50});
}

// An answer queued during the wait's last block whose signal never came (the block runs to the
// end of the 50 ms) is taken when the wait ends, not lost.
TEST_F(RxEvent, AnAnswerQueuedWithoutItsSignalIsTakenWhenTheWaitEnds) {
  ASSERT_EQ(qlCAN_SerialOpen("QL000001"), 0);
  vclock::Reset(1000, 0);
  vclock::OnEventWait = [&](uint32_t ms) {
    fake.PushFrame({0x33, 0xA1, 0x99});
    return ms;
  };
  EXPECT_EQ(qlMEM_Read_Byte(7), 0x99);
  EXPECT_EQ(vclock::EventWaits, std::vector<uint32_t>{50});
}

// Without the entry point, with a refused registration or without an event, waits poll the queue
// every 1 ms; nothing else changes.
TEST_F(RxEvent, WithoutAnEventWaitsPollEveryMillisecond) {
  struct Case {
    const char* name;
    void (*setUp)(fake::Driver&);
  };
  for (const Case c : {Case{"no entry point", [](fake::Driver& d) { d.Remove("FT_SetEventNotification"); }},
                       Case{"refused", [](fake::Driver& d) { d.Fail("FT_SetEventNotification", 4); }},
                       Case{"no event", [](fake::Driver&) { vdriver::NoEvent = true; }}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setUp(fake);
    ASSERT_EQ(qlCAN_SerialOpen("QL000001"), 0);
    EXPECT_FALSE(seam::RxEventActive());
    vclock::Reset(1000, 0);
    EXPECT_EQ(qlCAN_Wait(20), 1);
    EXPECT_TRUE(vclock::EventWaits.empty());
    EXPECT_EQ(vclock::Sleeps, std::vector<uint32_t>(20, 1));

    fake.onQueueCount = [&, sent = false](uint32_t& n) mutable {
      if (!sent && vclock::Now >= 1025) sent = true, fake.PushFrame(CanPayload(0x43)), n = 23;
    };
    EXPECT_EQ(qlCAN_Wait(100), 0);
    EXPECT_EQ(Ids(), std::vector<uint32_t>{0x43});
  }
}

// A failing queue query on the event path: the wait fails at once, the response wait does not
// spin through its 50 ms.
TEST_F(RxEvent, AFailingQueryOnTheEventPathNeitherBlocksNorSpins) {
  ASSERT_EQ(qlCAN_SerialOpen("QL000001"), 0);
  vclock::Reset(1000, 0);
  fake.Fail("FT_GetQueueStatus", 4, 1000);
  EXPECT_EQ(qlCAN_Wait(100), 2);
  EXPECT_EQ(vclock::Now, 1000u);
  EXPECT_EQ(qlMEM_Read_Byte(7), -1);
  EXPECT_GE(vclock::Now - 1000, 50u);
  EXPECT_LE(fake.Count("FT_GetQueueStatus"), 120);  // one or two per millisecond
}

// The query the wait makes right before blocking fails (the first one found the queue empty):
// the wait returns 2 at once, it neither blocks nor goes on to its full time.
TEST_F(RxEvent, AQueryFailingInsideTheWaitEndsItAtOnceWithTwo) {
  ASSERT_EQ(qlCAN_SerialOpen("QL000001"), 0);
  // Each pass asks the queue once, and its block follows that query: the query after the
  // first block, then the one after the second.
  for (const uint32_t failing : {2u, 3u}) {
    SCOPED_TRACE(failing);
    vclock::Reset(1000, 0);
    fake.calls.clear();
    fake.onQueueCount = [&, n = 0u](uint32_t&) mutable {
      if (++n == failing - 1) fake.Fail("FT_GetQueueStatus", 4);
    };
    EXPECT_EQ(qlCAN_Wait(1000), 2);
    EXPECT_EQ(fake.Count("FT_GetQueueStatus"), static_cast<int>(failing));
    EXPECT_EQ(vclock::EventWaits.size(), failing - 1);
    EXPECT_TRUE(vclock::Sleeps.empty());
    EXPECT_EQ(vclock::Now, 1000u + 200u * (failing - 1));
  }
}

// Bytes taken in from one session never reach the next: every open and close drops them.
TEST_F(RxEvent, OpensAndClosesDropTheBytesThePumpHolds) {
  struct Case {
    const char* name;
    int32_t (*call)();
  };
  for (const Case c : {Case{"qlCAN_Close", [] { return qlCAN_Close(); }},
                       Case{"qlUSB_Close", [] { return qlUSB_Close(); }},
                       Case{"qlCAN_SerialOpen", [] { return qlCAN_SerialOpen("QL000001"); }},
                       Case{"qlUSB_Open", [] { return qlUSB_Open(); }}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(qlCAN_SerialOpen("QL000001"), 0);
    fake.Push({0x61, 0x00, 0x14, 0x31, 0x00});  // a frame still arriving
    EXPECT_TRUE(Ids().empty());
    ASSERT_EQ(seam::PumpEnd() - seam::PumpStart(), 5u);
    c.call();
    EXPECT_EQ(seam::PumpEnd() - seam::PumpStart(), 0u);
    if (seam::DeviceHandle() == nullptr) {
      ASSERT_EQ(qlUSB_Open(), 0);
    }
    fake.PushFrame(CanPayload(0x44));
    EXPECT_EQ(Ids(), std::vector<uint32_t>{0x44});
  }
}

}  // namespace
