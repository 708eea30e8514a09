// The simulator's state: the device list and its default set-up, the clock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace qlsim {

namespace {

// Returned by reference so that ResetState can restart clock time at zero. NowMs, NowMsCeil and
// MomentOf count from it, so a millisecond value kept across a reset names a different moment.
std::chrono::steady_clock::time_point& Epoch() {
  static std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  return epoch;
}

// The wall clock at the epoch, in microseconds since 1970.
uint64_t& WallEpochUs() {
  static uint64_t us = 0;
  return us;
}

uint64_t WallNowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Cuts a text that does not fit to `size` - 1 characters and still terminates it. `from` must not
// be null.
void CopyText(char* to, size_t size, const char* from) {
  std::snprintf(to, size, "%s", from);
}

bool SerialInUse(const std::string& serial) {
  for (const auto& d : S().devices) {
    if (serial == d->identity.serial) return true;
  }
  return false;
}

// Hex digits of `text` as a number; false when there are none, too many or another character.
bool ParseHex(const std::string& text, size_t maxDigits, uint32_t& value) {
  // The length limit also prevents overflow: with at most eight digits the value fits 32 bits. A
  // bad character further on leaves `value` partly built, so use it only after true.
  if (text.empty() || text.size() > maxDigits) return false;
  value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return true;
}

bool ParseDecimal(const std::string& text, uint32_t& value) {
  // Nine digits reach 999999999 at most, so the sum below cannot overflow 32 bits. Signs and
  // spaces are refused like any other character.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

}  // namespace

// "123#0102@10x5" gives id 0x123, dlc 2, data 01 02, period 10 and count 5. Fields are filled in
// as the text is read, so after false the node may be half written.
bool ParseSender(const char* text, SenderNode& node) {
  if (text == nullptr) return false;
  const std::string all = text;
  const size_t hash = all.find('#'), at = all.find('@', hash == std::string::npos ? 0 : hash);
  if (hash == std::string::npos || at == std::string::npos) return false;
  // In "123#0102@10" the '#' is at 3 and the '@' at 8, so the data is the 8 - 3 - 1 = 4 characters
  // from position 4.
  const std::string id = all.substr(0, hash), data = all.substr(hash + 1, at - hash - 1);
  node.stampData = data == "T";
  std::string period = all.substr(at + 1), count;
  // "10x5" splits into period "10" and count "5". A bare "10x" fails, because ParseDecimal refuses
  // an empty text.
  if (const size_t x = period.find('x'); x != std::string::npos) {
    count = period.substr(x + 1);
    period.resize(x);
    if (!ParseDecimal(count, node.count)) return false;
  } else {
    node.count = 0;
  }
  if (!ParseDecimal(period, node.periodMs)) return false;
  // As the adapter marks them, an extended identifier (eight digits) carries bit 31.
  if (id.size() == 8) {
    // The digit count alone makes an identifier extended: "00000123" becomes 0x80000123. The
    // 29-bit range has to be checked before bit 31 is set.
    if (!ParseHex(id, 8, node.id) || node.id > 0x1FFFFFFFu) return false;
    node.id |= 0x80000000u;
  } else if (!ParseHex(id, 3, node.id) || node.id > 0x7FFu) {
    return false;
  }
  std::memset(node.data, 0, sizeof node.data);
  // Has to come before the even-length check, which the single character "T" would fail. The data
  // bytes stay zero here.
  if (node.stampData) {
    node.dlc = 8;
    return true;
  }
  // Two digits make a byte, so 16 digits fill all eight. Empty data is valid and gives a frame
  // with dlc 0.
  if (data.size() % 2 != 0 || data.size() > 16) return false;
  node.dlc = static_cast<uint8_t>(data.size() / 2);
  for (size_t i = 0; i < node.dlc; ++i) {
    uint32_t byte = 0;
    if (!ParseHex(data.substr(2 * i, 2), 2, byte)) return false;
    node.data[i] = static_cast<uint8_t>(byte);
  }
  return true;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - Epoch())
                                   .count());
}

std::chrono::steady_clock::time_point MomentOf(uint64_t ms) {
  return Epoch() + std::chrono::milliseconds(ms);
}

// Adds steady time to the wall clock taken at the epoch, so later adjustments of the system clock
// do not show: 1500 ms is always the epoch plus 1500000 us.
uint64_t WallUsAt(uint64_t ms) {
  return WallEpochUs() + ms * 1000u;
}

uint64_t NowMsCeil() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - Epoch())
                      .count();
  // Rounds up: 2001 us gives 3 ms, while exactly 2000 us stays 2.
  return static_cast<uint64_t>((us + 999) / 1000);
}

// Lock and state live as long as the process, never destroyed: the clock thread may still use
// them while the process ends.
#if defined(_WIN32)
namespace {
CRITICAL_SECTION& Section() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static CRITICAL_SECTION* section = [] {
    auto* cs = new CRITICAL_SECTION;  // lives as long as the process
    InitializeCriticalSection(cs);
    return cs;
  }();
  return *section;
}
}  // namespace

void LockState() {
  EnterCriticalSection(&Section());
}

void UnlockState() {
  LeaveCriticalSection(&Section());
}
#else
std::recursive_mutex& Lock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

void LockState() {
  Lock().lock();
}

void UnlockState() {
  Lock().unlock();
}
#endif

