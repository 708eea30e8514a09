// The log formats the tool reads and writes, found by file extension or by name. Each format is
// a file of its own that defines a function returning its FormatInfo; the table in
// log_formats.cpp lists those functions (to add a format: write its reader and writer, declare
// its function below, add a line to the table).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "log_io.h"

namespace qlcli::logs {

struct FormatInfo {
  std::string_view name;       // for --format and --input-format
  std::string_view extension;  // ".log"; empty: chosen by name only
  bool text = false;           // a text format: read from "-" too, and from FILE.EXT.gz
  std::string_view holds;      // what it holds, for `qlcan formats`
  // nullptr where the format is not read or not written.
  std::unique_ptr<LogReader> (*reader)(ByteSource& source) = nullptr;
  std::unique_ptr<LogWriter> (*writer)(ByteSink& sink) = nullptr;
  // Recognises the first bytes of a file (at most 512); nullptr: never guessed.
  bool (*sniff)(std::string_view head) = nullptr;
};

std::span<const FormatInfo> AllFormats();
const FormatInfo* FormatByName(std::string_view name);

struct PathFormat {
  const FormatInfo* format = nullptr;  // nullptr: no known extension
  bool gzip = false;                   // FILE.EXT.gz of a text format
};
// By the name's extension, in any letter case.
PathFormat FormatOfPath(std::string_view path);

// The format whose start `head` looks like (after inflating a gzip stream), else candump's text,
// which reads any line candump prints.
const FormatInfo& GuessFormat(std::string_view head);

// The formats, each in its own file.
FormatInfo CandumpLogFormat();    // candump_text.cpp
FormatInfo CandumpDeltaFormat();  // candump_text.cpp: screen output of -t d
FormatInfo PcapFormat();          // pcap.cpp
FormatInfo AscFormat();           // asc.cpp
FormatInfo BlfFormat();           // blf.cpp
FormatInfo TrcFormat();           // trc.cpp

}  // namespace qlcli::logs
