#include "slcan_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <qlcan.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common.h"
#include "receive_loop.h"

namespace qlcli {
namespace {

// The receive thread's longest wait: it looks at the stop flag this often while the bus is idle.
constexpr uint32_t kWaitMs = 200;
// Frames taken from the library per hold of the lock, so that a send waits for at most these.
constexpr std::size_t kBatch = 64;

// Set by the signal handler; the handler also writes to the wake-up pipe. The handler may run on
// any thread (the receive thread too) while the terminal thread reads the flag: atomics, which
// lock-free are safe in a handler, where a volatile sig_atomic_t orders nothing between threads.
std::atomic<bool> gStopSignal{false};
std::atomic<int> gWakeFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int) {
  gStopSignal.store(true);
  int fd = gWakeFd.load();
  if (fd >= 0) {
    char byte = 's';
    ssize_t written = write(fd, &byte, 1);
    (void)written;
  }
}

// Bytes on their way to the terminal, in a ring of fixed size.
class OutputQueue {
 public:
  // Appends `bytes` when they fit in the room left above `reserve`; false otherwise.
  bool Append(std::string_view bytes, std::size_t reserve) QLCLI_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    if (count_ + bytes.size() + reserve > buffer_.size()) return false;
    for (char c : bytes) {
      buffer_[(head_ + count_) % buffer_.size()] = c;
      ++count_;
    }
    return true;
  }
  // Writes what the terminal takes without blocking; returns whether bytes remain.
  bool Flush(SerialLine& line) QLCLI_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    while (count_ > 0) {
      std::size_t run = std::min(count_, buffer_.size() - head_);
      long written = line.Write(buffer_.data() + head_, run);
      if (written <= 0) break;  // full (EAGAIN) or failing: poll tells when to retry
      head_ = (head_ + static_cast<std::size_t>(written)) % buffer_.size();
      count_ -= static_cast<std::size_t>(written);
    }
    return count_ > 0;
  }
  bool Pending() QLCLI_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return count_ > 0;
  }
  // Forgets what a client that left did not read.
  void Clear() QLCLI_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    head_ = 0;
    count_ = 0;
  }

 private:
  Mutex lock_;
  std::array<char, kSlcanQueueBytes> buffer_ QLCLI_GUARDED_BY(lock_){};
  std::size_t head_ QLCLI_GUARDED_BY(lock_) = 0;
  std::size_t count_ QLCLI_GUARDED_BY(lock_) = 0;
};

// The adapter side of the session over the library.
class LibraryPort : public SlcanPort {
 public:
  LibraryPort(LibraryTurns& locks, uint8_t idMode, const std::atomic<uint64_t>& framesDropped,
              const std::atomic<uint64_t>& libraryDropped)
      : locks_(locks),
        idMode_(idMode),
        framesDropped_(framesDropped),
        libraryDropped_(libraryDropped) {}

  bool OpenChannel(uint32_t setupValue) override {
    // A set-up must not run beside the wait: it waits for the receive thread's wait to end (at
    // most its time-out), and goes before that thread's next one.
    ExclusiveTurn exclusive(locks_);
    return qlCAN_Init(setupValue, idMode_) == 0;
  }

  bool SendFrame(const CanFrame& frame) override {
    MutexLock guard(locks_.call);  // a send may run beside the wait: it goes out at once
    return qlCAN_Send(WireId(frame), frame.dlc, frame.data.data(), 0) == 0;
  }

  // Bit 3, data overrun: frames were lost since the last F, in the library's receive store (the
  // receive loop reads qlCAN_Recv_Dropped after taking frames in) or in the terminal queue.
  uint8_t TakeStatusFlags() override {
    uint64_t dropped = libraryDropped_.load();
    uint64_t queueDropped = framesDropped_.load();
    uint8_t flags = 0;
    if (dropped != lastDropped_ || queueDropped != lastQueueDropped_) flags |= 0x08;
    lastDropped_ = dropped;
    lastQueueDropped_ = queueDropped;
    return flags;
  }

 private:
  LibraryTurns& locks_;
  uint8_t idMode_;
  const std::atomic<uint64_t>& framesDropped_;
  const std::atomic<uint64_t>& libraryDropped_;
  uint64_t lastDropped_ = 0;
  uint64_t lastQueueDropped_ = 0;
};

// The host's milliseconds, already modulo the protocol's 60000 so that the stamp runs on
// evenly where a 32-bit count would wrap.
uint32_t HostMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count() %
                               60000);
}

class Bridge : public ReceiveSink {
 public:
  Bridge(SerialLine& line, const SlcanBridgeSettings& settings, SlcanStopSignals& signals,
         std::ostream& err)
      : line_(line),
        wake_(signals),
        settings_(settings),
        err_(err),
        port_(locks_, settings.idMode, framesDropped_, libraryDropped_),
        session_(port_, settings.identity, settings.setup, settings.table, settings.timestamps,
                 settings.missing, settings.chosen),
        receive_(*this, locks_, ReceiveSettings{kWaitMs, kBatch}) {}

