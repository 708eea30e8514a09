// The monitor's insides, shared by its two halves: the server plumbing (monitor.cpp: civetweb,
// the pages' writer threads, the periodic jobs' scheduler, the side towards the server) and the
// request handling (monitor_requests.cpp: what a page asks, the updates it is sent, downloads).
// Locking: one mutex guards the buses' state, the pages' cursors, the jobs and the waiting
// sends; it is never held while writing to a page or the server's wake-up fd.
#pragma once

#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "monitor.h"
#include "monitor_gate.h"
#include "monitor_recording.h"
#include "monitor_signals.h"
#include "monitor_diagnostics.h"
#include "monitor_state.h"
#include "thread_safety.h"

struct mg_connection;
struct mg_context;

namespace qlcli::monitor {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

inline int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Notes shown to a page (answers to its requests) waiting for its next update, at most.
inline constexpr std::size_t kMaxNotes = 16;
// Bytes of a download handed to the connection per write.
inline constexpr std::size_t kDownloadChunk = 64 * 1024;

struct Job {
  uint32_t tag = 0;
  uint32_t page = 0;
  uint32_t bus = 0;
  CanFrame frame;
  uint64_t intervalUs = 0;
  Clock::time_point due;
  uint64_t sent = 0;
  uint64_t failed = 0;
  std::string ended;  // why its bus ended it (an unplug); it is then no longer sent
};

struct Page {
  uint32_t number = 0;
  mg_connection* conn = nullptr;
  Cursor cursor;
  bool allRows = true;
  bool helloSent = false;
  bool catalogDue = true;  // the DBC file's messages are news to the page
  bool closed = false;
  bool news = true;        // something the page may show changed since its last update
  std::string lastStatus;  // the status and jobs as last sent, to send them only when changed
  std::string lastJobs;
  json encoded;  // the answer to an "encode" request, for the next update
  std::vector<json> notes;
  std::vector<uint32_t> open;                          // row keys whose signals the page shows
  std::vector<std::string> plotted;                    // "MESSAGE.SIGNAL" the page plots
  std::unordered_map<std::string, int64_t> lastPoint;  // by plotted signal: its frame's time
  int64_t at = 0;  // on a recording: the cursor's time (frames up to it are shown)
  std::size_t atIds = 0;  // and its identifiers there
  uint64_t diagSeq = UINT64_MAX;                       // diagnostics handed out (none yet)
  CondVar wake;
  std::thread writer;
};

// A log file shown as a bus: its frames, indexed; read-only once made.
struct Recorded {
  std::string name;
  Recording recording;
};

struct Monitor::Impl {
  MonitorOptions options;
  // Bus numbers from buses.size() on are recordings; none is sent on.
  std::vector<std::unique_ptr<Recorded>> recordings QLCLI_GUARDED_BY(lock);
  const Recorded* RecordingOf(uint32_t bus) const QLCLI_REQUIRES(lock) {
    return bus >= buses.size() ? recordings[bus - buses.size()].get() : nullptr;
  }
  std::vector<BusState> buses QLCLI_GUARDED_BY(lock);
  std::vector<BusDiagnostics> diagnostics QLCLI_GUARDED_BY(lock);  // by bus
  Gate gate;
  std::string host;  // as the printed address names it
  mg_context* context = nullptr;
  int wakeFd = -1;

  Mutex lock;
  std::map<uint32_t, std::unique_ptr<Page>> pages QLCLI_GUARDED_BY(lock);
  uint32_t nextPage QLCLI_GUARDED_BY(lock) = 1;
  std::vector<Job> jobs QLCLI_GUARDED_BY(lock);
  std::map<uint32_t, uint32_t> onceSends QLCLI_GUARDED_BY(lock);  // tag -> page
  uint32_t nextTag QLCLI_GUARDED_BY(lock) = 1;
  std::deque<Outgoing> sends QLCLI_GUARDED_BY(lock);
  Signals signals QLCLI_GUARDED_BY(lock);
  bool stopping QLCLI_GUARDED_BY(lock) = false;
  CondVar jobsChanged;
  std::thread scheduler;
  // By bus: whether its pages were told of news since one of them last built an update (so
  // that a frame costs a test, not a wake-up, while they have not caught up).
  std::vector<bool> newsPosted QLCLI_GUARDED_BY(lock);

