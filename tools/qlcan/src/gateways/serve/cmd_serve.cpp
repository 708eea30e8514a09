// serve: the adapters as socketcand buses. One worker process per adapter drives it (the library
// holds one device per process); this process multiplexes the clients over TCP with epoll, runs
// the cyclic jobs, throttled subscriptions and statistics from one timerfd, and sends the beacon.
//
// Bus semantics are a shared SocketCAN interface's: every client of a bus gets every frame
// received from the adapter, and a frame one client sent goes to every other client of the bus
// once the adapter took it, never back to its sender. A client that reads too slowly loses
// frames (counted) instead of holding up the adapter or the other clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <qlcan.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "commands.h"
#include "serve_link.h"
#include "socketcand_protocol.h"
#ifdef QLCLI_MONITOR
#include "monitor.h"
#endif

namespace qlcli {
namespace {

using namespace socketcand;
using serve::Record;
using serve::RecordKind;

// Elements waiting for one client, at most (--client-queue); frames beyond are dropped and
// counted.
constexpr std::size_t kClientQueueBytes = 1 << 20;
// What the kernel holds for one client besides, at most.
constexpr int kClientSocketBytes = 256 * 1024;
// Answers to a client's own commands may take this much more; a client that sends commands
// without reading their answers is closed beyond it.
constexpr std::size_t kReplyReserveBytes = 64 * 1024;
// Send records waiting for a worker: above this, the server stops reading from the bus's
// sending clients until the worker caught up, so that TCP holds a fast sender back to the
// adapter's pace; a client's frames are never dropped for it.
constexpr std::size_t kWorkerQueueBytes = 256 * 1024;
// Bytes of a client taken per read; the worker queue exceeds its bound by at most this many
// sends per client.
constexpr std::size_t kClientReadBytes = 16 * 1024;
constexpr std::size_t kMaxJobs = 32;
constexpr std::size_t kMaxSubscriptions = 256;
constexpr uint64_t kMinJobIntervalUs = 1000;
constexpr uint32_t kMinStatisticsMs = 10;
constexpr int kBeaconPort = 42000;
constexpr int64_t kBeaconPeriodUs = 2000000;
// A worker reports within this time that its adapter is ready (the open alone sleeps 600 ms).
constexpr int kWorkerStartMs = 10000;
// Workers close their adapters within this time after the server tells them to stop.
constexpr int kWorkerStopMs = 3000;
// After the answer to a mode change, what follows waits this long: a client that reads the
// answer in one read (python-can's) then finds it alone instead of joined to the first frames.
constexpr int64_t kAnswerAloneUs = 20000;
// Lines about a client's dropped frames on stderr, at most one a second per client.
constexpr int64_t kDropReportUs = 1000000;
// Client tokens stay below this; the monitor's sends carry tags from it up.
constexpr uint32_t kMonitorTokens = 0x80000000u;

int64_t MonoMicros() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

std::string Errno() {
  return std::strerror(errno);
}

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

enum class Mode { kNoBus, kRaw, kBcm, kControl };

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

struct ServeOptions {
  std::string listen = "127.0.0.1:29536";
  bool socketcand = true;  // false: the monitor alone (qlcan monitor without --listen)
  std::string http;        // the monitor's ADDRESS:PORT; empty: no monitor
  bool noToken = false;
  std::string dbc;
  std::vector<std::string> serials;
  std::string setup = "0";
  std::string idMode = "0";
  bool beacon = false;
  std::string maxClients = "16";
  std::string clientQueue = std::to_string(kClientQueueBytes);
};

sockaddr_in ParseListen(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    UsageFail("--listen '" + text + "' is not ADDRESS:PORT such as 127.0.0.1:29536");
  }
  std::string host = text.substr(0, colon);
  uint64_t port = ParseNumber(text.substr(colon + 1), 65535, "--listen port");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    UsageFail("--listen '" + text + "': no IPv4 address for '" + host + "'");
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

class Server {
 public:
  Server(Io io, std::size_t maxClients, std::size_t clientQueue)
      : io_(io), maxClients_(maxClients), clientQueue_(clientQueue) {}
  ~Server() { StopWorkers(); }

