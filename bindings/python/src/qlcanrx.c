/* qlcanrx: the Python binding's receive helper and the owner of its one lock.
 *
 * The qlcan library starts no threads and its calls must not overlap, except that qlCAN_Send may
 * run while another thread is inside qlCAN_Wait. This helper keeps that rule for the binding:
 *  - qlrx_lock/qlrx_unlock: every call from Python except qlCAN_Send;
 *  - qlrx_send_begin/qlrx_send_end: around qlCAN_Send, which may run beside qlCAN_Wait only;
 *  - the gate: one slice of qlCAN_Wait at a time, held by the receive thread or by qlrx_wait.
 * Its own thread waits with qlCAN_Wait, takes frames with qlCAN_Recv (never while a send runs),
 * stamps each with the system clock as it is taken in, and keeps them in a bounded ring (the
 * oldest make room; drops counted) that Python empties a batch at a time with qlrx_take.
 * The library's functions come in as pointers (qlrx_bind): the process's one loaded copy. */
#if !defined(_WIN32) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE /* pthread_setname_np */
#endif
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
/* winsock2.h before windows.h */
/* clang-format off */
#include <winsock2.h>
#include <windows.h>
/* clang-format on */
#define QLRX_API __declspec(dllexport)
#if defined(_WIN64)
#define QLRX_CALL
#else
#define QLRX_CALL __stdcall
#endif
#else
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#define QLRX_API __attribute__((visibility("default")))
#define QLRX_CALL
#endif

typedef int32_t(QLRX_CALL* WaitFn)(uint32_t timeoutMs);
typedef int32_t(QLRX_CALL* RecvFn)(uint32_t* id, uint8_t* dlc, uint8_t* data, uint32_t* stamp);
typedef int32_t(QLRX_CALL* StatusFn)(void);
typedef uint32_t(QLRX_CALL* DroppedFn)(void);

/* One taken-in frame, as Python unpacks it ("<dIIBB8s2x"). */
typedef struct {
  double stamp; /* system clock, seconds since 1970 */
  uint32_t id;
  uint32_t adapterStamp;
  uint8_t dlc;
  uint8_t kind; /* 0 received, 1 a copy of a sent frame */
  uint8_t data[8];
  uint8_t pad[2];
} QlrxFrame;

/* Results of qlrx_take once the ring is empty and receiving has ended. */
enum { kUnplugged = -2, kStopped = -3, kForked = -4, kNoMemory = -5, kNotBound = -6 };

#define BATCH 128
#define SLICE_MS 200          /* a quiet bus: about five wake-ups a second */
#define SLICE_CONTENDED_MS 15 /* within a second of a call that had to wait for a slice */
#define CONTENDED_MS 1000
#define FAILED_READ_PAUSE_MS 10

