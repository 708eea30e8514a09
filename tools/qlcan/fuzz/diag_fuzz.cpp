// Any frames into the passive reassembler and an ISO-TP receiver, and any payloads into the UDS
// decoder: nothing may crash, and what comes out must hold together (payloads of 1 to 4095
// bytes, no result without a payload or a reason, a decoding that names what it took apart).
//
// Input: records of [flags, dlc, up to 8 data bytes, time step]; flags bit 0 picks 7E8 over
// 7E0, bit 1 an extended identifier (18DAF110 / 18DA10F1). The first byte chooses padding and
// extended addressing. The whole input also goes to the UDS decoder as one payload.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "diag_json.h"
#include "isotp.h"
#include "uds.h"

namespace {

using namespace qlcli;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckUds(std::span<const uint8_t> bytes) {
  uds::Message message = uds::Decode(bytes);
  std::string text = uds::Describe(message);
  Check(!text.empty());
  for (const uds::DidValue& did : message.dids)
    Check(did.data.size() < bytes.size() || bytes.empty());
  Check(message.dtcs.size() * 4 <= bytes.size());
  // The JSON text is JSON.
  Check(nlohmann::json::accept(diag::UdsJson(message)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  CheckUds(input);
  if (size == 0) return 0;
  bool extendedAddressing = (data[0] & 1) != 0;
  isotp::Options options;
  options.tx = {0x7E0, false, {}};
  options.rx = {0x7E8, false, {}};
  if (extendedAddressing) options.tx.extAddress = options.rx.extAddress = 0x10;
  options.pad = (data[0] & 2) ? std::optional<uint8_t>(0xCC) : std::nullopt;
  options.blockSize = data[0] >> 4;
  options.nCrMs = 50;
  isotp::Receiver receiver(options);
  isotp::Sender sender(options);
  isotp::Reassembler watcher({}, extendedAddressing, 50);
  std::vector<CanFrame> out;
  std::vector<isotp::Reassembler::Message> watched;
  std::vector<uint8_t> request(data, data + std::min<size_t>(size, 100));
  sender.Start(request, 0, out);
  int64_t now = 0;
  for (size_t at = 1; at + 2 <= size;) {
    uint8_t flags = data[at];
    uint8_t dlc = data[at + 1] & 0x0F;
    at += 2;
    CanFrame frame;
    bool extended = (flags & 2) != 0;
    frame.extended = extended;
    frame.id = (flags & 1) ? (extended ? 0x18DAF110u : 0x7E8u) : (extended ? 0x18DA10F1u : 0x7E0u);
    frame.dlc = dlc;
    for (size_t i = 0; i < 8 && i < dlc && at < size; ++i) frame.data[i] = data[at++];
    now += at < size ? data[at++] * 1000 : 0;
    receiver.Poll(now);
    receiver.OnFrame(frame, now, out);
    sender.Poll(now, out);
    sender.OnFrame(frame, now, out);
    watcher.OnFrame(frame, now, watched);
    for (const CanFrame& f : out) Check(f.dlc <= 8);
    out.clear();
  }
  watcher.Finish(watched);
  while (std::optional<isotp::Receiver::Result> result = receiver.Take()) {
    Check(result->error.empty() != result->payload.empty());
    Check(result->payload.size() <= isotp::kMaxPayload);
    CheckUds(result->payload);
  }
  for (const isotp::Reassembler::Message& message : watched) {
    Check(message.error.empty() != message.payload.empty());
    Check(message.payload.size() <= isotp::kMaxPayload);
    diag::WatchedLine(message);
    Check(nlohmann::json::accept(diag::WatchedJson(message)));
  }
  return 0;
}
