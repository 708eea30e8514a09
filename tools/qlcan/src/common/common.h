// What every command shares: the failure that ends it, input files, checked output, picking and
// opening the adapter, and JSON output.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qlcli {

inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Ends a command: its message becomes the one line on standard error, its code the exit code.
class Failure : public std::runtime_error {
 public:
  Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

[[noreturn]] inline void Fail(const std::string& message) {
  throw Failure(kExitFailed, message);
}
[[noreturn]] inline void UsageFail(const std::string& message) {
  throw Failure(kExitUsage, message);
}

// Where a command writes: data to `out`, the error line and progress to `err`.
struct Io {
  std::ostream& out;
  std::ostream& err;
  bool errIsTerminal = false;
};

struct Globals {
  std::string serial;  // empty: the only adapter
  bool json = false;
};

// The whole content of the file at `path`: a regular file, a pipe or a device. Fails naming
// `what` for a directory, a file that cannot be read, and content beyond `limit` bytes (an
// endless device stops being read there).
std::string ReadInputFile(const std::string& path, std::size_t limit, const std::string& what);

// The same, naming the file as `name` in every failure ("image /tmp/a.hex") and ending the one
// about its size with `excess` ("; is it a table?").
std::string ReadBoundedFile(const std::string& path, std::size_t limit, const std::string& name,
                            const std::string& excess);

// The same, but nothing when no file is at `path`.
std::optional<std::string> ReadBoundedFileIfPresent(const std::string& path, std::size_t limit,
                                                    const std::string& name,
                                                    const std::string& excess);

// The IPv4 address and port that `option` (--listen, --http) gives as ADDRESS:PORT, port 0 for
// any free one; a usage failure naming the option otherwise. `example` is such an address.
sockaddr_in ParseListenAddress(const std::string& text, const std::string& option,
                               const std::string& example);

// Flushes `out` and fails when anything written to it since it was opened could not be written;
// `what` names the destination ("standard output", "the log file bus.log").
void CheckWritten(std::ostream& out, const std::string& what);

// "FT_DEVICE_NOT_FOUND (2)".
std::string StatusText(int32_t status);

// "0x0000012A" and "0x012A".
std::string Hex32(uint32_t value);
std::string Hex16(uint16_t value);

// The serial numbers of the attached adapters, in the library's listing order; fails the
// command when the listing or a serial number cannot be read.
std::vector<std::string> AdapterSerials();

// The serial number of the adapter to work on: the one `--serial` names, else the only one
// attached. Fails when there is none, when the named one is not attached, and (as a usage error)
// when there are several and none was named. With `anyDevice`, `--serial` may also name a device
// that is no adapter (its identity no longer says so).
std::string ChooseAdapter(const Globals& globals, bool anyDevice = false);

// The driver's device index of the device with serial number `serial`; -1 when none has it.
int32_t DeviceIndexOf(const std::string& serial);

// Why `serial` cannot be reached by the calls that always open the driver's device 0 (memory,
// firmware version and checksum, bootloader): names device 0 and where the adapter lists. Empty
// when the adapter is device 0.
std::string NotDeviceZero(const std::string& serial, const std::string& what);

// Fails with NotDeviceZero's reason unless `serial` is device 0, and fails saying the adapter is
// in use when another program holds it (those calls could only report no answer).
void RequireDeviceZero(const std::string& serial, const std::string& what);

// Opens the device by serial number and closes it when the scope ends.
class OpenAdapter {
 public:
  explicit OpenAdapter(const std::string& serial);
  ~OpenAdapter();
  OpenAdapter(const OpenAdapter&) = delete;
  OpenAdapter& operator=(const OpenAdapter&) = delete;
};

// JSON keeps its members in the order they are given.
using Json = nlohmann::ordered_json;

// One JSON document on one line. Text that is not UTF-8 (8-bit EEPROM texts) has each invalid
// byte replaced by U+FFFD, so the output is always valid JSON.
std::string JsonText(const Json& json);

}  // namespace qlcli
