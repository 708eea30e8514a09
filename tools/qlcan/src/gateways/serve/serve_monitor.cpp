// The monitor's side of the server: its frames, its sends, the state of its buses.
#include <sys/epoll.h>

#include "serve_server.h"

namespace qlcli::serve {

#ifdef QLCLI_MONITOR

namespace {

// Passes frames and send results between the server's buses and an optional monitor. When the
// monitor's wake descriptor fires, its waiting sends become kSend records in the bus's queue,
// which the event loop then writes to the worker. The record that comes back carries the same tag,
// and tags from kMonitorTokens up mark a result as the monitor's. In a build without QLCLI_MONITOR
// the same methods do nothing, so their callers need no condition.
CanFrame ToCanFrame(const Frame& frame) {
  CanFrame copy;
  copy.id = frame.id;
  copy.extended = frame.extended;
  copy.dlc = frame.dlc;
  copy.data = frame.data;
  return copy;
}

}  // namespace

void Server::AttachMonitor(const monitor::MonitorOptions& options) {
  std::vector<monitor::MonitorBus> buses;
  // Kept in the order of buses_: the monitor's sends name a bus by this index.
  for (const Bus& bus : buses_) buses.push_back({bus.name, bus.serial});
  monitor_ = std::make_unique<monitor::Monitor>(options, buses);
  for (const std::string& warning : monitor_->DbcWarnings())
    io_.err << "warning: " << warning << '\n';
  monitor_->Start();
  // Needs epollFd_, so Prepare must have run before.
  Watch(monitor_->WakeFd(), EPOLLIN, Tag(kTagMonitor, 0));
}

void Server::SendFromMonitor() {
  if (!monitor_) return;
  for (const monitor::Outgoing& out : monitor_->TakeSends()) {
    Bus& bus = buses_[out.bus];
    if (!bus.alive) {
      // No worker is left to answer, so the failure is reported here, with time 0.
      monitor_->OnSent(out, false, 0);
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

void Server::FrameToMonitor(uint32_t index, const Frame& frame, int64_t micros, bool tx) {
  if (monitor_) monitor_->OnFrame(index, ToCanFrame(frame), micros, tx);
}

bool Server::SentToMonitor(uint32_t index, const Record& r, const Frame& frame) {
  // A lower token is a client's, and its result is left to the caller.
  if (!monitor_ || r.token < kMonitorTokens) return false;
  monitor::Outgoing sent;
  sent.bus = index;
  sent.tag = r.token;
  sent.frame = ToCanFrame(frame);
  monitor_->OnSent(sent, r.value == 0, r.micros);
  return true;
}

void Server::DroppedToMonitor(uint32_t index, uint32_t total) {
  if (monitor_) monitor_->OnDropped(index, total);
}

void Server::EndToMonitor(uint32_t index, const std::string& why) {
  if (monitor_) monitor_->OnEnded(index, why);
}

bool Server::MonitorStays() const {
  return monitor_ != nullptr;
}

#else

// With false from MonitorStays, Run fails as soon as the last adapter is gone.
void Server::SendFromMonitor() {}
void Server::FrameToMonitor(uint32_t, const Frame&, int64_t, bool) {}
bool Server::SentToMonitor(uint32_t, const Record&, const Frame&) {
  return false;
}
void Server::DroppedToMonitor(uint32_t, uint32_t) {}
void Server::EndToMonitor(uint32_t, const std::string&) {}
bool Server::MonitorStays() const {
  return false;
}

#endif

}  // namespace qlcli::serve
