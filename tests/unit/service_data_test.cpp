#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/seams.h"
#include "link/store.h"
#include "qlcan.h"
#include "support/fake_driver.h"
#include "support/virtual_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An adapter that answers service commands: `answers[subCode]` is the response data sent back
// (type 0x33 with the command's sub-code) right after the command frame is written.
class ServiceData : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.Install();
    qlcan::seam::DeviceHandle() = fake::FakeHandle(1);  // an adapter held
    vclock::Reset();
    answers.clear();
    driver.onWrite = [this](const uint8_t* frame, uint32_t n) {
      if (n < 5 || frame[3] != 0x32) return;
      const auto it = answers.find(frame[4]);
      if (it == answers.end()) return;
      driver.PushFrame(fake::Payload(0x33, frame[4], it->second));
    };
  }

  // Leaves `bytes` in the response slot with nothing pending, as an earlier exchange would.
  void LeaveInSlot(const Bytes& bytes) {
    // The report is read out through qlDAT_Read, which returns the count less one: two bytes give
    // 1. The calls made on the way are dropped so that a test sees just its own. A failed ASSERT
    // ends this helper, not the test that called it.
    driver.PushFrame(fake::Payload(0x41, 0x00, bytes));
    uint8_t scratch[297];
    ASSERT_EQ(qlDAT_Read(scratch), static_cast<int32_t>(bytes.size()) - 1);
    driver.calls.clear();
  }

  // Runs of the same call shrink to one name, so the number of polls does not matter: Open, Read,
  // Read, Close becomes Open, Read, Close.
  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const fake::Call& call : driver.calls)
      if (names.empty() || names.back() != call.name) names.push_back(call.name);
    return names;
  }

  static Bytes Frame(const Bytes& payload) { return fake::LinkFrame(payload); }

  fake::Driver& driver = fake::Driver::Get();
  std::map<uint8_t, Bytes> answers;
};

// Rising values show up shifted or missing bytes. They wrap in a byte: for n = 297, element 255 is
// 0 and the last one is 297 - 256 = 41.
Bytes Counting(size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i + 1);
  return data;
}

