// `qlcan slcan`: a pseudo-terminal that speaks the serial-line CAN protocol, bridged to the open
// adapter.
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

#include <signal.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "slcan_protocol.h"

namespace qlcli {

inline constexpr std::size_t kSlcanQueueBytes = 64 * 1024;
inline constexpr std::size_t kSlcanReplyReserve = 256;

// The master side of a pseudo-terminal in raw mode. The bridge keeps the slave side open too, so
// that clients may come and go without the master reporting a hang-up.
class PseudoTerminal {
 public:
  PseudoTerminal();  // fails with a message when the system has no terminal to give
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  int Master() const { return master_; }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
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

// Serves `terminal` until a stop signal arrives or the adapter is unplugged. The adapter is open;
// it stays open. Notes for the user go to `err`.
SlcanBridgeResult RunSlcanBridge(PseudoTerminal& terminal, const SlcanBridgeSettings& settings,
                                 SlcanStopSignals& signals, std::ostream& err);

}  // namespace qlcli