/* ---- platform ---------------------------------------------------------------------------- */
#if defined(_WIN32)
typedef SRWLOCK Mutex;
typedef CONDITION_VARIABLE Cond;
static Mutex gM = SRWLOCK_INIT, gRm = SRWLOCK_INIT;
static Cond gCv = CONDITION_VARIABLE_INIT, gRcv = CONDITION_VARIABLE_INIT;
static void Lock(Mutex* m) {
  AcquireSRWLockExclusive(m);
}
static void Unlock(Mutex* m) {
  ReleaseSRWLockExclusive(m);
}
static void Wait(Cond* c, Mutex* m) {
  SleepConditionVariableSRW(c, m, INFINITE, 0);
}
static void WaitMs(Cond* c, Mutex* m, int64_t ms) {
  SleepConditionVariableSRW(c, m, (DWORD)(ms < 0 ? 0 : ms), 0);
}
static void Broadcast(Cond* c) {
  WakeAllConditionVariable(c);
}
static int64_t NowMs(void) {
  return (int64_t)GetTickCount64();
}
static void SleepMs(int ms) {
  Sleep((DWORD)ms);
}
typedef VOID(WINAPI* PreciseFn)(LPFILETIME);
static double SystemClock(void) {
  static PreciseFn precise;
  static int looked;
  FILETIME ft;
  ULARGE_INTEGER t;
  if (!looked) {
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = k ? GetProcAddress(k, "GetSystemTimePreciseAsFileTime") : NULL;
    if (found) memcpy(&precise, &found, sizeof precise); /* Windows 8 and later */
    looked = 1;
  }
  if (precise)
    precise(&ft);
  else
    GetSystemTimeAsFileTime(&ft);
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  return (double)(t.QuadPart - 116444736000000000ULL) / 1e7;
}
static HANDLE gThread;
/* The readiness signal: one end of a connected loopback socket pair (select takes sockets). */
static SOCKET gSigRead = INVALID_SOCKET, gSigWrite = INVALID_SOCKET;
static int SignalOpen(void) {
  WSADATA wsa;
  struct sockaddr_in a;
  int len = sizeof a;
  u_long on = 1;
  SOCKET l;
  if (gSigRead != INVALID_SOCKET) return 0;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return -1;
  l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == INVALID_SOCKET) return -1;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, (struct sockaddr*)&a, &len) != 0) {
    closesocket(l);
    return -1;
  }
  gSigWrite = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (gSigWrite == INVALID_SOCKET || connect(gSigWrite, (struct sockaddr*)&a, sizeof a) != 0) {
    closesocket(l);
    return -1;
  }
  gSigRead = accept(l, NULL, NULL);
  closesocket(l);
  if (gSigRead == INVALID_SOCKET) return -1;
  ioctlsocket(gSigRead, FIONBIO, &on);
  return 0;
}
static void SignalSet(void) {
  char b = 1;
  send(gSigWrite, &b, 1, 0);
}
static void SignalClear(void) {
  char b[16];
  while (recv(gSigRead, b, sizeof b, 0) > 0) {
  }
}
static int64_t SignalFd(void) {
  return (int64_t)gSigRead;
}
#else
typedef pthread_mutex_t Mutex;
typedef pthread_cond_t Cond;
static Mutex gM = PTHREAD_MUTEX_INITIALIZER, gRm = PTHREAD_MUTEX_INITIALIZER;
static Cond gCv, gRcv;
static void Lock(Mutex* m) {
  pthread_mutex_lock(m);
}
static void Unlock(Mutex* m) {
  pthread_mutex_unlock(m);
}
static void Wait(Cond* c, Mutex* m) {
  pthread_cond_wait(c, m);
}
static int64_t NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}
static void WaitMs(Cond* c, Mutex* m, int64_t ms) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  if (ms < 0) ms = 0;
  t.tv_sec += ms / 1000;
  t.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(c, m, &t);
}
static void Broadcast(Cond* c) {
  pthread_cond_broadcast(c);
}
static void SleepMs(int ms) {
  struct timespec t = {0, ms * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}
static double SystemClock(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}
static pthread_t gThread;
static int gSig = -1; /* eventfd: readable while frames are queued */
static int SignalOpen(void) {
  if (gSig >= 0) return 0;
  gSig = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return gSig >= 0 ? 0 : -1;
}
static void SignalSet(void) {
  uint64_t one = 1;
  if (write(gSig, &one, sizeof one) < 0) {
  }
}
static void SignalClear(void) {
  uint64_t v;
  if (read(gSig, &v, sizeof v) < 0) {
  }
}
static int64_t SignalFd(void) {
  return gSig;
}
static void MakeConds(void) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&gCv, &a);
  pthread_cond_init(&gRcv, &a);
  pthread_condattr_destroy(&a);
}
#endif

/* ---- state ---------------------------------------------------------------------------------- */
static WaitFn gWait;
static RecvFn gRecv;
static StatusFn gStatus;
static DroppedFn gDropped;

/* The lock, under gM. */
static int gBusy;    /* a call other than qlCAN_Wait and qlCAN_Send is inside the library */
static int gWaiting; /* a slice of qlCAN_Wait is running */
static int gSending; /* qlCAN_Send is running */
static int gQueued;  /* callers waiting for the lock */
static int64_t gContendedAt = -CONTENDED_MS * 2;
static int gForked;

/* The receiver, under gRm (gStop and gRunning written under gM too). */
static QlrxFrame* gRing;
static uint32_t gCap, gHead, gCount;
static uint64_t gRingDropped, gStoreDropped, gFailedReads;
static int32_t gEnded; /* 0 while receiving, else one of the negative results */
static int gSignalled;
static volatile int gStop;
static int gRunning;
static uint32_t gDroppedSeen;

