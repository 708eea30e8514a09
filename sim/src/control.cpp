// The control API (qlsim.h): set-up and observation of the simulated devices.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "model.h"

using namespace qlsim;

namespace {

// Copies up to cap bytes of `bytes`; returns the full length.
template <typename Bytes>
uint32_t CopyBytes(const Bytes& bytes, uint8_t* out, uint32_t cap) {
  // A null `out` asks for the length alone. Otherwise the smaller of the two sizes is copied: 10
  // bytes with a cap of 4 store 4 and still return 10, so a result above cap tells the caller that
  // its copy was cut short.
  if (out != nullptr) {
    const size_t n = std::min<size_t>(cap, bytes.size());
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(n), out);
  }
  return static_cast<uint32_t>(bytes.size());
}

// A null `from` leaves the old text in place, which lets a caller change one text of a pair. A
// longer text is cut to size - 1 characters, and the terminator is written in every other case.
void SetText(char* to, size_t size, const char* from) {
  if (from != nullptr) std::snprintf(to, size, "%s", from);
}

}  // namespace

extern "C" {

// ---- devices ----------------------------------------------------------------------------

void qlsim_reset(void) {
  // The guard comes before any look at the state here and in the other calls, because the clock
  // thread walks and changes the same devices from its own thread.
  const Guard guard;
  ResetState();
}

int qlsim_attach(const char* serial, const char* description) {
  const Guard guard;
  // At most 64 devices exist at once, so the indexes handed out run from 0 to 63. Attaching one
  // more is refused with -1 and changes nothing.
  if (S().devices.size() >= 64) return -1;
  Attach(serial, description);
  return static_cast<int>(S().devices.size() - 1);
}

// An index is a place in the device list, not a lasting name. With devices 0, 1 and 2, detaching 1
// turns the old 2 into 1, so callers must renumber what they hold. Open handles to the device stay
// in the handle table, but with no device behind them and marked as detached.
int qlsim_detach(int dev) {
  const Guard guard;
  if (DeviceAt(dev) == nullptr) return -1;
  Unplug(static_cast<size_t>(dev));
  return 0;
}

int qlsim_unplug_after(int dev, uint32_t ms) {
  const Guard guard;
  // The pointer holds only while the guard is held: once it is released, the clock thread may
  // unplug the device and erase it.
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  const uint64_t at = NowMs() + ms;
  d->unplugAt = at == 0 ? 1 : at;  // 0 would mean no unplug planned
  // The clock thread does the unplugging, in its first pass at or after the planned time. It may
  // be asleep until something later, or with no end set, so it has to be woken to work out its
  // wait again.
  WakeClock();
  return 0;
}

void qlsim_failed_query_count(int writes) {
  const Guard guard;
  S().failedQueryWritesCount = writes != 0;
}

void qlsim_failed_read_delivers(uint32_t bytes) {
  const Guard guard;
  S().failedReadDelivers = bytes;
}

int qlsim_event_registered(int dev) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  // The mask counts only while an event is registered. A result of 0 therefore means either no
  // event or an event with an empty mask, and -1 means no such device.
  return d->event != nullptr ? static_cast<int>(d->eventMask) : 0;
}

int qlsim_device_count(void) {
  const Guard guard;
  return static_cast<int>(S().devices.size());
}

int qlsim_set_texts(int dev, const char* serial, const char* description) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  SetText(d->identity.serial, sizeof d->identity.serial, serial);
  SetText(d->identity.description, sizeof d->identity.description, description);
  return 0;
}

// ---- receive side -----------------------------------------------------------------------

int qlsim_push_rx(int dev, const uint8_t* bytes, uint32_t n) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || (bytes == nullptr && n > 0)) return -1;
  // The bytes join the receive queue exactly as given, with no link framing, so broken or partial
  // frames can be fed in. A null pointer is accepted together with n = 0, which adds nothing.
  d->rx.insert(d->rx.end(), bytes, bytes + n);
  return 0;
}

