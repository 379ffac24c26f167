// Everything of the image layer: images and views, operations, moments, readiness check.
#pragma once

#include "imageops/error.h"
#include "imageops/image.h"
#include "imageops/moments.h"
#include "imageops/ops.h"
#include "imageops/version.h"