  void Listen(const sockaddr_in& address) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listenFd_ < 0 ||
        bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 64) != 0) {
      Fail("cannot listen on " + AddressText(address) + ": " + Errno());
    }
    socklen_t length = sizeof listening_;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&listening_), &length);
  }

  // Starts a worker per adapter and waits until each has its adapter open and set up.
  void StartWorkers(const std::vector<std::string>& serials, uint32_t setup, uint8_t idMode) {
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) Fail("cannot find the qlcan program to start the adapter workers: " + Errno());
    std::string setupText = std::to_string(setup);
    std::string idModeText = std::to_string(idMode);
    for (std::size_t i = 0; i < serials.size(); ++i) {
      Bus bus;
      bus.name = "qlcan" + std::to_string(i);
      bus.serial = serials[i];
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        Fail("cannot start the worker of " + bus.serial + ": " + Errno());
      }
      int size = 1 << 20;
      for (int fd : pair) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
      // Everything the child needs is made before the fork: after it, only exec.
      std::vector<std::string> args = {self,      "serve-worker", "--serial",  bus.serial,
                                       "--setup", setupText,      "--id-mode", idModeText};
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      pid_t pid = fork();
      if (pid < 0) Fail("cannot start the worker of " + bus.serial + ": " + Errno());
      if (pid == 0) {
        dup2(pair[1], 3);  // the worker's link is fd 3
        execv(self, argv.data());
        _exit(127);
      }
      close(pair[1]);
      bus.pid = pid;
      bus.fd = pair[0];
      buses_.push_back(std::move(bus));
    }
    for (Bus& bus : buses_) AwaitReady(bus);
    for (std::size_t i = 0; i < buses_.size(); ++i) {
      SetNonBlocking(buses_[i].fd);
      Watch(buses_[i].fd, EPOLLIN, Tag(kTagWorker, static_cast<uint32_t>(i)));
    }
  }

  void EnableBeacon() {
    beaconFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(beaconFd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string buses;
    for (const Bus& bus : buses_) buses += "<Bus name=\"" + bus.name + "\"/>";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) Fail("cannot read the network interfaces: " + Errno());
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
          a->ifa_netmask == nullptr || (a->ifa_flags & IFF_UP) == 0) {
        continue;
      }
      sockaddr_in address = *reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      sockaddr_in mask = *reinterpret_cast<sockaddr_in*>(a->ifa_netmask);
      if (listening_.sin_addr.s_addr != htonl(INADDR_ANY) &&
          listening_.sin_addr.s_addr != address.sin_addr.s_addr) {
        continue;
      }
      // The interface's broadcast address; the loopback interface has none of its own, its
      // subnet's (127.255.255.255) stays on it.
      BeaconTarget target;
      target.to.sin_family = AF_INET;
      target.to.sin_port = htons(kBeaconPort);
      target.to.sin_addr.s_addr = address.sin_addr.s_addr | ~mask.sin_addr.s_addr;
      address.sin_port = listening_.sin_port;
      target.text = std::string("<CANBeacon name=\"") + host +
                    "\" type=\"adapter\" description=\"QL380 USB-CAN adapters\"><URL>can://" +
                    AddressText(address) + "</URL>" + buses + "</CANBeacon>";
      beacons_.push_back(std::move(target));
    }
    freeifaddrs(list);
    if (beacons_.empty()) {
      Fail("no network interface has the address " + AddressText(listening_) +
           " to send the beacon from");
    }
    beaconDue_ = MonoMicros();
  }

  void PrintReady() {
    if (listenFd_ >= 0) {
      std::string line = "listening on " + AddressText(listening_) + ":";
      for (std::size_t i = 0; i < buses_.size(); ++i) {
        line += std::string(i == 0 ? " " : ", ") + buses_[i].name + " = " + buses_[i].serial;
      }
      io_.err << line << std::endl;
    }
#ifdef QLCLI_MONITOR
    if (monitor_) io_.err << "monitor on " << monitor_->Url() << std::endl;
#endif
  }

#ifdef QLCLI_MONITOR
  // The monitor shares the buses: it gets every frame, as a client does, and sends through the
  // bus's worker under tags of its own.
  void AttachMonitor(const monitor::MonitorOptions& options) {
    std::vector<monitor::MonitorBus> buses;
    for (const Bus& bus : buses_) buses.push_back({bus.name, bus.serial});
    monitor_ = std::make_unique<monitor::Monitor>(options, buses);
    monitor_->Start();
    Watch(monitor_->WakeFd(), EPOLLIN, Tag(kTagMonitor, 0));
  }

  void SendFromMonitor() {
    for (const monitor::Outgoing& out : monitor_->TakeSends()) {
      Bus& bus = buses_[out.bus];
      if (!bus.alive) {
        monitor_->OnSent(out, false);
        continue;
      }
      Record r{};
      r.kind = RecordKind::kSend;
      r.id = out.frame.id;
      r.extended = out.frame.extended ? 1 : 0;
      r.dlc = out.frame.dlc;
      r.token = out.tag;
      std::memcpy(r.data, out.frame.data.data(), 8);
      bus.out.append(reinterpret_cast<const char*>(&r), sizeof r);
      busesToFlush_ = true;
    }
  }

  void ToMonitor(uint32_t index, const Frame& frame, int64_t micros) {
    if (!monitor_) return;
    CanFrame copy;
    copy.id = frame.id;
    copy.extended = frame.extended;
    copy.dlc = frame.dlc;
    copy.data = frame.data;
    monitor_->OnFrame(index, copy, micros);
  }
