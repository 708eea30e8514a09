// qlcan serve: listening, the event loop over epoll, and the timerfd that runs the cyclic jobs,
// throttled subscriptions, statistics and the beacon.
#include "serve_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qlcli::serve {

// Sets up the server's descriptors and runs everything from one epoll loop. Prepare comes first,
// because each later Watch needs its epoll descriptor; EnableBeacon reads the address that Listen
// bound and the names in buses_. Each pass of Run arms the timer for the earliest deadline, waits,
// handles the ready descriptors, then runs due timers, writes queued output and erases dead
// clients, in that order. Handlers find a client by its token, and a dropped one stays in the map
// as dead until the end of the pass.
std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

void Server::Listen(const sockaddr_in& address) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  // Lets a restarted server bind the port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listenFd_ < 0 ||
      bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 64) != 0) {
    Fail("cannot listen on " + AddressText(address) + ": " + Errno());
  }
  // Reads back what was really bound: for port 0 the kernel picks one, and the beacon and the
  // ready line must show that port.
  socklen_t length = sizeof listening_;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&listening_), &length);
}

void Server::EnableBeacon() {
  beaconFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(beaconFd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  char host[256] = {};
  // One byte less than the array, so the text stays terminated even when the host name is cut.
  gethostname(host, sizeof host - 1);
  std::string buses;
  for (const Bus& bus : buses_) buses += "<Bus name=\"" + bus.name + "\"/>";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) Fail("cannot read the network interfaces: " + Errno());
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Interfaces that are down or have no IPv4 address and mask cannot give a broadcast address.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_netmask == nullptr ||
        (a->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    sockaddr_in mask = *reinterpret_cast<sockaddr_in*>(a->ifa_netmask);
    // Bound to a single address, the server is reachable only there, so only the interface that
    // has it announces the server.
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
  // Due now, so the first beacon goes out on the first pass of Run and not a period later.
  beaconDue_ = MonoMicros();
}

void Server::PrintReady() {
#ifdef QLCLI_MONITOR
  if (monitor_) monitor_->Announce(io_.err);
#endif
  // Without a listening socket there is no address to print.
  if (listenFd_ < 0) return;
  std::string line = "listening on " + AddressText(listening_) + ":";
  for (std::size_t i = 0; i < buses_.size(); ++i) {
    line += std::string(i == 0 ? " " : ", ") + buses_[i].name + " = " + buses_[i].serial;
  }
  io_.err << line << std::endl;
}

void Server::Run() {
  if (listenFd_ >= 0) Watch(listenFd_, EPOLLIN, Tag(kTagListen, 0));
  Watch(signalFd_, EPOLLIN, Tag(kTagSignal, 0));
  Watch(timerFd_, EPOLLIN, Tag(kTagTimer, 0));
  epoll_event events[64];
  std::vector<char> buffer(256 * 1024);
  while (!stopping_) {
    // Handling the last batch may have added or moved deadlines, so the timer is set again before
    // each wait.
    ArmTimer();
    int n = epoll_wait(epollFd_, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("waiting for the sockets failed: " + Errno());
    for (int i = 0; i < n; ++i) {
      // The upper half of the tag is the kind, the lower half a bus index or client token: client
      // 7 has the tag 0x500000007.
      uint64_t tag = events[i].data.u64;
      uint32_t index = static_cast<uint32_t>(tag);
      switch (tag >> 32) {
        case kTagListen:
          Accept();
          break;
        case kTagSignal:
          stopping_ = true;
          break;
        case kTagMonitor:
          SendFromMonitor();
          break;
        case kTagTimer: {
          uint64_t expirations;
          // Only clears the timer's readiness, which epoll would otherwise report again at once.
          // The due work is done by RunTimers below, after every batch.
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
          // Looked up by token and not by descriptor: an earlier event of this batch may have
          // dropped the client, and the kernel may already have given its descriptor number to a
          // new one.
          Client* client = Find(index);
          if (client == nullptr || client->dead) break;
          if (events[i].events & EPOLLOUT) Flush(*client);
          // epoll reports hang-ups and errors even with an empty mask. A paused client is not
          // read, so without the drop the same event would wake the loop again and again.
          if (client->paused && (events[i].events & (EPOLLHUP | EPOLLERR))) Drop(*client);
          // Tested afresh, since Flush or Drop just above may have ended the client.
          if (!client->dead && !client->paused &&
              (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
            ReadClient(*client, buffer.data(), std::min(buffer.size(), kClientReadBytes));
          }
          break;
        }
      }
    }
    // Timers come before the flush so that what they queue leaves in this pass. Reap comes last,
    // when no handler holds a reference to a client.
    RunTimers();
    FlushAll();
    Reap();
    if (std::none_of(buses_.begin(), buses_.end(), [](const Bus& b) { return b.alive; })) {
      if (!MonitorStays()) Fail("every adapter is gone; the server ends");
      // The page stays: it shows what was seen, and its downloads still work.
      if (!allGoneReported_) {
        io_.err << "qlcan: every adapter is gone; the monitor stays until Ctrl-C" << std::endl;
      }
      allGoneReported_ = true;
    }
  }
}

// Call this before any Watch: epoll_ctl has nothing to add to until the epoll descriptor exists.
void Server::Prepare() {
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
  // Writing to a socket whose peer is gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (epollFd_ < 0 || timerFd_ < 0 || signalFd_ < 0) Fail("cannot set up the server: " + Errno());
}

// Registered level-triggered: input left unread is reported again by the next wait, so one read
// per event is enough.
void Server::Watch(int fd, uint32_t events, uint64_t tag) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = tag;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e);
}

// Replaces the whole mask and the tag, so callers pass every event they still want. A mask of 0
// leaves hang-ups and errors only.
void Server::Rewatch(int fd, uint32_t events, uint64_t tag) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = tag;
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &e);
}

