// Pixel conversions between host frames and model tensors (omb::image). Pure functions; any thread.
#pragma once

namespace omb::image {}
