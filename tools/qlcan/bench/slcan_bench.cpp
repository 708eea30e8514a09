// Figures of `qlcan slcan` against the simulated adapter, in one run:
//  - latency from a frame's arrival at the adapter's USB queue to its hand-out, read directly
//    (qlCAN_Wait and qlCAN_Recv in this process) and through the bridge by python-can's slcan
//    client; each frame carries the monotonic-clock nanoseconds of its making in its data;
//  - frames per second of a full-speed burst, read directly and through the bridge.
// Usage: qlcan_slcan_bench [LATENCY_FRAMES [BURST_FRAMES]]   (defaults 1000 and 20000)
#include <qlcan.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "qlsim.h"
#include "../tests/thread_switches.h"

namespace {

constexpr uint32_t kId = 0x123;
constexpr auto kGap = std::chrono::microseconds(2000);

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Frames one every kGap, each with its making time, big-endian, in its 8 data bytes.
void InjectTimed(uint32_t count) {
  auto next = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t data[8];
    int64_t ns = NowNs();
    for (int b = 7; b >= 0; --b) {
      data[b] = static_cast<uint8_t>(ns & 0xFF);
      ns >>= 8;
    }
    qlsim_inject_can(0, kId, 8, data, 0);
    next += kGap;
    std::this_thread::sleep_until(next);
  }
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())));
  return values[at];
}

struct Figures {
  std::size_t latencyFrames = 0;
  double p50Us = 0;
  double p99Us = 0;
  std::size_t burstFrames = 0;
  double burstSeconds = 0;
};

Figures Direct(uint32_t latencyFrames, uint32_t burstFrames) {
  Figures figures;
  qlsim_reset();
  qlsim_loopback(0, 0);
  if (qlCAN_SerialOpen("QL000001") != QL_FT_OK || qlCAN_Init(0, 0) != 0) {
    std::cerr << "slcan bench: the simulated adapter did not open\n";
    std::exit(1);
  }
  std::vector<double> latencies;
  std::thread injector(InjectTimed, latencyFrames);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (latencies.size() < latencyFrames && std::chrono::steady_clock::now() < limit) {
    if (qlCAN_Wait(100) != 0) continue;
    uint32_t id;
    uint8_t dlc;
    uint8_t data[8];
    uint32_t stamp;
    while (qlCAN_Recv(&id, &dlc, data, &stamp) == 0) {
      int64_t made = 0;
      for (uint8_t byte : data) made = made << 8 | byte;
      latencies.push_back(static_cast<double>(NowNs() - made) / 1000.0);
    }
  }
  injector.join();
  figures.latencyFrames = latencies.size();
  figures.p50Us = Percentile(latencies, 0.5);
  figures.p99Us = Percentile(latencies, 0.99);

  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  qlsim_sender(0, kId, 8, data, 0, burstFrames);
  int64_t first = 0;
  int64_t last = 0;
  for (;;) {
    if (qlCAN_Wait(1000) != 0) break;
    uint32_t id;
    uint8_t dlc;
    uint32_t stamp;
    while (qlCAN_Recv(&id, &dlc, data, &stamp) == 0) {
      last = NowNs();
      if (figures.burstFrames++ == 0) first = last;
    }
  }
  figures.burstSeconds = static_cast<double>(last - first) / 1e9;
  qlCAN_Close();
  return figures;
}

struct BridgeFigures {
  Figures figures;
  Figures raw;  // the burst read from the terminal by this process, in large reads
  double idleWakeups = -1;  // per second, the bridge's two threads, channel open, quiet bus
  std::string dropped = "0";
};

uint64_t BridgeSwitches() { return qlcli::ThreadSwitches("qlcan-slcan"); }  // its two threads

// Wake-ups per second of the bridge with the channel open and nothing on the bus.
double IdleWakeups(const std::string& link) {
  int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  char bytes[65536];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 200) > 0 && read(fd, bytes, sizeof bytes) > 0) {
  }
  double perSecond = -1;
  if (write(fd, "O\r", 2) == 2 && poll(&p, 1, 2000) > 0 && read(fd, bytes, sizeof bytes) == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t before = BridgeSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    perSecond = static_cast<double>(BridgeSwitches() - before) / 3.0;
  }
  if (write(fd, "C\r", 2) != 2) perSecond = -1;
  close(fd);
  return perSecond;
}

