// Firmware update through the built library and the simulated adapter's bootloader.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qlcan.h"
#include "qlsim.h"
#include "support/sim_view.h"

namespace {

using simview::CallsOf;
using simview::Chip;
using simview::Log;
using simview::Write;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// An adapter already in its bootloader, with logs and writes cleared.
class BootE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    qlsim_reset();
    ASSERT_EQ(qlBT_Open(), 0);
    ASSERT_EQ(qlsim_in_bootloader(0), 1);
    qlsim_clear_log();
    qlsim_clear_writes(0);
  }
};

TEST_F(BootE2e, WholeUpdateRoundTripAndTheFirmwareAnswersAgainAfterwards) {
  const uint32_t base = qlsim_flash_base();
  Bytes image(1000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);

  EXPECT_EQ(qlBT_Erase(), 0);
  for (size_t at = 0; at < image.size(); at += 182) {
    const auto n = static_cast<uint8_t>(std::min<size_t>(182, image.size() - at));
    ASSERT_EQ(qlBT_Write(base + static_cast<uint32_t>(at), n, image.data() + at), 0) << at;
  }
  Bytes back(image.size());
  for (size_t at = 0; at < image.size(); at += 188) {
    const auto n = static_cast<uint8_t>(std::min<size_t>(188, image.size() - at));
    ASSERT_EQ(qlBT_Read(base + static_cast<uint32_t>(at), n, back.data() + at), 0) << at;
  }
  EXPECT_EQ(back, image);
  Bytes flash(image.size() + 1);
  qlsim_flash_read(0, base, flash.data(), static_cast<uint32_t>(flash.size()));
  EXPECT_EQ(Bytes(flash.begin(), flash.end() - 1), image);
  EXPECT_EQ(flash.back(), 0xFF);  // erased beyond the image

  const uint8_t version[4] = {9, 8, 7, 6};
  ASSERT_EQ(qlsim_boot_version_set(0, version), 0);
  uint8_t v[4] = {};
  EXPECT_EQ(qlBT_Version(&v[0], &v[1], &v[2], &v[3]), 0);
  EXPECT_EQ(Bytes(v, v + 4), Bytes(version, version + 4));

  EXPECT_EQ(qlBT_Close(), 0);
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
  EXPECT_EQ(Chip().open, 0);

  uint8_t major = 0, minor = 0;
  EXPECT_EQ(qlFW_Version(&major, &minor), 0);  // link frames are answered again
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 7);
}

// A block frame the driver takes only in part is completed at every cut: the flash gets exactly
// the block, at its address.
TEST_F(BootE2e, ABlockWrittenInPartIsCompletedAtEveryCut) {
  const uint32_t base = qlsim_flash_base();
  ASSERT_EQ(qlBT_Erase(), 0);
  const Bytes block = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
  for (uint32_t cut = 1; cut < 16; ++cut) {
    SCOPED_TRACE(cut);
    const uint32_t at = base + 8 * cut;
    qlsim_short("FT_Write", cut, 1);
    ASSERT_EQ(qlBT_Write(at, 6, block.data()), 0);
    Bytes flash(8);
    qlsim_flash_read(0, at, flash.data(), 8);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 6), block);
    EXPECT_EQ(flash[6], 0xFF);
  }
  Bytes flash(8);
  qlsim_flash_read(0, base, flash.data(), 8);
  EXPECT_EQ(flash, Bytes(8, 0xFF)) << "nothing written in the wrong place";
}

// A reply that comes after its command gave up waits in the chip's queue; the next command
// empties the queue before its frame goes out and reads its own reply, not that one.
TEST_F(BootE2e, ALateReplyIsNeverTakenForTheNextCommand) {
  const uint32_t base = qlsim_flash_base();
  ASSERT_EQ(qlBT_Erase(), 0);
  const Bytes block = {1, 2, 3, 4};
  ASSERT_EQ(qlBT_Write(base, 4, block.data()), 0);
  const Bytes late = {0x04, 0x05, 0x00, 0x07, 0xEE, 0xEE, 0xEE, 0xEE};  // another block's reply
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(qlsim_push_rx(0, late.data(), static_cast<uint32_t>(late.size())), 0);
    uint8_t back[4] = {};
    ASSERT_EQ(qlBT_Read(base, 4, back), 0);
    EXPECT_EQ(Bytes(back, back + 4), block) << k;
  }
  ASSERT_EQ(qlsim_push_rx(0, late.data(), static_cast<uint32_t>(late.size())), 0);
  uint8_t v[4] = {};
  EXPECT_EQ(qlBT_Version(&v[0], &v[1], &v[2], &v[3]), 0);
  EXPECT_EQ(Bytes(v, v + 4), (Bytes{1, 2, 3, 4}));  // the default bootloader version
}

