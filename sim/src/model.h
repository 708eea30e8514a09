// The simulator's model: attached devices, each a USB chip with its identity, receive queue and
// settings, behind which the adapter's microcontroller runs either its firmware (link protocol)
// or its bootloader (boot frames).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "program_data.h"
#include "qlcan.h"
#include "qlsim.h"

namespace qlsim {

inline constexpr const char* kAdapterDescription = QL_ADAPTER_DESCRIPTION;
inline constexpr uint32_t kFlashBase = 0x0100;
inline constexpr uint32_t kFlashSize = 0xFF00;
inline constexpr uint32_t kMaxResponseData = QL_RESPONSE_MAX;  // the longest answer taken in
inline constexpr size_t kMaxQueued = 16u << 20;    // what the device sends waits up to this much

// Driver status codes.
enum Status : uint32_t {
  kOk = 0,
  kInvalidHandle = 1,
  kDeviceNotFound = 2,
  kDeviceNotOpened = 3,
  kIoError = 4,
  kInvalidParameter = 6,
};

// Milliseconds since load or the last reset, and the same rounded up: a delay counted from the
// latter lasts at least its length.
uint64_t NowMs();
uint64_t NowMsCeil();
// The steady-clock moment of clock time `ms`, and the wall clock's microseconds (since 1970) then.
std::chrono::steady_clock::time_point MomentOf(uint64_t ms);
uint64_t WallUsAt(uint64_t ms);

struct Chip {
  uint8_t latency = 16;
  uint8_t bitMask = 0;
  uint8_t bitMode = 0;
  uint8_t outputs = 0xFF;  // levels last written in bit mode
  uint32_t readTimeout = 0, writeTimeout = 0;
  uint32_t usbIn = 4096, usbOut = 4096;
};

// The entry handshake of the bootloader, seen on the pins: two single-byte 0x54 writes in bit
// mode (mask 0x7F, mode 0xFF) pull bit 7 low after the pin delay; a 0x2B write releases it again.
// Leaving bit mode after that makes the next open find the bootloader.
struct Handshake {
  int entryWrites = 0;
  bool lowScheduled = false, highScheduled = false;
  uint64_t lowAt = 0, highAt = 0;
  bool armed = false;    // 0x2B seen while bit 7 was low
  bool pending = false;  // left bit mode armed: the next open enters the bootloader
};

struct Sender {
  bool active = false;
  uint32_t id = 0;
  uint8_t dlc = 0;
  uint8_t data[8] = {};
  uint32_t periodMs = 0, count = 0, sent = 0;
  uint64_t nextAt = 0;
  // Period 0: the host has seen the queue empty since the last refill (a new sender counts as
  // seen), so the next call refills it.
  bool drained = true;
  bool stampData = false;  // data: the wall-clock time the frame fell due (see SenderNode)
};

// A sending node as QLSIM_SENDER describes it: "id#data@period[xcount]", the identifier in
// hex (up to three digits: standard; eight: extended, sent with bit 31 set), up to eight data
// bytes in hex, the period in ms (0: full speed) and an optional count (0 or none: endless).
// Data "T" stands for eight bytes that carry the time the frame fell due: microseconds of the
// wall clock (CLOCK_REALTIME, since 1970), least significant byte first.
struct SenderNode {
  uint32_t id = 0;
  uint8_t dlc = 0;
  uint8_t data[8] = {};
  uint32_t periodMs = 0, count = 0;
  bool stampData = false;
};

struct Reporter {
  bool active = false;
  std::vector<uint8_t> data;
  uint32_t periodMs = 0;
  uint64_t nextAt = 0;
};

struct Delayed {
  uint64_t dueAt;
  std::vector<uint8_t> bytes;
};

// The diagnostic ECU on the bus (src/ecu.cpp), off unless QLSIM_ECU or qlsim_ecu turn it on.
struct EcuDtc {
  uint32_t code;
  uint8_t status;
};

struct Ecu {
  bool active = false;
  uint8_t blockSize = 0, stmin = 0;  // asked of the tester in its flow control
  uint32_t slowMs = 300;             // the slow routine's answer after "response pending"
  uint8_t session = 1;
  bool routineRunning = false;
  std::map<uint16_t, std::vector<uint8_t>> dids;
  std::vector<EcuDtc> dtcs;
  uint32_t requests = 0, testerPresents = 0;
  // Reception of a segmented request.
  bool rxBusy = false;
  std::vector<uint8_t> rx;
  size_t rxExpected = 0;
  uint8_t rxSequence = 1;
  uint32_t rxBlock = 0;
  // Transmission of a segmented answer.
  std::vector<uint8_t> tx;
  size_t txOffset = 0;
  uint8_t txSequence = 1;
  bool txWaitFlowControl = false;
  uint8_t txBlockSize = 0;
  uint32_t txStminMs = 0;
  uint64_t txFreeAt = 0;
  // Answers and when they are due, in clock ms.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> answers;
};

struct Firmware {
  bool setupSeen = false;
  uint32_t setupValue = 0;
  uint8_t idMode = 0;
  bool loopback = false;  // echo of the host's own CAN frames (qlsim_loopback, QLSIM_ECHO)
  uint32_t canSent = 0;
  uint16_t cfg[4] = {1, 2, 3, 4};
  std::vector<uint8_t> stream, savedStream;
  bool streamClosed = true;  // the next stream write starts a new stream
  std::map<uint8_t, std::vector<uint8_t>> buffers;
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0);
  uint8_t versionMajor = 1, versionMinor = 7;
  uint16_t checksum = 0x3C5A;
  int answerMode = QLSIM_ANSWER_NORMAL;
  uint32_t answerParam = 0;
  std::vector<Delayed> delayed;
  Sender sender;
  // The node QLSIM_SENDER describes: every CAN set-up starts it afresh.
  bool setupSender = false;
  SenderNode setupSenderNode;
  Reporter reporter;
  Ecu ecu;
};

