// The adapter's USB identity, kept in the chip's EEPROM and exchanged with the driver as its
// program-data record.
#include <cstddef>
#include <cstring>

#include "can/adapter.h"
#include "core/device.h"
#include "core/module.h"
#include "qlcan.h"

using namespace qlcan;

namespace {

// The driver reads and writes the record at its published offsets; a field out of place would
// program the wrong thing. Offsets of a 64-bit build; a 32-bit build has 4-byte text pointers and
// every field behind them 16 bytes lower.
constexpr size_t kPointer = sizeof(void*);
constexpr size_t Behind(size_t offset64) {
  return kPointer == 8 ? offset64 : offset64 - 16;
}
static_assert(offsetof(FtProgramData, Signature2) == 4 && offsetof(FtProgramData, Version) == 8);
static_assert(offsetof(FtProgramData, VendorId) == 12 && offsetof(FtProgramData, ProductId) == 14);
static_assert(offsetof(FtProgramData, Manufacturer) == 16 &&
              offsetof(FtProgramData, ManufacturerId) == 16 + kPointer &&
              offsetof(FtProgramData, Description) == 16 + 2 * kPointer &&
              offsetof(FtProgramData, SerialNumber) == 16 + 3 * kPointer);
static_assert(offsetof(FtProgramData, MaxPower) == Behind(48) &&
              offsetof(FtProgramData, PnP) == Behind(50) &&
              offsetof(FtProgramData, SelfPowered) == Behind(52) &&
              offsetof(FtProgramData, RemoteWakeup) == Behind(54));
static_assert(offsetof(FtProgramData, Rev4) == Behind(56) &&
              offsetof(FtProgramData, USBVersion) == Behind(62));
static_assert(offsetof(FtProgramData, Rev5) == Behind(64) &&
              offsetof(FtProgramData, USBVersion5) == Behind(72) &&
              offsetof(FtProgramData, AIsHighCurrent) == Behind(74) &&
              offsetof(FtProgramData, BIsVCP) == Behind(83));
static_assert(offsetof(FtProgramData, UseExtOsc) == Behind(84) &&
              offsetof(FtProgramData, RIsD2XX) == Behind(102));
static_assert(offsetof(FtProgramData, PullDownEnable7) == Behind(103) &&
              offsetof(FtProgramData, PowerSaveEnable) == Behind(125));
static_assert(offsetof(FtProgramData, PullDownEnable8) == Behind(126) &&
              offsetof(FtProgramData, DIsVCP8) == Behind(147));
static_assert(offsetof(FtProgramData, PullDownEnableH) == Behind(148) &&
              offsetof(FtProgramData, PowerSaveEnableH) == Behind(174));
static_assert(alignof(FtProgramData) == kPointer && sizeof(FtProgramData) == Behind(176));

// What the caller's buffers hold, terminator included.
constexpr size_t kManufacturerField = QL_MANUFACTURER_MAX + 1;
constexpr size_t kDescriptionField = QL_DESCRIPTION_MAX + 1;
// The driver's limit for the manufacturer and description together, in characters.
constexpr size_t kManufacturerAndDescriptionMax = QL_MANUFACTURER_AND_DESCRIPTION_MAX;

// The record's Version tells the driver which chip blocks it holds: with Version 0 the driver
// reads and programs only the oldest chips' block, and a rewrite would lose the fields of every
// later chip. The latest, 5, covers them all. The default identity keeps Version 0.
constexpr uint32_t kRecordVersion = 5;
constexpr uint32_t kDefaultRecordVersion = 0;

// The driver fills the record's texts without a size check, and a chip programmed elsewhere can
// hold longer strings than the caller's fields (its string descriptors allow about 47 characters);
// room of this size holds any of them.
constexpr size_t kTextRoom = 256;

// A record for a read, with text room of the call's own.
struct ReadRecord {
  FtProgramData data{};
  char manufacturer[kTextRoom] = {};
  char manufacturerId[kTextRoom] = {};
  char description[kTextRoom] = {};
  char serialNumber[kTextRoom] = {};

  ReadRecord() {
    data.Signature1 = 0x00000000;
    data.Signature2 = 0xFFFFFFFF;
    data.Version = kRecordVersion;
    data.Manufacturer = manufacturer;
    data.ManufacturerId = manufacturerId;
    data.Description = description;
    data.SerialNumber = serialNumber;
  }
  ReadRecord(const ReadRecord&) = delete;
  ReadRecord& operator=(const ReadRecord&) = delete;

