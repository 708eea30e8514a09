// The simulated USB chip: device list, opening, handles, queues, settings, faults, call log and
// the identity EEPROM.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver_api.h"

using namespace simtest;

namespace {

// Drives the simulated chip through the FT_ driver calls, and sets it up or inspects it from the
// other side with the qlsim_ calls. The FT_ calls reach a device through the handle a test opened,
// the qlsim_ calls through its index in the device list. That state outlives a single test, so the
// fixture resets it first and every test starts from the default set-up with nothing open.
// Statuses are compared as the driver's plain numbers, 0 being success. Out variables often start
// at an odd value such as 99, so that a call which writes nothing can be told from one which
// writes 0.
class SimChip : public ::testing::Test {
 protected:
  void SetUp() override { qlsim_reset(); }
};

// With these flags the driver takes the index itself in the pointer argument, not the address of
// one. The buffer starts as "untouched" so that a failed call which writes no text differs from
// one that returns an empty text.
std::string ListText(uintptr_t index, uint32_t flags, FT_STATUS* status = nullptr) {
  char buffer[256] = "untouched";
  const FT_STATUS st = FT_ListDevices(reinterpret_cast<void*>(index), buffer, flags);
  if (status) *status = st;
  return buffer;
}

TEST_F(SimChip, DefaultSetUpIsOneAdapterWithTheDefaultIdentity) {
  uint32_t count = 99;
  // The number-only flag puts the count in the first argument; the second is not used.
  EXPECT_EQ(FT_ListDevices(&count, nullptr, 0x80000000u), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ListText(0, 0x40000001u), "QL000001");
  EXPECT_EQ(ListText(0, 0x40000002u), "QL380 USB-CAN INTERFACE");
  FT_STATUS st = 0;
  EXPECT_EQ(ListText(1, 0x40000001u, &st), "untouched");
  EXPECT_EQ(st, 2u);  // FT_DEVICE_NOT_FOUND

  qlsim_identity id{};
  ASSERT_EQ(qlsim_identity_get(0, &id), 0);
  EXPECT_EQ(id.vendorId, 0x105B);
  EXPECT_EQ(id.productId, 0x8022);
  EXPECT_STREQ(id.manufacturer, "Orvalin Systems");
  EXPECT_STREQ(id.manufacturerId, "OV");
  EXPECT_EQ(id.maxPower, 99);
  EXPECT_EQ(id.pnp, 1);
  EXPECT_EQ(id.selfPowered, 0);
  EXPECT_EQ(id.remoteWakeup, 1);
}

TEST_F(SimChip, OpenExMatchesWholeTextsExactly) {
  ASSERT_EQ(qlsim_attach("QL000002", "Other device"), 1);
  // Flag 1 searches by serial number, flag 2 by description. The misses are near ones: a missing
  // last character, another letter case, a longer text and a leading part, each of which must give
  // 2 (not found).
  struct Case {
    const char* text;
    uint32_t flags;
    FT_STATUS status;
  } cases[] = {
      {"QL000002", 1, 0},
      {"QL00000", 1, 2},
      {"ql000002", 1, 2},
      {"QL380 USB-CAN INTERFACE", 2, 0},
      {"ql380 usb-can interface", 2, 2},
      {"QL380 USB-CAN INTERFACE 2", 2, 2},
      {"QL380 USB-CAN", 2, 2},
      {"Other device", 2, 0},
  };
  for (const Case& c : cases) {
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>(c.text), c.flags, &h), c.status) << c.text;
    if (c.status == 0) {
      EXPECT_NE(h, nullptr);
      // Needed between rows: the first and last rows open the same device, and a second open while
      // it is held would give 3 instead of 0.
      EXPECT_EQ(FT_Close(h), 0u);
    }
  }
}

