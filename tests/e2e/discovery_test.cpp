// Listing, opening and closing adapters through the built library and the simulated driver.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qlcan.h"
#include "qlsim.h"
#include "support/sim_view.h"

namespace {

using simview::CallsOf;

bool IsOpen(int dev) {
  qlsim_chip chip{};
  return qlsim_chip_get(dev, &chip) == 0 && chip.open != 0;
}

class DiscoveryE2e : public ::testing::Test {
 protected:
  void SetUp() override { qlsim_reset(); }
};

TEST_F(DiscoveryE2e, ListsEveryAttachedAdapterAndOnlyThose) {
  ASSERT_EQ(qlsim_attach("FT9XYZ", "Other device"), 1);
  ASSERT_EQ(qlsim_attach("QL000002", nullptr), 2);
  ASSERT_EQ(qlsim_attach("QL000003", "QL380 USB-CAN INTERFACE"), 3);
  qlsim_clear_log();

  ASSERT_EQ(qlCAN_ListDevices(), 3);
  const auto list = CallsOf("FT_ListDevices");
  ASSERT_EQ(list.size(), 5u) << "one count query and one description query per device";
  EXPECT_EQ(list[0].args[1], 0x80000000u);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[1 + i].args[0], i);
    EXPECT_EQ(list[1 + i].args[1], 0x40000002u);
  }

  const char* expected[] = {"QL000001", "QL000002", "QL000003"};
  for (uint32_t i = 0; i < 3; ++i) {
    char serial[64] = {};
    EXPECT_EQ(qlCAN_GetSerial(i, serial), 0);
    EXPECT_STREQ(serial, expected[i]);
  }
  const auto serialQuery = CallsOf("FT_ListDevices").back();
  EXPECT_EQ(serialQuery.args[0], 3u) << "the third adapter is device 3";
  EXPECT_EQ(serialQuery.args[1], 0x40000001u);
}

TEST_F(DiscoveryE2e, NoAdapterListsNothingAndRefusesEveryPosition) {
  ASSERT_EQ(qlsim_detach(0), 0);
  ASSERT_EQ(qlsim_attach("FT9XYZ", "Other device"), 0);
  EXPECT_EQ(qlCAN_ListDevices(), 0);
  qlsim_clear_log();
  char serial[64] = "untouched";
  EXPECT_EQ(qlCAN_GetSerial(0, serial), QL_FT_INVALID_PARAMETER);
  EXPECT_STREQ(serial, "untouched");
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
}

TEST_F(DiscoveryE2e, OpensTheChosenAdapterBySerialNumberAfterClosingTheHeldOne) {
  ASSERT_EQ(qlsim_attach("QL000002", nullptr), 1);
  ASSERT_EQ(qlCAN_ListDevices(), 2);
  char serial[64] = {};
  ASSERT_EQ(qlCAN_GetSerial(1, serial), 0);

  ASSERT_EQ(qlCAN_Open(), 0);  // one of the two; the driver chooses
  qlsim_clear_log();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(qlCAN_SerialOpen(serial), 0);
  const auto spent = std::chrono::steady_clock::now() - start;

  EXPECT_GE(spent, std::chrono::milliseconds(600)) << "100 ms before and 500 ms after the open";
  ASSERT_EQ(qlsim_call_count(nullptr), 2u);
  qlsim_call first, second;
  ASSERT_EQ(qlsim_call_get(0, &first), 0);
  ASSERT_EQ(qlsim_call_get(1, &second), 0);
  EXPECT_STREQ(first.name, "FT_Close");
  EXPECT_STREQ(second.name, "FT_OpenEx");
  EXPECT_STREQ(second.text, "QL000002");
  EXPECT_EQ(second.args[0], 1u);
  EXPECT_TRUE(IsOpen(1));
  EXPECT_FALSE(IsOpen(0));

  EXPECT_EQ(qlCAN_Close(), 0);
  EXPECT_FALSE(IsOpen(1));
}

TEST_F(DiscoveryE2e, OpenByDescriptionAndBothCloseNames) {
  ASSERT_EQ(qlCAN_Open(), 0);
  const auto open = CallsOf("FT_OpenEx");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_STREQ(open[0].text, "QL380 USB-CAN INTERFACE");
  EXPECT_EQ(open[0].args[0], 2u);
  EXPECT_TRUE(IsOpen(0));
  EXPECT_EQ(qlUSB_Close(), 0);
  EXPECT_FALSE(IsOpen(0));

  ASSERT_EQ(qlCAN_SerialOpen("QL000001"), 0);
  EXPECT_EQ(qlCAN_Close(), 0);
  EXPECT_FALSE(IsOpen(0));
}

TEST_F(DiscoveryE2e, OpenOfAMissingDeviceReturnsTheDriverStatus) {
  EXPECT_EQ(qlCAN_SerialOpen("QL999999"), QL_FT_DEVICE_NOT_FOUND);
  ASSERT_EQ(qlsim_detach(0), 0);
  EXPECT_EQ(qlCAN_Open(), QL_FT_DEVICE_NOT_FOUND);
}

TEST_F(DiscoveryE2e, SerialOpenTakesADeviceThatIsNoAdapter) {
  ASSERT_EQ(qlsim_attach("FT9XYZ", "Other device"), 1);
  EXPECT_EQ(qlCAN_SerialOpen("FT9XYZ"), 0);
  EXPECT_TRUE(IsOpen(1));
}

// Module state as loaded (each test runs in a process of its own): nothing received, and a call
// that reaches the chip before any open hands the driver a handle of 0.
TEST(DiscoveryE2eFresh, BeforeAnyOpenNothingIsPendingAndTheHandleIsZero) {
  qlsim_reset();
  EXPECT_EQ(qlCAN_Recv_Status(), 0);
  qlsim_clear_log();
  qlCAN_Close();
  const auto close = CallsOf("FT_Close");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].handle, 0u);
  EXPECT_FALSE(IsOpen(0));

  // The open's first close is made on that same handle 0.
  qlsim_clear_log();
  ASSERT_EQ(qlCAN_Open(), 0);
  const auto reopen = CallsOf("FT_Close");
  ASSERT_EQ(reopen.size(), 1u);
  EXPECT_EQ(reopen[0].handle, 0u);
  EXPECT_TRUE(IsOpen(0));
}

}  // namespace