static void LetQueuedIn(void) {
  /* Called under gM by the side that just gave up the lock: queued callers go first. */
  while (gQueued > 0 && !gStop) Wait(&gCv, &gM);
}

/* ---- the lock ---------------------------------------------------------------------------------
 */
QLRX_API void QLRX_CALL qlrx_lock(void) {
  Lock(&gM);
  if (gBusy || gWaiting || gSending) {
    if (gWaiting) gContendedAt = NowMs();
    ++gQueued;
    while (gBusy || gWaiting || gSending) Wait(&gCv, &gM);
    --gQueued;
  }
  gBusy = 1;
  Broadcast(&gCv);
  Unlock(&gM);
}

QLRX_API void QLRX_CALL qlrx_unlock(void) {
  Lock(&gM);
  gBusy = 0;
  Broadcast(&gCv);
  Unlock(&gM);
}

QLRX_API void QLRX_CALL qlrx_send_begin(void) {
  Lock(&gM);
  while (gBusy || gSending) Wait(&gCv, &gM);
  gSending = 1;
  Unlock(&gM);
}

QLRX_API void QLRX_CALL qlrx_send_end(void) {
  Lock(&gM);
  gSending = 0;
  Broadcast(&gCv);
  Unlock(&gM);
}

/* One slice of qlCAN_Wait under the gate: at most `timeoutMs`, at most the slice the rule gives.
 * Returns qlCAN_Wait's result, or -1 with no library bound. */
static int32_t GateWait(uint32_t timeoutMs, int thread) {
  int32_t result;
  uint32_t slice;
  Lock(&gM);
  while ((gBusy || gWaiting) && !(thread && gStop)) Wait(&gCv, &gM);
  if (thread && gStop) {
    Unlock(&gM);
    return 1;
  }
  slice = NowMs() - gContendedAt < CONTENDED_MS ? SLICE_CONTENDED_MS : SLICE_MS;
  if (timeoutMs > slice) timeoutMs = slice;
  gWaiting = 1;
  Unlock(&gM);
  result = gWait(timeoutMs);
  Lock(&gM);
  gWaiting = 0;
  Broadcast(&gCv);
  LetQueuedIn();
  Unlock(&gM);
  return result;
}

QLRX_API int32_t QLRX_CALL qlrx_wait(uint32_t timeoutMs) {
  if (!gWait) return -1;
  return GateWait(timeoutMs, 0);
}

QLRX_API int32_t QLRX_CALL qlrx_bind(WaitFn wait, RecvFn recv, StatusFn status, DroppedFn dropped) {
  if (!wait || !recv || !status) return 1;
  gWait = wait;
  gRecv = recv;
  gStatus = status;
  gDropped = dropped;
  return 0;
}

/* ---- the ring ---------------------------------------------------------------------------------
 */
/* Under gRm. */
static void Push(const QlrxFrame* frames, uint32_t n) {
  uint32_t k;
  if (!gRing || n == 0) return;
  for (k = 0; k < n; ++k) {
    if (gCount == gCap) {
      gHead = (gHead + 1) % gCap;
      --gCount;
      ++gRingDropped;
    }
    gRing[(gHead + gCount) % gCap] = frames[k];
    ++gCount;
  }
  if (!gSignalled) {
    SignalSet();
    gSignalled = 1;
  }
  Broadcast(&gRcv);
}

static void End(int32_t code) {
  Lock(&gRm);
  if (gEnded == 0) gEnded = code;
  Broadcast(&gRcv);
  if (!gSignalled) {
    SignalSet(); /* a reader learns of the end */
    gSignalled = 1;
  }
  Unlock(&gRm);
}