TEST_F(SimChip, OpenIsExclusiveAndHandlesAreWideAndChecked) {
  FT_HANDLE h = OpenIndex(0);
  ASSERT_NE(h, nullptr);
  // On 64-bit builds the handle must not fit in 32 bits, so code that keeps one in a 32-bit
  // integer breaks against the simulator too.
  if (sizeof(void*) == 8) {
    EXPECT_GT(reinterpret_cast<uintptr_t>(h), 0xFFFFFFFFull);
  }
  FT_HANDLE again = nullptr;
  // A device in use gives 3 by index and by serial number alike, while an index past the end of
  // the list gives 2. None of these failures may write a handle.
  EXPECT_EQ(FT_Open(0, &again), 3u);  // FT_DEVICE_NOT_OPENED
  EXPECT_EQ(FT_OpenEx(const_cast<char*>("QL000001"), 1, &again), 3u);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(FT_Open(1, &again), 2u);

  uint8_t latency = 0;
  EXPECT_EQ(FT_Close(h), 0u);
  EXPECT_EQ(FT_Close(h), 1u);  // FT_INVALID_HANDLE
  EXPECT_EQ(FT_GetLatencyTimer(h, &latency), 1u);
  EXPECT_EQ(FT_GetLatencyTimer(nullptr, &latency), 1u);
  EXPECT_EQ(FT_GetLatencyTimer(reinterpret_cast<FT_HANDLE>(0x1234), &latency), 1u);

  FT_HANDLE next = OpenIndex(0);
  EXPECT_NE(next, h);  // a closed handle never comes back to life
  EXPECT_EQ(FT_GetLatencyTimer(h, &latency), 1u);
  EXPECT_EQ(FT_GetLatencyTimer(next, &latency), 0u);
}

TEST_F(SimChip, DetachedDeviceFailsItsHandleAndMovesLaterDevicesDown) {
  ASSERT_EQ(qlsim_attach("QL000002", nullptr), 1);
  FT_HANDLE h = OpenIndex(0);
  // The device goes while its handle is still open. The handle then reports 4, not the 1 of a
  // closed handle, and the second device moves from index 1 to index 0.
  ASSERT_EQ(qlsim_detach(0), 0);
  uint32_t n = 0;
  EXPECT_EQ(FT_GetQueueStatus(h, &n), 4u);  // FT_IO_ERROR
  EXPECT_EQ(qlsim_device_count(), 1);
  EXPECT_EQ(ListText(0, 0x40000001u), "QL000002");
}

TEST_F(SimChip, ReadDeliversWhatIsQueuedUpToTheCountAndChunk) {
  FT_HANDLE h = OpenIndex(0);
  const Bytes bytes{1, 2, 3, 4, 5, 6, 7};
  qlsim_push_rx(0, bytes.data(), 7);
  uint8_t out[16] = {};
  uint32_t got = 99;
  EXPECT_EQ(FT_Read(h, out, 3, &got), 0u);
  EXPECT_EQ(got, 3u);
  // A chunk of 2 caps each read whatever it asks for, and 0 lifts the cap. Of the 7 bytes the
  // first read takes 3, the capped one 2 and the last one the remaining 2. Each returns 0, so only
  // the count tells a caller that it got less than it wanted.
  qlsim_set_read_chunk(0, 2);
  EXPECT_EQ(FT_Read(h, out + 3, 10, &got), 0u);
  EXPECT_EQ(got, 2u);
  qlsim_set_read_chunk(0, 0);
  EXPECT_EQ(FT_Read(h, out + 5, 10, &got), 0u);  // a time-out with what there was
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(Bytes(out, out + 7), bytes);
  // Reading an empty queue is no error either: the status is 0 and the count is overwritten with
  // 0.
  EXPECT_EQ(FT_Read(h, out, 10, &got), 0u);
  EXPECT_EQ(got, 0u);
}