int qlsim_push_frame(int dev, const uint8_t* payload, uint16_t n) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || (payload == nullptr && n > 0)) return -1;
  // Unlike qlsim_push_rx, this takes a bare payload: LinkFrame wraps it, and the result goes
  // through QueueBytes rather than straight into the queue.
  QueueBytes(*d, LinkFrame(payload, n));
  return 0;
}

void qlsim_set_read_chunk(int dev, uint32_t maxBytes) {
  const Guard guard;
  if (Device* d = DeviceAt(dev)) d->readChunk = maxBytes;
}

uint32_t qlsim_rx_pending(int dev) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return 0;
  // What has fallen due is brought in first, so the count does not depend on whether the clock
  // thread has already made its pass.
  Advance(*d);
  return static_cast<uint32_t>(d->rx.size());
}

// ---- written bytes ----------------------------------------------------------------------

uint32_t qlsim_write_count(int dev) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  return d ? static_cast<uint32_t>(d->writes.size()) : 0;
}

uint32_t qlsim_write_get(int dev, uint32_t k, uint8_t* out, uint32_t cap) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  // Writes are numbered from 0. A result of 0 stands for a missing device, a missing write or an
  // empty write; qlsim_write_count tells them apart.
  if (d == nullptr || k >= d->writes.size()) return 0;
  return CopyBytes(d->writes[k], out, cap);
}

uint32_t qlsim_written(int dev, uint8_t* out, uint32_t cap) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return 0;
  // The writes are joined before the cap is applied, so their boundaries are lost. Writes of 3 and
  // 5 bytes with a cap of 6 give the first whole, 3 bytes of the second, and a result of 8.
  std::vector<uint8_t> all;
  for (const auto& w : d->writes) all.insert(all.end(), w.begin(), w.end());
  return CopyBytes(all, out, cap);
}

void qlsim_clear_writes(int dev) {
  const Guard guard;
  if (Device* d = DeviceAt(dev)) d->writes.clear();
}

// ---- faults -----------------------------------------------------------------------------

void qlsim_fail(const char* entry, uint32_t status, int times) {
  const Guard guard;
  if (entry == nullptr) return;
  if (times == 0) {
    S().faults.erase(entry);
  } else {
    // There is one fault for each entry name, and a new one replaces the old outright, including
    // any skip count left by qlsim_fail_later.
    S().faults[entry] = {status, times};
  }
}

void qlsim_fail_later(const char* entry, uint32_t skip, uint32_t status, int times) {
  const Guard guard;
  if (entry == nullptr) return;
  if (times == 0) {
    S().faults.erase(entry);
  } else {
    // Shares the table with qlsim_fail, so whichever of the two was called last for a name
    // decides, and times = 0 in either one removes the fault.
    S().faults[entry] = {status, times, skip};
  }
}

void qlsim_short(const char* entry, uint32_t bytes, int times) {
  const Guard guard;
  if (entry == nullptr) return;
  if (times == 0) {
    S().shorts.erase(entry);
  } else {
    // Short counts have a table of their own: an entry can carry a fault and a short count
    // together, and removing one leaves the other.
    S().shorts[entry] = {bytes, times};
  }
}

void qlsim_clear_faults(void) {
  const Guard guard;
  S().faults.clear();
  S().shorts.clear();
}

// ---- call log ---------------------------------------------------------------------------

uint32_t qlsim_call_count(const char* entry) {
  const Guard guard;
  const CallLog& log = S().log;
  // A null name counts everything the log now holds. Calls it has dropped are reported by
  // qlsim_call_dropped instead.
  if (entry == nullptr) return static_cast<uint32_t>(log.Size());
  uint32_t n = 0;
  for (size_t k = 0; k < log.Size(); ++k) n += std::strcmp(log.At(k).name, entry) == 0 ? 1 : 0;
  return n;
}

