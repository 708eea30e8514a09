// The server of `qlcan serve`, in three parts by role: listening and the event loop
// (serve_server.cpp: the socket, epoll, the timerfd with the cyclic jobs, subscriptions and
// statistics, the beacon), the client sessions (serve_session.cpp: socketcand commands, the
// per-client queues) and the supervision of the workers (serve_workers.cpp: one process per
// adapter, the records it sends). The worker itself is serve_worker.cpp.
//
// Bus semantics are a shared SocketCAN interface's: every client of a bus gets every frame
// received from the adapter, and a frame one client sent goes to every other client of the bus
// once the adapter took it, never back to its sender. A client that reads too slowly loses
// frames (counted) instead of holding up the adapter or the other clients.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "isotp.h"
#include "serve_link.h"
#include "socketcand_protocol.h"
#ifdef QLCLI_MONITOR
#include "monitor.h"
#endif

namespace qlcli::serve {

using namespace socketcand;

// Elements waiting for one client, at most (--client-queue); frames beyond are dropped and
// counted.
inline constexpr std::size_t kClientQueueBytes = 1 << 20;
// What the kernel holds for one client besides, at most.
inline constexpr int kClientSocketBytes = 256 * 1024;
// Answers to a client's own commands may take this much more; a client that sends commands
// without reading their answers is closed beyond it.
inline constexpr std::size_t kReplyReserveBytes = 64 * 1024;
// Send records waiting for a worker: above this, the server stops reading from the bus's
// sending clients until the worker caught up, so that TCP holds a fast sender back to the
// adapter's pace; a client's frames are never dropped for it.
inline constexpr std::size_t kWorkerQueueBytes = 256 * 1024;
// Bytes of a client taken per read; the worker queue exceeds its bound by at most this many
// sends per client.
inline constexpr std::size_t kClientReadBytes = 16 * 1024;
inline constexpr std::size_t kMaxJobs = 32;
inline constexpr std::size_t kMaxSubscriptions = 256;
inline constexpr uint64_t kMinJobIntervalUs = 1000;
inline constexpr uint32_t kMinStatisticsMs = 10;
inline constexpr int kBeaconPort = 42000;
inline constexpr int64_t kBeaconPeriodUs = 2000000;
// A worker reports within this time that its adapter is ready (the open alone sleeps 600 ms).
inline constexpr int kWorkerStartMs = 10000;
// Workers close their adapters within this time after the server tells them to stop.
inline constexpr int kWorkerStopMs = 3000;
// After the answer to a mode change, what follows waits this long: a client that reads the
// answer in one read (python-can's) then finds it alone instead of joined to the first frames.
inline constexpr int64_t kAnswerAloneUs = 20000;
// Lines about a client's dropped frames on stderr, at most one a second per client.
inline constexpr int64_t kDropReportUs = 1000000;
// Client tokens stay below this; the monitor's sends carry tags from it up.
inline constexpr uint32_t kMonitorTokens = 0x80000000u;

inline int64_t MonoMicros() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Microseconds since 1970, as socketcand's elements carry the time.
inline int64_t WallMicros() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

inline std::string Errno() {
  return std::strerror(errno);
}

inline void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

enum class Mode { kNoBus, kRaw, kBcm, kControl, kIsotp };

// Payloads a client may queue behind the ISO-TP transfer under way.
inline constexpr std::size_t kMaxQueuedPdus = 16;

// ISO-TP mode: the connection's one channel, as isotpconf set it up; frames of the bus on its
// receive identifier are reassembled into pdu elements, sendpdu payloads are sent one after the
// other (flow control and STmin kept by the sender).
struct IsotpChannel {
  explicit IsotpChannel(const isotp::Options& o) : options(o), sender(o), receiver(o) {}
  isotp::Options options;
  bool listenOnly = false;  // sends no flow control
  isotp::Sender sender;
  isotp::Receiver receiver;
  std::deque<std::vector<uint8_t>> queued;
};

struct Job {
  Frame frame;
  uint64_t intervalUs;
  int64_t due;
};

struct Subscription {
  cmd::Subscribe request;  // the subscribe command that made it
  bool haveLast = false;
  Frame last;
  int64_t lastSent = INT64_MIN;  // monotonic µs
  bool pending = false;
  Frame pendingFrame;
  int64_t pendingMicros = 0;
};

struct Client {
  int fd = -1;
  uint32_t token = 0;
  std::string peer;
  Mode mode = Mode::kNoBus;
  int bus = -1;
  ElementReader reader;
  std::string out;
  std::size_t outOffset = 0;
  bool wantWrite = false;
  bool paused = false;    // not read until its bus's worker caught up
  bool holdNext = false;  // hold what follows once the pending answer is written
  int64_t holdUntil = 0;  // nothing more is written before (monotonic µs)
  bool closing = false;   // ends once its queue is written
  bool dead = false;
  uint64_t dropped = 0;
  uint64_t droppedReported = 0;
  int64_t lastDropReport = -kDropReportUs;
  std::vector<Job> jobs;
  std::vector<Subscription> subscriptions;
  uint32_t statMs = 0;
  int64_t statDue = 0;
  std::unique_ptr<IsotpChannel> isotp;  // set by isotpconf