  void Tell(Page& page) QLCLI_REQUIRES(lock) {
    page.news = true;
    page.wake.notify_one();
  }
  // Something of the bus changed: its pages have news.
  void Post(uint32_t bus) QLCLI_REQUIRES(lock) {
    if (newsPosted[bus]) return;
    newsPosted[bus] = true;
    for (auto& [number, page] : pages) {
      if (page->cursor.bus == bus) Tell(*page);
    }
  }

  uint32_t NewTag() QLCLI_REQUIRES(lock) {
    uint32_t tag = kTagFlag | nextTag;
    nextTag = nextTag == 0x7FFFFFFF ? 1 : nextTag + 1;
    return tag;
  }

  void Note(Page& page, const std::string& kind, const std::string& text) QLCLI_REQUIRES(lock) {
    if (page.notes.size() < kMaxNotes) page.notes.push_back({{"kind", kind}, {"text", text}});
    Tell(page);
  }

  // Queues a frame for the server; false when too many wait.
  bool Queue(const Outgoing& out) QLCLI_REQUIRES(lock) {
    if (sends.size() >= kMaxWaitingSends) return false;
    bool wasEmpty = sends.empty();
    sends.push_back(out);
    if (wasEmpty) {
      uint64_t one = 1;
      ssize_t n = write(wakeFd, &one, sizeof one);
      (void)n;  // a full counter is readable as well
    }
    return true;
  }

  // --- requests (monitor_requests.cpp) ---

  json JobsJson(uint32_t pageNumber) const QLCLI_REQUIRES(lock);
  // The page's next message, or nothing when nothing it shows changed; with the lock held.
  std::optional<std::string> BuildUpdate(Page& page) QLCLI_REQUIRES(lock);
  // The update's table, trace and status for a page on a recording.
  json RecordingUpdate(Page& page, const Recorded& recorded) QLCLI_REQUIRES(lock);
  // A request from the page, with the lock held; a DBC file it brings was parsed before.
  void Handle(Page& page, const json& message, Signals::Parsed* parsed) QLCLI_REQUIRES(lock);
  // /download/candump and /download/pcap of a bus's record; takes the lock itself.
  void Download(mg_connection* conn, const std::string& kind, const char* query)
      QLCLI_EXCLUDES(lock);
  // /download/recording?bus=N&format=NAME&from=MICROS&to=MICROS&filter=TEXT: a selection of a
  // recording in a writable log format (`format` overrides the query's); takes the lock itself.
  void DownloadRecording(mg_connection* conn, const char* query, const std::string& format = {})
      QLCLI_EXCLUDES(lock);

  // --- plumbing (monitor.cpp) ---

  void RunScheduler() QLCLI_EXCLUDES(lock);
  void RunWriter(Page* page) QLCLI_EXCLUDES(lock);
  // Its bus ended: the job says why and sends no more.
  void EndJob(Job& job) QLCLI_REQUIRES(lock);

  static Impl* Of(const mg_connection* conn);
  static std::string Var(const char* query, const char* name);
  Verdict CheckRequest(mg_connection* conn) const;
  static int Refuse(mg_connection* conn, int status, const char* reason, const std::string& text);
  void SendHeaders(mg_connection* conn, const char* type, std::size_t length, bool setCookie,
                   const char* fileName = nullptr);

  // civetweb's callbacks.
  static int BeginRequest(mg_connection* conn);
  static int HandleRequest(mg_connection* conn, void*);
  static int WsConnect(const mg_connection* conn, void*);
  static void WsReady(mg_connection* conn, void*);
  static int WsData(mg_connection* conn, int bits, char* data, size_t length, void*);
  static void WsClose(const mg_connection* conn, void*);
};

}  // namespace qlcli::monitor
