// A clock that jumps to each deadline and a peer behind a port that answers with ISO-TP halves
// of its own: the diagnostics over a blocking bus, at exact times.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "isotp.h"

namespace qlcli::isotp::fakes {

struct Sent {
  int64_t at;
  CanFrame frame;
  bool fromSender;
};

class FakeClock : public Clock {
 public:
  int64_t NowMicros() override { return now; }
  void SleepUntil(int64_t micros) override { now = std::max(now, micros); }
  int64_t now = 1000000;
};

// The peer's ISO-TP halves behind a port: what the tester sends reaches them at once; each
// payload they reassemble gets the answers `answer` gives, each after its delay.
class PeerPort : public FramePort {
 public:
  using Answers = std::vector<std::pair<int64_t, std::vector<uint8_t>>>;

  PeerPort(FakeClock& clock, const Options& peer) : clock_(clock), sender_(peer), receiver_(peer) {}

  void Send(const CanFrame& frame) override {
    sent.push_back({clock_.now, frame, true});
    std::vector<CanFrame> out;
    sender_.OnFrame(frame, clock_.now, out);
    receiver_.OnFrame(frame, clock_.now, out);
    Queue(out);
    while (std::optional<Receiver::Result> r = receiver_.Take()) {
      if (!r->error.empty()) {
        errors.push_back(r->error);
        continue;
      }
      requests.push_back(r->payload);
      if (!answer) continue;
      for (auto& [delay, payload] : answer(r->payload)) {
        answers_.emplace(clock_.now + delay, std::move(payload));
      }
    }
  }

  std::optional<CanFrame> Receive(int64_t deadline) override {
    for (;;) {
      std::vector<CanFrame> out;
      while (!sender_.Busy() && !answers_.empty() && answers_.begin()->first <= clock_.now) {
        sender_.Start(answers_.begin()->second, clock_.now, out);
        answers_.erase(answers_.begin());
      }
      sender_.Poll(clock_.now, out);
      Queue(out);
      if (!queue_.empty() && queue_.begin()->first <= clock_.now) {
        CanFrame frame = queue_.begin()->second;
        queue_.erase(queue_.begin());
        return frame;
      }
      if (clock_.now >= deadline) return std::nullopt;
      int64_t next = deadline;
      if (!queue_.empty()) next = std::min(next, queue_.begin()->first);
      if (std::optional<int64_t> d = sender_.Deadline()) next = std::min(next, *d);
      if (!sender_.Busy() && !answers_.empty()) next = std::min(next, answers_.begin()->first);
      clock_.now = std::max(clock_.now, next);
    }
  }

  std::function<Answers(const std::vector<uint8_t>&)> answer;
  std::vector<Sent> sent;                      // what the tester sent, when
  std::vector<std::vector<uint8_t>> requests;  // what the peer reassembled
  std::vector<std::string> errors;             // transfers to the peer that failed

 private:
  void Queue(const std::vector<CanFrame>& frames) {
    for (const CanFrame& f : frames) queue_.emplace(clock_.now, f);
  }

  FakeClock& clock_;
  Sender sender_;
  Receiver receiver_;
  std::multimap<int64_t, CanFrame> queue_;
  std::multimap<int64_t, std::vector<uint8_t>> answers_;
};

}  // namespace qlcli::isotp::fakes
