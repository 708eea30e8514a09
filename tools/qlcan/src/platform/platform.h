// The tool's seam to the operating system: one implementation file per system (posix.cpp), the
// same declarations for each, so that nothing above this folder needs a system header for these.
#pragma once

#include <cstddef>
#include <string>

namespace qlcli::platform {

// Whether standard error goes to a terminal (progress is redrawn in place only there).
bool StandardErrorIsTerminal();

// Whether standard input comes from a terminal (no frames are piped in then).
bool StandardInputIsTerminal();

// The outcome of reading a whole file.
struct FileRead {
  enum class Outcome {
    kRead,        // content holds the whole file
    kMissing,     // no such file
    kCannotRead,  // it exists but cannot be opened or read: reason says why
    kDirectory,   // the path names a directory
    kTooLarge,    // more than the limit: content is empty
  };
  Outcome outcome = Outcome::kRead;
  std::string content;
  std::string reason;  // the system's words for kMissing and kCannotRead
};

// The whole content of the file at `path` (a regular file, a pipe or a device), read up to
// `limit` bytes: an endless device stops being read there.
FileRead ReadWholeFile(const std::string& path, std::size_t limit);

// Opens `url` in the user's browser, with the desktop's handler of web addresses (xdg-open),
// without waiting for it. False with the reason in `why` when the handler could not be started.
bool OpenInBrowser(const std::string& url, std::string* why);

}  // namespace qlcli::platform
