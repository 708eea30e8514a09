// The driver entry points as a program linked against the driver sees them, and helpers for
// tests of the simulator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/usb_api.h"
#include "qlsim.h"

using FT_HANDLE = void*;
using FT_STATUS = uint32_t;

extern "C" {
// Declares the driver's C entry points with plain types, so that tests call the simulator as a
// program linked against the driver would, and adds helpers for common steps. A test usually opens
// with OpenIndex, sends a Frame through Write and collects the answer with ReadAll. Write and
// ReadAll drop the driver's status, so a test that depends on it calls the entry point itself.
FT_STATUS QLSIM_FTAPI FT_Open(int index, FT_HANDLE* handle);
FT_STATUS QLSIM_FTAPI FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle);
FT_STATUS QLSIM_FTAPI FT_ListDevices(void* arg1, void* arg2, uint32_t flags);
FT_STATUS QLSIM_FTAPI FT_Close(FT_HANDLE handle);
FT_STATUS QLSIM_FTAPI FT_ResetDevice(FT_HANDLE handle);
FT_STATUS QLSIM_FTAPI FT_Read(FT_HANDLE handle, void* buffer, uint32_t wanted, uint32_t* got);
FT_STATUS QLSIM_FTAPI FT_Write(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* sent);
FT_STATUS QLSIM_FTAPI FT_Purge(FT_HANDLE handle, uint32_t mask);
FT_STATUS QLSIM_FTAPI FT_SetTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs);
FT_STATUS QLSIM_FTAPI FT_GetQueueStatus(FT_HANDLE handle, uint32_t* count);
FT_STATUS QLSIM_FTAPI FT_GetStatus(FT_HANDLE handle, uint32_t* rx, uint32_t* tx, uint32_t* events);
FT_STATUS QLSIM_FTAPI FT_EE_Program(FT_HANDLE handle, qlcan::FtProgramData* data);
FT_STATUS QLSIM_FTAPI FT_EE_Read(FT_HANDLE handle, qlcan::FtProgramData* data);
FT_STATUS QLSIM_FTAPI FT_GetLatencyTimer(FT_HANDLE handle, uint8_t* ms);
FT_STATUS QLSIM_FTAPI FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms);
FT_STATUS QLSIM_FTAPI FT_SetBitMode(FT_HANDLE handle, uint8_t mask, uint8_t mode);
FT_STATUS QLSIM_FTAPI FT_GetBitMode(FT_HANDLE handle, uint8_t* pins);
FT_STATUS QLSIM_FTAPI FT_SetUSBParameters(FT_HANDLE handle, uint32_t in, uint32_t out);
FT_STATUS QLSIM_FTAPI FT_SetEventNotification(FT_HANDLE handle, uint32_t mask, void* event);
}

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Any failure becomes null and its status is lost.
inline FT_HANDLE OpenIndex(int index) {
  FT_HANDLE h = nullptr;
  return FT_Open(index, &h) == 0 ? h : nullptr;
}

// Takes a copy because FT_Write wants a pointer to non-const bytes.
inline void Write(FT_HANDLE h, Bytes bytes) {
  uint32_t sent = 0;
  FT_Write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &sent);
}

// Everything queued now, read in one go.
inline Bytes ReadAll(FT_HANDLE h) {
  // Stays 0 if the query fails without a count, which makes the result empty.
  uint32_t n = 0;
  FT_GetQueueStatus(h, &n);
  Bytes out(n);
  uint32_t got = 0;
  FT_Read(h, out.data(), n, &got);
  // A read may deliver fewer bytes than were queued, so the rest is cut off.
  out.resize(got);
  return out;
}

inline Bytes Frame(Bytes payload) {
  // Sized once and filled: appending to a three-byte vector trips GCC 12's -O3 array-bounds check.
  Bytes f(3 + payload.size());
  f[0] = 0x61;
  // The length goes high byte first: payload 32 A2 becomes 61 00 02 32 A2. It has 16 bits, so a
  // payload may have at most 65535 bytes.
  f[1] = static_cast<uint8_t>(payload.size() >> 8);
  f[2] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 3);
  return f;
}

}  // namespace simtest
