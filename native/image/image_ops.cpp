// Pixel conversions between host frames and model tensors.
#include "native/image/image_ops.h"