  FtStatus Read() {
    const FtStatus status = Usb().EE_Read(HeldHandle(), &data);
    // Whatever the driver left, every text ends inside its room.
    manufacturer[kTextRoom - 1] = manufacturerId[kTextRoom - 1] = '\0';
    description[kTextRoom - 1] = serialNumber[kTextRoom - 1] = '\0';
    return status;
  }
};

// Copies `from` into a field of `size` bytes, cut to fit and always terminated.
void CopyBounded(char* to, const char* from, size_t size) {
  size_t n = 0;
  while (n + 1 < size && from[n] != '\0') ++n;
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// The length of `text` when it has fewer than `size` characters, otherwise `size`; reads at
// most `size` bytes of it.
size_t BoundedLength(const char* text, size_t size) {
  size_t n = 0;
  while (n < size && text[n] != '\0') ++n;
  return n;
}

int32_t Status(FtStatus status) {
  return static_cast<int32_t>(status);
}

}  // namespace

extern "C" {

int32_t QLCAN_CALL qlUSB_EE_Read(uint16_t* vendorId, uint16_t* productId, uint16_t* maxPower,
                                 char* manufacturer, char* description) {
  if (vendorId == nullptr || productId == nullptr || maxPower == nullptr ||
      manufacturer == nullptr || description == nullptr) {
    return Status(kFtInvalidParameter);
  }
  if (!UsbHas(kUseEE_Read)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  ReadRecord record;
  const FtStatus status = record.Read();
  if (status != kFtOk) return Status(status);
  *vendorId = record.data.VendorId;
  *productId = record.data.ProductId;
  *maxPower = record.data.MaxPower;
  CopyBounded(manufacturer, record.manufacturer, kManufacturerField);
  CopyBounded(description, record.description, kDescriptionField);
  return 0;
}

int32_t QLCAN_CALL qlUSB_EE_Program(uint16_t vendorId, uint16_t productId, uint16_t maxPower,
                                    const char* manufacturer, const char* description) {
  if (manufacturer == nullptr || description == nullptr) return Status(kFtInvalidParameter);
  const size_t manufacturerLength = BoundedLength(manufacturer, kManufacturerField);
  const size_t descriptionLength = BoundedLength(description, kDescriptionField);
  if (manufacturerLength == kManufacturerField || descriptionLength == kDescriptionField ||
      manufacturerLength + descriptionLength > kManufacturerAndDescriptionMax) {
    return Status(kFtInvalidParameter);
  }
  if (!UsbHas(kUseEE_Read | kUseEE_Program)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  // Read first: every field not replaced here goes back as the chip holds it, and without a
  // good read there is nothing safe to program.
  ReadRecord record;
  const FtStatus status = record.Read();
  if (status != kFtOk) return Status(status);
  record.data.VendorId = vendorId;
  record.data.ProductId = productId;
  record.data.MaxPower = maxPower;
  CopyBounded(record.manufacturer, manufacturer, kManufacturerField);
  CopyBounded(record.description, description, kDescriptionField);
  return Status(Usb().EE_Program(HeldHandle(), &record.data));
}

int32_t QLCAN_CALL qlUSB_EE_ProgramToDefault(void) {
  if (!UsbHas(kUseEE_Program)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  // The driver only reads the texts of a record it programs; copies keep the constants const.
  char manufacturer[] = "Orvalin Systems";
  char manufacturerId[] = "OV";
  char description[sizeof kAdapterDescription];
  std::memcpy(description, kAdapterDescription, sizeof kAdapterDescription);
  char serialNumber[] = "QL000001";

  FtProgramData data{};
  data.Signature2 = 0xFFFFFFFF;
  data.Version = kDefaultRecordVersion;
  data.VendorId = 0x105B;
  data.ProductId = 0x8022;
  data.Manufacturer = manufacturer;
  data.ManufacturerId = manufacturerId;
  data.Description = description;
  data.SerialNumber = serialNumber;
  data.MaxPower = 99;
  data.PnP = 1;
  data.RemoteWakeup = 1;
  return Status(Usb().EE_Program(HeldHandle(), &data));
}

}  // extern "C"