  std::size_t Pending() const { return out.size() - outOffset; }
};

struct Bus {
  std::string name;
  std::string serial;
  pid_t pid = -1;
  int fd = -1;
  bool alive = false;
  std::string in;  // a partial record
  std::string out;
  std::size_t outOffset = 0;
  bool wantWrite = false;
  uint64_t rxBytes = 0, rxPackets = 0, txBytes = 0, txPackets = 0;
};

struct BeaconTarget {
  sockaddr_in to{};
  std::string text;
};

// "127.0.0.1:29536".
std::string AddressText(const sockaddr_in& address);

class Server {
 public:
  Server(Io io, std::size_t maxClients, std::size_t clientQueue)
      : io_(io), maxClients_(maxClients), clientQueue_(clientQueue) {}
  ~Server() { StopWorkers(); }

  // Listening and the event loop.
  void Prepare();
  void Listen(const sockaddr_in& address);
  void EnableBeacon();
  void PrintReady();
  // Serves until SIGINT or SIGTERM; fails when every adapter is gone (unless a monitor's page
  // stays).
  void Run();

#ifdef QLCLI_MONITOR
  // The monitor (serve_monitor.cpp) shares the buses: it gets every frame, as a client does, and
  // sends through the bus's worker under tags of its own. Call after StartWorkers.
  void AttachMonitor(const monitor::MonitorOptions& options);
#endif

  // Worker supervision.
  // Starts a worker per adapter and waits until each has its adapter open and set up.
  void StartWorkers(const std::vector<std::string>& serials, uint32_t setup, uint8_t idMode);
  // Closes every client and tells every worker to close its adapter, then waits for them.
  void StopWorkers();

 private:
  enum : uint64_t { kTagListen = 1, kTagSignal, kTagTimer, kTagWorker, kTagClient, kTagMonitor };

  static uint64_t Tag(uint64_t kind, uint32_t index) {
    return kind << 32 | index;
  }

  // ---- Listening and the event loop (serve_server.cpp)
  void Watch(int fd, uint32_t events, uint64_t tag);
  void Rewatch(int fd, uint32_t events, uint64_t tag);
  void Accept();
  void FlushAll();
  void Reap();
  int64_t NextDue() const;
  void ArmTimer();
  static int64_t NextPeriod(int64_t due, int64_t period, int64_t now);
  void RunTimers();