struct Bootloader {
  bool active = false;
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  uint8_t version[4] = {1, 2, 3, 4};
  int fault = QLSIM_BOOT_OK;
  uint32_t faultParam = 0;
  uint32_t versionsAnswered = 0;  // since the fault was set
};

struct Device {
  qlsim_identity identity{};
  std::array<uint8_t, kBlockBytes> identityBlocks{};  // the record's chip blocks, all Versions
  bool open = false;
  uint64_t handle = 0;
  Chip chip;
  uint32_t resets = 0, purgeRx = 0, purgeTx = 0;
  std::deque<uint8_t> rx;
  uint32_t readChunk = 0;
  std::vector<uint8_t> incoming;  // host bytes not yet making up a whole frame
  std::vector<std::vector<uint8_t>> writes;
  uint32_t pinDelayMs = 20;
  Handshake handshake;
  Firmware firmware;
  Bootloader boot;
  // The receive event the open handle registered (FT_SetEventNotification), and whether bytes
  // arrived since the clock thread last set it.
  void* event = nullptr;
  uint32_t eventMask = 0;
  bool eventDue = false;
  uint64_t unplugAt = 0;           // clock time of a planned unplug; 0: none
  uint32_t unplugAfterOpenMs = 0;  // QLSIM_UNPLUG_MS: the first open plans the unplug
};

struct Fault {
  uint32_t status = 0;
  int times = 0;
  uint32_t skip = 0;  // calls that pass before the fault hits
};

struct ShortFault {
  uint32_t bytes = 0;
  int times = 0;
};

// The call log. A long run (a busy poll of the pins, say) keeps its first and its latest calls
// and drops those in between.
// Both halves are fixed arrays taken once, so that logging a call is a copy of its record.
class CallLog {
 public:
  static constexpr size_t kHalf = 100000;
  // The record to fill for the next call.
  qlsim_call& Next() {
    if (head_ == nullptr) head_.reset(new qlsim_call[kHalf]), tail_.reset(new qlsim_call[kHalf]);
    if (headSize_ < kHalf) return head_[headSize_++];
    if (tailSize_ < kHalf) return tail_[(tailStart_ + tailSize_++) % kHalf];
    qlsim_call& slot = tail_[tailStart_];
    tailStart_ = (tailStart_ + 1) % kHalf;
    ++dropped_;
    return slot;
  }
  size_t Size() const { return headSize_ + tailSize_; }
  const qlsim_call& At(size_t k) const {
    return k < headSize_ ? head_[k] : tail_[(tailStart_ + k - headSize_) % kHalf];
  }
  uint64_t Dropped() const { return dropped_; }
  void Clear() { headSize_ = tailSize_ = tailStart_ = 0, dropped_ = 0; }

 private:
  std::unique_ptr<qlsim_call[]> head_, tail_;
  size_t headSize_ = 0, tailSize_ = 0, tailStart_ = 0;
  uint64_t dropped_ = 0;
};

struct State {
  std::vector<std::unique_ptr<Device>> devices;
  bool failedQueryWritesCount = false;  // a failing FT_GetQueueStatus still writes the count
  uint32_t failedReadDelivers = 0;       // bytes a failing FT_Read still delivers
  std::vector<void*> orphanEvents;       // events of devices unplugged while open, to set once
  std::map<uint64_t, Device*> handles;  // every handle given out; nullptr once closed
  std::map<uint64_t, bool> detached;    // handles whose device was unplugged
  uint64_t nextHandle = 1;
  uint32_t nextSerial = 1;
  uint32_t generatedSerials = 0;
  std::map<std::string, Fault, std::less<>> faults;
  std::map<std::string, ShortFault, std::less<>> shorts;
  CallLog log;
};

