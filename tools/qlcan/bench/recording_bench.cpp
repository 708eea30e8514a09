// The monitor's recordings: opening a BLF file of 1,000,000 frames (read, merged, indexed) and a
// seek (the table, the bit flips of one message at a moment). Limits: the open within 5 s, a seek
// within 200 ms; a benchmark over its limit reports an error.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "log_formats.h"
#include "monitor_recording.h"

namespace {

using qlcli::monitor::Recording;
namespace logs = qlcli::logs;

constexpr std::size_t kFrames = 1000000;
constexpr uint32_t kIdentifiers = 300;

// A bus of 300 identifiers at about 5,000 frames/s, written as BLF into memory once.
const std::string& BlfFile() {
  static const std::string bytes = [] {
    logs::StringSink sink;
    auto writer = logs::FormatByName("blf")->writer(sink);
    std::mt19937 random(1);
    logs::LogRecord record;
    record.length = 8;
    record.dlc = 8;
    int64_t nanos = 1700000000000000000;
    for (std::size_t i = 0; i < kFrames; ++i) {
      nanos += 200000;
      record.nanos = nanos;
      record.id = 0x100 + static_cast<uint32_t>(random() % kIdentifiers);
      for (std::size_t b = 0; b < 8; ++b) record.data[b] = static_cast<uint8_t>(random() % 4);
      writer->Write(record);
    }
    writer->Finish();
    return sink.Bytes();
  }();
  return bytes;
}

Recording Open() {
  logs::StringSource source(BlfFile());
  auto reader = logs::FormatByName("blf")->reader(source);
  Recording recording;
  std::string why;
  recording.Add(*reader, "bench.blf", &why);
  recording.Finish();
  return recording;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void OpenRecording(benchmark::State& state) {
  BlfFile();
  double slowest = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Recording recording = Open();
    slowest = std::max(slowest, Seconds(std::chrono::steady_clock::now() - start));
    if (recording.Size() != kFrames) state.SkipWithError("frames lost on the way in");
    benchmark::DoNotOptimize(recording);
  }
  state.counters["frames"] = static_cast<double>(kFrames);
  state.counters["slowest_s"] = slowest;
  if (slowest > 5.0) state.SkipWithError("opening took longer than 5 s");
}
BENCHMARK(OpenRecording)->Unit(benchmark::kMillisecond)->Iterations(3);

void SeekRecording(benchmark::State& state) {
  static const Recording recording = Open();
  std::mt19937 random(2);
  double slowest = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int64_t span = recording.EndMicros() - recording.StartMicros();
    std::size_t at =
        recording.PositionAt(recording.StartMicros() + static_cast<int64_t>(random() % span));
    auto table = recording.TableAt(at);
    auto flips = recording.FlipsAt(0x100 + static_cast<uint32_t>(random() % kIdentifiers), at);
    slowest = std::max(slowest, Seconds(std::chrono::steady_clock::now() - start));
    benchmark::DoNotOptimize(table);
    benchmark::DoNotOptimize(flips);
  }
  state.counters["slowest_ms"] = slowest * 1000;
  if (slowest > 0.2) state.SkipWithError("a seek took longer than 200 ms");
}
BENCHMARK(SeekRecording)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
