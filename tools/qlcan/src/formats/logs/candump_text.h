// candump's text: the log form (-L, -l: "(1700000000.123456) can0 123#DEADBEEF", " R"/" T" after
// it with -x) read and written, and every screen form read: no time stamp, -t a, -t A (local
// date and time), -t z, -t d (as deltas with the format candump-delta), -x with its direction
// and BRS/ESI columns, error frames with their ERRORFRAME word and -e lines, the ASCII column of
// -a, raw DLC codes ({C} and _C); bare frames (123#DEAD) as send takes them, without a time.
#pragma once

#include <memory>
#include <string_view>

#include "log_io.h"

namespace qlcli::logs {

// Reads every form line by line; `deltas`: a screen line's short time stamp is the time since
// the line before (-t d), else since the first (-t z).
std::unique_ptr<LogReader> MakeCandumpReader(ByteSource& source, bool deltas);
std::unique_ptr<LogWriter> MakeCandumpWriter(ByteSink& sink);

// Reads one frame in the compact notation (123#DEAD, 123##1AB, 123#R, 20000004#...): fills the
// identifier, type, FD flags, length, DLC and data of `record`; nullptr or the reason it cannot.
const char* ParseCompactFrame(std::string_view text, LogRecord& record);
// Writes a record's compact notation into `out` (at least 160 bytes); returns its length.
std::size_t FormatCompactFrame(const LogRecord& record, char* out);

}  // namespace qlcli::logs
