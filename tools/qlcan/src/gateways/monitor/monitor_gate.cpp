/*
 * Judges a request by its header texts alone, with no state kept between calls. Check tests the
 * Host first, then the Origin, then the token, and the first test that fails decides the verdict.
 * VerdictText words a refusal, and NewToken makes a value fit for the Gate's token.
 */
#include "monitor_gate.h"

#include <arpa/inet.h>

#include <cstdio>
#include <random>

namespace qlcli::monitor {
namespace {

bool IsIpv4Literal(std::string_view text) {
  in_addr address{};
  return inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

// Compares in time independent of where the texts differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool HostIsOurs(const Gate& gate, std::string_view host) {
  // Splits at the last colon. A host without a port is refused, and so is a bracketed IPv6
  // literal.
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(']') != std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon);
  if (host.substr(colon + 1) != std::to_string(gate.port)) return false;
  if (name == gate.address) return true;
  if (IsLoopback(gate.address)) return name == "localhost" || name == "127.0.0.1";
  // Listening on every address: any address of the machine, written as a number; a name could
  // be anyone's.
  return gate.address == "0.0.0.0" && IsIpv4Literal(name);
}

}  // namespace

Verdict Check(const Gate& gate, std::string_view host, std::optional<std::string_view> origin,
              std::string_view queryToken, std::string_view cookieToken) {
  if (!HostIsOurs(gate, host)) return Verdict::kForeignHost;
  // The host has passed by now, so the origin must be exactly that host, port included, over plain
  // http.
  if (origin && *origin != "http://" + std::string(host)) return Verdict::kForeignOrigin;
  if (gate.token.empty()) return Verdict::kAllow;
  // The cookie is tried first, so a request whose cookie already matches does not get it set
  // again.
  if (SameSecret(cookieToken, gate.token)) return Verdict::kAllow;
  if (SameSecret(queryToken, gate.token)) return Verdict::kAllowSetCookie;
  return Verdict::kNoToken;
}

const char* VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kForeignHost:
      return "the Host header does not name this server";
    case Verdict::kForeignOrigin:
      return "the request comes from another site";
    case Verdict::kNoToken:
      return "open the address with the token that qlcan printed at its start";
    default:
      return "";
  }
}

bool IsLoopback(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  return (ntohl(parsed.s_addr) >> 24) == 127;
}

std::string NewToken() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    // Eight digits and the terminator.
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    token += part;
  }
  return token;
}

}  // namespace qlcli::monitor
