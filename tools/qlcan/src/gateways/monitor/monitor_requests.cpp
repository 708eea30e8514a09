// What pages ask of the monitor and what it tells them: the requests a page sends over its
// WebSocket, the updates it is sent, and the downloads of a bus's record. Every function here is
// called with the monitor's lock held, except Download, which takes it itself.
#include <civetweb.h>

#include <algorithm>
#include <cstdio>

#include "capture.h"
#include "monitor_impl.h"
#include "numbers.h"

namespace qlcli::monitor {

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
                    {"failed", job.failed}});
  }
  return list;
}

std::string Monitor::Impl::BuildUpdate(Page& page) {
  int64_t now = WallMicros();
  BusState& bus = buses[page.cursor.bus];
  bus.Roll(now);
  json update = bus.Update(page.cursor, now, page.allRows);
  page.allRows = false;
  update["t"] = "update";
  if (!page.helloSent) {
    page.helloSent = true;
    json list = json::array();
    for (const BusState& b : buses) list.push_back({{"name", b.Name()}, {"serial", b.Serial()}});
    update["hello"] = {
        {"buses", list}, {"updatesPerSecond", kUpdatesPerSecond}, {"maxJobs", kMaxJobsPerPage}};
  }
  if (page.catalogDue) {
    page.catalogDue = false;
    update["dbc"] = {{"file", signals.Loaded() ? json(signals.FileName()) : json(nullptr)},
                     {"messages", signals.Catalog()},
                     {"warnings", signals.Warnings()}};
  }
  update["jobs"] = JobsJson(page.number);
  if (!page.notes.empty()) {
    update["notes"] = page.notes;
    page.notes.clear();
  }
  if (signals.Loaded()) {
    json decoded = json::object();
    for (uint32_t key : page.open) {
      const Row* row = bus.Find(key);
      if (row != nullptr) decoded[std::to_string(key)] = signals.Decode(row->last);
    }
    update["signals"] = decoded;
    if (!page.plotted.empty()) update["points"] = signals.Points(bus, page.plotted, page.lastPoint);
  }
  return Dump(update);
}

void Monitor::Impl::Handle(Page& page, const json& message) {
  std::string type = message.value("t", "");
  if (type == "bus") {
    uint32_t bus = message.value("bus", 0u);
    if (bus >= buses.size()) return Note(page, "error", "no such bus");
    page.cursor = Cursor{};
    page.cursor.bus = bus;
    page.allRows = true;
    page.open.clear();
    page.lastPoint.clear();
  } else if (type == "filter") {
    SetFilter(page.cursor, message.value("text", ""));
    page.allRows = true;
  } else if (type == "send" || type == "start") {
    std::string why;
    std::optional<CanFrame> frame = FrameFromForm(
        message.value("id", ""), message.value("data", ""), message.value("dlc", ""), &why);
    if (!frame && !message.value("message", "").empty()) {
      frame = signals.Encode(message.value("message", ""), message.value("values", json::object()),
                             &why);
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
    uint32_t tag = kTagFlag | message.value("job", 0u);
    auto it = std::find_if(jobs.begin(), jobs.end(),
                           [&](const Job& j) { return j.tag == tag && j.page == page.number; });
    if (it == jobs.end()) return Note(page, "error", "no such job");
    jobs.erase(it);
    jobsChanged.notify_one();
  } else if (type == "open") {
    uint32_t key = message.value("k", 0u);
    bool on = message.value("on", true);
    page.open.erase(std::remove(page.open.begin(), page.open.end(), key), page.open.end());
    if (on && page.open.size() < 64) page.open.push_back(key);
  } else if (type == "plot") {
    std::string name = message.value("signal", "");
    bool on = message.value("on", true);
    page.plotted.erase(std::remove(page.plotted.begin(), page.plotted.end(), name),
                       page.plotted.end());
    if (on && page.plotted.size() < 16) page.plotted.push_back(name);
  } else if (type == "dbc") {
    std::string error = signals.Load(message.value("text", ""), message.value("name", "page.dbc"));
    if (!error.empty()) return Note(page, "error", error);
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
