// What pages ask of the monitor and what it tells them: the requests a page sends over its
// WebSocket, the updates it is sent, and the downloads of a bus's record. Every function here is
// called with the monitor's lock held, except Download, which takes it itself.
//
// The update protocol. One WebSocket per page (/ws); every message is a JSON object whose "t"
// names it.
//
// Page to monitor (answers, if any, come as notes or fields of the next update):
//   {"t":"bus", "bus":N}                   show bus N (the page's cursor starts afresh)
//   {"t":"filter", "text":"123:7FF"}       rows and trace: candump filters or a part of a name
//   {"t":"open", "k":KEY, "on":BOOL}       the row's decoded signals wanted (KEY: id, bit 31
//   extended)
//   {"t":"plot", "signal":"MSG.SIG", "on":BOOL}
//   {"t":"send"|"start", "id":"123", "extended":BOOL, "data":"01 02", "dlc":"", "interval":"100",
//    "message":"MSG", "values":{"SIG":"12.5"}}   once, or a periodic job (message: by its signals)
//   {"t":"stop", "job":N}                  ends the page's job N (or removes one its bus ended)
//   {"t":"encode", "message":"MSG", "values":{...}}  the message's bytes, as "encoded"
//   {"t":"dbc", "name":"file.dbc", "text":"..."}     the page's DBC file for every page
//             ("encoding":"windows-1252": the text was read so, and is turned back into bytes)
//   {"t":"seek", "at":MICROS} or {"t":"seek", "step":N}  on a recording: the cursor to a time,
//                                          or N frames on (frames up to the cursor are shown)
// Numbers are whole JSON numbers in range; anything else is refused with an error note.
//
// Monitor to page: {"t":"update", ...}, only when something in it changed since the page's
// previous one, at most kUpdatesPerSecond a second:
//   now       the monitor's wall clock, micros
//   all       true: "rows" is every row the page shows (forget the others)
//   rows      changed rows: {k, id, n (name), dlc, d (hex), c (count), tx (of c, sent), p (period
//             ms or null), l (last, micros), ch (per byte: micros of its last change), r
//             (frames/s)}
//   trace     newest frames passing the filter: [micros, id, dlc, hex, "Rx"|"Tx", delta micros or
//             null, signals text]
//   status    the bus: bus, name, serial, fps, bitrate, load (% or null), total, dropped,
//             skipped, untabled, ids, unplugged, why
//   jobs      the page's jobs: {job, bus, id, dlc, d, ms, sent, failed, ended (why, or "")}
//   signals   {KEY: [{name, value, unit, label}]} of open rows that changed
//   points    {"MSG.SIG": [micros, value, unit]} new points of plotted signals
//   encoded   {message, id, extended, dlc, d} the answer to "encode"
//   diag      new ISO-TP payloads of the watched pairs, oldest first, as `qlcan isotp dump
//             --json` writes them: {time (s), from, to, direction, length, data, uds: {service,
//             text, ...}} or {time, from, to, direction, error}
//   notes     [{kind: "error"|"sent"|"dbc", text}]
//   still     true on a recording: "now" is the cursor's time, which stands until the next update
//   traceAll  true on a recording: "trace" is the trace at the cursor (replace, not add)
//   status.recording  on a recording: {start, end, at, position, frames, unreadable}
//   hello     first update: {buses: [{name, serial, recording (a log file's: {start, end,
//             frames})}], updatesPerSecond, maxJobs, formats (of the logs written: [name])}
//   dbc       when (re)loaded: {file, messages: [{name, id, extended, signals: [...]}],
//             warnings: [what reading the file skipped]}
// Fields whose content did not change (status, jobs) are left out.
#include <civetweb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "capture.h"
#include "monitor_impl.h"
#include "log_formats.h"
#include "monitor_playback.h"
#include "numbers.h"

namespace qlcli::monitor {
namespace {

// A whole number field of a request: absent gives `fallback`; a fraction, a negative number, one
// beyond `max` (such as 3.3e82, which no integer holds) or another type gives nothing.
std::optional<uint64_t> WholeField(const json& message, const char* key, uint64_t fallback,
                                   uint64_t max) {
  auto it = message.find(key);
  if (it == message.end()) return fallback;
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    return value <= max ? std::optional<uint64_t>(value) : std::nullopt;
  }
  if (it->is_number_float()) {
    double value = it->get<double>();
    if (!std::isfinite(value) || value < 0 || value != std::floor(value) ||
        value > static_cast<double>(max)) {
      return std::nullopt;
    }
    return static_cast<uint64_t>(value);
  }
  return std::nullopt;  // negative integers, strings, ...
}

std::string AnnotateFrame(const void* signals, const CanFrame& frame) {
  return static_cast<const Signals*>(signals)->Annotate(frame);
}

}  // namespace

