// Internal entry points of the FMF writer, for the writer itself and its tests.
#pragma once

#include "fmf/writer.h"
#include "orvale/unique_fd.h"

namespace fmf::detail {

struct WriterAccess {
    // Builds a writer on an already open descriptor, which the writer takes over (and closes on
    // failure): checks the layout, writes the header and returns the writer. `create` opens the
    // file and calls this; tests give it descriptors such as /dev/full.
    static orvale::Result<FMFWriter, FMFError> create_on_fd(orvale::UniqueFd fd, std::uint32_t width,
                                                            std::uint32_t height,
                                                            grabline::PixelFormat pixel_format,
                                                            TimestampSource timestamp_source);
};

}  // namespace fmf::detail
