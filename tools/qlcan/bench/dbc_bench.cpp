// Decoding one 8-byte message of 10 signals (engine10.dbc), the work of `qlcan decode` and of
// the monitor per received frame: ns per frame, over the frames of a fixed pseudo-random
// sequence that dbc_bench.py hands canmatrix too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "dbc.h"

namespace {

constexpr std::size_t kFrames = 4096;

// xorshift64, seeded as in dbc_bench.py: frame k is the little-endian bytes of the k-th value.
std::vector<uint8_t> Frames() {
  std::vector<uint8_t> bytes;
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::size_t k = 0; k < kFrames; ++k) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<uint8_t>(state >> (8 * b)));
  }
  return bytes;
}

void DbcDecode(benchmark::State& state) {
  std::ifstream file(QLCLI_DBC_BENCH_FILE, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  qlcli::dbc::ParseResult parsed = qlcli::dbc::ParseDbc(text.str(), "engine10.dbc");
  if (!parsed.database) return state.SkipWithError(parsed.error.Text().c_str());
  const qlcli::dbc::Message* message = qlcli::dbc::FindMessage(*parsed.database, 500, false);
  if (message == nullptr || message->signals.size() != 10) {
    return state.SkipWithError("engine10.dbc: no message 500 of 10 signals");
  }
  std::vector<uint8_t> frames = Frames();
  qlcli::dbc::DecodedSignal out[10];
  std::size_t decoded = 0;
  double sum = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kFrames; ++k) {
      std::size_t count = qlcli::dbc::Decode(*message, &frames[8 * k], 8, out, 10);
      decoded += count;
      sum += out[count - 1].physical;
    }
    benchmark::DoNotOptimize(sum);
  }
  if (decoded != 10 * kFrames * state.iterations()) {
    return state.SkipWithError("not every signal of every frame was decoded");
  }
  state.SetItemsProcessed(static_cast<int64_t>(kFrames * state.iterations()));
  // Seconds per frame (printed as e.g. 40n).
  state.counters["time_per_frame"] =
      benchmark::Counter(static_cast<double>(kFrames * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(DbcDecode)->MinTime(0.2);

}  // namespace