json Monitor::Impl::JobsJson(uint32_t pageNumber) const {
  json list = json::array();
  for (const Job& job : jobs) {
    if (job.page != pageNumber) continue;
    list.push_back({{"job", job.tag & ~kTagFlag},
                    {"bus", job.bus},
                    {"id", IdText(job.frame)},
                    {"dlc", job.frame.dlc},
                    {"d", DataText(job.frame)},
                    {"ms", static_cast<double>(job.intervalUs) / 1000.0},
                    {"sent", job.sent},
                    {"failed", job.failed},
                    {"ended", job.ended}});
  }
  return list;
}

std::optional<std::string> Monitor::Impl::BuildUpdate(Page& page) {
  int64_t now = WallMicros();
  uint32_t busIndex = page.cursor.bus;
  const Recorded* recorded = RecordingOf(busIndex);
  bool wasAll = page.allRows;
  json update;
  if (recorded != nullptr) {
    update = RecordingUpdate(page, *recorded);
  } else {
    BusState& bus = buses[busIndex];
    newsPosted[busIndex] = false;
    bus.Roll(now);
    update = bus.Update(page.cursor, now, page.allRows,
                        signals.Loaded() ? &AnnotateFrame : nullptr, &signals);
  }
  page.allRows = false;
  bool changed = wasAll || !update["rows"].empty() || !update["trace"].empty();
  std::vector<std::string> diag;
  if (recorded == nullptr) diag = diagnostics[busIndex].Since(&page.diagSeq);
  if (!diag.empty()) {
    json list = json::array();
    for (const std::string& text : diag) list.push_back(json::parse(text));
    update["diag"] = std::move(list);
    changed = true;
  }
  std::string status = Dump(update["status"]);
  if (status == page.lastStatus) {
    update.erase("status");
  } else {
    page.lastStatus = std::move(status);
    changed = true;
  }
  json jobList = JobsJson(page.number);
  std::string jobText = Dump(jobList);
  if (jobText != page.lastJobs) {
    page.lastJobs = std::move(jobText);
    update["jobs"] = std::move(jobList);
    changed = true;
  }
  update["t"] = "update";
  if (!page.helloSent) {
    page.helloSent = true;
    json list = json::array();
    for (const BusState& b : buses) list.push_back({{"name", b.Name()}, {"serial", b.Serial()}});
    for (const auto& r : recordings) {
      list.push_back({{"name", r->name},
                      {"serial", "recording"},
                      {"recording",
                       {{"start", r->recording.StartMicros()},
                        {"end", r->recording.EndMicros()},
                        {"frames", r->recording.Size()}}}});
    }
    update["hello"] = {
        {"buses", list}, {"updatesPerSecond", kUpdatesPerSecond}, {"maxJobs", kMaxJobsPerPage}};
    json formats = json::array();
    for (const logs::FormatInfo& format : logs::AllFormats()) {
      if (format.writer != nullptr) formats.push_back(format.name);
    }
    update["hello"]["formats"] = std::move(formats);
    changed = true;
  }
  if (page.catalogDue) {
    page.catalogDue = false;
    update["dbc"] = {{"file", signals.Loaded() ? json(signals.FileName()) : json(nullptr)},
                     {"messages", signals.Catalog()},
                     {"warnings", signals.Warnings()}};
    changed = true;
  }
  if (!page.notes.empty()) {
    update["notes"] = page.notes;
    page.notes.clear();
    changed = true;
  }
  if (!page.encoded.is_null()) {
    update["encoded"] = std::move(page.encoded);
    page.encoded = nullptr;
    changed = true;
  }
  if (signals.Loaded()) {
    // The signals of the open rows in this update (all of them on a fresh start).
    json decoded = json::object();
    for (const json& row : update["rows"]) {
      uint32_t key = row["k"].get<uint32_t>();
      if (std::find(page.open.begin(), page.open.end(), key) == page.open.end()) continue;
      if (recorded != nullptr) {
        const Recording& r = recorded->recording;
        RecordedRow last = r.RowAt(key, r.PositionAt(page.at));
        if (last.count > 0) {
          decoded[std::to_string(key)] = signals.Decode(FrameOf(r, r.At(last.last)));
        }
        continue;
      }
      const Row* found = buses[busIndex].Find(key);
      if (found != nullptr) decoded[std::to_string(key)] = signals.Decode(found->last);
    }
    if (!decoded.empty()) update["signals"] = std::move(decoded);
    if (recorded == nullptr && !page.plotted.empty()) {
      json points = signals.Points(buses[busIndex], page.plotted, page.lastPoint);
      if (!points.empty()) {
        update["points"] = std::move(points);
        changed = true;
      }
    }
  }
  if (!changed) return std::nullopt;
  return Dump(update);
}

