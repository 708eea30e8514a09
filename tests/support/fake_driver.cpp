#include "support/fake_driver.h"

#include <algorithm>
#include <cstring>

#include "core/seams.h"
#include "core/usb_api.h"

namespace fake {

using namespace qlcan;

namespace {

Driver& D() { return Driver::Get(); }

// Returns the status from the stored entry, so an entry can log and return in one statement.
FtStatus Log(Call call) {
  D().calls.push_back(std::move(call));
  return D().calls.back().status;
}

uint64_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// An injected status wins over the index check, and an index outside the device list gives 2.
// Whatever the index, a good open returns the same openHandle, so tests must look at the logged
// index to see which device was asked for. A second open is not refused.
FtStatus QL_FTAPI Open(int index, FtHandle* handle) {
  FtStatus st = D().Injected("FT_Open");
  if (st == 0 && (index < 0 || static_cast<size_t>(index) >= D().devices.size())) st = 2;
  if (st == 0) *handle = D().openHandle, D().open = true;
  if (st != 0 && D().failedOpenClearsHandle) *handle = nullptr;
  return Log({"FT_Open", nullptr, {static_cast<uint64_t>(index)}, "", st});
}

// Matches the serial for the serial flag and the description for any other flag. With duplicates
// the first device is enough, and no match gives 2. The text is logged even when the open fails.
FtStatus QL_FTAPI OpenEx(void* arg, uint32_t flags, FtHandle* handle) {
  const std::string text = static_cast<const char*>(arg);
  FtStatus st = D().Injected("FT_OpenEx");
  if (st == 0) {
    const auto match = std::find_if(D().devices.begin(), D().devices.end(), [&](const Device& d) {
      return (flags == kFtOpenBySerialNumber ? d.serial : d.description) == text;
    });
    if (match == D().devices.end()) st = 2;
  }
  if (st == 0) *handle = D().openHandle, D().open = true;
  if (st != 0 && D().failedOpenClearsHandle) *handle = nullptr;
  return Log({"FT_OpenEx", nullptr, {flags}, text, st});
}

// The flags decide what the first argument is: a pointer to the count for the number-only form,
// otherwise the device index itself carried in the pointer value.
FtStatus QL_FTAPI ListDevices(void* a1, void* a2, uint32_t flags) {
  FtStatus st = D().Injected("FT_ListDevices");
  std::string text;
  if (flags == kFtListNumberOnly) {
    if (st == 0) *static_cast<uint32_t*>(a1) = static_cast<uint32_t>(D().devices.size());
    return Log({"FT_ListDevices", nullptr, {U(a1), flags}, "", st});
  }
  const uint64_t index = U(a1);
  if (st == 0 && index >= D().devices.size()) st = 2;
  if (st == 0) {
    const Device& d = D().devices[index];
    text = (flags & kFtOpenByDescription) ? d.description : d.serial;
    // Copies the terminator too, so "QL000001" takes 9 bytes. No length is passed in, so the
    // caller's buffer must be large enough.
    std::memcpy(a2, text.c_str(), text.size() + 1);
  }
  return Log({"FT_ListDevices", nullptr, {index, flags}, text, st});
}

// The handle is logged but not checked, and a failing close leaves the device marked open.
FtStatus QL_FTAPI Close(FtHandle h) {
  const FtStatus st = D().Injected("FT_Close");
  if (st == 0) D().open = false;
  return Log({"FT_Close", h, {}, "", st});
}

FtStatus QL_FTAPI ResetDevice(FtHandle h) {
  const FtStatus st = D().Injected("FT_ResetDevice");
  return Log({"FT_ResetDevice", h, {}, "", st});
}

// Delivers the smallest of the wanted, queued and readChunk sizes, cut further by a scripted short
// count. Wanting 10 with 6 queued and a chunk of 4 gives 4, or 3 after Short("FT_Read", 3). A
// failing read delivers nothing unless failedReadDelivers is set; then it hands over up to that
// many bytes along with the error.
FtStatus QL_FTAPI Read(FtHandle h, void* buffer, uint32_t wanted, uint32_t* got) {
  const FtStatus st = D().Injected("FT_Read");
  uint32_t n = 0;
  if (st == 0 || D().failedReadDelivers > 0) {
    n = std::min<uint64_t>({wanted, D().rx.size(), D().readChunk});
    // A short count is used up only by a successful read, so a failing one leaves it for the next.
    n = st == 0 ? D().TakeShort("FT_Read", n) : std::min(n, D().failedReadDelivers);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; ++i) out[i] = D().rx.front(), D().rx.pop_front();
  }
  *got = n;
  // Logs the read timeout in force as well, so tests can check which timeout each read ran under.
  return Log({"FT_Read", h, {wanted, n, D().readTimeout}, "", st});
}

FtStatus QL_FTAPI Write(FtHandle h, void* buffer, uint32_t count, uint32_t* sent) {
  const FtStatus st = D().Injected("FT_Write");
  uint32_t n = 0;
  if (st == 0) {
    n = D().TakeShort("FT_Write", count);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    D().writes.emplace_back(bytes, bytes + n);  // what the chip took
  }
  *sent = n;
  // Logged before the hook runs, so any driver calls the hook causes appear after this write. The
  // status is returned separately because the last log entry may by then be another call.
  Log({"FT_Write", h, {count, n}, "", st});
  if (st == 0 && D().onWrite) D().onWrite(static_cast<const uint8_t*>(buffer), n);
  return st;
}

FtStatus QL_FTAPI Purge(FtHandle h, uint32_t mask) {
  const FtStatus st = D().Injected("FT_Purge");
  // Only the receive side has a queue to empty; purging the transmit side is just logged.
  if (st == 0 && (mask & kFtPurgeRx)) D().rx.clear();
  return Log({"FT_Purge", h, {mask}, "", st});
}

FtStatus QL_FTAPI SetTimeouts(FtHandle h, uint32_t readMs, uint32_t writeMs) {
  const FtStatus st = D().Injected("FT_SetTimeouts");
  if (st == 0) D().readTimeout = readMs, D().writeTimeout = writeMs;
  return Log({"FT_SetTimeouts", h, {readMs, writeMs}, "", st});
}

FtStatus QL_FTAPI GetQueueStatus(FtHandle h, uint32_t* count) {
  const FtStatus st = D().Injected("FT_GetQueueStatus");
  uint32_t n = static_cast<uint32_t>(D().rx.size());
  // The hook gets a reference to the count, so it can change what is reported and logged without
  // touching the queue itself.
  if (D().onQueueCount) D().onQueueCount(n);
  // By default even a failing query writes the count, so tests can see whether the library wrongly
  // relies on it.
  if (st == 0 || D().failedQueueDeliversCount) *count = n;
  return Log({"FT_GetQueueStatus", h, {n}, "", st});
}

FtStatus QL_FTAPI GetStatus(FtHandle h, uint32_t* rx, uint32_t* tx, uint32_t* events) {
  const FtStatus st = D().Injected("FT_GetStatus");
  if (st == 0) *rx = static_cast<uint32_t>(D().rx.size()), *tx = D().txCount, *events = 0;
  return Log({"FT_GetStatus", h, {}, "", st});
}

void CopyText(char* to, const char* from) {
  // A null destination means the caller does not want this text.
  if (to != nullptr) std::strcpy(to, from);
}

FtStatus QL_FTAPI EeProgram(FtHandle h, FtProgramData* data) {
  const FtStatus st = D().Injected("FT_EE_Program");
  if (st == 0) {
    Driver& d = D();
    // This also copies the caller's text pointers, which may not outlive the call. The texts are
    // therefore stored separately below, and EeRead never hands the saved pointers out.
    d.identity = *data;
    CopyText(d.manufacturer, data->Manufacturer ? data->Manufacturer : "");
    CopyText(d.manufacturerId, data->ManufacturerId ? data->ManufacturerId : "");
    CopyText(d.description, data->Description ? data->Description : "");
    CopyText(d.serial, data->SerialNumber ? data->SerialNumber : "");
  }
  return Log({"FT_EE_Program", h, {}, "", st});
}

FtStatus QL_FTAPI EeRead(FtHandle h, FtProgramData* data) {
  const FtStatus st = D().Injected("FT_EE_Read");
  if (st == 0) {
    Driver& d = D();
    // Works on a copy in which the caller's own text pointers, signatures and Version replace the
    // stored ones. Assigning the stored record directly would overwrite those pointers, and the
    // texts could not reach the caller's buffers.
    FtProgramData stored = d.identity;
    stored.Manufacturer = data->Manufacturer;
    stored.ManufacturerId = data->ManufacturerId;
    stored.Description = data->Description;
    stored.SerialNumber = data->SerialNumber;
    stored.Signature1 = data->Signature1;
    stored.Signature2 = data->Signature2;
    stored.Version = data->Version;
    *data = stored;
    CopyText(data->Manufacturer, d.manufacturer);
    CopyText(data->ManufacturerId, d.manufacturerId);
    CopyText(data->Description, d.description);
    CopyText(data->SerialNumber, d.serial);
  }
  return Log({"FT_EE_Read", h, {}, "", st});
}

FtStatus QL_FTAPI GetLatencyTimer(FtHandle h, uint8_t* ms) {
  const FtStatus st = D().Injected("FT_GetLatencyTimer");
  if (st == 0) *ms = D().latency;
  return Log({"FT_GetLatencyTimer", h, {}, "", st});
}

FtStatus QL_FTAPI SetLatencyTimer(FtHandle h, uint8_t ms) {
  const FtStatus st = D().Injected("FT_SetLatencyTimer");
  if (st == 0) D().latency = ms;
  return Log({"FT_SetLatencyTimer", h, {ms}, "", st});
}

// Only logged: the mode has no effect on the pins that GetBitMode reports.
FtStatus QL_FTAPI SetBitMode(FtHandle h, uint8_t mask, uint8_t mode) {
  const FtStatus st = D().Injected("FT_SetBitMode");
  return Log({"FT_SetBitMode", h, {mask, mode}, "", st});
}

FtStatus QL_FTAPI GetBitMode(FtHandle h, uint8_t* pins) {
  const FtStatus st = D().Injected("FT_GetBitMode");
  // The hook takes precedence over the fixed value, so a test can return different pins on
  // successive reads.
  if (st == 0) *pins = D().onPins ? D().onPins() : D().pins;
  return Log({"FT_GetBitMode", h, {}, "", st});
}

FtStatus QL_FTAPI SetEventNotification(FtHandle h, uint32_t mask, void* event) {
  const FtStatus st = D().Injected("FT_SetEventNotification");
  if (st == 0) D().event = event, D().eventMask = mask;
  return Log({"FT_SetEventNotification", h, {mask}, "", st});
}

FtStatus QL_FTAPI SetUsbParameters(FtHandle h, uint32_t in, uint32_t out) {
  const FtStatus st = D().Injected("FT_SetUSBParameters");
  return Log({"FT_SetUSBParameters", h, {in, out}, "", st});
}

}  // namespace

