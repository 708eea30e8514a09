/*
 * Stores frames from log readers compactly and answers questions about any moment from an index.
 * Add appends fixed-size frames to one array and their bytes to another; Finish sorts the frames
 * and lists, for each key, the positions of its frames. A moment is expressed as a position, the
 * number of frames before it, which PositionAt finds from a time. The queries by identifier cut
 * that key's list at the position by binary search, so they need Finish to have run after the last
 * Add. Write goes the other way, turning stored frames back into log records.
 */
#include "monitor_recording.h"

#include <algorithm>
#include <bit>

#include "monitor_state.h"

namespace qlcli::monitor {

// The sizes noted at the start let a file that overruns the limit be cut off again, so frames and
// bytes taken from earlier files stay.
bool Recording::Add(logs::LogReader& reader, std::string_view file, std::string* why) {
  std::size_t framesBefore = frames_.size();
  std::size_t dataBefore = data_.size();
  logs::LogRecord record;
  logs::Unreadable unreadable;
  while (true) {
    logs::ReadStatus status = reader.Next(record, unreadable);
    if (status == logs::ReadStatus::kEnd) break;
    if (status == logs::ReadStatus::kUnreadable) {
      ++unreadable_;
      if (problems_.size() < kRecordingProblemsKept) {
        problems_.push_back({std::string(file), unreadable.line, unreadable.why});
      }
      continue;
    }
    // Tested before the append, so a recording of exactly kMaxRecordingFrames is still accepted.
    if (frames_.size() >= kMaxRecordingFrames) {
      frames_.resize(framesBefore);
      data_.resize(dataBefore);
      *why = std::string(file) + " makes the recording longer than " +
             std::to_string(kMaxRecordingFrames) + " frames";
      return false;
    }
    RecordedFrame frame;
    // Times are cut to whole microseconds; the rest of the nanoseconds isn't kept, so RecordOf
    // gives back multiples of 1000.
    frame.micros = record.nanos / 1000;
    frame.id = record.id;
    frame.channel = record.channel;
    // A remote frame's length is what it requests, not bytes it carries. It is moved to dlc and
    // length becomes 0, which makes DataOf return an empty span; RecordOf undoes this.
    frame.length = record.type == logs::FrameType::kRemote ? 0 : record.length;
    frame.dlc = record.type == logs::FrameType::kRemote ? record.length : record.dlc;
    frame.flags = static_cast<uint8_t>(
        (record.extended ? RecordedFrame::kExtended : 0) |
        (record.direction == logs::Direction::kTx ? RecordedFrame::kTx : 0) |
        (record.fd ? RecordedFrame::kFd : 0) | (record.brs ? RecordedFrame::kBrs : 0) |
        (record.esi ? RecordedFrame::kEsi : 0) |
        (record.type == logs::FrameType::kRemote ? RecordedFrame::kRemote : 0) |
        (record.type == logs::FrameType::kError ? RecordedFrame::kError : 0));
    // Each frame carries the offset of its bytes, so Finish can reorder frames without touching
    // data_. At 64 bytes a frame, the CAN FD maximum, the frame limit gives 1.28 billion bytes,
    // which fits 32 bits.
    frame.dataAt = static_cast<uint32_t>(data_.size());
    data_.insert(data_.end(), record.data.begin(), record.data.begin() + frame.length);
    if (!record.channelName.empty()) {
      // The channel number is the index, so channel 3 needs four entries and unnamed ones stay
      // empty. The first name given to a channel is kept when a later record or file names it
      // differently.
      if (channelNames_.size() <= frame.channel) channelNames_.resize(frame.channel + 1u);
      if (channelNames_[frame.channel].empty()) channelNames_[frame.channel] = record.channelName;
    }
    frames_.push_back(frame);
  }
  finished_ = false;
  return true;
}

void Recording::Finish() {
  // Files are each in order as a rule; a stable sort merges them and keeps equal times in file
  // order.
  std::stable_sort(
      frames_.begin(), frames_.end(),
      [](const RecordedFrame& a, const RecordedFrame& b) { return a.micros < b.micros; });
  // Sorting moves frames, so positions from an earlier Finish no longer hold and the index is
  // built anew.
  byKey_.clear();
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    // Walking the frames in order leaves each list ascending, which the binary searches in RowAt
    // and FlipsAt rely on.
    byKey_[frames_[i].Key()].push_back(static_cast<uint32_t>(i));
  }
  finished_ = true;
}