#endif

  // Serves until SIGINT or SIGTERM; fails when every adapter is gone.
  void Run() {
    if (listenFd_ >= 0) Watch(listenFd_, EPOLLIN, Tag(kTagListen, 0));
    Watch(signalFd_, EPOLLIN, Tag(kTagSignal, 0));
    Watch(timerFd_, EPOLLIN, Tag(kTagTimer, 0));
    epoll_event events[64];
    std::vector<char> buffer(256 * 1024);
    while (!stopping_) {
      ArmTimer();
      int n = epoll_wait(epollFd_, events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail("waiting for the sockets failed: " + Errno());
      for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        uint32_t index = static_cast<uint32_t>(tag);
        switch (tag >> 32) {
          case kTagListen:
            Accept();
            break;
          case kTagSignal:
            stopping_ = true;
            break;
#ifdef QLCLI_MONITOR
          case kTagMonitor:
            SendFromMonitor();
            break;
#endif
          case kTagTimer: {
            uint64_t expirations;
            ssize_t got = read(timerFd_, &expirations, sizeof expirations);
            (void)got;
            break;
          }
          case kTagWorker:
            if (events[i].events & EPOLLOUT) FlushBus(buses_[index]);
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
              ReadWorker(index, buffer.data(), buffer.size());
            }
            break;
          case kTagClient: {
            Client* client = Find(index);
            if (client == nullptr || client->dead) break;
            if (events[i].events & EPOLLOUT) Flush(*client);
            if (client->paused && (events[i].events & (EPOLLHUP | EPOLLERR))) Drop(*client);
            if (!client->dead && !client->paused &&
                (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
              ReadClient(*client, buffer.data(), std::min(buffer.size(), kClientReadBytes));
            }
            break;
          }
        }
      }
      RunTimers();
      FlushAll();
      Reap();
      if (std::none_of(buses_.begin(), buses_.end(), [](const Bus& b) { return b.alive; })) {
#ifdef QLCLI_MONITOR
        // The page stays: it shows what was seen, and its downloads still work.
        if (monitor_) {
          if (!allGoneReported_) io_.err << "qlcan: every adapter is gone; the monitor stays until Ctrl-C" << std::endl;
          allGoneReported_ = true;
          continue;
        }
#endif
        Fail("every adapter is gone; the server ends");
      }
    }
  }

  void Prepare() {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the workers start, so that none of them takes the signal a terminal sends
    // the whole group: they stop when the server tells them.
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signalFd_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    if (epollFd_ < 0 || timerFd_ < 0 || signalFd_ < 0) Fail("cannot set up the server: " + Errno());
  }

  // Closes every client and tells every worker to close its adapter, then waits for them.
  void StopWorkers() {
    for (auto& [token, client] : clients_) {
      if (!client->dead) close(client->fd);
    }
    clients_.clear();
    for (Bus& bus : buses_) {
      if (bus.fd >= 0) close(bus.fd);
      bus.fd = -1;
    }
    int64_t end = MonoMicros() + kWorkerStopMs * 1000;
    for (Bus& bus : buses_) ReapWorker(bus, end);
  }

 private:
  enum : uint64_t { kTagListen = 1, kTagSignal, kTagTimer, kTagWorker, kTagClient, kTagMonitor };

  static uint64_t Tag(uint64_t kind, uint32_t index) { return kind << 32 | index; }

  void Watch(int fd, uint32_t events, uint64_t tag) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e);
  }

  void Rewatch(int fd, uint32_t events, uint64_t tag) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &e);
  }

  void AwaitReady(Bus& bus) {
    Record r{};
    std::size_t have = 0;
    int64_t end = MonoMicros() + kWorkerStartMs * 1000;
    while (have < sizeof r) {
      int64_t left = (end - MonoMicros()) / 1000;
      pollfd p{bus.fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
        Fail("adapter " + bus.serial + " did not get ready within " +
             std::to_string(kWorkerStartMs / 1000) + " s");
      }
      ssize_t n = read(bus.fd, reinterpret_cast<char*>(&r) + have, sizeof r - have);
      if (n <= 0) Fail("the worker of adapter " + bus.serial + " ended before it was ready");
      have += static_cast<std::size_t>(n);
    }
    if (r.kind == RecordKind::kFailed && r.value == serve::kFailedOpen) {
      Fail("cannot open adapter " + bus.serial + ": " + StatusText(static_cast<int32_t>(r.token)) +
           "; is another program using it?");
    }
    if (r.kind == RecordKind::kFailed) {
      Fail("adapter " + bus.serial +
           " did not acknowledge the CAN set-up: power-cycle it and retry");
    }
    if (r.kind != RecordKind::kReady) {
      Fail("the worker of adapter " + bus.serial + " answered out of turn");
    }
    bus.alive = true;
  }

  Client* Find(uint32_t token) {
    auto it = clients_.find(token);
    return it == clients_.end() ? nullptr : it->second.get();
  }

  void Accept() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kClientSocketBytes, sizeof kClientSocketBytes);
      std::size_t live = static_cast<std::size_t>(std::count_if(
          clients_.begin(), clients_.end(), [](const auto& c) { return !c.second->dead; }));
      if (live >= maxClients_) {
        std::string refusal =
            FormatError("too many clients: at most " + std::to_string(maxClients_));
        ssize_t sent = send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        (void)sent;
        close(fd);
        continue;
      }
      auto client = std::make_unique<Client>();
      client->fd = fd;
      client->token = nextToken_++;
      if (nextToken_ >= kMonitorTokens) nextToken_ = 1;  // the monitor's tags lie above
      client->peer = AddressText(peer);
      Watch(fd, EPOLLIN, Tag(kTagClient, client->token));
      Reply(*client, "< hi >");
      clients_[client->token] = std::move(client);
    }
  }

  void ReadClient(Client& client, char* buffer, std::size_t capacity) {
    ssize_t n = recv(client.fd, buffer, capacity, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      Drop(client);  // gone, perhaps in the middle of an element: nothing of it is kept
      return;
    }
    if (client.closing) return;
    std::size_t at = 0;
    std::size_t total = static_cast<std::size_t>(n);
    while (at < total && !client.closing && !client.dead) {
      std::size_t used = 0;
      ElementReader::Result result;
      bool event = client.reader.Next(buffer + at, total - at, &used, &result);
      at += used;
      if (!event) break;
      switch (result.event) {
        case ElementReader::Event::kElement:
          Handle(client, result.text);
          break;
        case ElementReader::Event::kStray:
          Reply(client, FormatError("text outside an element"));
          break;
        case ElementReader::Event::kTooLong:
          Reply(client, FormatError("element longer than " + std::to_string(kMaxElement) +
                                    " bytes; closing"));
          client.closing = true;
          break;
      }
    }
    // Answers go out at once, each ahead of any frame that follows it: clients read the answer
    // to rawmode as one whole read.
    if (!client.dead && !client.wantWrite && client.Pending() > 0) Flush(client);
  }

  void Handle(Client& client, std::string_view element) {
    Parsed parsed = ParseCommand(element);
    if (auto* error = std::get_if<ParseError>(&parsed)) {
      Reply(client, FormatError(error->text));
      return;
    }
    Command& command = std::get<Command>(parsed);
    if (client.mode == Mode::kNoBus) {
      auto* open = std::get_if<cmd::Open>(&command);
      if (open == nullptr) {
        Reply(client, FormatError("open a bus first"));
        return;
      }
      for (std::size_t i = 0; i < buses_.size(); ++i) {
        if (buses_[i].name == open->bus && buses_[i].alive) {
          client.bus = static_cast<int>(i);
          client.mode = Mode::kBcm;
          Reply(client, "< ok >");
          return;
        }
      }
      Reply(client, FormatError("no such bus"));
      client.closing = true;
      return;
    }
    std::visit([&](auto& c) { HandleOnBus(client, c); }, command);
  }

  void HandleOnBus(Client& client, const cmd::Open&) {
    Reply(client, FormatError("a bus is open already"));
  }
  void HandleOnBus(Client& client, const cmd::RawMode&) { SetMode(client, Mode::kRaw); }
  void HandleOnBus(Client& client, const cmd::BcmMode&) { SetMode(client, Mode::kBcm); }
  void HandleOnBus(Client& client, const cmd::ControlMode&) { SetMode(client, Mode::kControl); }
  void HandleOnBus(Client& client, const cmd::IsotpMode&) {
    Reply(client, FormatError("isotpmode is not supported"));
  }
  void HandleOnBus(Client& client, const cmd::Echo&) {
    if (RequireMode(client, client.mode != Mode::kControl, "echo")) Reply(client, "< echo >");
  }
  void HandleOnBus(Client& client, const cmd::Send& c) {
    if (RequireMode(client, client.mode != Mode::kControl, "send")) SendFrame(client, c.frame);
  }
  void HandleOnBus(Client& client, const cmd::SendRtr&) {
    Reply(client, FormatError("remote frames are not supported: the adapter sends none"));
  }
  void HandleOnBus(Client& client, const cmd::Add& c) {
    if (!RequireMode(client, client.mode == Mode::kBcm, "add")) return;
    if (c.intervalUs < kMinJobIntervalUs) {
      Reply(client, FormatError("the interval of a job is at least 1 ms"));
      return;
    }
    int64_t now = MonoMicros();
    Job* job = FindJob(client, c.frame.id, c.frame.extended);
    if (job == nullptr) {
      if (client.jobs.size() >= kMaxJobs) {
        Reply(client, FormatError("at most " + std::to_string(kMaxJobs) + " jobs per client"));
        return;
      }
      client.jobs.push_back({});
      job = &client.jobs.back();
    }
    *job = Job{c.frame, c.intervalUs, now};  // the first frame goes out at once
  }
  void HandleOnBus(Client& client, const cmd::Update& c) {
    if (!RequireMode(client, client.mode == Mode::kBcm, "update")) return;
    Job* job = FindJob(client, c.frame.id, c.frame.extended);
    if (job == nullptr) {
      Reply(client, FormatError("no job for this identifier"));
      return;
    }
    job->frame = c.frame;
  }
  void HandleOnBus(Client& client, const cmd::Delete& c) {
    if (!RequireMode(client, client.mode == Mode::kBcm, "delete")) return;
    auto it = std::find_if(client.jobs.begin(), client.jobs.end(), [&](const Job& j) {
      return j.frame.id == c.id && j.frame.extended == c.extended;
    });
    if (it == client.jobs.end()) {
      Reply(client, FormatError("no job for this identifier"));
      return;
    }
    client.jobs.erase(it);
  }
  void HandleOnBus(Client& client, const cmd::Subscribe& c) {
    if (!RequireMode(client, client.mode == Mode::kBcm, c.changesOnly ? "filter" : "subscribe")) {
      return;
    }
    Subscription* found = FindSubscription(client, c.id, c.extended);
    if (found == nullptr) {
      if (client.subscriptions.size() >= kMaxSubscriptions) {
        Reply(client, FormatError("at most " + std::to_string(kMaxSubscriptions) +
                                  " subscriptions per client"));
        return;
      }
      client.subscriptions.push_back({});
      found = &client.subscriptions.back();
    }
    *found = Subscription{};
    found->request = c;
  }
  void HandleOnBus(Client& client, const cmd::Unsubscribe& c) {
    if (!RequireMode(client, client.mode == Mode::kBcm, "unsubscribe")) return;
    auto it = std::find_if(client.subscriptions.begin(), client.subscriptions.end(),
                           [&](const Subscription& s) {
                             return s.request.id == c.id && s.request.extended == c.extended;
                           });
    if (it == client.subscriptions.end()) {
      Reply(client, FormatError("no subscription for this identifier"));
      return;
    }
    client.subscriptions.erase(it);
  }
  void HandleOnBus(Client& client, const cmd::MuxFilter&) {
    Reply(client, FormatError("muxfilter is not supported"));
  }
  void HandleOnBus(Client& client, const cmd::Statistics& c) {
    if (!RequireMode(client, client.mode == Mode::kControl, "statistics")) return;
    if (c.periodMs != 0 && c.periodMs < kMinStatisticsMs) {
      Reply(client, FormatError("the statistics period is at least 10 ms"));
      return;
    }
    client.statMs = c.periodMs;
    client.statDue = MonoMicros() + static_cast<int64_t>(c.periodMs) * 1000;
  }

  bool RequireMode(Client& client, bool allowed, const char* what) {
    if (!allowed) Reply(client, FormatError(std::string(what) + " is not a command of this mode"));
    return allowed;
  }

  void SetMode(Client& client, Mode mode) {
    client.mode = mode;
    Reply(client, "< ok >");
    client.holdNext = true;
  }

  static Job* FindJob(Client& client, uint32_t id, bool extended) {
    for (Job& job : client.jobs) {
      if (job.frame.id == id && job.frame.extended == extended) return &job;
    }
    return nullptr;
  }

  static Subscription* FindSubscription(Client& client, uint32_t id, bool extended) {
    for (Subscription& s : client.subscriptions) {
      if (s.request.id == id && s.request.extended == extended) return &s;
    }
    return nullptr;
  }

  // Hands a frame to the bus's worker; every other client gets it once the adapter took it.
  void SendFrame(Client& client, const Frame& frame) {
    Bus& bus = buses_[static_cast<std::size_t>(client.bus)];
    if (!bus.alive) return;
    if (bus.out.size() - bus.outOffset >= kWorkerQueueBytes && !client.paused) {
      client.paused = true;
      Rewatch(client.fd, client.wantWrite ? EPOLLOUT : 0u, Tag(kTagClient, client.token));
    }
    Record r{};
    r.kind = RecordKind::kSend;
    r.id = frame.id;
    r.extended = frame.extended ? 1 : 0;
    r.dlc = frame.dlc;
    r.token = client.token;
    std::memcpy(r.data, frame.data.data(), 8);
    bus.out.append(reinterpret_cast<const char*>(&r), sizeof r);
    busesToFlush_ = true;
  }

  // An answer to the client's own command: it goes out whatever the frames did.
  void Reply(Client& client, const std::string& text) {
    if (client.Pending() + text.size() > clientQueue_ + kReplyReserveBytes) {
      io_.err << "qlcan: client " << client.peer
              << " sends commands without reading the answers; closed" << std::endl;
      Drop(client);
      return;
    }
    client.out += text;
    MarkDirty(client);
  }

  void MarkDirty(Client& client) {
    if (!client.wantWrite) dirty_.push_back(client.token);
  }

  void Deliver(Client& client, const char* text, std::size_t length) {
    if (client.closing || client.dead) return;
    if (client.Pending() + length > clientQueue_ && !client.wantWrite && client.holdUntil == 0) {
      // A batch from the worker can outgrow the queue before the loop flushes: what the kernel
      // takes now is not lost.
      Flush(client);
      if (client.dead) return;
    }
    if (client.Pending() + length > clientQueue_) {
      ++client.dropped;
      int64_t now = MonoMicros();
      if (now - client.lastDropReport >= kDropReportUs) {
        client.lastDropReport = now;
        ReportDrops(client);
      }
      return;
    }
    if (client.Pending() == 0) MarkDirty(client);
    client.out.append(text, length);
  }

  void ReportDrops(Client& client) {
    if (client.dropped == client.droppedReported) return;
    client.droppedReported = client.dropped;
    io_.err << "qlcan: client " << client.peer << " on "
            << buses_[static_cast<std::size_t>(client.bus)].name
            << " reads too slowly: " << client.dropped << " frames dropped so far" << std::endl;
  }

  void DeliverToBus(std::size_t busIndex, const Frame& frame, int64_t micros,
                    uint32_t originToken) {
    char text[kMaxFrameElement];
    std::size_t length = FormatFrame(frame, micros, text, sizeof text);
    int64_t now = -1;
    for (auto& [token, owner] : clients_) {
      Client& client = *owner;
      if (token == originToken || client.bus != static_cast<int>(busIndex) || client.dead) {
        continue;
      }
      if (client.mode == Mode::kRaw) {
        Deliver(client, text, length);
      } else if (client.mode == Mode::kBcm && !client.subscriptions.empty()) {
        Subscription* s = FindSubscription(client, frame.id, frame.extended);
        if (s == nullptr) continue;
        if (now < 0) now = MonoMicros();
        OfferToSubscription(client, *s, frame, micros, text, length, now);
      }
    }
  }

  void OfferToSubscription(Client& client, Subscription& s, const Frame& frame, int64_t micros,
                           const char* text, std::size_t length, int64_t now) {
    if (s.request.changesOnly) {
      bool same = s.haveLast && s.last.dlc == frame.dlc;
      for (std::size_t i = 0; same && i < s.request.maskLength; ++i) {
        same = (s.last.data[i] & s.request.mask[i]) == (frame.data[i] & s.request.mask[i]);
      }
      s.haveLast = true;
      s.last = frame;
      if (same) return;
    }
    if (s.request.intervalUs == 0 || s.lastSent == INT64_MIN ||
        now - s.lastSent >= static_cast<int64_t>(s.request.intervalUs)) {
      s.lastSent = now;
      s.pending = false;
      Deliver(client, text, length);
      return;
    }
    // Throttled: the latest frame of the interval goes out when it ends.
    s.pending = true;
    s.pendingFrame = frame;
    s.pendingMicros = micros;
  }

  void ReadWorker(uint32_t index, char* buffer, std::size_t capacity) {
    Bus& bus = buses_[index];
    if (!bus.alive) return;
    for (int round = 0; round < 4; ++round) {
      std::size_t have = bus.in.size();
      std::memcpy(buffer, bus.in.data(), have);
      ssize_t n = read(bus.fd, buffer + have, capacity - have);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        EndBus(index, "its worker ended");
        return;
      }
      std::size_t total = have + static_cast<std::size_t>(n);
      std::size_t whole = total / sizeof(Record);
      for (std::size_t i = 0; i < whole && bus.alive; ++i) {
        Record r;
        std::memcpy(&r, buffer + i * sizeof r, sizeof r);
        HandleRecord(index, r);
      }
      bus.in.assign(buffer + whole * sizeof(Record), total - whole * sizeof(Record));
      if (static_cast<std::size_t>(n) < capacity - have) return;
    }
  }

  void HandleRecord(uint32_t index, const Record& r) {
    Bus& bus = buses_[index];
    Frame frame;
    frame.id = r.id;
    frame.extended = r.extended != 0;
    frame.dlc = r.dlc;
    std::memcpy(frame.data.data(), r.data, 8);
    uint64_t bytes = frame.dlc < 8 ? frame.dlc : 8;
    switch (r.kind) {
      case RecordKind::kFrame:
        ++bus.rxPackets;
        bus.rxBytes += bytes;
        DeliverToBus(index, frame, r.micros, 0);
#ifdef QLCLI_MONITOR
        ToMonitor(index, frame, r.micros);
#endif
        break;
      case RecordKind::kSent:
#ifdef QLCLI_MONITOR
        if (monitor_ && r.token >= kMonitorTokens) {
          monitor::Outgoing sent;
          sent.bus = index;
          sent.tag = r.token;
          sent.frame.id = frame.id;
          sent.frame.extended = frame.extended;
          sent.frame.dlc = frame.dlc;
          sent.frame.data = frame.data;
          monitor_->OnSent(sent, r.value == 0);
        } else if (r.value == 0) {
          ToMonitor(index, frame, r.micros);  // another client's frame
        }
#endif
        if (r.value == 0) {
          ++bus.txPackets;
          bus.txBytes += bytes;
          DeliverToBus(index, frame, r.micros, r.token);
        } else if (Client* sender = Find(r.token)) {
          Reply(*sender, FormatError("sending failed: the adapter did not take the frame"));
        }
        break;
      case RecordKind::kDropped:
#ifdef QLCLI_MONITOR
        if (monitor_) monitor_->OnDropped(index, r.value);
#endif
        io_.err << "qlcan: adapter " << bus.serial << " (" << bus.name
                << ") overran: the library dropped " << r.value << " frames so far" << std::endl;
        break;
      case RecordKind::kUnplugged:
        EndBus(index, "adapter " + bus.serial + " was unplugged");
        break;
      default:
        break;
    }
  }

  void EndBus(uint32_t index, const std::string& why) {
    Bus& bus = buses_[index];
    if (!bus.alive) return;
    bus.alive = false;
    io_.err << "qlcan: " << bus.name << " ended: " << why << std::endl;
#ifdef QLCLI_MONITOR
    if (monitor_) monitor_->OnEnded(index, why);
#endif
    for (auto& [token, client] : clients_) {
      if (client->bus != static_cast<int>(index) || client->dead) continue;
      client->jobs.clear();
      Reply(*client, FormatError("bus " + bus.name + " ended: " + why));
      client->closing = true;
    }
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, bus.fd, nullptr);
    close(bus.fd);
    bus.fd = -1;
    ReapWorker(bus, MonoMicros() + kWorkerStopMs * 1000);
  }

  // Waits for a worker whose link is closed; one that does not end by `end` is killed.
  void ReapWorker(Bus& bus, int64_t end) {
    if (bus.pid <= 0) return;
    while (waitpid(bus.pid, nullptr, WNOHANG) == 0) {
      if (MonoMicros() >= end) {
        io_.err << "qlcan: the worker of " << bus.name << " (" << bus.serial
                << ") did not stop; killed" << std::endl;
        kill(bus.pid, SIGKILL);
        waitpid(bus.pid, nullptr, 0);
        break;
      }
      usleep(5000);
    }
    bus.pid = -1;
  }

  void FlushBus(Bus& bus) {
    if (!bus.alive) return;
    while (bus.outOffset < bus.out.size()) {
      ssize_t n = send(bus.fd, bus.out.data() + bus.outOffset, bus.out.size() - bus.outOffset,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      bus.outOffset += static_cast<std::size_t>(n);
    }
    bool more = bus.outOffset < bus.out.size();
    if (!more) {
      bus.out.clear();
      bus.outOffset = 0;
    }
    if (bus.out.size() - bus.outOffset < kWorkerQueueBytes / 2) Resume(&bus - buses_.data());
    if (more != bus.wantWrite) {
      bus.wantWrite = more;
      Rewatch(bus.fd, EPOLLIN | (more ? EPOLLOUT : 0u),
              Tag(kTagWorker, static_cast<uint32_t>(&bus - buses_.data())));
    }
  }

  void Resume(std::ptrdiff_t busIndex) {
    for (auto& [token, client] : clients_) {
      if (!client->paused || client->dead || client->bus != busIndex) continue;
      client->paused = false;
      Rewatch(client->fd, EPOLLIN | (client->wantWrite ? EPOLLOUT : 0u), Tag(kTagClient, token));
    }
  }

  void Flush(Client& client) {
    if (client.holdUntil != 0) {
      if (MonoMicros() < client.holdUntil) return;  // the timer writes it
      client.holdUntil = 0;
    }
    while (client.outOffset < client.out.size()) {
      ssize_t n = send(client.fd, client.out.data() + client.outOffset,
                       client.out.size() - client.outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        Drop(client);
        return;
      }
      if (n <= 0) break;
      client.outOffset += static_cast<std::size_t>(n);
    }
    bool more = client.outOffset < client.out.size();
    if (!more) {
      client.out.clear();
      client.outOffset = 0;
      if (client.closing) {
        Drop(client);
        return;
      }
      if (client.holdNext) {
        client.holdNext = false;
        client.holdUntil = MonoMicros() + kAnswerAloneUs;
      }
    } else if (client.outOffset > clientQueue_ / 2) {
      client.out.erase(0, client.outOffset);
      client.outOffset = 0;
    }
    if (more != client.wantWrite) {
      client.wantWrite = more;
      Rewatch(client.fd, (client.paused ? 0u : EPOLLIN) | (more ? EPOLLOUT : 0u),
              Tag(kTagClient, client.token));
    }
  }

  void FlushAll() {
    std::vector<uint32_t> dirty;
    dirty.swap(dirty_);
    for (uint32_t token : dirty) {
      Client* client = Find(token);
      if (client != nullptr && !client->dead && !client->wantWrite) Flush(*client);
    }
    if (busesToFlush_) {
      busesToFlush_ = false;
      for (Bus& bus : buses_) {
        if (bus.outOffset < bus.out.size() && !bus.wantWrite) FlushBus(bus);
      }
    }
  }

  void Drop(Client& client) {
    if (client.dead) return;
    ReportDrops(client);
    client.dead = true;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, client.fd, nullptr);
    close(client.fd);
  }

  void Reap() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second->dead) {
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  int64_t NextDue() const {
    int64_t due = INT64_MAX;
    if (beaconFd_ >= 0) due = beaconDue_;
    for (const auto& [token, client] : clients_) {
      if (client->dead) continue;
      for (const Job& job : client->jobs) due = std::min(due, job.due);
      for (const Subscription& s : client->subscriptions) {
        if (s.pending) due = std::min(due, s.lastSent + static_cast<int64_t>(s.request.intervalUs));
      }
      if (client->statMs != 0) due = std::min(due, client->statDue);
      if (client->holdUntil != 0) due = std::min(due, client->holdUntil);
    }
    return due;
  }

  void ArmTimer() {
    int64_t due = NextDue();
    if (due == armed_) return;
    armed_ = due;
    itimerspec deadline{};
    if (due != INT64_MAX) {
      if (due <= 0) due = 1;
      deadline.it_value.tv_sec = due / 1000000;
      deadline.it_value.tv_nsec = (due % 1000000) * 1000;
    }
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &deadline, nullptr);
  }

  static int64_t NextPeriod(int64_t due, int64_t period, int64_t now) {
    due += period;
    if (due <= now) due += ((now - due) / period + 1) * period;  // skips what was missed
    return due;
  }

  void RunTimers() {
    int64_t now = MonoMicros();
    if (NextDue() > now) return;
    armed_ = -1;  // the timer fired (or is about to): arm it afresh
    if (beaconFd_ >= 0 && beaconDue_ <= now) {
      for (const BeaconTarget& b : beacons_) {
        sendto(beaconFd_, b.text.data(), b.text.size(), 0, reinterpret_cast<const sockaddr*>(&b.to),
               sizeof b.to);
      }
      beaconDue_ = NextPeriod(beaconDue_, kBeaconPeriodUs, now);
    }
    for (auto& [token, owner] : clients_) {
      Client& client = *owner;
      if (client.dead) continue;
      for (Job& job : client.jobs) {
        if (job.due > now) continue;
        SendFrame(client, job.frame);
        job.due = NextPeriod(job.due, static_cast<int64_t>(job.intervalUs), now);
      }
      for (Subscription& s : client.subscriptions) {
        int64_t due = s.lastSent + static_cast<int64_t>(s.request.intervalUs);
        if (!s.pending || due > now) continue;
        s.pending = false;
        s.lastSent = now;
        if (client.mode != Mode::kBcm) continue;
        char text[kMaxFrameElement];
        std::size_t length = FormatFrame(s.pendingFrame, s.pendingMicros, text, sizeof text);
        Deliver(client, text, length);
      }
      if (client.holdUntil != 0 && client.holdUntil <= now) Flush(client);
      if (client.dead) continue;
      if (client.statMs != 0 && client.statDue <= now) {
        client.statDue =
            NextPeriod(client.statDue, static_cast<int64_t>(client.statMs) * 1000, now);
        if (client.mode == Mode::kControl) {
          const Bus& bus = buses_[static_cast<std::size_t>(client.bus)];
          Reply(client,
                FormatStat(bus.rxBytes, bus.rxPackets, bus.txBytes, bus.txPackets, client.dropped));
        }
      }
    }
  }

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