json Monitor::Impl::RecordingUpdate(Page& page, const Recorded& recorded) {
  const Recording& r = recorded.recording;
  std::size_t position = r.PositionAt(page.at);
  json update;
  // The table's ages and fades are reckoned from "now": on a recording, the cursor's time.
  update["now"] = page.at;
  update["still"] = true;  // and that clock stands still until the next update
  update["all"] = page.allRows;
  update["rows"] = json::array();
  update["trace"] = json::array();
  if (page.allRows) {
    json view = RecordingView(r, position, page.cursor, signals.Names(),
                              signals.Loaded() ? &AnnotateFrame : nullptr, &signals);
    update["rows"] = std::move(view["rows"]);
    update["trace"] = std::move(view["trace"]);
    update["traceAll"] = true;  // the trace at the cursor, instead of frames to add
    page.atIds = view["ids"].get<std::size_t>();
  }
  update["status"] = {{"bus", page.cursor.bus},
                      {"name", recorded.name},
                      {"serial", "recording"},
                      {"fps", 0},
                      {"bitrate", nullptr},
                      {"load", nullptr},
                      {"total", position},
                      {"dropped", 0},
                      {"skipped", 0},
                      {"untabled", 0},
                      {"ids", page.atIds},
                      {"unplugged", false},
                      {"why", ""},
                      {"recording",
                       {{"start", r.StartMicros()},
                        {"end", r.EndMicros()},
                        {"at", page.at},
                        {"position", position},
                        {"frames", r.Size()},
                        {"unreadable", r.Unreadable()}}}};
  return update;
}

