// Who may use the monitor: every request carries the run's token (in the query on the first
// load, in a cookie after it), names the server itself in Host (a page of another site that had
// its name resolved to this address is refused), and, when a browser sends an Origin, comes
// from the monitor's own page. Pure code over the request's header texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlcli::monitor {

struct Gate {
  std::string token;       // empty: no token needed (loopback only)
  std::string cookieName;  // the cookie that carries the token
  std::string address;     // the numeric IPv4 address listened on ("0.0.0.0": every address)
  uint16_t port = 0;
};

enum class Verdict {
  kAllow,
  kAllowSetCookie,  // the token came in the query: the answer sets the cookie
  kForeignHost,
  kForeignOrigin,
  kNoToken,
};

// `origin` is absent when the request has no Origin header.
Verdict Check(const Gate& gate, std::string_view host, std::optional<std::string_view> origin,
              std::string_view queryToken, std::string_view cookieToken);

// Why a request was refused, for the 403 answer.
const char* VerdictText(Verdict verdict);

// Whether `address` (numeric IPv4) is a loopback address, 127.0.0.0/8.
bool IsLoopback(const std::string& address);

// 32 hex digits from the system's random source.
std::string NewToken();

}  // namespace qlcli::monitor
