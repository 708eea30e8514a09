// The simulator's own clock: what falls due reaches the queue without a driver call, sets the
// receive event, unplugs a device when planned; the settings for no device and stamped senders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "driver_api.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

using namespace simtest;

namespace {

using Clock = std::chrono::steady_clock;

void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);  // an empty value removes it
#else
  if (*value != '\0') {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// A receive event as the application makes it: a Win32 auto-reset event, or the Linux driver's
// record of a condition variable and its mutex. Wait() takes the queue's emptiness as the
// application does: asked before blocking, never under the mutex.
class Event {
 public:
#if defined(_WIN32)
  Event() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle_); }
  void* Argument() { return handle_; }
  bool Wait(FT_HANDLE, uint32_t ms) { return WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE handle_;
#else
  Event() {
    pthread_mutex_init(&record_.eMutex, nullptr);
    pthread_cond_init(&record_.eCondVar, nullptr);
  }
  ~Event() {
    pthread_cond_destroy(&record_.eCondVar);
    pthread_mutex_destroy(&record_.eMutex);
  }
  void* Argument() { return &record_; }
  // True when the event was signalled (not when bytes were already queued). The queue is asked
  // before the mutex is taken: the simulator takes the mutex under its own lock, so a driver
  // call made while holding it would deadlock.
  bool Wait(FT_HANDLE h, uint32_t ms) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += static_cast<long>(ms) * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    uint32_t queued = 0;
    FT_GetQueueStatus(h, &queued);
    if (queued != 0) return false;
    pthread_mutex_lock(&record_.eMutex);
    const bool signalled =
        pthread_cond_timedwait(&record_.eCondVar, &record_.eMutex, &deadline) == 0;
    pthread_mutex_unlock(&record_.eMutex);
    return signalled;
  }

 private:
  struct {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
  } record_{};
#endif
};

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class SimClock : public ::testing::Test {
 protected:
  void SetUp() override { qlsim_reset(); }
};

TEST_F(SimClock, FramesFallingDueReachTheQueueWithoutADriverCall) {
  FT_HANDLE h = OpenIndex(0);
  ASSERT_NE(h, nullptr);
  qlsim_sender(0, 0x123, 1, nullptr, 5, 4);
  qlsim_clear_log();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(qlsim_call_count(nullptr), 0u);
  EXPECT_EQ(ReadAll(h).size(), 4u * 23u);
}

TEST_F(SimClock, ArrivalsSetTheRegisteredEvent) {
  FT_HANDLE h = OpenIndex(0);
  Event event;
  ASSERT_EQ(FT_SetEventNotification(h, 1, event.Argument()), 0u);
  EXPECT_EQ(qlsim_event_registered(0), 1);

  // A frame that falls due 30 ms from now.
  qlsim_sender(0, 0x123, 1, nullptr, 30, 1);
  const auto start = Clock::now();
  ASSERT_TRUE(event.Wait(h, 1000));
  EXPECT_GE(MsSince(start), 25.0);
  EXPECT_EQ(ReadAll(h).size(), 23u);

  // A firmware answer, queued by the write, sets it as well.
  std::thread writer([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Write(h, Frame({0x32, 0xA2}));
  });
  EXPECT_TRUE(event.Wait(h, 1000));
  writer.join();
  EXPECT_EQ(ReadAll(h), Frame({0x33, 0xA2, 0x01, 0x07}));

  // Nothing arrives: the event stays quiet; after a close it is never set again.
  EXPECT_FALSE(event.Wait(h, 30));
  EXPECT_EQ(FT_Close(h), 0u);
  EXPECT_EQ(qlsim_event_registered(0), 0);
  EXPECT_EQ(FT_SetEventNotification(h, 1, event.Argument()), 1u);  // closed handle
}

TEST_F(SimClock, PlannedUnplugHappensOnTimeAndSetsTheEvent) {
  FT_HANDLE h = OpenIndex(0);
  Event event;
  ASSERT_EQ(FT_SetEventNotification(h, 1, event.Argument()), 0u);
  const auto start = Clock::now();
  ASSERT_EQ(qlsim_unplug_after(0, 40), 0);
  uint32_t n = 0;
  EXPECT_EQ(FT_GetQueueStatus(h, &n), 0u);
  event.Wait(h, 1000);
  EXPECT_GE(MsSince(start), 35.0);
  EXPECT_LT(MsSince(start), 500.0);
  n = 777;
  EXPECT_EQ(FT_GetQueueStatus(h, &n), 4u);  // FT_IO_ERROR
  EXPECT_EQ(n, 777u);                       // and no count
  EXPECT_EQ(qlsim_device_count(), 0);
}

TEST(SimClockSettings, UnplugMsCountsFromTheFirstOpen) {
  SetVariable("QLSIM_UNPLUG_MS", "50");
  qlsim_reset();
  SetVariable("QLSIM_UNPLUG_MS", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ASSERT_EQ(qlsim_device_count(), 1) << "not before the open";
  const auto start = Clock::now();
  FT_HANDLE h = OpenIndex(0);
  uint32_t n = 0;
  while (FT_GetQueueStatus(h, &n) == 0 && MsSince(start) < 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(MsSince(start), 45.0);
  EXPECT_LT(MsSince(start), 500.0);
  EXPECT_EQ(FT_GetQueueStatus(h, &n), 4u);
  qlsim_reset();
}

TEST(SimClockSettings, NoDeviceAttached) {
  SetVariable("QLSIM_DEVICES", "none");
  qlsim_reset();
  SetVariable("QLSIM_DEVICES", "");
  uint32_t count = 99;
  EXPECT_EQ(FT_ListDevices(&count, nullptr, 0x80000000u), 0u);
  EXPECT_EQ(count, 0u);
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_Open(0, &h), 2u);
  qlsim_reset();
  EXPECT_EQ(qlsim_device_count(), 1);
}

// Data "T": the eight data bytes carry the wall-clock microseconds at which the frame fell due.
TEST(SimClockSettings, StampedSenderCarriesTheTimeItFellDue) {
  SetVariable("QLSIM_SENDER", "123#T@10x3");
  qlsim_reset();
  SetVariable("QLSIM_SENDER", "");
  FT_HANDLE h = OpenIndex(0);
  const auto wallUs = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  const uint64_t before = wallUs();
  Write(h, Frame({0x32, 0x00, 0x00, 0x00, 0x00, 0x01, 0xF4, 0x00}));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const uint64_t after = wallUs();
  Bytes rx = ReadAll(h);
  ASSERT_EQ(rx.size(), 6u + 3u * 23u);
  uint64_t previous = 0;
  for (int i = 0; i < 3; ++i) {
    const uint8_t* frame = rx.data() + 6 + 23 * i;
    EXPECT_EQ(frame[10], 8);  // dlc
    uint64_t due = 0;
    for (int b = 7; b >= 0; --b) due = due << 8 | frame[11 + b];
    EXPECT_GE(due, before + 9000u * (i + 1)) << i;
    EXPECT_LE(due, after) << i;
    if (i > 0) {
      EXPECT_EQ(due - previous, 10000u) << "one period apart";
    }
    previous = due;
  }
  FT_Close(h);
}

}  // namespace
