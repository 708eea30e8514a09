// What the monitor knows of each bus, folded from the frame stream: one row per identifier
// (last frame, count, mean period, when each byte last changed, rate), the newest frames for the
// trace, the last frames for the downloads, and the bus's status. Pages read it through a cursor
// of their own, so that each gets only what changed since its previous update, whatever its pace.
// Pure code over frames: no I/O, no clock of its own (every call says what time it is).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "filter.h"
#include "frame_text.h"

namespace qlcli::monitor {

// Identifiers tracked per bus at most; frames of further ones are counted, not tabled.
inline constexpr std::size_t kMaxIdentifiers = 4096;
// Newest frames kept for the trace, and sent to one page per update at most.
inline constexpr std::size_t kTraceFrames = 1024;
inline constexpr std::size_t kTracePerUpdate = 100;
// Frames kept for the downloads (the oldest go first).
inline constexpr std::size_t kRecordFrames = 1000000;
// The period is the mean interval over this many of an identifier's newest frames: enough that a
// few frames taken in late (a busy host) move it by little.
inline constexpr std::size_t kPeriodFrames = 64;
// Frames/s (bus and identifiers) are counted over windows of this length.
inline constexpr int64_t kRateWindowUs = 1000000;

struct StoredFrame {
  int64_t micros = 0;
  CanFrame frame;
};

// A frame of the trace: with its direction (sent by a page of this monitor or by another client
// of the server: Tx) and the time since the previous frame of its identifier (-1: its first).
struct TraceFrame {
  int64_t micros = 0;
  CanFrame frame;
  int64_t deltaUs = -1;
  bool tx = false;
};

// The bits a classic data frame takes on the wire at its bit rate: start of frame to the end of
// the interframe space (3 bits), with the stuff bits counted from the frame's own bits, its
// CRC-15 included. What the host cannot see (error frames, retransmissions, bus idle) is not in it.
uint32_t WireBits(const CanFrame& frame);

// The row key: the identifier with bit 31 for an extended one.
inline uint32_t KeyOf(const CanFrame& frame) {
  return frame.id | (frame.extended ? kExtendedFlag : 0u);
}

// "123" or "18FF0001", as the frame notation writes identifiers.
std::string IdText(const CanFrame& frame);
// "DEADBEEF": the data bytes the data length code covers, at most 8.
std::string DataText(const CanFrame& frame);

struct Row {
  CanFrame last;
  uint64_t count = 0;
  uint64_t txCount = 0;  // of count: frames sent by this server's clients and pages
  int64_t lastMicros = 0;
  std::array<int64_t, kPeriodFrames> stamps{};  // a ring of the newest reception times
  std::array<int64_t, 8> changedAt{};           // when each byte last changed (0: never)
  uint64_t version = 0;                         // the bus's version at its last change
  uint64_t countAtWindow = 0;
  double rate = 0;   // frames/s over the last full window
  std::string name;  // the message's name from the DBC file, if any

  // Mean interval of the newest frames in ms; negative with fewer than two frames.
  double PeriodMs() const;
};

// A page's place in a bus's stream.
struct Cursor {
  uint32_t bus = 0;
  uint64_t version = 0;  // rows of a later version are news to the page
  // Trace frames before this sequence number were handed out or skipped; kFresh: none yet.
  static constexpr uint64_t kFresh = UINT64_MAX;
  uint64_t traceSeq = kFresh;
  uint64_t skipped = 0;  // trace frames the page did not get (it is handed the newest only)
  std::vector<IdFilter> filters;
  std::string nameFilter;  // a part of the message name (case-insensitive), if no id filter
};

class BusState {
 public:
  BusState(std::string name, std::string serial)
      : name_(std::move(name)), serial_(std::move(serial)) {}

  // `tx`: a frame this server's clients or pages sent, not one received.
  void Add(const CanFrame& frame, int64_t micros, bool tx = false);
  void SetDropped(uint32_t total) { dropped_ = total; }
  void SetEnded(const std::string& why);
  // Message names by row key (from a DBC file); rows get them now and when first seen.
  void SetNames(const std::unordered_map<uint32_t, std::string>& names);

  // The bit rate (bits/s, 0: unknown) that the bus load is judged against.
  void SetBitrate(uint32_t bitrate) { bitrate_ = bitrate; }

  // Closes the rate window once it is over (call before reading rates). A frame closes it too.
  void Roll(int64_t now);
  // Whether a rate or the load is not 0, so that closing the next window will change them; and
  // when that window ends.
  bool RatesMoving() const { return rate_ != 0 || movingRows_ != 0; }
  int64_t WindowEnd() const { return windowStart_ + kRateWindowUs; }

  // What changed for the page since its previous update: rows (filtered), the newest trace
  // frames (filtered too; `annotate`, if given, adds a text to each, such as its signals), the
  // status. Advances the cursor.
  using Annotate = std::string (*)(const void* context, const CanFrame& frame);
  nlohmann::json Update(Cursor& cursor, int64_t now, bool allRows, Annotate annotate = nullptr,
                        const void* context = nullptr);

  // The recorded frames, oldest first.
  std::vector<StoredFrame> Record() const;

  const std::string& Name() const { return name_; }
  const std::string& Serial() const { return serial_; }
  uint64_t Total() const { return total_; }
  const Row* Find(uint32_t key) const;
  bool Ended() const { return ended_; }
  const std::string& Why() const { return why_; }

 private:
  bool Shows(const Cursor& cursor, const CanFrame& frame, const Row& row) const;
  nlohmann::json RowJson(uint32_t key, const Row& row) const;

  std::string name_;
  std::string serial_;
  std::unordered_map<uint32_t, Row> rows_;
  std::unordered_map<uint32_t, std::string> names_;
  uint64_t version_ = 0;
  uint64_t total_ = 0;
  uint64_t untabled_ = 0;  // frames of identifiers beyond kMaxIdentifiers
  uint32_t dropped_ = 0;   // the library's count
  bool ended_ = false;
  std::string why_;
  int64_t windowStart_ = 0;
  uint64_t totalAtWindow_ = 0;
  double rate_ = 0;
  uint32_t bitrate_ = 0;
  uint64_t wireBits_ = 0;       // of the frames since the window began
  double load_ = 0;             // % of the bit rate over the last full window
  std::size_t movingRows_ = 0;  // rows whose rate is not 0
  std::array<TraceFrame, kTraceFrames> trace_{};
  uint64_t traceSeq_ = 0;  // frames put into the trace so far
  std::vector<StoredFrame> record_;
  std::size_t recordNext_ = 0;  // where the next frame goes once the record is full
};

// Parses what a user types into the filter box: candump filters ("123:7FF,100~7F0"), else a part
// of a message name. Empty text shows everything.
void SetFilter(Cursor& cursor, const std::string& text);

}  // namespace qlcli::monitor

namespace qlcli::monitor {

// The frame a user entered in the transmit form: ID in hex (without `extended` 1 to 3 digits and
// at most 7FF, as the frame notation takes a standard identifier; with it 1 to 8 digits, at most
// 1FFFFFFF), Data as hex pairs (spaces or dots between them allowed), DLC empty for the data's
// length or 0 to 8, the data then filled up with zeros. On failure returns nothing and puts the
// reason into `why`.
std::optional<CanFrame> FrameFromForm(const std::string& id, const std::string& data,
                                      const std::string& dlc, bool extended, std::string* why);

}  // namespace qlcli::monitor