/* Takes in at most a batch under the lock and queues it; returns the last qlCAN_Recv result. */
static int32_t TakeIn(uint32_t* carry, double* stamp) {
  QlrxFrame batch[BATCH];
  uint32_t n = 0, id, ts;
  uint8_t dlc, data[8];
  int32_t result = 1;
  Lock(&gM);
  while ((gBusy || gWaiting || gSending) && !gStop) Wait(&gCv, &gM);
  if (gStop) {
    Unlock(&gM);
    return 1;
  }
  gBusy = 1;
  Unlock(&gM);
  while (n < BATCH) {
    result = gRecv(&id, &dlc, data, &ts);
    if (result != 0) break;
    if (*carry == 0) {
      /* This frame and those in the library's store behind it were taken in by now. */
      int32_t inStore = gStatus();
      *stamp = SystemClock();
      *carry = 1u + (uint32_t)(inStore > 0 ? inStore : 0);
    }
    --*carry;
    batch[n].stamp = *stamp;
    batch[n].id = id;
    batch[n].adapterStamp = ts;
    batch[n].dlc = dlc;
    batch[n].kind = 0;
    memcpy(batch[n].data, data, 8);
    batch[n].pad[0] = batch[n].pad[1] = 0;
    ++n;
  }
  Lock(&gRm);
  if (gDropped) {
    uint32_t counted = gDropped();
    gStoreDropped += (uint32_t)(counted - gDroppedSeen);
    gDroppedSeen = counted;
  }
  Push(batch, n); /* inside the hold: a discard cannot come between */
  Unlock(&gRm);
  Lock(&gM);
  gBusy = 0;
  Broadcast(&gCv);
  LetQueuedIn();
  Unlock(&gM);
  return n == BATCH ? 0 : result;
}

/* A USB read failed (what it delivered is kept); no unplug, so receiving goes on after a pause. */
static void ReadFailed(void) {
  Lock(&gRm);
  ++gFailedReads;
  Unlock(&gRm);
  SleepMs(FAILED_READ_PAUSE_MS);
}

static void Run(void) {
  uint32_t carry = 0;
  double stamp = 0;
  while (!gStop) {
    int32_t result = GateWait(SLICE_MS, 1);
    if (result == 2) {
      End(kUnplugged);
      return;
    }
    if (result == 5) {
      ReadFailed();
      continue;
    }
    if (result != 0 || gStop) continue;
    do {
      result = TakeIn(&carry, &stamp);
    } while (result == 0 && !gStop);
    if (result == 2) {
      End(kUnplugged);
      return;
    }
    if (result == 5) ReadFailed();
  }
}

#if defined(_WIN32)
static DWORD WINAPI Thread(LPVOID unused) {
  (void)unused;
  Run();
  return 0;
}
#else
static void* Thread(void* unused) {
  (void)unused;
  Run();
  return NULL;
}
static void InChild(void);
__attribute__((constructor)) static void Loaded(void) {
  MakeConds();
  pthread_atfork(NULL, NULL, InChild);
}
static void InChild(void) {
  /* The parent's threads are gone: new locks, no receiver; its frames stay its own. */
  pthread_mutex_init(&gM, NULL);
  pthread_mutex_init(&gRm, NULL);
  MakeConds();
  gBusy = gWaiting = gSending = gQueued = 0;
  gRunning = 0;
  gForked = 1;
  gEnded = kForked;
  gCount = 0;
  if (gSig >= 0) close(gSig);
  gSig = -1;
}
#endif

/* Starts the receive thread with a ring of `capacity` frames. Returns 0; 1 when it runs already
 * or no library is bound; 2 when memory, the signal or the thread could not be had. */
QLRX_API int32_t QLRX_CALL qlrx_start(uint32_t capacity) {
  QlrxFrame* ring;
  if (!gWait || gRunning || gForked || capacity == 0) return 1;
  ring = (QlrxFrame*)calloc(capacity, sizeof *ring);
  if (!ring) return 2;
  if (SignalOpen() != 0) {
    free(ring);
    return 2;
  }
  Lock(&gRm);
  free(gRing);
  gRing = ring;
  gCap = capacity;
  gHead = gCount = 0;
  gRingDropped = gStoreDropped = gFailedReads = 0;
  gEnded = 0;
  if (gSignalled) SignalClear();
  gSignalled = 0;
  gDroppedSeen = gDropped ? gDropped() : 0;
  Unlock(&gRm);
  gStop = 0;
#if defined(_WIN32)
  gThread = CreateThread(NULL, 0, Thread, NULL, 0, NULL);
  if (!gThread) return 2;
#else
  {
    /* The thread takes no signals: they stay with the application's threads (Ctrl-C). */
    sigset_t all, before;
    int failed;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    failed = pthread_create(&gThread, NULL, Thread, NULL);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    if (failed != 0) return 2;
  }
#if defined(__linux__)
  pthread_setname_np(gThread, "qlcan receive");
#endif
#endif
  gRunning = 1;
  return 0;
}

