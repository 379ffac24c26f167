// The IIDC camera back-end over libdc1394.
#pragma once

#include <memory>

#include "grabline/camera.h"

namespace grabline_dc1394 {

// Creates the libdc1394 context, finds the cameras on the bus and switches each to Format_7
// mode 0 with the whole sensor as region of interest. One camera that cannot be opened or
// prepared makes the whole module fail; everything made so far is then released. The module's
// name is "dc1394"; a camera is named by its vendor text, "-", and its guid in decimal.
//
// Each camera's frame stream starts one descriptor-waiter thread at its first NotReady poll;
// that thread holds only the capture descriptor number, its request channel and the waker.
grabline::Result<std::unique_ptr<grabline::CameraModule>> create_module();

}  // namespace grabline_dc1394
