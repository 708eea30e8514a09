// The monitor's server plumbing: civetweb serves the page's built-in files, the downloads and one
// WebSocket per page; each page has a writer thread, the periodic jobs a scheduler thread. What a
// page asks and is told is in monitor_requests.cpp; the locking rule in monitor_impl.h.
#include <arpa/inet.h>
#include <civetweb.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common.h"
#include "monitor_assets.h"
#include "monitor_impl.h"

namespace qlcli::monitor {

namespace {

// civetweb writes each response's Date header through gmtime(), whose result is one buffer of the
// process: two workers sending headers at once would write it together.
std::mutex DateHeaderLock;

}  // namespace

void Monitor::Impl::RunScheduler() {
  MutexLock guard(lock);
  while (!stopping) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Job& job : jobs) {
      if (job.due <= now) {
        if (buses[job.bus].Ended() || !Queue({job.bus, job.frame, job.tag})) ++job.failed;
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

void Monitor::Impl::RunWriter(Page* page) {
  auto period = std::chrono::microseconds(1000000 / kUpdatesPerSecond);
  Clock::time_point next = Clock::now();
  for (;;) {
    std::string text;
    {
      MutexLock guard(lock);
      while (!page->closed && !stopping) {
        if (page->wake.wait_until(lock, next) == std::cv_status::timeout) break;
      }
      if (page->closed || stopping) return;
      text = BuildUpdate(*page);
    }
    // Blocks while the page does not read; only this page waits for it.
    if (mg_websocket_write(page->conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size()) <= 0) {
      return;
    }
    next = std::max(next + period, Clock::now());
  }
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
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
            status, reason, body.size());
  mg_write(conn, body.data(), body.size());
  return status;
}

int Monitor::Impl::BeginRequest(mg_connection* conn) {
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
}

void Monitor::Impl::SendHeaders(mg_connection* conn, const char* type, std::size_t length,
                                bool setCookie, const char* fileName) {
  mg_response_header_start(conn, 200);
  mg_response_header_add(conn, "Content-Type", type, -1);
  mg_response_header_add(conn, "Content-Length", std::to_string(length).c_str(), -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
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
  std::lock_guard<std::mutex> date(DateHeaderLock);
  mg_response_header_send(conn);
}

int Monitor::Impl::HandleRequest(mg_connection* conn, void*) {
  Impl* self = Of(conn);
  const mg_request_info* info = mg_get_request_info(conn);
  std::string path = info->local_uri == nullptr ? "" : info->local_uri;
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
}

int Monitor::Impl::WsConnect(const mg_connection* conn, void*) {
  Impl* self = Of(conn);
  MutexLock guard(self->lock);
  return self->pages.size() >= kMaxPages || self->stopping ? 1 : 0;
}

void Monitor::Impl::WsReady(mg_connection* conn, void*) {
  Impl* self = Of(conn);
  MutexLock guard(self->lock);
  auto page = std::make_unique<Page>();
  page->number = self->nextPage++;
  page->conn = conn;
  Page* raw = page.get();
  mg_set_user_connection_data(conn, raw);
  self->pages[raw->number] = std::move(page);
  raw->writer = std::thread([self, raw] { self->RunWriter(raw); });
}

int Monitor::Impl::WsData(mg_connection* conn, int bits, char* data, size_t length, void*) {
  Impl* self = Of(conn);
  int opcode = bits & 0xF;
  if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
  if (opcode != MG_WEBSOCKET_OPCODE_TEXT) return 1;
  if (length > kMaxPageMessage) return 0;
  json message = json::parse(data, data + length, nullptr, false);
  MutexLock guard(self->lock);
  auto* page = static_cast<Page*>(mg_get_user_connection_data(conn));
  if (page == nullptr || page->closed) return 0;
  if (!message.is_object()) {
    self->Note(*page, "error", "the request is not a JSON object");
    return 1;
  }
  // Nothing may leave a callback of civetweb's (C) code.
  try {
    self->Handle(*page, message);
  } catch (const json::exception&) {
    self->Note(*page, "error", "malformed request");
  } catch (const std::exception& failure) {
    self->Note(*page, "error", failure.what());
  }
  return 1;
}

void Monitor::Impl::WsClose(const mg_connection* conn, void*) {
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
}

Monitor::Monitor(const MonitorOptions& options, const std::vector<MonitorBus>& buses)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  // No other thread yet; the lock is taken for the analysis' sake.
  MutexLock guard(impl_->lock);
  for (const MonitorBus& bus : buses) impl_->buses.emplace_back(bus.name, bus.serial);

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

void Monitor::Start() {
  std::string listening = impl_->gate.address + ":" + std::to_string(impl_->gate.port);
  // One worker thread per connection: the pages hold theirs, the rest serve files.
  std::string threads = std::to_string(kMaxPages + 8);
  const char* settings[] = {"listening_ports",
                            listening.c_str(),
                            "num_threads",
                            threads.c_str(),
                            "request_timeout_ms",
                            "10000",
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
  impl_->context = mg_start(&callbacks, impl_.get(), settings);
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

void Monitor::OnFrame(uint32_t bus, const CanFrame& frame, int64_t micros) {
  MutexLock guard(impl_->lock);
  impl_->buses[bus].Add(frame, micros);
}

void Monitor::OnSent(const Outgoing& sent, bool ok) {
  MutexLock guard(impl_->lock);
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
  }
}

void Monitor::OnDropped(uint32_t bus, uint32_t total) {
  MutexLock guard(impl_->lock);
  impl_->buses[bus].SetDropped(total);
}

void Monitor::OnEnded(uint32_t bus, const std::string& why) {
  MutexLock guard(impl_->lock);
  impl_->buses[bus].SetEnded(why);
}

}  // namespace qlcli::monitor