// Opens the channel over the terminal and counts the frame lines of a burst, read as fast as
// read() takes them, until the terminal has been quiet for a second.
Figures RawBurst(const std::string& link, uint32_t burstFrames) {
  Figures figures;
  int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return figures;
  char bytes[65536];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 200) > 0 && read(fd, bytes, sizeof bytes) > 0) {
  }  // what the previous client left unread
  if (write(fd, "O\r", 2) != 2 || poll(&p, 1, 2000) <= 0 || read(fd, bytes, sizeof bytes) != 1) {
    close(fd);
    return figures;  // no answer to O
  }
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  qlsim_sender(0, kId, 8, data, 0, burstFrames);
  int64_t first = 0;
  int64_t last = 0;
  while (poll(&p, 1, 1000) > 0) {
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n <= 0) break;
    last = NowNs();
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == 't' && figures.burstFrames++ == 0) first = last;
    }
  }
  figures.burstSeconds = static_cast<double>(last - first) / 1e9;
  if (write(fd, "C\r", 2) != 2) figures.burstFrames = 0;
  close(fd);
  return figures;
}

BridgeFigures ThroughTheBridge(uint32_t latencyFrames, uint32_t burstFrames) {
  BridgeFigures result;
  qlsim_reset();
  qlsim_loopback(0, 0);
  char dir[] = "/tmp/qlcan-slcan-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::exit(1);
  std::string link = std::string(dir) + "/tty";
  std::ostringstream out;
  std::ostringstream err;
  std::thread bridge([&] {
    pthread_setname_np(pthread_self(), "qlcan-slcan");
    const char* argv[] = {"qlcan", "slcan", "--link", link.c_str()};
    qlcli::RunCli(4, argv, {out, err, false});
  });
  struct stat info {};
  for (int i = 0; i < 1000 && lstat(link.c_str(), &info) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string command = std::string(QLCLI_PYTHON) + " " + QLCLI_BENCH_CLIENT + " " + link + " " +
                        std::to_string(latencyFrames);
  FILE* client = popen(command.c_str(), "r");
  char line[256];
  auto next = [&]() -> std::string {
    if (client == nullptr || std::fgets(line, sizeof line, client) == nullptr) return "";
    return line;
  };
  std::string text = next();
  if (text == "ready\n") {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the bridge takes the O
    InjectTimed(latencyFrames);
    text = next();
    std::sscanf(text.c_str(), "latency %zu %lf %lf", &result.figures.latencyFrames,
                &result.figures.p50Us, &result.figures.p99Us);
    if (next() == "ready\n") {
      uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      qlsim_sender(0, kId, 8, data, 0, burstFrames);
      text = next();
      std::sscanf(text.c_str(), "throughput %zu %lf", &result.figures.burstFrames,
                  &result.figures.burstSeconds);
    }
  }
  if (client != nullptr) pclose(client);
  result.raw = RawBurst(link, burstFrames);
  result.idleWakeups = IdleWakeups(link);
  kill(getpid(), SIGTERM);
  bridge.join();
  rmdir(dir);
  std::smatch match;
  std::string messages = err.str();
  if (std::regex_search(messages, match, std::regex("([0-9]+) received frames dropped"))) {
    result.dropped = match[1];
  }
  return result;
}

void Print(const char* name, const Figures& f) {
  double rate = f.burstSeconds > 0 ? static_cast<double>(f.burstFrames - 1) / f.burstSeconds : 0;
  if (f.latencyFrames == 0) {
    std::printf("%-34s %8s %10s %10s %10zu %12.0f\n", name, "-", "-", "-", f.burstFrames, rate);
    return;
  }
  std::printf("%-34s %8zu %10.1f %10.1f %10zu %12.0f\n", name, f.latencyFrames, f.p50Us, f.p99Us,
              f.burstFrames, rate);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t latencyFrames = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 1000;
  uint32_t burstFrames = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 20000;
  Figures direct = Direct(latencyFrames, burstFrames);
  BridgeFigures bridge = ThroughTheBridge(latencyFrames, burstFrames);
  std::printf("qlcan slcan, simulated adapter: %u timed frames 2 ms apart, a burst of %u frames\n",
              latencyFrames, burstFrames);
  std::printf("%-34s %8s %10s %10s %10s %12s\n", "reader", "frames", "p50 us", "p99 us", "burst",
              "burst fr/s");
  Print("direct: qlCAN_Wait + qlCAN_Recv", direct);
  Print("bridge: python-can slcan client", bridge.figures);
  Print("bridge: raw terminal reads (burst)", bridge.raw);
  std::printf("burst frames the bridge dropped (its reader fell behind), both bursts: %s\n",
              bridge.dropped.c_str());
  std::printf("bridge idle, channel open, quiet bus: %.1f wake-ups/s of its two threads\n",
              bridge.idleWakeups);
  // Every frame is delivered or counted: the bridge drops only what its reader left behind.
  bool complete = direct.latencyFrames == latencyFrames &&
                  bridge.figures.latencyFrames == latencyFrames &&
                  direct.burstFrames == burstFrames && bridge.figures.burstFrames > 0 &&
                  bridge.figures.burstFrames + bridge.raw.burstFrames + std::stoull(bridge.dropped) ==
                      2ull * burstFrames;
  if (!complete) {
    std::fprintf(stderr, "slcan bench: frames went missing uncounted: figures incomplete\n");
    return 1;
  }
  return 0;
}
