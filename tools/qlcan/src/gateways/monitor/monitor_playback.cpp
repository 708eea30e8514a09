/*
 * Turns the bytes of a log into a finished Recording and turns a position in a Recording into the
 * JSON a page draws. LoadLog stacks byte sources, picks a reader, lets Recording::Add take its
 * records, and calls Finish before anything is queried. RecordingView then works only from the
 * index: TableAt gives the rows, a walk back from the position gives the trace, and both go
 * through FrameOf and the same filter test. Nothing is kept between calls, so a page may jump to
 * any position in any order.
 */
#include "monitor_playback.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "log_formats.h"

namespace qlcli::monitor {

// The sources read from one another by reference and the reader reads from the topmost, so they
// are declared in that order and destroyed in reverse. A LogError thrown anywhere along the chain
// becomes a false return with the file's name put before its text.
bool LoadLog(Recording& recording, std::string_view name, std::string_view bytes,
             std::string* why) {
  try {
    logs::StringSource base(bytes);
    logs::PeekSource outer(base);
    logs::ByteSource* top = &outer;
    const logs::FormatInfo* format = logs::FormatOfPath(name).format;
    // A format without a reader can't be used here, so its name is dropped as a hint and the first
    // bytes decide instead.
    if (format != nullptr && format->reader == nullptr) format = nullptr;
    std::unique_ptr<logs::GzipSource> gzip;
    std::unique_ptr<logs::PeekSource> inner;
    if (logs::LooksGzipped(outer.Peek(2))) {
      // An unknown extension passes this test with format still null; the guess below then looks
      // at the inflated bytes.
      if (format != nullptr && !format->text) {
        *why = std::string(name) + " is gzip-compressed; only text formats are read from gzip";
        return false;
      }
      gzip = std::make_unique<logs::GzipSource>(outer);
      inner = std::make_unique<logs::PeekSource>(*gzip);
      top = inner.get();
    }
    if (format == nullptr) {
      // The cast holds because top points either to outer or to inner, and both are PeekSource
      // objects.
      format = &logs::GuessFormat(static_cast<logs::PeekSource*>(top)->Peek(512));
    }
    std::unique_ptr<logs::LogReader> reader = format->reader(*top);
    if (!recording.Add(*reader, name, why)) return false;
  } catch (const logs::LogError& error) {
    *why = std::string(name) + ": " + error.what();
    return false;
  }
  recording.Finish();
  if (recording.Empty()) {
    *why = std::string(name) + " holds no frame";
    if (!recording.Problems().empty()) {
      *why += " (line " + std::to_string(recording.Problems()[0].line) + ": " +
              recording.Problems()[0].why + ")";
    }
    return false;
  }
  return true;
}

CanFrame FrameOf(const Recording& recording, const RecordedFrame& recorded) {
  CanFrame frame;
  frame.id = recorded.id;
  frame.extended = recorded.Extended();
  std::span<const uint8_t> data = recording.DataOf(recorded);
  std::size_t length = std::min<std::size_t>(data.size(), 8);
  std::copy_n(data.begin(), length, frame.data.begin());
  // A remote frame has no data bytes but keeps the length it asks for. For the others dlc is the
  // count of bytes copied, so a 64-byte frame shows as 8.
  frame.dlc = static_cast<uint8_t>(
      (recorded.flags & RecordedFrame::kRemote) != 0 ? std::min<uint8_t>(recorded.dlc, 8) : length);
  return frame;
}

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The live table's rule: candump filters by identifier, else a part of the message's name.
bool Shows(const Cursor& cursor, const CanFrame& frame, const std::string& name) {
  // Identifier filters win: while there are any, the name filter isn't looked at. Only the
  // message's name is lowered here, so nameFilter has to be lower-case already to match.
  if (!cursor.filters.empty()) return Passes(cursor.filters, frame);
  if (cursor.nameFilter.empty()) return true;
  return Lower(name).find(cursor.nameFilter) != std::string::npos;
}

}  // namespace

nlohmann::json RecordingView(const Recording& recording, std::size_t position, const Cursor& cursor,
                             const std::unordered_map<uint32_t, std::string>& names,
                             BusState::Annotate annotate, const void* context) {
  // Keeps a position past the end from indexing beyond the last frame in the trace walk.
  position = std::min(position, recording.Size());
  auto nameOf = [&](uint32_t key) {
    auto it = names.find(key);
    return it == names.end() ? std::string() : it->second;
  };
  nlohmann::json rows = nlohmann::json::array();
  std::vector<RecordedRow> table = recording.TableAt(position);
  for (const RecordedRow& row : table) {
    const RecordedFrame& last = recording.At(row.last);
    CanFrame frame = FrameOf(recording, last);
    std::string name = nameOf(row.key);
    if (!Shows(cursor, frame, name)) continue;
    nlohmann::json changed = nlohmann::json::array();
    for (std::size_t i = 0; i < frame.dlc; ++i) changed.push_back(row.changedAt[i]);
    // The direction is the latest frame's (a count of sent frames would cost a walk over all).
    uint64_t tx = (last.flags & RecordedFrame::kTx) != 0 ? row.count : 0;
    // A period of 20 ms gives a rate of 50 per second. A negative period, from a single frame, is
    // sent as null with rate 0; a period of 0, from equal times, also gives rate 0 instead of a
    // division by zero.
    rows.push_back(
        {{"k", row.key},
         {"id", IdText(frame)},
         {"n", name},
         {"dlc", frame.dlc},
         {"d", DataText(frame)},
         {"c", row.count},
         {"tx", tx},
         {"p", row.periodMs < 0 ? nlohmann::json(nullptr) : nlohmann::json(row.periodMs)},
         {"l", last.micros},
         {"ch", changed},
         {"r", row.periodMs > 0 ? 1000.0 / row.periodMs : 0.0}});
  }

  // The trace: walking back from the cursor, the newest frames that pass the filter.
  std::vector<std::size_t> picked;
  // i is one past the frame looked at, so the walk can stop at 0 without an unsigned wrap. The
  // kTraceScan limit bounds the work when a filter matches rarely or not at all.
  for (std::size_t i = position, looked = 0;
       i > 0 && picked.size() < kTracePerUpdate && looked < kTraceScan; --i, ++looked) {
    const RecordedFrame& recorded = recording.At(i - 1);
    if (!Shows(cursor, FrameOf(recording, recorded), nameOf(recorded.Key()))) continue;
    picked.push_back(i - 1);
  }
  nlohmann::json trace = nlohmann::json::array();
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    const RecordedFrame& recorded = recording.At(*it);
    CanFrame frame = FrameOf(recording, recorded);
    std::span<const uint32_t> of = recording.FramesOf(recorded.Key());
    // Finds this frame's own place among its identifier's positions; the entry before it is the
    // previous frame of that identifier, whether or not the trace shows it. With positions 3, 9
    // and 14, frame 14 is measured against 9, and frame 3 gets a null delta.
    auto at = std::lower_bound(of.begin(), of.end(), static_cast<uint32_t>(*it));
    nlohmann::json delta = nullptr;
    if (at != of.begin()) delta = recorded.micros - recording.At(*(at - 1)).micros;
    trace.push_back({recorded.micros, IdText(frame), frame.dlc, DataText(frame),
                     (recorded.flags & RecordedFrame::kTx) != 0 ? "Tx" : "Rx", delta,
                     annotate == nullptr ? std::string() : annotate(context, frame)});
  }
  // The identifier count is taken from the whole table, so it also covers rows the filter hid.
  return {{"rows", rows}, {"trace", trace}, {"ids", table.size()}};
}

}  // namespace qlcli::monitor
