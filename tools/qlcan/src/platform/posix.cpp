// The seam on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace qlcli::platform {

bool StandardErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool StandardInputIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

FileRead ReadWholeFile(const std::string& path, std::size_t limit) {
  FileRead result;
  auto failed = [&result](int error) {
    result.outcome = error == ENOENT ? FileRead::Outcome::kMissing : FileRead::Outcome::kCannotRead;
    result.reason = std::strerror(error);
    result.content.clear();
    return result;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    result.outcome = FileRead::Outcome::kDirectory;
    return result;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    if (result.content.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      result.outcome = FileRead::Outcome::kTooLarge;
      result.content.clear();
      return result;
    }
    result.content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

}  // namespace qlcli::platform
