/* A program as MSVC's toolchain makes one: compiled by clang for *-windows-msvc and linked by
 * lld-link against qlcan.lib (and a kernel32 import library for ExitProcess) with no C runtime, so
 * that it needs nothing of MinGW. Its exit code says what went wrong, bit by bit: 1 the version,
 * 2 the listing, 4 the open or set-up, 8 the frame sent and echoed back (QLSIM_ECHO=1). Calls
 * with several arguments show that the 32-bit __stdcall imports match the DLL's exports. */
#include <qlcan.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

static int SameBytes(const uint8_t* a, const uint8_t* b, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

void __stdcall Start(void) {
  unsigned code = 0;
  uint8_t major = 0, minor = 0;
  if (qlDLL_Version(&major, &minor) != 0 || major != 1 || minor != 10) code |= 1;
  if (qlCAN_ListDevices() != 1) code |= 2;
  if (qlCAN_SerialOpen("QL000001") != QL_FT_OK || qlCAN_Init(0x1F4, 0) != 0) code |= 4;
  const uint8_t sent[8] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
  uint8_t got[8] = {0};
  uint32_t id = 0, stamp = 0;
  uint8_t dlc = 0;
  int32_t received = 1;
  if (qlCAN_Send(0x123, 8, sent, 0) == 0) {
    /* Each wait ends when bytes are queued, which may be only part of the frame. */
    for (int tries = 0; tries < 50 && received != 0; ++tries)
      if (qlCAN_Wait(200) == 0) received = qlCAN_Recv(&id, &dlc, got, &stamp);
  }
  if (received != 0 || id != 0x123 || dlc != 8 || !SameBytes(sent, got, 8)) code |= 8;
  qlCAN_Close();
  ExitProcess(code);
}