int qlsim_call_get(uint32_t k, qlsim_call* out) {
  const Guard guard;
  const CallLog& log = S().log;
  if (out == nullptr || k >= log.Size()) return -1;
  *out = log.At(k);
  return 0;
}

uint32_t qlsim_call_dropped(void) {
  const Guard guard;
  return static_cast<uint32_t>(S().log.Dropped());
}

void qlsim_clear_log(void) {
  const Guard guard;
  S().log.Clear();
}

// ---- chip state and identity ------------------------------------------------------------

int qlsim_chip_get(int dev, qlsim_chip* out) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || out == nullptr) return -1;
  const Chip& c = d->chip;
  // The mask applies only in a bit mode. With mode 0 it becomes 0, so no output value shows in the
  // pins and the low seven all read as 1.
  const uint8_t mask = c.bitMode != 0 ? c.bitMask : 0;
  // Masked pins show the output value and the other low pins read high. Outputs 0x05 with mask
  // 0x0F give 0x05 | 0x70 = 0x75. Bit 7 is left out of the constant because PinHigh can raise it
  // separately, which would make this 0xF5.
  uint8_t pins = static_cast<uint8_t>((c.outputs & mask) | (0x7F & ~mask));
  if (PinHigh(*d)) pins |= 0x80;
  *out = {d->open ? 1 : 0, c.latency, c.bitMask, c.bitMode, pins,       c.readTimeout,
          c.writeTimeout,  c.usbIn,   c.usbOut,  d->resets, d->purgeRx, d->purgeTx};
  return 0;
}

int qlsim_identity_get(int dev, qlsim_identity* out) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || out == nullptr) return -1;
  *out = d->identity;
  return 0;
}

int qlsim_identity_set(int dev, const qlsim_identity* in) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || in == nullptr) return -1;
  d->identity = *in;
  // Keep every text terminated within its field.
  d->identity.manufacturer[sizeof d->identity.manufacturer - 1] = '\0';
  d->identity.manufacturerId[sizeof d->identity.manufacturerId - 1] = '\0';
  d->identity.description[sizeof d->identity.description - 1] = '\0';
  d->identity.serial[sizeof d->identity.serial - 1] = '\0';
  return 0;
}

int qlsim_identity_blocks_get(int dev, uint8_t* out, uint32_t n) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  // A smaller n copies only the front of the blocks, and a larger one stops at kBlockBytes. The
  // full size is returned either way, so a null `out` serves to ask for it.
  if (out != nullptr) std::memcpy(out, d->identityBlocks.data(), std::min<size_t>(n, kBlockBytes));
  return static_cast<int>(kBlockBytes);
}

int qlsim_identity_blocks_set(int dev, const uint8_t* in, uint32_t n) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  // Setting is all or nothing: a length other than kBlockBytes is refused, so the blocks never end
  // up half replaced.
  if (d == nullptr || in == nullptr || n != kBlockBytes) return -1;
  std::memcpy(d->identityBlocks.data(), in, kBlockBytes);
  return 0;
}

// ---- firmware: CAN ----------------------------------------------------------------------

void qlsim_loopback(int dev, int on) {
  const Guard guard;
  if (Device* d = DeviceAt(dev)) d->firmware.loopback = on != 0;
}

int qlsim_ecu(int dev, int on, uint8_t blockSize, uint8_t stmin, uint32_t slowMs) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  Ecu& e = d->firmware.ecu;
  e.active = on != 0;
  e.blockSize = blockSize;
  e.stmin = stmin;
  e.slowMs = slowMs;
  EcuReset(e);
  return 0;
}

int qlsim_ecu_session(int dev) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  return d == nullptr ? -1 : d->firmware.ecu.session;
}

int64_t qlsim_ecu_count(int dev, int what) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  return what == QLSIM_ECU_TESTER_PRESENTS ? d->firmware.ecu.testerPresents
                                           : d->firmware.ecu.requests;
}

