/*
 * Folds a bus's frames into one row per identifier, a ring of trace frames and a record for
 * downloads, and turns what is new into JSON for each page. Add feeds all three; Roll turns the
 * counts into rates once a window is over. Add, SetNames and Roll stamp a row they change with the
 * next value of one version counter, and Update sends the rows above the version in the page's
 * cursor, while the trace runs on a sequence number of its own. SetFilter and FrameFromForm turn
 * what a user typed into a filter or a frame.
 */
#include "monitor_state.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "numbers.h"

namespace qlcli::monitor {

// Pads to at least 3 or 8 digits, so standard 0x12 gives "012". The 12 characters hold the longest
// result, 8 digits and the terminator.
std::string IdText(const CanFrame& frame) {
  char text[12];
  std::snprintf(text, sizeof text, frame.extended ? "%08X" : "%03X", frame.id);
  return text;
}

// The length code may exceed 8 while the data may not, hence the cap. Each byte gives its high
// digit first: 0x5A becomes "5A".
std::string DataText(const CanFrame& frame) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  std::size_t length = std::min<std::size_t>(frame.dlc, 8);
  for (std::size_t i = 0; i < length; ++i) {
    text += kHex[frame.data[i] >> 4];
    text += kHex[frame.data[i] & 15];
  }
  return text;
}

// Lays out the frame's bits, appends their CRC, then counts the stuff bits by walking the result.
// The longest case, extended with 8 bytes, takes 1+11+1+1+18+3+4+64+15 = 118 bits and so fits the
// array of 128. A standard frame with 8 bytes has 98 bits before stuffing and takes 111 with the
// fixed tail of 13.
uint32_t WireBits(const CanFrame& frame) {
  // The stuffed part, start of frame to the CRC's last bit, most significant bit first.
  std::array<uint8_t, 128> bits{};
  std::size_t n = 0;
  auto put = [&](uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bits[n++] = static_cast<uint8_t>((value >> i) & 1);
  };
  std::size_t length = std::min<std::size_t>(frame.dlc, 8);
  put(0, 1);  // start of frame
  if (frame.extended) {
    // An extended identifier goes out in two parts, the upper 11 bits before SRR and IDE and the
    // lower 18 after them: 0x18FF0001 splits into 0x63F and 0x30001.
    put(frame.id >> 18, 11);
    put(1, 1);  // SRR
    put(1, 1);  // IDE
    put(frame.id & 0x3FFFF, 18);
    put(0, 3);  // RTR, r1, r0
  } else {
    put(frame.id, 11);
    put(0, 3);  // RTR, IDE, r0
  }
  put(std::min<uint32_t>(frame.dlc, 15), 4);
  for (std::size_t i = 0; i < length; ++i) put(frame.data[i], 8);
  uint32_t crc = 0;  // CRC-15, x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1
  // Runs over the bits laid out so far, so it has to come before the CRC itself is appended.
  for (std::size_t i = 0; i < n; ++i) {
    uint32_t top = ((crc >> 14) & 1) ^ bits[i];
    crc = (crc << 1) & 0x7FFF;
    // 0x4599 holds the polynomial's terms below x^15; the x^15 term is the bit just shifted out.
    if (top) crc ^= 0x4599;
  }
  put(crc, 15);
  // After five equal bits the sender inserts one of the other value, which counts for the next run.
  uint32_t stuffed = 0;
  // 2 equals neither bit value, so the first bit starts a run of its own.
  uint8_t last = 2;
  int run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (bits[i] == last) {
      ++run;
    } else {
      last = bits[i];
      run = 1;
    }
    // The inserted bit opens the next run with length 1. In 000001111 the five zeros add a 1,
    // which with the four ones makes five again, so two bits are stuffed.
    if (run == 5) {
      ++stuffed;
      last = static_cast<uint8_t>(!last);
      run = 1;
    }
  }
  // CRC delimiter, ACK slot and delimiter, end of frame (7), interframe space (3).
  return static_cast<uint32_t>(n) + stuffed + 13;
}

// n stamps span n - 1 intervals. With count 100, n is 64, the newest stamp is in slot 99 % 64 = 35
// and the oldest in slot 36 % 64 = 36, 63 intervals apart.
double Row::PeriodMs() const {
  if (count < 2) return -1;
  std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(count, kPeriodFrames));
  std::size_t newest = static_cast<std::size_t>((count - 1) % kPeriodFrames);
  std::size_t oldest = static_cast<std::size_t>((count - n) % kPeriodFrames);
  return static_cast<double>(stamps[newest] - stamps[oldest]) / 1000.0 / static_cast<double>(n - 1);
}