/* Stops the receive thread and waits for it: it ends within one slice of its wait. Frames
 * queued stay for qlrx_take, which then reports the end. Must not be called under the lock. */
QLRX_API void QLRX_CALL qlrx_stop(void) {
  if (!gRunning) return;
  Lock(&gM);
  gStop = 1;
  Broadcast(&gCv);
  Unlock(&gM);
#if defined(_WIN32)
  WaitForSingleObject(gThread, INFINITE);
  CloseHandle(gThread);
#else
  pthread_join(gThread, NULL);
#endif
  gRunning = 0;
  End(kStopped);
}

/* Moves at most `max` queued frames to `out`, waiting up to `timeoutMs` (negative: no limit) for
 * the first. counters[0..2]: frames the full ring dropped, frames the library's full store
 * dropped, failed USB reads, all since the start. The readiness signal follows what is queued
 * on both sides: `held` frames the caller holds already, and with `keeps` 1 the caller hands out
 * the first frame moved and keeps the others. Returns the number moved; when the ring is empty
 * and receiving has ended, one of the negative results. */
QLRX_API int32_t QLRX_CALL qlrx_take(QlrxFrame* out, uint32_t max, int32_t timeoutMs,
                                     uint64_t* counters, uint32_t keeps, uint32_t held) {
  uint32_t n = 0;
  int64_t deadline = timeoutMs > 0 ? NowMs() + timeoutMs : 0;
  Lock(&gRm);
  if (!gRing) {
    Unlock(&gRm);
    return gForked ? kForked : kNotBound;
  }
  while (gCount == 0 && gEnded == 0 && timeoutMs != 0) {
    if (timeoutMs < 0) {
      Wait(&gRcv, &gRm);
    } else {
      int64_t left = deadline - NowMs();
      if (left <= 0) break;
      WaitMs(&gRcv, &gRm, left);
    }
  }
  while (n < max && gCount > 0) {
    uint32_t run = gCap - gHead;
    if (run > gCount) run = gCount;
    if (run > max - n) run = max - n;
    memcpy(out + n, gRing + gHead, run * sizeof *out);
    gHead = (gHead + run) % gCap;
    gCount -= run;
    n += run;
  }
  if (gCount == 0 && gSignalled && gEnded == 0 && held == 0 && (n <= 1 || !keeps)) {
    SignalClear();
    gSignalled = 0;
  }
  if (counters) {
    counters[0] = gRingDropped;
    counters[1] = gStoreDropped;
    counters[2] = gFailedReads;
  }
  if (n == 0 && gEnded != 0) {
    int32_t ended = gEnded;
    Unlock(&gRm);
    return ended;
  }
  Unlock(&gRm);
  return (int32_t)n;
}

/* Queues a frame behind those queued (a copy of a sent one, kind 1). */
QLRX_API int32_t QLRX_CALL qlrx_put(uint32_t id, uint8_t dlc, const uint8_t* data, double stamp,
                                    uint8_t kind) {
  QlrxFrame f;
  memset(&f, 0, sizeof f);
  f.stamp = stamp;
  f.id = id;
  f.dlc = dlc;
  f.kind = kind;
  if (data) memcpy(f.data, data, dlc < 8 ? dlc : 8);
  Lock(&gRm);
  if (!gRing || gEnded != 0) {
    Unlock(&gRm);
    return 1;
  }
  Push(&f, 1);
  Unlock(&gRm);
  return 0;
}

/* Empties the ring: the library discarded its frames (set-up, reset, open). Called under the
 * lock, so no batch is being taken in meanwhile. */
QLRX_API void QLRX_CALL qlrx_discard(void) {
  Lock(&gRm);
  gHead = gCount = 0;
  if (gSignalled && gEnded == 0) {
    SignalClear();
    gSignalled = 0;
  }
  Unlock(&gRm);
}

/* The descriptor (socket on Windows) readable while frames are queued or receiving has ended;
 * -1 before the first start. */
QLRX_API int64_t QLRX_CALL qlrx_fileno(void) {
  return gRunning || gRing ? SignalFd() : -1;
}
