// The operating-system seam. One implementation per OS (posix.cpp, windows.cpp); unit tests link
// a virtual one instead. Nothing above this folder includes an OS header.
#pragma once

#include <cstdint>

namespace qlcan::platform {

// Milliseconds of a monotonic counter, truncated to 32 bits; compare readings as unsigned
// differences so that the wrap-around does no harm.
uint32_t TickMs();

// Microseconds of a monotonic high-resolution clock, for waits whose bound is finer than the
// tick's step (the tick may step by the system timer, about 16 ms on Windows).
uint64_t ClockUs();

// Blocks the calling thread for `ms` milliseconds.
void SleepMs(uint32_t ms);

// The receive event the driver sets when bytes arrive (registered with its
// FT_SetEventNotification): an auto-reset Win32 event on Windows, the driver's record of a
// condition variable, its mutex and a value on Linux. One per process, made at the first call;
// null when it cannot be made.
void* RxEvent();

// Blocks until the receive event is set or `ms` passed, and makes no driver call: on Linux the
// driver's thread takes the record's mutex to signal, possibly while it holds its own queue lock,
// so a driver call made under that mutex could deadlock against it. A Linux signal sent while
// nobody waits is lost; the caller asks the queue before and bounds each wait.
void RxEventWait(void* event, uint32_t ms);

// Loads the USB chip driver by its file name, with the loader's search rules. Null on failure.
void* LoadDriver();

// Looks up an entry point of the loaded driver by its export name. Null when it lacks it.
void* FindEntry(void* library, const char* name);

}  // namespace qlcan::platform
