// The service commands through the built library against the simulated adapter (real time).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qlcan.h"
#include "qlsim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The tests drive one simulated adapter, device 0, over the real command path: the library writes
// a frame, the simulated firmware acts on it and queues an answer, and the library polls for that
// answer. The helpers read the simulator's side of this, namely the bytes written, the driver call
// log and the firmware's stored state, so a result is checked against something other than the
// library's own reply.
class ServiceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    qlsim_reset();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without an
    // open device.
    ASSERT_EQ(qlUSB_Open(), 0);
    // Opening causes traffic of its own. Clearing both records afterwards lets tests count writes
    // and calls from zero.
    qlsim_clear_writes(0);
    qlsim_clear_log();
  }

  static Bytes Written() {
    Bytes all(qlsim_written(0, nullptr, 0));
    qlsim_written(0, all.data(), static_cast<uint32_t>(all.size()));
    return all;
  }

  static Bytes Write(uint32_t k) {
    // The first call, with no buffer, returns the length of write k; the second copies the bytes
    // into a vector of that size.
    Bytes bytes(qlsim_write_get(0, k, nullptr, 0));
    qlsim_write_get(0, k, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
  }

  // Wraps a payload the way the library must: 0x61, the payload length with the high byte first,
  // then the payload. A 100-byte payload starts 61 00 64 and gives 103 bytes; the length does not
  // include the three header bytes.
  static Bytes Frame(const Bytes& payload) {
    // Sized once and filled: appending to a three-byte vector trips GCC 12's -O3 array-bounds
    // check.
    Bytes frame(3 + payload.size());
    frame[0] = 0x61;
    frame[1] = static_cast<uint8_t>(payload.size() >> 8);
    frame[2] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + 3);
    return frame;
  }

  static std::vector<qlsim_call> Log() {
    std::vector<qlsim_call> calls(qlsim_call_count(nullptr));
    for (uint32_t k = 0; k < calls.size(); ++k) qlsim_call_get(k, &calls[k]);
    return calls;
  }

  // Queue queries after the last write: none means the call gave up without waiting.
  static int QueriesAfterLastWrite() {
    int queries = 0;
    for (const qlsim_call& call : Log()) {
      // Restarting at each write leaves the queries that follow the last one, so earlier commands
      // in the same log do not count.
      if (std::string(call.name) == "FT_Write") queries = 0;
      if (std::string(call.name) == "FT_GetQueueStatus") ++queries;
    }
    return queries;
  }

  // The firmware's working (0) or saved (1) configuration stream.
  static Bytes SimStream(int saved) {
    Bytes stream(qlsim_stream_get(0, saved, nullptr, 0));
    qlsim_stream_get(0, saved, stream.data(), static_cast<uint32_t>(stream.size()));
    return stream;
  }

  static bool DeviceOpen() {
    qlsim_chip chip{};
    qlsim_chip_get(0, &chip);
    return chip.open != 0;
  }

  // The cast drops fractions, so 45.9 ms reads as 45; callers use the result for lower bounds.
  static long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
};

// Values wrap at 256: Counting(297, 3) runs from 3 to 255, goes on at 0 and ends at 43.
Bytes Counting(size_t n, uint8_t from = 1) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(from + i);
  return data;
}

constexpr int32_t kFirmwareStream = -100;  // expected result: the length of the firmware's stream