int qlsim_inject_can(int dev, uint32_t id, uint8_t dlc, const uint8_t data[8], uint32_t stamp) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  QueueBytes(*d, CanFrame(id, dlc, data, stamp, 0));
  return 0;
}

int qlsim_sender(int dev, uint32_t id, uint8_t dlc, const uint8_t data[8], uint32_t periodMs,
                 uint32_t count) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  SenderNode node;
  node.id = id;
  node.dlc = dlc;
  // Eight bytes are read whatever dlc says, so the caller's array must be that long even for a
  // shorter frame. With a null pointer the node keeps its initial data.
  if (data != nullptr) std::memcpy(node.data, data, 8);
  node.periodMs = periodMs;
  node.count = count;
  StartSender(*d, node);
  return 0;
}

void qlsim_sender_stop(int dev) {
  const Guard guard;
  // Only the flag is cleared; the other sender settings stay as they were.
  if (Device* d = DeviceAt(dev)) d->firmware.sender.active = false;
}

uint32_t qlsim_can_sent(int dev) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  return d ? d->firmware.canSent : 0;
}

int qlsim_fw_setup(int dev, uint32_t* setupValue, uint8_t* idMode) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  // Until a setup has been seen the result is 0 and both outputs are left untouched, so callers
  // must test the result before using them. A missing device looks the same.
  if (d == nullptr || !d->firmware.setupSeen) return 0;
  if (setupValue != nullptr) *setupValue = d->firmware.setupValue;
  if (idMode != nullptr) *idMode = d->firmware.idMode;
  return 1;
}

// ---- firmware: service answers ----------------------------------------------------------

void qlsim_answer_next(int dev, int mode, uint32_t param) {
  const Guard guard;
  if (Device* d = DeviceAt(dev)) d->firmware.answerMode = mode, d->firmware.answerParam = param;
}

int qlsim_send_response(int dev, uint8_t subCode, const uint8_t* data, uint16_t n) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  // Two leading bytes are added below, so the limit of 1022 keeps the whole payload within 1024
  // bytes.
  if (d == nullptr || (data == nullptr && n > 0) || n > 1022) return -1;
  std::vector<uint8_t> payload{0x33, subCode};
  if (n > 0) payload.insert(payload.end(), data, data + n);
  QueueBytes(*d, LinkFrame(payload.data(), payload.size()));
  return 0;
}

int qlsim_send_report(int dev, const uint8_t* data, uint16_t n) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || (data == nullptr && n > 0) || n > 1022) return -1;
  // Built as in qlsim_send_response, but with both leading bytes fixed, so the caller supplies
  // only what follows them.
  std::vector<uint8_t> payload{0x41, 0x00};
  if (n > 0) payload.insert(payload.end(), data, data + n);
  QueueBytes(*d, LinkFrame(payload.data(), payload.size()));
  return 0;
}

int qlsim_reporter(int dev, const uint8_t* data, uint16_t n, uint32_t periodMs) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || (data == nullptr && n > 0) || n > 1022) return -1;
  Reporter& r = d->firmware.reporter;
  // A period of 0 switches the reporter off, though its data and period are still replaced.
  r.active = periodMs != 0;
  r.data.assign(data, data + n);
  r.periodMs = periodMs;
  // The first report is due a full period from now, not at once. Calling again starts the period
  // afresh: set at 1000 with 100 ms it is due at 1100, and set again at 1050 it moves to 1150.
  r.nextAt = NowMs() + periodMs;
  // The clock thread may be waiting for a later moment than this report, so it must look again.
  WakeClock();
  return 0;
}

// ---- firmware state ---------------------------------------------------------------------

int qlsim_cfg_get(int dev, uint16_t words[4]) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || words == nullptr) return -1;
  std::copy(d->firmware.cfg, d->firmware.cfg + 4, words);
  return 0;
}

int qlsim_cfg_set(int dev, const uint16_t words[4]) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || words == nullptr) return -1;
  std::copy(words, words + 4, d->firmware.cfg);
  return 0;
}

