// The media layer: movies in and out, audio attachment, still images. Each object is used by one
// thread at a time.
#pragma once

namespace omb {}
