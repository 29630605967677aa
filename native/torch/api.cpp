// The exported ombt_ session interface. The host owns sessions from create to ombt_destroy and results
// from a restore to ombt_free_result. A session's mutex serialises its restores and ombt_set_noise_tile;
// the callback setters and ombt_destroy take no lock; ombt_cancel may be called from any thread.
//
// This file is the one place where engine exceptions become status codes and messages.
#include "native/torch/session.h"

#include "native/platform/mach_task.h"
#include "native/common/mps_cache.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

// C linkage keeps the names unmangled, and default visibility exports them even when the library
// hides its symbols by default.
#define OMBT_API extern "C" __attribute__((visibility("default")))


namespace {

enum class RestoreMode { kBatch = 0, kIndependent = 1 };

// 2^26 = 67108864 pixels for one frame, not for the batch: 8192 x 8192 just passes.
constexpr std::uint64_t kPixelBudget = std::uint64_t{1} << 26;

// Copies `message` into the caller's buffer, cut to err_len - 1 bytes and terminated.
void write_error(const char* message, char* err, size_t err_len) {
  // Without a buffer the message is dropped and the caller still gets the status.
  if (err == nullptr || err_len == 0) return;
  const size_t n = std::min(std::strlen(message), err_len - 1);
  std::memcpy(err, message, n);
  err[n] = '\0';
}

// Runs `body` and turns any exception into status 1 with its text in the caller's buffer.
template <typename Body>
int guarded(char* err, size_t err_len, Body&& body) {
  try {
    body();
    return 0;
  } catch (const c10::Error& e) {
    write_error(e.what_without_backtrace(), err, err_len);
  } catch (const std::exception& e) {
    write_error(e.what(), err, err_len);
  }
  return 1;
}

// For arguments refused before any guarded body runs; gives the same status 1.
int fail(const char* message, char* err, size_t err_len) {
  write_error(message, err, err_len);
  return 1;
}

std::filesystem::path to_path(const char* s) {
  // Building a path from a null pointer is undefined, and ombt_create passes null for the weights.
  return s == nullptr ? std::filesystem::path() : std::filesystem::path(s);
}

// Creates a session and applies `mode` to its pipeline; nothing is left behind on failure.
template <typename Mode>
int create_session(const char* assets, const char* weights, ombt_session** out, char* err,
                   size_t err_len, Mode&& mode) {
  return guarded(err, err_len, [&] {
    // The unique_ptr destroys the session if `mode` throws. The caller's pointer is written last,
    // after nothing more can fail.
    auto session = std::make_unique<ombt_session>(to_path(assets), to_path(weights));
    mode(session->pipeline);
    *out = session.release();
  });
}

int create_resident(const char* assets, const char* weights, const char* compiled,
                    ombt_session** out, char* err, size_t err_len) {
  // Cleared before the checks, so a caller that ignores the status finds null and not an old
  // pointer.
  if (out != nullptr) *out = nullptr;
  // The null tests precede the reads of the first character. A null `compiled` is allowed and
  // selects the plain resident mode, but an empty string is refused.
  if (assets == nullptr || weights == nullptr || *assets == '\0' || out == nullptr ||
      *weights == '\0' || (compiled != nullptr && *compiled == '\0'))
    return fail("missing resident Ombrel2 package path or output", err, err_len);
  return create_session(assets, weights, out, err, err_len,
                        [&](omb::torch_backend::Pipeline& pipeline) {
                          if (compiled != nullptr)
                            pipeline.enable_ane_gpu(compiled);
                          else
                            pipeline.enable_resident_mps();
                        });
}

// Delivers pipeline events to the host: "frame" to the frame callback, everything else to progress.
void refresh_observer(ombt_session* session) {
  // With no callback left the observer is removed, so the pipeline has nothing to call.
  if (session->progress == nullptr && session->frame_callback == nullptr) {
    session->pipeline.set_observer(nullptr);
    return;
  }
  // The lambda keeps a bare session pointer, which holds because the pipeline is part of the
  // session. It reads the callbacks when an event arrives.
  session->pipeline.set_observer([session](const std::string& event, const at::Tensor& tensor) {
    if (event == "frame") {
      if (session->frame_callback == nullptr) return;
      // The host gets a plain float pointer, so the frame is brought to the CPU in dense order.
      // The memory belongs to this local tensor, and the host must copy what it wants to keep
      // before returning.
      const at::Tensor host = tensor.to(at::kCPU).to(at::kFloat).contiguous();
      const std::uint32_t index = session->frame_index;
      // Advanced before the callback runs, so the number is used up even if the callback fails.
      session->frame_index = index + 1;
      if (session->frame_callback(host.data_ptr<float>(),
                                  static_cast<std::uint64_t>(host.numel()), index, host.size(2),
                                  host.size(3), session->frame_user) != 0)
        throw std::runtime_error("frame checkpoint callback failed");
      return;
    }
    if (session->progress != nullptr) session->progress(event.c_str(), session->progress_user);
  });
}

// Matches the allocations in restore(): an array for the data, a single object for the record.
// ombt_free_result uses it too, so both ways of freeing agree.
struct ResultDeleter {
  void operator()(ombt_result* r) const {
    if (r == nullptr) return;
    delete[] r->data;
    delete r;
  }
};

double timing(const omb::torch_backend::BatchResult& result, const char* key) {
  const auto it = result.timings.find(key);
  // A stage the pipeline did not time is reported as 0 seconds.
  return it == result.timings.end() ? 0.0 : it->second;
}

int restore(ombt_session* session, const float* rgb, size_t count, int frames, int height,
            int width, std::uint64_t seed, int postprocess, RestoreMode mode, ombt_result** out,
            char* err, size_t err_len) {
  if (out != nullptr) *out = nullptr;
  // The order matters: the sizes are known to be positive before they are cast to unsigned, and
  // the pixel budget bounds the product before the element count is computed, so 64 bits suffice.
  // Two frames of 512 x 682 need exactly 2 * 3 * 512 * 682 = 2095104 floats.
  if (width < 1 || height < 1 || session == nullptr || rgb == nullptr || frames < 1 ||
      frames > 5 || out == nullptr ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kPixelBudget ||
      static_cast<std::uint64_t>(count) != static_cast<std::uint64_t>(height) *
                                                static_cast<std::uint64_t>(frames) *
                                                static_cast<std::uint64_t>(width) * 3u)
    return fail("invalid input or element count", err, err_len);

  // Taken after the null check, since the mutex lives in the session.
  std::lock_guard<std::mutex> lock(session->mutex);
  omb::MpsCache::Inference inference(omb::MpsCache::shared());
  // Started once the lock is held, so waiting for another restore is not counted in total_seconds.
  const auto start = std::chrono::steady_clock::now();
  return guarded(err, err_len, [&] {
    // Owns the result until the last step, so an exception on the way frees both the record and
    // its data. The inner block ends the life of the tensors before the total time is taken.
    std::unique_ptr<ombt_result, ResultDeleter> record;
    {
      // The host's buffer is only read; the tensor does not own it.
      at::Tensor input = at::from_blob(const_cast<float*>(rgb), {frames, 3, height, width},
                                       at::TensorOptions().dtype(at::kFloat));
      omb::torch_backend::BatchResult result;
      if (mode == RestoreMode::kBatch) {
        result = session->pipeline.restore(input, seed, postprocess != 0);
      } else {
        // Frame numbers start at 0 for each independent restore.
        session->frame_index = 0;
        result = session->pipeline.restore_independent_frames(input, seed, postprocess != 0);
      }
      const at::Tensor frames_out = result.frames.to(at::kFloat).contiguous();
      // The braces zero the fields, so `data` is null and can be deleted if the array allocation
      // below throws.
      record.reset(new ombt_result{});
      record->count = static_cast<std::uint64_t>(frames_out.numel());
      record->data = new float[record->count]();
      std::memcpy(record->data, frames_out.data_ptr<float>(), record->count * sizeof(float));
      // Dimension 1 holds the channels, hence sizes 0, 2 and 3.
      record->frames = static_cast<std::int32_t>(frames_out.size(0));
      record->height = static_cast<std::int32_t>(frames_out.size(2));
      record->width = static_cast<std::int32_t>(frames_out.size(3));
      record->encode_seconds = timing(result, "encode");
      record->dit_seconds = timing(result, "dit");
      record->decode_seconds = timing(result, "decode");
      record->postprocess_seconds = timing(result, "postprocess");
    }
    // 0 when the system gives no reading.
    record->peak_footprint_bytes = omb::platform::task::peak_footprint_bytes().value_or(0);
    record->total_seconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             start)
            .count() /
        1e9;
    *out = record.release();
  });
}

}  // namespace