// Updates the totals, the record, the trace and the row, in that order. The trace delta and the
// byte comparison need the row's previous frame, so the row is overwritten last.
void BusState::Add(const CanFrame& frame, int64_t micros, bool tx) {
  // A window that ended before this frame is closed first, so that an idle bus's rates fall to 0
  // and a frame after a pause is not averaged over it.
  if (windowStart_ == 0 || micros - windowStart_ >= kRateWindowUs) Roll(micros);
  ++total_;
  // Without a bit rate there is no load to work out, so the bit count is spared.
  if (bitrate_ != 0) wireBits_ += WireBits(frame);
  StoredFrame stored{micros, frame};
  if (record_.size() < kRecordFrames) {
    // Growth is steered by hand so that the space asked for doubles from 4096 up to 524288 and
    // then stops at the limit of 1000000 instead of overshooting it.
    if (record_.capacity() == record_.size()) {
      record_.reserve(std::min(kRecordFrames, std::max<std::size_t>(4096, record_.size() * 2)));
    }
    record_.push_back(stored);
  } else {
    // Once the record is full, recordNext_ is the slot of the oldest frame, which the new one
    // replaces.
    record_[recordNext_] = stored;
    recordNext_ = (recordNext_ + 1) % kRecordFrames;
  }

  uint32_t key = KeyOf(frame);
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    // With the table full, a frame of a new identifier still counts in the total, the record and
    // the trace. Its delta stays -1, because no row holds the time of the previous one.
    if (rows_.size() >= kMaxIdentifiers) {
      ++untabled_;
      trace_[traceSeq_ % kTraceFrames] = {micros, frame, -1, tx};
      ++traceSeq_;
      return;
    }
    it = rows_.emplace(key, Row{}).first;
    auto name = names_.find(key);
    if (name != names_.end()) it->second.name = name->second;
  }
  Row& row = it->second;
  trace_[traceSeq_ % kTraceFrames] = {micros, frame, row.count > 0 ? micros - row.lastMicros : -1,
                                      tx};
  ++traceSeq_;
  if (tx) ++row.txCount;
  // The first frame has nothing to compare with and leaves changedAt at 0. Afterwards the longer
  // of the two frames sets the range, so a byte that appears or vanishes counts as changed: going
  // from 8 bytes to 6 marks bytes 6 and 7.
  if (row.count > 0) {
    std::size_t length = std::max<std::size_t>(std::min<std::size_t>(frame.dlc, 8),
                                               std::min<std::size_t>(row.last.dlc, 8));
    for (std::size_t i = 0; i < length; ++i) {
      bool wasThere = i < row.last.dlc;
      bool isThere = i < frame.dlc;
      if (wasThere != isThere || row.last.data[i] != frame.data[i]) row.changedAt[i] = micros;
    }
  }
  row.last = frame;
  // The slot is taken from the count before it is raised, which is why PeriodMs finds the newest
  // stamp at count - 1.
  row.stamps[row.count % kPeriodFrames] = micros;
  ++row.count;
  row.lastMicros = micros;
  row.version = ++version_;
}

// Rows, trace and record stay as they are; Update reports the end and its reason in the status.
void BusState::SetEnded(const std::string& why) {
  ended_ = true;
  why_ = why;
}

// Keeps the names for rows first seen later and renames the present ones. A row whose identifier
// is not in the map loses its name, and only a row whose name differs gets a new version, so pages
// are not sent the others again.
void BusState::SetNames(const std::unordered_map<uint32_t, std::string>& names) {
  names_ = names;
  for (auto& [key, row] : rows_) {
    auto name = names_.find(key);
    std::string now = name == names_.end() ? std::string() : name->second;
    if (now != row.name) {
      row.name = now;
      row.version = ++version_;
    }
  }
}

// The first call only opens a window, and calls before a window is over do nothing, so it may be
// called at any pace. A window can last longer than a second, so rates divide by the real time:
// 300 frames in 1.5 s give 200 per second.
void BusState::Roll(int64_t now) {
  if (windowStart_ == 0) {
    windowStart_ = now;
    totalAtWindow_ = total_;
    return;
  }
  int64_t elapsed = now - windowStart_;
  if (elapsed < kRateWindowUs) return;
  double seconds = static_cast<double>(elapsed) / 1e6;
  rate_ = static_cast<double>(total_ - totalAtWindow_) / seconds;
  // Bits on the wire as a percentage of what the bit rate allows: 250000 bits in 1 s at 500000
  // bits/s give 50.
  load_ = bitrate_ == 0 ? 0 : static_cast<double>(wireBits_) * 100.0 / (seconds * bitrate_);
  wireBits_ = 0;
  totalAtWindow_ = total_;
  windowStart_ = now;
  movingRows_ = 0;
  // Only a changed rate raises a row's version. movingRows_ is counted anew each window, and
  // RatesMoving uses it to tell whether another window has to be closed before the rates rest at
  // 0.
  for (auto& [key, row] : rows_) {
    double rate = static_cast<double>(row.count - row.countAtWindow) / seconds;
    row.countAtWindow = row.count;
    if (rate != 0) ++movingRows_;
    if (rate != row.rate) {
      row.rate = rate;
      row.version = ++version_;
    }
  }
}

