// The bus in a browser: an HTTP and WebSocket server (civetweb) with the monitor's page, fed with
// the frames of the server's buses. Its side towards the server is narrow: frames, send results,
// drop counts and the end of a bus go in; frames to send (once or periodically, from the pages)
// come out, announced by a readable file descriptor.
//
// Pages never get the raw stream: each page's own thread sends it at most kUpdatesPerSecond
// updates, each one what changed since the page's previous one. A page that reads slowly gets
// fewer, larger updates; it never holds up the bus or the other pages.
#pragma once

#include <cstdint>
#include <memory>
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
// A message from a page (a DBC file is the largest), in bytes at most.
inline constexpr std::size_t kMaxPageMessage = 4 << 20;

// The tags of the monitor's sends, in the token space of the server's clients: bit 31 set.
inline constexpr uint32_t kTagFlag = 0x80000000u;

struct MonitorOptions {
  std::string http = "127.0.0.1:8080";  // ADDRESS:PORT; port 0 picks a free one
  bool noToken = false;                 // only with a loopback address
  std::string dbcPath;                  // empty: none
  bool strictDbc = false;               // refuse the file at its first unreadable statement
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
  // What reading the --dbc file skipped, one line each (shown at start).
  std::vector<std::string> DbcWarnings() const;

  // Readable while sends wait; TakeSends empties it.
  int WakeFd() const;
  std::vector<Outgoing> TakeSends();

  void OnFrame(uint32_t bus, const CanFrame& frame, int64_t micros);
  void OnSent(const Outgoing& sent, bool ok);
  void OnDropped(uint32_t bus, uint32_t total);
  void OnEnded(uint32_t bus, const std::string& why);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlcli::monitor
