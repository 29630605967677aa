// The media layer on FFmpeg.
#include "native/apple/video_io.h"
