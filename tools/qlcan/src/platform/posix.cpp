// The seam on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // Drops whatever was read before the error, so a failed result carries no partial content.
  auto failed = [&result](int error) {
    result.outcome = error == ENOENT ? FileRead::Outcome::kMissing : FileRead::Outcome::kCannotRead;
    result.reason = std::strerror(error);
    result.content.clear();
    return result;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat info {};
  // Opening a directory read-only succeeds, so it has to be recognised here; otherwise the first
  // read would fail with EISDIR and give kCannotRead.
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
      // Saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    // Checked before appending, so content never exceeds the limit. With a limit of 100000, two
    // full chunks make 131072 and give kTooLarge, while a file of exactly 100000 bytes passes.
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

bool OpenInBrowser(const std::string& url, std::string* why) {
  // The handler runs in a grandchild of its own session, so that it is nobody's zombie and a
  // Ctrl-C for the monitor does not reach the browser it starts. The child reports through a
  // pipe whether exec worked.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  int report[2];
  // Close-on-exec makes success visible: a working exec closes the grandchild's write end without
  // a byte sent.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  pid_t child = ::fork();
  if (child < 0) {
    *why = std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    ::setsid();
    // The middle process exits at once, so the parent's waitpid is brief and the grandchild is
    // left to be reaped by init or a subreaper.
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(argv[0], const_cast<char* const*>(argv));
    int error = errno;
    ssize_t written = ::write(report[1], &error, sizeof error);
    (void)written;
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  int error = 0;
  // Blocks until the last write end closes, hence the parent's own was closed above. Zero bytes
  // mean no exec error was reported; a whole int is the errno from execvp.
  ssize_t n = ::read(report[0], &error, sizeof error);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    *why = std::string("xdg-open: ") + std::strerror(error);
    return false;
  }
  return true;
}

}  // namespace qlcli::platform
