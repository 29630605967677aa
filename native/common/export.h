// Marks the classes and functions that libombrel2_torch exports; everything else stays hidden. Every
// subsystem (DiT engine, media layer, video pipeline) includes it from here.
#pragma once

#define OMB_EXPORT __attribute__((visibility("default")))