uint32_t qlsim_stream_get(int dev, int saved, uint8_t* out, uint32_t cap) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return 0;
  return CopyBytes(saved ? d->firmware.savedStream : d->firmware.stream, out, cap);
}

int qlsim_power_cycle(int dev) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  PowerCycle(*d);
  return 0;
}

uint32_t qlsim_buffer_get(int dev, uint8_t selector, uint8_t* out, uint32_t cap) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return 0;
  // Looked up with find, since indexing the map would create an empty buffer just by reading. An
  // unknown selector and an empty buffer both give 0.
  const auto it = d->firmware.buffers.find(selector);
  if (it == d->firmware.buffers.end()) return 0;
  return CopyBytes(it->second, out, cap);
}

int qlsim_buffer_set(int dev, uint8_t selector, const uint8_t* data, uint32_t n) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || (data == nullptr && n > 0) || n > kMaxResponseData) return -1;
  // Indexing creates the buffer if the selector is new and otherwise replaces its whole content.
  // With n = 0 it stays in the map, empty.
  d->firmware.buffers[selector].assign(data, data + n);
  return 0;
}

int qlsim_mem_get(int dev, uint32_t addr) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  // Addresses are 16 bits wide, so 0xFFFF is the last one accepted. A stored byte comes back as 0
  // to 255, which keeps -1 free for errors.
  if (d == nullptr || addr > 0xFFFF) return -1;
  return d->firmware.memory[addr];
}

int qlsim_mem_set(int dev, uint32_t addr, uint8_t value) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || addr > 0xFFFF) return -1;
  d->firmware.memory[addr] = value;
  return 0;
}

int qlsim_fw_version_set(int dev, uint8_t major, uint8_t minor) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  d->firmware.versionMajor = major;
  d->firmware.versionMinor = minor;
  return 0;
}

int qlsim_fw_checksum_set(int dev, uint16_t checksum) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  d->firmware.checksum = checksum;
  return 0;
}

// ---- bootloader -------------------------------------------------------------------------

int qlsim_in_bootloader(int dev) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  // Three answers: 1 in the bootloader, 0 outside it, -1 for no such device. A plain truth test
  // would take the missing device for an active bootloader.
  return d ? (d->boot.active ? 1 : 0) : -1;
}

uint32_t qlsim_flash_base(void) {
  // A constant, so neither the guard nor a device is needed.
  return kFlashBase;
}
uint32_t qlsim_flash_size(void) {
  return kFlashSize;
}

uint32_t qlsim_flash_read(int dev, uint32_t addr, uint8_t* out, uint32_t n) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || out == nullptr) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Widened before adding, so a range running past the top of 32 bits does not wrap: 0xFFFFFFFF
    // + 1 becomes 0x100000000 and not address 0.
    const uint64_t a = uint64_t{addr} + i;
    const bool inside = a >= kFlashBase && a < uint64_t{kFlashBase} + kFlashSize;
    // Bytes outside the flash read as 0xFF instead of failing the call. A range that straddles an
    // edge is filled in full and n is returned, so the result does not show how much lay inside.
    out[i] = inside ? d->boot.flash[static_cast<size_t>(a - kFlashBase)] : uint8_t{0xFF};
  }
  return n;
}

int qlsim_boot_version_set(int dev, const uint8_t v[4]) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr || v == nullptr) return -1;
  std::copy(v, v + 4, d->boot.version);
  return 0;
}

int qlsim_pin_delay(int dev, uint32_t ms) {
  const Guard guard;
  Device* d = DeviceAt(dev);
  if (d == nullptr) return -1;
  d->pinDelayMs = ms;
  return 0;
}

void qlsim_boot_fault(int dev, int fault, uint32_t param) {
  const Guard guard;
  if (Device* d = DeviceAt(dev)) {
    d->boot.fault = fault;
    d->boot.faultParam = param;
    d->boot.versionsAnswered = 0;
  }
}

}  // extern "C"
