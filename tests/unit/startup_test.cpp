#include <gtest/gtest.h>

#include "core/module.h"
#include "core/startup.h"
#include "support/fake_driver.h"

namespace {

using namespace qlcan;

TEST(Startup, DriverThatCannotBeLoadedFailsTheStartAndBindsNothing) {
  fake::Driver::Get().Install();
  Usb = UsbApi{};
  RxWriteIndex = 7;
  EXPECT_FALSE(Startup());  // the virtual platform loads no driver
  EXPECT_EQ(RxWriteIndex, 0);
  EXPECT_FALSE(UsbHas(kUseOpen));
}

TEST(Startup, UsbHasReportsMissingEntries) {
  fake::Driver::Get().Install();
  EXPECT_TRUE(UsbHas(kUseLink | kUseClose));
  fake::Driver::Get().Remove("FT_GetQueueStatus");
  EXPECT_FALSE(UsbHas(kUseLink));
  EXPECT_TRUE(UsbHas(kUseWrite | kUseRead));
}

}  // namespace
