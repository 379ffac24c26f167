#include "synthetic_data/frames.h"

#include <cstddef>

namespace synthetic_data {

grabline::Frame synthetic_mono8_frame(std::uint32_t width, std::uint32_t height, std::uint64_t frame_number) {
    grabline::Frame f;
    f.frame_number = frame_number;
    f.roi = grabline::FrameROI{0, 0, width, height};
    f.stride = width;
    f.pixel_format = grabline::PixelFormat::mono8();
    f.host_timestamp = grabline::DateTime::now_local();
    // Storage that released frames handed back, as a camera's frames take it: frames made here
    // and released hand theirs back too, so storage taken fresh each time would only pile up.
    f.image_data =
        grabline::ImageBufferPool::process_default().take(static_cast<std::size_t>(width) * height);
    f.image_data.resize(static_cast<std::size_t>(width) * height);
    const std::uint32_t shift = static_cast<std::uint32_t>(frame_number * 3);
    // A bright spot that moves over a background of gentle stripes, with a little fixed noise.
    const double cx = (frame_number * 7) % (width ? width : 1), cy = height / 2.0;
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = f.image_data.data() + static_cast<std::size_t>(y) * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            int v = 60 + static_cast<int>(((x + shift) / 16 + y / 32) % 8) * 12 +
                    static_cast<int>((noise >> 16) & 7);
            const double dx = x - cx, dy = y - cy;
            if (dx * dx + dy * dy < 100.0) v = 250;
            row[x] = static_cast<std::uint8_t>(v);
        }
    }
    return f;
}

}  // namespace synthetic_data