// The first call builds the default set-up and starts the clock thread. `initialised` is a plain
// bool, so the state lock must be held to keep two first callers apart.
State& S() {
  static State* state = new State;
  static bool initialised = false;
  if (!initialised) {
    initialised = true;  // before the set-up, which comes back here
    WallEpochUs() = WallNowUs();
    // Ends with WakeClock, so the first wake comes before StartClock has run.
    ResetState();
    StartClock();
  }
  return *state;
}

qlsim_identity DefaultIdentity(const char* serial, const char* description) {
  qlsim_identity id{};
  id.vendorId = 0x105B;
  id.productId = 0x8022;
  CopyText(id.manufacturer, sizeof id.manufacturer, "Orvalin Systems");
  CopyText(id.manufacturerId, sizeof id.manufacturerId, "OV");
  CopyText(id.description, sizeof id.description, description);
  CopyText(id.serial, sizeof id.serial, serial);
  id.maxPower = 99;
  id.pnp = 1;
  id.remoteWakeup = 1;
  return id;
}

Device& Attach(const char* serial, const char* description) {
  State& s = S();
  std::string chosen = serial != nullptr ? serial : "";
  while (serial == nullptr && (chosen.empty() || SerialInUse(chosen))) {
    char text[16];
    std::snprintf(text, sizeof text, "QL%06u", s.nextSerial++ % 1000000u);
    chosen = text;
  }
  auto d = std::make_unique<Device>();
  d->identity = DefaultIdentity(chosen.c_str(), description ? description : kAdapterDescription);
  d->firmware.loopback = EchoFromEnvironment();
  EcuFromEnvironment(d->firmware.ecu);
  EcuReset(d->firmware.ecu);
  s.devices.push_back(std::move(d));
  return *s.devices.back();
}

void ResetState() {
  State& s = S();
  // Handles given out before stay known, so that a stale one still reads as closed.
  for (auto& [handle, device] : s.handles) device = nullptr;
  // Must follow the loop above, or the handle map would be left with dangling pointers. nextHandle
  // is not set back, so numbering continues past the handles already known.
  s.devices.clear();
  s.faults.clear();
  s.shorts.clear();
  s.log.Clear();
  s.nextSerial = 1;
  s.generatedSerials = 0;
  // Both epochs are taken one after the other, so that clock time 0 and its wall-clock time name
  // nearly the same moment.
  Epoch() = std::chrono::steady_clock::now();
  WallEpochUs() = WallNowUs();
  s.failedQueryWritesCount = false;
  s.failedReadDelivers = 0;
  s.orphanEvents.clear();
  if (!AttachFromEnvironment()) Attach("QL000001", kAdapterDescription);
  // This and the next call act on device 0, so the devices must be attached first.
  SenderFromEnvironment();
  UnplugFromEnvironment();
  WakeClock();
}

// Gives nullptr for a negative index or one past the end. The pointer is good only while the
// device stays in the list; a reset invalidates it.
Device* DeviceAt(int dev) {
  State& s = S();
  if (dev < 0 || static_cast<size_t>(dev) >= s.devices.size()) return nullptr;
  return s.devices[static_cast<size_t>(dev)].get();
}

// QLSIM_DEVICES: devices separated by ';', each a serial number with an optional
// '=description' (default: the adapter's description). Empty entries are skipped.
bool AttachFromEnvironment() {
  const char* env = std::getenv("QLSIM_DEVICES");
  if (env == nullptr) return false;
  const std::string text = env;
  // True tells ResetState not to attach its default adapter, although the list stays empty.
  if (text == "none") return true;  // no device attached at all
  bool any = false;
  size_t start = 0;
  // A start equal to the size is still allowed: after a trailing ';' it yields one empty entry,
  // which is skipped, and then start passes the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    // Without '=', eq is npos and the whole entry is the serial. "=text" gives an empty serial,
    // which Attach keeps.
    const std::string serial = entry.substr(0, eq);
    const std::string description =
        eq == std::string::npos ? std::string(kAdapterDescription) : entry.substr(eq + 1);
    Attach(serial.c_str(), description.c_str());
    any = true;
  }
  // A value of nothing but separators counts as unset, so the default adapter is attached.
  return any;
}

}  // namespace qlsim

namespace qlsim {

bool EchoFromEnvironment() {
  const char* env = std::getenv("QLSIM_ECHO");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

// QLSIM_UNPLUG_MS: the first device is unplugged this many ms after its first open.
void UnplugFromEnvironment() {
  const char* env = std::getenv("QLSIM_UNPLUG_MS");
  if (env == nullptr || *env == '\0') return;
  uint32_t ms = 0;
  Device* d = DeviceAt(0);
  // With QLSIM_DEVICES=none there is no first device, so even a well-formed value is reported and
  // ignored.
  if (!ParseDecimal(env, ms) || d == nullptr) {
    std::fprintf(stderr, "qlsim: QLSIM_UNPLUG_MS=\"%s\" ignored (expected milliseconds)\n", env);
    return;
  }
  d->unplugAfterOpenMs = ms;
}

// QLSIM_SENDER: a node on the first device's bus, started by each CAN set-up.
void SenderFromEnvironment() {
  const char* env = std::getenv("QLSIM_SENDER");
  if (env == nullptr || *env == '\0') return;
  SenderNode node;
  Device* d = DeviceAt(0);
  if (!ParseSender(env, node) || d == nullptr) {
    std::fprintf(stderr, "qlsim: QLSIM_SENDER=\"%s\" ignored (expected id#data@period[xcount])\n",
                 env);
    return;
  }
  // Copied only after a successful parse, so a half-filled node never reaches the device.
  d->firmware.setupSender = true;
  d->firmware.setupSenderNode = node;
}

}  // namespace qlsim