TEST_F(SimChip, InjectedFaultsFailWithoutEffectThenClear) {
  FT_HANDLE h = OpenIndex(0);
  const Bytes bytes{9, 8, 7};
  qlsim_push_rx(0, bytes.data(), 3);
  // The arguments are the call's name, the status to return and how many calls fail. The failed
  // read sets its count to 0 but leaves all 3 bytes queued for the next one.
  qlsim_fail("FT_Read", 4, 1);
  uint8_t out[8] = {};
  uint32_t got = 99;
  EXPECT_EQ(FT_Read(h, out, 3, &got), 4u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(qlsim_rx_pending(0), 3u);
  EXPECT_EQ(FT_Read(h, out, 3, &got), 0u);  // once only
  EXPECT_EQ(got, 3u);

  // A count of -1 keeps the fault in force until it is replaced; the later call with status 0 and
  // count 0 ends it.
  qlsim_fail("FT_Write", 10, -1);
  // A version query, which the firmware answers with seven bytes. An empty receive queue after the
  // failed writes therefore proves that the query never arrived, and the answer to the successful
  // write is what the queue queries below count.
  Bytes frame = Frame({0x32, 0xA2});
  uint32_t sent = 99;
  EXPECT_EQ(FT_Write(h, frame.data(), 5, &sent), 10u);
  EXPECT_EQ(FT_Write(h, frame.data(), 5, &sent), 10u);
  EXPECT_EQ(qlsim_write_count(0), 0u);
  EXPECT_EQ(qlsim_rx_pending(0), 0u);  // the firmware saw nothing
  qlsim_fail("FT_Write", 0, 0);
  EXPECT_EQ(FT_Write(h, frame.data(), 5, &sent), 0u);
  EXPECT_EQ(sent, 5u);

  // A failing queue query writes no count, unless switched to report one.
  qlsim_fail("FT_GetQueueStatus", 4, 1);
  uint32_t n = 12345;
  EXPECT_EQ(FT_GetQueueStatus(h, &n), 4u);
  EXPECT_EQ(n, 12345u);
  qlsim_failed_query_count(1);
  qlsim_fail("FT_GetQueueStatus", 4, 1);
  EXPECT_EQ(FT_GetQueueStatus(h, &n), 4u);
  EXPECT_EQ(n, 7u);  // the version answer: 61 00 04 33 A2 major minor
}

// A fault that lets calls pass first, and a failing read that still delivers part of the queue.
TEST_F(SimChip, LaterFaultsAndFailedReadsThatDeliver) {
  FT_HANDLE h = OpenIndex(0);
  // Two calls pass, then one fails with 4, so the four statuses are 0, 0, 4, 0.
  qlsim_fail_later("FT_SetLatencyTimer", 2, 4, 1);
  for (const uint32_t expected : {0u, 0u, 4u, 0u}) EXPECT_EQ(FT_SetLatencyTimer(h, 2), expected);

  const Bytes bytes{1, 2, 3, 4, 5};
  qlsim_push_rx(0, bytes.data(), 5);
  // Bytes handed over by a failing read leave the queue: it delivers 1 and 2, and the next read
  // goes on at 3. A caller that ignores the count after an error loses them.
  qlsim_failed_read_delivers(2);
  qlsim_fail("FT_Read", 4, 1);
  uint8_t out[8] = {};
  uint32_t got = 99;
  EXPECT_EQ(FT_Read(h, out, 5, &got), 4u);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{1, 2}));
  EXPECT_EQ(FT_Read(h, out, 5, &got), 0u);
  EXPECT_EQ(Bytes(out, out + got), (Bytes{3, 4, 5}));
  qlsim_reset();  // the switch goes back to delivering nothing
  // This open succeeds although the earlier handle was never closed, because the reset brings back
  // an unopened default device.
  h = OpenIndex(0);
  qlsim_push_rx(0, bytes.data(), 5);
  qlsim_fail("FT_Read", 4, 1);
  EXPECT_EQ(FT_Read(h, out, 5, &got), 4u);
  EXPECT_EQ(got, 0u);
}

