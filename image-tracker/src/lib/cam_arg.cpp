/*
 * Hands frame rate naming to orvale's value names, adding nothing itself.
 */
#include "image_tracker/cam_arg.h"

#include "orvale/value_names.h"

namespace image_tracker {

std::string_view frame_rate_name(FrameRate r) { return orvale::name_of(r); }

}  // namespace image_tracker