  SlcanBridgeResult Run() {
    std::thread receiver([this] {
      pthread_setname_np(pthread_self(), "qlcan-slcan-rx");  // for top and /proc
      receive_.Run();
    });
    TerminalLoop();
    receive_.Stop();
    receiver.join();
    SlcanBridgeResult result;
    result.unplugged = gone_.load();
    result.framesDropped = framesDropped_.load();
    result.repliesDropped = repliesDropped_;
    result.libraryDropped = receive_.Dropped();
    result.libraryReceived = receive_.Received();
    return result;
  }

 private:
  void TerminalLoop() {
    std::array<char, 512> bytes{};
    while (!wake_.Raised() && !gone_) {
      int stream = line_.Stream();
      pollfd fds[3] = {{wake_.ReadEnd(), POLLIN, 0},
                       {stream, static_cast<short>(POLLIN | (output_.Pending() ? POLLOUT : 0)), 0},
                       {line_.Listener(), POLLIN, 0}};  // a negative descriptor is not polled
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) wake_.Drain();
      // The stream first: a client that left before the next connected makes room for it.
      if (stream >= 0) {
        bool ended = false;
        if (fds[1].revents & POLLIN) {
          ssize_t n = read(stream, bytes.data(), bytes.size());
          for (ssize_t i = 0; i < n; ++i) TakeByte(bytes[static_cast<std::size_t>(i)]);
          ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        // A terminal's slave side stays open in this process, so a hang-up means the terminal
        // is gone; a TCP client that leaves makes room for the next.
        if (ended || (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
          std::string note;
          bool goesOn = line_.Hangup(&note);
          if (!note.empty()) Note(note);
          if (!goesOn) break;
          ClientLeft();
        } else {
          output_.Flush(line_);
        }
      }
      if (fds[2].revents & POLLIN) {
        std::string note = line_.Accept();
        if (!note.empty()) Note(note);
      }
    }
  }

  // What the client that left set up ends with it: the channel closes as by C, and neither a
  // half line nor unread answers reach the next one.
  void ClientLeft() {
    std::string reply;
    std::string note;
    {
      MutexLock guard(sessionLock_);
      if (session_.Open()) session_.Handle(ParseSlcanCommand("C"), reply, note);
    }
    reader_ = SlcanLineReader{};
    output_.Clear();
  }

  void TakeByte(char byte) {
    std::optional<SlcanLineReader::Line> line = reader_.Take(byte);
    if (!line) return;
    SlcanCommand command = line->overlong ? SlcanCommand{} : ParseSlcanCommand(line->text);
    std::string reply;
    std::string note;
    {
      MutexLock guard(sessionLock_);
      session_.Handle(command, reply, note);
    }
    if (!note.empty()) Note(note);
    if (!output_.Append(reply, 0)) ++repliesDropped_;
  }

  // The receive loop's side, on the receive thread: the lines of the frames the session passes
  // go to the terminal queue.
  bool Frames(const ReceivedFrame* frames, std::size_t count) override {
    uint32_t now = HostMs();
    bool queued = false;
    for (std::size_t i = 0; i < count; ++i) {
      const ReceivedFrame& frame = frames[i];
      std::optional<std::string> line;
      {
        MutexLock guard(sessionLock_);
        line = session_.Received(FromWire(frame.id, frame.dlc, frame.data, settings_.idMode), now);
      }
      if (!line) continue;
      *line += kSlcanOk;
      if (output_.Append(*line, kSlcanReplyReserve)) {
        queued = true;
      } else {
        ++framesDropped_;
      }
    }
    // A terminal's stream may be written here at once; a TCP client's may close meanwhile, so
    // the terminal thread writes it.
    if (queued && (!line_.Fixed() || output_.Flush(line_))) wake_.Poke();
    return true;
  }

  void Dropped(uint64_t, uint64_t, uint64_t dropped) override { libraryDropped_ = dropped; }

  void ReadFailed() override {
    Note("warning: a USB read from adapter " + settings_.serial +
         " failed; frames it carried may be lost, receiving goes on");
  }

  // A line for the user; both threads write them.
  void Note(const std::string& text) QLCLI_EXCLUDES(errLock_) {
    MutexLock guard(errLock_);
    err_ << "qlcan: " << text << "\n" << std::flush;
  }

  void Unplugged(int32_t) override { Gone(); }

  void Gone() {
    gone_ = true;
    wake_.Poke();
  }

  SerialLine& line_;
  SlcanStopSignals& wake_;
  const SlcanBridgeSettings& settings_;
  Mutex errLock_;
  std::ostream& err_ QLCLI_GUARDED_BY(errLock_);
  LibraryTurns locks_;
  Mutex sessionLock_;  // the session is the terminal thread's and the receive thread's
  std::atomic<uint64_t> framesDropped_{0};
  std::atomic<uint64_t> libraryDropped_{0};
  uint64_t repliesDropped_ = 0;
  std::atomic<bool> gone_{false};
  OutputQueue output_;
  SlcanLineReader reader_;
  LibraryPort port_;
  SlcanSession session_ QLCLI_GUARDED_BY(sessionLock_);
  ReceiveLoop receive_;
};

}  // namespace

