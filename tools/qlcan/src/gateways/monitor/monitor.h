// The bus in a browser: an HTTP and WebSocket server (civetweb) with the monitor's page, fed with
// the frames of the server's buses. Its side towards the server is narrow: frames, send results,
// drop counts and the end of a bus go in; frames to send (once or periodically, from the pages)
// come out, announced by a readable file descriptor.
//
// Pages never get the raw stream: each page's own thread sends it at most kUpdatesPerSecond
// updates, each one what changed since the page's previous one, and none while nothing it shows
// changed. A page that reads slowly gets fewer, larger updates; it never holds up the bus or the
// other pages. (The messages both ways are described in monitor_requests.cpp.)
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "frame_text.h"

namespace qlcli::monitor {

inline constexpr int kUpdatesPerSecond = 20;
// Pages at once at most; further ones are refused.
inline constexpr std::size_t kMaxPages = 32;
// Periodic jobs per page at most, and their interval in ms.
inline constexpr std::size_t kMaxJobsPerPage = 32;
inline constexpr uint64_t kMinJobIntervalMs = 1;
inline constexpr uint64_t kMaxJobIntervalMs = 3600000;
// Sends waiting for the server at most; a send beyond is refused to its page.
inline constexpr std::size_t kMaxWaitingSends = 4096;
// A message from a page (a DBC file is the largest), in bytes at most, and how deep its JSON
// may nest.
inline constexpr std::size_t kMaxPageMessage = 4 << 20;
// A log file given to the monitor, in bytes at most (it is read whole, then indexed).
inline constexpr std::size_t kMaxRecordingFile = std::size_t{1} << 30;
inline constexpr int kMaxPageMessageDepth = 8;
// HTTP connections: civetweb gives each one a worker thread from the time it is accepted, and
// a connection that sends its request slowly or never holds its worker until the request's
// header is overdue. There are workers for every page, for kIdleConnections such connections at
// once and for kSpareWorkers more, so that the page's own requests find a free worker while that
// many idle connections are open; connections beyond wait for a worker (each frees within
// kRequestTimeoutMs).
inline constexpr std::size_t kIdleConnections = 1024;
inline constexpr std::size_t kSpareWorkers = 32;
inline constexpr int kRequestTimeoutMs = 5000;

// The tags of the monitor's sends, in the token space of the server's clients: bit 31 set.
inline constexpr uint32_t kTagFlag = 0x80000000u;

struct MonitorOptions {
  std::string http = "127.0.0.1:8080";  // ADDRESS:PORT; port 0 picks a free one
  bool noToken = false;                 // only with a loopback address
  std::string dbcPath;                  // empty: none
  bool strictDbc = false;               // refuse the file at its first unreadable statement
  std::vector<std::string> recordings;  // log files, each shown as a bus of its own
  uint32_t bitrate = 0;                 // bits/s when known (--bitrate), for the bus load
  std::vector<std::string> pairs;       // diagnostic pairs TX:RX (--pair); none: the usual ones
  bool openBrowser = false;             // --open: the page in the user's browser once it serves
};

struct MonitorBus {
  std::string name;
  std::string serial;
};

struct Outgoing {
  uint32_t bus = 0;
  CanFrame frame;
  uint32_t tag = 0;  // kTagFlag | the send's or periodic job's number
};

class Monitor {
 public:
  // Checks the options and reads the DBC file; fails (qlcli::Failure) on bad ones.
  Monitor(const MonitorOptions& options, const std::vector<MonitorBus>& buses);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts listening; fails when it cannot.
  void Start();
  // The address to open, with the token: "http://127.0.0.1:8080/?token=...".
  std::string Url() const;
  // Says where the page is ("monitor on URL" to `err`) and, when asked (--open), opens it in the
  // user's browser.
  void Announce(std::ostream& err) const;
  // What reading the --dbc file skipped, one line each (shown at start).
  std::vector<std::string> DbcWarnings() const;

  // Readable while sends wait; TakeSends empties it.
  int WakeFd() const;
  std::vector<Outgoing> TakeSends();

  // `tx`: a frame another client of the server sent.
  void OnFrame(uint32_t bus, const CanFrame& frame, int64_t micros, bool tx = false);
  // A send of the monitor's own, taken by the adapter (ok) or not, at `micros`.
  void OnSent(const Outgoing& sent, bool ok, int64_t micros);
  void OnDropped(uint32_t bus, uint32_t total);
  void OnEnded(uint32_t bus, const std::string& why);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlcli::monitor