void RunServe(Context& context, const ServeOptions& options) {
  uint32_t setup = static_cast<uint32_t>(ParseNumber(options.setup, 0xFFFFFFFF, "--setup"));
  uint8_t idMode = static_cast<uint8_t>(ParseNumber(options.idMode, 0xFF, "--id-mode"));
  std::size_t maxClients =
      static_cast<std::size_t>(ParseNumber(options.maxClients, 1024, "--max-clients"));
  if (maxClients == 0) UsageFail("--max-clients must be at least 1");
  std::size_t clientQueue =
      static_cast<std::size_t>(ParseNumber(options.clientQueue, 1 << 28, "--client-queue"));
  if (clientQueue < 4096) UsageFail("--client-queue must be at least 4096 bytes");
  sockaddr_in address{};
  if (options.socketcand) address = ParseListen(options.listen);
#ifdef QLCLI_MONITOR
  std::optional<monitor::MonitorOptions> monitorOptions;
  if (!options.http.empty()) {
    monitorOptions.emplace();
    monitorOptions->http = options.http;
    monitorOptions->noToken = options.noToken;
    monitorOptions->dbcPath = options.dbc;
  }
#else
  if (!options.http.empty()) Fail("this qlcan was built without the monitor (civetweb)");
#endif
  if (options.http.empty() && (options.noToken || !options.dbc.empty())) {
    UsageFail("--no-token and --dbc belong to --http");
  }

  std::vector<std::string> wanted = options.serials;
  if (!context.globals.serial.empty()) wanted.insert(wanted.begin(), context.globals.serial);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (std::find(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(i), wanted[i]) !=
        wanted.begin() + static_cast<std::ptrdiff_t>(i)) {
      UsageFail("adapter " + wanted[i] + " is named twice");
    }
  }
  std::vector<std::string> attached = AdapterSerials();
  if (wanted.empty()) wanted = attached;
  if (wanted.empty()) {
    Fail(
        "no adapter found: connect one, or see 'qlcan list --all' for the devices the driver sees");
  }
  for (const std::string& serial : wanted) {
    if (std::find(attached.begin(), attached.end(), serial) == attached.end()) {
      Fail("no adapter with serial number " + serial + " is attached: see 'qlcan list'");
    }
  }

  Server server(context.io, maxClients, clientQueue);
  server.Prepare();
  if (options.socketcand) server.Listen(address);
