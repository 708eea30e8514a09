// The monitor's server plumbing: civetweb serves the page's built-in files, the downloads and one
// WebSocket per page; each page has a writer thread, the periodic jobs a scheduler thread. What a
// page asks and is told is in monitor_requests.cpp; the locking rule in monitor_impl.h.
#include <arpa/inet.h>
#include <civetweb.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common.h"
#include "dbc/dbc.h"
#include "escape_text.h"
#include "monitor_assets.h"
#include "monitor_impl.h"
#include "monitor_playback.h"
#include "platform.h"

// civetweb writes the Date header of its answers with gmtime() on each of its worker threads, and
// gmtime()'s result is one buffer of the process. This program's gmtime(), to which civetweb's
// calls bind, gives each thread a buffer of its own, so that two answers never write one.
extern "C" struct tm* gmtime(const time_t* when) noexcept {
  static thread_local struct tm result;
  return gmtime_r(when, &result);
}

namespace qlcli::monitor {

void Monitor::Impl::RunScheduler() {
  MutexLock guard(lock);
  while (!stopping) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Job& job : jobs) {
      if (!job.ended.empty()) continue;
      if (buses[job.bus].Ended()) {
        EndJob(job);
        continue;
      }
      if (job.due <= now) {
        if (!Queue({job.bus, job.frame, job.tag})) ++job.failed;
        auto period = std::chrono::microseconds(job.intervalUs);
        job.due += period;
        if (job.due <= now) job.due += ((now - job.due) / period + 1) * period;  // missed ones
      }
      next = std::min(next, job.due);
    }
    if (next == Clock::time_point::max()) {
      jobsChanged.wait(lock);
    } else {
      jobsChanged.wait_until(lock, next);
    }
  }
}

// A page's writer sleeps until the page has news (a frame of its bus, an answer, a job's count)
// or, while its bus's rates are not 0, until the rate window ends; then it builds the update,
// which is dropped when nothing the page shows changed. Updates are at least 1/kUpdatesPerSecond
// apart. An idle bus thus costs no wake-up at all.
void Monitor::Impl::RunWriter(Page* page) {
  auto period = std::chrono::microseconds(1000000 / kUpdatesPerSecond);
  Clock::time_point next = Clock::now();
  for (;;) {
    std::optional<std::string> text;
    mg_connection* conn = nullptr;
    {
      MutexLock guard(lock);
      // The pace: no update before `next`.
      while (!page->closed && !stopping) {
        if (page->wake.wait_until(lock, next) == std::cv_status::timeout) break;
      }
      while (!page->closed && !stopping && !page->news) {
        if (RecordingOf(page->cursor.bus) != nullptr) {
          page->wake.wait(lock);  // a recording changes only when the page asks
          continue;
        }
        const BusState& bus = buses[page->cursor.bus];
        if (!bus.RatesMoving()) {
          page->wake.wait(lock);
          continue;
        }
        auto left = std::chrono::microseconds(std::max<int64_t>(bus.WindowEnd() - WallMicros(), 0));
        if (page->wake.wait_for(lock, left) == std::cv_status::timeout) break;
      }
      if (page->closed || stopping) return;
      page->news = false;
      text = BuildUpdate(*page);
      conn = page->conn;
    }
    if (!text) continue;
    // Blocks while the page does not read; only this page waits for it.
    if (mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text->data(), text->size()) <= 0) {
      return;
    }
    next = Clock::now() + period;
  }
}

void Monitor::Impl::EndJob(Job& job) {
  job.ended = buses[job.bus].Why().empty() ? "its bus ended" : buses[job.bus].Why();
  auto page = pages.find(job.page);
  if (page != pages.end()) Tell(*page->second);
}

// --- civetweb callbacks ---

Monitor::Impl* Monitor::Impl::Of(const mg_connection* conn) {
  return static_cast<Impl*>(mg_get_user_data(mg_get_context(conn)));
}

std::string Monitor::Impl::Var(const char* query, const char* name) {
  if (query == nullptr) return {};
  char value[128] = {};
  if (mg_get_var(query, std::strlen(query), name, value, sizeof value) < 0) return {};
  return value;
}

