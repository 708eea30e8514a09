// DBC files in the frame commands: loading them, frames written with their signals (decode,
// dump --dbc) and frames made from signal values (send --dbc).
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "dbc.h"
#include "frame_text.h"

namespace qlcli {

// Reads the files and merges their messages; fails naming the file, the line and what was
// expected, or both files of a clash. What a tolerant reading skipped goes to `err` as
// "warning: FILE line N: ..." lines (the first ten of each file, then a count); `strict`
// refuses the file at the first of them instead.
dbc::Database LoadDbcFiles(const std::vector<std::string>& paths, bool strict, std::ostream& err);

// --strict-dbc of a command that takes --dbc.
void AddStrictDbcOption(CLI::App* command, bool& strict);

// A frame and what it means: the text form is the frame's line followed by
// " :: MESSAGE(SIGNAL: VALUE UNIT, ...)" (unchanged for a frame the files do not know), the
// JSON form one object per frame.
class FrameAnnotator {
 public:
  FrameAnnotator(const dbc::Database& database, bool json);

  // `line` is the frame as printed (a log line or ID#DATA); `micros` and `interface` are the
  // log line's, when it has them.
  std::string Line(std::string_view line, const CanFrame& frame, std::optional<int64_t> micros,
                   std::optional<std::string_view> interface);
  // The same appended to `out` (text form without an allocation once `out` has grown).
  void AppendLine(std::string& out, std::string_view line, const CanFrame& frame,
                  std::optional<int64_t> micros, std::optional<std::string_view> interface);

 private:
  const dbc::Database& database_;
  bool json_;
  std::vector<dbc::DecodedSignal> decoded_;  // room for the largest message's signals
  // The text around each message's values, made once: " :: NAME(", and per signal ", SIGNAL: "
  // and " UNIT" (empty without a unit).
  struct Pieces {
    std::string start;
    std::vector<std::string> heads;
    std::vector<std::string> units;
    std::size_t most = 0;  // the longest text of all of them, with every value at its longest
  };
  std::vector<Pieces> pieces_;  // by the message's place in the database
  std::vector<char> scratch_;   // a line being put together
};

// The frame of MESSAGE with the given SIGNAL=VALUE settings (`send --dbc`); a usage failure
// for a name the files lack, a malformed setting or a value the signal cannot take.
CanFrame EncodeFrame(const dbc::Database& database, const std::string& message,
                     const std::vector<std::string>& settings);

}  // namespace qlcli
