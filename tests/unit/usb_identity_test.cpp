#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/module.h"
#include "core/seams.h"
#include "qlcan.h"
#include "support/fake_driver.h"
#include "support/virtual_platform.h"

namespace {

using namespace qlcan;

fake::Driver& D() {
  return fake::Driver::Get();
}

// The header fields of the last record handed to the driver's read, as the driver saw them.
struct SeenHeader {
  uint32_t signature1, signature2, version;
  bool allTextsGiven;
};
// The driver table holds plain function pointers, which cannot carry captured state, so the
// wrapper and the fixture share these globals.
SeenHeader seen;
FtStatus(QL_FTAPI* fakeRead)(FtHandle, FtProgramData*);

// The header is noted before the call, while the record is still as the library prepared it.
FtStatus QL_FTAPI WatchingRead(FtHandle handle, FtProgramData* data) {
  seen = {data->Signature1, data->Signature2, data->Version,
          data->Manufacturer && data->ManufacturerId && data->Description && data->SerialNumber};
  return fakeRead(handle, data);
}

class UsbIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    D().Install();
    vclock::Reset();
    seam::DeviceHandle() = fake::FakeHandle(3);
    // A chip programmed by someone else: flags and later fields not at their defaults.
    FtProgramData& id = D().identity;
    id.VendorId = 0x0403;
    id.ProductId = 0x6001;
    id.MaxPower = 90;
    id.PnP = 0;
    id.SelfPowered = 1;
    id.RemoteWakeup = 0;
    id.Cbus0 = 3;
    id.IsVCPH = 1;
    std::strcpy(D().manufacturer, "Maker Ltd");
    std::strcpy(D().manufacturerId, "MK");
    std::strcpy(D().description, "Some Widget");
    std::strcpy(D().serial, "MK4711AB");
    seen = {};
    fakeRead = seam::Usb().EE_Read;
    seam::Usb().EE_Read = WatchingRead;
  }
};

// The start values differ from the test identity, so an untouched output can be told from a
// written one. The text buffers are larger than the 32 and 64 bytes a read may fill, which leaves
// room to see an overrun.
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

TEST_F(UsbIdentity, ReadHandsOutTheIdentityFromAProperlyPreparedRecord) {
  Outputs out;
  EXPECT_EQ(out.Read(), 0);
  EXPECT_EQ(seen.signature1, 0u);
  EXPECT_EQ(seen.signature2, 0xFFFFFFFFu);
  EXPECT_EQ(seen.version, 5u) << "the latest layout, which holds every chip's fields";
  EXPECT_TRUE(seen.allTextsGiven);
  EXPECT_EQ(D().calls.at(0).handle, fake::FakeHandle(3));
  EXPECT_EQ(out.vendorId, 0x0403);
  EXPECT_EQ(out.productId, 0x6001);
  EXPECT_EQ(out.maxPower, 90);
  EXPECT_STREQ(out.manufacturer, "Maker Ltd");
  EXPECT_STREQ(out.description, "Some Widget");
}

TEST_F(UsbIdentity, LongChipTextsFitTheReadRecordAndReachTheCallerCutAndTerminated) {
  // Longer than any field of ours; the driver copies them in without a size check.
  const std::string longMaker(47, 'M'), longDescription(200, 'D');
  std::strcpy(D().manufacturer, longMaker.c_str());
  std::strcpy(D().description, longDescription.c_str());
  std::strcpy(D().serial, std::string(100, 'S').c_str());
  // The 47 and 200 characters come back as 31 and 63, each followed by its terminator. The long
  // serial is not handed out, but the library's own record still has to hold it.
  Outputs out;
  EXPECT_EQ(out.Read(), 0);
  EXPECT_EQ(std::string(out.manufacturer), std::string(31, 'M'));
  EXPECT_EQ(std::string(out.description), std::string(63, 'D'));
  EXPECT_EQ(out.manufacturer[32], 'x');  // nothing written beyond 32 and 64 bytes
  EXPECT_EQ(out.description[64], 'x');
}

