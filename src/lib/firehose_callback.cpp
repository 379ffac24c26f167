/*
 * Decodes the JSON arguments of a firehose callback into a struct, stopping at the first bad field
 * with an error that says what was wrong. The arguments may be an array of four values or an
 * object with named fields; both are reduced to the same four pointers, and the checks after that
 * are shared. The timestamp goes through a strict RFC 3339 parser that yields UTC seconds and
 * nanoseconds.
 */
#include "orvale/firehose_callback.h"

#include <charconv>
#include <cstdint>
#include <ctime>

namespace orvale {

namespace {

// Reads exactly n digits at pos, checking the bounds itself; on failure out may hold a partial
// number.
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
        // A json value built from a signed integer is not stored as unsigned even when it is
        // positive, so it is accepted here. Negative numbers and floats such as 3.0 are refused.
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
        return fail(JsonReadError{std::string("invalid value for field `") + field + "`: expected u64"});
    }
    return v.get<std::uint64_t>();
}

}  // namespace

std::optional<grabline::DateTime> parse_rfc3339(std::string_view s) {
    int year, mon, day, hour, min, sec;
    // The length test must precede the direct indexing: 19 characters of date and time plus at
    // least one for the zone.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    // Second 60 is let through for leap seconds; timegm carries 23:59:60 over to 00:00:00 of the
    // next day.
    if (mon < 1 || mon > 12 || day < 1 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The table allows 29 days in February, so a common year is refused separately: 2000 is a leap
    // year, 1900 is not.
    if (day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap)) return std::nullopt;
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are dropped, not rounded.
            if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
        // times, giving 250000000.
        for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om))
            return std::nullopt;
        offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    grabline::DateTime t;
    // timegm takes the fields as UTC whatever the local zone is. The offset is subtracted because
    // local time is UTC plus offset: 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
    t.unix_seconds = static_cast<std::int64_t>(timegm(&tm)) - offset;
    t.nanoseconds = nanos;
    return t;
}

Result<http_video_streaming::FirehoseCallbackInner, JsonReadError> decode_firehose_callback_inner(
    const nlohmann::json& args) {
    const nlohmann::json *ck, *fno, *ts, *name = nullptr;
    if (args.is_array()) {
        // By position all four values are required, though the last may be null; an object may
        // leave out "name", and its unknown keys are ignored.
        if (args.size() != 4)
            return fail(
                JsonReadError{"invalid length, expected struct FirehoseCallbackInner with 4 elements"});
        ck = &args[0];
        fno = &args[1];
        ts = &args[2];
        name = &args[3];
    } else if (args.is_object()) {
        auto find = [&](const char* k) -> const nlohmann::json* {
            auto it = args.find(k);
            return it == args.end() ? nullptr : &*it;
        };
        ck = find("ck");
        fno = find("fno");
        ts = find("ts");
        name = find("name");
        if (!ck) return fail(JsonReadError{"missing field `ck`"});
        if (!fno) return fail(JsonReadError{"missing field `fno`"});
        if (!ts) return fail(JsonReadError{"missing field `ts`"});
    } else {
        return fail(JsonReadError{"invalid type, expected struct FirehoseCallbackInner"});
    }
    http_video_streaming::FirehoseCallbackInner inner;
    auto ck_v = read_u64(*ck, "ck");
    if (!ck_v) return fail(std::move(ck_v).error());
    auto fno_v = read_u64(*fno, "fno");
    if (!fno_v) return fail(std::move(fno_v).error());
    inner.ck = *ck_v;
    inner.fno = *fno_v;
    if (!ts->is_string())
        return fail(JsonReadError{"invalid value for field `ts`: expected a date-time text"});
    auto t = parse_rfc3339(ts->get_ref<const std::string&>());
    if (!t) return fail(JsonReadError{"invalid value for field `ts`: not an RFC 3339 date-time"});
    inner.ts = *t;
    // An absent name and a null one are treated alike: inner.name keeps its initial value.
    if (name && !name->is_null()) {
        if (!name->is_string())
            return fail(JsonReadError{"invalid value for field `name`: expected a string"});
        inner.name = name->get<std::string>();
    }
    return inner;
}

}  // namespace orvale
