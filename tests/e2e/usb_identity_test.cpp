// The adapter's USB identity through the built library and the simulated chip's EEPROM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qlcan.h"
#include "qlsim.h"
#include "support/sim_view.h"

namespace {

// Uses EXPECT because a fatal ASSERT works only in functions returning void. If the get fails, the
// test is marked failed but goes on with the struct, which started out zeroed.
qlsim_identity Identity(int dev = 0) {
  qlsim_identity id{};
  EXPECT_EQ(qlsim_identity_get(dev, &id), 0);
  return id;
}

// Receives the five outputs of a read, prefilled with values the tests can recognise: a number
// still 0xEEEE or a byte still 'x' was not written by the library. The text buffers hold no
// terminator until a read succeeds, so compare them as strings only after that. Both are larger
// than the longest text the library delivers, which leaves room to check the bytes beyond it.
struct Outputs {
  uint16_t vendorId = 0xEEEE, productId = 0xEEEE, maxPower = 0xEEEE;
  char manufacturer[80], description[100];
  Outputs() {
    std::memset(manufacturer, 'x', sizeof manufacturer);
    std::memset(description, 'x', sizeof description);
  }
  int32_t Read() {
    return qlUSB_EE_Read(&vendorId, &productId, &maxPower, manufacturer, description);
  }
};

class UsbIdentityE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    qlsim_reset();
    ASSERT_EQ(qlUSB_Open(), 0);
  }
  // A chip programmed elsewhere: its own serial, maker ID and power flags.
  void ProgramForeignIdentity() {
    // Starts from the current identity, so fields not assigned below keep what the chip already
    // holds.
    qlsim_identity id = Identity();
    id.vendorId = 0x0403;
    id.productId = 0x6001;
    std::strcpy(id.manufacturer, "Maker Ltd");
    std::strcpy(id.manufacturerId, "MK");
    std::strcpy(id.description, "Some Widget");
    std::strcpy(id.serial, "MK4711AB");
    id.maxPower = 90;
    // The three flags are the opposite of the default identity's 1, 0 and 1, so a flag kept as
    // read can be told from one reset to its default.
    id.pnp = 0;
    id.selfPowered = 1;
    id.remoteWakeup = 0;
    // A fatal failure here leaves only this helper; the calling test still runs on.
    ASSERT_EQ(qlsim_identity_set(0, &id), 0);
  }
};

TEST_F(UsbIdentityE2e, ReadGivesTheDefaultIdentity) {
  Outputs out;
  EXPECT_EQ(out.Read(), 0);
  EXPECT_EQ(out.vendorId, 0x105B);
  EXPECT_EQ(out.productId, 0x8022);
  EXPECT_EQ(out.maxPower, 99);
  EXPECT_STREQ(out.manufacturer, "Orvalin Systems");
  EXPECT_STREQ(out.description, "QL380 USB-CAN INTERFACE");
}

TEST_F(UsbIdentityE2e, ProgramChangesItsFiveFieldsAndKeepsEverythingElseAsRead) {
  ProgramForeignIdentity();
  // None of the five new values matches the foreign or the default identity. A record built from
  // defaults instead of from the chip would show up below as another serial, maker ID or flag.
  EXPECT_EQ(qlUSB_EE_Program(0x1234, 0x5678, 250, "New Maker", "New Widget"), 0);
  const qlsim_identity id = Identity();
  EXPECT_EQ(id.vendorId, 0x1234);
  EXPECT_EQ(id.productId, 0x5678);
  EXPECT_EQ(id.maxPower, 250);
  EXPECT_STREQ(id.manufacturer, "New Maker");
  EXPECT_STREQ(id.description, "New Widget");
  EXPECT_STREQ(id.serial, "MK4711AB");
  EXPECT_STREQ(id.manufacturerId, "MK");
  EXPECT_EQ(id.pnp, 0);
  EXPECT_EQ(id.selfPowered, 1);
  EXPECT_EQ(id.remoteWakeup, 0);

  // Reads the same values back through the library too, so that a program and a read are shown to
  // agree.
  Outputs out;
  EXPECT_EQ(out.Read(), 0);
  EXPECT_EQ(out.vendorId, 0x1234);
  EXPECT_EQ(out.productId, 0x5678);
  EXPECT_EQ(out.maxPower, 250);
  EXPECT_STREQ(out.manufacturer, "New Maker");
  EXPECT_STREQ(out.description, "New Widget");
}

