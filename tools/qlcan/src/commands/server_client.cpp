/*
 * Carries CAN frames over one non-blocking TCP connection as socketcand text elements. The
 * constructor does the whole handshake in step, waiting for the answer to one request before
 * sending the next, so a finished object is ready to use. Outgoing text passes through Write.
 * Incoming bytes go from the socket to pending_ and then to reader_, and leave NextElement as
 * whole elements for Expect or Receive to judge. Waits for answers run against deadlines from
 * NowMs, and failures end in Fail.
 */
#include "server_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "common.h"
#include "escape_text.h"

namespace qlcli {
namespace {

// How long a server may take to accept the connection and to answer each step of opening the
// bus.
constexpr int kConnectMs = 5000;
constexpr int kAnswerMs = 5000;

// The steady clock does not jump when the wall clock is set, so deadlines stay right; its values
// only mean something compared with each other.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Connects within kConnectMs to one of the addresses of `host`.
int Connect(const socketcand::ServerAddress& address, const std::string& name) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are wanted; the loop below tries them in the resolver's order
  // until one connects.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(address.port);
  int status = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    Fail("cannot reach the server " + name + ": " + gai_strerror(status));
  }
  std::string why = "no address";
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll can bound the wait. The socket stays
    // that way, which is why Write and NextElement must handle EAGAIN.
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int result = connect(fd, a->ai_addr, a->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = poll(&p, 1, kConnectMs);
      } while (ready < 0 && errno == EINTR);
      // Writable only means that the attempt has ended, not that it succeeded; SO_ERROR holds the
      // outcome. A poll result of 0 is the time limit, reported as ETIMEDOUT.
      int error = 0;
      socklen_t length = sizeof error;
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
      result = error == 0 ? 0 : -1;
      // Puts the outcome where a plain connect failure leaves it, so the check below reads errno
      // for both cases.
      errno = error;
    }
    if (result != 0) {
      why = std::strerror(errno);
      // The reason was copied first because close may change errno; fd returns to -1 so that the
      // loop goes on to the next address.
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    Fail("cannot reach the server " + name + ": " + why +
         "; is a socketcand server (qlcan serve) "
         "listening there?");
  }
  int one = 1;
  // Frames are short writes; without this the kernel may hold one back while earlier data is
  // unacknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// name_ is set before connecting because the failure messages use it. A host containing a colon is
// an IPv6 address and gets brackets, which keeps its colons apart from the one before the port.
// Each step gets a fresh deadline, taken just before its wait.
ServerClient::ServerClient(const socketcand::ServerAddress& address, bool receive) {
  std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  name_ = host + ":" + std::to_string(address.port) + "/" + address.bus;
  fd_ = Connect(address, name_);
  Expect("greeting", "hi", NowMs() + kAnswerMs);
  Write("< open " + address.bus + " >");
  Expect("open of bus " + address.bus, "ok", NowMs() + kAnswerMs);
  if (receive) {
    Write("< rawmode >");
    Expect("switch to raw mode", "ok", NowMs() + kAnswerMs);
  }
}

ServerClient::~ServerClient() {
  if (fd_ >= 0) close(fd_);
}

// Sends all of `text`, however few bytes each send takes: with 30 bytes and a first send of 12,
// the next starts at offset 12. One deadline covers the whole text.
void ServerClient::Write(const std::string& text) {
  std::size_t done = 0;
  int64_t deadline = NowMs() + kAnswerMs;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error for the message
    // below, instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The server takes no more for now: wait for room, but not for ever.
      int left = static_cast<int>(deadline - NowMs());
      pollfd p{fd_, POLLOUT, 0};
      // A poll that times out returns 0 and also goes round again: send gets one last try, and if
      // there is still no room, `left` is no longer positive and the call fails.
      if (left > 0 && (poll(&p, 1, left) >= 0 || errno == EINTR)) continue;
      Fail("sending to the server " + name_ + " failed: it took nothing for " +
           std::to_string(kAnswerMs / 1000) + " s");
    }
    Fail("sending to the server " + name_ +
         " failed: " + (n < 0 ? std::strerror(errno) : "the connection is closed"));
  }
}

