#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "core/module.h"
#include "core/seams.h"
#include "link/pump.h"
#include "link/store.h"
#include "qlcan.h"
#include "support/fake_driver.h"
#include "support/virtual_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An adapter that answers service commands: `answers[subCode]` is the response data sent back
// (type 0x33 with the command's sub-code) right after the command frame is written; `before` is
// queued in front of every answer.
class ServiceConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.Install();
    qlcan::seam::DeviceHandle() = fake::FakeHandle(1);  // an adapter held
    vclock::Reset();
    driver.onWrite = [this](const uint8_t* frame, uint32_t n) {
      if (n < 5 || frame[3] != 0x32) return;
      const auto it = answers.find(frame[4]);
      if (it == answers.end()) return;
      if (!before.empty()) driver.Push(before);
      driver.PushFrame(fake::Payload(0x33, frame[4], it->second));
    };
  }

  // Queries made after the last write: none means the call did not wait.
  int QueriesAfterLastWrite() const {
    int queries = 0;
    for (const fake::Call& call : driver.calls) {
      if (call.name == "FT_Write") queries = 0;
      if (call.name == "FT_GetQueueStatus") ++queries;
    }
    return queries;
  }

  static Bytes Frame(const Bytes& payload) { return fake::LinkFrame(payload); }

  fake::Driver& driver = fake::Driver::Get();
  std::map<uint8_t, Bytes> answers;
  Bytes before;
};

Bytes Piece(size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
  return data;
}

TEST_F(ServiceConfig, EachCommandPutsItsFrameOnTheWireInOneWrite) {
  const Bytes piece = Piece(98);
  Bytes streamWrite98{0x32, 0xB2}, streamSave98{0x32, 0xB4};
  streamWrite98.insert(streamWrite98.end(), piece.begin(), piece.end());
  streamSave98.insert(streamSave98.end(), piece.begin(), piece.end());
  uint16_t w[4];
  uint8_t buffer[297];
  const struct {
    const char* name;
    std::function<void()> call;
    Bytes payload;
  } cases[] = {
      {"write words",
       [] { qlCFG_Write(1, 2, 3, 258); },
       {0x32, 0xB0, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x01, 0x02}},
      {"read words", [&] { qlCFG_Read(&w[0], &w[1], &w[2], &w[3]); }, {0x32, 0xB1}},
      {"stream write 0", [] { qlCFG_Stream_Write(nullptr, 0); }, {0x32, 0xB2}},
      {"stream write 98", [&] { qlCFG_Stream_Write(piece.data(), 98); }, streamWrite98},
      {"stream save 0", [&] { qlCFG_Stream_Save(piece.data(), 0); }, {0x32, 0xB4}},
      {"stream save 98", [&] { qlCFG_Stream_Save(piece.data(), 98); }, streamSave98},
      {"stream read", [&] { qlCFG_Stream_Read(buffer); }, {0x32, 0xB3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.call();
    ASSERT_EQ(driver.writes.size(), 1u);
    EXPECT_EQ(driver.writes[0], Frame(c.payload));
  }
  EXPECT_EQ(Frame(cases[0].payload).size(), 13u);
  EXPECT_EQ(Frame(streamWrite98).size(), 103u);
}

TEST_F(ServiceConfig, AnsweredCommandsSucceedAndLeaveNothingPending) {
  answers = {{0xB0, {0x00}}, {0xB2, {0x00}}, {0xB4, {0x00}}};
  const Bytes piece = Piece(10);
  EXPECT_EQ(qlCFG_Write(1, 2, 3, 258), 0);
  EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
  EXPECT_EQ(qlCFG_Stream_Write(piece.data(), 10), 0);
  EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
  EXPECT_EQ(qlCFG_Stream_Save(piece.data(), 10), 0);
  EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
}

TEST_F(ServiceConfig, ReadWordsTakesThemHighByteFirst) {
  answers[0xB1] = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x01, 0x02};
  uint16_t w[4] = {};
  EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 0);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[1], 2);
  EXPECT_EQ(w[2], 3);
  EXPECT_EQ(w[3], 258);
  EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
}

