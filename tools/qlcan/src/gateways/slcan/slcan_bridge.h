// `qlcan slcan`: a serial line that speaks the serial-line CAN protocol, bridged to the open
// adapter: a pseudo-terminal, or a TCP stream (--listen).
//
// Two threads. The terminal thread polls the terminal and a wake-up pipe, carries out commands
// and writes answers; the receive thread runs the tool's receive loop (blocking in qlCAN_Wait),
// takes the frames in and queues their lines for the terminal. No two library calls overlap, except
// that a send may go out while the receive thread waits.
//
// What goes to the terminal passes through one queue of fixed size. A received frame that finds
// it full is dropped and counted (the reader is not keeping up, or there is none); the last
// kSlcanReplyReserve bytes are kept for answers, so that a client that reads again gets them.
#pragma once

#include <netinet/in.h>
#include <signal.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "slcan_protocol.h"

namespace qlcli {

inline constexpr std::size_t kSlcanQueueBytes = 64 * 1024;
inline constexpr std::size_t kSlcanReplyReserve = 256;

// Where the serial line's bytes come and go. Only the bridge's terminal thread uses one.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // The byte stream now; -1 while no client is connected.
  virtual int Stream() const = 0;
  // Readable when a client connects; -1 for a line that takes no connections.
  virtual int Listener() const { return -1; }
  // Takes the client that connected; a note for the user, or nothing.
  virtual std::string Accept() { return {}; }
  // The stream ended or failed: true when the bridge goes on (the next client is awaited), with
  // a note for the user either way.
  virtual bool Hangup(std::string* note) = 0;
  // Writes to the stream without blocking: what it took, or -1 (errno says why).
  virtual long Write(const char* bytes, std::size_t size) = 0;
  // Whether the stream stays the same for the bridge's life, so that another thread may write to
  // it too.
  virtual bool Fixed() const = 0;
  // What a client opens: the terminal's path, or socket://ADDRESS:PORT.
  virtual const std::string& Path() const = 0;
};

// The master side of a pseudo-terminal in raw mode. The bridge keeps the slave side open too, so
// that clients may come and go without the master reporting a hang-up.
class PseudoTerminal : public SerialLine {
 public:
  PseudoTerminal();  // fails with a message when the system has no terminal to give
  ~PseudoTerminal() override;
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  int Stream() const override { return master_; }
  bool Hangup(std::string* note) override;
  long Write(const char* bytes, std::size_t size) override;
  bool Fixed() const override { return true; }
  const std::string& Path() const override { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// The serial line as a TCP stream, as pyserial's socket:// URLs open it (and so python-can's
// slcan interface): one client at a time; one that connects while another is served is closed at
// once, with a note. When the client leaves, the channel is closed as by C and the next one is
// awaited.
class TcpSerialLine : public SerialLine {
 public:
  explicit TcpSerialLine(const sockaddr_in& address);  // fails with a message when it cannot listen
  ~TcpSerialLine() override;
  TcpSerialLine(const TcpSerialLine&) = delete;
  TcpSerialLine& operator=(const TcpSerialLine&) = delete;
  int Stream() const override { return client_; }
  int Listener() const override { return listener_; }
  std::string Accept() override;
  bool Hangup(std::string* note) override;
  // A client that left makes the write fail, never raises SIGPIPE.
  long Write(const char* bytes, std::size_t size) override;
  bool Fixed() const override { return false; }
  const std::string& Path() const override { return path_; }

 private:
  int listener_ = -1;
  int client_ = -1;
  std::string peer_;
  std::string path_;
};

struct SlcanBridgeSettings {
  std::string serial;  // of the open adapter, for messages
  SlcanIdentity identity;
  uint32_t setup = 0;
  uint8_t idMode = 0;
  bool timestamps = false;
  SlcanSetupTable table;
  SlcanMissingSetup missing;
  SlcanDefaultSetup chosen = SlcanDefaultSetup::kUnchosen;  // kChosen: --setup or --bitrate
};

struct SlcanBridgeResult {
  bool unplugged = false;        // the adapter went away (otherwise: stopped by a signal)
  uint64_t framesDropped = 0;    // received frames the terminal queue had no room for
  uint64_t repliesDropped = 0;   // answers likewise
  uint64_t libraryDropped = 0;   // growth of qlCAN_Recv_Dropped while serving
  uint64_t libraryReceived = 0;  // frames taken from the library while serving
};

// For its lifetime SIGINT and SIGTERM end the bridge instead of the process; one that arrives
// before the bridge runs ends it as soon as it starts. Its pipe also carries the bridge's own
// wake-ups.
class SlcanStopSignals {
 public:
  SlcanStopSignals();
  ~SlcanStopSignals();
  SlcanStopSignals(const SlcanStopSignals&) = delete;
  SlcanStopSignals& operator=(const SlcanStopSignals&) = delete;
  bool Raised() const;
  int ReadEnd() const { return fds_[0]; }
  void Poke() const;
  void Drain() const;

 private:
  int fds_[2] = {-1, -1};
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

// Serves `line` until a stop signal arrives or the adapter is unplugged. The adapter is open; it
// stays open. Notes for the user go to `err`.
SlcanBridgeResult RunSlcanBridge(SerialLine& line, const SlcanBridgeSettings& settings,
                                 SlcanStopSignals& signals, std::ostream& err);

}  // namespace qlcli