// Takes elements from bytes already received before it waits for more, so several elements
// arriving in one chunk come out one per call, in order.
bool ServerClient::NextElement(int64_t deadlineMs, std::string* element, bool returnOnSignal) {
  for (;;) {
    std::size_t used = 0;
    socketcand::ElementReader::Result result{};
    bool event =
        !pending_.empty() && reader_.Next(pending_.data(), pending_.size(), &used, &result);
    if (event) {
      if (result.event == socketcand::ElementReader::Event::kTooLong) {
        Fail("the server " + name_ + " sent an element longer than " +
             std::to_string(socketcand::kMaxElement) + " bytes: is it a socketcand server?");
      }
      // Copied before the erase, so the text stays good even if result.text points into pending_.
      std::string text(result.text);
      pending_.erase(0, used);
      if (result.event == socketcand::ElementReader::Event::kElement) {
        *element = text;
        return true;
      }
      continue;  // stray bytes between elements
    }
    // The reader has been given these bytes, so the start of an element cut off at the end of a
    // chunk has to live on in reader_, not here.
    pending_.clear();
    int left = static_cast<int>(deadlineMs - NowMs());
    // A negative timeout would make poll wait without end. With 0, a deadline already passed still
    // picks up data that has arrived.
    if (left < 0) left = 0;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) {
      if (returnOnSignal) return false;  // the caller looks at what the signal said
      continue;
    }
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      Fail("the server " + name_ + " closed the connection" +
           (n < 0 ? std::string(": ") + std::strerror(errno) : std::string()));
    }
    pending_.assign(chunk, static_cast<std::size_t>(n));
  }
}

// The first element must be the wanted one; any other is a refusal, not something to skip. Blanks
// around it do not count, so '< ok >' and '<ok>' both match "ok".
void ServerClient::Expect(const std::string& what, const std::string& want, int64_t deadlineMs) {
  std::string element;
  // Opening the bus is finished first, even when Ctrl-C comes meanwhile: the caller ends after it.
  while (NextElement(deadlineMs, &element, false)) {
    std::string_view inside = element;
    while (!inside.empty() && inside.front() == ' ') inside.remove_prefix(1);
    while (!inside.empty() && inside.back() == ' ') inside.remove_suffix(1);
    if (inside == want) return;
    Fail("the server " + name_ + " refused the " + what + ": it answered '<" + EscapeText(element) +
         ">' where '< " + want + " >' was due");
  }
  Fail("the server " + name_ + " did not answer the " + what + " within " +
       std::to_string(kAnswerMs / 1000) + " s: is it a socketcand server?");
}

void ServerClient::Send(const CanFrame& frame) {
  socketcand::Frame out;
  out.id = frame.id;
  out.extended = frame.extended;
  out.dlc = frame.dlc;
  out.data = frame.data;
  Write(socketcand::FormatSend(out));
}

// The deadline is fixed once, so elements that are skipped do not lengthen the wait. kNothing
// means that time ran out or a signal came, and leaves *frame and *micros untouched.
ServerClient::Got ServerClient::Receive(int timeoutMs, CanFrame* frame, int64_t* micros) {
  int64_t deadline = NowMs() + timeoutMs;
  std::string element;
  while (NextElement(deadline, &element, true)) {
    std::optional<socketcand::ReceivedFrame> received = socketcand::ParseFrameElement(element);
    if (received) {
      frame->id = received->frame.id;
      frame->extended = received->frame.extended;
      frame->dlc = received->frame.dlc;
      frame->data = received->frame.data;
      *micros = received->micros;
      return Got::kFrame;
    }
    std::string_view inside = element;
    while (!inside.empty() && inside.front() == ' ') inside.remove_prefix(1);
    // The blank belongs to the match, so a longer word that merely begins with "error" does not
    // count. An element shorter than six characters just compares unequal.
    if (inside.substr(0, 6) == "error ") {
      Fail("the server " + name_ + " reported an error: <" + EscapeText(element) + ">");
    }
    // Anything else (an echo, statistics) is no frame of the bus.
  }
  return Got::kNothing;
}

}  // namespace qlcli