TEST_F(ServiceConfig, StreamReadCopiesTheRestOfThePayload) {
  for (const size_t n : {0u, 1u, 5u, 297u}) {
    SCOPED_TRACE(n);
    SetUp();
    answers[0xB3] = Piece(n);
    uint8_t buffer[300];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(qlCFG_Stream_Read(buffer), static_cast<int32_t>(n));
    EXPECT_EQ(Bytes(buffer, buffer + n), Piece(n));
    EXPECT_EQ(buffer[n], 0xEE);
    EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
  }
}

// An earlier answer left bytes in the slot; a command that gets no answer must not hand them out.
TEST_F(ServiceConfig, UnansweredCommandsFailAfterTheWaitWithOutputsUntouched) {
  driver.PushFrame({0x33, 0xB1, 9, 9, 9, 9, 9, 9, 9, 9});
  uint8_t scratch[297];
  ASSERT_EQ(qlDAT_Read(scratch), 7);  // slot now holds eight 9s, nothing pending

  uint16_t w[4] = {11, 12, 13, 14};
  const uint32_t start = vclock::Now;
  EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 1);
  EXPECT_GE(vclock::Now - start, 50u);
  EXPECT_LT(vclock::Now - start, 60u);
  EXPECT_EQ(w[0], 11);
  EXPECT_EQ(w[3], 14);

  EXPECT_EQ(qlCFG_Write(1, 2, 3, 4), 1);
  EXPECT_EQ(qlCFG_Stream_Write(nullptr, 0), 1);
  EXPECT_EQ(qlCFG_Stream_Save(nullptr, 0), 1);
  uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(qlCFG_Stream_Read(buffer), 0);
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(ServiceConfig, FailedWriteFailsAtOnce) {
  answers[0xB1] = {0, 1, 0, 2, 0, 3, 0, 4};
  answers[0xB3] = {1, 2, 3};
  uint16_t w[4] = {7, 7, 7, 7};
  uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  const uint8_t piece[2] = {1, 2};
  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t failure;
  } cases[] = {
      {"write words", [] { return qlCFG_Write(1, 2, 3, 4); }, 1},
      {"read words", [&] { return qlCFG_Read(&w[0], &w[1], &w[2], &w[3]); }, 1},
      {"stream write", [&] { return qlCFG_Stream_Write(piece, 2); }, 1},
      {"stream save", [&] { return qlCFG_Stream_Save(piece, 2); }, 1},
      {"stream read", [&] { return qlCFG_Stream_Read(buffer); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver.Fail("FT_Write", 4);
    EXPECT_EQ(c.call(), c.failure);
    EXPECT_EQ(QueriesAfterLastWrite(), 0);
    driver.Short("FT_Write", 3);  // the driver takes only the header, then nothing
    driver.Short("FT_Write", 0);
    EXPECT_EQ(c.call(), c.failure);
    EXPECT_EQ(QueriesAfterLastWrite(), 0);
  }
  EXPECT_EQ(w[0], 7);
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(ServiceConfig, StreamPieceAboveNinetyEightOrNullDataWritesNothing) {
  answers = {{0xB2, {0}}, {0xB4, {0}}};
  const Bytes piece = Piece(99);
  EXPECT_EQ(qlCFG_Stream_Write(piece.data(), 99), 1);
  EXPECT_EQ(qlCFG_Stream_Save(piece.data(), 99), 1);
  EXPECT_EQ(qlCFG_Stream_Write(piece.data(), 0xFFFFFFFFu), 1);
  EXPECT_EQ(qlCFG_Stream_Write(nullptr, 1), 1);
  EXPECT_EQ(qlCFG_Stream_Save(nullptr, 1), 1);
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_EQ(qlCFG_Stream_Write(nullptr, 0), 0);  // an empty piece reads nothing
}

TEST_F(ServiceConfig, NullOutputsAndMissingEntriesFailWithoutDeviceIo) {
  uint16_t w = 5;
  EXPECT_EQ(qlCFG_Read(nullptr, &w, &w, &w), 1);
  EXPECT_EQ(qlCFG_Read(&w, &w, &w, nullptr), 1);
  EXPECT_EQ(qlCFG_Stream_Read(nullptr), -1);
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_EQ(w, 5);

  uint8_t buffer[4] = {};
  for (const char* entry : {"FT_Write", "FT_Read", "FT_GetQueueStatus"}) {
    SCOPED_TRACE(entry);
    SetUp();
    driver.Remove(entry);
    EXPECT_EQ(qlCFG_Write(1, 2, 3, 4), 1);
    EXPECT_EQ(qlCFG_Read(&w, &w, &w, &w), 1);
    EXPECT_EQ(qlCFG_Stream_Write(buffer, 1), 1);
    EXPECT_EQ(qlCFG_Stream_Save(buffer, 1), 1);
    EXPECT_EQ(qlCFG_Stream_Read(buffer), -1);
    EXPECT_TRUE(driver.calls.empty());
  }
}

// What is pending or queued before the command goes out is never its answer: not a data report,
// not a response to another command, not a late answer to an earlier command with the same code.
TEST_F(ServiceConfig, OnlyTheCommandsOwnAnswerEndsTheWait) {
  const struct {
    const char* name;
    bool pumpedEarlier;  // taken in by an earlier call, or still queued in the driver
    Bytes stale;
  } cases[] = {
      {"pending data report", true, {0x41, 0x00, 5, 5, 5, 5, 5, 5, 5, 5}},
      {"pending unasked response", true, {0x33, 0xB3, 5, 5, 5, 5, 5, 5, 5, 5}},
      {"queued late answer", false, {0x33, 0xB1, 9, 9, 9, 9, 9, 9, 9, 9}},
      {"queued data report", false, {0x41, 0x00, 5, 5, 5, 5, 5, 5, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    driver.PushFrame(c.stale);
    if (c.pumpedEarlier) {
      qlcan::LinkPump();
    }
    answers[0xB1] = {0, 1, 0, 2, 0, 3, 1, 2};
    uint16_t w[4] = {};
    EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 0);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[3], 258);
  }
}

TEST_F(ServiceConfig, ResponsesToOtherCommandsDuringTheWaitDoNotEndIt) {
  answers[0xB1] = {0, 1, 0, 2, 0, 3, 1, 2};
  before = Frame({0x33, 0xB0, 0x00});  // another command's answer, then a data report, then ours
  const Bytes report = Frame({0x41, 0x00, 0xAB});
  before.insert(before.end(), report.begin(), report.end());
  uint16_t w[4] = {};
  EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 0);
  EXPECT_EQ(w[3], 258);

  answers.clear();  // no answer at all: the unasked response stays for qlDAT_Read
  driver.onWrite = [this](const uint8_t*, uint32_t) { driver.PushFrame({0x33, 0xB4, 0x42}); };
  EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 1);
  uint8_t buffer[4] = {};
  EXPECT_EQ(qlDAT_Read(buffer), 0);
  EXPECT_EQ(buffer[0], 0x42);
}

