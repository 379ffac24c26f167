/*
 * Turns the JSON arguments a page sends into a checked acknowledgement value, or into an error
 * whose text names what was wrong. Decoding first finds the four members, in array or object form,
 * then checks them in the order ck, fno, ts, name and stops at the first bad one. The date-time
 * text is read left to right: a fixed-width date and time, then an optional fraction, then the
 * offset, with one shared position that each later step moves forward. Nothing here keeps state
 * between calls.
 */
#include "http_video_streaming/acknowledgement.h"

#include <charconv>
#include <cstdint>
#include <ctime>

namespace http_video_streaming {

using orvale::fail;
using orvale::JsonReadError;
using orvale::Result;

namespace {

// Reads exactly `n` decimal digits, so signs and spaces fail; "07" gives 0, then 0 * 10 + 7 = 7.
// After false, `out` may be unset or hold a partial number, so callers may read it only after
// true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

Result<std::uint64_t, JsonReadError> read_u64(const nlohmann::json& v, const char* field) {
    if (!v.is_number_unsigned()) {
        // The JSON library stores a non-negative integer as signed when it was built from a signed
        // C++ value, so that form is accepted too. Negative numbers and floating-point ones, 1.0
        // included, are refused.
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
        return fail(JsonReadError{std::string("invalid value for field `") + field + "`: expected u64"});
    }
    return v.get<std::uint64_t>();
}

// "YYYY-MM-DDTHH:MM:SS" at the start of a text of at least 20 bytes, as a valid calendar date
// and time of day (a leap second allowed).
std::optional<std::tm> date_and_time(std::string_view s) {
    int year, mon, day, hour, min, sec;
    // The size test must stay ahead of the indexing: it covers every fixed position up to s[16].
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    if (mon < 1 || mon > 12 || day < 1 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month was range-checked above, which keeps this index within the table. February has 29
    // there, so the leap test decides that day: 2000-02-29 passes, 1900-02-29 does not.
    if (day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return tm;
}

// An optional ".<digits>" at `pos`, moved past it: the nanoseconds (digits after the ninth do
// not count). None when the dot has no digit after it.
std::optional<std::uint32_t> fraction_nanos(std::string_view s, std::size_t& pos) {
    std::uint32_t nanos = 0;
    if (pos >= s.size() || s[pos] != '.') return nanos;
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Stopping at nine digits keeps the value at most 999999999, which fits 32 bits; further
        // digits are still consumed so that the offset is found after them.
        if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
        ++n;
        ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" gives 25 with n = 2, and seven
    // multiplications make it 250000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    return nanos;
}

// "Z" or "+HH:MM" / "-HH:MM" at `pos`, moved past it: the offset from UTC in seconds.
std::optional<std::int64_t> utc_offset_seconds(std::string_view s, std::size_t& pos) {
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
        return 0;
    }
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
        return std::nullopt;
    const std::int64_t offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
    return offset;
}

}  // namespace

std::optional<grabline::DateTime> parse_rfc3339(std::string_view s) {
    std::optional<std::tm> tm = date_and_time(s);
    if (!tm) return std::nullopt;
    // The date and time fill bytes 0 to 18, so the fraction or offset starts at 19.
    std::size_t pos = 19;
    std::optional<std::uint32_t> nanos = fraction_nanos(s, pos);
    if (!nanos) return std::nullopt;
    std::optional<std::int64_t> offset = utc_offset_seconds(s, pos);
    // Text left over after the offset makes the whole value malformed.
    if (!offset || pos != s.size()) return std::nullopt;
    grabline::DateTime t;
    // timegm reads the fields as UTC whatever the local time zone, and carries a second of 60 into
    // the next minute. The offset is subtracted because local time is ahead of UTC when it is
    // positive: 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
    t.unix_seconds = static_cast<std::int64_t>(timegm(&*tm)) - *offset;
    t.nanoseconds = *nanos;
    return t;
}

namespace {

// The four members of the callback, from the array [ck, fno, ts, name] or the object with those
// keys ("name" may be left out of the object).
struct InnerFields {
    // These point into the caller's JSON value and must not outlive it. Once located, only `name`
    // may still be null.
    const nlohmann::json *ck = nullptr, *fno = nullptr, *ts = nullptr, *name = nullptr;
};

Result<InnerFields, JsonReadError> locate_fields(const nlohmann::json& args) {
    InnerFields f;
    if (args.is_array()) {
        if (args.size() != 4)
            return fail(
                JsonReadError{"invalid length, expected struct FirehoseCallbackInner with 4 elements"});
        f.ck = &args[0];
        f.fno = &args[1];
        f.ts = &args[2];
        f.name = &args[3];
        return f;
    }
    if (!args.is_object()) return fail(JsonReadError{"invalid type, expected struct FirehoseCallbackInner"});
    auto find = [&](const char* k) -> const nlohmann::json* {
        auto it = args.find(k);
        return it == args.end() ? nullptr : &*it;
    };
    f.ck = find("ck");
    f.fno = find("fno");
    f.ts = find("ts");
    f.name = find("name");
    if (!f.ck) return fail(JsonReadError{"missing field `ck`"});
    if (!f.fno) return fail(JsonReadError{"missing field `fno`"});
    if (!f.ts) return fail(JsonReadError{"missing field `ts`"});
    return f;
}

}  // namespace

Result<FirehoseCallbackInner, JsonReadError> decode_firehose_callback_inner(const nlohmann::json& args) {
    InnerFields f = ORVALE_TRY(locate_fields(args));
    FirehoseCallbackInner inner;
    inner.ck = ORVALE_TRY(read_u64(*f.ck, "ck"));
    inner.fno = ORVALE_TRY(read_u64(*f.fno, "fno"));
    if (!f.ts->is_string())
        return fail(JsonReadError{"invalid value for field `ts`: expected a date-time text"});
    auto t = parse_rfc3339(f.ts->get_ref<const std::string&>());
    if (!t) return fail(JsonReadError{"invalid value for field `ts`: not an RFC 3339 date-time"});
    inner.ts = *t;
    // A missing name and a JSON null both leave the optional empty, whereas an empty string is
    // kept as a name.
    if (f.name && !f.name->is_null()) {
        if (!f.name->is_string())
            return fail(JsonReadError{"invalid value for field `name`: expected a string"});
        // The limit counts bytes, not characters, and is tested before the text is copied.
        if (f.name->get_ref<const std::string&>().size() > kMaxFrameNameBytes)
            return fail(JsonReadError{"invalid value for field `name`: longer than " +
                                      std::to_string(kMaxFrameNameBytes) + " bytes"});
        inner.name = f.name->get<std::string>();
    }
    return inner;
}

}  // namespace http_video_streaming