State& S();

// Every entry point and control call holds the state lock (recursive): a program may call the
// driver from several threads, and a test may drive the control API while another thread is
// inside the driver. On Windows it is a critical section, so that the driver's own thread uses
// nothing of the C++ runtime's thread support, which process exit tears down under it.
void LockState();
void UnlockState();
#if !defined(_WIN32)
std::recursive_mutex& Lock();  // the clock thread waits on it
#endif
struct Guard {
  Guard() { LockState(); }
  ~Guard() { UnlockState(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};
// The driver's own thread: delivers what falls due by the clock (periodic senders and reporters,
// delayed answers, unplugging) without waiting for a driver call, and sets the receive events of
// devices that got bytes. Started with the state. On Linux it is stopped and joined when the
// simulator unloads (dlclose or process exit); on Windows, where the module is pinned and the
// loader lock forbids a join at detach, it is parked for good once the process begins to end.
void StartClock();
// Something new to deliver, or an event to set: the clock thread looks again. Call under Guard.
void WakeClock();
// Sets a receive event registered with FT_SetEventNotification (Win32 event, or the condition
// variable record of the Linux driver, signalled under the record's mutex). Called by the clock
// thread under Guard, as the least careful real driver signals while holding its queue lock.
void SetRxEvent(void* event);
// Takes and gives back the record's mutex (Linux; nothing on Windows), under Guard: what the
// driver's reader thread may do at any moment. A caller that holds the mutex while it calls the
// driver deadlocks at once instead of some time.
void TouchRxEvent(void* event);
// Unplugs a device: its handles then fail with FT_IO_ERROR, and its receive event is set so that
// a waiter looks again.
void Unplug(size_t index);

// Rebuilds the default set-up (QLSIM_DEVICES, or one adapter).
void ResetState();
Device* DeviceAt(int dev);
qlsim_identity DefaultIdentity(const char* serial, const char* description);
Device& Attach(const char* serial, const char* description);

bool ParseSender(const char* text, SenderNode& node);
void StartSender(Device& d, const SenderNode& node);
// Plans the unplug QLSIM_UNPLUG_MS describes for the first device; a malformed value is reported
// on stderr and ignored.
void UnplugFromEnvironment();
// Gives the first device the sender QLSIM_SENDER describes, started afresh by each CAN set-up;
// a malformed one is reported on stderr and ignored.
void SenderFromEnvironment();

// Describes the set-up in QLSIM_DEVICES, or returns false when it is unset or empty.
bool AttachFromEnvironment();
// QLSIM_ECHO=1: every device attached echoes the host's CAN frames; anything else: none does.
bool EchoFromEnvironment();

// The clock time at which the device has something to deliver next (UINT64_MAX: nothing).
uint64_t NextDue(const Device& d);
// Lets time pass for the device: periodic frames, delayed answers.
void Advance(Device& d);
// Host bytes written in normal mode: the firmware or the bootloader takes them.
void TakeHostBytes(Device& d, const uint8_t* bytes, uint32_t n);
// Bit 7 of the pins as the handshake has it now.
bool PinHigh(Device& d);
// A single-byte write in bit mode, and a mode change: the handshake's steps.
void HandshakeWrite(Device& d, uint8_t byte);
void HandshakeMode(Device& d, uint8_t mask, uint8_t mode);
// An open of the device: enters the bootloader when the handshake asked for it.
void OnOpen(Device& d);
void PowerCycle(Device& d);

// The ECU: fresh state (identifiers, trouble codes, session) keeping its settings; QLSIM_ECU
// read into its settings (false: it stays off); a CAN frame the host sent; its timed answers.
void EcuReset(Ecu& e);
bool EcuFromEnvironment(Ecu& e);
void EcuFrame(Device& d, uint32_t id, uint8_t dlc, const uint8_t* data);
uint64_t EcuNextDue(const Device& d);
void EcuAdvance(Device& d, uint64_t now);

// Queue helpers.
void QueueBytes(Device& d, const uint8_t* bytes, size_t n);
void QueueBytes(Device& d, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> LinkFrame(const uint8_t* payload, size_t n);
std::vector<uint8_t> CanFrame(uint32_t id, uint8_t dlc, const uint8_t* data, uint32_t stamp,
                              uint8_t flagsByte);

}  // namespace qlsim