TEST_F(UsbIdentityE2e, TextsUpToTheirLimitsAreWrittenWholeLongerOnesProgramNothing) {
  const std::string m31(31, 'm'), d9(9, 'd'), m32(32, 'm'), d64(64, 'd'), d40(40, 'd');
  // The longest manufacturer accepted here has 31 characters, and both texts may have 40 together:
  // 31 + 9 = 40 passes.
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, m31.c_str(), d9.c_str()), 0);  // 40 together
  EXPECT_EQ(std::string(Identity().manufacturer), m31);
  EXPECT_EQ(std::string(Identity().description), d9);

  qlsim_clear_log();
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, m31.c_str(), "dddddddddd"), 6);  // 41 together
  // 1 + 40 = 41, so the combined limit also refuses a pair in which the description takes up
  // nearly all the room.
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "m", d40.c_str()), 6);
  // 32 + 5 = 37 is within the combined limit, so it is the manufacturer's own limit that refuses
  // this pair.
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, m32.c_str(), "Short"), 6);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "Short", d64.c_str()), 6);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, nullptr, "Short"), 6);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "Short", nullptr), 6);
  // Refused texts must be caught before the record is even read, so the log cleared above stays
  // empty.
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
  EXPECT_EQ(std::string(Identity().manufacturer), m31);
}

// The chip-specific fields (every chip block of the record) survive a rewrite: the record is read
// and programmed with the driver's latest layout, whose Version covers every block. The default
// identity is programmed with a record of Version 0, which carries the oldest block only.
TEST_F(UsbIdentityE2e, ProgramKeepsEveryChipSpecificFieldAndTheDefaultIsVersionZero) {
  uint8_t blocks[QLSIM_IDENTITY_BLOCKS];
  // Gives neighbouring bytes different values, 0x80, 0x81, 0x82 and so on, so a block that was
  // zeroed or shifted would fail the comparison.
  for (int i = 0; i < QLSIM_IDENTITY_BLOCKS; ++i) blocks[i] = static_cast<uint8_t>(0x80 + i);
  ASSERT_EQ(qlsim_identity_blocks_set(0, blocks, sizeof blocks), 0);
  ASSERT_EQ(qlUSB_EE_Program(0x1234, 0x5678, 250, "New Maker", "New Widget"), 0);
  uint8_t after[QLSIM_IDENTITY_BLOCKS] = {};
  ASSERT_EQ(qlsim_identity_blocks_get(0, after, sizeof after), QLSIM_IDENTITY_BLOCKS);
  EXPECT_EQ(0, std::memcmp(after, blocks, sizeof blocks));
  EXPECT_STREQ(Identity().description, "New Widget");

  // The rewrite is one read followed by one program, and both must carry Version 5; a lower
  // Version in either would leave newer blocks out of the record.
  for (const char* entry : {"FT_EE_Read", "FT_EE_Program"}) {
    const auto calls = simview::CallsOf(entry);
    ASSERT_EQ(calls.size(), 1u) << entry;
    EXPECT_EQ(calls[0].args[0], 5u) << entry << ": the record's Version";
  }

  // Drops the rewrite's calls, so the single FT_EE_Program counted next belongs to the reset to
  // defaults.
  qlsim_clear_log();
  ASSERT_EQ(qlUSB_EE_ProgramToDefault(), 0);
  const auto programs = simview::CallsOf("FT_EE_Program");
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0].args[0], 0u);
  ASSERT_EQ(qlsim_identity_blocks_get(0, after, sizeof after), QLSIM_IDENTITY_BLOCKS);
  for (int i = 0; i < QLSIM_IDENTITY_BLOCKS; ++i) ASSERT_EQ(after[i], 0) << i;
}

TEST_F(UsbIdentityE2e, LongTextsOnTheChipReachTheCallerCutAndTerminated) {
  qlsim_identity id = Identity();
  // Puts longer texts on the chip than the library accepts for programming, set through the
  // simulator because qlUSB_EE_Program would refuse them.
  std::strcpy(id.manufacturer, std::string(47, 'M').c_str());
  std::strcpy(id.description, std::string(79, 'D').c_str());
  ASSERT_EQ(qlsim_identity_set(0, &id), 0);
  Outputs out;
  EXPECT_EQ(out.Read(), 0);
  EXPECT_EQ(std::string(out.manufacturer), std::string(31, 'M'));
  EXPECT_EQ(std::string(out.description), std::string(63, 'D'));
  // 31 characters and a terminator fill bytes 0 to 31, so byte 32 must be untouched; for the
  // description, 63 characters end at byte 63 and byte 64 must be untouched.
  EXPECT_EQ(out.manufacturer[32], 'x');
  EXPECT_EQ(out.description[64], 'x');
}