void Server::Accept() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kClientSocketBytes, sizeof kClientSocketBytes);
    // Dead clients stay in the map until Reap, so they are left out of the count.
    std::size_t live = static_cast<std::size_t>(std::count_if(
        clients_.begin(), clients_.end(), [](const auto& c) { return !c.second->dead; }));
    if (live >= maxClients_) {
      std::string refusal = FormatError("too many clients: at most " + std::to_string(maxClients_));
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
    // Only queues the greeting; FlushAll finds the client by token once it is in the map.
    Reply(*client, "< hi >");
    clients_[client->token] = std::move(client);
  }
}

void Server::FlushAll() {
  std::vector<uint32_t> dirty;
  // Takes the list over, so a token marked while flushing goes into the next round. A token can
  // stand in it twice, or belong to a client already dropped; both do no harm here.
  dirty.swap(dirty_);
  for (uint32_t token : dirty) {
    Client* client = Find(token);
    // A client with wantWrite set has a full socket and is flushed by its EPOLLOUT event instead.
    if (client != nullptr && !client->dead && !client->wantWrite) Flush(*client);
  }
  if (busesToFlush_) {
    busesToFlush_ = false;
    for (Bus& bus : buses_) {
      if (bus.outOffset < bus.out.size() && !bus.wantWrite) FlushBus(bus);
    }
  }
}

// Erasing waits for the end of the pass because Drop can be reached while DeliverToBus or
// RunTimers walks over clients_.
void Server::Reap() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->second->dead) {
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

int64_t Server::NextDue() const {
  int64_t due = INT64_MAX;
  if (beaconFd_ >= 0) due = beaconDue_;
  for (const auto& [token, client] : clients_) {
    if (client->dead) continue;
    for (const Job& job : client->jobs) due = std::min(due, job.due);
    for (const Subscription& s : client->subscriptions) {
      // Only a waiting frame makes a deadline: last sent at 5000000 with an interval of 200000, it
      // is due at 5200000.
      if (s.pending) due = std::min(due, s.lastSent + static_cast<int64_t>(s.request.intervalUs));
    }
    if (client->statMs != 0) due = std::min(due, client->statDue);
    if (client->holdUntil != 0) due = std::min(due, client->holdUntil);
    if (client->isotp) {
      if (auto d = client->isotp->sender.Deadline()) due = std::min(due, *d);
      if (auto d = client->isotp->receiver.Deadline()) due = std::min(due, *d);
    }
  }
  return due;
}

void Server::ArmTimer() {
  int64_t due = NextDue();
  // The same deadline is already set, which saves a system call on most busy passes.
  if (due == armed_) return;
  armed_ = due;
  itimerspec deadline{};
  // With nothing due the value stays zero, which disarms the timer. That is also why a deadline of
  // 0 or less is raised to 1. A due of 12345678 becomes 12 s and 345678000 ns.
  if (due != INT64_MAX) {
    if (due <= 0) due = 1;
    deadline.it_value.tv_sec = due / 1000000;
    deadline.it_value.tv_nsec = (due % 1000000) * 1000;
  }
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &deadline, nullptr);
}

// Returns the first due time after now that keeps the rhythm: due 1000, period 1000 and now 4500
// give 2000, then 2000 + 3 * 1000 = 5000. Missed periods are not made up in a burst.
int64_t Server::NextPeriod(int64_t due, int64_t period, int64_t now) {
  due += period;
  if (due <= now) due += ((now - due) / period + 1) * period;  // skips what was missed
  return due;
}

void Server::RunTimers() {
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
      // Counted from the old due time and not from now, so lateness in the loop does not add up.
      // Jobs run whatever the client's mode is.
      job.due = NextPeriod(job.due, static_cast<int64_t>(job.intervalUs), now);
    }
    for (Subscription& s : client.subscriptions) {
      int64_t due = s.lastSent + static_cast<int64_t>(s.request.intervalUs);
      if (!s.pending || due > now) continue;
      s.pending = false;
      s.lastSent = now;
      // After a change of mode the waiting frame is discarded, not delivered.
      if (client.mode != Mode::kBcm) continue;
      char text[kMaxFrameElement];
      std::size_t length = FormatFrame(s.pendingFrame, s.pendingMicros, text, sizeof text);
      Deliver(client, text, length);
    }
    if (client.isotp && client.mode == Mode::kIsotp) IsotpTimers(client, now);
    // Answers or failed writes above may have dropped the client.
    if (client.dead) continue;
    if (client.holdUntil != 0 && client.holdUntil <= now) Flush(client);
    if (client.dead) continue;
    if (client.statMs != 0 && client.statDue <= now) {
      // Moves on in any mode, as a deadline left in the past would wake the loop without end; the
      // element itself is sent in control mode only.
      client.statDue = NextPeriod(client.statDue, static_cast<int64_t>(client.statMs) * 1000, now);
      if (client.mode == Mode::kControl) {
        const Bus& bus = buses_[static_cast<std::size_t>(client.bus)];
        Reply(client, FormatStat(bus.rxBytes, bus.rxPackets, bus.txBytes, bus.txPackets));
        // What this client lost reading too slowly, in an element of its own, only once it lost
        // any: a socketcand client skips an element it does not know.
        if (client.dropped > 0) Reply(client, FormatDropped(client.dropped));
      }
    }
  }
}

}  // namespace qlcli::serve
