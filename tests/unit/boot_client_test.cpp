#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/seams.h"
#include "qlcan.h"
#include "support/fake_driver.h"
#include "support/virtual_platform.h"

namespace {

using namespace qlcan;
using Bytes = std::vector<uint8_t>;

fake::Driver& D() {
  return fake::Driver::Get();
}

// A bootloader that answers every boot frame but the leave command with the head of `reply`: as
// many bytes as the command's reply has, or `replySize` when that is set.
class BootClient : public ::testing::Test {
 protected:
  void SetUp() override {
    D().Install();
    vclock::Reset();
    seam::DeviceHandle() = fake::FakeHandle(4);
    reply = Bytes(200, 0);
    reply[4] = 1;
    replySize = -1;
    D().onWrite = [this](const uint8_t* bytes, uint32_t n) {
      if (n < 6 || bytes[0] != 0x04 || bytes[1] != 0x05 || bytes[5] == 0x08) return;
      size_t size = bytes[5] == 0x06 ? 8 : bytes[5] == 0x07 ? bytes[10] + 4u : 5;
      if (replySize >= 0) size = static_cast<size_t>(replySize);
      D().Push(Bytes(reply.begin(), reply.begin() + size));
    };
  }
  void ReplyOf(int n) { replySize = n; }

  Bytes reply;
  int replySize;
};

uint8_t data[200];

TEST_F(BootClient, FramesGoOutExactlyAndEachReplyIsAskedForAtItsSize) {
  for (int i = 0; i < 200; ++i) data[i] = static_cast<uint8_t>(0xD0 + i);
  const struct {
    const char* label;
    std::function<int32_t()> call;
    Bytes frame;
    int replySize;  // -1: no read at all
  } cases[] = {
      {"write 0 at 0x100",
       [] { return qlBT_Write(0x100, 0, data); },
       {0x04, 0x05, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00},
       5},
      {"write 3",
       [] { return qlBT_Write(0x12345678, 3, data); },
       {0x04, 0x05, 0x00, 0x09, 0x00, 0x04, 0x12, 0x34, 0x56, 0x78, 0xD0, 0xD1, 0xD2},
       5},
      {"write 0 without data",
       [] { return qlBT_Write(0x100, 0, nullptr); },
       {0x04, 0x05, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00},
       5},
      {"erase", [] { return qlBT_Erase(); }, {0x04, 0x05, 0x00, 0x02, 0x00, 0x05}, 5},
      {"version",
       [] {
         uint8_t a, b, c, d;
         return qlBT_Version(&a, &b, &c, &d);
       },
       {0x04, 0x05, 0x00, 0x02, 0x00, 0x06},
       8},
      {"read 0",
       [] {
         uint8_t buffer[1];
         return qlBT_Read(0xA3A2A1A0, 0, buffer);
       },
       {0x04, 0x05, 0x00, 0x07, 0x00, 0x07, 0xA3, 0xA2, 0xA1, 0xA0, 0x00},
       4},
      {"read 0 without buffer",
       [] { return qlBT_Read(0xA3A2A1A0, 0, nullptr); },
       {0x04, 0x05, 0x00, 0x07, 0x00, 0x07, 0xA3, 0xA2, 0xA1, 0xA0, 0x00},
       4},
      {"read 16",
       [] {
         uint8_t buffer[16];
         return qlBT_Read(0x8000, 16, buffer);
       },
       {0x04, 0x05, 0x00, 0x07, 0x00, 0x07, 0x00, 0x00, 0x80, 0x00, 0x10},
       20},
      {"leave", [] { return qlBT_Close(); }, {0x04, 0x05, 0x00, 0x02, 0x00, 0x08}, -1},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(c.call(), 0) << c.label;
    ASSERT_EQ(D().writes.size(), 1u) << c.label;
    EXPECT_EQ(D().writes[0], c.frame) << c.label;
    EXPECT_EQ(D().calls.at(0).handle, fake::FakeHandle(4)) << c.label;
    const auto reads = D().CallsOf("FT_Read");
    if (c.replySize < 0) {
      EXPECT_TRUE(reads.empty()) << c.label;
    } else {
      EXPECT_TRUE(vclock::Sleeps.empty()) << c.label;  // the read time-out is the only wait
      ASSERT_EQ(reads.size(), 1u) << c.label;
      EXPECT_EQ(reads[0]->args[0], static_cast<uint64_t>(c.replySize)) << c.label;
    }
  }
}

TEST_F(BootClient, LargestBlocksFillTheirBuffers) {
  EXPECT_EQ(qlBT_Write(0x01020304, 182, data), 0);
  const Bytes& frame = D().writes.at(0);
  ASSERT_EQ(frame.size(), 192u);
  EXPECT_EQ(frame[2], 0x00);
  EXPECT_EQ(frame[3], 0xBC);
  EXPECT_EQ(Bytes(frame.begin() + 10, frame.end()), Bytes(data, data + 182));

  for (int i = 0; i < 188; ++i) reply[4 + i] = static_cast<uint8_t>(i ^ 0x5A);
  uint8_t buffer[188] = {};
  EXPECT_EQ(qlBT_Read(0x2000, 188, buffer), 0);
  EXPECT_EQ(D().CallsOf("FT_Read").back()->args[0], 192u);
  EXPECT_EQ(Bytes(buffer, buffer + 188), Bytes(reply.begin() + 4, reply.begin() + 192));
}

TEST_F(BootClient, OnlyAnAcknowledgementOfOneCountsAsDone) {
  for (const uint8_t ack : {0, 2, 0xFF, 1}) {
    const int32_t expected = ack == 1 ? 0 : 1;
    SetUp();
    reply[4] = ack;
    EXPECT_EQ(qlBT_Erase(), expected) << int{ack};
    SetUp();
    reply[4] = ack;
    EXPECT_EQ(qlBT_Write(0, 4, data), expected) << int{ack};
  }
}

TEST_F(BootClient, EraseWaitsWithLongTimeoutsAndAlwaysSetsThemBack) {
  for (const int size : {5, 4, 0}) {
    SetUp();
    ReplyOf(size);
    EXPECT_EQ(qlBT_Erase(), size == 5 ? 0 : 1) << size;
    const auto timeouts = D().CallsOf("FT_SetTimeouts");
    ASSERT_EQ(timeouts.size(), 2u);
    EXPECT_EQ(timeouts[0]->args, (std::vector<uint64_t>{30000, 30000}));
    EXPECT_EQ(timeouts[1]->args, (std::vector<uint64_t>{2000, 2000}));
    EXPECT_EQ(D().CallsOf("FT_Read").at(0)->args[2], 30000u);  // read under the long time-out
    EXPECT_EQ(D().readTimeout, 2000u);
  }
  SetUp();
  D().Fail("FT_Write", 4);
  EXPECT_EQ(qlBT_Erase(), 1);
  EXPECT_EQ(D().readTimeout, 2000u);
}

// An acknowledged erase whose 2000 ms time-outs cannot be set back fails: the 30000 ms ones are
// still in force for every later reply.
TEST_F(BootClient, EraseFailsWhenTheShortTimeOutsCannotBeSetBack) {
  D().onWrite = [hook = D().onWrite](const uint8_t* bytes, uint32_t n) {
    hook(bytes, n);
    D().Fail("FT_SetTimeouts", 4);  // the one after the exchange
  };
  EXPECT_EQ(qlBT_Erase(), 1);
  const auto timeouts = D().CallsOf("FT_SetTimeouts");
  ASSERT_EQ(timeouts.size(), 2u);
  EXPECT_EQ(timeouts[1]->args, (std::vector<uint64_t>{2000, 2000}));
  EXPECT_EQ(timeouts[1]->status, 4u);
  EXPECT_EQ(D().readTimeout, 30000u);
  const auto reads = D().CallsOf("FT_Read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]->args[1], 5u);  // the acknowledgement came whole
}

TEST_F(BootClient, ShortRepliesFailAndLeaveOutputsUntouched) {
  ReplyOf(7);
  uint8_t v[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(qlBT_Version(&v[0], &v[1], &v[2], &v[3]), 1);
  EXPECT_EQ(Bytes(v, v + 4), Bytes(4, 0xEE));

  SetUp();
  ReplyOf(16 + 3);
  uint8_t buffer[16];
  std::fill(buffer, buffer + 16, 0xEE);
  EXPECT_EQ(qlBT_Read(0, 16, buffer), 1);
  EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(16, 0xEE));

  SetUp();
  ReplyOf(4);  // the acknowledgement byte never came
  EXPECT_EQ(qlBT_Write(0, 1, data), 1);
}

TEST_F(BootClient, VersionBytesGoOutInOrderWhateverTheyHold) {
  for (const Bytes& bytes : {Bytes{0x01, 0x02, 0x03, 0x04}, Bytes{0x00, 0xFF, 0x00, 0xFF}}) {
    SetUp();
    ReplyOf(8);
    std::copy(bytes.begin(), bytes.end(), reply.begin() + 4);
    reply[0] = 0x99;  // head bytes are never looked at
    uint8_t v[4] = {};
    EXPECT_EQ(qlBT_Version(&v[0], &v[1], &v[2], &v[3]), 0);
    EXPECT_EQ(Bytes(v, v + 4), bytes);
  }
}

TEST_F(BootClient, BadArgumentsFailWithNoDeviceIo) {
  uint8_t b[256], x;
  const struct {
    const char* label;
    std::function<int32_t()> call;
  } cases[] = {
      {"write 183", [&] { return qlBT_Write(0, 183, b); }},
      {"write 255", [&] { return qlBT_Write(0, 255, b); }},
      {"write null data", [] { return qlBT_Write(0, 5, nullptr); }},
      {"read 189", [&] { return qlBT_Read(0, 189, b); }},
      {"read null buffer", [] { return qlBT_Read(0, 4, nullptr); }},
      {"version 1 null", [&] { return qlBT_Version(nullptr, &x, &x, &x); }},
      {"version 2 null", [&] { return qlBT_Version(&x, nullptr, &x, &x); }},
      {"version 3 null", [&] { return qlBT_Version(&x, &x, nullptr, &x); }},
      {"version 4 null", [&] { return qlBT_Version(&x, &x, &x, nullptr); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), 1) << c.label;
    EXPECT_TRUE(D().calls.empty()) << c.label;
  }
}

// A block write the driver takes only in part is completed at every cut; one that cannot be
// completed fails before any reply is read.
TEST_F(BootClient, BlockWriteTakenInPartIsCompletedAtEveryCut) {
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  const Bytes frame = {0x04, 0x05, 0x00, 0x0A, 0x00, 0x04, 0x00, 0x00,
                       0x01, 0x00, 0xA0, 0xA1, 0xA2, 0xA3};
  for (uint32_t cut = 1; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    SetUp();
    // The bootloader acknowledges once the whole frame has arrived.
    D().onWrite = [&frame](const uint8_t*, uint32_t) {
      if (D().AllWritten() == frame) D().Push({0, 0, 0, 0, 1});
    };
    D().Short("FT_Write", cut);
    EXPECT_EQ(qlBT_Write(0x100, 4, data), 0);
    EXPECT_EQ(D().AllWritten(), frame);
  }
  SetUp();
  D().Short("FT_Write", 5);
  D().Short("FT_Write", 0);  // the rest is not taken
  EXPECT_EQ(qlBT_Write(0x100, 4, data), 1);
  EXPECT_TRUE(D().CallsOf("FT_Read").empty());
}

// A reply that came too late for an earlier command waits in the queue; each command empties the
// queue right before its frame goes out, so the late reply is never taken for its own.
TEST_F(BootClient, ALateReplyIsNeverTakenForTheNextCommand) {
  // Another block's bytes, led by an acknowledgement that refuses.
  const Bytes late = {0x04, 0x05, 0x00, 0x07, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  const struct {
    const char* name;
    std::function<int32_t(uint8_t*)> call;
    size_t outputs;
  } cases[] = {
      {"read", [](uint8_t* out) { return qlBT_Read(0x100, 8, out); }, 8},
      {"version", [](uint8_t* out) { return qlBT_Version(out, out + 1, out + 2, out + 3); }, 4},
      {"write", [](uint8_t*) { return qlBT_Write(0x100, 4, data); }, 0},
      {"erase", [](uint8_t*) { return qlBT_Erase(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (int i = 0; i < 8; ++i) reply[4 + i] = static_cast<uint8_t>(0x10 + i);
    if (c.outputs == 0) reply[4] = 1;
    D().Push(late);
    uint8_t out[8] = {};
    EXPECT_EQ(c.call(out), 0);
    EXPECT_EQ(Bytes(out, out + c.outputs), Bytes(reply.begin() + 4, reply.begin() + 4 + c.outputs));
  }
  // A failed purge fails the command before its frame goes out.
  SetUp();
  D().Fail("FT_Purge", 4);
  uint8_t out[8];
  EXPECT_EQ(qlBT_Read(0x100, 8, out), 1);
  EXPECT_TRUE(D().writes.empty());
}

TEST_F(BootClient, CloseSleepsThenClosesAndReportsAnUnwrittenLeaveFrame) {
  EXPECT_EQ(qlBT_Close(), 0);
  EXPECT_EQ(vclock::Sleeps, std::vector<uint32_t>{50});
  ASSERT_EQ(D().calls.size(), 2u);
  EXPECT_EQ(D().calls[1].name, "FT_Close");
  EXPECT_EQ(D().calls[1].handle, fake::FakeHandle(4));
  EXPECT_EQ(seam::DeviceHandle(), nullptr);
  // Closed means closed: the freed handle never reaches the driver again.
  uint8_t v[4];
  EXPECT_EQ(qlBT_Close(), 1);
  EXPECT_EQ(qlBT_Version(v, v + 1, v + 2, v + 3), 1);
  EXPECT_EQ(D().calls.size(), 2u);

  SetUp();
  D().Fail("FT_Write", 4);
  EXPECT_EQ(qlBT_Close(), 1);
  EXPECT_EQ(D().Count("FT_Close"), 1);  // the device is let go all the same
}

TEST_F(BootClient, MissingEntryPointsFailWithoutCallingThrough) {
  uint8_t b[8], x;
  const struct {
    const char* entry;
    std::function<int32_t()> call;
  } cases[] = {
      {"FT_Read", [&] { return qlBT_Write(0, 1, b); }},
      {"FT_Write", [&] { return qlBT_Read(0, 1, b); }},
      {"FT_SetTimeouts", [] { return qlBT_Erase(); }},
      {"FT_Read", [&] { return qlBT_Version(&x, &x, &x, &x); }},
      {"FT_Close", [] { return qlBT_Close(); }},
      {"FT_GetBitMode", [] { return qlBT_Open(); }},
      {"FT_Purge", [] { return qlBT_Open(); }},
  };
  for (const auto& c : cases) {
    SetUp();
    D().Remove(c.entry);
    EXPECT_EQ(c.call(), 1) << c.entry;
    EXPECT_TRUE(D().calls.empty()) << c.entry;
  }
}

// ---- Entry handshake ----

// The adapter's side of the handshake: bit 7 drops on the `lowAtPoll`-th pin read after the
// second 0x54 and rises on the `highAtPoll`-th read after the 0x2B (0: never). Time passes in
// the sleeps only: the n-th pin read of a wait comes n - 1 ms after its start.
class BootHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    D().Install();
    vclock::Reset(1000, 0);
    seam::DeviceHandle() = fake::FakeHandle(4);
    D().openHandle = fake::FakeHandle(1);
    requests = polls = 0;
    confirmed = false;
    D().onWrite = [this](const uint8_t* bytes, uint32_t n) {
      if (n != 1) return;
      if (bytes[0] == 0x54) ++requests;
      if (bytes[0] == 0x2B) confirmed = true, polls = 0, D().openHandle = fake::FakeHandle(2);
    };
    D().onPins = [this]() -> uint8_t {
      if (!confirmed && requests < 2) return 0xFF;
      ++polls;
      if (confirmed) return highAtPoll && polls >= highAtPoll ? 0xFF : 0x7F;
      return lowAtPoll && polls >= lowAtPoll ? 0x7F : 0xFF;
    };
  }
  // The handshake's device is never closed: the only close is of the device held before the
  // first open, which that good open replaced.
  static void ExpectOnlyTheDeviceHeldBeforeClosed() {
    const auto closes = D().CallsOf("FT_Close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]->handle, fake::FakeHandle(4));
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& c : D().calls)
      if (names.empty() || c.name != "FT_GetBitMode" || names.back() != "FT_GetBitMode")
        names.push_back(c.name);
    return names;
  }

  int requests = 0, polls = 0;
  bool confirmed = false;
  int lowAtPoll = 1, highAtPoll = 1;
};

TEST_F(BootHandshake, PinLowOnTheFirstPollGoesStraightOnToTheBootloader) {
  EXPECT_EQ(qlBT_Open(), 0);
  EXPECT_EQ(Names(),
            (std::vector<std::string>{
                "FT_Open", "FT_Close", "FT_SetEventNotification", "FT_SetBitMode", "FT_Write",
                "FT_Write", "FT_GetBitMode", "FT_Write", "FT_GetBitMode", "FT_SetBitMode",
                "FT_Close", "FT_Open", "FT_SetEventNotification", "FT_SetTimeouts", "FT_Purge"}));
  EXPECT_EQ(D().Count("FT_GetBitMode"), 2);
  const auto opens = D().CallsOf("FT_Open");
  EXPECT_EQ(opens[0]->args[0], 0u);
  EXPECT_EQ(opens[1]->args[0], 0u);
  const auto modes = D().CallsOf("FT_SetBitMode");
  EXPECT_EQ(modes[0]->args, (std::vector<uint64_t>{0x7F, 0xFF}));
  EXPECT_EQ(modes[1]->args, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(D().writes, (std::vector<Bytes>{{0x54}, {0x54}, {0x2B}}));
  // The device held before the first open is closed once that open succeeded.
  EXPECT_EQ(D().CallsOf("FT_Close")[0]->handle, fake::FakeHandle(4));
  EXPECT_EQ(D().CallsOf("FT_Close")[1]->handle, fake::FakeHandle(1));
  EXPECT_EQ(D().CallsOf("FT_SetTimeouts")[0]->args, (std::vector<uint64_t>{2000, 2000}));
  EXPECT_EQ(D().CallsOf("FT_Purge")[0]->args, std::vector<uint64_t>{1});
  EXPECT_EQ(D().CallsOf("FT_Purge")[0]->handle, fake::FakeHandle(2));
  EXPECT_EQ(vclock::Sleeps, (std::vector<uint32_t>{500, 50, 500}));
  EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(2));
}

TEST_F(BootHandshake, PinThatNeverDropsGivesOneAfterAboutASecondBackInNormalMode) {
  lowAtPoll = 0;
  const uint32_t started = vclock::Now;
  EXPECT_EQ(qlBT_Open(), 1);
  const uint32_t spent = vclock::Now - started - 500;  // less the sleep after the open
  EXPECT_GE(spent, 1000u);
  EXPECT_LT(spent, 1010u);
  // The wait sleeps 1 ms between pin reads: 1002 reads, 1001 pauses.
  EXPECT_EQ(D().Count("FT_GetBitMode"), 1002);
  EXPECT_EQ(vclock::Sleeps.size(), 1u + 1001u);
  EXPECT_EQ(std::count(vclock::Sleeps.begin() + 1, vclock::Sleeps.end(), 1u), 1001);
  EXPECT_EQ(D().writes, (std::vector<Bytes>{{0x54}, {0x54}}));
  const auto modes = D().CallsOf("FT_SetBitMode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[1]->args, (std::vector<uint64_t>{0, 0})) << "normal mode restored";
  ExpectOnlyTheDeviceHeldBeforeClosed();
  EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(1));
}

TEST_F(BootHandshake, APinThatDropsOnlyAtTheLimitIsTooLate) {
  // The n-th read is n - 1 ms after the start.
  for (const auto& [poll, result] : {std::pair{1000, 0}, std::pair{1001, 1}}) {
    SetUp();
    lowAtPoll = poll;
    EXPECT_EQ(qlBT_Open(), result) << poll;
  }
}

TEST_F(BootHandshake, PinsAreStillReadAtTheLimitAndNotAfterIt) {
  // A wait that never sees its level reads the pins at 0 to 1001 ms and stops at the first read
  // past 1000.
  const struct {
    const char* label;
    int lowAt, highAt;
    int reads;  // both waits together
  } cases[] = {
      {"never low", 0, 1, 1002},
      {"never high again", 1, 0, 1 + 1002},
  };
  for (const auto& c : cases) {
    SetUp();
    lowAtPoll = c.lowAt;
    highAtPoll = c.highAt;
    EXPECT_EQ(qlBT_Open(), 1) << c.label;
    EXPECT_EQ(D().Count("FT_GetBitMode"), c.reads) << c.label;
  }
}

TEST_F(BootHandshake, PinThatNeverRisesAgainIsBoundedAndTheChipPutBack) {
  highAtPoll = 0;
  EXPECT_EQ(qlBT_Open(), 1);
  EXPECT_GE(D().Count("FT_GetBitMode"), 1000);
  EXPECT_LT(D().Count("FT_GetBitMode"), 1010);
  EXPECT_EQ(D().CallsOf("FT_SetBitMode").back()->args, (std::vector<uint64_t>{0, 0}));
  ExpectOnlyTheDeviceHeldBeforeClosed();
  EXPECT_EQ(D().Count("FT_Open"), 1);
}

// The return to normal mode after the handshake is tried again, 10 ms apart, three times in all.
// When every try fails the bootloader was not entered: the device is neither closed nor opened
// again, and the call fails.
TEST_F(BootHandshake, ARefusedReturnToNormalModeIsTriedAgainAndGivesOneWhenItStaysRefused) {
  for (const int refusals : {1, 2, 3}) {
    SCOPED_TRACE(refusals);
    SetUp();
    D().onWrite = [refusals, hook = D().onWrite](const uint8_t* bytes, uint32_t n) {
      hook(bytes, n);
      if (n == 1 && bytes[0] == 0x2B) D().Fail("FT_SetBitMode", 4, refusals);
    };
    const bool entered = refusals < 3;
    EXPECT_EQ(qlBT_Open(), entered ? 0 : 1);
    const auto modes = D().CallsOf("FT_SetBitMode");
    ASSERT_EQ(modes.size(), 1u + (entered ? refusals + 1 : 3));
    for (size_t i = 1; i < modes.size(); ++i) {
      EXPECT_EQ(modes[i]->args, (std::vector<uint64_t>{0, 0}));
    }
    // Between the tries: 10 ms each (the pin polls sleep 1 ms, the opens 500 ms, the close 50).
    EXPECT_EQ(std::count(vclock::Sleeps.begin(), vclock::Sleeps.end(), 10u),
              entered ? refusals : 2);
    if (entered) {
      EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(2));
      continue;
    }
    ExpectOnlyTheDeviceHeldBeforeClosed();
    EXPECT_EQ(D().Count("FT_Open"), 1);
    EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(1));
  }
}

// A failed entry (the pin never dropped) also retries the restore and fails either way.
TEST_F(BootHandshake, AFailedEntryRetriesTheReturnToNormalMode) {
  lowAtPoll = 0;
  D().onWrite = [this, hook = D().onWrite](const uint8_t* bytes, uint32_t n) {
    hook(bytes, n);
    if (requests == 2) D().Fail("FT_SetBitMode", 4, 2);
  };
  EXPECT_EQ(qlBT_Open(), 1);
  const auto modes = D().CallsOf("FT_SetBitMode");
  ASSERT_EQ(modes.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(modes[i]->args, (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(modes[i]->status, i < 3 ? 4u : 0u);
  }
}

// The last steps of the entry: time-outs and the purge. Either failing gives 1, the bootloader
// entered and its device held.
TEST_F(BootHandshake, TimeOutsOrAPurgeThatFailGiveOne) {
  for (const char* entry : {"FT_SetTimeouts", "FT_Purge"}) {
    SCOPED_TRACE(entry);
    SetUp();
    D().Fail(entry, 4);
    EXPECT_EQ(qlBT_Open(), 1);
    EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(2));
    EXPECT_EQ(D().Count("FT_SetTimeouts"), 1);
    EXPECT_EQ(D().Count("FT_Purge"), 1);
  }
}

TEST_F(BootHandshake, FailedPinReadsAreNoAnswer) {
  D().Fail("FT_GetBitMode", 0x04, 3);  // a failed read leaves the pin byte unwritten
  EXPECT_EQ(qlBT_Open(), 0);
  EXPECT_EQ(D().Count("FT_GetBitMode"), 5);
}

TEST_F(BootHandshake, TickWrapDuringTheWaitDoesNoHarm) {
  vclock::Reset(0xFFFFFE00u, 0);
  lowAtPoll = 0;
  EXPECT_EQ(qlBT_Open(), 1);
  EXPECT_GE(D().Count("FT_GetBitMode"), 1000);
  EXPECT_LT(D().Count("FT_GetBitMode"), 1010);
}

TEST_F(BootHandshake, RefusedFirstOpenRunsTheHandshakeOnTheHeldHandle) {
  // The adapter is open already (exclusive access): the driver refuses the second open, and
  // writes 0 into the handle it was given.
  D().failedOpenClearsHandle = true;
  D().Fail("FT_Open", 3);
  EXPECT_EQ(qlBT_Open(), 0);
  EXPECT_EQ(D().CallsOf("FT_SetBitMode").at(0)->handle, fake::FakeHandle(4));
  EXPECT_EQ(D().CallsOf("FT_Close").at(0)->handle, fake::FakeHandle(4));
  EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(2));
}

TEST_F(BootHandshake, FailedReopenGivesOneAndHoldsNoDevice) {
  D().failedOpenClearsHandle = true;
  D().onWrite = [hook = D().onWrite](const uint8_t* bytes, uint32_t n) {
    hook(bytes, n);
    if (n == 1 && bytes[0] == 0x2B) D().Fail("FT_Open", 2);
  };
  EXPECT_EQ(qlBT_Open(), 1);
  EXPECT_EQ(D().Count("FT_Open"), 2);
  EXPECT_EQ(D().Count("FT_SetTimeouts"), 0);
  EXPECT_EQ(D().Count("FT_Purge"), 0);
  EXPECT_EQ(seam::DeviceHandle(), nullptr);
}

}  // namespace