void Monitor::Impl::Handle(Page& page, const json& message, Signals::Parsed* parsed) {
  std::string type = message.value("t", "");
  Tell(page);  // whatever it asked changes what it shows
  if (type == "bus") {
    std::size_t count = buses.size() + recordings.size();
    std::optional<uint64_t> bus =
        count == 0 ? std::nullopt : WholeField(message, "bus", 0, count - 1);
    if (!bus) return Note(page, "error", "no such bus");
    page.cursor = Cursor{};
    page.cursor.bus = static_cast<uint32_t>(*bus);
    const Recorded* recorded = RecordingOf(page.cursor.bus);
    if (recorded != nullptr) page.at = recorded->recording.StartMicros();
    page.allRows = true;
    page.lastStatus.clear();
    page.open.clear();
    page.lastPoint.clear();
    page.diagSeq = UINT64_MAX;
  } else if (type == "seek") {
    const Recorded* recorded = RecordingOf(page.cursor.bus);
    if (recorded == nullptr) return Note(page, "error", "the bus shown is no recording");
    const Recording& r = recorded->recording;
    if (message.contains("step")) {
      // Forward by frames: the cursor goes to the time of the frame `step` frames on.
      std::optional<uint64_t> step = WholeField(message, "step", 0, kMaxRecordingFrames);
      if (!step) return Note(page, "error", "step: a whole number of frames");
      std::size_t position = r.PositionAt(page.at);
      std::size_t to = std::min<std::size_t>(position + *step, r.Size());
      page.at = to == 0 ? r.StartMicros() : r.At(to - 1).micros;
    } else {
      std::optional<uint64_t> at =
          WholeField(message, "at", 0, static_cast<uint64_t>(INT64_MAX));
      if (!at) return Note(page, "error", "at: a time in microseconds");
      page.at = std::clamp(static_cast<int64_t>(*at), r.StartMicros(), r.EndMicros());
    }
    page.allRows = true;
  } else if (type == "filter") {
    SetFilter(page.cursor, message.value("text", ""));
    page.allRows = true;
  } else if (type == "send" || type == "start") {
    std::string why;
    std::optional<CanFrame> frame;
    if (!message.value("message", "").empty()) {
      frame = signals.Encode(message.value("message", ""), message.value("values", json::object()),
                             &why);
    } else {
      frame = FrameFromForm(message.value("id", ""), message.value("data", ""),
                            message.value("dlc", ""), message.value("extended", false), &why);
    }
    if (!frame) return Note(page, "error", why);
    uint32_t busIndex = page.cursor.bus;
    if (RecordingOf(busIndex) != nullptr) {
      return Note(page, "error", "a recording is not sent on: pick a live bus");
    }
    if (buses[busIndex].Ended()) return Note(page, "error", "the adapter is unplugged");
    if (type == "send") {
      uint32_t tag = NewTag();
      if (!Queue({busIndex, *frame, tag})) {
        return Note(page, "error", "too many frames wait to be sent; try again");
      }
      onceSends[tag] = page.number;
      return;
    }
    std::optional<uint64_t> intervalMs =
        ParseUnsigned(message.value("interval", ""), kMaxJobIntervalMs);
    if (!intervalMs || *intervalMs < kMinJobIntervalMs) {
      return Note(page, "error", "Interval (ms): a number from 1 to 3600000");
    }
    std::size_t mine = static_cast<std::size_t>(std::count_if(
        jobs.begin(), jobs.end(), [&](const Job& j) { return j.page == page.number; }));
    if (mine >= kMaxJobsPerPage) {
      return Note(page, "error", "at most " + std::to_string(kMaxJobsPerPage) + " periodic jobs");
    }
    Job job;
    job.tag = NewTag();
    job.page = page.number;
    job.bus = busIndex;
    job.frame = *frame;
    job.intervalUs = *intervalMs * 1000;
    job.due = Clock::now();  // the first frame goes out at once
    jobs.push_back(job);
    jobsChanged.notify_one();
  } else if (type == "stop") {
    std::optional<uint64_t> number = WholeField(message, "job", 0, 0x7FFFFFFF);
    uint32_t tag = kTagFlag | static_cast<uint32_t>(number.value_or(0));
    auto it = std::find_if(jobs.begin(), jobs.end(),
                           [&](const Job& j) { return j.tag == tag && j.page == page.number; });
    if (!number || it == jobs.end()) return Note(page, "error", "no such job");
    jobs.erase(it);
    jobsChanged.notify_one();
  } else if (type == "open") {
    std::optional<uint64_t> key = WholeField(message, "k", 0, 0xFFFFFFFF);
    if (!key) return Note(page, "error", "no such row");
    bool on = message.value("on", true);
    uint32_t k = static_cast<uint32_t>(*key);
    page.open.erase(std::remove(page.open.begin(), page.open.end(), k), page.open.end());
    if (on && page.open.size() < 64) page.open.push_back(k);
    page.allRows = true;  // its signals come with its row
  } else if (type == "plot") {
    std::string name = message.value("signal", "");
    bool on = message.value("on", true);
    page.plotted.erase(std::remove(page.plotted.begin(), page.plotted.end(), name),
                       page.plotted.end());
    if (on && page.plotted.size() < 16) page.plotted.push_back(name);
  } else if (type == "encode") {
    std::string why;
    std::string name = message.value("message", "");
    std::optional<CanFrame> frame =
        signals.Encode(name, message.value("values", json::object()), &why);
    if (!frame) return Note(page, "error", why);
    page.encoded = {{"message", name},
                    {"id", IdText(*frame)},
                    {"extended", frame->extended},
                    {"dlc", frame->dlc},
                    {"d", DataText(*frame)}};
  } else if (type == "dbc") {
    if (parsed == nullptr) return Note(page, "error", "malformed request");
    if (!parsed->error.empty()) return Note(page, "error", parsed->error);
    signals.Install(std::move(*parsed));
    for (BusState& bus : buses) bus.SetNames(signals.Names());
    for (auto& [number, other] : pages) {
      other->allRows = true;
      other->plotted.clear();
      other->catalogDue = true;
      Note(*other, "dbc", signals.FileName() + " loaded");
    }
  } else {
    Note(page, "error", "unknown request");
  }
}

