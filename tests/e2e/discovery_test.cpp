// Listing, opening and closing adapters through the built library and the simulated driver.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qlcan.h"
#include "qlsim.h"
#include "support/sim_view.h"

namespace {

using simview::CallsOf;

// A failed lookup counts as not open, so chip.open is read after qlsim_chip_get has succeeded and
// not before.
bool IsOpen(int dev) {
  qlsim_chip chip{};
  return qlsim_chip_get(dev, &chip) == 0 && chip.open != 0;
}

// Each test starts from the simulator's reset state, arranges devices with qlsim_attach and
// qlsim_detach, calls the library and then checks two things: the driver calls in the log and the
// open flag of the simulated chip. The log also records calls made while arranging a test, so
// tests clear it just before the step they measure.
class DiscoveryE2e : public ::testing::Test {
 protected:
  // After a reset one adapter, QL000001, is attached as device 0, which is why the first
  // qlsim_attach in a test returns 1.
  void SetUp() override { qlsim_reset(); }
};

TEST_F(DiscoveryE2e, ListsEveryAttachedAdapterAndOnlyThose) {
  // The foreign device takes index 1, between the adapters at 0, 2 and 3, so a list position and a
  // driver index stop being the same number.
  ASSERT_EQ(qlsim_attach("FT9XYZ", "Other device"), 1);
  ASSERT_EQ(qlsim_attach("QL000002", nullptr), 2);
  ASSERT_EQ(qlsim_attach("QL000003", "QL380 USB-CAN INTERFACE"), 3);
  qlsim_clear_log();

  ASSERT_EQ(qlCAN_ListDevices(), 3);
  const auto list = CallsOf("FT_ListDevices");
  // Four attached devices give 1 + 4 = 5 queries, as the foreign one has to be asked for its
  // description before it can be left out. The assertion is fatal because the lines below index up
  // to list[4].
  ASSERT_EQ(list.size(), 5u) << "one count query and one description query per device";
  EXPECT_EQ(list[0].args[1], 0x80000000u);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[1 + i].args[0], i);
    EXPECT_EQ(list[1 + i].args[1], 0x40000002u);
  }

  const char* expected[] = {"QL000001", "QL000002", "QL000003"};
  // Positions run over adapters alone: position 1 is QL000002, although its driver index is 2.
  for (uint32_t i = 0; i < 3; ++i) {
    char serial[64] = {};
    EXPECT_EQ(qlCAN_GetSerial(i, serial), 0);
    EXPECT_STREQ(serial, expected[i]);
  }
  // The last query belongs to position 2. It must carry driver index 3, which shows that the
  // library translates the position and does not pass it on.
  const auto serialQuery = CallsOf("FT_ListDevices").back();
  EXPECT_EQ(serialQuery.args[0], 3u) << "the third adapter is device 3";
  EXPECT_EQ(serialQuery.args[1], 0x40000001u);
}

TEST_F(DiscoveryE2e, NoAdapterListsNothingAndRefusesEveryPosition) {
  ASSERT_EQ(qlsim_detach(0), 0);
  // The detached adapter frees index 0, so the foreign device is now the one device present.
  ASSERT_EQ(qlsim_attach("FT9XYZ", "Other device"), 0);
  EXPECT_EQ(qlCAN_ListDevices(), 0);
  qlsim_clear_log();
  // The marker text shows that a refused position leaves the caller's buffer alone.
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

  // A device has to be held here, otherwise qlCAN_SerialOpen would have nothing to close and
  // FT_Close would be missing from the log.
  ASSERT_EQ(qlCAN_Open(), 0);  // one of the two; the driver chooses
  qlsim_clear_log();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(qlCAN_SerialOpen(serial), 0);
  const auto spent = std::chrono::steady_clock::now() - start;

  // 100 + 500 = 600 ms is checked as a lower bound, because a loaded machine can take longer.
  EXPECT_GE(spent, std::chrono::milliseconds(600)) << "100 ms before and 500 ms after the open";
  // The null name counts calls to all driver functions, so an extra call of any kind fails here.
  ASSERT_EQ(qlsim_call_count(nullptr), 3u);
  qlsim_call first, second, third;
  ASSERT_EQ(qlsim_call_get(0, &first), 0);
  ASSERT_EQ(qlsim_call_get(1, &second), 0);
  ASSERT_EQ(qlsim_call_get(2, &third), 0);
  EXPECT_STREQ(third.name, "FT_SetEventNotification");
  EXPECT_STREQ(first.name, "FT_Close");
  EXPECT_STREQ(second.name, "FT_OpenEx");
  EXPECT_STREQ(second.text, "QL000002");
  // FT_OpenEx gets 1 with a serial number and 2 with a description, the same low digits as in the
  // list queries 0x40000001 and 0x40000002.
  EXPECT_EQ(second.args[0], 1u);
  EXPECT_TRUE(IsOpen(1));
  // Holds whichever adapter qlCAN_Open took: device 0 was either closed again or never opened.
  EXPECT_FALSE(IsOpen(0));

  EXPECT_EQ(qlCAN_Close(), 0);
  EXPECT_FALSE(IsOpen(1));
}

// The opens and closes are paired crosswise: qlUSB_Close releases what qlCAN_Open opened, so both
// close names act on the same held device.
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
  // Device 0 is still attached at this point, so the failure comes from the serial number and not
  // from an empty bus.
  EXPECT_EQ(qlCAN_SerialOpen("QL999999"), QL_FT_DEVICE_NOT_FOUND);
  ASSERT_EQ(qlsim_detach(0), 0);
  EXPECT_EQ(qlCAN_Open(), QL_FT_DEVICE_NOT_FOUND);
}

