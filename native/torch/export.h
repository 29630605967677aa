// Marks the classes and functions that libombrel2_torch exports; everything else stays hidden.
#pragma once

#define OMB_EXPORT __attribute__((visibility("default")))
