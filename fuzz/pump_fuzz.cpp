// libFuzzer target: arbitrary byte streams through the receive pump and the response wait.
//
// Input layout (every part may be cut short; missing parts take their defaults):
//   [0]            k, the number of control bytes
//   [1..k]         control bytes, used in turn (cycling) by the driver's queue queries and reads:
//                  they decide how much a read delivers, whether a query fails, and so on
//   [k+1..k+4]     starting ring indices, write then read (16-bit big-endian each, mod 50000)
//   [k+5]          m, the number of operations
//   [k+6..k+5+m]   operations (low two bits: pump, wait, command, take; the rest are arguments)
//   rest           the bytes the adapter sends
// After the operations the pump is run until the stream is used up. Every operation is followed
// by the invariant checks; a violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/module.h"
#include "core/seams.h"
#include "link/frame.h"
#include "link/pump.h"
#include "link/store.h"
#include "support/virtual_platform.h"

namespace {

using namespace qlcan;

constexpr FtStatus kFtIoError = 4;

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

void Check(bool holds, const char* what) {
  if (!holds) Violation(what);
}

// The in-memory driver: the stream, a read cursor, the control bytes and a call budget.
struct Stream {
  const uint8_t* bytes;
  size_t size;
  size_t cursor;
  size_t cursorAtWrite;  // where the reads stood when the latest write was made
  size_t heldAtWrite;    // bytes read before then that the pump still held unparsed
  uint32_t reported;     // what the latest queue query allows a read to ask for
  const uint8_t* control;
  size_t controlSize;
  size_t controlNext;
  uint64_t calls;
  uint64_t callBudget;  // the current operation's; exceeded means the library is looping
  uint32_t writes;
  bool failWrites;
};
Stream S;

uint8_t NextControl() {
  if (S.controlSize == 0) return 0;
  const uint8_t c = S.control[S.controlNext];
  S.controlNext = (S.controlNext + 1) % S.controlSize;
  return c;
}

void CountCall() {
  if (++S.calls > S.callBudget) Violation("operation does not terminate");
}

size_t Left() {
  return S.size - S.cursor;
}

FtStatus QL_FTAPI FuzzQueueStatus(FtHandle, uint32_t* count) {
  CountCall();
  const uint8_t c = NextControl();
  const uint32_t left = static_cast<uint32_t>(Left());
  switch (c >> 5) {
    case 4:  // not arrived yet
      *count = 0;
      S.reported = 0;
      return kFtOk;
    case 5:  // failed, with a count
      *count = left;
      S.reported = 0;  // a failed query allows no read, whatever it says
      return kFtIoError;
    case 6:  // failed, nothing waiting
      *count = 0;
      S.reported = 0;
      return kFtIoError;
    case 7:  // failed, count not written
      S.reported = 0;
      return kFtIoError;
    default:
      *count = left;
      S.reported = left;
      return kFtOk;
  }
}

FtStatus QL_FTAPI FuzzRead(FtHandle, void* buffer, uint32_t wanted, uint32_t* got) {
  CountCall();
  // A read beyond the count would wait on the driver's read time-out.
  Check(wanted <= S.reported, "no read asks for more than the latest query reported");
  S.reported = 0;
  const uint8_t c = NextControl();
  size_t n = wanted < Left() ? wanted : Left();
  FtStatus status = kFtOk;
  switch (c >> 5) {
    case 4:
    case 5:  // a short delivery
      if (n > (c & 0x1Fu)) n = c & 0x1Fu;
      break;
    case 6:  // read time-out, nothing came
      n = 0;
      break;
    case 7:  // delivered, but reports failure
      status = kFtIoError;
      break;
    default:
      break;
  }
  std::memcpy(buffer, S.bytes + S.cursor, n);
  S.cursor += n;
  *got = static_cast<uint32_t>(n);
  return status;
}

FtStatus QL_FTAPI FuzzWrite(FtHandle, void*, uint32_t length, uint32_t* sent) {
  CountCall();
  ++S.writes;
  S.cursorAtWrite = S.cursor;
  S.heldAtWrite = seam::PumpEnd() - seam::PumpStart();
  if (S.failWrites) {
    *sent = 0;
    return kFtIoError;
  }
  *sent = length;
  return kFtOk;
}

// True when a whole link frame read from `from` on has a payload of at least `minimum` bytes
// (at most 299) whose type is `type` and whose bytes from position `at` on are the `n` bytes of
// `tail`. A false sync byte inside a payload may pose as a frame; the real one passes as well.
bool FrameRead(size_t from, uint8_t type, size_t at, const uint8_t* tail, size_t n,
               size_t minimum) {
  for (size_t p = from; p + 3 <= S.cursor; ++p) {
    if (S.bytes[p] != kLinkSync) continue;
    const size_t length = GetBe16(S.bytes + p + 1);
    if (length < minimum || length < at + n || length > kLinkMaxReceivePayload ||
        p + 3 + length > S.cursor)
      continue;
    const uint8_t* payload = S.bytes + p + 3;
    if (payload[0] == type && std::memcmp(payload + at, tail, n) == 0) return true;
  }
  return false;
}

constexpr uint8_t kServiceCodes[] = {0x00, 0x41, 0x42, 0x80, 0xA0, 0xA1, 0xA2,
                                     0xA3, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4};

struct Model {
  uint32_t pending;  // unread records: appended minus taken, bounded by 49999
};
Model M;

uint32_t Forward(uint16_t from, uint16_t to) {
  return to >= from ? uint32_t{to} - from : uint32_t{to} + kRxRingSize - from;
}

// True when the pending response, with its type and sub-code, came from a whole frame read from
// `from` on.
bool ResponseRead(size_t from) {
  uint8_t tail[1 + kMaxResponseLength] = {seam::ResponseSubCode()};
  std::memcpy(tail + 1, seam::ResponseSlot(), seam::ResponseLength());
  return FrameRead(from, seam::ResponseType(), 1, tail, 1u + seam::ResponseLength(), 2u + seam::ResponseLength());
}

// Checks that hold after every operation; `from` is where the operation's reads began.
void CheckStores(uint16_t writeBefore, uint16_t readBefore, size_t from, uint32_t taken) {
  Check(seam::RxWriteIndex() < kRxRingSize, "write index in 0..49999");
  Check(seam::RxReadIndex() < kRxRingSize, "read index in 0..49999");
  Check(seam::ResponseLength() <= kMaxResponseLength, "response length at most 297");

  // Inputs are far too short for 50000 frames per operation, so the write index's movement is
  // the number of records appended.
  const uint32_t appended = Forward(writeBefore, seam::RxWriteIndex());
  Check(appended * (kCanReceivedPayload + 3) <= S.cursor - from, "appends backed by bytes read");
  uint32_t expected = M.pending - taken + appended;
  uint32_t dropped = 0;
  if (expected > kRxRingSize - 1) {
    dropped = expected - (kRxRingSize - 1);
    expected = kRxRingSize - 1;
  }
  Check(Forward(readBefore, seam::RxReadIndex()) == taken + dropped, "only the oldest are dropped");
  Check(RxPending() == expected, "pending equals appended minus taken, at most 49999");
  M.pending = expected;

  // Every record appended now came from a whole received CAN frame, of full size, read now.
  for (uint32_t k = 0; k < appended; ++k) {
    const RxRecord& r = seam::RxRing()[(writeBefore + 1u + k) % kRxRingSize];
    uint8_t tail[17];
    PutBe32(tail, r.Identifier);
    tail[4] = r.Dlc;
    std::memcpy(tail + 5, r.Data, 8);
    PutBe32(tail + 13, r.TimeStamp);
    Check(FrameRead(from, kTypeCanReceived, 3, tail, sizeof tail, kCanReceivedPayload),
          "record taken from a whole frame read");
  }
  if (seam::ResponseLength() > 0) Check(ResponseRead(0), "response taken from bytes read");
}

void Run(uint8_t op) {
  const uint16_t writeBefore = seam::RxWriteIndex(), readBefore = seam::RxReadIndex();
  // Frames parsed now may begin in bytes an earlier operation read and the pump held.
  const size_t from = S.cursor - (seam::PumpEnd() - seam::PumpStart());
  const uint32_t writesBefore = S.writes;
  // A pump run makes at most two calls per byte it consumes plus two for its last pass; a wait
  // runs at most 51 pumps (the clock moves on with every reading), a command one more and a write.
  S.calls = 0;
  S.callBudget = 6 * (Left() + 64);
  uint32_t taken = 0;
  const uint8_t arg = op >> 2;
  const uint8_t subCode = kServiceCodes[arg % sizeof kServiceCodes];
  const uint8_t required = (arg & 0x20) ? 2 : 1;
  switch (op & 3) {
    case 0: {
      const int32_t result = LinkPump();
      Check(result == kPumpDrained || result == kPumpQueueFailed || result == kPumpReadFailed,
            "pump result 0, 2 or 5");
      // Drained outside a wait: what stays held is at most a frame whose rest has not come.
      if (result == kPumpDrained) Check(!PumpHasBuffered(), "nothing parseable left held");
      Check(seam::PumpEnd() - seam::PumpStart() <= kPumpBufferSize, "held bytes within the buffer");
      break;
    }
    case 1:
    case 2: {
      const uint32_t start = vclock::Now;
      bool answered, waited = true;
      if ((op & 3) == 1) {
        answered = AwaitResponse(subCode, required);
      } else {
        S.failWrites = (arg & 0x10) != 0;
        const uint8_t payload[2] = {kTypeServiceCommand, subCode};
        const Exchange e = LinkCommand(payload, sizeof payload, required);
        Check(S.writes == writesBefore + 1, "a command is one write");
        Check((e == Exchange::NotWritten) == S.failWrites, "unwritten iff the write failed");
        waited = e != Exchange::NotWritten;
        if (!waited) Check(S.cursor == S.cursorAtWrite, "no wait after a failed write");
        // The answer may complete a frame whose first bytes were held when the command went out.
        answered = e == Exchange::Answered;
        S.failWrites = false;
      }
      if (answered) {
        Check(seam::ResponseType() == kTypeServiceResponse && seam::ResponseSubCode() == subCode &&
                  seam::ResponseLength() >= required,
              "a wait ends on its own answer");
        // An answer counts only when it was read after the command was written.
        Check(ResponseRead((op & 3) == 1 ? from : S.cursorAtWrite - S.heldAtWrite),
              "answer read in the wait");
      } else if (waited) {
        Check(static_cast<uint32_t>(vclock::Now - start) >= 50, "no answer only after 50 ms");
      }
      break;
    }
    default: {
      RxRecord record{};
      for (int i = 0; i <= (arg & 7); ++i) {
        if (!RxTake(record)) break;
        ++taken;
      }
      Check(taken == ((arg & 7) + 1u < M.pending ? (arg & 7) + 1u : M.pending),
            "takes hand out what is pending");
      if (arg & 8) ClearResponse();
      break;
    }
  }
  CheckStores(writeBefore, readBefore, from, taken);
}

// Splits the input into its parts; a part cut short is shorter or empty.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;