TEST_F(SimChip, ShortTransfersCutReadsAndWrites) {
  FT_HANDLE h = OpenIndex(0);
  // A short transfer still returns 0. Only the 2 bytes reported as sent are recorded for the
  // device, so the caller has to send the third again.
  qlsim_short("FT_Write", 2, 1);
  Bytes bytes{0xAA, 0xBB, 0xCC};
  uint32_t sent = 0;
  EXPECT_EQ(FT_Write(h, bytes.data(), 3, &sent), 0u);
  EXPECT_EQ(sent, 2u);
  uint8_t rec[8] = {};
  EXPECT_EQ(qlsim_write_get(0, 0, rec, sizeof rec), 2u);
  qlsim_push_rx(0, bytes.data(), 3);
  // With -1 each read gives at most one byte until the faults are cleared, so two reads leave one
  // of the 3 bytes.
  qlsim_short("FT_Read", 1, -1);
  uint32_t got = 0;
  FT_Read(h, rec, 3, &got);
  EXPECT_EQ(got, 1u);
  FT_Read(h, rec, 3, &got);
  EXPECT_EQ(got, 1u);
  qlsim_clear_faults();
  FT_Read(h, rec, 3, &got);
  EXPECT_EQ(got, 1u);  // the last byte left
}

TEST_F(SimChip, WritesAreRecordedOnePerCall) {
  FT_HANDLE h = OpenIndex(0);
  Write(h, {1, 2});
  Write(h, {3});
  EXPECT_EQ(qlsim_write_count(0), 2u);
  uint8_t all[8] = {};
  // This joins the bytes of all writes, while qlsim_write_get keeps the limits between calls: 3
  // bytes here from 2 writes.
  EXPECT_EQ(qlsim_written(0, all, sizeof all), 3u);
  EXPECT_EQ(Bytes(all, all + 3), (Bytes{1, 2, 3}));
  uint8_t one[1] = {};
  EXPECT_EQ(qlsim_write_get(0, 0, one, 1), 2u);  // full length, copy cut at cap
  EXPECT_EQ(one[0], 1);
  qlsim_clear_writes(0);
  EXPECT_EQ(qlsim_write_count(0), 0u);
}

TEST_F(SimChip, CallLogRecordsArgumentsStatusAndReadTimeout) {
  FT_HANDLE h = OpenIndex(0);
  // Drops the entry of the open above, so that entry 0 is the FT_SetTimeouts call.
  qlsim_clear_log();
  FT_SetTimeouts(h, 2000, 3000);
  uint8_t buf[4];
  uint32_t got = 0;
  FT_Read(h, buf, 4, &got);
  FT_SetBitMode(h, 0x7F, 0xFF);
  char serial[16] = {};
  FT_ListDevices(reinterpret_cast<void*>(uintptr_t{0}), serial, 0x40000001u);
  FT_Close(h);
  FT_Close(h);

  // A null name counts every call. The second FT_Close is among the six, as entry 5 with status 1:
  // failed calls are logged too.
  ASSERT_EQ(qlsim_call_count(nullptr), 6u);
  EXPECT_EQ(qlsim_call_count("FT_Close"), 2u);
  qlsim_call c{};
  ASSERT_EQ(qlsim_call_get(0, &c), 0);
  EXPECT_STREQ(c.name, "FT_SetTimeouts");
  EXPECT_EQ(c.handle, reinterpret_cast<uintptr_t>(h));
  EXPECT_EQ(c.argCount, 2u);
  EXPECT_EQ(c.args[0], 2000u);
  EXPECT_EQ(c.args[1], 3000u);
  ASSERT_EQ(qlsim_call_get(1, &c), 0);
  EXPECT_STREQ(c.name, "FT_Read");
  EXPECT_EQ(c.args[0], 4u);
  // The read time-out in force when the call was made, here the first argument of FT_SetTimeouts
  // and not the 3000 for writes.
  EXPECT_EQ(c.readTimeout, 2000u);
  ASSERT_EQ(qlsim_call_get(2, &c), 0);
  EXPECT_EQ(c.args[0], 0x7Fu);
  EXPECT_EQ(c.args[1], 0xFFu);
  ASSERT_EQ(qlsim_call_get(3, &c), 0);
  // For a listing the log keeps the index and the flags as arguments and the text returned to the
  // caller.
  EXPECT_EQ(c.args[0], 0u);
  EXPECT_EQ(c.args[1], 0x40000001u);
  EXPECT_STREQ(c.text, "QL000001");
  ASSERT_EQ(qlsim_call_get(5, &c), 0);
  EXPECT_EQ(c.status, 1u);
  EXPECT_EQ(qlsim_call_get(6, &c), -1);
}