OMBT_API int ombt_create(const char* model_directory, ombt_session** out, char* err,
                         size_t err_len) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || model_directory == nullptr)
    return fail("model_directory and out required", err, err_len);
  // The null weights become an empty path, and the empty mode leaves the pipeline as constructed.
  return create_session(model_directory, nullptr, out, err, err_len,
                        [](omb::torch_backend::Pipeline&) {});
}

OMBT_API int ombt_create_external(const char* assets, const char* weights, ombt_session** out,
                                  char* err, size_t err_len) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || assets == nullptr || weights == nullptr)
    return fail("assets, weights and out required", err, err_len);
  return create_session(assets, weights, out, err, err_len, [](omb::torch_backend::Pipeline&) {});
}

OMBT_API int ombt_create_streaming_with_options(const char* assets, const char* weights,
                                                int prefetch, ombt_session** out, char* err,
                                                size_t err_len) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || assets == nullptr || weights == nullptr)
    return fail("assets, weights and out required", err, err_len);
  return create_session(assets, weights, out, err, err_len,
                        [prefetch](omb::torch_backend::Pipeline& pipeline) {
                          // Any nonzero value turns prefetching on.
                          pipeline.enable_streaming(prefetch != 0);
                        });
}

OMBT_API int ombt_create_streaming(const char* assets, const char* weights, ombt_session** out,
                                   char* err, size_t err_len) {
  return ombt_create_streaming_with_options(assets, weights, 0, out, err, err_len);
}

