// The one error type of the tracker and of its ROS side.
#pragma once

#include <string>
#include <string_view>

#include <imageops/error.h>
#include <orvale/error.h>
#include <orvale/result.h>

namespace image_tracker {

namespace kind {

// A failure of the image layer; shows as that error's own text.
struct ImageOpsError {
    static constexpr std::string_view name = "ImageOpsError";
    imageops::ImageOpsError::Kind kind;
    std::string text() const { return orvale::variant_kind_text(kind); }
    std::string description() const { return orvale::variant_kind_description(kind); }
    std::string debug_payload() const { return orvale::variant_kind_debug(kind); }
};

// A JSON reader's or writer's failure, kept as its description.
struct JsonError {
    static constexpr std::string_view name = "JsonError";
    std::string message;
    std::string text() const { return message; }
    std::string description() const { return message; }
    std::string debug_payload() const { return orvale::debug_quote(message); }
};

// Bytes from a ROS peer that break the protocol (a connection header, the master's reply, a
// message or reply body), kept as the text that says where.
struct WireError {
    static constexpr std::string_view name = "WireError";
    std::string message;
    std::string text() const { return message; }
    std::string description() const { return message; }
    std::string debug_payload() const { return orvale::debug_quote(message); }
};

// A receive without waiting that found the channel empty or closed.
struct TryRecvError {
    static constexpr std::string_view name = "TryRecvError";
    bool closed = true;
    std::string text() const {
        return closed ? "receiving on a closed channel" : "receiving on an empty channel";
    }
    std::string description() const { return text(); }
    std::string debug_payload() const { return closed ? "Disconnected" : "Empty"; }
};

// A receive with a time limit that timed out or found the channel closed.
struct RecvTimeoutError {
    static constexpr std::string_view name = "RecvTimeoutError";
    bool closed = false;
    std::string text() const {
        return closed ? "channel is empty and sending half is closed" : "timed out waiting on channel";
    }
    std::string description() const { return text(); }
    std::string debug_payload() const { return closed ? "Disconnected" : "Timeout"; }
};

struct DivideByZero {
    static constexpr std::string_view name = "DivideByZero";
};
// A frame whose size differs from the tracker's.
struct ImageSizeChanged {
    static constexpr std::string_view name = "ImageSizeChanged";
};
// A datagram that the socket took only in part.
struct IncompleteSend {
    static constexpr std::string_view name = "IncompleteSend";
};
// A camera name too long for the datagram's name field.
struct InputTooLong {
    static constexpr std::string_view name = "InputTooLong";
};
struct LongStringNotImplemented {
    static constexpr std::string_view name = "LongStringNotImplemented";
};
struct ExpectedObject {
    static constexpr std::string_view name = "ExpectedObject";
};
struct ExpectedNull {
    static constexpr std::string_view name = "ExpectedNull";
};
struct ExpectedBool {
    static constexpr std::string_view name = "ExpectedBool";
};

// A failure of the ROS client library or of a hand-off on a channel, as text.
struct RosClientError {
    static constexpr std::string_view name = "RosClientError";
    std::string message;
    std::string text() const { return "RosClientError: '" + message + "'"; }
    std::string description() const { return "RosClientError"; }
    std::string debug_payload() const { return orvale::debug_quote(message); }
};

}  // namespace kind

struct ImageTrackerErrorTag {};
using ImageTrackerError =
    orvale::BasicError<ImageTrackerErrorTag, orvale::Msg, kind::ImageOpsError, orvale::IoError,
                       kind::JsonError, kind::TryRecvError, kind::RecvTimeoutError, orvale::ParseIntError,
                       kind::DivideByZero, kind::ImageSizeChanged, kind::IncompleteSend, kind::InputTooLong,
                       kind::LongStringNotImplemented, kind::ExpectedObject, kind::ExpectedNull,
                       kind::ExpectedBool, kind::RosClientError, kind::WireError>;

template <class T>
using Result = orvale::Result<T, ImageTrackerError>;

// The image layer's error as this type's ImageOpsError kind, cause and call stack moved over.
inline ImageTrackerError from_imageops(imageops::ImageOpsError e) {
    return ImageTrackerError::wrap<kind::ImageOpsError>(std::move(e));
}

}  // namespace image_tracker
