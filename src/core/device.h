// The held device: the one handle that every driver call on a device works with, and its only
// owner. A handle is held only once its open succeeded, and after every close none is held, so a
// freed handle never reaches the driver again. Nothing outside this module writes the handle.
#pragma once

#include <cstdint>

#include "core/usb_api.h"

namespace qlcan {

// True when a device is held. Calls that work on a device make no driver call without one.
bool DeviceHeld();

// The held device's handle, null when none is held: what driver calls on the device are given.
FtHandle HeldHandle();

// Opens the driver's device `index`, without sleeps. The held handle is replaced only when the
// open succeeds, and the device held before is closed only then: a failed open (for instance of
// the device already held, which the driver refuses) keeps it working. Returns the status of the
// open.
FtStatus OpenDeviceIndex(int index);

// Opens the device whose serial number (kFtOpenBySerialNumber) or description
// (kFtOpenByDescription) is `text`, as OpenDeviceIndex otherwise.
FtStatus OpenDeviceText(const char* text, uint32_t kind);

// Closes the held device; none is held afterwards, whatever the driver answered. Returns the
// status of the close; kFtInvalidHandle, with no driver call, when none is held.
FtStatus CloseDevice();

// Writes `count` bytes to the held device whole: a write the driver accepts only in part is
// followed by writes of the rest, so that the adapter never sees the next frame's bytes joined
// onto a partial one. False when a write fails or takes nothing (the rest cannot go out).
bool WriteWhole(const uint8_t* bytes, uint32_t count);

// The re-open of the CAN opens and the firmware queries: closes the held device (when one is
// held), sleeps 100 ms, opens, sleeps 500 ms whatever the open gave. The adapter needs both pauses
// around a re-open. Returns the status of the open.
FtStatus ReopenDeviceIndex(int index);
FtStatus ReopenDeviceText(const char* text, uint32_t kind);

}  // namespace qlcan
