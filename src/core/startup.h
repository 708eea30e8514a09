#pragma once

namespace qlcan {

// Runs once when the library is attached to a process: resets the CAN side, loads the driver and
// binds its entry points by name. False when the driver cannot be loaded (the load must then fail).
bool Startup();

// Binds the 18 entry points of `library` into Usb; a missing one leaves its slot null.
void BindDriver(void* library);

}  // namespace qlcan
