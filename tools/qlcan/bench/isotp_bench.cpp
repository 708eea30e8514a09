// ISO-TP against the bus's frame rate: 4095-byte transfers (block size 0, STmin 0) to and from
// the simulated ECU through the tool's frame port, beside the rate of single frames the same
// bus takes from the host and hands to it. Prints the figures; fails only when a transfer does.
#include <qlcan.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include "diag_side.h"
#include "qlsim.h"
#include "uds.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  using namespace qlcli;
  qlsim_ecu(0, 1, 0, 0, 300);
  Context context{{std::cout, std::cerr, false}, {}};
  CanSide side;
  CanPort port(context, side, nullptr);
  isotp::SteadyClock clock;
  isotp::Options options;
  options.tx = {0x7E0, false, {}};
  options.rx = {0x7E8, false, {}};
  isotp::Link link(options, port, clock);
  constexpr int kRounds = 20;
  constexpr double kFrames = 1 + 585;  // a first frame and 585 consecutive frames

  std::vector<uint8_t> payload(4095, 0x5A);
  payload[0] = 0x2E;
  std::vector<double> sendMs, recvMs;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    std::string error = link.Send(payload);
    sendMs.push_back(Ms(Clock::now() - start));
    if (!error.empty()) {
      std::fprintf(stderr, "isotp_bench: send failed: %s\n", error.c_str());
      return 1;
    }
    // The ECU's refusal of the write, so that nothing is left for the next round.
    link.Receive(clock.NowMicros() + 2000000);
  }
  if (qlsim_ecu_count(0, QLSIM_ECU_REQUESTS) != kRounds) {
    std::fprintf(stderr, "isotp_bench: the ECU took %lld of %d transfers whole\n",
                 static_cast<long long>(qlsim_ecu_count(0, QLSIM_ECU_REQUESTS)), kRounds);
    return 1;
  }
  uds::Timing timing;
  timing.p2Ms = 2000;
  uds::Client client(link, timing);
  const std::vector<uint8_t> read = {0x22, 0x03, 0x00};
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    uds::Reply reply = client.Request(read);
    recvMs.push_back(Ms(Clock::now() - start));
    if (!reply.error.empty() || reply.response.size() != 4095) {
      std::fprintf(stderr, "isotp_bench: read failed: %s\n", reply.error.c_str());
      return 1;
    }
  }

  // The bus's frame rate with single frames: the host sending, and the host receiving.
  constexpr int kSingles = 20000;
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto start = Clock::now();
  for (int i = 0; i < kSingles; ++i) qlCAN_Send(0x123, 8, data, 0);
  double sendRate = kSingles / (Ms(Clock::now() - start) / 1000);
  qlsim_sender(0, 0x321, 8, data, 0, kSingles);
  start = Clock::now();
  int got = 0;
  while (got < kSingles && Ms(Clock::now() - start) < 60000) {
    if (port.Receive(clock.NowMicros() + 100000)) ++got;
  }
  double recvRate = got / (Ms(Clock::now() - start) / 1000);

  double sendMedian = Median(sendMs), recvMedian = Median(recvMs);
  std::printf(
      "isotp 4095 bytes to the ECU (BS 0, STmin 0): median %.1f ms, %.0f frames/s, "
      "%.0f payload bytes/s\n",
      sendMedian, kFrames / (sendMedian / 1000), 4095 / (sendMedian / 1000));
  std::printf(
      "isotp 4095 bytes from the ECU (BS 0, STmin 0): median %.1f ms (request and "
      "response), %.0f frames/s\n",
      recvMedian, kFrames / (recvMedian / 1000));
  std::printf("single frames: host to bus %.0f frames/s, bus to host %.0f frames/s\n", sendRate,
              recvRate);
  std::printf(
      "transfer against the bus: to the ECU %.0f%%, from it %.0f%% of the single-frame "
      "rate\n",
      100 * kFrames / (sendMedian / 1000) / sendRate,
      100 * kFrames / (recvMedian / 1000) / recvRate);
  // On a real bus the wire sets the pace: an 8-byte standard frame is 111 bits before stuffing.
  std::printf(
      "for scale: at 500 kbit/s the %.0f frames of one transfer take at least %.0f ms on "
      "the wire\n",
      kFrames, kFrames * 111 / 500.0);
  return 0;
}
