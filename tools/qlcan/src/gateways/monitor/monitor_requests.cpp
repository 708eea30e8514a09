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
//   hello     first update: {buses: [{name, serial}], updatesPerSecond, maxJobs}
//   dbc       when (re)loaded: {file, messages: [{name, id, extended, signals: [...]}],
//             warnings: [what reading the file skipped]}
// Fields whose content did not change (status, jobs) are left out.
#include <civetweb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "capture.h"
#include "monitor_impl.h"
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
  BusState& bus = buses[busIndex];
  newsPosted[busIndex] = false;
  bus.Roll(now);
  bool wasAll = page.allRows;
  json update = bus.Update(page.cursor, now, page.allRows,
                           signals.Loaded() ? &AnnotateFrame : nullptr, &signals);
  page.allRows = false;
  bool changed = wasAll || !update["rows"].empty() || !update["trace"].empty();
  std::vector<std::string> diag = diagnostics[busIndex].Since(&page.diagSeq);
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
    update["hello"] = {
        {"buses", list}, {"updatesPerSecond", kUpdatesPerSecond}, {"maxJobs", kMaxJobsPerPage}};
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
      const Row* found = bus.Find(key);
      if (found != nullptr) decoded[std::to_string(key)] = signals.Decode(found->last);
    }
    if (!decoded.empty()) update["signals"] = std::move(decoded);
    if (!page.plotted.empty()) {
      json points = signals.Points(bus, page.plotted, page.lastPoint);
      if (!points.empty()) {
        update["points"] = std::move(points);
        changed = true;
      }
    }
  }
  if (!changed) return std::nullopt;
  return Dump(update);
}

void Monitor::Impl::Handle(Page& page, const json& message, Signals::Parsed* parsed) {
  std::string type = message.value("t", "");
  Tell(page);  // whatever it asked changes what it shows
  if (type == "bus") {
    std::optional<uint64_t> bus = WholeField(message, "bus", 0, buses.size() - 1);
    if (!bus) return Note(page, "error", "no such bus");
    page.cursor = Cursor{};
    page.cursor.bus = static_cast<uint32_t>(*bus);
    page.allRows = true;
    page.lastStatus.clear();
    page.open.clear();
    page.lastPoint.clear();
    page.diagSeq = UINT64_MAX;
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
  {
    MutexLock guard(lock);
    std::optional<uint64_t> bus = busText.empty() ? 0 : ParseUnsigned(busText, buses.size() - 1);
    if (bus) {
      found = true;
      frames = buses[*bus].Record();
      name = buses[*bus].Name();
    }
  }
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

}  // namespace qlcli::monitor
