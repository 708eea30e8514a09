/*
 * Holds the steps commands share: reading bounded input files, resolving a listen address,
 * checking output, and finding and opening the adapter. The file readers build on one another,
 * with a single function turning read outcomes into messages. Adapters are passed around by serial
 * number, and their place in the USB driver's list is looked up afresh when needed. Problems are
 * thrown by Fail, or by UsageFail when the arguments are at fault, so code after such a call can
 * count on its check having passed.
 */
#include "common.h"

#include <qlcan.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "numbers.h"
#include "platform.h"

namespace qlcli {

// Only a missing file gives nothing; a directory, a read error or too much content still fails.
// Those cases need no break because Fail does not return.
std::optional<std::string> ReadBoundedFileIfPresent(const std::string& path, std::size_t limit,
                                                    const std::string& name,
                                                    const std::string& excess) {
  platform::FileRead read = platform::ReadWholeFile(path, limit);
  switch (read.outcome) {
    case platform::FileRead::Outcome::kRead:
      break;
    case platform::FileRead::Outcome::kMissing:
      return std::nullopt;
    case platform::FileRead::Outcome::kCannotRead:
      Fail("cannot read the " + name + ": " + read.reason);
    case platform::FileRead::Outcome::kDirectory:
      Fail("cannot read the " + name + ": it is a directory; give a file");
    case platform::FileRead::Outcome::kTooLarge:
      Fail("the " + name + " holds more than " + std::to_string(limit) + " bytes" + excess);
  }
  // A member of a local is not moved implicitly on return; without std::move the whole content
  // would be copied.
  return std::move(read.content);
}

std::string ReadBoundedFile(const std::string& path, std::size_t limit, const std::string& name,
                            const std::string& excess) {
  std::optional<std::string> content = ReadBoundedFileIfPresent(path, limit, name, excess);
  // Absence arrives as an empty optional with no reason attached, so the system's own text for
  // ENOENT supplies it.
  if (!content) Fail("cannot read the " + name + ": " + std::strerror(ENOENT));
  return std::move(*content);
}

std::string ReadInputFile(const std::string& path, std::size_t limit, const std::string& what) {
  return ReadBoundedFile(path, limit, what + " " + path, ", more than the adapter can take");
}

sockaddr_in ParseListenAddress(const std::string& text, const std::string& option,
                               const std::string& example) {
  // Splits at the last colon. "localhost:0" gives host "localhost" and port 0, while ":80" is
  // refused because the host is empty.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    UsageFail(option + " '" + text + "' is not ADDRESS:PORT such as " + example);
  }
  std::string host = text.substr(0, colon);
  // The limit of 65535 is what makes the later cast to uint16_t lossless.
  std::optional<uint64_t> port = ParseUnsigned(text.substr(colon + 1), 65535);
  if (!port) {
    UsageFail(option + " '" + text + "': the port is a number from 0 to 65535 (0: any free one)");
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    UsageFail(option + " '" + text + "': no IPv4 address for '" + host + "'");
  }
  sockaddr_in address{};
  // Asking for AF_INET alone means the result is a sockaddr_in, so this copy has the right type
  // and size. It must come before freeaddrinfo, which releases the source.
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  // The lookup was made without a port, so it is filled in here in network byte order: 8080 is
  // 0x1F90 and is stored as the bytes 1F 90.
  address.sin_port = htons(static_cast<uint16_t>(*port));
  return address;
}

void CheckWritten(std::ostream& out, const std::string& what) {
  // Buffered output may not have reached the file yet; flushing brings a late write error to light
  // before the state is tested.
  out.flush();
  if (!out.fail()) return;
  // The failed write(2) left its reason in errno, at this flush or at an earlier one that
  // already put the stream into its failed state; a reason of another kind is not the write's.
  int error = errno;
  // These are errors a write can leave. With another value in errno the message gives no reason
  // rather than a misleading one.
  bool writeError = error == ENOSPC || error == EPIPE || error == EIO || error == EFBIG ||
                    error == EDQUOT || error == EBADF;
  Fail("writing to " + what + " failed" +
       (writeError ? std::string(": ") + std::strerror(error) : std::string()));
}