// No answers are set, so results are ignored and just the written frame counts. The third byte is
// the payload length including type and sub-code: a buffer read with one data byte gives 3. Memory
// addresses go high byte first, so 258 (0x0102) becomes 0x01, 0x02.
TEST_F(ServiceData, EachCommandPutsItsFrameOnTheWireInOneWrite) {
  const Bytes data = Counting(148);
  Bytes write148(2 + data.size());  // sized once: appending trips GCC 12's -O3 array-bounds check
  write148[0] = 0x32;
  write148[1] = 0x42;
  std::copy(data.begin(), data.end(), write148.begin() + 2);
  uint8_t buffer[297], a, b;
  const struct {
    const char* name;
    std::function<void()> call;
    Bytes frame;
  } cases[] = {
      {"buffer read", [&] { qlBUF_Read(buffer, 7); }, {0x61, 0x00, 0x03, 0x32, 0x41, 0x07}},
      {"buffer write 0", [] { qlBUF_Write(nullptr, 0); }, {0x61, 0x00, 0x02, 0x32, 0x42}},
      {"buffer write 148", [&] { qlBUF_Write(data.data(), 148); }, Frame(write148)},
      {"memory read", [] { qlMEM_Read_Byte(258); }, {0x61, 0x00, 0x04, 0x32, 0xA1, 0x01, 0x02}},
      {"memory write",
       [] { qlMEM_Write_Byte(0x102, 0x56); },
       {0x61, 0x00, 0x05, 0x32, 0xA0, 0x01, 0x02, 0x56}},
      {"firmware version", [&] { qlFW_Version(&a, &b); }, {0x61, 0x00, 0x02, 0x32, 0xA2}},
      {"firmware checksum", [&] { qlFW_Checksum(&a, &b); }, {0x61, 0x00, 0x02, 0x32, 0xA3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.call();
    ASSERT_EQ(driver.writes.size(), 1u);
    EXPECT_EQ(driver.writes[0], c.frame);
  }
  EXPECT_EQ(Frame(write148).size(), 153u);
}

TEST_F(ServiceData, BufferReadCopiesTheRestOfThePayload) {
  for (const size_t n : {1u, 5u, 297u}) {
    SCOPED_TRACE(n);
    SetUp();
    answers[0x41] = Counting(n);
    uint8_t buffer[300];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(qlBUF_Read(buffer, 3), static_cast<int32_t>(n));
    EXPECT_EQ(Bytes(buffer, buffer + n), Counting(n));
    EXPECT_EQ(buffer[n], 0xEE);
    EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
  }
  SetUp();
  uint8_t buffer[2] = {0xEE, 0xEE};
  EXPECT_EQ(qlBUF_Read(buffer, 3), 0);  // no answer
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(ServiceData, BufferWrite) {
  const Bytes data = Counting(149);
  answers[0x42] = {0x00};
  EXPECT_EQ(qlBUF_Write(data.data(), 148), 0);
  EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
  driver.calls.clear();
  EXPECT_EQ(qlBUF_Write(data.data(), 149), 1);
  EXPECT_EQ(qlBUF_Write(nullptr, 1), 1);
  EXPECT_TRUE(driver.calls.empty());
  answers.clear();
  EXPECT_EQ(qlBUF_Write(data.data(), 2), 1);  // no answer
}

TEST_F(ServiceData, MemoryReadReturnsTheByteOrMinusOne) {
  for (const uint8_t value : {0x00, 0x7F, 0xFF}) {
    SCOPED_TRACE(int{value});
    SetUp();
    answers[0xA1] = {value};
    EXPECT_EQ(qlMEM_Read_Byte(258), value);
    EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
  }
  SetUp();
  LeaveInSlot({0x7F});
  EXPECT_EQ(qlMEM_Read_Byte(258), -1);
}

TEST_F(ServiceData, MemoryWriteSucceedsOnlyWhenAnswered) {
  answers[0xA0] = {0x00};
  EXPECT_EQ(qlMEM_Write_Byte(0x102, 0x56), 0);
  answers.clear();
  EXPECT_EQ(qlMEM_Write_Byte(0x102, 0x56), 1);
}

// The memory commands open device index 0 without sleeping; a failed open (the device is already
// held, say) leaves the working handle in place for the command, a good one closes it.
TEST_F(ServiceData, MemoryCommandsOpenDeviceZeroKeepingAWorkingHandle) {
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"read", [] { qlMEM_Read_Byte(1); }},
      {"write", [] { qlMEM_Write_Byte(1, 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    answers = {{0xA0, {0}}, {0xA1, {0}}};
    qlcan::seam::DeviceHandle() = fake::FakeHandle(7);
    driver.openHandle = fake::FakeHandle(8);
    driver.Fail("FT_Open", 3);
    driver.failedOpenClearsHandle = true;
    c.call();
    EXPECT_EQ(qlcan::seam::DeviceHandle(), fake::FakeHandle(7));
    ASSERT_EQ(driver.CallsOf("FT_Write").size(), 1u);
    EXPECT_EQ(driver.CallsOf("FT_Write")[0]->handle, fake::FakeHandle(7));

    EXPECT_EQ(driver.Count("FT_Close"), 0);

    c.call();
    EXPECT_EQ(qlcan::seam::DeviceHandle(), fake::FakeHandle(8));
    EXPECT_EQ(driver.CallsOf("FT_Write")[1]->handle, fake::FakeHandle(8));
    for (const fake::Call* open : driver.CallsOf("FT_Open")) EXPECT_EQ(open->args[0], 0u);
    const auto closes = driver.CallsOf("FT_Close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]->handle, fake::FakeHandle(7));  // the device held before
    const size_t at = static_cast<size_t>(closes[0] - driver.calls.data());
    ASSERT_GT(at, 0u);
    EXPECT_EQ(driver.calls[at - 1].name, "FT_Open");  // closed only once the new open succeeded
    EXPECT_TRUE(vclock::Sleeps.empty());
  }
}

TEST_F(ServiceData, FirmwareQueriesReopenDeviceZeroAndCloseItAfterwards) {
  const struct {
    const char* name;
    uint8_t subCode;
    int32_t(QLCAN_CALL* call)(uint8_t*, uint8_t*);
  } cases[] = {{"version", 0xA2, qlFW_Version}, {"checksum", 0xA3, qlFW_Checksum}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    answers[c.subCode] = {0x01, 0x07};
    qlcan::seam::DeviceHandle() = fake::FakeHandle(7);
    driver.openHandle = fake::FakeHandle(8);
    uint8_t first = 0, second = 0;
    EXPECT_EQ(c.call(&first, &second), 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 7);
    EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
    EXPECT_EQ(vclock::Sleeps, (std::vector<uint32_t>{100, 500}));
    const auto names = CallNames();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "FT_Close");
    EXPECT_EQ(names[1], "FT_Open");
    EXPECT_EQ(names.back(), "FT_Close");
    EXPECT_EQ(driver.calls.front().handle, fake::FakeHandle(7));
    EXPECT_EQ(driver.calls.back().handle, fake::FakeHandle(8));
    EXPECT_EQ(driver.CallsOf("FT_Open")[0]->args[0], 0u);
    EXPECT_FALSE(driver.open);
  }
}

// Unanswered, unopenable or unwritable: 1, outputs untouched (not the slot's leftovers), and the
// device is closed at the end all the same.
TEST_F(ServiceData, FirmwareQueryFailuresLeaveOutputsAndCloseTheDevice) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool waits;  // for the answer, 50 ms, after the 600 ms of pauses
  } cases[] = {
      {"no answer", [] {}, true},
      {"only a one-byte response",
       [this] {
         driver.onWrite = [this](const uint8_t*, uint32_t) {
           driver.PushFrame({0x33, 0xA0, 0x55});
         };
       },
       true},
      {"open fails",
       [this] {
         answers[0xA2] = {1, 7};
         driver.Fail("FT_Open", 2);  // none held then: nothing is written
       },
       false},
      {"write fails",
       [this] {
         answers[0xA2] = {1, 7};
         driver.Fail("FT_Write", 4);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    LeaveInSlot({0xEE, 0xEE});
    c.arrange();
    const uint32_t start = vclock::Now;
    uint8_t first = 3, second = 4;
    EXPECT_EQ(qlFW_Version(&first, &second), 1);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 4);
    EXPECT_EQ(qlcan::seam::DeviceHandle(), nullptr) << "no device is held afterwards";
    if (driver.Count("FT_Open") == 1 && driver.calls.back().name == "FT_Open") {
      EXPECT_EQ(driver.Count("FT_Write"), 0);
    } else {
      EXPECT_EQ(driver.calls.back().name, "FT_Close");
    }
    const uint32_t elapsed = vclock::Now - start;
    EXPECT_GE(elapsed, c.waits ? 650u : 600u);
    EXPECT_LT(elapsed, c.waits ? 670u : 610u);
  }
  // The one-byte response was not the answer; it is still there for qlDAT_Read.
  SetUp();
  driver.onWrite = [this](const uint8_t*, uint32_t) { driver.PushFrame({0x33, 0xA0, 0x55}); };
  uint8_t first = 0, second = 0;
  EXPECT_EQ(qlFW_Checksum(&first, &second), 1);
  uint8_t buffer[4] = {};
  EXPECT_EQ(qlDAT_Read(buffer), 0);
  EXPECT_EQ(buffer[0], 0x55);
  EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
}

TEST_F(ServiceData, DataReadHandsOutWhatIsPendingCountLessOne) {
  const struct {
    const char* name;
    Bytes frame;  // queued link frame payload; empty: nothing queued
    int32_t result;
    Bytes copied;
  } cases[] = {
      {"five data bytes", {0x41, 0x00, 1, 2, 3, 4, 5}, 4, {1, 2, 3, 4, 5}},
      {"one data byte", {0x41, 0x00, 9}, 0, {9}},
      {"nothing", {}, 0, {}},
      {"report with another sub-code", {0x41, 0x01, 1, 2, 3}, 0, {}},
      {"unconsumed one-byte response", {0x33, 0xA0, 0x00}, 0, {0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.frame.empty()) driver.PushFrame(c.frame);
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(qlDAT_Read(buffer), c.result);
    EXPECT_EQ(Bytes(buffer, buffer + c.copied.size()), c.copied);
    EXPECT_EQ(buffer[c.copied.size()], 0xEE);
    EXPECT_EQ(qlcan::seam::ResponseLength(), 0);
    EXPECT_TRUE(driver.writes.empty());
  }
}

TEST_F(ServiceData, LateMemoryAnswerIsNotTakenByTheNextRead) {
  EXPECT_EQ(qlMEM_Read_Byte(0x10), -1);  // gave up
  driver.PushFrame({0x33, 0xA1, 0x11});  // its answer, late
  answers[0xA1] = {0x7F};
  EXPECT_EQ(qlMEM_Read_Byte(0x20), 0x7F);
  EXPECT_EQ(qlcan::seam::ResponseLength(), 0);

  answers.clear();
  driver.PushFrame({0x33, 0xA1, 0x22});
  EXPECT_EQ(qlMEM_Read_Byte(0x30), -1);
  uint8_t buffer[4] = {};
  EXPECT_EQ(qlDAT_Read(buffer), 0);
  EXPECT_EQ(buffer[0], 0x22);
}

// A data report arriving while a command waits in vain is not its answer and is not lost.
TEST_F(ServiceData, UnansweredCommandLeavesAnArrivingReportPending) {
  uint16_t w = 0;
  uint8_t buffer[297], a = 0, b = 0;
  const Bytes data = Counting(3);
  const struct {
    const char* name;
    std::function<int32_t()> call;
    // It differs by call: 0 for the stream and buffer reads, -1 for the memory read, where 0 is a
    // valid byte, and 1 for the rest.
    int32_t failure;
  } cases[] = {
      {"config write", [] { return qlCFG_Write(1, 2, 3, 4); }, 1},
      {"config read", [&] { return qlCFG_Read(&w, &w, &w, &w); }, 1},
      {"stream write", [&] { return qlCFG_Stream_Write(data.data(), 3); }, 1},
      {"stream save", [&] { return qlCFG_Stream_Save(data.data(), 3); }, 1},
      {"stream read", [&] { return qlCFG_Stream_Read(buffer); }, 0},
      {"buffer read", [&] { return qlBUF_Read(buffer, 1); }, 0},
      {"buffer write", [&] { return qlBUF_Write(data.data(), 3); }, 1},
      {"memory read", [] { return qlMEM_Read_Byte(1); }, -1},
      {"memory write", [] { return qlMEM_Write_Byte(1, 2); }, 1},
      {"firmware version", [&] { return qlFW_Version(&a, &b); }, 1},
      {"firmware checksum", [&] { return qlFW_Checksum(&a, &b); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A write brings a report (type 0x41) where the command waits for a response (type 0x33). The
    // report must survive the wait, so that qlDAT_Read then returns 3 - 1 = 2.
    driver.onWrite = [this](const uint8_t*, uint32_t) {
      driver.PushFrame({0x41, 0x00, 0xD0, 0xD1, 0xD2});
    };
    EXPECT_EQ(c.call(), c.failure);
    uint8_t report[8] = {};
    EXPECT_EQ(qlDAT_Read(report), 2);
    EXPECT_EQ(Bytes(report, report + 3), (Bytes{0xD0, 0xD1, 0xD2}));
  }
}

TEST_F(ServiceData, LibraryVersionNeedsNoAdapter) {
  qlcan::seam::Usb() = qlcan::UsbApi{};
  uint8_t major = 0, minor = 0;
  EXPECT_EQ(qlDLL_Version(&major, &minor), 0);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 10);
  EXPECT_EQ(qlDLL_Version(nullptr, &minor), 1);
  EXPECT_EQ(qlDLL_Version(&major, nullptr), 1);
}

TEST_F(ServiceData, NullPointersAndMissingEntriesFailWithoutDeviceIo) {
  uint8_t byte = 5, buffer[4] = {};
  const Bytes data = Counting(4);
  // A null buffer gives -1 here, unlike the 0 of a buffer read that got no answer.
  EXPECT_EQ(qlBUF_Read(nullptr, 0), -1);
  EXPECT_EQ(qlDAT_Read(nullptr), -1);
  EXPECT_EQ(qlFW_Version(nullptr, &byte), 1);
  EXPECT_EQ(qlFW_Checksum(&byte, nullptr), 1);
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_TRUE(vclock::Sleeps.empty());

  // The driver entries each kind of command needs before it starts. FT_Close is listed for the
  // firmware queries alone, and the data read further down, which sends nothing, does without
  // FT_Write.
  const std::vector<std::string> link = {"FT_Write", "FT_Read", "FT_GetQueueStatus"};
  const std::vector<std::string> memory = {"FT_Open", "FT_Write", "FT_Read", "FT_GetQueueStatus"};
  const std::vector<std::string> firmware = {"FT_Open", "FT_Close", "FT_Write", "FT_Read",
                                             "FT_GetQueueStatus"};
  const struct {
    const char* name;
    std::vector<std::string> needs;
    std::function<int32_t()> call;
    int32_t failure;
  } cases[] = {
      {"buffer read", link, [&] { return qlBUF_Read(buffer, 0); }, -1},
      {"buffer write", link, [&] { return qlBUF_Write(data.data(), 4); }, 1},
      {"memory read", memory, [] { return qlMEM_Read_Byte(0); }, -1},
      {"memory write", memory, [] { return qlMEM_Write_Byte(0, 0); }, 1},
      {"firmware version", firmware, [&] { return qlFW_Version(&byte, &byte); }, 1},
      {"firmware checksum", firmware, [&] { return qlFW_Checksum(&byte, &byte); }, 1},
      {"data read", {"FT_Read", "FT_GetQueueStatus"}, [&] { return qlDAT_Read(buffer); }, -1},
  };
  for (const auto& c : cases) {
    for (const std::string& entry : c.needs) {
      SCOPED_TRACE(std::string(c.name) + " without " + entry);
      // Puts back the entry removed in the round before, so exactly one is missing each time. As
      // neither a call nor a sleep may be recorded, the table has to be checked before the first
      // open or pause.
      SetUp();
      driver.Remove(entry);
      EXPECT_EQ(c.call(), c.failure);
      EXPECT_TRUE(driver.calls.empty());
      EXPECT_TRUE(vclock::Sleeps.empty());
    }
  }
  EXPECT_EQ(byte, 5);
}

}  // namespace