void Monitor::Impl::Download(mg_connection* conn, const std::string& kind, const char* query) {
  std::string busText = Var(query, "bus");
  std::vector<StoredFrame> frames;
  std::string name;
  bool found = false;
  bool isRecording = false;
  {
    MutexLock guard(lock);
    std::optional<uint64_t> bus =
        busText.empty() ? 0 : ParseUnsigned(busText, buses.size() + recordings.size());
    isRecording = bus && *bus >= buses.size() && *bus < buses.size() + recordings.size();
    if (bus && *bus < buses.size()) {
      found = true;
      frames = buses[*bus].Record();
      name = buses[*bus].Name();
    }
  }
  if (isRecording) return DownloadRecording(conn, query, kind == "pcap" ? "pcap" : "candump");
  if (!found) {
    Refuse(conn, 404, "Not Found", "no such bus");
    return;
  }
  // The body is written as it is made, chunk by chunk; its length is known only for pcap.
  std::string chunk;
  if (kind == "pcap") {
    SendHeaders(conn, "application/vnd.tcpdump.pcap", 24 + frames.size() * 32, false,
                (name + ".pcap").c_str());
    chunk = PcapFileHeader();
    for (const StoredFrame& f : frames) {
      chunk += PcapRecord(f.micros, f.frame);
      if (chunk.size() >= kDownloadChunk) {
        if (mg_write(conn, chunk.data(), chunk.size()) <= 0) return;
        chunk.clear();
      }
    }
  } else {
    std::string text;
    for (const StoredFrame& f : frames) {
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "(%lld.%06lld) ",
                    static_cast<long long>(f.micros / 1000000),
                    static_cast<long long>(f.micros % 1000000));
      text += stamp;
      text += name;
      text += ' ';
      text += FormatFrame(f.frame);
      text += '\n';
    }
    SendHeaders(conn, "text/plain; charset=utf-8", text.size(), false, (name + ".log").c_str());
    chunk = std::move(text);
  }
  if (!chunk.empty()) mg_write(conn, chunk.data(), chunk.size());
}

void Monitor::Impl::DownloadRecording(mg_connection* conn, const char* query,
                                     const std::string& format) {
  std::optional<uint64_t> bus;
  const Recorded* recorded = nullptr;
  {
    MutexLock guard(lock);
    std::size_t count = buses.size() + recordings.size();
    bus = count == 0 ? std::nullopt : ParseUnsigned(Var(query, "bus"), count - 1);
    // Recordings are never changed or dropped once made: the file is written without the lock.
    if (bus) recorded = RecordingOf(static_cast<uint32_t>(*bus));
  }
  if (recorded == nullptr) {
    Refuse(conn, 404, "Not Found", "no such recording");
    return;
  }
  const Recording& r = recorded->recording;
  std::string formatName = format.empty() ? Var(query, "format") : format;
  if (formatName.empty()) formatName = "blf";
  const logs::FormatInfo* info = logs::FormatByName(formatName);
  if (info == nullptr || info->writer == nullptr) {
    Refuse(conn, 400, "Bad Request", "format: no log format written by that name");
    return;
  }
  auto time = [&](const char* name, int64_t fallback) -> std::optional<int64_t> {
    std::string text = Var(query, name);
    if (text.empty()) return fallback;
    std::optional<uint64_t> value = ParseUnsigned(text, static_cast<uint64_t>(INT64_MAX));
    if (!value) return std::nullopt;
    return static_cast<int64_t>(*value);
  };
  std::optional<int64_t> from = time("from", r.StartMicros());
  std::optional<int64_t> to = time("to", r.EndMicros());
  if (!from || !to || *from > *to) {
    Refuse(conn, 400, "Bad Request", "from, to: times in microseconds, from at most to");
    return;
  }
  Cursor filter;
  SetFilter(filter, Var(query, "filter"));
  if (!filter.nameFilter.empty()) {
    Refuse(conn, 400, "Bad Request", "filter: candump filters such as 123:7FF (names do not select)");
    return;
  }
  logs::StringSink sink;
  std::unique_ptr<logs::LogWriter> writer = info->writer(sink);
  r.Write(*writer, *from, *to, filter.filters);
  writer->Finish();
  std::string name = recorded->name;
  std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  name += "-selection" + std::string(info->extension);
  // Quotes and controls have no place in the header's file name.
  for (char& c : name) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  const std::string& bytes = sink.Bytes();
  SendHeaders(conn, info->text ? "text/plain; charset=utf-8" : "application/octet-stream",
              bytes.size(), false, name.c_str());
  for (std::size_t at = 0; at < bytes.size(); at += kDownloadChunk) {
    std::size_t n = std::min(kDownloadChunk, bytes.size() - at);
    if (mg_write(conn, bytes.data() + at, n) <= 0) return;
  }
}

}  // namespace qlcli::monitor
