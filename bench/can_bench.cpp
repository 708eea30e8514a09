// The CAN traffic exports over the in-memory driver.
#include <benchmark/benchmark.h>

#include "core/module.h"
#include "link/store.h"
#include "mem_driver.h"
#include "qlcan.h"

namespace {

using bench::Mem;

// qlCAN_Send: one driver write of the 19-byte frame per frame, nothing allocated.
void CanSend(benchmark::State& state) {
  bench::InstallMemDriver();
  if (!bench::AllocationHookWorks()) return state.SkipWithError("allocation hook not active");
  const uint8_t data[8] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
  uint32_t id = 0x123;

  uint64_t allocations = 0, failed = 0;
  for (auto _ : state) {
    failed += bench::CountingAllocations(allocations,
                                         [&] { return qlCAN_Send(id++ & 0x7FF, 8, data, 0); });
  }

  const uint64_t frames = state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["writes_per_frame"] = static_cast<double>(Mem.writes) / frames;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (failed != 0) return state.SkipWithError("qlCAN_Send failed");
  if (Mem.writes != frames || Mem.bytesWritten != 19 * frames)
    return state.SkipWithError("not exactly one 19-byte write per frame");
  if (allocations != 0) state.SkipWithError("qlCAN_Send allocated");
}
BENCHMARK(CanSend);

// The test every export makes for the entry points it needs: a few slot tests, as many as the
// entry points asked for, however large the table; no loop over it. One slot (qlCAN_Send's
// write) against all of them.
void EntryPointCheck(benchmark::State& state) {
  bench::InstallMemDriver();
  const uint32_t entries = state.range(0) == 1 ? uint32_t{qlcan::kUseWrite} : 0xFFFFFFFFu;
  uint64_t missing = 0;
  for (auto _ : state) {
    uint32_t asked = entries;
    benchmark::DoNotOptimize(asked);
    missing += !qlcan::UsbHas(asked);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["ns_per_check"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (missing != 0) state.SkipWithError("an entry point of the in-memory driver is missing");
}
BENCHMARK(EntryPointCheck)->Arg(1)->Arg(19);

// qlCAN_Recv with nothing received: one queue query, no read, result 1.
void CanRecvEmpty(benchmark::State& state) {
  bench::InstallMemDriver();
  if (!bench::AllocationHookWorks()) return state.SkipWithError("allocation hook not active");
  uint32_t id = 0, stamp = 0;
  uint8_t dlc = 0, data[8] = {};

  uint64_t allocations = 0, wrong = 0;
  for (auto _ : state) {
    wrong += bench::CountingAllocations(allocations,
                                        [&] { return qlCAN_Recv(&id, &dlc, data, &stamp); }) != 1;
  }

  const uint64_t calls = state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(calls));
  state.counters["queries_per_call"] = static_cast<double>(Mem.queueQueries) / calls;
  state.counters["reads_per_call"] = static_cast<double>(Mem.reads) / calls;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (wrong != 0) return state.SkipWithError("qlCAN_Recv on an empty queue did not return 1");
  if (Mem.queueQueries != calls || Mem.reads != 0)
    return state.SkipWithError("not exactly one queue query per empty call");
  if (allocations != 0) state.SkipWithError("qlCAN_Recv allocated");
}
BENCHMARK(CanRecvEmpty);

// `frames` queued CAN frames taken out through qlCAN_Recv, one call per frame (the first call's
// pump takes them all in) and a last call that finds nothing.
void CanRecvFrames(benchmark::State& state) {
  bench::InstallMemDriver();
  if (!bench::AllocationHookWorks()) return state.SkipWithError("allocation hook not active");
  const auto frames = static_cast<uint64_t>(state.range(0));
  const std::vector<uint8_t> stream = bench::CanFrameStream(frames);
  Mem.rx = stream.data();
  Mem.rxSize = stream.size();
  uint32_t id = 0, stamp = 0;
  uint8_t dlc = 0, data[8] = {};

  uint64_t allocations = 0, wrong = 0;
  for (auto _ : state) {
    Mem.Rewind();
    for (uint64_t k = 0; k < frames; ++k) {
      const int32_t result = bench::CountingAllocations(
          allocations, [&] { return qlCAN_Recv(&id, &dlc, data, &stamp); });
      wrong += result != 0 || stamp != k;  // handed out oldest first
    }
    wrong += qlCAN_Recv(&id, &dlc, data, &stamp) != 1;
  }

  const uint64_t runs = state.iterations(), total = runs * frames;
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["time_per_frame"] = benchmark::Counter(
      static_cast<double>(total), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocations"] = static_cast<double>(allocations);
  if (wrong != 0) return state.SkipWithError("frames not handed out in order");
  if (allocations != 0) state.SkipWithError("qlCAN_Recv allocated");
}
BENCHMARK(CanRecvFrames)->Arg(64)->Arg(2048);

}  // namespace