OMBT_API int ombt_create_resident_mps(const char* assets, const char* weights, ombt_session** out,
                                      char* err, size_t err_len) {
  return create_resident(assets, weights, nullptr, out, err, err_len);
}

OMBT_API int ombt_create_ane_gpu(const char* assets, const char* weights, const char* compiled,
                                 ombt_session** out, char* err, size_t err_len) {
  // create_resident takes a null `compiled` as a request for the plain resident mode, so it has to
  // be refused here or the caller would silently get another backend.
  if (compiled == nullptr) {
    if (out != nullptr) *out = nullptr;
    return fail("missing compiled Ombrel2 model path", err, err_len);
  }
  return create_resident(assets, weights, compiled, out, err, err_len);
}

OMBT_API int ombt_restore(ombt_session* session, const float* rgb, size_t count, int frames,
                          int height, int width, uint64_t seed, int postprocess,
                          ombt_result** out, char* err, size_t err_len) {
  return restore(session, rgb, count, frames, height, width, seed, postprocess,
                 RestoreMode::kBatch, out, err, err_len);
}

OMBT_API int ombt_restore_independent(ombt_session* session, const float* rgb, size_t count,
                                      int frames, int height, int width, uint64_t seed,
                                      int postprocess, ombt_result** out, char* err,
                                      size_t err_len) {
  return restore(session, rgb, count, frames, height, width, seed, postprocess,
                 RestoreMode::kIndependent, out, err, err_len);
}

OMBT_API int ombt_set_noise_tile(ombt_session* session, int x, int y, int canvas_width,
                                 int canvas_height, char* err, size_t err_len) {
  return guarded(err, err_len, [&] {
    // Thrown inside guarded() to become a status and message like other failures, and tested
    // before the session's mutex is touched.
    if (session == nullptr) throw std::invalid_argument("missing session");
    std::lock_guard<std::mutex> lock(session->mutex);
    session->pipeline.set_noise_tile(x, y, canvas_width, canvas_height);
  });
}

OMBT_API void ombt_set_progress(ombt_session* session, ombt_progress_fn callback, void* user) {
  if (session == nullptr) return;
  // A running restore reads these fields without synchronisation, so the callbacks must be set
  // while no restore runs on this session.
  session->progress = callback;
  session->progress_user = user;
  refresh_observer(session);
}

OMBT_API void ombt_set_frame_callback(ombt_session* session, ombt_frame_fn callback, void* user) {
  if (session == nullptr) return;
  session->frame_callback = callback;
  session->frame_user = user;
  refresh_observer(session);
}

OMBT_API void ombt_set_diagnostics(ombt_session* session, ombt_diagnostics_fn callback,
                                   void* user) {
  if (session == nullptr) return;
  if (callback == nullptr) {
    session->pipeline.set_diagnostics(nullptr);
    return;
  }
  // The callback and its user pointer are captured by value, so the session stores neither and a
  // new call replaces both together. The text is valid during the call.
  session->pipeline.set_diagnostics(
      [callback, user](const std::string& message) { callback(message.c_str(), user); });
}

OMBT_API void ombt_cancel(ombt_session* session) {
  if (session == nullptr) return;
  // Takes no mutex because a running restore holds it until it ends, and the cancel would wait for
  // the very work it should stop.
  session->pipeline.cancel_flag().store(true, std::memory_order_release);
}

OMBT_API void ombt_free_result(ombt_result* result) { ResultDeleter()(result); }

OMBT_API void ombt_destroy(ombt_session* session) {
  if (session == nullptr) return;
  // Read before the delete, since the pipeline goes with the session. Cleanup is requested
  // afterwards, when the session has already released its tensors.
  const bool resident = session->pipeline.resident();
  delete session;
  if (resident) omb::MpsCache::shared().request_cleanup();
}