TEST_F(UsbIdentityE2e, FailedRecordReadLeavesOutputsAloneAndProgramsNothing) {
  qlsim_fail("FT_EE_Read", 11, 1);
  Outputs out;
  EXPECT_EQ(out.Read(), 11);
  EXPECT_EQ(out.vendorId, 0xEEEE);
  EXPECT_EQ(out.manufacturer[0], 'x');

  // The failure set before was used up by the read above, so it has to be set again for the read
  // inside qlUSB_EE_Program.
  qlsim_fail("FT_EE_Read", 11, 1);
  qlsim_clear_log();
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "A", "B"), 11);
  EXPECT_EQ(qlsim_call_count("FT_EE_Program"), 0u);
  EXPECT_EQ(Identity().vendorId, 0x105B);

  // Two failures, one for each programming call below. The record read works again by now, so
  // status 12 can come only from the programming step.
  qlsim_fail("FT_EE_Program", 12, 2);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "A", "B"), 12);
  EXPECT_EQ(qlUSB_EE_ProgramToDefault(), 12);
}

TEST_F(UsbIdentityE2e, DefaultIdentityIsRestoredExactlyWithoutAReadFirst) {
  ProgramForeignIdentity();
  // Cleared after the foreign identity is set, so the count below covers the reset alone. Without
  // a read, nothing of the old record can carry over, and the serial and maker ID are replaced as
  // well.
  qlsim_clear_log();
  EXPECT_EQ(qlUSB_EE_ProgramToDefault(), 0);
  EXPECT_EQ(qlsim_call_count("FT_EE_Read"), 0u);
  const qlsim_identity id = Identity();
  EXPECT_EQ(id.vendorId, 0x105B);
  EXPECT_EQ(id.productId, 0x8022);
  EXPECT_STREQ(id.manufacturer, "Orvalin Systems");
  EXPECT_STREQ(id.manufacturerId, "OV");
  EXPECT_STREQ(id.description, "QL380 USB-CAN INTERFACE");
  EXPECT_STREQ(id.serial, "QL000001");
  EXPECT_EQ(id.maxPower, 99);
  EXPECT_EQ(id.pnp, 1);
  EXPECT_EQ(id.selfPowered, 0);
  EXPECT_EQ(id.remoteWakeup, 1);
}

TEST_F(UsbIdentityE2e, ReprogrammedDescriptionHidesTheAdapterFromTheCanFamily) {
  ASSERT_EQ(qlCAN_ListDevices(), 1);
  // Only the description differs from the defaults, by the missing " INTERFACE", so it alone
  // decides whether the CAN calls see the adapter.
  EXPECT_EQ(qlUSB_EE_Program(0x105B, 0x8022, 99, "Orvalin Systems", "QL380 USB-CAN"), 0);
  // Closed first, so that the CAN open below fails for want of a matching device and not because
  // the device is already open.
  EXPECT_EQ(qlUSB_Close(), 0);

  EXPECT_EQ(qlCAN_ListDevices(), 0);
  EXPECT_EQ(qlCAN_Open(), 2);  // FT_DEVICE_NOT_FOUND
  char text[64] = {};
  EXPECT_EQ(qlUSB_GetDesc(0, text), 0);
  EXPECT_STREQ(text, "QL380 USB-CAN");

  // Still reached by index, and found again once reset to the defaults.
  ASSERT_EQ(qlUSB_Open(), 0);
  EXPECT_EQ(qlUSB_EE_ProgramToDefault(), 0);
  EXPECT_EQ(qlUSB_Close(), 0);
  EXPECT_EQ(qlCAN_ListDevices(), 1);
  EXPECT_EQ(qlCAN_Open(), 0);
}

TEST_F(UsbIdentityE2e, AdaptersResetToDefaultsShareOneSerialNumber) {
  // The new device gets index 1, and with a null description it is still counted as an adapter by
  // the listing below.
  ASSERT_EQ(qlsim_attach("QL000002", nullptr), 1);
  ASSERT_EQ(qlCAN_ListDevices(), 2);
  // Device 0 is released and the second adapter opened by its serial, because the reset acts on
  // whichever device is held.
  ASSERT_EQ(qlUSB_Close(), 0);
  ASSERT_EQ(qlCAN_SerialOpen("QL000002"), 0);
  EXPECT_EQ(qlUSB_EE_ProgramToDefault(), 0);
  // The default record includes a fixed serial, so QL000002 is lost and the two adapters can no
  // longer be told apart by serial.
  EXPECT_STREQ(Identity(1).serial, "QL000001");
  char first[64] = {}, second[64] = {};
  EXPECT_EQ(qlUSB_GetSerial(0, first), 0);
  EXPECT_EQ(qlUSB_GetSerial(1, second), 0);
  EXPECT_STREQ(first, second);
}

}  // namespace
