// Session tokens (HS256 JSON Web Tokens carrying the session key) and the Cookie header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontdesk/error.h"
#include "frontdesk/types.h"
#include "orvale/result.h"

namespace frontdesk::detail {

std::string base64url_encode(std::string_view bytes);
// Unpadded base64url; none on a character outside the alphabet or an impossible length.
std::optional<std::string> base64url_decode(std::string_view text);

// The compact token {"typ":"JWT","alg":"HS256"}.{"key":"<uuid>"}.<HMAC-SHA-256>.
std::string make_session_token(const SessionKey& key, std::string_view secret);

// Checks a token against the secret at the time `now` (seconds since 1970 UTC); the key or
// the reason for refusing it.
orvale::Result<SessionKey, Error> check_session_token(std::string_view token, std::string_view secret,
                                                      std::int64_t now);

// The value of cookie `name` over every Cookie header line (a later value replaces an earlier
// one); none when absent or when a line is not UTF-8.
std::optional<std::string> find_cookie(const std::vector<std::string_view>& cookie_lines,
                                       std::string_view name);

// The token with its signature part hidden, for log records.
std::string redact_token(std::string_view token);

}  // namespace frontdesk::detail
