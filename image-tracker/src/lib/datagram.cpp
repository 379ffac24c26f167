/*
 * Serialises one frame's detections as a 58-byte header followed by 58 bytes per point, appended
 * field by field without padding. The order and types of the put calls are therefore the wire
 * format, and changing either moves the fields behind. A failed build can leave a partial buffer,
 * so the result must be checked before the bytes are used.
 */
#include "lib/datagram.h"

#include <bit>
#include <cstring>
#include <limits>

namespace image_tracker {
namespace {

static_assert(std::endian::native == std::endian::little, "the datagram is written in the host's byte order");

// T alone decides how many bytes are appended, hence the casts at the calls.
template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

bool datagram_supports_bins(std::optional<std::uint8_t> bins) { return !bins || *bins == 1 || *bins == 2; }

Result<void> build_datagram(std::vector<std::uint8_t>& out, std::string_view cam_name, double timestamp,
                            std::uint64_t frame_number, std::span<const Detection> points,
                            std::optional<std::uint8_t> bins) {
    out.clear();
    if (cam_name.size() > kDatagramMaxNameLen) return orvale::fail(ImageTrackerError(kind::InputTooLong{}));
    put(out, static_cast<std::uint8_t>(cam_name.size()));
    out.insert(out.end(), cam_name.begin(), cam_name.end());
    // Counts the length byte too: a 5-byte name gets 24 zeros, so later fields keep their offsets.
    out.resize(1 + kDatagramMaxNameLen, 0);
    put(out, std::uint64_t{0});
    put(out, timestamp);
    // Keeps the low 32 bits: 4294967297 goes out as 1.
    put(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(frame_number)));
    put(out, static_cast<std::int32_t>(points.size()));
    put(out, std::int32_t{0});

    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Detection& p : points) {
        // Coordinates go out in unbinned sensor pixels; the area, a sum over pixels, grows with
        // the square of the factor.
        double scale = 1.0;
        if (bins && *bins == 2) {
            scale = 2.0;
        } else if (!datagram_supports_bins(bins)) {
            return orvale::fail(ImageTrackerError::from_str("not yet implemented"));
        }
        put(out, p.x * scale);
        put(out, p.y * scale);
        put(out, p.area * scale * scale);
        // NaN fills in for an absent pair, keeping the point's length fixed; the flag byte below
        // tells the cases apart.
        put(out, p.slope_eccentricity ? p.slope_eccentricity->first : nan);
        put(out, p.slope_eccentricity ? p.slope_eccentricity->second : nan);
        put(out, static_cast<std::uint8_t>(p.slope_eccentricity ? 1 : 0));
        put(out, p.raw_value);
        put(out, static_cast<double>(p.mean_at_peak));
        put(out, static_cast<double>(p.meansq_at_peak));
    }
    return {};
}

}  // namespace image_tracker