  // ---- Client sessions (serve_session.cpp)
  Client* Find(uint32_t token);
  void ReadClient(Client& client, char* buffer, std::size_t capacity);
  void Handle(Client& client, std::string_view element);
  void HandleOnBus(Client& client, const cmd::Open&);
  void HandleOnBus(Client& client, const cmd::RawMode&) {
    SetMode(client, Mode::kRaw);
  }
  void HandleOnBus(Client& client, const cmd::BcmMode&) {
    SetMode(client, Mode::kBcm);
  }
  void HandleOnBus(Client& client, const cmd::ControlMode&) {
    SetMode(client, Mode::kControl);
  }
  void HandleOnBus(Client& client, const cmd::IsotpMode&);
  void HandleOnBus(Client& client, const cmd::Echo&);
  void HandleOnBus(Client& client, const cmd::Send& c);
  void HandleOnBus(Client& client, const cmd::SendRtr&);
  void HandleOnBus(Client& client, const cmd::Add& c);
  void HandleOnBus(Client& client, const cmd::Update& c);
  void HandleOnBus(Client& client, const cmd::Delete& c);
  void HandleOnBus(Client& client, const cmd::Subscribe& c);
  void HandleOnBus(Client& client, const cmd::Unsubscribe& c);
  void HandleOnBus(Client& client, const cmd::MuxFilter&);
  void HandleOnBus(Client& client, const cmd::Statistics& c);
  void HandleOnBus(Client& client, const cmd::IsotpConf& c);
  void HandleOnBus(Client& client, const cmd::SendPdu& c);
  // ISO-TP mode: a frame of the bus, the channel's timers, the next payload; what the channel
  // sends goes to the bus, what ends a transfer to the client.
  void IsotpFrame(Client& client, const Frame& frame, int64_t micros);
  void IsotpTimers(Client& client, int64_t now);
  void IsotpSendNext(Client& client, int64_t now);
  void IsotpOut(Client& client, const std::vector<CanFrame>& frames, bool flowControl);
  void IsotpResults(Client& client, int64_t micros);
  bool RequireMode(Client& client, bool allowed, const char* what);
  void SetMode(Client& client, Mode mode);
  static Job* FindJob(Client& client, uint32_t id, bool extended);
  static Subscription* FindSubscription(Client& client, uint32_t id, bool extended);
  // Hands a frame to the bus's worker; every other client gets it once the adapter took it.
  void SendFrame(Client& client, const Frame& frame);
  // An answer to the client's own command: it goes out whatever the frames did.
  void Reply(Client& client, const std::string& text);
  void MarkDirty(Client& client);
  void Deliver(Client& client, const char* text, std::size_t length);
  void ReportDrops(Client& client);
  void DeliverToBus(std::size_t busIndex, const Frame& frame, int64_t micros, uint32_t originToken);
  void OfferToSubscription(Client& client, Subscription& s, const Frame& frame, int64_t micros,
                           const char* text, std::size_t length, int64_t now);
  void Flush(Client& client);
  void Drop(Client& client);

  // ---- The monitor (serve_monitor.cpp); without one these do nothing.
  void SendFromMonitor();
  void FrameToMonitor(uint32_t index, const Frame& frame, int64_t micros, bool tx);
  // A send record came back: true when it was the monitor's.
  bool SentToMonitor(uint32_t index, const Record& r, const Frame& frame);
  void DroppedToMonitor(uint32_t index, uint32_t total);
  void EndToMonitor(uint32_t index, const std::string& why);
  bool MonitorStays() const;

  // ---- Worker supervision (serve_workers.cpp)
  void AwaitReady(Bus& bus);
  void ReadWorker(uint32_t index, char* buffer, std::size_t capacity);
  void HandleRecord(uint32_t index, const Record& r);
  void EndBus(uint32_t index, const std::string& why);
  // Waits for a worker whose link is closed; one that does not end by `end` is killed.
  void ReapWorker(Bus& bus, int64_t end);
  void FlushBus(Bus& bus);
  void Resume(std::ptrdiff_t busIndex);

  Io io_;
  std::size_t maxClients_;
  std::size_t clientQueue_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int timerFd_ = -1;
  int signalFd_ = -1;
  int beaconFd_ = -1;
  sockaddr_in listening_{};
  std::vector<Bus> buses_;
  std::map<uint32_t, std::unique_ptr<Client>> clients_;
  std::vector<uint32_t> dirty_;
  bool busesToFlush_ = false;
  uint32_t nextToken_ = 1;
  bool stopping_ = false;
  int64_t armed_ = -1;
  int64_t beaconDue_ = 0;
  std::vector<BeaconTarget> beacons_;
  bool allGoneReported_ = false;
#ifdef QLCLI_MONITOR
  std::unique_ptr<monitor::Monitor> monitor_;
#endif
};

}  // namespace qlcli::serve