std::size_t Recording::PositionAt(int64_t micros) const {
  // Frames at exactly the given time are included: with times 10, 20, 20 and 30, asking for 20
  // gives position 3.
  auto it = std::upper_bound(frames_.begin(), frames_.end(), micros,
                             [](int64_t t, const RecordedFrame& f) { return t < f.micros; });
  return static_cast<std::size_t>(it - frames_.begin());
}

// The span views the index itself and copies nothing, so it must not be used after another Finish.
std::span<const uint32_t> Recording::FramesOf(uint32_t key) const {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return {};
  return it->second;
}

// With no frame before the position, the row comes back with count 0 and last still 0, which is
// then not a real position; test count first.
RecordedRow Recording::RowAt(uint32_t key, std::size_t position) const {
  RecordedRow row;
  row.key = key;
  std::span<const uint32_t> positions = FramesOf(key);
  // Its frames before `position`: [0, n).
  std::size_t n = static_cast<std::size_t>(
      std::lower_bound(positions.begin(), positions.end(), position) - positions.begin());
  row.count = n;
  if (n == 0) return row;
  row.last = positions[n - 1];
  if (n >= 2) {
    // The mean over the newest frames, as the live table's period.
    std::size_t first = n > kPeriodFrames ? n - kPeriodFrames : 0;
    // Three frames at 0, 10000 and 30000 microseconds, all within kPeriodFrames, have two gaps and
    // give 30000 / 2 / 1000 = 15 ms. The divisor is the number of gaps, not of frames.
    row.periodMs =
        static_cast<double>(frames_[positions[n - 1]].micros - frames_[positions[first]].micros) /
        static_cast<double>(n - 1 - first) / 1000.0;
  }
  // When each byte of the latest frame last changed, as the live table counts it: the time of
  // the newest frame whose byte differs from the frame before (a byte that came or went with the
  // length counts); 0 when it never changed within the look-back.
  std::size_t bytes = std::min<std::size_t>(DataOf(frames_[row.last]).size(), 8);
  // Counts the bytes whose last change is still to be found, so the walk back ends as soon as each
  // has one.
  std::size_t open = bytes;
  std::array<bool, 8> found{};
  std::size_t stop = n > kChangeLookBack ? n - kChangeLookBack : 0;
  // Going from newest to oldest, the first difference met for a byte is its latest change, and
  // found keeps older ones from overwriting it. k stays above stop, so k - 1 is a valid entry.
  for (std::size_t k = n - 1; k > stop && open > 0; --k) {
    std::span<const uint8_t> before = DataOf(frames_[positions[k - 1]]);
    std::span<const uint8_t> after = DataOf(frames_[positions[k]]);
    for (std::size_t i = 0; i < bytes; ++i) {
      if (found[i]) continue;
      bool wasThere = i < before.size();
      bool isThere = i < after.size();
      if (wasThere != isThere || (isThere && before[i] != after[i])) {
        found[i] = true;
        row.changedAt[i] = frames_[positions[k]].micros;
        --open;
      }
    }
  }
  return row;
}

std::vector<RecordedRow> Recording::TableAt(std::size_t position) const {
  std::vector<RecordedRow> rows;
  rows.reserve(byKey_.size());
  for (const auto& [key, positions] : byKey_) {
    // An identifier whose first frame is at or after the position has no row yet, and checking the
    // front of its list saves the search.
    if (positions.empty() || positions.front() >= position) continue;
    rows.push_back(RowAt(key, position));
  }
  // The hash map has no useful order; sorting by key keeps rows in place between updates and puts
  // extended identifiers, with bit 31 set, after standard ones.
  std::sort(rows.begin(), rows.end(),
            [](const RecordedRow& a, const RecordedRow& b) { return a.key < b.key; });
  return rows;
}

