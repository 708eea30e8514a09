// The adapter's USB identity through the built library and the simulated chip's EEPROM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qlcan.h"
#include "qlsim.h"

namespace {

qlsim_identity Identity(int dev = 0) {
  qlsim_identity id{};
  EXPECT_EQ(qlsim_identity_get(dev, &id), 0);
  return id;
}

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
    qlsim_identity id = Identity();
    id.vendorId = 0x0403;
    id.productId = 0x6001;
    std::strcpy(id.manufacturer, "Maker Ltd");
    std::strcpy(id.manufacturerId, "MK");
    std::strcpy(id.description, "Some Widget");
    std::strcpy(id.serial, "MK4711AB");
    id.maxPower = 90;
    id.pnp = 0;
    id.selfPowered = 1;
    id.remoteWakeup = 0;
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

  Outputs out;
  EXPECT_EQ(out.Read(), 0);
  EXPECT_EQ(out.vendorId, 0x1234);
  EXPECT_EQ(out.productId, 0x5678);
  EXPECT_EQ(out.maxPower, 250);
  EXPECT_STREQ(out.manufacturer, "New Maker");
  EXPECT_STREQ(out.description, "New Widget");
}

TEST_F(UsbIdentityE2e, TextsUpToTheirFieldsAreWrittenWholeLongerOnesProgramNothing) {
  const std::string m31(31, 'm'), d63(63, 'd'), m32(32, 'm'), d64(64, 'd');
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, m31.c_str(), d63.c_str()), 0);
  EXPECT_EQ(std::string(Identity().manufacturer), m31);
  EXPECT_EQ(std::string(Identity().description), d63);

  qlsim_clear_log();
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, m32.c_str(), "Short"), 6);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "Short", d64.c_str()), 6);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, nullptr, "Short"), 6);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "Short", nullptr), 6);
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
  EXPECT_EQ(std::string(Identity().manufacturer), m31);
}

TEST_F(UsbIdentityE2e, LongTextsOnTheChipReachTheCallerCutAndTerminated) {
  qlsim_identity id = Identity();
  std::strcpy(id.manufacturer, std::string(47, 'M').c_str());
  std::strcpy(id.description, std::string(79, 'D').c_str());
  ASSERT_EQ(qlsim_identity_set(0, &id), 0);
  Outputs out;
  EXPECT_EQ(out.Read(), 0);
  EXPECT_EQ(std::string(out.manufacturer), std::string(31, 'M'));
  EXPECT_EQ(std::string(out.description), std::string(63, 'D'));
  EXPECT_EQ(out.manufacturer[32], 'x');
  EXPECT_EQ(out.description[64], 'x');
}

TEST_F(UsbIdentityE2e, FailedRecordReadLeavesOutputsAloneAndProgramsNothing) {
  qlsim_fail("FT_EE_Read", 11, 1);
  Outputs out;
  EXPECT_EQ(out.Read(), 11);
  EXPECT_EQ(out.vendorId, 0xEEEE);
  EXPECT_EQ(out.manufacturer[0], 'x');

  qlsim_fail("FT_EE_Read", 11, 1);
  qlsim_clear_log();
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "A", "B"), 11);
  EXPECT_EQ(qlsim_call_count("FT_EE_Program"), 0u);
  EXPECT_EQ(Identity().vendorId, 0x105B);

  qlsim_fail("FT_EE_Program", 12, 2);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "A", "B"), 12);
  EXPECT_EQ(qlUSB_EE_ProgramToDefault(), 12);
}

TEST_F(UsbIdentityE2e, DefaultIdentityIsRestoredExactlyWithoutAReadFirst) {
  ProgramForeignIdentity();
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
  EXPECT_EQ(qlUSB_EE_Program(0x105B, 0x8022, 99, "Orvalin Systems", "QL380 USB-CAN"), 0);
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
  ASSERT_EQ(qlsim_attach("QL000002", nullptr), 1);
  ASSERT_EQ(qlCAN_ListDevices(), 2);
  ASSERT_EQ(qlUSB_Close(), 0);
  ASSERT_EQ(qlCAN_SerialOpen("QL000002"), 0);
  EXPECT_EQ(qlUSB_EE_ProgramToDefault(), 0);
  EXPECT_STREQ(Identity(1).serial, "QL000001");
  char first[64] = {}, second[64] = {};
  EXPECT_EQ(qlUSB_GetSerial(0, first), 0);
  EXPECT_EQ(qlUSB_GetSerial(1, second), 0);
  EXPECT_STREQ(first, second);
}

}  // namespace