// The cases run in order on one device and depend on it. The buffer read returns the 148 bytes
// written just before it, the memory read finds 0x56 because 258 is 0x102, and the firmware
// queries come last because they leave the device closed.
TEST_F(ServiceE2e, EachCommandPutsItsFrameOnTheWire) {
  const Bytes piece = Counting(98), block = Counting(148);
  Bytes stream98{0x32, 0xB2}, save98{0x32, 0xB4}, buffer148{0x32, 0x42};
  stream98.insert(stream98.end(), piece.begin(), piece.end());
  save98.insert(save98.end(), piece.begin(), piece.end());
  buffer148.insert(buffer148.end(), block.begin(), block.end());
  uint16_t w[4];
  uint8_t buffer[297], a, b;
  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
    Bytes frame;
  } cases[] = {
      {"config write",
       [] { return qlCFG_Write(1, 2, 3, 258); },
       0,
       {0x61, 0x00, 0x0A, 0x32, 0xB0, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x01, 0x02}},
      {"config read",
       [&] { return qlCFG_Read(&w[0], &w[1], &w[2], &w[3]); },
       0,
       {0x61, 0x00, 0x02, 0x32, 0xB1}},
      {"stream write 0",
       [] { return qlCFG_Stream_Write(nullptr, 0); },
       0,
       {0x61, 0x00, 0x02, 0x32, 0xB2}},
      {"stream write 98", [&] { return qlCFG_Stream_Write(piece.data(), 98); }, 0, Frame(stream98)},
      {"stream save 98", [&] { return qlCFG_Stream_Save(piece.data(), 98); }, 0, Frame(save98)},
      {"stream read",
       [&] { return qlCFG_Stream_Read(buffer); },
       kFirmwareStream,
       {0x61, 0x00, 0x02, 0x32, 0xB3}},
      {"buffer write 0", [] { return qlBUF_Write(nullptr, 0); }, 0, {0x61, 0x00, 0x02, 0x32, 0x42}},
      {"buffer write 148", [&] { return qlBUF_Write(block.data(), 148); }, 0, Frame(buffer148)},
      {"buffer read",
       [&] { return qlBUF_Read(buffer, 0); },
       148,
       {0x61, 0x00, 0x03, 0x32, 0x41, 0x00}},
      {"memory write",
       [] { return qlMEM_Write_Byte(0x102, 0x56); },
       0,
       {0x61, 0x00, 0x05, 0x32, 0xA0, 0x01, 0x02, 0x56}},
      {"memory read",
       [] { return qlMEM_Read_Byte(258); },
       0x56,
       {0x61, 0x00, 0x04, 0x32, 0xA1, 0x01, 0x02}},
      {"firmware version", [&] { return qlFW_Version(&a, &b); }, 0, {0x61, 0x00, 0x02, 0x32, 0xA2}},
      {"firmware checksum",
       [&] { return qlFW_Checksum(&a, &b); },
       0,
       {0x61, 0x00, 0x02, 0x32, 0xA3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qlsim_clear_writes(0);
    // The stream length is asked for just before the call, since the stream write and save cases
    // earlier in the table change what the firmware holds.
    const int32_t expected =
        c.result == kFirmwareStream ? static_cast<int32_t>(SimStream(0).size()) : c.result;
    EXPECT_EQ(c.call(), expected);
    // A command must go out as one driver write, header and payload together. The check is fatal
    // because the next line reads write 0.
    ASSERT_EQ(qlsim_write_count(0), 1u);
    EXPECT_EQ(Write(0), c.frame);
  }
  // 3 header bytes, 2 command bytes and 98 data bytes make 103; with 148 data bytes it is 153.
  EXPECT_EQ(Frame(stream98).size(), 103u);
  EXPECT_EQ(Frame(buffer148).size(), 153u);
}

// A command frame the driver takes only in part is completed before the call goes on, at every
// cut: the firmware stores exactly the words sent, and the next command is understood too.
TEST_F(ServiceE2e, ACommandWrittenInPartIsCompletedAtEveryCut) {
  // The frame of a configuration write is 3 + 10 = 13 bytes, so cuts 1 to 12 cover each place
  // where it can be split.
  for (uint32_t cut = 1; cut < 13; ++cut) {
    SCOPED_TRACE(cut);
    qlsim_short("FT_Write", cut, 1);
    // The word changes with the cut, so a value left over from the round before cannot pass the
    // check.
    const auto word = static_cast<uint16_t>(0x3200 + cut);
    // With these words the frame is 61 00 0A 32 B0 00 61 00 0A 32, then the cut and 00 09. The
    // header bytes occur again inside the payload, so a remainder sent from the wrong offset could
    // be taken for a new frame.
    ASSERT_EQ(qlCFG_Write(0x0061, 0x000A, word, 0x0009), 0);
    uint16_t stored[4] = {};
    qlsim_cfg_get(0, stored);
    EXPECT_EQ(std::vector<uint16_t>(stored, stored + 4),
              (std::vector<uint16_t>{0x0061, 0x000A, word, 0x0009}));
    uint16_t w[4] = {};
    // The read works only if the firmware is still in step after the split frame.
    ASSERT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 0);
    EXPECT_EQ(w[2], word);
  }
  qlsim_short("FT_Write", 0, 1);  // a write that takes nothing: the frame cannot go out
  EXPECT_EQ(qlCFG_Write(1, 2, 3, 4), 1);
}

