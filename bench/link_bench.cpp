// The receive pump and the frame writer over the in-memory driver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "core/module.h"
#include "core/seams.h"
#include "link/frame.h"
#include "link/pump.h"
#include "link/store.h"
#include "mem_driver.h"

namespace {

using namespace qlcan;
using bench::Mem;

// What the pump does for each frame, without any driver call: the bytes copied into the pump's
// buffer, as one read would bring them, and each 23-byte frame decoded into the same
// ring. The pump's time per frame is held against this in the same run.
void CopyBaseline(const std::vector<uint8_t>& stream) {
  uint8_t* buffer = seam::PumpBuffer();  // the pump's own, empty between runs here
  size_t at = 0;
  while (at < stream.size()) {
    const size_t n = std::min<size_t>(stream.size() - at, kPumpBufferSize / 23 * 23);
    std::memcpy(buffer, stream.data() + at, n);
    for (size_t f = 0; f + 23 <= n; f += 23) {
      const uint8_t* p = buffer + f + 3;
      RxAppend(GetBe32(p + 3), p[7], p + 8, GetBe32(p + 16));
    }
    at += n;
  }
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One run of each side over the queued stream: the pump (one queue query and one read for all
// the frames, as many reads as the pump's buffer needs, and the query that finds the queue
// empty) and the copy-only baseline. Each side is timed by its own clock readings: the
// benchmark's pause and resume would disturb whatever runs next to them.
struct PumpSample {
  std::chrono::steady_clock::duration pump, copy;
  bool right;
};

PumpSample PumpAndCopy(const std::vector<uint8_t>& stream, uint64_t frames, bool pumpFirst,
                       uint64_t& allocations) {
  PumpSample sample{};
  auto pump = [&] {
    Mem.Rewind();
    RxClear();
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t result = bench::CountingAllocations(allocations, [] { return LinkPump(); });
    sample.pump = std::chrono::steady_clock::now() - t0;
    return result == kPumpDrained && RxPending() == frames;
  };
  auto copy = [&] {
    RxClear();
    const auto t0 = std::chrono::steady_clock::now();
    CopyBaseline(stream);
    sample.copy = std::chrono::steady_clock::now() - t0;
    return RxPending() == frames;
  };
  // Either side may go first: the limit holds the steady state, not who warmed the caches.
  sample.right = pumpFirst ? pump() && copy() : copy() && pump();
  return sample;
}

// One pump run takes in `frames` queued CAN frames. The pump must stay within twice the copy-only
// baseline's time per frame, at most 0.2 driver calls per frame from 20 frames on, allocating
// nothing. The times are the fastest of at least kSteadyRuns runs of each side, spread over at
// least kSteadySpan: on a shared machine a run that was preempted says nothing about the work,
// nor does a short stretch in which a neighbour competes for the core or its caches, and the
// first runs pay for the first touch of the buffers. The benchmark's short trials (the first of one
// iteration) get the missing runs after their timed loop, so that every trial is judged on the
// steady state. Its Time column covers both sides of the timed loop's runs.
constexpr uint64_t kSteadyRuns = 100;
constexpr auto kSteadySpan = std::chrono::milliseconds(200);

void PumpCanFrames(benchmark::State& state) {
  bench::InstallMemDriver();
  if (!bench::AllocationHookWorks()) return state.SkipWithError("allocation hook not active");
  const auto frames = static_cast<uint64_t>(state.range(0));
  const std::vector<uint8_t> stream = bench::CanFrameStream(frames);
  Mem.rx = stream.data();
  Mem.rxSize = stream.size();

  uint64_t allocations = 0, wrong = 0, runs = 0;
  auto pumpTime = std::chrono::steady_clock::duration::max(), copyTime = pumpTime;
  auto take = [&] {
    const PumpSample sample = PumpAndCopy(stream, frames, runs % 2 == 0, allocations);
    wrong += !sample.right;
    pumpTime = std::min(pumpTime, sample.pump);
    copyTime = std::min(copyTime, sample.copy);
    ++runs;
  };
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) take();
  while (runs < kSteadyRuns || std::chrono::steady_clock::now() - start < kSteadySpan) take();

  const uint64_t total = runs * frames;
  const double calls = static_cast<double>(Mem.queueQueries + Mem.reads);
  const double pumpNs = Seconds(pumpTime) * 1e9 / frames, copyNs = Seconds(copyTime) * 1e9 / frames;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.counters["ns_per_frame"] = pumpNs;
  state.counters["copy_ns_per_frame"] = copyNs;
  state.counters["vs_copy"] = pumpNs / copyNs;
  state.counters["calls_per_frame"] = calls / total;
  state.counters["queries_per_run"] = static_cast<double>(Mem.queueQueries) / runs;
  state.counters["reads_per_run"] = static_cast<double>(Mem.reads) / runs;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (wrong != 0) return state.SkipWithError("a run did not store every frame");
  const uint64_t readsPerRun = (stream.size() + kPumpBufferSize - 1) / kPumpBufferSize;
  if (Mem.reads != runs * readsPerRun || Mem.queueQueries != runs * (readsPerRun + 1))
    return state.SkipWithError("more than one query and one read per buffer of frames");
  if (frames >= 20 && calls / total > 0.2) return state.SkipWithError("over 0.2 calls per frame");
  if (frames >= 20 && pumpNs > 2 * copyNs) {
    const std::string why =
        "over twice the copy-only baseline's time per frame: " + std::to_string(pumpNs) +
        " ns against " + std::to_string(copyNs);
    return state.SkipWithError(why.c_str());
  }
  if (allocations != 0) state.SkipWithError("the pump allocated");
}
BENCHMARK(PumpCanFrames)->Arg(1)->Arg(20)->Arg(64)->Arg(2048)->Arg(40000);

// A pump run on an empty queue: the constant part of every qlCAN_Recv, one queue query.
void PumpEmpty(benchmark::State& state) {
  bench::InstallMemDriver();
  uint64_t wrong = 0;
  for (auto _ : state) wrong += LinkPump() != kPumpDrained;
  const uint64_t runs = state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(runs));
  state.counters["queries_per_run"] = static_cast<double>(Mem.queueQueries) / runs;
  if (wrong != 0 || Mem.queueQueries != runs || Mem.reads != 0)
    state.SkipWithError("an empty run is not one queue query");
}
BENCHMARK(PumpEmpty);

// One link frame with a payload of `length` bytes: one driver write, nothing allocated.
void SendFrame(benchmark::State& state) {
  bench::InstallMemDriver();
  if (!bench::AllocationHookWorks()) return state.SkipWithError("allocation hook not active");
  const auto length = static_cast<uint16_t>(state.range(0));
  uint8_t payload[kLinkMaxSendPayload] = {kTypeServiceCommand, kCmdStreamWrite};
  for (uint16_t i = 2; i < length; ++i) payload[i] = static_cast<uint8_t>(i);

  uint64_t allocations = 0, failed = 0;
  for (auto _ : state) {
    failed +=
        !bench::CountingAllocations(allocations, [&] { return LinkSendFrame(payload, length); });
  }

  const uint64_t frames = state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(Mem.bytesWritten));
  state.counters["writes_per_frame"] = static_cast<double>(Mem.writes) / frames;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (failed != 0) return state.SkipWithError("a frame was not written");
  if (Mem.writes != frames || Mem.bytesWritten != frames * (3u + length))
    return state.SkipWithError("not one write of the whole frame per frame");
  if (allocations != 0) state.SkipWithError("the frame writer allocated");
}
BENCHMARK(SendFrame)->Arg(2)->Arg(8)->Arg(150)->Arg(1024);

}  // namespace
