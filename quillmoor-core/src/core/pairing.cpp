/*
 * Runs the pairing handshake through which an origin gets its token. request_pairing stores a
 * pending entry and returns a code, a request id and a poll secret; decide_pairing settles the
 * entry by id and, on approval, commits the hash of a new token to the store; pairing_result gives
 * the decision to whoever holds the poll secret. They share in.pairings, which they touch only
 * inside with_state, and they call bump after with_state has returned.
 */
#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "core/state.h"
#include "quillmoor/core/security.h"

namespace quillmoor {
namespace {

constexpr auto kRateWindow = std::chrono::seconds(60);
constexpr std::size_t kMaxRequestsInWindow = 16;
constexpr std::size_t kMaxRequestsPerOrigin = 3;

// The first 8 hex digits give a 32-bit value, and its remainder by 1,000,000 is padded to six
// digits: "0000002a..." is 42 and becomes "000042". A shorter or non-hex secret is not expected
// here, as std::stoul throws when it finds no digits.
std::string six_digit_code(const std::string& secret) {
  const auto value = static_cast<std::uint32_t>(std::stoul(secret.substr(0, 8), nullptr, 16));
  char out[8];
  std::snprintf(out, sizeof out, "%06u", static_cast<unsigned>(value % 1'000'000u));
  return out;
}

}  // namespace

// This only answers. The caller appends the entry once the request is really accepted, so refused
// requests do not use up the limit.
bool pairing_log_admits(PairingLog& log, MonoTime now, std::string_view origin) {
  while (!log.empty() && now - log.front().first > kRateWindow) log.pop_front();
  if (log.size() >= kMaxRequestsInWindow) return false;
  const auto from_origin =
      std::count_if(log.begin(), log.end(), [&](const auto& entry) { return entry.second == origin; });
  return static_cast<std::size_t>(from_origin) < kMaxRequestsPerOrigin;
}

Result<nlohmann::json> Core::request_pairing(const std::string& origin) const {
  if (!security::origin_allowed(origin, config().dev)) return fail(Error::access_denied());
  nlohmann::json answer;
  auto accepted = with_state([&](Inner& in) -> Status {
    const MonoTime now = clock().now();
    std::erase_if(in.pairings, [&](const auto& entry) { return entry.second.expires <= now; });
    if (!pairing_log_admits(in.pairing_log, now, origin)) return fail(Error::busy());
    // The state is not looked at: a pairing that was decided but not yet collected also holds its
    // origin back, until it is collected or expires.
    for (const auto& [id, pairing] : in.pairings)
      if (pairing.origin == origin) return fail(Error::busy());

    std::string request_id = security::secret();
    std::string poll_secret = security::secret();
    const std::string code = six_digit_code(security::secret());
    const auto ttl = config().pairing_ttl;
    const auto wall_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock().wall().time_since_epoch()).count();
    // Expiry is tested against now + ttl; this is the same moment in wall-clock seconds, for the
    // answer and the snapshot.
    const auto expires_at = static_cast<std::uint64_t>(wall_seconds) + static_cast<std::uint64_t>(ttl.count());

    // Only the hash of the poll secret is kept; the plain secret leaves in the answer.
    in.pairings.insert_or_assign(request_id, Pairing{origin, code, security::hash(poll_secret), std::nullopt,
                                                     now + ttl, Pairing::State::pending, expires_at});
    in.pairing_log.emplace_back(now, origin);
    answer = {{"code", code}, {"expiresAt", expires_at}, {"pollSecret", poll_secret}, {"requestId", request_id}};
    return {};
  });
  if (!accepted) return std::unexpected(accepted.error());
  bump();
  return answer;
}

Result<nlohmann::json> Core::pairing_result(std::string_view origin, const std::string& request_id,
                                            std::string_view poll_secret) const {
  bool handed_out = false;
  auto answer = with_state([&](Inner& in) -> Result<nlohmann::json> {
    auto it = in.pairings.find(request_id);
    if (it == in.pairings.end() || it->second.origin != origin || poll_secret.size() != 64 ||
        !security::same_hash(security::hash(poll_secret), it->second.poll_hash))
      return fail(Error::access_denied());
    // Checked before the state, so a decision not collected in time is reported as expired.
    if (it->second.expires <= clock().now()) {
      in.pairings.erase(it);
      return nlohmann::json{{"state", "expired"}};
    }
    if (it->second.state == Pairing::State::pending) return nlohmann::json{{"state", "pending"}};
    nlohmann::json decided = it->second.token ? nlohmann::json{{"state", "approved"}, {"token", *it->second.token}}
                                              : nlohmann::json{{"state", "denied"}};
    // Erasing makes the token collectable once and lets the origin ask again.
    in.pairings.erase(it);
    handed_out = true;
    return decided;
  });
  if (handed_out) bump();
  return answer;
}

Status Core::decide_pairing(const std::string& request_id, bool approve) const {
  auto decided = with_state([&](Inner& in) -> Status {
    auto it = in.pairings.find(request_id);
    if (it == in.pairings.end() || it->second.expires <= clock().now() ||
        it->second.state != Pairing::State::pending)
      return fail(Error::access_denied());
    Pairing& pairing = it->second;
    if (!approve) {
      pairing.state = Pairing::State::denied;
      return {};
    }
    std::string token = security::secret();
    // Changes go into a copy. If the commit fails, the pairing is still pending and can be decided
    // again.
    Store next = in.store;
    Client client;
    // A known origin keeps its picks and active grant when it pairs again; only the token hash is
    // replaced.
    if (auto previous = next.clients.find(pairing.origin); previous != next.clients.end()) client = previous->second;
    client.token_hash = security::hash(token);
    next.clients.insert_or_assign(pairing.origin, std::move(client));
    if (auto saved = commit_store(in, std::move(next)); !saved) return saved;
    pairing.state = Pairing::State::approved;
    pairing.token = std::move(token);
    return {};
  });
  if (decided) bump();
  return decided;
}

}  // namespace quillmoor
