// Messages handled as their raw serialised bodies, with the wire identity (type, md5 sum and
// definition) fixed by hand. roscpp then only frames and routes the bytes; the body is decoded by
// our own code, so a body of the wrong length is refused with our text instead of an exception
// inside the client library.
//
// roscpp compares md5 sums only on the publishing side, so a subscriber hears any publisher that
// does not check ours. Before a subscribed body is read, the publisher's connection header is
// compared with the identity here; a body from a publisher of another type or md5 sum is then
// left unread and the message only carries who sent it.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <ros/message_traits.h>
#include <ros/serialization.h>
#include <ros/service_traits.h>

namespace image_tracker::ros_side {

// What a publisher announced in its connection header when that differs from the subscription's
// type or md5 sum.
struct ForeignPublisher {
    std::string callerid;
    std::string type;
    std::string md5sum;
};

// The publisher's announced type and md5 sum when either differs, exactly, from the expected
// ones; none when both match. A wildcard md5 sum ("*") is a difference: the subscription accepts
// only publishers of its own definition.
std::optional<ForeignPublisher> foreign_publisher(const std::map<std::string, std::string>& header,
                                                  const char* type, const char* md5sum);

template <class Identity>
struct RawBody {
    std::vector<std::uint8_t> bytes;
    // Set before the body is read when the publisher announced another type or md5 sum; `bytes`
    // then stays empty.
    std::optional<ForeignPublisher> foreign;
};

// The trigger device's clock model: two float64 fields.
struct ClockModelIdentity {
    static constexpr const char* datatype = "tamsel/TriggerClockModel";
    static constexpr const char* md5sum = "763a3ddaaefa621023f3c0dc22e276c9";
    static const char* definition_text() {
        return "float64 gain        # T = gain*C + offset\n"
               "float64 offset      # T: time in seconds, C: count on tamsel hardware\n";
    }
};

// std_msgs/UInt64, the camera's frame offset.
struct FrameOffsetIdentity {
    static constexpr const char* datatype = "std_msgs/UInt64";
    static constexpr const char* md5sum = "1b2a79973e8bf53d7b53acb71299cb57";
    static const char* definition_text() { return "uint64 data\n"; }
};

// sensor_msgs/Image, published on the camera's image topic; the definition is the standard one.
struct ImageIdentity {
    static constexpr const char* datatype = "sensor_msgs/Image";
    static constexpr const char* md5sum = "060021388200f6f0f447d0fcd9c64743";
    static const char* definition_text();
};

// The request of the service sensor_msgs/SetCameraInfo.
struct SetCameraInfoRequestIdentity {
    static constexpr const char* datatype = "sensor_msgs/SetCameraInfoRequest";
    static constexpr const char* service_datatype = "sensor_msgs/SetCameraInfo";
    static constexpr const char* md5sum = "bef1df590ed75ed1f393692395e15482";
    static const char* definition_text();
};

// Its reply: success (uint8) and status_message (string).
struct SetCameraInfoResponseIdentity {
    static constexpr const char* datatype = "sensor_msgs/SetCameraInfoResponse";
    static constexpr const char* service_datatype = "sensor_msgs/SetCameraInfo";
    static constexpr const char* md5sum = "bef1df590ed75ed1f393692395e15482";
    static const char* definition_text();
};

using RawClockModel = RawBody<ClockModelIdentity>;
using RawFrameOffset = RawBody<FrameOffsetIdentity>;
using RawImage = RawBody<ImageIdentity>;
using RawSetCameraInfoRequest = RawBody<SetCameraInfoRequestIdentity>;
using RawSetCameraInfoResponse = RawBody<SetCameraInfoResponseIdentity>;

// The md5 sum that roscpp asks of a raw body, the same for its message and its service traits.
template <class I>
struct RawMd5Sum {
    static const char* value() { return I::md5sum; }
    static const char* value(const RawBody<I>&) { return value(); }
};

}  // namespace image_tracker::ros_side

namespace ros {
namespace message_traits {

template <class I>
struct MD5Sum<image_tracker::ros_side::RawBody<I>> : image_tracker::ros_side::RawMd5Sum<I> {};
template <class I>
struct DataType<image_tracker::ros_side::RawBody<I>> {
    static const char* value() { return I::datatype; }
    static const char* value(const image_tracker::ros_side::RawBody<I>&) { return value(); }
};
template <class I>
struct Definition<image_tracker::ros_side::RawBody<I>> {
    static const char* value() { return I::definition_text(); }
    static const char* value(const image_tracker::ros_side::RawBody<I>&) { return value(); }
};

}  // namespace message_traits

namespace service_traits {

template <class I>
struct MD5Sum<image_tracker::ros_side::RawBody<I>> : image_tracker::ros_side::RawMd5Sum<I> {};
template <class I>
struct DataType<image_tracker::ros_side::RawBody<I>> {
    static const char* value() { return I::service_datatype; }
    static const char* value(const image_tracker::ros_side::RawBody<I>&) { return value(); }
};

}  // namespace service_traits

namespace serialization {

// The whole body, as it came off (or goes onto) the wire; the length prefix is roscpp's.
template <class I>
struct Serializer<image_tracker::ros_side::RawBody<I>> {
    template <typename Stream>
    static void write(Stream& stream, const image_tracker::ros_side::RawBody<I>& m) {
        if (m.bytes.empty()) return;
        std::memcpy(stream.advance(static_cast<std::uint32_t>(m.bytes.size())), m.bytes.data(),
                    m.bytes.size());
    }
    template <typename Stream>
    static void read(Stream& stream, image_tracker::ros_side::RawBody<I>& m) {
        if (m.foreign) return;
        const std::uint32_t n = stream.getLength();
        const std::uint8_t* p = stream.advance(n);
        m.bytes.assign(p, p + n);
    }
    static std::uint32_t serializedLength(const image_tracker::ros_side::RawBody<I>& m) {
        return static_cast<std::uint32_t>(m.bytes.size());
    }
};

// roscpp calls this for a subscribed message after making it and before reading its body, with
// the connection header of the publisher that sent it.
template <class I>
struct PreDeserialize<image_tracker::ros_side::RawBody<I>> {
    static void notify(const PreDeserializeParams<image_tracker::ros_side::RawBody<I>>& params) {
        if (!params.message) return;
        static const std::map<std::string, std::string> none;
        params.message->foreign = image_tracker::ros_side::foreign_publisher(
            params.connection_header ? *params.connection_header : none, I::datatype, I::md5sum);
    }
};

}  // namespace serialization
}  // namespace ros