TEST_F(ServiceConfig, LateAnswerIsNotTakenByTheNextCommand) {
  uint16_t w[4] = {1, 1, 1, 1};
  EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 1);    // the adapter is slow
  driver.PushFrame({0x33, 0xB1, 0, 9, 0, 9, 0, 9, 0, 9});  // its answer arrives afterwards

  // The next read, unanswered, does not take the late answer either; it stays pending.
  EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 1);
  EXPECT_EQ(w[0], 1);
  uint8_t buffer[297] = {};
  EXPECT_EQ(qlDAT_Read(buffer), 7);
  EXPECT_EQ(buffer[1], 9);

  // Late answer queued, then the real one: the real one is taken.
  driver.PushFrame({0x33, 0xB1, 0, 9, 0, 9, 0, 9, 0, 9});
  answers[0xB1] = {0, 1, 0, 2, 0, 3, 1, 2};
  EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 0);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[1], 2);
  EXPECT_EQ(qlDAT_Read(buffer), 0);
}

TEST_F(ServiceConfig, CanFramesArrivingDuringTheWaitLandInTheRing) {
  answers[0xB0] = {0x00};
  before = Frame({0x31, 0x00, 0x05, 0x00, 0x00, 0x07, 0xFF, 0x08, 1,    2,
                  3,    4,    5,    6,    7,    8,    0x00, 0x00, 0x03, 0xE8});
  EXPECT_EQ(qlCFG_Write(1, 2, 3, 4), 0);
  ASSERT_EQ(qlcan::RxPending(), 1u);
  qlcan::RxRecord record{};
  ASSERT_TRUE(qlcan::RxTake(record));
  EXPECT_EQ(record.Identifier, 0x7FFu);
  EXPECT_EQ(record.Data[7], 8);
  EXPECT_EQ(record.TimeStamp, 1000u);
}

}  // namespace
