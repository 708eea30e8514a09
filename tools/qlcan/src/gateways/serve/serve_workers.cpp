// qlcan serve: supervision of the workers, one process per adapter (the library holds one device
// per process): starting them, the records they send, the end of a bus, stopping them.
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "serve_server.h"

namespace qlcli::serve {

// Each bus is tied to a child process by a socket pair that carries fixed-size records both ways.
// StartWorkers forks the children and waits for their first record before the sockets join the
// epoll set. After that ReadWorker cuts the byte stream into records, HandleRecord passes them to
// clients and monitor, and FlushBus sends the queued bytes the other way. Closing the server's end
// of a pair tells a worker to stop, so EndBus and StopWorkers close first and reap afterwards.
// `alive`, `fd` and `pid` in a bus mark how far it has been taken down.
void Server::StartWorkers(const std::vector<std::string>& serials, uint32_t setup, uint8_t idMode) {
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
    // Close-on-exec keeps workers from inheriting the sockets of other buses; a leaked copy of the
    // server's end would hide the end of stream that stops a worker.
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
    // The pointers lead into the strings of `args`, which must stay unchanged until the exec.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) Fail("cannot start the worker of " + bus.serial + ": " + Errno());
    if (pid == 0) {
      // The copy made by dup2 has no close-on-exec flag, so fd 3 survives the exec while the
      // original ends close.
      dup2(pair[1], 3);  // the worker's link is fd 3
      execv(self, argv.data());
      // Reached only when the exec failed; _exit skips the exit handlers and stream buffers copied
      // from the parent.
      _exit(127);
    }
    // With the parent's copy open, a worker's death would never show as end of stream in
    // AwaitReady or ReadWorker.
    close(pair[1]);
    bus.pid = pid;
    bus.fd = pair[0];
    buses_.push_back(std::move(bus));
  }
  // Waiting starts only after every fork, so the adapters open side by side.
  for (Bus& bus : buses_) AwaitReady(bus);
  for (std::size_t i = 0; i < buses_.size(); ++i) {
    // AwaitReady reads a blocking socket behind poll, while ReadWorker needs EAGAIN. The worker's
    // own end stays blocking.
    SetNonBlocking(buses_[i].fd);
    Watch(buses_[i].fd, EPOLLIN, Tag(kTagWorker, static_cast<uint32_t>(i)));
  }
}

void Server::StopWorkers() {
  for (auto& [token, client] : clients_) {
    if (!client->dead) close(client->fd);
  }
  clients_.clear();
  for (Bus& bus : buses_) {
    if (bus.fd >= 0) close(bus.fd);
    bus.fd = -1;
  }
  // One deadline serves all workers: with three of them the grace period is kWorkerStopMs in
  // total, since their sockets were all closed beforehand.
  int64_t end = MonoMicros() + kWorkerStopMs * 1000;
  for (Bus& bus : buses_) ReapWorker(bus, end);
}

void Server::AwaitReady(Bus& bus) {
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
    // Asks for the rest of one record only, so frames sent right after the ready record stay in
    // the socket for ReadWorker.
    ssize_t n = read(bus.fd, reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (n <= 0) Fail("the worker of adapter " + bus.serial + " ended before it was ready");
    have += static_cast<std::size_t>(n);
  }
  // `value` tells a failed open from a failed set-up; for the open, `token` carries the library's
  // status.
  if (r.kind == RecordKind::kFailed && r.value == serve::kFailedOpen) {
    Fail("cannot open adapter " + bus.serial + ": " + StatusText(static_cast<int32_t>(r.token)) +
         "; is another program using it?");
  }
  if (r.kind == RecordKind::kFailed) {
    Fail("adapter " + bus.serial + " did not acknowledge the CAN set-up: power-cycle it and retry");
  }
  if (r.kind != RecordKind::kReady) {
    Fail("the worker of adapter " + bus.serial + " answered out of turn");
  }
  bus.alive = true;
}

void Server::ReadWorker(uint32_t index, char* buffer, std::size_t capacity) {
  Bus& bus = buses_[index];
  if (!bus.alive) return;
  // At most four reads per call, so a busy bus cannot hold up the others.
  for (int round = 0; round < 4; ++round) {
    std::size_t have = bus.in.size();
    // The incomplete record left by the last read goes in front of the new bytes.
    std::memcpy(buffer, bus.in.data(), have);
    ssize_t n = read(bus.fd, buffer + have, capacity - have);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      EndBus(index, "its worker ended");
      return;
    }
    std::size_t total = have + static_cast<std::size_t>(n);
    std::size_t whole = total / sizeof(Record);
    // An unplug record ends the bus in mid-batch, and the records behind it are then skipped.
    for (std::size_t i = 0; i < whole && bus.alive; ++i) {
      Record r;
      std::memcpy(&r, buffer + i * sizeof r, sizeof r);
      HandleRecord(index, r);
    }
    bus.in.assign(buffer + whole * sizeof(Record), total - whole * sizeof(Record));
    // A read that did not fill the buffer has emptied the socket for now.
    if (static_cast<std::size_t>(n) < capacity - have) return;
  }
}