// Opening by serial number does not look at the description, so a device that qlCAN_ListDevices
// leaves out can still be opened.
TEST_F(DiscoveryE2e, SerialOpenTakesADeviceThatIsNoAdapter) {
  ASSERT_EQ(qlsim_attach("FT9XYZ", "Other device"), 1);
  EXPECT_EQ(qlCAN_SerialOpen("FT9XYZ"), 0);
  EXPECT_TRUE(IsOpen(1));
}

// With no device held, every call that works on one returns its no-device result (USB status
// FT_INVALID_HANDLE, library code 1, count -1) and makes no driver call.
void ExpectNothingReachesTheDriver() {
  uint8_t b[297] = {};
  uint32_t n[2] = {};
  uint16_t v = 0;
  char m[32], d[64];
  // The memory and firmware commands are absent because they open device index 0 themselves and so
  // do reach the driver. The lambdas capture the locals above by reference, so the table must not
  // outlive this function.
  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
  } cases[] = {
      {"qlCAN_Close", [] { return qlCAN_Close(); }, 1},
      {"qlUSB_Close", [] { return qlUSB_Close(); }, 1},
      {"qlUSB_Write", [&] { return qlUSB_Write(b, 4); }, 1},
      {"qlUSB_PurgeRX", [] { return qlUSB_PurgeRX(); }, 1},
      {"qlUSB_PurgeTX", [] { return qlUSB_PurgeTX(); }, 1},
      {"qlUSB_ResetDevice", [] { return qlUSB_ResetDevice(); }, 1},
      {"qlUSB_GetStatus", [&] { return qlUSB_GetStatus(n, n + 1); }, 1},
      {"qlUSB_SetBitMode", [] { return qlUSB_SetBitMode(0, 0); }, 1},
      {"qlUSB_GetBitMode", [&] { return qlUSB_GetBitMode(b); }, 1},
      {"qlUSB_SetLatencyTimer", [] { return qlUSB_SetLatencyTimer(2); }, 1},
      {"qlUSB_GetLatencyTimer", [&] { return qlUSB_GetLatencyTimer(b); }, 1},
      {"qlUSB_SetUSBParameters", [] { return qlUSB_SetUSBParameters(64, 64); }, 1},
      {"qlUSB_EE_Read", [&] { return qlUSB_EE_Read(&v, &v, &v, m, d); }, 1},
      {"qlUSB_EE_Program", [] { return qlUSB_EE_Program(1, 2, 3, "M", "D"); }, 1},
      {"qlUSB_EE_ProgramToDefault", [] { return qlUSB_EE_ProgramToDefault(); }, 1},
      {"qlCAN_Init", [] { return qlCAN_Init(0, 0); }, 1},
      {"qlCAN_Send", [&] { return qlCAN_Send(0x123, 8, b, 0); }, 1},
      {"qlCAN_Reset", [] { return qlCAN_Reset(); }, 1},
      {"qlCFG_Write", [] { return qlCFG_Write(1, 2, 3, 4); }, 1},
      {"qlCFG_Read", [&] { return qlCFG_Read(&v, &v, &v, &v); }, 1},
      {"qlCFG_Stream_Write", [&] { return qlCFG_Stream_Write(b, 3); }, 1},
      {"qlCFG_Stream_Save", [&] { return qlCFG_Stream_Save(b, 3); }, 1},
      {"qlBUF_Write", [&] { return qlBUF_Write(b, 3); }, 1},
      {"qlBT_Erase", [] { return qlBT_Erase(); }, 1},
      {"qlBT_Write", [&] { return qlBT_Write(0x100, 4, b); }, 1},
      {"qlBT_Read", [&] { return qlBT_Read(0x100, 4, b); }, 1},
      {"qlBT_Version", [&] { return qlBT_Version(b, b + 1, b + 2, b + 3); }, 1},
      {"qlBT_Close", [] { return qlBT_Close(); }, 1},
      {"qlCFG_Stream_Read", [&] { return qlCFG_Stream_Read(b); }, -1},
      {"qlBUF_Read", [&] { return qlBUF_Read(b, 1); }, -1},
      {"qlDAT_Read", [&] { return qlDAT_Read(b); }, -1},
      {"qlUSB_Read", [&] { return qlUSB_Read(b, 4); }, -1},
      {"qlUSB_GetQueueStatus", [] { return qlUSB_GetQueueStatus(); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so that a stray driver call is reported under the name of the call that
    // made it.
    qlsim_clear_log();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(qlsim_call_count(nullptr), 0u);
  }
}

// Module state as loaded (each test runs in a process of its own): nothing received and no device
// held. After a close none is held either, however often it is repeated.
TEST(DiscoveryE2eFresh, WithNoDeviceHeldNoCallReachesTheDriver) {
  // This test has no fixture, so it resets the simulator itself.
  qlsim_reset();
  EXPECT_EQ(qlCAN_Recv_Status(), 0);
  ExpectNothingReachesTheDriver();

  // The open's first close is skipped: there is nothing to close.
  qlsim_clear_log();
  ASSERT_EQ(qlCAN_Open(), 0);
  EXPECT_TRUE(CallsOf("FT_Close").empty());
  EXPECT_TRUE(IsOpen(0));
  EXPECT_EQ(qlCAN_Close(), 0);
  EXPECT_FALSE(IsOpen(0));
  // The second pass differs from the first in that a handle has existed and been released, so a
  // stale one would show up as a driver call.
  ExpectNothingReachesTheDriver();

  // Every family's close lets go of the handle.
  ASSERT_EQ(qlUSB_Open(), 0);
  uint8_t first = 0, second = 0;
  EXPECT_EQ(qlFW_Version(&first, &second), 0);  // re-opens index 0 and closes it again
  EXPECT_FALSE(IsOpen(0));
  ExpectNothingReachesTheDriver();
}

}  // namespace
