// qlcan serve: the client sessions, socketcand's commands in its modes, and what each client is
// sent: answers always, frames as long as its queue has room.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "serve_server.h"

namespace qlcli::serve {

// Turns the bytes of each client into socketcand commands and queues what the client gets back.
// ReadClient cuts the input into elements, Handle opens a bus first and then dispatches each
// command by type, and the handlers check the mode before they act. Frames to the adapter go
// through SendFrame into the bus's queue; frames from it come through DeliverToBus, which picks
// the clients by bus and mode. All output collects in the client's queue: Reply may use a reserve
// and closes the client beyond it, Deliver drops frames instead, and Flush writes. Either path can
// end in Drop, so callers check dead before they go on.
Client* Server::Find(uint32_t token) {
  auto it = clients_.find(token);
  return it == clients_.end() ? nullptr : it->second.get();
}

void Server::ReadClient(Client& client, char* buffer, std::size_t capacity) {
  ssize_t n = recv(client.fd, buffer, capacity, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    Drop(client);  // gone, perhaps in the middle of an element: nothing of it is kept
    return;
  }
  // What a closing client still sends is read and thrown away; left in the socket, it would wake
  // the loop on every pass until the last answer is out.
  if (client.closing) return;
  std::size_t at = 0;
  std::size_t total = static_cast<std::size_t>(n);
  // A pause does not end this loop: elements already read are still handled, so the worker's queue
  // can pass its bound by the sends of one read.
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

void Server::Handle(Client& client, std::string_view element) {
  Parsed parsed = ParseCommand(element);
  if (auto* error = std::get_if<ParseError>(&parsed)) {
    Reply(client, FormatError(error->text));
    return;
  }
  Command& command = std::get<Command>(parsed);
  // Until a bus is open, client.bus is -1 and must not be used as an index, so only the open
  // command gets through.
  if (client.mode == Mode::kNoBus) {
    auto* open = std::get_if<cmd::Open>(&command);
    if (open == nullptr) {
      Reply(client, FormatError("open a bus first"));
      return;
    }
    for (std::size_t i = 0; i < buses_.size(); ++i) {
      // A bus whose adapter is gone is refused like an unknown name.
      if (buses_[i].name == open->bus && buses_[i].alive) {
        client.bus = static_cast<int>(i);
        client.mode = Mode::kBcm;
        Reply(client, "< ok >");
        return;
      }
    }
    Reply(client, FormatError("no such bus"));
    // Flush closes the connection once the error text is written.
    client.closing = true;
    return;
  }
  // Picks the HandleOnBus overload for the command's type; a second open is answered with an error
  // there.
  std::visit([&](auto& c) { HandleOnBus(client, c); }, command);
}

void Server::HandleOnBus(Client& client, const cmd::Open&) {
  Reply(client, FormatError("a bus is open already"));
}

void Server::HandleOnBus(Client& client, const cmd::IsotpMode&) {
  SetMode(client, Mode::kIsotp);
}

void Server::HandleOnBus(Client& client, const cmd::IsotpConf& c) {
  if (!RequireMode(client, client.mode == Mode::kIsotp, "isotpconf")) return;
  isotp::Options options;
  options.tx = {c.txId, c.txExtended, std::nullopt};
  options.rx = {c.rxId, c.rxExtended, std::nullopt};
  if (c.flags & kIsotpExtendedAddress) {
    options.tx.extAddress = c.extAddress;
    // Without a receive address of its own, the channel uses the same extended address both ways.
    // The receive flag has no effect unless kIsotpExtendedAddress is set too.
    options.rx.extAddress = (c.flags & kIsotpRxExtAddress) ? c.rxExtAddress : c.extAddress;
  }
  // Frames go out as short as their content unless padding is asked for; received frames are
  // taken short or padded alike.
  options.pad = (c.flags & kIsotpTxPadding) ? std::optional<uint8_t>(c.txPad) : std::nullopt;
  options.blockSize = c.blockSize;
  options.stmin = c.stmin;
  options.wftMax = c.wftMax;
  // Set anew: a transfer under way and the payloads queued behind it are dropped. Success is not
  // answered, as socketcand does not.
  client.isotp = std::make_unique<IsotpChannel>(options);
  client.isotp->listenOnly = (c.flags & kIsotpListenOnly) != 0;
}

void Server::HandleOnBus(Client& client, const cmd::SendPdu& c) {
  if (!RequireMode(client, client.mode == Mode::kIsotp, "sendpdu")) return;
  if (!client.isotp) {
    Reply(client, FormatError("isotp: no channel, send isotpconf first"));
    return;
  }
  IsotpChannel& channel = *client.isotp;
  // Counts the waiting payloads only, so with one transfer under way a client can have 17 in hand.
  if (channel.queued.size() >= kMaxQueuedPdus) {
    Reply(client, FormatError("isotp: at most " + std::to_string(kMaxQueuedPdus) +
                              " payloads wait behind the transfer under way; payload dropped"));
    return;
  }
  channel.queued.push_back(c.payload);
  // Starts the payload at once when the sender is idle; otherwise it waits for the transfer under
  // way to end.
  IsotpSendNext(client, MonoMicros());
}

// Requires that client.isotp is set. A payload whose transfer is over as soon as it starts lets
// the loop go on with the next; one that keeps the sender busy ends the loop, and IsotpFrame or
// IsotpTimers calls again later.
void Server::IsotpSendNext(Client& client, int64_t now) {
  IsotpChannel& channel = *client.isotp;
  std::vector<CanFrame> out;
  while (!channel.sender.Busy() && !channel.queued.empty()) {
    std::vector<uint8_t> payload = std::move(channel.queued.front());
    channel.queued.pop_front();
    channel.sender.Start(payload, now, out);
    IsotpOut(client, out, false);
    out.clear();
    // A payload that fails at its start is reported, and the loop goes on with those behind it.
    if (channel.sender.GetState() == isotp::Sender::State::kFailed) {
      Reply(client, FormatError("isotp: sending failed: " + channel.sender.Error()));
    }
  }
}

void Server::IsotpOut(Client& client, const std::vector<CanFrame>& frames, bool flowControl) {
  // Listen-only holds back flow control alone; the client's own payloads still go out.
  if (flowControl && client.isotp->listenOnly) return;
  for (const CanFrame& f : frames) {
    Frame frame;
    frame.id = f.id;
    frame.extended = f.extended;
    frame.dlc = f.dlc;
    frame.data = f.data;
    SendFrame(client, frame);
  }
}

// Takes every finished reception, good or failed, so that none waits for the next frame or timer.
void Server::IsotpResults(Client& client, int64_t micros) {
  IsotpChannel& channel = *client.isotp;
  while (std::optional<isotp::Receiver::Result> result = channel.receiver.Take()) {
    if (!result->error.empty()) {
      Reply(client, FormatError("isotp: receiving failed: " + result->error));
    } else {
      Reply(client, FormatPdu(micros, result->payload.data(), result->payload.size()));
    }
  }
}

void Server::IsotpFrame(Client& client, const Frame& frame, int64_t micros) {
  IsotpChannel& channel = *client.isotp;
  CanFrame f;
  f.id = frame.id;
  f.extended = frame.extended;
  f.dlc = frame.dlc;
  f.data = frame.data;
  int64_t now = MonoMicros();
  std::vector<CanFrame> out;
  // The same frame is offered to both halves of the channel, since it may carry data for the
  // receiver or flow control for the sender.
  channel.receiver.OnFrame(f, now, out);
  IsotpOut(client, out, true);
  out.clear();
  IsotpResults(client, micros);
  // Only a transfer that was under way can fail by this frame. Without the check, a state left at
  // kFailed by an earlier one would be reported with each new frame.
  bool wasBusy = channel.sender.Busy();
  channel.sender.OnFrame(f, now, out);
  IsotpOut(client, out, false);
  if (wasBusy && channel.sender.GetState() == isotp::Sender::State::kFailed) {
    Reply(client, FormatError("isotp: sending failed: " + channel.sender.Error()));
  }
  // The frame may have ended the transfer, which makes room for the next payload.
  IsotpSendNext(client, now);
}

void Server::IsotpTimers(Client& client, int64_t now) {
  IsotpChannel& channel = *client.isotp;
  std::vector<CanFrame> out;
  bool wasBusy = channel.sender.Busy();
  // Sends what has come due and notices timeouts; NextDue takes the sender's and receiver's
  // deadlines into account so that this runs in time.
  channel.sender.Poll(now, out);
  IsotpOut(client, out, false);
  if (wasBusy && channel.sender.GetState() == isotp::Sender::State::kFailed) {
    Reply(client, FormatError("isotp: sending failed: " + channel.sender.Error()));
  }
  channel.receiver.Poll(now);
  // A failed reception carries no time of a frame: the server's own.
  IsotpResults(client, WallMicros());
  IsotpSendNext(client, now);
}

void Server::HandleOnBus(Client& client, const cmd::Echo&) {
  bool rawOrBcm = client.mode == Mode::kRaw || client.mode == Mode::kBcm;
  if (RequireMode(client, rawOrBcm, "echo")) Reply(client, "< echo >");
}

void Server::HandleOnBus(Client& client, const cmd::Send& c) {
  // Control and ISO-TP mode refuse plain sends.
  bool rawOrBcm = client.mode == Mode::kRaw || client.mode == Mode::kBcm;
  if (RequireMode(client, rawOrBcm, "send")) SendFrame(client, c.frame);
}

void Server::HandleOnBus(Client& client, const cmd::SendRtr&) {
  Reply(client, FormatError("remote frames are not supported: the adapter sends none"));
}

void Server::HandleOnBus(Client& client, const cmd::Add& c) {
  if (!RequireMode(client, client.mode == Mode::kBcm, "add")) return;
  if (c.intervalUs < kMinJobIntervalUs) {
    Reply(client, FormatError("the interval of a job is at least 1 ms"));
    return;
  }
  int64_t now = MonoMicros();
  Job* job = FindJob(client, c.frame.id, c.frame.extended);
  // A job is known by identifier and frame format. Adding one that exists replaces its frame and
  // interval and restarts it, which works even with all 32 places taken.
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

void Server::HandleOnBus(Client& client, const cmd::Update& c) {
  if (!RequireMode(client, client.mode == Mode::kBcm, "update")) return;
  Job* job = FindJob(client, c.frame.id, c.frame.extended);
  if (job == nullptr) {
    Reply(client, FormatError("no job for this identifier"));
    return;
  }
  // Interval and due time stay, so the new content goes out at the job's next regular turn.
  job->frame = c.frame;
}

void Server::HandleOnBus(Client& client, const cmd::Delete& c) {
  if (!RequireMode(client, client.mode == Mode::kBcm, "delete")) return;
  auto it = std::find_if(client.jobs.begin(), client.jobs.end(), [&](const Job& j) {
    // Both must match: standard 0x123 and extended 0x123 are two jobs.
    return j.frame.id == c.id && j.frame.extended == c.extended;
  });
  if (it == client.jobs.end()) {
    Reply(client, FormatError("no job for this identifier"));
    return;
  }
  client.jobs.erase(it);
}

void Server::HandleOnBus(Client& client, const cmd::Subscribe& c) {
  if (!RequireMode(client, client.mode == Mode::kBcm, c.changesOnly ? "filter" : "subscribe")) {
    return;
  }
  // Subscribing again to the same identifier starts from a clean state: the frame kept for
  // comparison and a waiting throttled frame are forgotten, and the next frame counts as the
  // first.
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

void Server::HandleOnBus(Client& client, const cmd::Unsubscribe& c) {
  if (!RequireMode(client, client.mode == Mode::kBcm, "unsubscribe")) return;
  auto it = std::find_if(client.subscriptions.begin(), client.subscriptions.end(),
                         [&](const Subscription& s) {
                           return s.request.id == c.id && s.request.extended == c.extended;
                         });
  if (it == client.subscriptions.end()) {
    Reply(client, FormatError("no subscription for this identifier"));
    return;
  }
  // A throttled frame still waiting in the subscription goes with it.
  client.subscriptions.erase(it);
}

void Server::HandleOnBus(Client& client, const cmd::MuxFilter&) {
  Reply(client, FormatError("muxfilter is not supported"));
}

void Server::HandleOnBus(Client& client, const cmd::Statistics& c) {
  if (!RequireMode(client, client.mode == Mode::kControl, "statistics")) return;
  if (c.periodMs != 0 && c.periodMs < kMinStatisticsMs) {
    Reply(client, FormatError("the statistics period is at least 10 ms"));
    return;
  }
  // A period of 0 turns the reports off, as the timers skip a client whose statMs is 0. With 500
  // the first report comes 500000 µs from now, not at once.
  client.statMs = c.periodMs;
  client.statDue = MonoMicros() + static_cast<int64_t>(c.periodMs) * 1000;
}

bool Server::RequireMode(Client& client, bool allowed, const char* what) {
  if (!allowed) Reply(client, FormatError(std::string(what) + " is not a command of this mode"));
  return allowed;
}

void Server::SetMode(Client& client, Mode mode) {
  client.mode = mode;
  Reply(client, "< ok >");
  // Flush turns this into a waiting time once the answer is written. Jobs, subscriptions and the
  // ISO-TP channel are kept across the change.
  client.holdNext = true;
}

Job* Server::FindJob(Client& client, uint32_t id, bool extended) {
  for (Job& job : client.jobs) {
    if (job.frame.id == id && job.frame.extended == extended) return &job;
  }
  return nullptr;
}

Subscription* Server::FindSubscription(Client& client, uint32_t id, bool extended) {
  for (Subscription& s : client.subscriptions) {
    if (s.request.id == id && s.request.extended == extended) return &s;
  }
  return nullptr;
}

void Server::SendFrame(Client& client, const Frame& frame) {
  Bus& bus = buses_[static_cast<std::size_t>(client.bus)];
  // Frames for an adapter that is gone are discarded without an answer.
  if (!bus.alive) return;
  // The bound of 256 KiB is 8192 records of 32 bytes. The frame that meets it is still queued
  // below; only further reading from this client stops.
  if (bus.out.size() - bus.outOffset >= kWorkerQueueBytes && !client.paused) {
    client.paused = true;
    // Leaves out EPOLLIN but keeps EPOLLOUT where output is blocked, or the answers still queued
    // would never be written.
    Rewatch(client.fd, client.wantWrite ? EPOLLOUT : 0u, Tag(kTagClient, client.token));
  }
  Record r{};
  r.kind = RecordKind::kSend;
  r.id = frame.id;
  r.extended = frame.extended ? 1 : 0;
  r.dlc = frame.dlc;
  // Comes back in the kSent record and tells whose frame it was, so that the sender does not get
  // its own frame.
  r.token = client.token;
  std::memcpy(r.data, frame.data.data(), 8);
  bus.out.append(reinterpret_cast<const char*>(&r), sizeof r);
  busesToFlush_ = true;
}

void Server::Reply(Client& client, const std::string& text) {
  // With a queue of 1 MiB an answer is refused above 1114112 waiting bytes. Frames stop at
  // clientQueue_, so the last 64 KiB are left to answers.
  if (client.Pending() + text.size() > clientQueue_ + kReplyReserveBytes) {
    io_.err << "qlcan: client " << client.peer
            << " sends commands without reading the answers; closed" << std::endl;
    Drop(client);
    return;
  }
  client.out += text;
  MarkDirty(client);
}

void Server::MarkDirty(Client& client) {
  // A client with wantWrite set is already waiting for EPOLLOUT and needs no place in the list.
  if (!client.wantWrite) dirty_.push_back(client.token);
}

void Server::Deliver(Client& client, const char* text, std::size_t length) {
  if (client.closing || client.dead) return;
  // Trying to write is of use only if the socket is not known to be full and no hold is running.
  if (client.Pending() + length > clientQueue_ && !client.wantWrite && client.holdUntil == 0) {
    // A batch from the worker can outgrow the queue before the loop flushes: what the kernel
    // takes now is not lost.
    Flush(client);
    if (client.dead) return;
  }
  // A frame is dropped whole, so the client never sees half an element.
  if (client.Pending() + length > clientQueue_) {
    ++client.dropped;
    int64_t now = MonoMicros();
    if (now - client.lastDropReport >= kDropReportUs) {
      client.lastDropReport = now;
      ReportDrops(client);
    }
    return;
  }
  // Tested before the append: if something was waiting already, the client is in the list, waits
  // for EPOLLOUT, or is held until the timer flushes it.
  if (client.Pending() == 0) MarkDirty(client);
  client.out.append(text, length);
}

void Server::ReportDrops(Client& client) {
  // Prints the running total, and only if it grew. Drop calls this too, so losses after the last
  // line are still told: 5 reported and 3 more dropped give a final line with 8.
  if (client.dropped == client.droppedReported) return;
  client.droppedReported = client.dropped;
  io_.err << "qlcan: client " << client.peer << " on "
          << buses_[static_cast<std::size_t>(client.bus)].name
          << " reads too slowly: " << client.dropped << " frames dropped so far" << std::endl;
}

void Server::DeliverToBus(std::size_t busIndex, const Frame& frame, int64_t micros,
                          uint32_t originToken) {
  char text[kMaxFrameElement];
  // Formatted once for all clients, as the element is the same for each.
  std::size_t length = FormatFrame(frame, micros, text, sizeof text);
  // Stays negative until a subscription needs the time, so the clock is read at most once per
  // frame here.
  int64_t now = -1;
  for (auto& [token, owner] : clients_) {
    Client& client = *owner;
    // Tokens start at 1, so an origin of 0 leaves no client out. A client without a bus has -1 and
    // does not match.
    if (token == originToken || client.bus != static_cast<int>(busIndex) || client.dead) {
      continue;
    }
    if (client.mode == Mode::kRaw) {
      Deliver(client, text, length);
    } else if (client.mode == Mode::kIsotp) {
      // Before isotpconf there is no channel, and the frame is passed over.
      if (client.isotp) IsotpFrame(client, frame, micros);
    } else if (client.mode == Mode::kBcm && !client.subscriptions.empty()) {
      Subscription* s = FindSubscription(client, frame.id, frame.extended);
      if (s == nullptr) continue;
      if (now < 0) now = MonoMicros();
      OfferToSubscription(client, *s, frame, micros, text, length, now);
    }
  }
}

void Server::OfferToSubscription(Client& client, Subscription& s, const Frame& frame,
                                 int64_t micros, const char* text, std::size_t length,
                                 int64_t now) {
  if (s.request.changesOnly) {
    // A different length counts as a change. Otherwise only masked bits do: with mask 0xF0, 0x12
    // to 0x15 is the same and 0x12 to 0x25 is not. An empty mask compares the length alone.
    bool same = s.haveLast && s.last.dlc == frame.dlc;
    for (std::size_t i = 0; same && i < s.request.maskLength; ++i) {
      same = (s.last.data[i] & s.request.mask[i]) == (frame.data[i] & s.request.mask[i]);
    }
    s.haveLast = true;
    // Stored even when nothing changed, so each frame is compared with the one just before it and
    // not with the last one delivered.
    s.last = frame;
    if (same) return;
  }
  // INT64_MIN means nothing was sent yet; it is tested before the subtraction, which would
  // overflow with it.
  if (s.request.intervalUs == 0 || s.lastSent == INT64_MIN ||
      now - s.lastSent >= static_cast<int64_t>(s.request.intervalUs)) {
    s.lastSent = now;
    // A frame still waiting is older than this one and must not follow it.
    s.pending = false;
    Deliver(client, text, length);
    return;
  }
  // Throttled: the latest frame of the interval goes out when it ends.
  s.pending = true;
  // Overwrites an earlier waiting frame. With an interval of 100 ms and one sent at 0, frames at
  // 30 and 60 leave only the second, which goes out at 100 with its own receive time.
  s.pendingFrame = frame;
  s.pendingMicros = micros;
}

void Server::Flush(Client& client) {
  // During a hold nothing is written, whoever calls; the queue just grows until the time is over.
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
    // The socket is full; the rest waits for EPOLLOUT.
    if (n <= 0) break;
    client.outOffset += static_cast<std::size_t>(n);
  }
  bool more = client.outOffset < client.out.size();
  if (!more) {
    client.out.clear();
    client.outOffset = 0;
    // The last answer is with the kernel now, so a closing client can end.
    if (client.closing) {
      Drop(client);
      return;
    }
    // The hold starts only when the queue is empty, that is, after the mode answer has left
    // completely.
    if (client.holdNext) {
      client.holdNext = false;
      client.holdUntil = MonoMicros() + kAnswerAloneUs;
    }
  } else if (client.outOffset > clientQueue_ / 2) {
    // Moving the rest to the front costs a copy, so it waits until the written part is over half
    // the queue limit. With 1 MiB that is more than 524288 bytes.
    client.out.erase(0, client.outOffset);
    client.outOffset = 0;
  }
  // epoll is told only when the need to write changes. The mask leaves out EPOLLIN for a paused
  // client, or this call would undo the pause.
  if (more != client.wantWrite) {
    client.wantWrite = more;
    Rewatch(client.fd, (client.paused ? 0u : EPOLLIN) | (more ? EPOLLOUT : 0u),
            Tag(kTagClient, client.token));
  }
}

void Server::Drop(Client& client) {
  // May be called again for the same client; a second close could hit a descriptor number already
  // given to another connection.
  if (client.dead) return;
  ReportDrops(client);
  // Only marks the client, since callers further up still hold a reference; Reap erases it. Frames
  // it already queued for the worker still go out.
  client.dead = true;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, client.fd, nullptr);
  close(client.fd);
}

}  // namespace qlcli::serve
