// A socketcand server as the CAN side of dump, send and replay: `--server HOST[:PORT][/BUS]`
// instead of an adapter of their own, so that they run beside `qlcan serve` (or any socketcand
// server) holding the adapters, on this machine or another.
//
// The client opens the bus and stays in the bus mode the open leaves (BCM), where a server sends
// no frame unasked, unless it receives: then it switches to raw mode and gets every frame of the
// bus, including those other clients send (not its own).
#pragma once

#include <cstdint>
#include <string>

#include "frame_text.h"
#include "socketcand_protocol.h"

namespace qlcli {

class ServerClient {
 public:
  // Connects and opens the bus (in raw mode when `receive`); fails the command with a message
  // naming the server when it cannot be reached or refuses.
  ServerClient(const socketcand::ServerAddress& address, bool receive);
  ~ServerClient();
  ServerClient(const ServerClient&) = delete;
  ServerClient& operator=(const ServerClient&) = delete;

  // "127.0.0.1:29536/qlcan0", for messages.
  const std::string& Name() const { return name_; }

  // Sends one frame; fails when the connection is gone. A data length code above 8 goes out as
  // 8, the most the protocol carries.
  void Send(const CanFrame& frame);

  enum class Got { kFrame, kNothing };
  // Waits at most `timeoutMs` for the next frame of the bus. Fails when the server closes the
  // connection or reports an error.
  Got Receive(int timeoutMs, CanFrame* frame, int64_t* micros);

 private:
  // The next element's inside, waiting until `deadlineMs` of the monotonic clock; false when none
  // came in time, and with `returnOnSignal` when a signal (Ctrl-C) interrupted the wait.
  bool NextElement(int64_t deadlineMs, std::string* element, bool returnOnSignal);
  void Expect(const std::string& what, const std::string& want, int64_t deadlineMs);
  void Write(const std::string& text);

  int fd_ = -1;
  std::string name_;
  socketcand::ElementReader reader_;
  std::string pending_;  // bytes read but not yet taken by the reader
};

}  // namespace qlcli
