// An in-memory driver table for the benchmarks: the receive queue is a byte buffer with a read
// cursor, writes are counted and dropped. Its calls cost a few nanoseconds, so what a benchmark
// measures is the library's own work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct MemDriver {
  const uint8_t* rx = nullptr;  // the bytes the adapter "sent"
  size_t rxSize = 0;
  size_t rxCursor = 0;
  uint64_t queueQueries = 0;
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t bytesWritten = 0;
  uint32_t lastWriteLength = 0;

  void Rewind() { rxCursor = 0; }
  void ResetCounts() { queueQueries = reads = writes = bytesWritten = 0; }
};

extern MemDriver Mem;

// Points the library's driver table at Mem (queue query, read, write; every other entry point
// answers success), opens a pretend device and empties the stores.
void InstallMemDriver();

// `count` well-formed received CAN frames (23 bytes each) back to back.
std::vector<uint8_t> CanFrameStream(size_t count);

// Heap allocations made by the process so far (malloc, calloc, realloc and everything built on
// them, operator new included).
uint64_t Allocations();

}  // namespace bench

namespace bench {

// False when the allocation hook does not see an allocation made on purpose: a benchmark then
// refuses to report "0 allocations" that it could not have seen.
bool AllocationHookWorks();

// Calls `call` and adds the allocations it made to `total`.
template <typename Call>
auto CountingAllocations(uint64_t& total, Call&& call) {
  const uint64_t before = Allocations();
  auto result = call();
  total += Allocations() - before;
  return result;
}

}  // namespace bench