TEST_F(ServiceE2e, ConfigurationWordsRoundTrip) {
  EXPECT_EQ(qlCFG_Write(1, 2, 3, 258), 0);
  uint16_t stored[4] = {};
  qlsim_cfg_get(0, stored);
  // 258 is 0x0102, so swapped bytes would show up as 513.
  EXPECT_EQ(stored[3], 258);

  const uint16_t words[4] = {0x1234, 0, 0xFFFF, 7};
  // The words are placed straight into the firmware, so the read is checked without relying on
  // qlCFG_Write.
  qlsim_cfg_set(0, words);
  uint16_t w[4] = {};
  EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 0);
  EXPECT_EQ(w[0], 0x1234);
  EXPECT_EQ(w[1], 0);
  EXPECT_EQ(w[2], 0xFFFF);
  EXPECT_EQ(w[3], 7);
}

// What the firmware makes of pieces and saves is its own; the library carries the bytes there and
// hands back the stream the firmware holds.
TEST_F(ServiceE2e, StreamPiecesReachTheFirmwareAndTheStreamComesBack) {
  const Bytes first = Counting(98, 0x10), last = Counting(20, 0x80);
  EXPECT_EQ(qlCFG_Stream_Write(first.data(), 98), 0);
  EXPECT_EQ(SimStream(0), first);
  EXPECT_EQ(qlCFG_Stream_Save(last.data(), 20), 0);
  const Bytes saved = SimStream(1);
  // How the firmware joins a save to earlier pieces is left open, so just the tail is compared.
  // The size check keeps end() - 20 inside the vector.
  ASSERT_GE(saved.size(), last.size());
  EXPECT_EQ(Bytes(saved.end() - 20, saved.end()), last);

  const Bytes working = SimStream(0);
  ASSERT_FALSE(working.empty());
  uint8_t buffer[300];
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(qlCFG_Stream_Read(buffer), static_cast<int32_t>(working.size()));
  EXPECT_EQ(Bytes(buffer, buffer + working.size()), working);
  // The byte after the stream still has the fill value, so the library wrote no more than the
  // count it returned.
  EXPECT_EQ(buffer[working.size()], 0xEE);
}

TEST_F(ServiceE2e, BufferRoundTripAndSelectors) {
  const Bytes data = Counting(148);
  EXPECT_EQ(qlBUF_Write(data.data(), 148), 0);
  uint8_t buffer[297];
  EXPECT_EQ(qlBUF_Read(buffer, 0), 148);
  EXPECT_EQ(Bytes(buffer, buffer + 148), data);

  const Bytes full = Counting(297, 3);
  // Buffer 9 is filled behind the library's back. Its 297 bytes need both length bytes of the
  // answer, and reading it after buffer 0 shows that the selector reaches the firmware.
  qlsim_buffer_set(0, 9, full.data(), 297);
  EXPECT_EQ(qlBUF_Read(buffer, 9), 297);
  EXPECT_EQ(Bytes(buffer, buffer + 297), full);
}

TEST_F(ServiceE2e, MemoryBytes) {
  EXPECT_EQ(qlMEM_Write_Byte(0x102, 0x56), 0);
  EXPECT_EQ(qlsim_mem_get(0, 0x102), 0x56);
  qlsim_mem_set(0, 258, 0x7F);
  EXPECT_EQ(qlMEM_Read_Byte(258), 127);
  // A stored 0xFF must come back as 255. Sign extension would turn it into -1, which is the
  // failure result of qlMEM_Read_Byte.
  qlsim_mem_set(0, 0xFFFF, 0xFF);
  EXPECT_EQ(qlMEM_Read_Byte(0xFFFF), 255);
  // Unlike the firmware queries, the memory commands leave the device open.
  EXPECT_TRUE(DeviceOpen());
}

// With no device open at all, the memory commands open USB device index 0 themselves.
TEST(ServiceE2eNoOpen, MemoryCommandsOpenDeviceZero) {
  // Without the fixture nothing has opened a device, so the read below has to do it.
  qlsim_reset();
  qlsim_mem_set(0, 0x40, 0x99);
  EXPECT_EQ(qlMEM_Read_Byte(0x40), 0x99);
  qlsim_chip chip{};
  qlsim_chip_get(0, &chip);
  EXPECT_EQ(chip.open, 1);
}