#ifdef QLCLI_MONITOR
  // The monitor's options and its DBC file are checked before any adapter is opened.
  if (monitorOptions) monitor::Monitor check(*monitorOptions, {});
#endif
  server.StartWorkers(wanted, setup, idMode);
#ifdef QLCLI_MONITOR
  if (monitorOptions) server.AttachMonitor(*monitorOptions);
#endif
  if (options.beacon) server.EnableBeacon();
  server.PrintReady();
  server.Run();
}

}  // namespace

void AddServeCommand(CLI::App& app, Context& context) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "share adapters with socketcand clients (python-can interface=\"socketcand\"): each "
      "adapter is a bus named qlcan0, qlcan1, ... in the order of --serial (all attached "
      "adapters when none is given); runs until Ctrl-C or SIGTERM");
  serve
      ->add_option("--listen", options->listen,
                   "TCP address to listen on (default 127.0.0.1:29536; 0.0.0.0:29536 opens it "
                   "to the network)")
      ->type_name("ADDRESS:PORT");
  serve->add_option("--serial", options->serials, "adapter to serve, repeated for several")
      ->type_name("SN");
  serve
      ->add_option("--setup", options->setup,
                   "set-up value of every adapter's CAN side, passed to the firmware (default 0)")
      ->type_name("VALUE");
  serve
      ->add_option("--id-mode", options->idMode,
                   "identifier mode: 1 marks every identifier extended (default 0)")
      ->type_name("N");
  serve->add_flag("--beacon", options->beacon,
                  "announce the buses by UDP broadcast to port 42000 every 2 s");
  serve->add_option("--max-clients", options->maxClients, "clients at once (default 16)")
      ->type_name("N");
  serve
      ->add_option("--client-queue", options->clientQueue,
                   "bytes waiting for one client at most; frames beyond are dropped and counted "
                   "(default 1048576)")
      ->type_name("BYTES");
  serve
      ->add_option("--http", options->http,
                   "also serve the monitor's web page on this address (127.0.0.1:8080; see "
                   "'qlcan monitor')")
      ->type_name("ADDRESS:PORT");
  serve->add_flag("--no-token", options->noToken,
                  "the page needs no token (only with a loopback --http address)");
  serve->add_option("--dbc", options->dbc, "DBC file whose signals the page shows")
      ->type_name("FILE");
  serve->callback([&context, options] { RunServe(context, *options); });

  // The monitor: the same server with the page and, unless --listen is given, no socketcand port.
  auto monitorOptions = std::make_shared<ServeOptions>();
  monitorOptions->http = "127.0.0.1:8080";
  CLI::App* monitorCommand = app.add_subcommand(
      "monitor",
      "the buses in a web browser: a table of identifiers, trace, plots, transmit, signals from "
      "a DBC file; prints the address to open (with its token) and runs until Ctrl-C or SIGTERM");
  monitorCommand
      ->add_option("--http", monitorOptions->http,
                   "address of the page (default 127.0.0.1:8080; port 0 picks a free one)")
      ->type_name("ADDRESS:PORT");
  monitorCommand->add_option("--dbc", monitorOptions->dbc, "DBC file whose signals the page shows")
      ->type_name("FILE");
  monitorCommand->add_option("--serial", monitorOptions->serials, "adapter to show, repeated for several")
      ->type_name("SN");
  CLI::Option* listen =
      monitorCommand
          ->add_option("--listen", monitorOptions->listen,
                       "also share the buses with socketcand clients on this TCP address")
          ->type_name("ADDRESS:PORT");
  monitorCommand->add_flag("--no-token", monitorOptions->noToken,
                           "the page needs no token (only with a loopback --http address)");
  monitorCommand
      ->add_option("--setup", monitorOptions->setup,
                   "set-up value of every adapter's CAN side, passed to the firmware (default 0)")
      ->type_name("VALUE");
  monitorCommand
      ->add_option("--id-mode", monitorOptions->idMode,
                   "identifier mode: 1 marks every identifier extended (default 0)")
      ->type_name("N");
  monitorCommand->callback([&context, monitorOptions, listen] {
    monitorOptions->socketcand = listen->count() > 0;
    RunServe(context, *monitorOptions);
  });

  // The worker of one adapter, started by serve itself with its link on fd 3.
  struct WorkerOptions {
    std::string serial;
    std::string setup = "0";
    std::string idMode = "0";
  };
  auto worker = std::make_shared<WorkerOptions>();
  CLI::App* workerCommand = app.add_subcommand("serve-worker", "");
  workerCommand->group("");
  workerCommand->add_option("--serial", worker->serial)->required();
  workerCommand->add_option("--setup", worker->setup);
  workerCommand->add_option("--id-mode", worker->idMode);
  workerCommand->callback([worker] {
    // SIGINT reaches the whole group from a terminal; the server decides when a worker ends.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    signal(SIGINT, SIG_IGN);
    uint32_t setup = static_cast<uint32_t>(ParseNumber(worker->setup, 0xFFFFFFFF, "--setup"));
    uint8_t idMode = static_cast<uint8_t>(ParseNumber(worker->idMode, 0xFF, "--id-mode"));
    std::exit(serve::RunServeWorker(worker->serial, setup, idMode, 3));
  });
}

}  // namespace qlcli