Verdict Monitor::Impl::CheckRequest(mg_connection* conn) const {
  const mg_request_info* info = mg_get_request_info(conn);
  const char* hostHeader = mg_get_header(conn, "Host");
  const char* origin = mg_get_header(conn, "Origin");
  char cookie[128] = {};
  const char* cookies = mg_get_header(conn, "Cookie");
  if (cookies == nullptr ||
      mg_get_cookie(cookies, gate.cookieName.c_str(), cookie, sizeof cookie) < 0) {
    cookie[0] = '\0';
  }
  return Check(gate, hostHeader == nullptr ? "" : hostHeader,
               origin == nullptr ? std::nullopt : std::optional<std::string_view>(origin),
               Var(info->query_string, "token"), cookie);
}

// A refusal, written whole: civetweb's own error answer leaves out the status line when the
// request asked for a WebSocket.
int Monitor::Impl::Refuse(mg_connection* conn, int status, const char* reason,
                          const std::string& text) {
  std::string body = text + "\n";
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
            status, reason, body.size());
  mg_write(conn, body.data(), body.size());
  return status;
}

// Nothing may leave a callback into civetweb's C code: each catches what it may throw.
int Monitor::Impl::BeginRequest(mg_connection* conn) try {
  Impl* self = Of(conn);
  Verdict verdict = self->CheckRequest(conn);
  if (verdict != Verdict::kAllow && verdict != Verdict::kAllowSetCookie) {
    return Refuse(conn, 403, "Forbidden", VerdictText(verdict));
  }
  const char* method = mg_get_request_info(conn)->request_method;
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    return Refuse(conn, 405, "Method Not Allowed", "only GET");
  }
  return 0;
} catch (...) {
  return Refuse(conn, 500, "Internal Server Error", "the monitor failed to answer");
}