TEST_F(ServiceE2e, FirmwareQueriesAnswerAndLeaveTheDeviceClosed) {
  qlsim_fw_checksum_set(0, 0x1234);
  uint8_t first = 0, second = 0;
  EXPECT_EQ(qlFW_Version(&first, &second), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 7);
  EXPECT_FALSE(DeviceOpen());

  // The version query has just closed the device, so this one starts from a closed state and must
  // open it again.
  EXPECT_EQ(qlFW_Checksum(&first, &second), 0);
  EXPECT_EQ(first, 0x12);
  EXPECT_EQ(second, 0x34);
  EXPECT_FALSE(DeviceOpen());

  // The adapter must be opened again before further traffic; the memory commands do that.
  EXPECT_EQ(qlCFG_Write(1, 2, 3, 4), 1);
  qlsim_mem_set(0, 5, 0x42);
  EXPECT_EQ(qlMEM_Read_Byte(5), 0x42);
}

TEST_F(ServiceE2e, FirmwareQueryOpensDeviceZeroWithThePauses) {
  const auto start = Clock::now();
  uint8_t first = 0, second = 0;
  EXPECT_EQ(qlFW_Version(&first, &second), 0);
  // The pauses around opening by index add up to at least the same 600 ms as in the open by serial
  // number.
  EXPECT_GE(MsSince(start), 600);
  std::vector<std::string> names;
  for (const qlsim_call& call : Log()) names.emplace_back(call.name);
  ASSERT_GE(names.size(), 4u);
  // The fixture's open device is released first, since the query opens index 0 anew instead of
  // using the handle already held.
  EXPECT_EQ(names.front(), "FT_Close");
  EXPECT_EQ(names[1], "FT_Open");
  EXPECT_EQ(Log()[1].args[0], 0u);
  EXPECT_EQ(names.back(), "FT_Close");
}

TEST_F(ServiceE2e, DataReportsCountLessOne) {
  uint8_t buffer[16];
  std::memset(buffer, 0xEE, sizeof buffer);
  // Zero has two meanings here: nothing pending, or a report of one byte. The buffer is what tells
  // them apart, hence the 0xEE fill.
  EXPECT_EQ(qlDAT_Read(buffer), 0);  // nothing pending
  EXPECT_EQ(buffer[0], 0xEE);

  const Bytes five = {1, 2, 3, 4, 5};
  qlsim_send_report(0, five.data(), 5);
  EXPECT_EQ(qlDAT_Read(buffer), 4);
  EXPECT_EQ(Bytes(buffer, buffer + 5), five);
  EXPECT_EQ(buffer[5], 0xEE);

  const uint8_t one = 0x77;
  qlsim_send_report(0, &one, 1);
  // One byte gives 1 - 1 = 0, the same result as an empty queue, but this time the buffer has
  // changed.
  EXPECT_EQ(qlDAT_Read(buffer), 0);
  EXPECT_EQ(buffer[0], 0x77);
  EXPECT_EQ(qlDAT_Read(buffer), 0);  // taken: nothing pending now
  // Reading reports takes what has already arrived and sends nothing to the adapter.
  EXPECT_EQ(qlsim_write_count(0), 0u);
}

// Frames that fall due while a command waits, before its answer, all land in the ring: three
// frames 4 ms apart from the sender's start, the answer 20 ms after the command. The simulator
// queues what falls due in that order even when its clock runs late on a busy machine.
TEST_F(ServiceE2e, CanFramesArrivingDuringAWaitLandInTheRing) {
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  qlsim_sender(0, 0x321, 8, data, 4, 3);
  qlsim_answer_next(0, QLSIM_ANSWER_DELAY, 20);
  EXPECT_EQ(qlCFG_Write(1, 2, 3, 4), 0);
  ASSERT_EQ(qlCAN_Recv_Status(), 3);
  for (int i = 0; i < 3; ++i) {
    uint32_t id = 0, stamp = 0;
    uint8_t dlc = 0, got[8] = {};
    ASSERT_EQ(qlCAN_Recv(&id, &dlc, got, &stamp), 0);
    EXPECT_EQ(id, 0x321u);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 8), std::vector<uint8_t>(data, data + 8));
  }
}

TEST(ServiceE2eNoAdapter, LibraryVersion) {
  qlsim_reset();
  qlsim_detach(0);
  ASSERT_EQ(qlsim_device_count(), 0);
  uint8_t major = 0, minor = 0;
  EXPECT_EQ(qlDLL_Version(&major, &minor), 0);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 10);
  // The version comes from the library itself, so it is available with no adapter attached and
  // without a driver call.
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
}

