// The media layer: movies in and out with exact time stamps, audio attachment, still images in and
// PNGs out, the frame and time types, and the exact-time clock. Each reader and writer is used by one
// thread at a time.
#pragma once

#include "native/apple/audio_attach.h"
#include "native/apple/exact_time.h"
#include "native/apple/media_error.h"
#include "native/apple/media_types.h"
#include "native/apple/still_image.h"
#include "native/apple/video_reader.h"
#include "native/apple/video_writer.h"