// For n = 1 this gives 0x5A00000001 on a 64-bit host, so code that squeezes a handle into 32 bits
// loses the upper part and no longer matches. The value is never dereferenced here.
FtHandle FakeHandle(uint32_t n) {
  return reinterpret_cast<FtHandle>(static_cast<uintptr_t>(sizeof(void*) == 8 ? 0x5A00000000ull : 0x5A000000u) + n);
}

Driver& Driver::Get() {
  static Driver driver;
  return driver;
}

void Driver::Install() {
  *this = Driver{};
  openHandle = FakeHandle(1);
  seam::Usb() = UsbApi{Open,       OpenEx,    ListDevices,     Close,           ResetDevice,
               Read,       Write,     Purge,           SetTimeouts,     GetQueueStatus,
               GetStatus,  EeProgram, EeRead,          GetLatencyTimer, SetLatencyTimer,
               SetBitMode, GetBitMode, SetUsbParameters, SetEventNotification};
  seam::DeviceHandle() = nullptr;
  seam::IdMode() = 0;
  for (uint32_t& entry : seam::AdapterList()) entry = 0;
  seam::AdapterCount() = 0;
  seam::RxWriteIndex() = seam::RxReadIndex() = 0;
  seam::RxDropped() = 0;
  std::memset(seam::RxRing(), 0, sizeof seam::RxRing());
  std::memset(seam::ResponseSlot(), 0, sizeof seam::ResponseSlot());
  seam::ResponseLength() = 0;
  seam::ResponseType() = seam::ResponseSubCode() = 0;
  seam::ResponseFresh() = false;
  seam::WaitStart() = 0;
  seam::PumpStart() = seam::PumpEnd() = 0;
  seam::RxEventActive() = false;
}