TEST_F(UsbIdentity, FailedReadLeavesOutputsUntouched) {
  D().Fail("FT_EE_Read", 11);
  Outputs out;
  // The driver's status is passed on unchanged, and the outputs are filled only after success.
  EXPECT_EQ(out.Read(), 11);
  EXPECT_EQ(out.vendorId, 0xEEEE);
  EXPECT_EQ(out.productId, 0xEEEE);
  EXPECT_EQ(out.maxPower, 0xEEEE);
  EXPECT_EQ(out.manufacturer[0], 'x');
  EXPECT_EQ(out.description[0], 'x');
}

TEST_F(UsbIdentity, ReadRejectsEveryNullOutputWithoutDeviceIo) {
  uint16_t w = 0;
  char m[32], d[64];
  EXPECT_EQ(qlUSB_EE_Read(nullptr, &w, &w, m, d), 6);
  EXPECT_EQ(qlUSB_EE_Read(&w, nullptr, &w, m, d), 6);
  EXPECT_EQ(qlUSB_EE_Read(&w, &w, nullptr, m, d), 6);
  EXPECT_EQ(qlUSB_EE_Read(&w, &w, &w, nullptr, d), 6);
  EXPECT_EQ(qlUSB_EE_Read(&w, &w, &w, m, nullptr), 6);
  EXPECT_TRUE(D().calls.empty());
}

TEST_F(UsbIdentity, ProgramReplacesItsFiveFieldsAndWritesTheRestBackAsRead) {
  EXPECT_EQ(qlUSB_EE_Program(0x1234, 0x5678, 250, "New Maker", "New Widget"), 0);
  ASSERT_EQ(D().calls.size(), 2u);
  EXPECT_EQ(D().calls[0].name, "FT_EE_Read");
  EXPECT_EQ(D().calls[1].name, "FT_EE_Program");
  EXPECT_EQ(D().calls[1].handle, fake::FakeHandle(3));
  EXPECT_EQ(seen.signature2, 0xFFFFFFFFu);

  // Holds what was programmed. Fields that are not arguments must keep the values from SetUp: PnP
  // 0 and SelfPowered 1, for example, would come out as 1 and 0 if the default identity had been
  // the starting point.
  const FtProgramData& id = D().identity;
  EXPECT_EQ(id.Signature1, 0u);
  EXPECT_EQ(id.Signature2, 0xFFFFFFFFu);
  EXPECT_EQ(id.Version, 5u);
  EXPECT_EQ(id.VendorId, 0x1234);
  EXPECT_EQ(id.ProductId, 0x5678);
  EXPECT_EQ(id.MaxPower, 250);
  EXPECT_STREQ(D().manufacturer, "New Maker");
  EXPECT_STREQ(D().description, "New Widget");
  EXPECT_STREQ(D().manufacturerId, "MK");
  EXPECT_STREQ(D().serial, "MK4711AB");
  EXPECT_EQ(id.PnP, 0);
  EXPECT_EQ(id.SelfPowered, 1);
  EXPECT_EQ(id.RemoteWakeup, 0);
  EXPECT_EQ(id.Cbus0, 3);
  EXPECT_EQ(id.IsVCPH, 1);

  Outputs out;
  EXPECT_EQ(out.Read(), 0);
  EXPECT_EQ(out.vendorId, 0x1234);
  EXPECT_EQ(out.productId, 0x5678);
  EXPECT_EQ(out.maxPower, 250);
  EXPECT_STREQ(out.manufacturer, "New Maker");
  EXPECT_STREQ(out.description, "New Widget");
}

TEST_F(UsbIdentity, ProgramTakesTextsUpToTheirFieldsWholeAndRefusesLongerOrMissingOnes) {
  // Each text within its field, and both together within the driver's 40 characters.
  const std::string m31(31, 'm'), m32(32, 'm'), d9(9, 'd'), d10(10, 'd'), d40(40, 'd'),
      d41(41, 'd'), d63(63, 'd'), d64(64, 'd');
  // 31 + 9 = 40 characters are accepted and 31 + 10 = 41 refused; with an empty manufacturer a
  // description of 40 passes and 41 does not. A manufacturer of 32 fails by itself, as its 32-byte
  // field must also hold the terminator, while a description of 63 would fit its field but breaks
  // the total.
  const struct {
    const char* manufacturer;
    const char* description;
    int32_t result;
  } cases[] = {
      {m31.c_str(), d9.c_str(), 0}, {m31.c_str(), d10.c_str(), 6}, {"", d40.c_str(), 0},
      {"", d41.c_str(), 6},         {m32.c_str(), "", 6},          {"", d63.c_str(), 6},
      {"", d64.c_str(), 6},         {nullptr, "d", 6},             {"m", nullptr, 6},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SetUp();
    const int32_t result = qlUSB_EE_Program(1, 2, 3, c.manufacturer, c.description);
    const std::string label = std::to_string(c.manufacturer ? std::strlen(c.manufacturer) : -1) +
                              "/" + std::to_string(c.description ? std::strlen(c.description) : -1);
    EXPECT_EQ(result, c.result) << label;
    if (c.result == 0) {
      EXPECT_EQ(std::string(D().manufacturer), c.manufacturer) << label;
      EXPECT_EQ(std::string(D().description), c.description) << label;
    } else {
      EXPECT_TRUE(D().calls.empty()) << label;  // not even the read
      EXPECT_STREQ(D().description, "Some Widget") << label;
    }
  }
}

