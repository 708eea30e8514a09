// Listing, opening and closing adapters against the scripted driver and the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/seams.h"
#include "qlcan.h"
#include "support/fake_driver.h"
#include "support/virtual_platform.h"

namespace {

using namespace qlcan;

// Description that marks a device as an adapter. The match is exact, including case and trailing
// characters.
constexpr const char* kAdapter = "QL380 USB-CAN INTERFACE";

// Test-local wrappers around the fake's entry points: they see the raw arguments, and can stand in
// for a driver that writes its outputs even when it fails.
struct Spy {
  // The table as it stood before the wrappers went in, so that they can forward to the fake.
  UsbApi real;
  std::vector<void*> listSecond;     // second argument of every FT_ListDevices
  std::vector<size_t> sleepsAtOpen;  // sleeps made before each FT_OpenEx
  // While this is empty, the wrapper forwards to real. A test that sets it takes over the whole
  // call, status and outputs included.
  std::function<FtStatus(void*, void*, uint32_t)> listDevices;
  std::function<FtStatus(void*, uint32_t, FtHandle*)> openEx;
};
// The wrappers sit in the driver table as plain functions and carry no state, so what they record
// and the replacements they consult live here.
Spy spy;

FtStatus QL_FTAPI SpyListDevices(void* a1, void* a2, uint32_t flags) {
  spy.listSecond.push_back(a2);
  return spy.listDevices ? spy.listDevices(a1, a2, flags) : spy.real.ListDevices(a1, a2, flags);
}

FtStatus QL_FTAPI SpyOpenEx(void* text, uint32_t kind, FtHandle* handle) {
  // Recorded before the driver is called, so a value of 1 means one pause had already been made
  // when the open began.
  spy.sleepsAtOpen.push_back(vclock::Sleeps.size());
  return spy.openEx ? spy.openEx(text, kind, handle) : spy.real.OpenEx(text, kind, handle);
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Install();
    vclock::Reset();
    spy = Spy{};
    spy.real = seam::Usb();
    seam::Usb().ListDevices = SpyListDevices;
    seam::Usb().OpenEx = SpyOpenEx;
  }

  // Replaces the attached devices. Serial numbers follow the driver index, starting at QL100, so
  // the second description belongs to QL101.
  void Attach(std::vector<std::string> descriptions) {
    fake.devices.clear();
    for (size_t i = 0; i < descriptions.size(); ++i) {
      fake.devices.push_back({"QL" + std::to_string(100 + i), descriptions[i]});
    }
  }

  std::vector<uint32_t> Listed(int n) const { return {seam::AdapterList(), seam::AdapterList() + n}; }

  fake::Driver& fake = fake::Driver::Get();
};

// ---- Listing and serial numbers -----------------------------------------------------------------

TEST_F(Discovery, ListsTheAdaptersAmongOtherDevicesAndReadsTheirSerialNumbers) {
  Attach({"Other device", kAdapter, kAdapter});
  ASSERT_EQ(qlCAN_ListDevices(), 2);
  EXPECT_EQ(Listed(2), (std::vector<uint32_t>{1, 2}));

  const auto calls = fake.CallsOf("FT_ListDevices");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]->args[1], 0x80000000u);
  EXPECT_EQ(spy.listSecond[0], nullptr);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[1 + i]->args, (std::vector<uint64_t>{i, 0x40000002u})) << "device " << i;
  }

  char serial[16] = {};
  EXPECT_EQ(qlCAN_GetSerial(0, serial), 0);
  EXPECT_STREQ(serial, "QL101");
  EXPECT_EQ(fake.calls.back().args, (std::vector<uint64_t>{1, 0x40000001u}));
  EXPECT_EQ(spy.listSecond.back(), serial);
  EXPECT_EQ(qlCAN_GetSerial(1, serial), 0);
  EXPECT_STREQ(serial, "QL102");
  EXPECT_EQ(seam::DeviceHandle(), nullptr) << "listing uses no device handle";
}

TEST_F(Discovery, OnlyTheExactDescriptionIsAnAdapter) {
  const std::string exact = kAdapter;
  Attach({"ql380 usb-can interface", exact + " 1", exact.substr(0, 13), exact + " ", exact,
          "QL380 USB-CAN INTERFACF"});
  ASSERT_EQ(qlCAN_ListDevices(), 1);
  EXPECT_EQ(seam::AdapterList()[0], 4u);
}

TEST_F(Discovery, NoDeviceMeansOneCountQueryAndAnUntouchedList) {
  Attach({});
  seam::AdapterList()[0] = 7;
  EXPECT_EQ(qlCAN_ListDevices(), 0);
  EXPECT_EQ(fake.Count("FT_ListDevices"), 1);
  EXPECT_EQ(seam::AdapterList()[0], 7u);
}