void Driver::Remove(const std::string& entry) {
  ForEachEntry(seam::Usb(), [&](auto& slot, int i) {
    if (entry == kUsbEntryNames[i]) slot = nullptr;
  });
}

void Driver::Push(const std::vector<uint8_t>& bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }

std::vector<uint8_t> Payload(uint8_t type, uint8_t subCode, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> payload(2 + data.size());
  payload[0] = type;
  payload[1] = subCode;
  std::copy(data.begin(), data.end(), payload.begin() + 2);
  return payload;
}

// A payload of 300 bytes (0x012C) starts with 61 01 2C. The length field has 16 bits, so payloads
// must stay below 65536 bytes.
std::vector<uint8_t> LinkFrame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(3 + payload.size());
  frame[0] = 0x61;
  frame[1] = static_cast<uint8_t>(payload.size() >> 8);
  frame[2] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 3);
  return frame;
}

void Driver::PushFrame(const std::vector<uint8_t>& payload) { Push(LinkFrame(payload)); }

// Counts failed calls as well, since those are logged too.
int Driver::Count(const std::string& entry) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == entry; }));
}

// The pointers refer into the call log, so they are valid only until the next driver call or
// Install().
std::vector<const Call*> Driver::CallsOf(const std::string& entry) const {
  std::vector<const Call*> out;
  for (const Call& c : calls)
    if (c.name == entry) out.push_back(&c);
  return out;
}

