/* ombt.h: the flat C interface of the Ombrel2 DiT restoration engine (libombrel2_torch).
 *
 * A host creates a session over a graph package, restores groups of one to five planar float RGB
 * frames (TCHW, values 0..1) and frees the results it receives. Every status function returns 0 on
 * success and 1 on failure, writing the failure's text into err (cut to err_len - 1 bytes and
 * NUL-terminated; nothing is written when err is NULL or err_len is 0). Out pointers are set to NULL
 * before any check.
 *
 * Threads: one session's restores and ombt_set_noise_tile are serialised by the session. The callback
 * setters and ombt_destroy must only be called while no restore of that session runs. ombt_cancel may
 * be called from any thread. Callbacks run on the restoring thread. */
#ifndef OMBT_H
#define OMBT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ombt_session ombt_session;

typedef struct ombt_result {
  float* data;                   /* frames x 3 x height x width floats, owned by the record */
  uint64_t count;                /* number of floats in data */
  int32_t frames;
  int32_t height;
  int32_t width;
  double encode_seconds;
  double dit_seconds;
  double decode_seconds;
  double postprocess_seconds;    /* 0 when the restore did not postprocess */
  double total_seconds;          /* wall-clock seconds of the whole restore call */
  uint64_t peak_footprint_bytes; /* lifetime peak physical footprint, 0 when unknown */
} ombt_result;

typedef void (*ombt_progress_fn)(const char* event, void* user);
typedef int (*ombt_frame_fn)(const float* rgb, uint64_t count, uint32_t index, int64_t height,
                             int64_t width, void* user);
typedef void (*ombt_diagnostics_fn)(const char* message, void* user);

int ombt_create(const char* model_directory, ombt_session** out, char* err, size_t err_len);
int ombt_create_external(const char* assets, const char* weights, ombt_session** out, char* err,
                         size_t err_len);
int ombt_create_streaming(const char* assets, const char* weights, ombt_session** out, char* err,
                          size_t err_len);
int ombt_create_streaming_with_options(const char* assets, const char* weights, int prefetch,
                                       ombt_session** out, char* err, size_t err_len);
int ombt_create_resident_mps(const char* assets, const char* weights, ombt_session** out, char* err,
                             size_t err_len);
int ombt_create_ane_gpu(const char* assets, const char* weights, const char* compiled,
                        ombt_session** out, char* err, size_t err_len);

int ombt_restore(ombt_session* session, const float* rgb, size_t count, int frames, int height,
                 int width, uint64_t seed, int postprocess, ombt_result** out, char* err,
                 size_t err_len);
int ombt_restore_independent(ombt_session* session, const float* rgb, size_t count, int frames,
                             int height, int width, uint64_t seed, int postprocess,
                             ombt_result** out, char* err, size_t err_len);

int ombt_set_noise_tile(ombt_session* session, int x, int y, int canvas_width, int canvas_height,
                        char* err, size_t err_len);
void ombt_set_progress(ombt_session* session, ombt_progress_fn callback, void* user);
void ombt_set_frame_callback(ombt_session* session, ombt_frame_fn callback, void* user);
void ombt_set_diagnostics(ombt_session* session, ombt_diagnostics_fn callback, void* user);
void ombt_cancel(ombt_session* session);
void ombt_free_result(ombt_result* result);
void ombt_destroy(ombt_session* session);

#ifdef __cplusplus
}
#endif

#endif /* OMBT_H */
