// The session behind the opaque ombt_session handle: a pipeline, the mutex that serialises its
// restores and noise-tile changes, and the host's callbacks. Owned by the host from create to
// ombt_destroy; internal to the library.
#pragma once

#include "ombt.h"

#include "native/torch/pipeline.h"

#include <cstdint>
#include <filesystem>
#include <mutex>

struct ombt_session {
  ombt_session(const std::filesystem::path& package, const std::filesystem::path& weights)
      : pipeline(package, weights) {}

  omb::torch_backend::Pipeline pipeline;
  std::mutex mutex;
  ombt_progress_fn progress = nullptr;
  void* progress_user = nullptr;
  ombt_frame_fn frame_callback = nullptr;
  void* frame_user = nullptr;
  std::uint32_t frame_index = 0;
};