// Rows are not erased and an unordered_map keeps its elements in place when it grows, so the
// pointer outlasts later Adds, though what it points to changes with them.
const Row* BusState::Find(uint32_t key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

// Identifier filters take precedence over the name filter. The latter is already in lower case
// from SetFilter, so only the row's name is converted; a row without a name does not match it.
bool BusState::Shows(const Cursor& cursor, const CanFrame& frame, const Row& row) const {
  if (!cursor.filters.empty()) return Passes(cursor.filters, frame);
  if (cursor.nameFilter.empty()) return true;
  std::string name = row.name;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.find(cursor.nameFilter) != std::string::npos;
}

// "ch" has one time per data byte shown, and "p" is null until a second frame gives a period.
nlohmann::json BusState::RowJson(uint32_t key, const Row& row) const {
  nlohmann::json changed = nlohmann::json::array();
  for (std::size_t i = 0; i < std::min<std::size_t>(row.last.dlc, 8); ++i) {
    changed.push_back(row.changedAt[i]);
  }
  double period = row.PeriodMs();
  return {{"k", key},
          {"id", IdText(row.last)},
          {"n", row.name},
          {"dlc", row.last.dlc},
          {"d", DataText(row.last)},
          {"c", row.count},
          {"p", period < 0 ? nlohmann::json(nullptr) : nlohmann::json(period)},
          {"l", row.lastMicros},
          {"ch", changed},
          {"r", row.rate},
          {"tx", row.txCount}};
}

// The cursor moves past rows that its filter hid as well. After a filter change the caller
// therefore needs allRows to get rows that have not changed since.
nlohmann::json BusState::Update(Cursor& cursor, int64_t now, bool allRows, Annotate annotate,
                                const void* context) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [key, row] : rows_) {
    if (!allRows && row.version <= cursor.version) continue;
    if (!Shows(cursor, row.last, row)) continue;
    rows.push_back(RowJson(key, row));
  }
  cursor.version = version_;

  // The trace: the newest frames since the page's previous update; older ones are skipped.
  uint64_t from = cursor.traceSeq;
  // At most the newest 100 frames are sent, well within the ring of 1024, so their slots are not
  // overwritten yet. With traceSeq_ at 1000 and a cursor at 750, sending starts at 900 and 150
  // count as skipped, before any filter is applied.
  uint64_t oldestKept = traceSeq_ > kTracePerUpdate ? traceSeq_ - kTracePerUpdate : 0;
  if (from > traceSeq_) {
    from = oldestKept;  // a fresh cursor starts with the newest frames
  } else if (from < oldestKept) {
    cursor.skipped += oldestKept - from;
    from = oldestKept;
  }
  // [micros, id, dlc, data, "Rx" or "Tx", delta in micros (null: the first), text]
  nlohmann::json trace = nlohmann::json::array();
  bool filtered = !cursor.filters.empty() || !cursor.nameFilter.empty();
  for (uint64_t seq = from; seq < traceSeq_; ++seq) {
    const TraceFrame& s = trace_[seq % kTraceFrames];
    if (!cursor.filters.empty()) {
      if (!Passes(cursor.filters, s.frame)) continue;
    } else if (filtered) {
      // A name filter needs the row for its name, so frames of identifiers beyond the table do not
      // pass it, whereas identifier filters test the frame alone.
      auto it = rows_.find(KeyOf(s.frame));
      if (it == rows_.end() || !Shows(cursor, s.frame, it->second)) continue;
    }
    trace.push_back({s.micros, IdText(s.frame), s.frame.dlc, DataText(s.frame), s.tx ? "Tx" : "Rx",
                     s.deltaUs < 0 ? nlohmann::json(nullptr) : nlohmann::json(s.deltaUs),
                     annotate == nullptr ? std::string() : annotate(context, s.frame)});
  }
  cursor.traceSeq = traceSeq_;

  nlohmann::json status = {
      {"bus", cursor.bus},
      {"name", name_},
      {"serial", serial_},
      {"fps", rate_},
      {"bitrate", bitrate_},
      {"load", bitrate_ == 0 ? nlohmann::json(nullptr) : nlohmann::json(load_)},
      {"total", total_},
      {"dropped", dropped_},
      {"skipped", cursor.skipped},
      {"untabled", untabled_},
      {"ids", rows_.size()},
      {"unplugged", ended_},
      {"why", why_}};
  return {{"now", now}, {"all", allRows}, {"rows", rows}, {"trace", trace}, {"status", status}};
}