void Monitor::Impl::SendHeaders(mg_connection* conn, const char* type, std::size_t length,
                                bool setCookie, const char* fileName) {
  mg_response_header_start(conn, 200);
  mg_response_header_add(conn, "Content-Type", type, -1);
  mg_response_header_add(conn, "Content-Length", std::to_string(length).c_str(), -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
  // The token is in the first address: no other site learns it from a link followed.
  mg_response_header_add(conn, "Referrer-Policy", "no-referrer", -1);
  mg_response_header_add(conn, "Content-Security-Policy",
                         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'", -1);
  if (setCookie) {
    std::string cookie = gate.cookieName + "=" + gate.token + "; Path=/; HttpOnly; SameSite=Strict";
    mg_response_header_add(conn, "Set-Cookie", cookie.c_str(), -1);
  }
  if (fileName != nullptr) {
    std::string disposition = std::string("attachment; filename=\"") + fileName + "\"";
    mg_response_header_add(conn, "Content-Disposition", disposition.c_str(), -1);
  }
  mg_response_header_send(conn);
}

int Monitor::Impl::HandleRequest(mg_connection* conn, void*) try {
  Impl* self = Of(conn);
  const mg_request_info* info = mg_get_request_info(conn);
  std::string path = info->local_uri == nullptr ? "" : info->local_uri;
  if (path == "/download/recording") {
    self->DownloadRecording(conn, info->query_string);
    return 200;
  }
  if (path == "/download/candump" || path == "/download/pcap") {
    self->Download(conn, path == "/download/pcap" ? "pcap" : "candump", info->query_string);
    return 200;
  }
  const Asset* asset = FindAsset(path == "/" ? "/index.html" : path);
  if (asset == nullptr) {
    return Refuse(conn, 404, "Not Found", "not found");
  }
  // The first load brings the token in its query; from then on the cookie carries it.
  bool setCookie =
      !self->gate.token.empty() && self->CheckRequest(conn) == Verdict::kAllowSetCookie;
  self->SendHeaders(conn, asset->type, asset->size, setCookie);
  if (std::strcmp(info->request_method, "HEAD") != 0) mg_write(conn, asset->data, asset->size);
  return 200;
} catch (...) {
  // The answer may have begun: the connection ends, which the browser sees as a failure.
  mg_disable_connection_keep_alive(conn);
  return 500;
}

int Monitor::Impl::WsConnect(const mg_connection* conn, void*) try {
  Impl* self = Of(conn);
  MutexLock guard(self->lock);
  return self->pages.size() >= kMaxPages || self->stopping ? 1 : 0;
} catch (...) {
  return 1;  // refused
}

void Monitor::Impl::WsReady(mg_connection* conn, void*) try {
  Impl* self = Of(conn);
  MutexLock guard(self->lock);
  auto page = std::make_unique<Page>();
  page->number = self->nextPage++;
  page->conn = conn;
  Page* raw = page.get();
  self->pages[raw->number] = std::move(page);
  try {
    raw->writer = std::thread([self, raw] { self->RunWriter(raw); });
  } catch (...) {
    self->pages.erase(raw->number);
    throw;
  }
  mg_set_user_connection_data(conn, raw);
} catch (...) {
  // No page without its writer: the connection gets no updates and the page reconnects later.
}

namespace {

// Whether the JSON text nests deeper than `limit` (arrays and objects; strings skipped), so that
// a request is refused before a deep one is parsed and copied recursively.
bool NestsDeeper(const char* data, std::size_t length, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < length; ++i) {
    char c = data[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

int Monitor::Impl::WsData(mg_connection* conn, int bits, char* data, size_t length, void*) try {
  Impl* self = Of(conn);
  int opcode = bits & 0xF;
  if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
  if (opcode != MG_WEBSOCKET_OPCODE_TEXT) return 1;
  if (length > kMaxPageMessage) return 0;
  bool tooDeep = NestsDeeper(data, length, kMaxPageMessageDepth);
  json message = tooDeep ? json() : json::parse(data, data + length, nullptr, false);
  // A DBC file is parsed before the lock is taken: the buses and the other pages go on meanwhile.
  std::optional<Signals::Parsed> parsed;
  if (message.is_object() && message.value("t", json()) == "dbc") {
    json text = message.value("text", json());
    json name = message.value("name", json("page.dbc"));
    if (text.is_string() && name.is_string()) {
      // A page sends a Windows-1252 file as its text: its bytes again, which the reader
      // recognises as Windows-1252.
      std::string bytes = text.get<std::string>();
      if (message.value("encoding", json()) == "windows-1252") {
        if (std::optional<std::string> legacy = dbc::Utf8ToWindows1252(bytes)) bytes = *legacy;
      }
      parsed = Signals::Parse(bytes, name.get<std::string>());
    }
  }
  MutexLock guard(self->lock);
  auto* page = static_cast<Page*>(mg_get_user_connection_data(conn));
  if (page == nullptr || page->closed) return 0;
  if (tooDeep) {
    self->Note(*page, "error", "the request nests too deep");
    return 1;
  }
  if (!message.is_object()) {
    self->Note(*page, "error", "the request is not a JSON object");
    return 1;
  }
  try {
    self->Handle(*page, message, parsed ? &*parsed : nullptr);
  } catch (const json::exception&) {
    self->Note(*page, "error", "malformed request");
  } catch (const std::exception& failure) {
    self->Note(*page, "error", failure.what());
  }
  return 1;
} catch (...) {
  return 0;  // the connection closes
}

void Monitor::Impl::WsClose(const mg_connection* conn, void*) try {
  Impl* self = Of(conn);
  Page* page = static_cast<Page*>(mg_get_user_connection_data(conn));
  if (page == nullptr) return;
  std::unique_ptr<Page> owned;
  {
    MutexLock guard(self->lock);
    page->closed = true;
    page->wake.notify_one();
    auto it = self->pages.find(page->number);
    if (it != self->pages.end()) {
      owned = std::move(it->second);
      self->pages.erase(it);
    }
    // The page's jobs end with it.
    self->jobs.erase(std::remove_if(self->jobs.begin(), self->jobs.end(),
                                    [&](const Job& j) { return j.page == page->number; }),
                     self->jobs.end());
    self->jobsChanged.notify_one();
  }
  // The connection is freed once this returns: its writer must be done with it.
  if (page->writer.joinable()) page->writer.join();
} catch (...) {
  // Only the lock can throw, and only when the system is out of resources.
}

Monitor::Monitor(const MonitorOptions& options, const std::vector<MonitorBus>& buses)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  // No other thread yet; the lock is taken for the analysis' sake.
  MutexLock guard(impl_->lock);
  std::vector<isotp::Pair> pairs;
  for (const std::string& text : options.pairs) {
    std::string why;
    std::optional<isotp::Pair> pair = isotp::ParsePair(text, &why);
    if (!pair) UsageFail("--pair " + why);
    pairs.push_back(*pair);
  }
  for (const MonitorBus& bus : buses) {
    impl_->buses.emplace_back(bus.name, bus.serial);
    impl_->buses.back().SetBitrate(options.bitrate);
    impl_->diagnostics.emplace_back(pairs);
  }
  impl_->newsPosted.assign(buses.size(), false);

  sockaddr_in address = ParseListenAddress(options.http, "--http", "127.0.0.1:8080");
  char numeric[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, numeric, sizeof numeric);
  impl_->gate.address = numeric;
  impl_->gate.port = ntohs(address.sin_port);
  impl_->host = numeric;
  if (options.noToken && !IsLoopback(numeric)) {
    UsageFail("--no-token only with a loopback address such as 127.0.0.1");
  }
  if (!options.noToken) impl_->gate.token = NewToken();
  if (!options.dbcPath.empty()) {
    std::string dbcText =
        ReadBoundedFile(options.dbcPath, kMaxPageMessage, "DBC file " + options.dbcPath,
                        ", more than the monitor reads");
    std::string error = impl_->signals.Load(dbcText, options.dbcPath, options.strictDbc);
    if (!error.empty()) Fail("DBC file refused: " + error);
    for (BusState& bus : impl_->buses) bus.SetNames(impl_->signals.Names());
  }
  for (const std::string& path : options.recordings) {
    std::string bytes =
        ReadBoundedFile(path, kMaxRecordingFile, "log " + path, ", more than the monitor reads");
    auto recorded = std::make_unique<Recorded>();
    std::size_t slash = path.find_last_of('/');
    recorded->name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string why;
    if (!LoadLog(recorded->recording, path, bytes, &why)) Fail("cannot open the recording " + why);
    impl_->recordings.push_back(std::move(recorded));
  }
  impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wakeFd < 0) Fail(std::string("cannot set up the monitor: ") + std::strerror(errno));
}

std::vector<std::string> Monitor::DbcWarnings() const {
  MutexLock guard(impl_->lock);
  return impl_->signals.Warnings();
}

Monitor::~Monitor() {
  {
    MutexLock guard(impl_->lock);
    impl_->stopping = true;
    impl_->jobsChanged.notify_all();
    for (auto& [number, page] : impl_->pages) page->wake.notify_all();
  }
  // Stopping closes every page, whose close handler joins its writer.
  if (impl_->context != nullptr) mg_stop(impl_->context);
  if (impl_->scheduler.joinable()) impl_->scheduler.join();
  if (impl_->wakeFd >= 0) close(impl_->wakeFd);
}

namespace {

// Each HTTP connection holds a descriptor: the process may open as many as the kernel lets it.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// civetweb's workers wait in small frames of their own and ours: they get smaller stacks than a
// thread's default, set for the threads made while this lives.
constexpr std::size_t kWorkerStack = 512 * 1024;

class SmallStacks {
 public:
  SmallStacks() {
    if (pthread_getattr_default_np(&saved_) != 0) return;
    pthread_attr_t small;
    if (pthread_getattr_default_np(&small) != 0) return;
    set_ = pthread_attr_setstacksize(&small, kWorkerStack) == 0 &&
           pthread_setattr_default_np(&small) == 0;
    pthread_attr_destroy(&small);
  }
  ~SmallStacks() {
    if (set_) pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  SmallStacks(const SmallStacks&) = delete;
  SmallStacks& operator=(const SmallStacks&) = delete;

 private:
  pthread_attr_t saved_{};
  bool set_ = false;
};

}  // namespace

void Monitor::Start() {
  std::string listening = impl_->gate.address + ":" + std::to_string(impl_->gate.port);
  // One worker thread per connection: the pages hold theirs, the idle or slow connections theirs
  // until the request time-out, and the spare ones serve the page's files and downloads.
  std::size_t workers = kMaxPages + kIdleConnections + kSpareWorkers;
  std::string threads = std::to_string(workers);
  std::string requestTimeout = std::to_string(kRequestTimeoutMs);
  RaiseDescriptorLimit(static_cast<rlim_t>(workers + 256));
  const char* settings[] = {"listening_ports",
                            listening.c_str(),
                            "num_threads",
                            threads.c_str(),
                            "request_timeout_ms",
                            requestTimeout.c_str(),
                            "websocket_timeout_ms",
                            "30000",
                            "enable_websocket_ping_pong",
                            "yes",
                            "enable_keep_alive",
                            "yes",
                            nullptr};
  mg_callbacks callbacks{};
  callbacks.begin_request = &Impl::BeginRequest;
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  {
    SmallStacks small;
    impl_->context = mg_start(&callbacks, impl_.get(), settings);
  }
  if (impl_->context == nullptr) Fail("cannot listen on " + listening + " for the monitor");
  mg_server_port ports[4] = {};
  if (mg_get_server_ports(impl_->context, 4, ports) >= 1) {
    impl_->gate.port = static_cast<uint16_t>(ports[0].port);
  }
  impl_->gate.cookieName = "qlcan-monitor-" + std::to_string(impl_->gate.port);
  mg_set_request_handler(impl_->context, "/", &Impl::HandleRequest, nullptr);
  mg_set_websocket_handler(impl_->context, "/ws", &Impl::WsConnect, &Impl::WsReady, &Impl::WsData,
                           &Impl::WsClose, nullptr);
  impl_->scheduler = std::thread([this] { impl_->RunScheduler(); });
}

std::string Monitor::Url() const {
  std::string url = "http://" + impl_->host + ":" + std::to_string(impl_->gate.port) + "/";
  if (!impl_->gate.token.empty()) url += "?token=" + impl_->gate.token;
  return url;
}

void Monitor::Announce(std::ostream& err) const {
  std::string url = Url();
  err << "monitor on " << url << std::endl;
  std::string why;
  if (impl_->options.openBrowser && !platform::OpenInBrowser(url, &why)) {
    err << "qlcan: warning: the browser could not be started (" << why
        << "); open the address above" << std::endl;
  }
}

// Becomes readable when frames wait for TakeSends. The monitor keeps ownership and closes it in
// the destructor.
int Monitor::WakeFd() const {
  return impl_->wakeFd;
}

std::vector<Outgoing> Monitor::TakeSends() {
  uint64_t count = 0;
  ssize_t n = read(impl_->wakeFd, &count, sizeof count);
  (void)n;
  MutexLock guard(impl_->lock);
  std::vector<Outgoing> out(impl_->sends.begin(), impl_->sends.end());
  impl_->sends.clear();
  return out;
}

void Monitor::OnFrame(uint32_t bus, const CanFrame& frame, int64_t micros, bool tx) {
  MutexLock guard(impl_->lock);
  impl_->buses[bus].Add(frame, micros, tx);
  impl_->diagnostics[bus].Add(frame, micros);
  impl_->Post(bus);
}

void Monitor::OnSent(const Outgoing& sent, bool ok, int64_t micros) {
  MutexLock guard(impl_->lock);
  // A frame the adapter took is on the bus: the pages show it as sent.
  if (ok) {
    impl_->buses[sent.bus].Add(sent.frame, micros, true);
    impl_->diagnostics[sent.bus].Add(sent.frame, micros);
    impl_->Post(sent.bus);
  }
  auto once = impl_->onceSends.find(sent.tag);
  if (once != impl_->onceSends.end()) {
    auto page = impl_->pages.find(once->second);
    if (page != impl_->pages.end()) {
      std::string what = IdText(sent.frame) + "#" + DataText(sent.frame);
      impl_->Note(*page->second, ok ? "sent" : "error",
                  ok ? what + " sent" : what + " not sent: the adapter did not take it");
    }
    impl_->onceSends.erase(once);
    return;
  }
  for (Job& job : impl_->jobs) {
    if (job.tag != sent.tag) continue;
    ++(ok ? job.sent : job.failed);
    auto page = impl_->pages.find(job.page);
    if (page != impl_->pages.end()) impl_->Tell(*page->second);
  }
}

void Monitor::OnDropped(uint32_t bus, uint32_t total) {
  MutexLock guard(impl_->lock);
  impl_->buses[bus].SetDropped(total);
  impl_->Post(bus);
}

void Monitor::OnEnded(uint32_t bus, const std::string& why) {
  MutexLock guard(impl_->lock);
  impl_->buses[bus].SetEnded(why);
  for (Job& job : impl_->jobs) {
    if (job.bus == bus && job.ended.empty()) impl_->EndJob(job);
  }
  impl_->jobsChanged.notify_one();
  impl_->newsPosted[bus] = false;
  impl_->Post(bus);
}

}  // namespace qlcli::monitor