// Compares each frame with the one before it over the identifier's whole history up to the
// position. Unlike RowAt it has no look-back limit, so the cost grows with the number of frames.
std::array<uint32_t, 64> Recording::FlipsAt(uint32_t key, std::size_t position) const {
  std::array<uint32_t, 64> flips{};
  std::span<const uint32_t> positions = FramesOf(key);
  std::size_t n = static_cast<std::size_t>(
      std::lower_bound(positions.begin(), positions.end(), position) - positions.begin());
  for (std::size_t k = 1; k < n; ++k) {
    std::span<const uint8_t> a = DataOf(frames_[positions[k - 1]]);
    std::span<const uint8_t> b = DataOf(frames_[positions[k]]);
    std::size_t bytes = std::min<std::size_t>(std::max(a.size(), b.size()), 8);
    for (std::size_t i = 0; i < bytes; ++i) {
      // A byte missing from the shorter frame counts as 0, so a byte that appears with value 0
      // adds no flip.
      uint8_t changed = static_cast<uint8_t>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
      while (changed != 0) {
        int bit = std::countr_zero(changed);
        // Slots run from the most significant bit down within a byte: a change of 0x81 in byte 1
        // raises slot 8 for the top bit and slot 15 for the lowest.
        ++flips[i * 8 + 7 - static_cast<std::size_t>(bit)];
        // Clears the lowest set bit, so the loop runs once per changed bit.
        changed = static_cast<uint8_t>(changed & (changed - 1));
      }
    }
  }
  return flips;
}

logs::LogRecord Recording::RecordOf(const RecordedFrame& frame) const {
  logs::LogRecord record;
  record.nanos = frame.micros * 1000;
  record.id = frame.id;
  record.extended = frame.Extended();
  record.type = (frame.flags & RecordedFrame::kError)    ? logs::FrameType::kError
                : (frame.flags & RecordedFrame::kRemote) ? logs::FrameType::kRemote
                                                         : logs::FrameType::kData;
  record.fd = (frame.flags & RecordedFrame::kFd) != 0;
  record.brs = (frame.flags & RecordedFrame::kBrs) != 0;
  record.esi = (frame.flags & RecordedFrame::kEsi) != 0;
  record.direction =
      (frame.flags & RecordedFrame::kTx) ? logs::Direction::kTx : logs::Direction::kRx;
  record.channel = frame.channel;
  if (frame.channel < channelNames_.size()) record.channelName = channelNames_[frame.channel];
  // The requested length was stored in dlc, so both fields are filled from it and no data is
  // copied.
  if (record.type == logs::FrameType::kRemote) {
    record.length = frame.dlc;
    record.dlc = frame.dlc;
  } else {
    record.length = frame.length;
    record.dlc = frame.dlc;
    std::span<const uint8_t> data = DataOf(frame);
    std::copy(data.begin(), data.end(), record.data.begin());
  }
  return record;
}

// Both ends of the time range are included. An empty filter list lets every frame through, and the
// writer is finished even when no frame matched.
std::size_t Recording::Write(logs::LogWriter& writer, int64_t fromMicros, int64_t toMicros,
                             const std::vector<IdFilter>& filters) const {
  auto first = std::lower_bound(frames_.begin(), frames_.end(), fromMicros,
                                [](const RecordedFrame& f, int64_t t) { return f.micros < t; });
  std::size_t written = 0;
  for (auto it = first; it != frames_.end() && it->micros <= toMicros; ++it) {
    if (!filters.empty()) {
      // The filters take a CanFrame, so a probe with just the identifier and its extended flag
      // stands for the frame; its data and dlc are left at their defaults.
      CanFrame probe;
      probe.id = it->id;
      probe.extended = it->Extended();
      if (!Passes(filters, probe)) continue;
    }
    writer.Write(RecordOf(*it));
    ++written;
  }
  writer.Finish();
  return written;
}

}  // namespace qlcli::monitor
