// The receive pump and the frame writer over the in-memory driver.
#include <benchmark/benchmark.h>

#include "core/module.h"
#include "link/frame.h"
#include "link/pump.h"
#include "link/store.h"
#include "mem_driver.h"

namespace {

using namespace qlcan;
using bench::Mem;

// One pump run takes in `frames` well-formed CAN frames. The design fixes the cost at three queue
// queries and three reads per frame, plus the query that finds the queue empty.
void PumpCanFrames(benchmark::State& state) {
  bench::InstallMemDriver();
  if (!bench::AllocationHookWorks()) return state.SkipWithError("allocation hook not active");
  const auto frames = static_cast<uint64_t>(state.range(0));
  const std::vector<uint8_t> stream = bench::CanFrameStream(frames);
  Mem.rx = stream.data();
  Mem.rxSize = stream.size();

  uint64_t allocations = 0, wrong = 0;
  for (auto _ : state) {
    Mem.Rewind();
    RxClear();
    const int32_t result = bench::CountingAllocations(allocations, [] { return LinkPump(); });
    wrong += result != kPumpDrained || RxPending() != frames;
  }

  const uint64_t runs = state.iterations(), total = runs * frames;
  const double closing = static_cast<double>(runs);  // one empty-queue query per run
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["time_per_frame"] = benchmark::Counter(
      static_cast<double>(total), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["queries_per_frame"] = (static_cast<double>(Mem.queueQueries) - closing) / total;
  state.counters["reads_per_frame"] = static_cast<double>(Mem.reads) / total;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (wrong != 0) return state.SkipWithError("a run did not store every frame");
  if (Mem.queueQueries != runs * (3 * frames + 1) || Mem.reads != 3 * total)
    return state.SkipWithError("more than three queries and three reads per frame");
  if (allocations != 0) state.SkipWithError("the pump allocated");
}
BENCHMARK(PumpCanFrames)->Arg(1)->Arg(64)->Arg(2048)->Arg(40000);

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
