// A recording opened in the monitor: every frame of one or more log files, merged in time order
// and kept compact, with an index by identifier. What the page shows at a moment of the recording
// (the table, the trace, the bit view) is looked up in the index instead of replayed from the
// start, so that a seek costs a binary search per identifier.
// Pure code over the log room's records: the caller opens the files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter.h"
#include "log_io.h"

namespace qlcli::monitor {

// Frames a recording holds at most (some 32 bytes each for classic frames).
inline constexpr std::size_t kMaxRecordingFrames = 20000000;
// Unreadable lines or objects kept with their place; further ones are counted.
inline constexpr std::size_t kRecordingProblemsKept = 10;
// How far back the bit changes of a frame are looked for, in frames of its identifier.
inline constexpr std::size_t kChangeLookBack = 4096;

struct RecordedFrame {
  enum Flag : uint8_t {
    kExtended = 1,
    kTx = 2,
    kFd = 4,
    kBrs = 8,
    kEsi = 16,
    kRemote = 32,
    kError = 64,
  };
  int64_t micros = 0;   // since the Unix epoch (or the file's start, when it gives no date)
  uint32_t id = 0;      // without flags
  uint32_t dataAt = 0;  // where its bytes start in the recording's data
  uint16_t channel = 1;
  uint8_t length = 0;
  uint8_t dlc = 0;
  uint8_t flags = 0;

  bool Extended() const { return (flags & kExtended) != 0; }
  // The table's key: the identifier with bit 31 for an extended one, as the live table keys rows.
  uint32_t Key() const { return id | (Extended() ? 0x80000000u : 0u); }
};

// An identifier's state at a moment of the recording.
struct RecordedRow {
  uint32_t key = 0;
  uint64_t count = 0;    // its frames up to the moment
  std::size_t last = 0;  // position of its latest frame
  double periodMs = -1;  // mean interval of its newest frames; negative with fewer than two
  std::array<int64_t, 8>
      changedAt{};  // when each byte of the latest frame last changed (0: not seen)
};

class Recording {
 public:
  struct Problem {
    std::string file;
    uint64_t line = 0;  // 0 in a binary file
    std::string why;
  };

  // Takes every record `reader` hands out; unreadable items are counted (the first ten kept with
  // their place). Returns false with `why` when the recording would grow beyond
  // kMaxRecordingFrames (nothing of this file is kept then).
  bool Add(logs::LogReader& reader, std::string_view file, std::string* why);
  // Orders the frames in time (a stable merge of the files) and builds the index; after the last
  // Add, before any query.
  void Finish();

  std::size_t Size() const { return frames_.size(); }
  bool Empty() const { return frames_.empty(); }
  int64_t StartMicros() const { return frames_.empty() ? 0 : frames_.front().micros; }
  int64_t EndMicros() const { return frames_.empty() ? 0 : frames_.back().micros; }
  const RecordedFrame& At(std::size_t position) const { return frames_[position]; }
  std::span<const uint8_t> DataOf(const RecordedFrame& frame) const {
    return {data_.data() + frame.dataAt, frame.length};
  }
  uint64_t Unreadable() const { return unreadable_; }
  const std::vector<Problem>& Problems() const { return problems_; }

  // How many frames have a time at or before `micros`: the moment's position.
  std::size_t PositionAt(int64_t micros) const;
  // The table at a position: one row per identifier that has a frame before it, by key.
  std::vector<RecordedRow> TableAt(std::size_t position) const;
  // An identifier's state at a position; count 0 when it has no frame before it.
  RecordedRow RowAt(uint32_t key, std::size_t position) const;
  // The positions of an identifier's frames, in time order (empty for one never seen).
  std::span<const uint32_t> FramesOf(uint32_t key) const;
  // How often each bit (byte * 8 + bit, bit 7 the most significant) of an identifier's data
  // changed from one of its frames to the next, over its frames before `position`.
  std::array<uint32_t, 64> FlipsAt(uint32_t key, std::size_t position) const;

  // The record of a frame, for writing it to a log.
  logs::LogRecord RecordOf(const RecordedFrame& frame) const;
  // Writes the frames of [fromMicros, toMicros] that pass `filters` (classic frames are matched
  // by identifier as the live filters match them; others by identifier too) and returns how many.
  std::size_t Write(logs::LogWriter& writer, int64_t fromMicros, int64_t toMicros,
                    const std::vector<IdFilter>& filters) const;

 private:
  std::vector<RecordedFrame> frames_;
  std::vector<uint8_t> data_;
  std::vector<std::string> channelNames_;  // by channel number, as the files named them
  std::unordered_map<uint32_t, std::vector<uint32_t>> byKey_;
  uint64_t unreadable_ = 0;
  std::vector<Problem> problems_;
  bool finished_ = false;
};

}  // namespace qlcli::monitor