void Server::HandleRecord(uint32_t index, const Record& r) {
  Bus& bus = buses_[index];
  Frame frame;
  frame.id = r.id;
  frame.extended = r.extended != 0;
  frame.dlc = r.dlc;
  std::memcpy(frame.data.data(), r.data, 8);
  // A frame holds 8 data bytes, so a dlc of 15 counts as 8.
  uint64_t bytes = frame.dlc < 8 ? frame.dlc : 8;
  switch (r.kind) {
    case RecordKind::kFrame:
      ++bus.rxPackets;
      bus.rxBytes += bytes;
      DeliverToBus(index, frame, r.micros, 0);
      FrameToMonitor(index, frame, r.micros, false);
      break;
    case RecordKind::kSent:
      // The monitor is asked first for failed sends too; the plain frame follows only for a
      // successful send it did not claim.
      if (!SentToMonitor(index, r, frame) && r.value == 0) {
        FrameToMonitor(index, frame, r.micros, true);  // another client's frame
      }
      if (r.value == 0) {
        ++bus.txPackets;
        bus.txBytes += bytes;
        DeliverToBus(index, frame, r.micros, r.token);
      } else if (Client* sender = Find(r.token)) {
        Reply(*sender, FormatError("sending failed: the adapter did not take the frame"));
      }
      break;
    case RecordKind::kDropped:
      DroppedToMonitor(index, r.value);
      io_.err << "qlcan: adapter " << bus.serial << " (" << bus.name
              << ") overran: the library dropped frames that arrived faster than they were taken ("
              << bus.rxPackets << " received, " << r.value << " dropped so far)" << std::endl;
      break;
    case RecordKind::kReadFailed:
      io_.err << "qlcan: warning: a USB read from adapter " << bus.serial << " (" << bus.name
              << ") failed; frames it carried may be lost, receiving goes on" << std::endl;
      break;
    case RecordKind::kUnplugged:
      EndBus(index, "adapter " + bus.serial + " was unplugged");
      break;
    default:
      break;
  }
}

void Server::EndBus(uint32_t index, const std::string& why) {
  Bus& bus = buses_[index];
  // Makes a repeated call harmless, such as a read on the closed socket after an unplug record.
  if (!bus.alive) return;
  bus.alive = false;
  io_.err << "qlcan: " << bus.name << " ended: " << why << std::endl;
  EndToMonitor(index, why);
  for (auto& [token, client] : clients_) {
    if (client->bus != static_cast<int>(index) || client->dead) continue;
    client->jobs.clear();
    Reply(*client, FormatError("bus " + bus.name + " ended: " + why));
    client->closing = true;
  }
  // Must precede the close, as epoll_ctl needs a valid descriptor.
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, bus.fd, nullptr);
  close(bus.fd);
  bus.fd = -1;
  ReapWorker(bus, MonoMicros() + kWorkerStopMs * 1000);
}

void Server::ReapWorker(Bus& bus, int64_t end) {
  if (bus.pid <= 0) return;
  // Zero means the worker still runs; its pid or an error ends the loop.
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
  // Keeps StopWorkers from waiting again for a worker that EndBus already reaped.
  bus.pid = -1;
}

// Sends from `outOffset` on without shifting the queue: if 60 of 100 bytes go out, the offset
// becomes 60 and the next call continues there. `bus` must be an element of `buses_`, because its
// index is computed from its address.
void Server::FlushBus(Bus& bus) {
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
  // Paused clients resume only once less than half of kWorkerQueueBytes is pending, which avoids
  // switching them on and off around a single limit.
  if (bus.out.size() - bus.outOffset < kWorkerQueueBytes / 2) Resume(&bus - buses_.data());
  // EPOLLOUT is watched only while bytes are left, since an idle socket is nearly always writable
  // and would wake the loop constantly.
  if (more != bus.wantWrite) {
    bus.wantWrite = more;
    Rewatch(bus.fd, EPOLLIN | (more ? EPOLLOUT : 0u),
            Tag(kTagWorker, static_cast<uint32_t>(&bus - buses_.data())));
  }
}

void Server::Resume(std::ptrdiff_t busIndex) {
  for (auto& [token, client] : clients_) {
    if (!client->paused || client->dead || client->bus != busIndex) continue;
    client->paused = false;
    // Output still pending for the client keeps its EPOLLOUT when reading is switched on again.
    Rewatch(client->fd, EPOLLIN | (client->wantWrite ? EPOLLOUT : 0u), Tag(kTagClient, token));
  }
}

}  // namespace qlcli::serve
