// Readers of the simulator's records for end-to-end tests: its call log, the bytes of a write and
// the chip state, as standard containers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qlsim.h"

namespace simview {

// Every call in the log, oldest first.
inline std::vector<qlsim_call> Log() {
  std::vector<qlsim_call> out;
  const uint32_t all = qlsim_call_count(nullptr);
  for (uint32_t k = 0; k < all; ++k) {
    qlsim_call call;
    if (qlsim_call_get(k, &call) == 0) out.push_back(call);
  }
  return out;
}

// The calls of one entry point ("FT_Write"), oldest first.
inline std::vector<qlsim_call> CallsOf(const char* entry) {
  std::vector<qlsim_call> out;
  for (const qlsim_call& call : Log())
    if (std::string(call.name) == entry) out.push_back(call);
  return out;
}

// The bytes of write `k` to device `dev`, whole.
inline std::vector<uint8_t> Write(uint32_t k, int dev = 0) {
  std::vector<uint8_t> bytes(qlsim_write_get(dev, k, nullptr, 0));
  qlsim_write_get(dev, k, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

inline qlsim_chip Chip(int dev = 0) {
  qlsim_chip chip{};
  EXPECT_EQ(qlsim_chip_get(dev, &chip), 0);
  return chip;
}

}  // namespace simview