PseudoTerminal::PseudoTerminal() {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    Fail(std::string("creating a pseudo-terminal failed: ") + std::strerror(errno));
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  char name[128] = {};
  termios mode{};
  if (ttyname_r(slave_, name, sizeof name) != 0 || tcgetattr(slave_, &mode) != 0) {
    int error = errno;
    close(master_);
    close(slave_);
    Fail(std::string("setting up the pseudo-terminal failed: ") + std::strerror(error));
  }
  path_ = name;
  // Raw: no echo, no line editing, CR stays CR in both directions.
  cfmakeraw(&mode);
  tcsetattr(slave_, TCSANOW, &mode);
}

PseudoTerminal::~PseudoTerminal() {
  close(slave_);
  close(master_);
}

long PseudoTerminal::Write(const char* bytes, std::size_t size) {
  return write(master_, bytes, size);
}

long TcpSerialLine::Write(const char* bytes, std::size_t size) {
  if (client_ < 0) return -1;
  return send(client_, bytes, size, MSG_NOSIGNAL);
}

bool PseudoTerminal::Hangup(std::string* note) {
  *note = "the pseudo-terminal failed; stopping";
  return false;
}

TcpSerialLine::TcpSerialLine(const sockaddr_in& address) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  sockaddr_in bound = address;
  socklen_t size = sizeof bound;
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    int error = errno;
    if (listener_ >= 0) close(listener_);
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    Fail("cannot listen on " + std::string(host) + ":" + std::to_string(ntohs(address.sin_port)) +
         ": " + std::strerror(error));
  }
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
  path_ = "socket://" + std::string(host) + ":" + std::to_string(ntohs(bound.sin_port));
}

TcpSerialLine::~TcpSerialLine() {
  if (client_ >= 0) close(client_);
  close(listener_);
}

std::string TcpSerialLine::Accept() {
  if (client_ >= 0) {
    // Bytes or the end of the client served are still to be read: the bridge reads them first,
    // so that a client that left and the next that came at once are taken in that order.
    char byte;
    ssize_t n = recv(client_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return {};
  }
  sockaddr_in from{};
  socklen_t size = sizeof from;
  int fd =
      accept4(listener_, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return {};
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
  std::string peer = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
  if (client_ >= 0) {
    close(fd);
    return "client " + peer + " refused: " + peer_ + " is connected (one client at a time)";
  }
  // Each answer and frame line goes out as it is written, as on a serial line.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  client_ = fd;
  peer_ = peer;
  return "client " + peer_ + " connected";
}

bool TcpSerialLine::Hangup(std::string* note) {
  close(client_);
  client_ = -1;
  *note = "client " + peer_ + " left; waiting for the next";
  return true;
}

namespace {

// The wake-up pipe lives as long as the process: a handler still running on another thread when
// a bridge ends would otherwise write to a descriptor that is being closed, or already reused.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      Fail(std::string("creating a pipe failed: ") + std::strerror(errno));
    }
    gWakeFd.store(fds[1]);
  }
};

}  // namespace

SlcanStopSignals::SlcanStopSignals() {
  static const WakePipe pipe;  // built once, by the first bridge
  fds_[0] = pipe.fds[0];
  fds_[1] = pipe.fds[1];
  Drain();  // a wake-up or signal left from an earlier bridge
  gStopSignal.store(false);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previousInt_);
  sigaction(SIGTERM, &action, &previousTerm_);
}

SlcanStopSignals::~SlcanStopSignals() {
  sigaction(SIGINT, &previousInt_, nullptr);
  sigaction(SIGTERM, &previousTerm_, nullptr);
}

bool SlcanStopSignals::Raised() const {
  return gStopSignal.load();
}

void SlcanStopSignals::Poke() const {
  char byte = 'w';
  ssize_t written = write(fds_[1], &byte, 1);
  (void)written;  // a full pipe already holds a wake-up
}

void SlcanStopSignals::Drain() const {
  char bytes[64];
  while (read(fds_[0], bytes, sizeof bytes) > 0) {
  }
}

SlcanBridgeResult RunSlcanBridge(SerialLine& line, const SlcanBridgeSettings& settings,
                                 SlcanStopSignals& signals, std::ostream& err) {
  Bridge bridge(line, settings, signals, err);
  return bridge.Run();
}

}  // namespace qlcli