TEST_F(UsbIdentity, ProgramWritesNothingWhenTheReadFailsAndPassesOnAFailedWrite) {
  D().Fail("FT_EE_Read", 11);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "A", "B"), 11);
  EXPECT_EQ(D().Count("FT_EE_Program"), 0);
  EXPECT_EQ(D().identity.VendorId, 0x0403);

  // Each Fail covers one call, so the read works again here and the call gets as far as the
  // failing write.
  D().Fail("FT_EE_Program", 12);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "A", "B"), 12);
}

TEST_F(UsbIdentity, DefaultIdentityIsWrittenExactlyWithoutReadingFirst) {
  EXPECT_EQ(qlUSB_EE_ProgramToDefault(), 0);
  EXPECT_EQ(D().Count("FT_EE_Read"), 0);
  ASSERT_EQ(D().Count("FT_EE_Program"), 1);
  const FtProgramData& id = D().identity;
  EXPECT_EQ(id.Signature1, 0u);
  EXPECT_EQ(id.Signature2, 0xFFFFFFFFu);
  // Layout 0, not the 5 used for reading: the fields behind the common part stay zero.
  EXPECT_EQ(id.Version, 0u);
  EXPECT_EQ(id.VendorId, 0x105B);
  EXPECT_EQ(id.ProductId, 0x8022);
  EXPECT_STREQ(D().manufacturer, "Orvalin Systems");
  EXPECT_STREQ(D().manufacturerId, "OV");
  EXPECT_STREQ(D().description, "QL380 USB-CAN INTERFACE");
  EXPECT_STREQ(D().serial, "QL000001");
  EXPECT_EQ(id.MaxPower, 99);
  EXPECT_EQ(id.PnP, 1);
  EXPECT_EQ(id.SelfPowered, 0);
  EXPECT_EQ(id.RemoteWakeup, 1);
  // Every field behind the common part, Rev4 to Rev9, is 0 (the chip had Cbus0 and IsVCPH set).
  const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
  // The end is inclusive, so the first byte of PowerSaveEnableH is checked as well, but nothing
  // after it.
  for (size_t at = offsetof(FtProgramData, Rev4); at <= offsetof(FtProgramData, PowerSaveEnableH);
       ++at) {
    EXPECT_EQ(bytes[at], 0) << "offset " << at;
  }

  D().Fail("FT_EE_Program", 12);
  EXPECT_EQ(qlUSB_EE_ProgramToDefault(), 12);
}

TEST_F(UsbIdentity, MissingEntryPointsFailWithoutCallingThrough) {
  Outputs out;
  D().Remove("FT_EE_Read");
  EXPECT_EQ(out.Read(), 17);
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "A", "B"), 17);
  EXPECT_EQ(qlUSB_EE_ProgramToDefault(), 0);  // needs no read

  // Brings FT_EE_Read back and clears the call recorded by the default write, which would spoil
  // the empty check at the end.
  SetUp();
  D().Remove("FT_EE_Program");
  // Refused although the read is available: both entries must be present before the first call, or
  // a read would have been recorded.
  EXPECT_EQ(qlUSB_EE_Program(1, 2, 3, "A", "B"), 17);
  EXPECT_EQ(qlUSB_EE_ProgramToDefault(), 17);
  EXPECT_TRUE(D().calls.empty());
}

}  // namespace
