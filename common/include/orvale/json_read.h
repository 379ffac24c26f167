// Reading JSON that comes from outside the program. The JSON library alone would accept some
// texts that must be refused (it stops at a NUL byte and ignores what follows, it skips a
// leading byte-order mark) and builds values of any depth, which later recursive copies, prints
// and conversions walk on the thread's stack. These readers refuse all of that first.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvale/error.h"
#include "orvale/result.h"

namespace orvale {

// The deepest nesting of arrays and objects that a JSON text from outside may have.
inline constexpr std::size_t kJsonDepthLimit = 64;

// The byte offset of the opening bracket at which `text` first nests arrays and objects deeper
// than `max_depth` (brackets inside strings do not count); none when it never does. It reads the
// text once, front to back, keeping only a count, so no text can make it recurse or allocate.
std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t max_depth = kJsonDepthLimit);

// What makes `text` unfit to be given to the JSON library at all: a NUL byte, a leading
// byte-order mark, or arrays and objects nested deeper than `max_depth`. The text names line
// and column (from 1, counted in bytes) in the library's own way: "parse error at line L,
// column C: ...". None when the text may be parsed (it may still be malformed).
std::optional<std::string> json_text_problem(std::string_view text, std::size_t max_depth = kJsonDepthLimit);

// A refused JSON text: a Msg whose text says why.
struct JsonTextErrorTag {};
using JsonTextError = BasicError<JsonTextErrorTag, Msg>;

// Parses exactly one JSON value, optionally surrounded by whitespace. Fails with the library's
// description of the error (kind, line and column), in which the token it quotes is cut as a
// value from a peer (peer_text), or the text of json_text_problem.
Result<nlohmann::json, JsonTextError> read_json(std::string_view text,
                                                std::size_t max_depth = kJsonDepthLimit);

// As read_json; also fails with "duplicate field `<name>`" when the top-level object names one
// of `unique` twice (the library would silently keep the last one).
Result<nlohmann::json, JsonTextError> read_json_unique(std::string_view text,
                                                       std::initializer_list<std::string_view> unique,
                                                       std::size_t max_depth = kJsonDepthLimit);

// How a refusal names a value: "integer `5`", "string \"x\"", "null", "map", ...; a string in its
// printed form, cut as a value from a peer (quote_peer_text).
std::string describe_json_value(const nlohmann::json& v);

}  // namespace orvale