TEST_F(SimChip, LongRunsKeepTheirFirstAndLatestCalls) {
  FT_HANDLE h = OpenIndex(0);  // the first call of the run
  uint8_t ms = 0;
  // With the open and the close this makes 200006 calls. The log holds 200000, so 6 are dropped,
  // and they come from between the first and the last call, which both stay.
  for (int i = 0; i < 200004; ++i) FT_GetLatencyTimer(h, &ms);
  FT_Close(h);
  EXPECT_EQ(qlsim_call_count(nullptr), 200000u);
  EXPECT_EQ(qlsim_call_dropped(), 6u);
  qlsim_call c{};
  qlsim_call_get(0, &c);
  EXPECT_STREQ(c.name, "FT_Open");
  qlsim_call_get(199999, &c);
  EXPECT_STREQ(c.name, "FT_Close");
  qlsim_clear_log();
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
  EXPECT_EQ(qlsim_call_dropped(), 0u);
}

TEST_F(SimChip, SettingsStartAtDefaultsOnEveryOpen) {
  FT_HANDLE h = OpenIndex(0);
  FT_SetLatencyTimer(h, 1);
  FT_SetTimeouts(h, 2000, 2000);
  FT_SetUSBParameters(h, 512, 128);
  qlsim_chip chip{};
  qlsim_chip_get(0, &chip);
  EXPECT_EQ(chip.open, 1);
  EXPECT_EQ(chip.latency, 1);
  EXPECT_EQ(chip.readTimeout, 2000u);
  EXPECT_EQ(chip.usbIn, 512u);
  EXPECT_EQ(chip.usbOut, 128u);
  FT_Close(h);
  qlsim_chip_get(0, &chip);
  EXPECT_EQ(chip.open, 0);
  // Only a new open brings the defaults back: latency 16, no read time-out and 4096 bytes for USB
  // input, in place of the 1, 2000 and 512 set before.
  h = OpenIndex(0);
  uint8_t latency = 0;
  FT_GetLatencyTimer(h, &latency);
  EXPECT_EQ(latency, 16);
  qlsim_chip_get(0, &chip);
  EXPECT_EQ(chip.readTimeout, 0u);
  EXPECT_EQ(chip.usbIn, 4096u);
}

