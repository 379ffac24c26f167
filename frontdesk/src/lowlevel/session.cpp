#include "lowlevel/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "lowlevel/json_read.h"
#include "orvale/error.h"
#include "orvale/peer_log.h"

namespace frontdesk::detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

std::string hmac(const EVP_MD* md, std::string_view secret, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    // HMAC() wants a non-null key pointer even for an empty secret.
    static const unsigned char empty = 0;
    const void* key = secret.empty() ? static_cast<const void*>(&empty) : secret.data();
    HMAC(md, key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

const char* trim_chars = " \t";

std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(trim_chars);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(trim_chars);
    return s.substr(b, e - b + 1);
}

orvale::Unexpected<Error> refuse(std::string why) { return orvale::fail(Error::from_string(std::move(why))); }

// The JSON text of a decoded token part, or why it is not one.
orvale::Result<nlohmann::json, Error> decode_part(std::string_view part, const char* what,
                                                  std::initializer_list<std::string_view> unique) {
    auto bytes = base64url_decode(part);
    if (!bytes) return refuse(std::string(what) + ": invalid base64");
    if (auto bad = orvale::check_utf8(*bytes)) return refuse(std::string(what) + ": " + bad->text());
    auto json = parse_json(*bytes, unique);
    if (!json) return refuse(std::string(what) + ": " + json.error().to_text());
    if (!json->is_object())
        return refuse(std::string(what) + ": invalid type: " + describe_json_value(*json) +
                      ", expected a map");
    return std::move(*json);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = byte(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // The bits left over must be zero, so that every text decodes from one encoding only.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string make_session_token(const SessionKey& key, std::string_view secret) {
    std::string signed_part = base64url_encode(R"({"typ":"JWT","alg":"HS256"})") + "." +
                              base64url_encode(R"({"key":")" + key.to_string() + R"("})");
    std::string sig = hmac(EVP_sha256(), secret, signed_part);
    return signed_part + "." + base64url_encode(sig);
}

namespace {

// The three base64url parts of a compact token, and the text that the signature covers.
struct TokenParts {
    std::string_view header;
    std::string_view claims;
    std::string_view signed_part;
    std::string_view signature;
};

// Splits at the last "." into what is signed and the signature, and what is signed at its last
// "." into header and claims; a "." too many stays in the header part, which then fails to
// decode.
orvale::Result<TokenParts, Error> split_token(std::string_view token) {
    auto last = token.rfind('.');
    if (last == std::string_view::npos) return refuse(std::string("invalid token: no \".\""));
    TokenParts parts;
    parts.signed_part = token.substr(0, last);
    parts.signature = token.substr(last + 1);
    auto mid = parts.signed_part.rfind('.');
    if (mid == std::string_view::npos) return refuse(std::string("invalid token: one \".\" only"));
    parts.header = parts.signed_part.substr(0, mid);
    parts.claims = parts.signed_part.substr(mid + 1);
    return parts;
}

// The digest of the algorithm that the header names.
orvale::Result<const EVP_MD*, Error> algorithm_of(std::string_view header_part) {
    const nlohmann::json header = ORVALE_TRY(decode_part(header_part, "invalid header", {}));
    auto alg_it = header.find("alg");
    if (alg_it == header.end() || !alg_it->is_string()) return refuse("invalid header: missing field `alg`");
    const auto& alg = alg_it->get_ref<const std::string&>();
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    // These would need the secret to be an RSA public key, which a text secret never is.
    if (alg == "RS256" || alg == "RS384" || alg == "RS512") return refuse("invalid key for algorithm " + alg);
    return refuse("unsupported algorithm " + orvale::quote_peer_text(alg));
}

// Checks the signature under the algorithm that the header names.
orvale::Result<void, Error> verify_signature(const TokenParts& parts, std::string_view secret) {
    const EVP_MD* md = ORVALE_TRY(algorithm_of(parts.header));
    auto sig = base64url_decode(parts.signature);
    if (!sig) return refuse("invalid signature: invalid base64");
    std::string expected = hmac(md, secret, parts.signed_part);
    // Constant-time comparison, so that the time taken reveals nothing about the right bytes.
    if (sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
        return refuse("invalid signature");
    return {};
}

// The session key that the claims carry.
orvale::Result<SessionKey, Error> key_claim(const nlohmann::json& claims) {
    auto key_it = claims.find("key");
    if (key_it == claims.end()) return refuse("invalid claims: missing field `key`");
    if (!key_it->is_string())
        return refuse("invalid claims: invalid type: " + describe_json_value(*key_it) +
                      ", expected a UUID string");
    auto key = SessionKey::parse(key_it->get_ref<const std::string&>());
    if (!key)
        return refuse("invalid claims: invalid UUID " +
                      orvale::quote_peer_text(key_it->get_ref<const std::string&>()));
    return *key;
}

// A time claim in whole seconds; one past what 64 bits hold counts as the latest time.
std::optional<std::int64_t> whole_seconds(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (!value.is_number_unsigned()) return std::nullopt;
    const auto t = value.get<std::uint64_t>();
    return t <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(t) : INT64_MAX;
}

// The time claims, each only when present: issued or valid from a time after `now`, or expired
// before it, fail.
orvale::Result<void, Error> check_time_claims(const nlohmann::json& claims, std::int64_t now) {
    struct TimeClaim {
        const char* name;
        bool fails_when_later;  // true: a time later than now fails; false: earlier fails
    };
    for (TimeClaim c : {TimeClaim{"iat", true}, TimeClaim{"exp", false}, TimeClaim{"nbf", true}}) {
        auto it = claims.find(c.name);
        if (it == claims.end()) continue;
        const auto t = whole_seconds(*it);
        if (!t) return refuse(std::string("invalid claims: `") + c.name + "` is not a whole number");
        if (c.fails_when_later ? *t > now : *t < now)
            return refuse(
                std::string(c.name == std::string_view("exp") ? "token expired" : "token not yet valid") +
                " (" + c.name + ")");
    }
    return {};
}

}  // namespace

orvale::Result<SessionKey, Error> check_session_token(std::string_view token, std::string_view secret,
                                                      std::int64_t now) {
    const TokenParts parts = ORVALE_TRY(split_token(token));
    ORVALE_TRY(verify_signature(parts, secret));
    const nlohmann::json claims = ORVALE_TRY(decode_part(parts.claims, "invalid claims", {"key"}));
    const SessionKey key = ORVALE_TRY(key_claim(claims));
    ORVALE_TRY(check_time_claims(claims, now));
    return key;
}

std::optional<std::string> find_cookie(const std::vector<std::string_view>& cookie_lines,
                                       std::string_view name) {
    std::optional<std::string> found;
    for (auto line : cookie_lines) {
        // A line that is not UTF-8 makes the whole header count as missing.
        if (orvale::check_utf8(line)) return std::nullopt;
    }
    for (auto line : cookie_lines) {
        std::size_t start = 0;
        while (start <= line.size()) {
            auto end = line.find(';', start);
            if (end == std::string_view::npos) end = line.size();
            auto piece = line.substr(start, end - start);
            auto eq = piece.find('=');
            if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == name)
                found = std::string(trim(piece.substr(eq + 1)));
            start = end + 1;
        }
    }
    return found;
}

std::string redact_token(std::string_view token) {
    auto last = token.rfind('.');
    if (last == std::string_view::npos) return "<redacted>";
    return std::string(token.substr(0, last)) + ".<signature redacted>";
}

}  // namespace frontdesk::detail