// An answer that does not come, comes too late, is cut short or carries another sub-code is no
// answer: the command fails and its outputs stay as they were.
TEST_F(ServiceE2e, CommandsWithoutTheirAnswerFailAndLeaveOutputs) {
  const struct {
    const char* name;
    int mode;
    uint32_t param;
  } faults[] = {
      {"dropped", QLSIM_ANSWER_DROP, 0},
      {"late", QLSIM_ANSWER_DELAY, 200},
      {"wrong sub-code", QLSIM_ANSWER_WRONG_SUBCODE, 0x80},
      {"cut short", QLSIM_ANSWER_SHORT, 2},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    uint16_t w[4] = {9, 9, 9, 9};
    // A fault applies to the next answer and is then used up, so it is set again before each
    // command.
    qlsim_answer_next(0, f.mode, f.param);
    const auto start = Clock::now();
    EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 1);
    // The bound is below 50 because counting can begin partway through a tick and MsSince drops
    // the fraction.
    EXPECT_GE(MsSince(start), 45);  // 50 ticks of a millisecond counter
    EXPECT_EQ(w[0], 9);
    EXPECT_EQ(w[3], 9);

    qlsim_answer_next(0, f.mode, f.param);
    EXPECT_EQ(qlCFG_Write(5, 6, 7, 8), 1);
    qlsim_answer_next(0, f.mode, f.param);
    EXPECT_EQ(qlMEM_Write_Byte(1, 2), 1);
    qlsim_answer_next(0, f.mode, f.param);
    // A byte read fails with -1, as 0 to 255 are all valid values, while the stream read below
    // fails with a count of 0.
    EXPECT_EQ(qlMEM_Read_Byte(1), -1);
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    qlsim_answer_next(0, f.mode, f.param);
    EXPECT_EQ(qlCFG_Stream_Read(buffer), 0);
    EXPECT_EQ(buffer[0], 0xEE);
    // 250 ms outlasts the 200 ms delay of the late case. The read that follows takes a leftover
    // answer out of the queue before the next fault, and its result is ignored because it depends
    // on the fault.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // let late answers pass
    qlDAT_Read(buffer);
  }
}

TEST_F(ServiceE2e, FirmwareQueryWithoutAnswerStillClosesTheDevice) {
  uint8_t first = 3, second = 4;
  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  EXPECT_EQ(qlFW_Version(&first, &second), 1);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 4);
  EXPECT_FALSE(DeviceOpen());

  // This time the query fails at the write, after it has reopened the device, and that path must
  // close it as well.
  qlsim_fail("FT_Write", 4, 1);
  EXPECT_EQ(qlFW_Checksum(&first, &second), 1);
  EXPECT_EQ(first, 3);
  EXPECT_FALSE(DeviceOpen());
}

