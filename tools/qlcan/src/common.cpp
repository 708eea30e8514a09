/*
 * Turns command-line text into numbers, picks and opens the adapter a command works on, and
 * formats values for messages and JSON. Picking starts from the library's list of adapter serial
 * numbers and yields one serial number, which is what the opening and device-index code take. The
 * code after a Fail or UsageFail relies on these calls not returning.
 */
#include "common.h"

#include <qlcan.h>

#include <cstdio>
#include <vector>

namespace qlcli {

uint64_t ParseNumber(std::string_view text, uint64_t max, const std::string& what) {
  std::string_view digits = text;
  unsigned base = 10;
  // The prefix counts only with a digit after it: "0x" alone stays decimal and is refused at the
  // 'x'. A leading zero does not mean octal, so "010" is ten.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  bool ok = !digits.empty();
  uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      ok = false;
      break;
    }
    // Tests before multiplying, so value * base + d can neither overflow nor exceed max. With max
    // 255, "256" reaches value 25 and d 6, and 25 > (255 - 6) / 10 = 24 refuses it; "255" passes,
    // as 25 is not above 25. Testing d > max first keeps max - d from wrapping.
    if (d > max || value > (max - d) / base) {
      ok = false;
      break;
    }
    value = value * base + d;
  }
  if (!ok) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "0x%llX", static_cast<unsigned long long>(max));
    UsageFail(what + " '" + std::string(text) + "' is not a number from 0 to " + limit +
              " (decimal, or hex with 0x)");
  }
  return value;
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

namespace {

// One unreadable serial number fails the whole listing, so callers do not choose from an
// incomplete list.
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

std::string JoinSerials(const std::vector<std::string>& serials) {
  std::string joined;
  for (const std::string& serial : serials) joined += (joined.empty() ? "" : ", ") + serial;
  return joined;
}

}  // namespace

std::string ChooseAdapter(const Globals& globals, bool anyDevice) {
  std::vector<std::string> serials = AdapterSerials();
  if (!globals.serial.empty()) {
    for (const std::string& serial : serials) {
      if (serial == globals.serial) return serial;
    }
    // Tried only after the adapters, since this wider list also holds devices that are not
    // adapters.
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

// Counts in the USB driver's list, not in the adapter list of AdapterSerials, so the two indexes
// may differ. Devices whose serial number cannot be read are passed over, and a negative count
// skips the loop and gives -1.
int32_t DeviceIndexOf(const std::string& serial) {
  int32_t count = qlUSB_ListDevices();
  for (int32_t i = 0; i < count; ++i) {
    char text[64] = {};
    if (qlUSB_GetSerial(static_cast<uint32_t>(i), text) == QL_FT_OK && serial == text) return i;
  }
  return -1;
}

void RequireDeviceZero(const std::string& serial, const std::string& what) {
  int32_t index = DeviceIndexOf(serial);
  if (index != 0) {
    Fail(what + " reaches only the driver's device 0, and adapter " + serial + " is " +
         (index < 0 ? std::string("not listed") : "device " + std::to_string(index)) +
         ": detach the other devices first");
  }
}

// When the open fails, Fail throws out of the constructor and the destructor does not run, so
// qlCAN_Close is called only after a successful open.
OpenAdapter::OpenAdapter(const std::string& serial) {
  int32_t status = qlCAN_SerialOpen(serial.c_str());
  if (status != QL_FT_OK) {
    Fail("opening adapter " + serial + " failed: " + StatusText(status) +
         "; is another program using it?");
  }
}

OpenAdapter::~OpenAdapter() {
  qlCAN_Close();
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

}  // namespace qlcli
