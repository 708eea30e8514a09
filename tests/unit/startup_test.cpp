#include "core/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/module.h"
#include "core/seams.h"
#include "support/fake_driver.h"
#include "support/virtual_platform.h"

namespace {

using namespace qlcan;

TEST(Startup, DriverThatCannotBeLoadedFailsTheStartAndBindsNothing) {
  fake::Driver::Get().Install();
  seam::Usb() = UsbApi{};
  seam::RxWriteIndex() = 7;
  EXPECT_FALSE(Startup());  // the virtual platform loads no driver
  EXPECT_EQ(seam::RxWriteIndex(), 0);
  EXPECT_FALSE(UsbHas(kUseOpen));
}

TEST(Startup, UsbHasReportsMissingEntries) {
  fake::Driver::Get().Install();
  EXPECT_TRUE(UsbHas(kUseLink | kUseClose));
  fake::Driver::Get().Remove("FT_GetQueueStatus");
  // UsbHas takes a set of entries and needs them all: one missing entry fails kUseLink, while
  // write and read alone still pass.
  EXPECT_FALSE(UsbHas(kUseLink));
  EXPECT_TRUE(UsbHas(kUseWrite | kUseRead));
}

// What an earlier life of the module could have left behind; start-up resets only the CAN side.
class StartupState : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Driver::Get().Install();
    vdriver::LookedUp.clear();
    seam::RxWriteIndex() = 7;
    seam::RxReadIndex() = 3;
    for (uint32_t& entry : seam::AdapterList()) entry = 5;
    seam::AdapterCount() = 16;
    seam::IdMode() = 1;
    seam::DeviceHandle() = fake::FakeHandle(9);
    seam::WaitStart() = 123;
    seam::ResponseLength() = 4;
    seam::ResponseSlot()[0] = 0xAB;
    seam::RxRing()[1].Identifier = 0x55;
  }
  void TearDown() override {
    vdriver::Driver = nullptr;
    seam::UsbLibrary() = nullptr;
  }

  void ExpectCanSideReset() {
    EXPECT_EQ(seam::RxWriteIndex(), 0);
    EXPECT_EQ(seam::RxReadIndex(), 0);
    for (uint32_t entry : seam::AdapterList()) EXPECT_EQ(entry, 0u);
    EXPECT_EQ(seam::AdapterCount(), 0u);
    EXPECT_EQ(seam::IdMode(), 0);
  }
  void ExpectRestUntouched() {
    EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(9));
    EXPECT_EQ(seam::WaitStart(), 123u);
    EXPECT_EQ(seam::ResponseLength(), 4);
    EXPECT_EQ(seam::ResponseSlot()[0], 0xAB);
    EXPECT_EQ(seam::RxRing()[1].Identifier, 0x55u);
  }

  // Only its address is used, as the handle of the loaded library.
  int library = 0;
};

TEST_F(StartupState, LoadedDriverIsBoundByNameInTableOrder) {
  vdriver::Driver = &library;
  EXPECT_TRUE(Startup()) << "entry points that are not found do not fail the start";
  EXPECT_EQ(seam::UsbLibrary(), &library);
  EXPECT_EQ(vdriver::LookedUp,
            (std::vector<std::string>{
                "FT_Open", "FT_OpenEx", "FT_ListDevices", "FT_Close", "FT_ResetDevice", "FT_Read",
                "FT_Write", "FT_Purge", "FT_SetTimeouts", "FT_GetQueueStatus", "FT_GetStatus",
                "FT_EE_Program", "FT_EE_Read", "FT_GetLatencyTimer", "FT_SetLatencyTimer",
                "FT_SetBitMode", "FT_GetBitMode", "FT_SetUSBParameters",
                "FT_SetEventNotification"}));
  EXPECT_FALSE(UsbHas(kUseOpen)) << "a slot the driver lacks stays empty";
  ExpectCanSideReset();
  ExpectRestUntouched();
}

TEST_F(StartupState, UnloadableDriverLooksNothingUpAndTouchesNothingElse) {
  vdriver::Driver = nullptr;
  EXPECT_FALSE(Startup());
  EXPECT_EQ(seam::UsbLibrary(), nullptr);
  EXPECT_TRUE(vdriver::LookedUp.empty());
  EXPECT_TRUE(UsbHas(kUseLink)) << "the table is left as it was";
  ExpectCanSideReset();
  ExpectRestUntouched();
}

}  // namespace