TEST_F(Discovery, ListingStopsAtSixteenAdapters) {
  // Twenty devices less two others leave 18 adapters, two more than the list takes. The sixteenth
  // is at index 17, so indexes 18 and 19 are never queried.
  std::vector<std::string> descriptions(20, kAdapter);
  descriptions[0] = descriptions[5] = "Other device";
  Attach(descriptions);
  ASSERT_EQ(qlCAN_ListDevices(), 16);
  EXPECT_EQ(Listed(16),
            (std::vector<uint32_t>{1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(fake.Count("FT_ListDevices"), 1 + 18) << "no query past the sixteenth adapter";
}

TEST_F(Discovery, PositionsTheLatestListingDidNotFillAreRefused) {
  Attach({kAdapter, kAdapter, kAdapter});
  ASSERT_EQ(qlCAN_ListDevices(), 3);
  Attach({"Other device", kAdapter});
  ASSERT_EQ(qlCAN_ListDevices(), 1);
  EXPECT_EQ(seam::AdapterList()[1], 1u) << "entries behind the new count stay as they were";

  fake.calls.clear();
  char serial[16] = "untouched";
  for (uint32_t position : {1u, 2u, 15u, 16u, 0xFFFFFFFFu}) {
    EXPECT_EQ(qlCAN_GetSerial(position, serial), 6) << position;
  }
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_STREQ(serial, "untouched");
  EXPECT_EQ(qlCAN_GetSerial(0, serial), 0);
  EXPECT_STREQ(serial, "QL101");
}

TEST_F(Discovery, AFailedCountQueryMeansNoDevices) {
  Attach({kAdapter});
  // A driver that fails every query yet writes its outputs.
  spy.listDevices = [](void* a1, void* a2, uint32_t flags) -> FtStatus {
    if (flags == kFtListNumberOnly) {
      *static_cast<uint32_t*>(a1) = 1;
    } else {
      std::strcpy(static_cast<char*>(a2), kAdapter);
    }
    return 4;
  };
  EXPECT_EQ(qlCAN_ListDevices(), 0);
  // The outputs claim one adapter, so a listing that ignored the status would go on to a
  // description query. A single call shows that it stopped at the failed count.
  EXPECT_EQ(spy.listSecond.size(), 1u);
}

TEST_F(Discovery, AFailedDescriptionQueryMeansNoMatch) {
  Attach({kAdapter, kAdapter, kAdapter});
  spy.listDevices = [](void* a1, void* a2, uint32_t flags) -> FtStatus {
    const FtStatus status = spy.real.ListDevices(a1, a2, flags);
    // For a description query the first argument is the device index carried as a pointer; for the
    // count query it is a real address, hence the test on flags first. The fake has already
    // written a matching description for index 1, so the status alone must rule it out.
    return flags != kFtListNumberOnly && reinterpret_cast<uintptr_t>(a1) == 1 ? 4 : status;
  };
  ASSERT_EQ(qlCAN_ListDevices(), 2);
  // The failed device is skipped and the listing goes on to index 2.
  EXPECT_EQ(Listed(2), (std::vector<uint32_t>{0, 2}));
}

TEST_F(Discovery, GetSerialPassesTheDriverStatusOn) {
  Attach({kAdapter});
  ASSERT_EQ(qlCAN_ListDevices(), 1);
  // Set after the listing, so that the failure meets the serial number query.
  fake.Fail("FT_ListDevices", 4);
  char serial[16];
  EXPECT_EQ(qlCAN_GetSerial(0, serial), 4);
}

// ---- Opening and closing ------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  int32_t (*open)();
  std::string text;
  // Tells the driver how to read text: 2 for a description, 1 for a serial number.
  uint32_t kind;
};
// With "Other device" attached first, QL101 is the adapter at index 1, so both cases open the same
// device.
const OpenCase kOpens[] = {
    {"by description", [] { return qlCAN_Open(); }, kAdapter, 2},
    {"by serial number", [] { return qlCAN_SerialOpen("QL101"); }, "QL101", 1},
};

TEST_F(Discovery, OpensCloseTheHeldDeviceAndPauseAroundTheOpen) {
  for (const OpenCase& c : kOpens) {
    SCOPED_TRACE(c.name);
    SetUp();
    Attach({"Other device", kAdapter});
    seam::DeviceHandle() = fake::FakeHandle(7);
    fake.openHandle = fake::FakeHandle(8);

    EXPECT_EQ(c.open(), 0);
    ASSERT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(fake.calls[0].name, "FT_Close");
    EXPECT_EQ(fake.calls[0].handle, fake::FakeHandle(7));
    EXPECT_EQ(fake.calls[2].name, "FT_SetEventNotification");  // on the new handle
    EXPECT_EQ(fake.calls[2].handle, fake::FakeHandle(8));
    EXPECT_EQ(fake.calls[1].name, "FT_OpenEx");
    EXPECT_EQ(fake.calls[1].text, c.text);
    EXPECT_EQ(fake.calls[1].args, (std::vector<uint64_t>{c.kind}));
    EXPECT_EQ(vclock::Sleeps, (std::vector<uint32_t>{100, 500}));
    EXPECT_EQ(spy.sleepsAtOpen, (std::vector<size_t>{1})) << "100 ms before, 500 ms after";
    EXPECT_EQ(seam::DeviceHandle(), fake::FakeHandle(8));

    fake.calls.clear();
    EXPECT_EQ(qlCAN_Close(), 0);
    EXPECT_EQ(fake.calls[0].handle, fake::FakeHandle(8)) << "the full-width handle";
  }
}

// The re-open closes the held device first; a failed open then leaves none held, and the next
// re-open skips the close (no device to close) but keeps both pauses.
TEST_F(Discovery, AFailedOpenReturnsItsStatusAfterBothPausesAndHoldsNoDevice) {
  for (const OpenCase& c : kOpens) {
    SCOPED_TRACE(c.name);
    SetUp();
    Attach({"Other device", kAdapter});
    ASSERT_EQ(c.open(), 0);
    const FtHandle working = seam::DeviceHandle();
    vclock::Sleeps.clear();
    fake.calls.clear();
    spy.openEx = [](void*, uint32_t, FtHandle* handle) -> FtStatus {
      *handle = fake::FakeHandle(99);  // a driver that scribbles on the handle and fails
      return 3;
    };
    EXPECT_EQ(c.open(), 3);
    EXPECT_EQ(seam::DeviceHandle(), nullptr);
    EXPECT_EQ(vclock::Sleeps, (std::vector<uint32_t>{100, 500}));
    ASSERT_EQ(fake.Count("FT_Close"), 1);
    EXPECT_EQ(fake.CallsOf("FT_Close")[0]->handle, working);

    vclock::Sleeps.clear();
    EXPECT_EQ(c.open(), 3);
    EXPECT_EQ(fake.Count("FT_Close"), 1) << "nothing held, nothing closed";
    EXPECT_EQ(vclock::Sleeps, (std::vector<uint32_t>{100, 500}));
  }
}

TEST_F(Discovery, OpenWithNothingToOpenReturnsTheDriverStatus) {
  Attach({"Other device"});
  EXPECT_EQ(qlCAN_Open(), 2);
  EXPECT_EQ(qlCAN_SerialOpen("QL999"), 2);
  EXPECT_EQ(seam::DeviceHandle(), nullptr);
}

TEST_F(Discovery, SerialOpenOpensADeviceThatIsNoAdapter) {
  Attach({"Other device"});
  EXPECT_EQ(qlCAN_SerialOpen("QL100"), 0);
  EXPECT_EQ(seam::DeviceHandle(), fake.openHandle);
}

// Closed means closed: after a close, failed or not, no handle is held, and a second close makes
// no driver call.
TEST_F(Discovery, BothCloseNamesCloseTheHeldDeviceOnceAndKeepEverythingElse) {
  for (auto close : {qlCAN_Close, qlUSB_Close}) {
    for (const FtStatus status : {FtStatus{0}, FtStatus{4}}) {
      SCOPED_TRACE(status);
      SetUp();
      seam::DeviceHandle() = fake::FakeHandle(5);
      seam::IdMode() = 1;
      seam::RxWriteIndex() = 3;
      seam::ResponseLength() = 2;
      if (status != 0) fake.Fail("FT_Close", status);
      EXPECT_EQ(close(), static_cast<int32_t>(status));
      EXPECT_EQ(close(), 1) << "FT_INVALID_HANDLE: none held";
      ASSERT_EQ(fake.Count("FT_Close"), 1);
      EXPECT_EQ(fake.calls[0].handle, fake::FakeHandle(5));
      EXPECT_EQ(seam::DeviceHandle(), nullptr);
      EXPECT_EQ(seam::IdMode(), 1);
      EXPECT_EQ(seam::RxWriteIndex(), 3);
      EXPECT_EQ(seam::ResponseLength(), 2);
    }
  }
}

// ---- Missing entry points and null pointers -----------------------------------------------------

TEST_F(Discovery, CallsFailWithoutTouchingTheDriverWhenItLacksAnEntryPoint) {
  struct Case {
    const char* removed;
    int32_t (*call)();
    int32_t result;
  } cases[] = {
      {"FT_ListDevices", [] { return qlCAN_ListDevices(); }, -1},
      {"FT_ListDevices",
       [] {
         char serial[16];
         return qlCAN_GetSerial(0, serial);
       },
       17},
      {"FT_OpenEx", [] { return qlCAN_Open(); }, 17},
      {"FT_Close", [] { return qlCAN_Open(); }, 17},
      {"FT_OpenEx", [] { return qlCAN_SerialOpen("QL100"); }, 17},
      {"FT_Close", [] { return qlCAN_SerialOpen("QL100"); }, 17},
      {"FT_Close", [] { return qlCAN_Close(); }, 17},
      {"FT_Close", [] { return qlUSB_Close(); }, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    SetUp();
    seam::AdapterCount() = 1;
    fake.Remove(c.removed);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(vclock::Sleeps.empty());
  }
}

TEST_F(Discovery, NullPointersAreRefusedWithoutDeviceIo) {
  Attach({kAdapter});
  // With position 0 filled, the 6 from qlCAN_GetSerial below can come only from the null buffer.
  ASSERT_EQ(qlCAN_ListDevices(), 1);
  fake.calls.clear();
  EXPECT_EQ(qlCAN_GetSerial(0, nullptr), 6);
  EXPECT_EQ(qlCAN_SerialOpen(nullptr), 6);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(vclock::Sleeps.empty());
}

}  // namespace