  const uint8_t* Take(size_t wanted, size_t& got) {
    got = wanted < size - at ? wanted : size - at;
    const uint8_t* part = data + at;
    at += got;
    return part;
  }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint16_t Be16() {
    const uint8_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size, 0};
  S = {};
  PumpDiscard();
  S.control = in.Take(in.Byte(), S.controlSize);
  seam::RxWriteIndex() = static_cast<uint16_t>(in.Be16() % kRxRingSize);
  seam::RxReadIndex() = static_cast<uint16_t>(in.Be16() % kRxRingSize);
  M.pending = RxPending();
  seam::ResponseLength() = 0;
  seam::ResponseType() = 0;
  seam::ResponseSubCode() = 0;
  seam::ResponseFresh() = false;
  size_t opCount = 0;
  const uint8_t* ops = in.Take(in.Byte(), opCount);
  S.bytes = in.Take(size, S.size);

  vclock::Reset(0xFFFFFFC0u, 1);  // waits cross the tick counter's wrap-around
  for (size_t i = 0; i < opCount; ++i) Run(ops[i]);
  // Drain what is left; a run that takes in nothing ends the loop's budget, not the process.
  for (size_t guard = 0; Left() > 0 && guard <= S.size + 64; ++guard) Run(0);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  seam::Usb() = UsbApi{};
  seam::Usb().GetQueueStatus = FuzzQueueStatus;
  seam::Usb().Read = FuzzRead;
  seam::Usb().Write = FuzzWrite;
  seam::DeviceHandle() = reinterpret_cast<FtHandle>(uintptr_t{0x51});
  return 0;
}