// Joins the writes in order, for tests that care about the bytes but not how they were split into
// calls.
std::vector<uint8_t> Driver::AllWritten() const {
  std::vector<uint8_t> all;
  for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
  return all;
}

// Adds to the end of the queue: status 4 twice and then 5 once gives 4, 4, 5 and then success.
// Queuing status 0 lets that many calls pass before a later failure. The count must not be
// negative.
void Driver::Fail(const std::string& entry, FtStatus status, int times) {
  auto& queue = failures[entry];
  queue.insert(queue.end(), static_cast<size_t>(times), status);
}

void Driver::Short(const std::string& entry, uint32_t bytes) { shorts[entry].push_back(bytes); }

// Takes the front status off the queue, so it must be called exactly once per driver call.
FtStatus Driver::Injected(const std::string& entry) {
  auto it = failures.find(entry);
  if (it == failures.end() || it->second.empty()) return 0;
  const FtStatus status = it->second.front();
  it->second.erase(it->second.begin());
  return status;
}

// Each call uses up one limit even if it does not bind: wanting 3 with a limit of 4 gives 3 and
// the limit is gone. A successful read of an empty queue spends one too, so push the bytes before
// that read.
uint32_t Driver::TakeShort(const std::string& entry, uint32_t wanted) {
  auto it = shorts.find(entry);
  if (it == shorts.end() || it->second.empty()) return wanted;
  const uint32_t n = std::min(wanted, it->second.front());
  it->second.pop_front();
  return n;
}

}  // namespace fake
