// The 19 driver entry points, with the driver's names, signatures and status codes.
//
// Reads never block: a read completes with what is queued, as a read time-out that has passed
// would (status FT_OK, fewer bytes than asked). Every call lets time pass for its device first.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "model.h"
#include "program_data.h"

using FT_HANDLE = void*;
using FT_STATUS = uint32_t;

namespace qlsim {

namespace {

// FT_ListDevices tests these three in this order, so if several are set, the number-only request
// wins, then the one by index.
constexpr uint32_t kListNumberOnly = 0x80000000u, kListByIndex = 0x40000000u,
                   kListAll = 0x20000000u;
// FT_OpenEx compares its flags with these for equality, so a sum such as 3 matches no device.
// FT_ListDevices tests them as bits and falls back to the serial number when neither description
// nor location is set.
constexpr uint32_t kBySerial = 1, kByDescription = 2, kByLocation = 4;

// Gives the log and the handle table one 64-bit form of a pointer. Some arguments are numbers
// passed in a pointer's place, such as a list index or a location, and are read back the same way.
uint64_t U(const void* p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// One call being made: its log record, its device.
struct Call {
  // First member, so it is taken before any shared state is touched and released last. An entry
  // point keeps its Call as a local, which holds the lock until the return.
  Guard guard;
  qlsim_call rec;  // filled field by field: a zeroing of the whole record is slow
  Device* dev = nullptr;
  // Stays kOk for calls without a handle. For calls with one, a null `dev` means this holds the
  // error to return.
  uint32_t handleStatus = kOk;

  // N counts the terminating NUL: "FT_Read" gives 8. The name must stay terminated because
  // Injected() looks it up as a string.
  template <size_t N>
  Call(const char (&name)[N], FT_HANDLE handle, bool usesHandle) {
    static_assert(N <= sizeof rec.name);
    std::memcpy(rec.name, name, N);
    std::memset(rec.name + N, 0, sizeof rec.name - N);
    for (uint64_t& a : rec.args) a = 0;
    rec.argCount = 0;
    std::memset(rec.text, 0, sizeof rec.text);
    rec.status = 0;
    rec.readTimeout = 0;
    rec.handle = U(handle);
    // Calls that only open or list stop here with `dev` null, so no device is advanced for them.
    if (!usesHandle) return;
    State& s = S();
    const auto it = s.handles.find(U(handle));
    if (it == s.handles.end()) {
      handleStatus = kInvalidHandle;
    } else if (it->second == nullptr) {
      // A null entry is a handle that was once valid. FT_Close leaves such an entry behind, which
      // reads as invalid, while a handle in `detached` reports an I/O error instead.
      handleStatus = s.detached.count(U(handle)) ? kIoError : kInvalidHandle;
    } else {
      dev = it->second;
      // Runs before the entry point asks for an injected fault, so the device's queue moves on
      // even when the call then fails.
      Advance(*dev);
      // The driver's reader thread may signal at this very moment, taking the event's mutex
      // under the lock this call holds: a caller that holds that mutex deadlocks here.
      if (dev->event != nullptr && (dev->eventMask & 1u) != 0) TouchRxEvent(dev->event);
      // The value at the start of the call: the record of FT_SetTimeouts itself shows the old
      // time-out.
      rec.readTimeout = dev->chip.readTimeout;
    }
  }

  void Arg(uint64_t v) {
    // Arguments are logged in the order they are added, and a seventh would be dropped. A call
    // that fails early therefore has a shorter list than one that succeeds.
    if (rec.argCount < 6) rec.args[rec.argCount++] = v;
  }
  // Keeps as much of `t` as the record holds; longer texts are cut on purpose.
  void Text(const char* t) {
    size_t n = 0;
    for (; t != nullptr && n + 1 < sizeof rec.text && t[n] != '\0'; ++n) rec.text[n] = t[n];
    rec.text[n] = '\0';
  }

  // The status an injected fault forces, or 0.
  uint32_t Injected() {
    // Each call uses up part of the fault, so an entry point must ask exactly once. With skip 2
    // and times 1, the first two calls pass, the third gets the status and the fourth passes
    // again. A count below zero is not lowered and so does not run out.
    auto& faults = S().faults;
    if (faults.empty()) return kOk;
    const auto it = faults.find(std::string_view(rec.name));
    if (it == faults.end() || it->second.times == 0) return kOk;
    if (it->second.skip > 0) {
      --it->second.skip;
      return kOk;
    }
    if (it->second.times > 0) --it->second.times;
    return it->second.status;
  }

  // Each exit of an entry point goes through here, so that every call leaves one record with its
  // final status. Arguments and text must be added before it, because the record is copied.
  FT_STATUS Done(uint32_t status) {
    rec.status = status;
    S().log.Next() = rec;
    return status;
  }
  // The host has seen the queue empty: a full-speed sender may refill it.
  void SawEmpty() {
    // Only sets a flag: RunSender refills the queue at a later Advance, so the present call still
    // reports the queue as empty. Without the flag, a sender with period 0 sends nothing more.
    if (dev != nullptr) dev->firmware.sender.drained = true;
  }
};

// Cuts a transfer to the byte count set for this entry point and never lengthens it. With a limit
// of 3, a transfer of 10 becomes 3 and one of 2 stays 2, but both use up one of the limit's times.
uint32_t ShortLimit(const char* entry, uint32_t n) {
  auto& shorts = S().shorts;
  if (shorts.empty()) return n;
  const auto it = shorts.find(std::string_view(entry));
  if (it == shorts.end() || it->second.times == 0) return n;
  if (it->second.times > 0) --it->second.times;
  return std::min(n, it->second.bytes);
}

FT_HANDLE NewHandle(Device& d) {
  State& s = S();
  // A handle is a tagged number, not the address of a Device. In a 64-bit build the tag lies above
  // the low 32 bits, so a handle cut to 32 bits no longer matches its entry.
  const uint64_t tag = sizeof(void*) == 8 ? 0x5100000000ull : 0x51000000ull;
  // The number moves on with each open, so a closed handle stays invalid even after the same
  // device is opened again.
  const uint64_t h = tag + s.nextHandle++;
  s.handles[h] = &d;
  d.open = true;
  d.handle = h;
  // Puts the chip settings back to their defaults and, if a bootloader handshake was completed
  // before, starts the bootloader. Bytes already in `rx` are left there.
  OnOpen(d);
  return reinterpret_cast<FT_HANDLE>(static_cast<uintptr_t>(h));
}

// The caller's handle is written on success only, and its pointer must already have been checked
// for null.
uint32_t OpenDevice(Device* d, FT_HANDLE* handle) {
  if (d == nullptr) return kDeviceNotFound;
  if (d->open) return kDeviceNotOpened;  // exclusive access
  *handle = NewHandle(*d);
  return kOk;
}

// The pointer leads into the device's identity, which FT_EE_Program can overwrite, so callers copy
// the text while they hold the lock.
const char* ListText(const Device& d, uint32_t flags) {
  return (flags & kByDescription) ? d.identity.description : d.identity.serial;
}

// Derived from the position in the device list: index 2 gives 0x1002. FT_OpenEx compares against
// the same value.
uint32_t LocationId(size_t index) {
  return static_cast<uint32_t>(0x1000 + index);
}

// The size includes the terminating NUL, so a field of 16 takes at most 15 characters. A null text
// counts as empty and fits.
bool Fits(const char* text, size_t size) {
  return text == nullptr || std::strlen(text) < size;
}

// A null target skips that text, so a caller can leave out the ones it does not want.
void CopyOut(char* to, const char* from) {
  if (to != nullptr) std::strcpy(to, from);
}

size_t TextLength(const char* text) {
  return text == nullptr ? 0 : std::strlen(text);
}

// The driver's limit for the manufacturer and description texts together.
constexpr size_t kManufacturerAndDescriptionMax = 40;

}  // namespace

}  // namespace qlsim

using namespace qlsim;

extern "C" {

QLSIM_API FT_STATUS QLSIM_FTAPI FT_Open(int index, FT_HANDLE* handle) {
  Call c("FT_Open", nullptr, false);
  // Sign-extended, so an index of -1 is logged as 64 one bits.
  c.Arg(static_cast<uint64_t>(static_cast<int64_t>(index)));
  // An injected status comes before the parameter checks, here and in the other entry points, so
  // it also hides a null argument.
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (handle == nullptr) return c.Done(kInvalidParameter);
  return c.Done(OpenDevice(DeviceAt(index), handle));
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
  Call c("FT_OpenEx", nullptr, false);
  c.Arg(flags);
  // The flags decide whether `arg` is a text to read or a location number that must not be
  // dereferenced. That is why a null `arg` is refused for texts only.
  const bool byText = (flags & (kBySerial | kByDescription)) != 0;
  if (byText) {
    c.Text(static_cast<const char*>(arg));
  } else {
    c.Arg(U(arg));
  }
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (handle == nullptr || (byText && arg == nullptr)) return c.Done(kInvalidParameter);
  const auto& devices = S().devices;
  Device* found = nullptr;
  bool busy = false;
  for (size_t i = 0; i < devices.size(); ++i) {
    Device& d = *devices[i];
    bool match = false;
    if (flags == kBySerial) match = std::strcmp(d.identity.serial, static_cast<char*>(arg)) == 0;
    if (flags == kByDescription)
      match = std::strcmp(d.identity.description, static_cast<char*>(arg)) == 0;
    if (flags == kByLocation) match = U(arg) == LocationId(i);
    if (!match) continue;
    // An open device does not end the search: if two share a description and the first is open,
    // the second is opened. The busy status is returned only when every match is open.
    if (d.open) {
      busy = true;
      continue;
    }
    found = &d;
    break;
  }
  if (found == nullptr) return c.Done(busy ? kDeviceNotOpened : kDeviceNotFound);
  return c.Done(OpenDevice(found, handle));
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_ListDevices(void* arg1, void* arg2, uint32_t flags) {
  Call c("FT_ListDevices", nullptr, false);
  c.Arg(U(arg1));
  c.Arg(flags);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  const auto& devices = S().devices;
  // Counts open devices as well as free ones, as do the other listing modes.
  if (flags & kListNumberOnly) {
    if (arg1 == nullptr) return c.Done(kInvalidParameter);
    *static_cast<uint32_t*>(arg1) = static_cast<uint32_t>(devices.size());
    return c.Done(kOk);
  }
  if (flags & kListByIndex) {
    // The index is the pointer value itself. A negative one becomes a huge unsigned number and is
    // answered with kDeviceNotFound.
    const uint64_t index = U(arg1);
    if (index >= devices.size()) return c.Done(kDeviceNotFound);
    if (arg2 == nullptr) return c.Done(kInvalidParameter);
    if (flags & kByLocation) {
      *static_cast<uint32_t*>(arg2) = LocationId(static_cast<size_t>(index));
      return c.Done(kOk);
    }
    const char* text = ListText(*devices[static_cast<size_t>(index)], flags);
    std::strcpy(static_cast<char*>(arg2), text);
    c.Text(text);
    return c.Done(kOk);
  }
  if (flags & kListAll) {
    // `arg1` is an array of numbers for locations and an array of text pointers otherwise. It
    // needs one element per device, since the count is written only after the elements.
    if (arg1 == nullptr || arg2 == nullptr) return c.Done(kInvalidParameter);
    for (size_t i = 0; i < devices.size(); ++i) {
      if (flags & kByLocation) {
        static_cast<uint32_t*>(arg1)[i] = LocationId(i);
      } else {
        char* to = static_cast<char**>(arg1)[i];
        if (to != nullptr) std::strcpy(to, ListText(*devices[i], flags));
      }
    }
    *static_cast<uint32_t*>(arg2) = static_cast<uint32_t>(devices.size());
    return c.Done(kOk);
  }
  return c.Done(kInvalidParameter);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_Close(FT_HANDLE handle) {
  Call c("FT_Close", handle, true);
  // An injected failure leaves the handle open and usable.
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  // The handshake state is deliberately untouched: a pending bootloader entry must outlive the
  // close, because the next open acts on it.
  c.dev->open = false;
  c.dev->handle = 0;
  c.dev->event = nullptr;  // the registration ends with the handle
  c.dev->eventMask = 0;
  // The key stays in the table with no device, so later calls with this handle find no device.
  S().handles[U(handle)] = nullptr;
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_ResetDevice(FT_HANDLE handle) {
  Call c("FT_ResetDevice", handle, true);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  // The chip's reset empties its buffers; the microcontroller behind it keeps running.
  ++c.dev->resets;
  // Half-received host frames, chip settings and delayed answers stay, so an answer can still
  // arrive after the reset.
  c.dev->rx.clear();
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_Read(FT_HANDLE handle, void* buffer, uint32_t wanted,
                                        uint32_t* got) {
  Call c("FT_Read", handle, true);
  c.Arg(wanted);
  uint32_t n = 0;
  uint32_t st = c.Injected();
  // Lets a read fail and still hand over bytes, up to this many. At 0, a failed read takes nothing
  // from the queue.
  const uint32_t failedDelivers = st == kOk ? 0 : S().failedReadDelivers;
  if (st == kOk || failedDelivers > 0) {
    if (c.dev == nullptr) {
      if (st == kOk) st = c.handleStatus;
    } else if (got == nullptr || (buffer == nullptr && wanted > 0)) {
      if (st == kOk) st = kInvalidParameter;
    } else {
      Device& d = *c.dev;
      n = static_cast<uint32_t>(std::min<size_t>(wanted, d.rx.size()));
      // A chunk of 0 means no limit. With 10 wanted, 8 queued and a chunk of 5, n is 5; a
      // short-read limit of 3 then makes it 3.
      if (d.readChunk != 0) n = std::min(n, d.readChunk);
      // The short-read limit is used up only by reads that succeed; an injected failure has its
      // own limit.
      n = st == kOk ? ShortLimit("FT_Read", n) : std::min(n, failedDelivers);
      auto* out = static_cast<uint8_t*>(buffer);
      std::copy(d.rx.begin(), d.rx.begin() + n, out);
      d.rx.erase(d.rx.begin(), d.rx.begin() + n);
      // A read that gets exactly what it asked for has not yet seen the queue empty, even if it
      // took the last byte. Only a shortfall on an emptied queue lets the sender refill it.
      if (n < wanted && d.rx.empty()) c.SawEmpty();
    }
  }
  // Written on failure too, so the caller sees 0 or the bytes that came with the error.
  if (got != nullptr) *got = n;
  c.Arg(n);
  return c.Done(st);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_Write(FT_HANDLE handle, void* buffer, uint32_t count,
                                         uint32_t* sent) {
  Call c("FT_Write", handle, true);
  c.Arg(count);
  uint32_t n = 0;
  uint32_t st = c.Injected();
  if (st == kOk) {
    if (c.dev == nullptr) {
      st = c.handleStatus;
    } else if (sent == nullptr || (buffer == nullptr && count > 0)) {
      st = kInvalidParameter;
    } else {
      Device& d = *c.dev;
      n = ShortLimit("FT_Write", count);
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      // Keeps one entry per write, including empty ones, with only the bytes accepted after the
      // short-write limit. The history stops growing at 1000000 entries.
      if (d.writes.size() < 1000000) d.writes.emplace_back(bytes, bytes + n);
      if (d.chip.bitMode != 0) {
        // In bit mode the bytes drive the output pins instead of reaching the microcontroller.
        if (n > 0) d.chip.outputs = bytes[n - 1];
        // The handshake counts separate one-byte writes. Two 0x54 bytes in a single write do not
        // count as its two entry writes and reset the count instead.
        if (n == 1) HandshakeWrite(d, bytes[0]);
        if (n > 1) d.handshake.entryWrites = 0;
      } else {
        // Complete frames are handled inside this call, so a normal answer is already in `rx` when
        // FT_Write returns.
        TakeHostBytes(d, bytes, n);
      }
    }
  }
  if (sent != nullptr) *sent = n;
  c.Arg(n);
  return c.Done(st);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_Purge(FT_HANDLE handle, uint32_t mask) {
  Call c("FT_Purge", handle, true);
  c.Arg(mask);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  // Bit 0 empties the receive queue and bit 1 is merely counted, since no written bytes wait to be
  // sent. A mask of 3 does both.
  if (mask & 1) c.dev->rx.clear(), ++c.dev->purgeRx;
  if (mask & 2) ++c.dev->purgeTx;
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_SetTimeouts(FT_HANDLE handle, uint32_t readMs,
                                               uint32_t writeMs) {
  Call c("FT_SetTimeouts", handle, true);
  c.Arg(readMs);
  c.Arg(writeMs);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  c.dev->chip.readTimeout = readMs;
  c.dev->chip.writeTimeout = writeMs;
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_GetQueueStatus(FT_HANDLE handle, uint32_t* count) {
  Call c("FT_GetQueueStatus", handle, true);
  const uint32_t st = c.Injected();
  // An injected failure does not return at once here, because the query may still have to report a
  // count. Its status takes precedence over the handle and parameter errors.
  if (c.dev == nullptr) return c.Done(st != kOk ? st : c.handleStatus);
  if (count == nullptr) return c.Done(st != kOk ? st : kInvalidParameter);
  const uint32_t queued = static_cast<uint32_t>(c.dev->rx.size());
  // A failing query writes no count, unless the switch says it still reports one.
  if (st == kOk || S().failedQueryWritesCount) *count = queued;
  // Even a failing query counts as having seen the queue empty, and the count is logged whether or
  // not the caller received it.
  if (queued == 0) c.SawEmpty();
  c.Arg(queued);
  return c.Done(st);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_SetEventNotification(FT_HANDLE handle, uint32_t mask,
                                                        void* event) {
  Call c("FT_SetEventNotification", handle, true);
  c.Arg(mask);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  if (mask != 0 && event == nullptr) return c.Done(kInvalidParameter);
  // A mask of 0 ends the registration, whatever event is passed, so a non-null event implies a
  // non-zero mask.
  c.dev->event = mask != 0 ? event : nullptr;
  c.dev->eventMask = mask;
  // Lets the next queued bytes mark the new event as due. This call marks nothing due for bytes
  // already in the queue.
  c.dev->eventDue = false;
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_GetStatus(FT_HANDLE handle, uint32_t* rx, uint32_t* tx,
                                             uint32_t* events) {
  Call c("FT_GetStatus", handle, true);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  if (rx == nullptr || tx == nullptr || events == nullptr) return c.Done(kInvalidParameter);
  *rx = static_cast<uint32_t>(c.dev->rx.size());
  *tx = 0;  // writes leave at once
  *events = *rx > 0 ? 1u : 0u;
  if (*rx == 0) c.SawEmpty();
  c.Arg(*rx), c.Arg(*tx), c.Arg(*events);
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_EE_Program(FT_HANDLE handle, ProgramData* data) {
  Call c("FT_EE_Program", handle, true);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  // The version must be checked before it serves as an index into kVersionEnd, which gives the
  // length of the caller's record.
  if (data == nullptr || data->signature1 != 0 || data->signature2 != 0xFFFFFFFFu ||
      data->version > kLatestVersion)
    return c.Done(kInvalidParameter);
  c.Arg(data->version);
  qlsim_identity& id = c.dev->identity;
  // Texts that do not fit the chip's fields are refused before anything is programmed; the
  // serial number must fit the 16-byte listing field.
  if (!Fits(data->manufacturer, sizeof id.manufacturer) ||
      !Fits(data->manufacturerId, sizeof id.manufacturerId) || !Fits(data->description, 64) ||
      !Fits(data->serialNumber, 16) ||
      TextLength(data->manufacturer) + TextLength(data->description) >
          kManufacturerAndDescriptionMax)
    return c.Done(kInvalidParameter);
  // Changes are made on a copy, which starts from the current identity so that fields not set
  // below keep their values.
  qlsim_identity next = id;
  next.vendorId = data->vendorId;
  next.productId = data->productId;
  std::snprintf(next.manufacturer, sizeof next.manufacturer, "%s",
                data->manufacturer ? data->manufacturer : "");
  std::snprintf(next.manufacturerId, sizeof next.manufacturerId, "%s",
                data->manufacturerId ? data->manufacturerId : "");
  std::snprintf(next.description, sizeof next.description, "%s",
                data->description ? data->description : "");
  // Needs the manufacturer ID filled in above. At most 8 characters and 6 digits make 14, which
  // fits 16 bytes with the NUL: ID "AB" and number 7 give "AB000007". The number wraps to 0 after
  // 999999.
  if (data->serialNumber == nullptr || data->serialNumber[0] == '\0') {
    // As the driver does: a serial number made from the manufacturer ID and a running number.
    std::snprintf(next.serial, 16, "%.8s%06u", next.manufacturerId,
                  ++S().generatedSerials % 1000000u);
  } else {
    std::snprintf(next.serial, sizeof next.serial, "%s", data->serialNumber);
  }
  next.maxPower = data->maxPower;
  next.pnp = static_cast<uint8_t>(data->pnp);
  next.selfPowered = static_cast<uint8_t>(data->selfPowered);
  next.remoteWakeup = static_cast<uint8_t>(data->remoteWakeup);
  // From here on, listing and opening by text use the new identity, without the device being
  // reopened.
  id = next;
  // The chip blocks the record's Version holds are programmed as given; the record carries no
  // later block, and those fields are programmed to 0.
  const size_t given = kVersionEnd[data->version] - kBlocksAt;
  auto& blocks = c.dev->identityBlocks;
  std::memcpy(blocks.data(), reinterpret_cast<const uint8_t*>(data) + kBlocksAt, given);
  std::fill(blocks.begin() + static_cast<std::ptrdiff_t>(given), blocks.end(), uint8_t{0});
  c.Text(id.description);
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_EE_Read(FT_HANDLE handle, ProgramData* data) {
  Call c("FT_EE_Read", handle, true);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  // The signatures and the version are inputs here too: the caller sets them before the call, and
  // the version decides how much is written back.
  if (data == nullptr || data->signature1 != 0 || data->signature2 != 0xFFFFFFFFu ||
      data->version > kLatestVersion)
    return c.Done(kInvalidParameter);
  c.Arg(data->version);
  const qlsim_identity& id = c.dev->identity;
  data->vendorId = id.vendorId;
  data->productId = id.productId;
  // The driver fills the caller's buffers without a size check.
  CopyOut(data->manufacturer, id.manufacturer);
  CopyOut(data->manufacturerId, id.manufacturerId);
  CopyOut(data->description, id.description);
  CopyOut(data->serialNumber, id.serial);
  data->maxPower = id.maxPower;
  data->pnp = id.pnp;
  data->selfPowered = id.selfPowered;
  data->remoteWakeup = id.remoteWakeup;
  // The chip blocks up to the record's Version; nothing behind them is touched (a caller built
  // for an older Version passes a shorter record).
  std::memcpy(reinterpret_cast<uint8_t*>(data) + kBlocksAt, c.dev->identityBlocks.data(),
              kVersionEnd[data->version] - kBlocksAt);
  c.Text(id.description);
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_GetLatencyTimer(FT_HANDLE handle, uint8_t* ms) {
  Call c("FT_GetLatencyTimer", handle, true);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  if (ms == nullptr) return c.Done(kInvalidParameter);
  *ms = c.dev->chip.latency;
  c.Arg(*ms);
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
  Call c("FT_SetLatencyTimer", handle, true);
  c.Arg(ms);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  // Only kept for FT_GetLatencyTimer to return; the next open restores the default.
  c.dev->chip.latency = ms;
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_SetBitMode(FT_HANDLE handle, uint8_t mask, uint8_t mode) {
  Call c("FT_SetBitMode", handle, true);
  c.Arg(mask);
  c.Arg(mode);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  c.dev->chip.bitMask = mask;
  c.dev->chip.bitMode = mode;
  // Entry to the bootloader runs across several calls: mask 0x7F with mode 0xFF, 0x54 written
  // twice, bit 7 low, 0x2B written, bit 7 high, then mode 0. This last step marks the entry as
  // pending, and the next open starts the bootloader.
  HandshakeMode(*c.dev, mask, mode);
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_GetBitMode(FT_HANDLE handle, uint8_t* pins) {
  Call c("FT_GetBitMode", handle, true);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  if (pins == nullptr) return c.Done(kInvalidParameter);
  Device& d = *c.dev;
  // Output pins read back what was written; inputs idle high, bit 7 as the microcontroller
  // drives it during the bootloader handshake.
  const uint8_t mask = d.chip.bitMode != 0 ? d.chip.bitMask : 0;
  // With mask 0x7F and 0x54 written, this gives 0x54, and a high bit 7 makes it 0xD4. Outside bit
  // mode the mask is 0, so the low seven bits read 0x7F.
  uint8_t value = static_cast<uint8_t>((d.chip.outputs & mask) | (0x7F & ~mask));
  if (PinHigh(d)) value |= 0x80;
  *pins = value;
  c.Arg(value);
  return c.Done(kOk);
}

QLSIM_API FT_STATUS QLSIM_FTAPI FT_SetUSBParameters(FT_HANDLE handle, uint32_t in, uint32_t out) {
  Call c("FT_SetUSBParameters", handle, true);
  c.Arg(in);
  c.Arg(out);
  if (const uint32_t st = c.Injected()) return c.Done(st);
  if (c.dev == nullptr) return c.Done(c.handleStatus);
  // Multiples of 64 from 64 to 65536: 128 passes and 100 does not. Both sizes are checked before
  // either is stored, so a refused call changes nothing and keeps the queue.
  auto valid = [](uint32_t size) { return size >= 64 && size <= 65536 && size % 64 == 0; };
  if (!valid(in) || !valid(out)) return c.Done(kInvalidParameter);
  c.dev->chip.usbIn = in;
  c.dev->chip.usbOut = out;
  c.dev->rx.clear();  // the driver's buffers are rebuilt: what they held is lost
  return c.Done(kOk);
}

}  // extern "C"