TEST_F(ServiceE2e, FailedWriteFailsWithoutWaiting) {
  uint16_t w[4] = {9, 9, 9, 9};
  uint8_t buffer[4] = {0xEE};
  const uint8_t piece[3] = {1, 2, 3};
  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t failure;
  } cases[] = {
      {"config write", [] { return qlCFG_Write(1, 2, 3, 4); }, 1},
      {"config read", [&] { return qlCFG_Read(&w[0], &w[1], &w[2], &w[3]); }, 1},
      {"stream write", [&] { return qlCFG_Stream_Write(piece, 3); }, 1},
      {"stream save", [&] { return qlCFG_Stream_Save(piece, 3); }, 1},
      {"stream read", [&] { return qlCFG_Stream_Read(buffer); }, 0},
      {"buffer write", [&] { return qlBUF_Write(piece, 3); }, 1},
      {"buffer read", [&] { return qlBUF_Read(buffer, 0); }, 0},
      {"memory write", [] { return qlMEM_Write_Byte(1, 2); }, 1},
      {"memory read", [] { return qlMEM_Read_Byte(1); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure is set for one write, so each case sets its own.
    qlsim_fail("FT_Write", 4, 1);
    EXPECT_EQ(c.call(), c.failure);
    // Waiting for an answer shows up as queue queries. None after the failed write means the
    // command returned at once instead of using up its 50 ms.
    EXPECT_EQ(QueriesAfterLastWrite(), 0);
    // Writes were last cleared in SetUp, so this also covers the cases before the current one.
    EXPECT_EQ(qlsim_write_count(0), 0u);
  }
  EXPECT_EQ(w[0], 9);
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(ServiceE2e, LateAnswerIsNotTakenByTheNextCommand) {
  qlsim_mem_set(0, 0x10, 0x11);
  qlsim_mem_set(0, 0x20, 0x22);
  // The read gives up at 50 ms and the sleep adds 100, so the answer due at 120 ms is in the queue
  // before the next command starts.
  qlsim_answer_next(0, QLSIM_ANSWER_DELAY, 120);
  EXPECT_EQ(qlMEM_Read_Byte(0x10), -1);                         // gave up after 50 ms
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its answer is queued now
  // Both answers carry the same sub-code, so the sub-code alone cannot tell them apart. Getting
  // 0x22 and not 0x11 shows that what was queued before the command is passed over.
  EXPECT_EQ(qlMEM_Read_Byte(0x20), 0x22);

  // Late again, and the next command gets no answer: the late one is still not taken, and stays
  // for qlDAT_Read.
  qlsim_answer_next(0, QLSIM_ANSWER_DELAY, 120);
  EXPECT_EQ(qlMEM_Read_Byte(0x10), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  EXPECT_EQ(qlMEM_Read_Byte(0x20), -1);
  uint8_t buffer[4] = {};
  // Zero stands for one byte here, and the value 0x11 identifies it as the late answer to the
  // first read.
  EXPECT_EQ(qlDAT_Read(buffer), 0);
  EXPECT_EQ(buffer[0], 0x11);
}

TEST_F(ServiceE2e, ReportsAndUnaskedResponsesAreNotAnswers) {
  const uint8_t words[8] = {0, 9, 0, 9, 0, 9, 0, 9};
  // This response has the sub-code of a configuration read but holds four nines, so taking it for
  // the answer would give 9 where 1 and 258 are expected.
  qlsim_send_response(0, 0xB1, words, 8);  // unasked, before the command
  const uint16_t set[4] = {1, 2, 3, 258};
  qlsim_cfg_set(0, set);
  uint16_t w[4] = {};
  EXPECT_EQ(qlCFG_Read(&w[0], &w[1], &w[2], &w[3]), 0);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[3], 258);

  const uint8_t report[3] = {0xD0, 0xD1, 0xD2};
  qlsim_send_report(0, report, 3);
  // With the real answer dropped, the queued report is all the wait can find. It must time out and
  // leave the report for qlDAT_Read, which returns 3 - 1 = 2.
  qlsim_answer_next(0, QLSIM_ANSWER_DROP, 0);
  EXPECT_EQ(qlCFG_Write(1, 2, 3, 4), 1);  // the report did not end the wait
  uint8_t buffer[8] = {};
  EXPECT_EQ(qlDAT_Read(buffer), 2);
  EXPECT_EQ(buffer[2], 0xD2);
}

TEST_F(ServiceE2e, CountsBeyondTheBuffersAndNullPointersWriteNothing) {
  // 149 bytes back the counts tried below, which are one above the largest accepted: 98 for stream
  // pieces and 148 for buffer writes.
  const Bytes data = Counting(149);
  uint16_t w = 0;
  EXPECT_EQ(qlCFG_Stream_Write(data.data(), 99), 1);
  EXPECT_EQ(qlCFG_Stream_Save(data.data(), 99), 1);
  EXPECT_EQ(qlBUF_Write(data.data(), 149), 1);
  EXPECT_EQ(qlCFG_Stream_Write(nullptr, 5), 1);
  EXPECT_EQ(qlBUF_Write(nullptr, 5), 1);
  // One null among the four outputs is enough for a refusal.
  EXPECT_EQ(qlCFG_Read(&w, &w, nullptr, &w), 1);
  // Functions that return a count refuse a null buffer with -1, since 0 already means that nothing
  // was read; the others return 1.
  EXPECT_EQ(qlCFG_Stream_Read(nullptr), -1);
  EXPECT_EQ(qlBUF_Read(nullptr, 0), -1);
  EXPECT_EQ(qlDAT_Read(nullptr), -1);
  EXPECT_EQ(qlFW_Version(nullptr, nullptr), 1);
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
  // The refused firmware query did not get as far as its usual close and reopen, so the device is
  // still held.
  EXPECT_TRUE(DeviceOpen());
}

}  // namespace