std::string StatusText(int32_t status) {
  return std::string(qlUSB_StatusName(status)) + " (" + std::to_string(status) + ")";
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

std::string Hex16(uint16_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
  return text;
}

// The index i counts in the adapter library's list. DeviceIndexOf counts in the USB driver's list,
// so the two must not be mixed.
std::vector<std::string> AdapterSerials() {
  int32_t count = qlCAN_ListDevices();
  if (count < 0) Fail("listing adapters failed: the USB driver lacks the listing call");
  std::vector<std::string> serials;
  for (int32_t i = 0; i < count; ++i) {
    char serial[64] = {};
    int32_t status = qlCAN_GetSerial(static_cast<uint32_t>(i), serial);
    if (status != QL_FT_OK) {
      Fail("reading the serial number of adapter " + std::to_string(i) +
           " failed: " + StatusText(status) + "; unplug and replug it");
    }
    serials.emplace_back(serial);
  }
  return serials;
}

namespace {

std::string JoinSerials(const std::vector<std::string>& serials) {
  std::string joined;
  for (const std::string& serial : serials) joined += (joined.empty() ? "" : ", ") + serial;
  return joined;
}

}  // namespace

// A named adapter is looked for among the adapters first and, with anyDevice, then among all USB
// devices. Without a name, exactly one adapter must be attached; the choice is not guessed among
// several.
std::string ChooseAdapter(const Globals& globals, bool anyDevice) {
  std::vector<std::string> serials = AdapterSerials();
  if (!globals.serial.empty()) {
    for (const std::string& serial : serials) {
      if (serial == globals.serial) return serial;
    }
    if (anyDevice && DeviceIndexOf(globals.serial) >= 0) return globals.serial;
    if (serials.empty()) {
      Fail("no adapter with serial number " + globals.serial +
           " (no adapter attached): check the cable and 'qlcan list --all'");
    }
    Fail("no adapter with serial number " + globals.serial + "; attached: " + JoinSerials(serials));
  }
  if (serials.empty()) {
    Fail(
        "no adapter found: connect one, or see 'qlcan list --all' for the devices the driver sees");
  }
  if (serials.size() > 1) {
    UsageFail("several adapters attached (" + JoinSerials(serials) + "): choose one with --serial");
  }
  return serials.front();
}

// A device whose serial number cannot be read is skipped, not reported, so -1 can also mean that.
// A negative count runs no iteration and gives -1 too.
int32_t DeviceIndexOf(const std::string& serial) {
  int32_t count = qlUSB_ListDevices();
  for (int32_t i = 0; i < count; ++i) {
    char text[64] = {};
    if (qlUSB_GetSerial(static_cast<uint32_t>(i), text) == QL_FT_OK && serial == text) return i;
  }
  return -1;
}

std::string NotDeviceZero(const std::string& serial, const std::string& what) {
  int32_t index = DeviceIndexOf(serial);
  if (index == 0) return "";
  char first[64] = {};
  char description[128] = {};
  // The wording falls back step by step: serial number with description, serial number alone, or
  // this phrase when device 0 cannot be read.
  std::string zero = "another device";
  if (qlUSB_GetSerial(0, first) == QL_FT_OK) {
    zero = first;
    if (qlUSB_GetDesc(0, description) == QL_FT_OK) zero += std::string(" (") + description + ")";
  }
  return what + " always goes to the USB driver's device 0, which is " + zero +
         ", and adapter " + serial + " is " +
         (index < 0 ? std::string("not listed") : "device " + std::to_string(index)) +
         ": detach the devices listed before it ('qlcan list --all') so that it becomes device 0";
}

void RequireDeviceZero(const std::string& serial, const std::string& what) {
  std::string why = NotDeviceZero(serial, what);
  if (!why.empty()) Fail(why);
  // Opening the adapter shows whether another program holds it. The probe closes it again when
  // this function returns, so it is free for the caller's own calls.
  OpenAdapter probe(serial);
}

OpenAdapter::OpenAdapter(const std::string& serial) {
  int32_t status = qlCAN_SerialOpen(serial.c_str());
  // Tested before the general case so that an adapter in use gets its own advice. Either failure
  // throws from the constructor, so the destructor, and with it qlCAN_Close, runs only after a
  // successful open.
  if (status == QL_FT_DEVICE_NOT_OPENED) {
    Fail("adapter " + serial + " is in use by another program (opening it failed: " +
         StatusText(status) + "): close that program and retry");
  }
  if (status != QL_FT_OK) {
    Fail("opening adapter " + serial + " failed: " + StatusText(status) +
         "; is another program using it?");
  }
}

OpenAdapter::~OpenAdapter() {
  qlCAN_Close();
}

std::string JsonText(const Json& json) {
  // An indent of -1 keeps the document on one line, and false leaves non-ASCII characters
  // unescaped. The default error handler would throw on invalid UTF-8 instead of replacing it.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qlcli