// A full record is a ring: with recordNext_ at 3, slots 3 to the end come first, then 0 to 2.
std::vector<StoredFrame> BusState::Record() const {
  std::vector<StoredFrame> frames;
  frames.reserve(record_.size());
  if (record_.size() < kRecordFrames) {
    frames = record_;
  } else {
    frames.insert(frames.end(), record_.begin() + static_cast<std::ptrdiff_t>(recordNext_),
                  record_.end());
    frames.insert(frames.end(), record_.begin(),
                  record_.begin() + static_cast<std::ptrdiff_t>(recordNext_));
  }
  return frames;
}

// Leaves at most one kind of filter set. The text is tried as identifier filters first and becomes
// a name part only if that fails. Parsing goes into a local list, so a failed attempt leaves
// nothing in the cursor. The cursor's place in the stream is not touched.
void SetFilter(Cursor& cursor, const std::string& text) {
  cursor.filters.clear();
  cursor.nameFilter.clear();
  std::string trimmed = text;
  trimmed.erase(std::remove_if(trimmed.begin(), trimmed.end(),
                               [](unsigned char c) { return std::isspace(c); }),
                trimmed.end());
  if (trimmed.empty()) return;
  std::vector<IdFilter> filters;
  std::string why;
  if (ParseFilters(trimmed, &filters, &why)) {
    cursor.filters = std::move(filters);
    return;
  }
  cursor.nameFilter = trimmed;
  std::transform(cursor.nameFilter.begin(), cursor.nameFilter.end(), cursor.nameFilter.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

}  // namespace qlcli::monitor

namespace qlcli::monitor {
namespace {

std::string WithoutSpaces(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (!std::isspace(c)) out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

// Checks the identifier, then builds frame notation and leaves the data to ParseFrame: "0x1a" with
// "DE AD" becomes "01A#DEAD". `why` is written without a check, so it must not be null.
std::optional<CanFrame> FrameFromForm(const std::string& id, const std::string& data,
                                      const std::string& dlc, bool extended, std::string* why) {
  std::string idText = WithoutSpaces(id);
  if (idText.size() > 2 && idText[0] == '0' && (idText[1] == 'x' || idText[1] == 'X')) {
    idText = idText.substr(2);
  }
  // The digit limit alone is not enough: three digits reach FFF and eight reach FFFFFFFF, so the
  // values are checked against 7FF here and 1FFFFFFF below.
  std::optional<uint64_t> parsed = ParseHexDigits(idText, extended ? 8 : 3);
  if (!parsed || (!extended && *parsed > 0x7FF)) {
    *why = extended ? "ID: 1 to 8 hex digits"
                    : "ID: 1 to 3 hex digits, at most 7FF (tick Extended for a 29-bit identifier)";
    return std::nullopt;
  }
  uint32_t value = static_cast<uint32_t>(*parsed);
  if (value > 0x1FFFFFFF) {
    *why = "ID: at most 1FFFFFFF";
    return std::nullopt;
  }
  // The number of digits is all that tells ParseFrame of `extended`, so a ticked 1A has to be
  // written as 0000001A.
  char padded[12];
  std::snprintf(padded, sizeof padded, extended ? "%08X" : "%03X", value);

  std::string bytes;
  for (unsigned char c : data) {
    if (!std::isspace(c) && c != '.') bytes += static_cast<char>(c);
  }
  std::string reason;
  std::optional<CanFrame> frame = ParseFrame(std::string(padded) + "#" + bytes, &reason);
  if (!frame) {
    *why = "Data: " + reason;
    return std::nullopt;
  }
  std::string dlcText = WithoutSpaces(dlc);
  if (!dlcText.empty()) {
    if (dlcText.size() > 1 || dlcText[0] < '0' || dlcText[0] > '8') {
      *why = "DLC: 0 to 8";
      return std::nullopt;
    }
    uint8_t length = static_cast<uint8_t>(dlcText[0] - '0');
    // A length code above the data is accepted, so 2 bytes with DLC 8 send six zeros after them.
    // One below the data is refused rather than cutting bytes off.
    if (length < frame->dlc) {
      *why =
          "DLC: " + dlcText + " is shorter than the " + std::to_string(frame->dlc) + " data bytes";
      return std::nullopt;
    }
    frame->dlc = length;  // the bytes beyond the data are 0 already
  }
  return frame;
}

}  // namespace qlcli::monitor