TEST_F(SimChip, UsbParametersMustBeMultiplesOf64Within64KiB) {
  FT_HANDLE h = OpenIndex(0);
  // 65536 is the largest size allowed. 65600 is a multiple of 64 (1025 times) and fails for its
  // size alone, 100 fails for not being a multiple, and 0 is refused as well.
  const struct {
    uint32_t in, out;
    FT_STATUS status;
  } cases[] = {{64, 64, 0}, {65536, 4096, 0}, {0, 4096, 6}, {100, 4096, 6}, {4096, 65600, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(FT_SetUSBParameters(h, c.in, c.out), c.status) << c.in << " " << c.out;
  }
}

TEST_F(SimChip, PurgeResetAndUsbParametersEmptyTheReceiveQueue) {
  FT_HANDLE h = OpenIndex(0);
  const uint8_t b[3] = {1, 2, 3};
  // Asks for the queue length in both ways the driver offers and expects them to agree, with event
  // bit 1 set exactly while bytes wait.
  auto queued = [&] {
    uint32_t n = 0, rx = 0, tx = 0, ev = 0;
    FT_GetQueueStatus(h, &n);
    FT_GetStatus(h, &rx, &tx, &ev);
    EXPECT_EQ(rx, n);
    EXPECT_EQ(ev, n > 0 ? 1u : 0u);
    return n;
  };
  qlsim_push_rx(0, b, 3);
  EXPECT_EQ(queued(), 3u);
  FT_Purge(h, 2);
  EXPECT_EQ(queued(), 3u);  // transmit side only
  FT_Purge(h, 1);
  EXPECT_EQ(queued(), 0u);
  qlsim_push_rx(0, b, 3);
  FT_ResetDevice(h);
  EXPECT_EQ(queued(), 0u);
  qlsim_push_rx(0, b, 3);
  // Setting the sizes empties the queue even when they equal the defaults, so bytes not yet read
  // are lost.
  FT_SetUSBParameters(h, 4096, 4096);
  EXPECT_EQ(queued(), 0u);
  qlsim_chip chip{};
  qlsim_chip_get(0, &chip);
  // Each counter follows its own call: emptying the queue through FT_ResetDevice or
  // FT_SetUSBParameters does not count as a purge.
  EXPECT_EQ(chip.resets, 1u);
  EXPECT_EQ(chip.purgeRx, 1u);
  EXPECT_EQ(chip.purgeTx, 1u);
}

// A record as the library prepares it, with buffers of its own.
struct Record {
  qlcan::FtProgramData data{};
  char manufacturer[256] = {}, manufacturerId[256] = {}, description[256] = {}, serial[256] = {};
  // FT_EE_Read writes the texts through these pointers, so they must point at real buffers before
  // the call. They point into this very object, so a copy of a Record would still use the buffers
  // of the first one.
  Record() {
    data.Signature2 = 0xFFFFFFFFu;
    data.Manufacturer = manufacturer;
    data.ManufacturerId = manufacturerId;
    data.Description = description;
    data.SerialNumber = serial;
  }
};

TEST_F(SimChip, EepromReadFillsTheCallersRecord) {
  FT_HANDLE h = OpenIndex(0);
  Record r;
  // A value the chip does not hold, so the 0 checked below must come from the read.
  r.data.Rev4 = 0x55;
  ASSERT_EQ(FT_EE_Read(h, &r.data), 0u);
  EXPECT_EQ(r.data.VendorId, 0x105B);
  EXPECT_EQ(r.data.ProductId, 0x8022);
  EXPECT_STREQ(r.manufacturer, "Orvalin Systems");
  EXPECT_STREQ(r.manufacturerId, "OV");
  EXPECT_STREQ(r.description, "QL380 USB-CAN INTERFACE");
  EXPECT_STREQ(r.serial, "QL000001");
  EXPECT_EQ(r.data.MaxPower, 99);
  EXPECT_EQ(r.data.PnP, 1);
  EXPECT_EQ(r.data.SelfPowered, 0);
  EXPECT_EQ(r.data.RemoteWakeup, 1);
  EXPECT_EQ(r.data.Rev4, 0);

  // The signature marks a valid record; with 0 in it the read is refused with 6, as it is for a
  // null record.
  r.data.Signature2 = 0;
  EXPECT_EQ(FT_EE_Read(h, &r.data), 6u);
  EXPECT_EQ(FT_EE_Read(h, nullptr), 6u);
}

// The record's chip blocks, from the first (Version 0) to the end of the Version 5 block, as the
// caller's layout has them.
uint8_t* Blocks(qlcan::FtProgramData& data) {
  return reinterpret_cast<uint8_t*>(&data) + offsetof(qlcan::FtProgramData, Rev4);
}

// Each Version reads and programs the chip blocks up to its own: a read leaves the record behind
// them alone, a program sets the later blocks to 0. Checked through the caller's own record
// layout, so the simulator's declaration of the record is held to it.
TEST_F(SimChip, EachRecordVersionReadsAndProgramsItsChipBlocksOnly) {
  // Where each Version's record ends, counted from the first chip block.
  const size_t ends[6] = {8, 28, 47, 70, 92, 119};
  uint8_t chip[QLSIM_IDENTITY_BLOCKS];
  // Byte i holds i + 1, so a field read from the wrong place shows. Within the 119 bytes of the
  // longest record neither 0 nor the filler 0xEE occurs.
  for (int i = 0; i < QLSIM_IDENTITY_BLOCKS; ++i) chip[i] = static_cast<uint8_t>(i + 1);
  FT_HANDLE h = OpenIndex(0);
  for (uint32_t version = 0; version <= 5; ++version) {
    SCOPED_TRACE(version);
    // Restored on each pass, because the programming at the end of the pass before set the later
    // blocks to 0.
    ASSERT_EQ(qlsim_identity_blocks_set(0, chip, sizeof chip), 0);
    Record r;
    r.data.Version = version;
    // The filler shows how far the read goes: for Version 1, bytes 0 to 27 come from the chip and
    // byte 28 onwards must still be 0xEE.
    std::memset(Blocks(r.data), 0xEE, QLSIM_IDENTITY_BLOCKS);
    ASSERT_EQ(FT_EE_Read(h, &r.data), 0u);
    const size_t end = ends[version];
    EXPECT_EQ(0, std::memcmp(Blocks(r.data), chip, end));
    for (size_t i = end; i < QLSIM_IDENTITY_BLOCKS; ++i) ASSERT_EQ(Blocks(r.data)[i], 0xEE) << i;

    // Flipping every bit makes each byte differ from what the chip holds. The 0xEE bytes behind
    // the end stay in the record while it is programmed, yet must be stored as 0.
    for (size_t i = 0; i < end; ++i) Blocks(r.data)[i] ^= 0xFF;  // a changed field in each
    ASSERT_EQ(FT_EE_Program(h, &r.data), 0u);
    uint8_t stored[QLSIM_IDENTITY_BLOCKS];
    ASSERT_EQ(qlsim_identity_blocks_get(0, stored, sizeof stored), QLSIM_IDENTITY_BLOCKS);
    EXPECT_EQ(0, std::memcmp(stored, Blocks(r.data), end));
    for (size_t i = end; i < QLSIM_IDENTITY_BLOCKS; ++i) ASSERT_EQ(stored[i], 0) << i;
  }
  // Named fields land where the caller's layout has them.
  ASSERT_EQ(qlsim_identity_blocks_set(0, chip, sizeof chip), 0);
  Record r;
  r.data.Version = 5;
  ASSERT_EQ(FT_EE_Read(h, &r.data), 0u);
  // With this pattern bytes 6 and 7 are 7 and 8, which gives 0x0807.
  EXPECT_EQ(r.data.USBVersion, chip[7] << 8 | chip[6]);  // a WORD, in host byte order
  // The Version 2 block starts at 28, where Version 1 ends, and the field is 13 bytes into it.
  EXPECT_EQ(r.data.Cbus0, chip[28 + 13]);
  EXPECT_EQ(r.data.PowerSaveEnableH, chip[118]);

  r.data.Version = 6;  // no such layout
  EXPECT_EQ(FT_EE_Read(h, &r.data), 6u);
  EXPECT_EQ(FT_EE_Program(h, &r.data), 6u);
}

TEST_F(SimChip, ProgrammedDescriptionChangesHowTheDeviceListsAndOpens) {
  FT_HANDLE h = OpenIndex(0);
  Record r;
  // Programming writes the whole record, so it is read first; fields the test does not change,
  // such as the serial number, then go back as they were.
  ASSERT_EQ(FT_EE_Read(h, &r.data), 0u);
  const std::string longDescription(25, 'D');  // with the manufacturer's 15: the 40 allowed
  std::strcpy(r.description, longDescription.c_str());
  std::strcpy(r.manufacturer, std::string(15, 'M').c_str());
  r.data.MaxPower = 250;
  ASSERT_EQ(FT_EE_Program(h, &r.data), 0u);
  // The device must be free for the open by its new description below. The new text counts at
  // once, with no detach and attach in between.
  FT_Close(h);

  EXPECT_EQ(ListText(0, 0x40000002u), longDescription);
  EXPECT_EQ(ListText(0, 0x40000001u), "QL000001");  // written back as read
  FT_HANDLE other = nullptr;
  EXPECT_EQ(FT_OpenEx(const_cast<char*>("QL380 USB-CAN INTERFACE"), 2, &other), 2u);
  EXPECT_EQ(FT_OpenEx(const_cast<char*>(longDescription.c_str()), 2, &other), 0u);
  qlsim_identity id{};
  qlsim_identity_get(0, &id);
  EXPECT_EQ(id.maxPower, 250);
  EXPECT_EQ(std::string(id.manufacturer), std::string(15, 'M'));
  EXPECT_EQ(id.pnp, 1);
}

TEST_F(SimChip, ProgramRefusesTextsBeyondTheirFieldsAndMakesUpAMissingSerial) {
  FT_HANDLE h = OpenIndex(0);
  Record r;
  ASSERT_EQ(FT_EE_Read(h, &r.data), 0u);
  // Too long by itself. The next try, 26 characters, fails only because description and
  // manufacturer share a limit of 40.
  std::strcpy(r.description, std::string(64, 'D').c_str());
  EXPECT_EQ(FT_EE_Program(h, &r.data), 6u);
  std::strcpy(r.description, std::string(26, 'D').c_str());  // 41 with "Orvalin Systems"
  EXPECT_EQ(FT_EE_Program(h, &r.data), 6u);
  // A short description removes the first cause of refusal, so the 6 below is due to the
  // 16-character serial number alone.
  std::strcpy(r.description, "New");
  std::strcpy(r.serial, std::string(16, 'S').c_str());
  EXPECT_EQ(FT_EE_Program(h, &r.data), 6u);
  EXPECT_EQ(ListText(0, 0x40000002u), "QL380 USB-CAN INTERFACE");  // nothing programmed

  // An empty serial number is not refused: one is made up that begins with the manufacturer id
  // "OV" and stays within 15 characters.
  r.serial[0] = '\0';
  ASSERT_EQ(FT_EE_Program(h, &r.data), 0u);
  const std::string serial = ListText(0, 0x40000001u);
  EXPECT_EQ(serial.rfind("OV", 0), 0u) << serial;
  EXPECT_GT(serial.size(), 2u);
  EXPECT_LT(serial.size(), 16u);
}

TEST_F(SimChip, ListAllFillsEveryBufferAndTheCount) {
  qlsim_attach("QL000002", "Other device");
  char a[64] = {}, b[64] = {};
  // The null pointer ends the array; the driver is given no other length for it. The count goes to
  // the second argument here, unlike in the number-only form.
  char* buffers[3] = {a, b, nullptr};
  uint32_t count = 0;
  EXPECT_EQ(FT_ListDevices(buffers, &count, 0x20000002u), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(a, "QL380 USB-CAN INTERFACE");
  EXPECT_STREQ(b, "Other device");
}

// An empty value removes the variable on both platforms. On POSIX that takes unsetenv, since
// setenv would leave the variable present but empty.
void SetDevicesVariable(const char* value) {
#ifdef _WIN32
  _putenv_s("QLSIM_DEVICES", value);  // an empty value removes it
#else
  if (*value != '\0') {
    setenv("QLSIM_DEVICES", value, 1);
  } else {
    unsetenv("QLSIM_DEVICES");
  }
#endif
}

TEST_F(SimChip, EnvironmentDescribesTheDefaultSetUp) {
  // Entries are separated by semicolons and empty ones skipped, so this makes three devices. Text
  // after "=" is the description; without it the default one is used.
  SetDevicesVariable("QL000007;;FT9XYZ=Other device;QL000009");
  qlsim_reset();
  // The variable is read during the reset, so it can go right after it, and before any ASSERT that
  // could leave the test early and pass it on to later tests.
  SetDevicesVariable("");
  ASSERT_EQ(qlsim_device_count(), 3);
  EXPECT_EQ(ListText(0, 0x40000001u), "QL000007");
  EXPECT_EQ(ListText(0, 0x40000002u), "QL380 USB-CAN INTERFACE");
  EXPECT_EQ(ListText(1, 0x40000001u), "FT9XYZ");
  EXPECT_EQ(ListText(1, 0x40000002u), "Other device");
  EXPECT_EQ(ListText(2, 0x40000001u), "QL000009");
  qlsim_reset();
  EXPECT_EQ(qlsim_device_count(), 1);
}

}  // namespace