TEST_F(BootE2e, BlockFramesGoOutExactly) {
  const uint8_t none[1] = {};
  EXPECT_EQ(qlBT_Write(0x100, 0, none), 0);
  EXPECT_EQ(Write(0), (Bytes{0x04, 0x05, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00}));

  Bytes data(182, 0x5A);
  EXPECT_EQ(qlBT_Write(0x200, 182, data.data()), 0);
  const Bytes largest = Write(1);
  ASSERT_EQ(largest.size(), 192u);
  EXPECT_EQ(largest[2], 0x00);
  EXPECT_EQ(largest[3], 0xBC);

  qlsim_clear_log();
  uint8_t buffer[1] = {0xEE};
  EXPECT_EQ(qlBT_Read(0xA3A2A1A0, 0, buffer), 0);
  EXPECT_EQ(Write(2), (Bytes{0x04, 0x05, 0x00, 0x07, 0x00, 0x07, 0xA3, 0xA2, 0xA1, 0xA0, 0x00}));
  const auto reads = CallsOf("FT_Read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].args[0], 4u);
  EXPECT_EQ(reads[0].readTimeout, 2000u);
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(BootE2e, OnlyAnAcknowledgementOfOneCountsAndEraseAlwaysRestoresTheTimeouts) {
  const uint8_t data[4] = {1, 2, 3, 4};
  for (const uint32_t ack : {0u, 2u}) {
    qlsim_boot_fault(0, QLSIM_BOOT_BAD_ACK, ack);
    qlsim_clear_log();
    EXPECT_EQ(qlBT_Erase(), 1) << ack;
    EXPECT_EQ(CallsOf("FT_Read").at(0).readTimeout, 30000u);
    EXPECT_EQ(Chip().readTimeout, 2000u);
    EXPECT_EQ(Chip().writeTimeout, 2000u);
    EXPECT_EQ(qlBT_Write(qlsim_flash_base(), 4, data), 1) << ack;
  }
  qlsim_boot_fault(0, QLSIM_BOOT_NO_ANSWER, 0);
  EXPECT_EQ(qlBT_Erase(), 1);
  EXPECT_EQ(Chip().readTimeout, 2000u);
  qlsim_boot_fault(0, QLSIM_BOOT_OK, 0);
  EXPECT_EQ(qlBT_Erase(), 0);
  EXPECT_EQ(Chip().readTimeout, 2000u);

  // The bootloader refuses a block outside its flash.
  EXPECT_EQ(qlBT_Write(qlsim_flash_base() + qlsim_flash_size(), 4, data), 1);
}

TEST_F(BootE2e, ShortRepliesFailWithOutputsUntouched) {
  qlsim_boot_fault(0, QLSIM_BOOT_SHORT, 7);
  uint8_t v[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(qlBT_Version(&v[0], &v[1], &v[2], &v[3]), 1);
  EXPECT_EQ(Bytes(v, v + 4), Bytes(4, 0xEE));

  qlsim_boot_fault(0, QLSIM_BOOT_SHORT, 16 + 3);
  Bytes buffer(16, 0xEE);
  EXPECT_EQ(qlBT_Read(qlsim_flash_base(), 16, buffer.data()), 1);
  EXPECT_EQ(buffer, Bytes(16, 0xEE));

  qlsim_boot_fault(0, QLSIM_BOOT_SHORT, 16 + 4);
  EXPECT_EQ(qlBT_Read(qlsim_flash_base(), 16, buffer.data()), 0);
}

TEST_F(BootE2e, CorruptedBlockIsHandedOutAsReceived) {
  // The read reply carries no check: verifying is the caller's job.
  EXPECT_EQ(qlBT_Erase(), 0);
  qlsim_boot_fault(0, QLSIM_BOOT_CORRUPT, 0);
  Bytes buffer(8);
  EXPECT_EQ(qlBT_Read(qlsim_flash_base(), 8, buffer.data()), 0);
  Bytes expected(8, 0xFF);
  expected[4] ^= 0x01;
  EXPECT_EQ(buffer, expected);
}

TEST_F(BootE2e, OversizedCountsAndNullPointersWriteNothing) {
  Bytes data(255);
  uint8_t x;
  EXPECT_EQ(qlBT_Write(qlsim_flash_base(), 183, data.data()), 1);
  EXPECT_EQ(qlBT_Read(qlsim_flash_base(), 189, data.data()), 1);
  EXPECT_EQ(qlBT_Write(qlsim_flash_base(), 4, nullptr), 1);
  EXPECT_EQ(qlBT_Read(qlsim_flash_base(), 4, nullptr), 1);
  EXPECT_EQ(qlBT_Version(&x, &x, nullptr, &x), 1);
  EXPECT_EQ(qlsim_write_count(0), 0u);
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
}

TEST_F(BootE2e, CloseReportsALeaveFrameThatWasNotWritten) {
  qlsim_fail("FT_Write", 4, 1);
  EXPECT_EQ(qlBT_Close(), 1);
  EXPECT_EQ(qlsim_in_bootloader(0), 1);  // the bootloader never heard it
  EXPECT_EQ(Chip().open, 0);
  EXPECT_EQ(qlsim_call_count("FT_Read"), 0u);
}

TEST_F(BootE2e, CloseWritesTheLeaveFrameSleepsAndReadsNothing) {
  const auto start = Clock::now();
  EXPECT_EQ(qlBT_Close(), 0);
  EXPECT_GE(MsSince(start), 50);
  EXPECT_EQ(Write(0), (Bytes{0x04, 0x05, 0x00, 0x02, 0x00, 0x08}));
  EXPECT_EQ(qlsim_call_count("FT_Read"), 0u);
  EXPECT_EQ(qlsim_call_count("FT_Close"), 1u);
}

// ---- Entry handshake ----

class BootEntryE2e : public ::testing::Test {
 protected:
  void SetUp() override { qlsim_reset(); }
};

TEST_F(BootEntryE2e, PinLowOnTheFirstPollGoesStraightToTheConfirmation) {
  ASSERT_EQ(qlsim_pin_delay(0, 0), 0);
  EXPECT_EQ(qlBT_Open(), 0);
  // Between the second 0x54 and the 0x2B: exactly one pin read, showing bit 7 low.
  const auto log = Log();
  std::vector<size_t> writes;
  for (size_t k = 0; k < log.size(); ++k) {
    if (std::string(log[k].name) == "FT_Write") writes.push_back(k);
  }
  ASSERT_EQ(writes.size(), 3u);
  ASSERT_EQ(writes[2] - writes[1], 2u);
  const qlsim_call& poll = log[writes[1] + 1];
  EXPECT_STREQ(poll.name, "FT_GetBitMode");
  EXPECT_EQ(poll.args[0] & 0x80, 0u);
  EXPECT_EQ(Write(0), Bytes{0x54});
  EXPECT_EQ(Write(1), Bytes{0x54});
  EXPECT_EQ(Write(2), Bytes{0x2B});

  const qlsim_chip chip = Chip();
  EXPECT_EQ(chip.open, 1);
  EXPECT_EQ(chip.bitMode, 0);
  EXPECT_EQ(chip.readTimeout, 2000u);
  EXPECT_EQ(chip.writeTimeout, 2000u);
  EXPECT_EQ(qlsim_in_bootloader(0), 1);
  const auto modes = CallsOf("FT_SetBitMode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].args[0], 0x7Fu);
  EXPECT_EQ(modes[0].args[1], 0xFFu);
  EXPECT_EQ(CallsOf("FT_Purge").at(0).args[0], 1u);
  EXPECT_EQ(CallsOf("FT_Open").size(), 2u);
}

TEST_F(BootEntryE2e, PinNeverLowGivesOneAfterAboutASecondWithTheChipBackInNormalMode) {
  qlsim_boot_fault(0, QLSIM_BOOT_PIN_NEVER_LOW, 0);
  const auto start = Clock::now();
  EXPECT_EQ(qlBT_Open(), 1);
  // Less the settling sleep after the open; a tick counter that steps by the system timer
  // (about 16 ms on Windows) can end the wait up to a step early.
  const long spent = MsSince(start) - 500;
  EXPECT_GE(spent, 980);
  EXPECT_LT(spent, 1400);
  const qlsim_chip chip = Chip();
  EXPECT_EQ(chip.open, 1);
  EXPECT_EQ(chip.bitMode, 0);
  EXPECT_EQ(qlsim_write_count(0), 2u);  // no 0x2B
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
}

TEST_F(BootEntryE2e, PinNeverHighIsBoundedAndTheChipPutBackToNormalMode) {
  qlsim_boot_fault(0, QLSIM_BOOT_PIN_NEVER_HIGH, 0);
  const auto start = Clock::now();
  EXPECT_EQ(qlBT_Open(), 1);
  EXPECT_LT(MsSince(start), 500 + 2 * 1000 + 400);
  const qlsim_chip chip = Chip();
  EXPECT_EQ(chip.bitMask, 0);
  EXPECT_EQ(chip.bitMode, 0);
  EXPECT_EQ(chip.open, 1);
  // Putting the chip back is the last call: no close, no re-open. (The pin polls fill the log,
  // so only its newest end is looked at.)
  qlsim_call last{};
  ASSERT_EQ(qlsim_call_get(qlsim_call_count(nullptr) - 1, &last), 0);
  EXPECT_STREQ(last.name, "FT_SetBitMode");
  EXPECT_EQ(last.args[0], 0u);
  EXPECT_EQ(last.args[1], 0u);
  EXPECT_EQ(qlsim_in_bootloader(0), 0);
}

TEST_F(BootEntryE2e, AdapterOpenedByTheCanFamilyIsSwitchedOnItsHeldHandle) {
  ASSERT_EQ(qlCAN_Open(), 0);
  EXPECT_EQ(qlBT_Open(), 0);
  EXPECT_EQ(CallsOf("FT_Open").at(0).status, 3u);  // exclusive: the first open is refused
  EXPECT_EQ(qlsim_in_bootloader(0), 1);
  uint8_t v[4] = {};
  EXPECT_EQ(qlBT_Version(&v[0], &v[1], &v[2], &v[3]), 0);
  EXPECT_EQ(Bytes(v, v + 4), (Bytes{1, 2, 3, 4}));
}

// Failures of the last steps of the entry are reported, never passed over: a refused return to
// normal mode is tried again (three tries in all) and gives 1 only when it stays refused, with
// the chip then in bit mode; time-outs or a purge that fail give 1 with the bootloader entered.
TEST_F(BootEntryE2e, FailuresOfTheLastStepsOfTheEntryGiveOne) {
  const struct {
    const char* name;
    const char* entry;
    uint32_t skip;  // calls of the entry that pass first
    int times;
    int32_t result;
    int inBootloader;
    uint8_t bitMode;
  } cases[] = {
      {"restore refused once", "FT_SetBitMode", 1, 1, 0, 1, 0},
      {"restore refused twice", "FT_SetBitMode", 1, 2, 0, 1, 0},
      {"restore refused throughout", "FT_SetBitMode", 1, -1, 1, 0, 0xFF},
      {"time-outs refused", "FT_SetTimeouts", 0, -1, 1, 1, 0},
      {"purge refused", "FT_Purge", 0, -1, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qlsim_reset();
    qlsim_pin_delay(0, 0);
    qlsim_fail_later(c.entry, c.skip, 4, c.times);
    EXPECT_EQ(qlBT_Open(), c.result);
    EXPECT_EQ(qlsim_in_bootloader(0), c.inBootloader);
    const qlsim_chip chip = Chip();
    EXPECT_EQ(chip.open, 1);
    EXPECT_EQ(chip.bitMode, c.bitMode);
    if (std::string(c.entry) == "FT_SetBitMode") {
      const auto modes = CallsOf("FT_SetBitMode");
      ASSERT_EQ(modes.size(), 1u + (c.times < 0 ? 3u : static_cast<uint32_t>(c.times) + 1u));
    }
    qlsim_clear_faults();
    qlCAN_Close();
  }
}

// The 30000 ms erase time-outs that cannot be set back fail the erase, acknowledged or not.
TEST_F(BootE2e, EraseFailsWhenItsTimeOutsCannotBeSetBack) {
  qlsim_fail_later("FT_SetTimeouts", 1, 4, 1);
  EXPECT_EQ(qlBT_Erase(), 1);
  EXPECT_EQ(Chip().readTimeout, 30000u);
  uint8_t erased = 0;
  qlsim_flash_read(0, qlsim_flash_base(), &erased, 1);
  EXPECT_EQ(erased, 0xFF);
  EXPECT_EQ(qlBT_Erase(), 0);  // set back this time
  EXPECT_EQ(Chip().readTimeout, 2000u);
}

}  // namespace
