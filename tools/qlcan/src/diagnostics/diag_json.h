// Diagnostics as JSON text, one decoder for every place that shows them (isotp dump, uds, the
// monitor): hex as upper-case digit strings without spaces, names beside the numbers. The text
// is one JSON object, members in a fixed order, written here so that the room stays pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "isotp.h"
#include "uds.h"

namespace qlcli::diag {

// "22F190".
std::string HexText(std::span<const uint8_t> bytes);
// "22 F1 90 ", as isotprecv -l prints a payload (each byte followed by a space).
std::string SpacedHex(std::span<const uint8_t> bytes);

// A UDS message: service, sid, request, and the fields it has (nrc and nrcName, dids, dtcs
// with their statusBits, statusMask, count, routine, group, data, malformed), and text:
// Describe's line.
std::string UdsJson(const uds::Message& message);

// A JSON string literal of `text` (quotes, backslashes and control characters escaped).
std::string JsonString(std::string_view text);

// A reassembled payload of a watched pair: time (seconds, as a number), from, to, direction
// ("request" or "response"), length, data, uds (its decoding); or the error.
std::string WatchedJson(const isotp::Reassembler::Message& message);

// One line for a watched payload: "(1700000000.000123) 7E0 > 7E8 [3] 22 F1 90  ReadData..."; or
// "(...) 7E8 > 7E0 error: wrong sequence number ...".
std::string WatchedLine(const isotp::Reassembler::Message& message);

}  // namespace qlcli::diag
