/* The receive helper on Windows, run under wine: loaded by its plain file name and its exports
 * looked up by their plain names, as the Python binding does; bound to qlcan.dll's functions
 * (__stdcall on 32-bit Windows), it takes frames in, and its socket is readable exactly while
 * frames are queued. Exit 0 when all holds, else the number of the failed check. */
/* winsock2.h before windows.h */
/* clang-format off */
#include <winsock2.h>
#include <windows.h>
/* clang-format on */

#include <qlcan.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qlsim.h"

#if defined(_WIN64)
#define CALL
#else
#define CALL __stdcall
#endif

typedef struct {
  double stamp;
  uint32_t id;
  uint32_t adapterStamp;
  uint8_t dlc;
  uint8_t kind;
  uint8_t data[8];
  uint8_t pad[2];
} Frame;

typedef int32_t(CALL* LibWaitFn)(uint32_t);
typedef int32_t(CALL* LibRecvFn)(uint32_t*, uint8_t*, uint8_t*, uint32_t*);
typedef int32_t(CALL* LibStatusFn)(void);
typedef uint32_t(CALL* LibDroppedFn)(void);
typedef int32_t(CALL* BindFn)(LibWaitFn, LibRecvFn, LibStatusFn, LibDroppedFn);
typedef int32_t(CALL* StartFn)(uint32_t);
typedef void(CALL* VoidFn)(void);
typedef int32_t(CALL* TakeFn)(Frame*, uint32_t, int32_t, uint64_t*, uint32_t, uint32_t);
typedef int64_t(CALL* FilenoFn)(void);
typedef int32_t(CALL* WaitFn)(uint32_t);

static int Readable(SOCKET s, long ms) {
  fd_set set;
  struct timeval t = {ms / 1000, (ms % 1000) * 1000};
  FD_ZERO(&set);
  FD_SET(s, &set);
  return select(0, &set, NULL, NULL, &t) == 1;
}

#define CHECK(n, cond)                         \
  do {                                         \
    if (!(cond)) {                             \
      fprintf(stderr, "check %d failed\n", n); \
      return n;                                \
    }                                          \
  } while (0)

static FARPROC Find(HMODULE h, const char* name) {
  FARPROC f = GetProcAddress(h, name);
  if (!f) fprintf(stderr, "qlcanrx.dll exports no %s\n", name);
  return f;
}

/* A looked-up export as the function type it has. */
#define LOOKUP(var, name)                 \
  do {                                    \
    FARPROC found_ = Find(rx, name);      \
    memcpy(&(var), &found_, sizeof(var)); \
  } while (0)

int main(void) {
  HMODULE rx = LoadLibraryA("qlcanrx.dll");
  BindFn bind;
  StartFn start;
  VoidFn stop, lock, unlock;
  TakeFn take;
  FilenoFn fileno;
  WaitFn wait;
  Frame frames[8];
  uint64_t counters[3] = {0, 0, 0};
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SOCKET signal;
  int32_t n;
  CHECK(1, rx != NULL);
  LOOKUP(bind, "qlrx_bind");
  LOOKUP(start, "qlrx_start");
  LOOKUP(stop, "qlrx_stop");
  LOOKUP(lock, "qlrx_lock");
  LOOKUP(unlock, "qlrx_unlock");
  LOOKUP(take, "qlrx_take");
  LOOKUP(fileno, "qlrx_fileno");
  LOOKUP(wait, "qlrx_wait");
  CHECK(2, bind && start && stop && lock && unlock && take && fileno && wait);

  CHECK(3, qlCAN_SerialOpen("QL000001") == 0 && qlCAN_Init(0, 0) == 0);
  CHECK(4, bind(qlCAN_Wait, qlCAN_Recv, qlCAN_Recv_Status, qlCAN_Recv_Dropped) == 0);
  CHECK(5, wait(10) == 1); /* nothing yet: the gate's wait returns qlCAN_Wait's 1 */
  CHECK(6, start(16) == 0);
  signal = (SOCKET)fileno();
  CHECK(7, signal != INVALID_SOCKET && !Readable(signal, 300));

  lock(); /* both arrive while the helper is held off: one batch */
  qlsim_inject_can(0, 0x123, 8, data, 77);
  qlsim_inject_can(0, 0x80000456, 2, data, 78);
  unlock();
  CHECK(8, Readable(signal, 10000));
  n = take(frames, 8, 10000, counters, 0, 0);
  CHECK(9, n == 2);
  CHECK(10, frames[0].id == 0x123 && frames[0].dlc == 8 && frames[0].adapterStamp == 77 &&
                memcmp(frames[0].data, data, 8) == 0 && frames[0].kind == 0);
  CHECK(11, frames[1].id == 0x80000456 && frames[1].dlc == 2 && frames[1].stamp > 1.6e9);
  CHECK(12, !Readable(signal, 0));
  CHECK(13, take(frames, 8, 50, counters, 0, 0) == 0 && counters[0] == 0 && counters[2] == 0);

  stop();
  CHECK(14, take(frames, 8, 0, counters, 0, 0) == -3); /* stopped */
  CHECK(15, qlCAN_Close() == 0);
  printf("receive helper: frames taken in, stamped and signalled\n");
  return 0;
}
