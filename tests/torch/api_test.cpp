// The flat session interface: argument checks, the error-buffer rule, session creation, callbacks,
// cancellation and the result record as a C host reads it.
#include "ombt.h"

#include "native/torch/session.h"
#include "tests/support/graph_package.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using omb::test::TempDir;

// A valid single-frame package and a weights directory.
class ApiTest : public ::testing::Test {
 protected:
  // The weights directory is created but left empty. The paths are kept as strings in the fixture
  // because the tests hand out their c_str() pointers, which must stay valid for the whole test.
  ApiTest() {
    omb::test::PackageOptions options;
    options.frames = {1};
    omb::test::write_package(dir_ / "package", options);
    fs::create_directories(dir_ / "weights");
    package_ = (dir_ / "package").string();
    weights_ = (dir_ / "weights").string();
  }

  // A failure is recorded but does not stop the test, so a caller that goes on to use the session
  // checks it for null. The caller also destroys it.
  ombt_session* create_plain() {
    ombt_session* session = nullptr;
    char err[256] = {};
    EXPECT_EQ(ombt_create(package_.c_str(), &session, err, sizeof err), 0) << err;
    return session;
  }

  TempDir dir_;
  std::string package_;
  std::string weights_;
};

// A pointer that is neither null nor usable. Tests put it into the output variable beforehand, so
// finding null afterwards proves that the failing call wrote it. It must never be dereferenced.
ombt_session* const kJunk = reinterpret_cast<ombt_session*>(0x1);

TEST_F(ApiTest, CreateArgumentChecks) {
  const char* p = package_.c_str();
  const char* w = weights_.c_str();
  // An empty message marks a case that is expected to succeed. with_out tells the loop whether the
  // call receives an output pointer, and so whether there is one to check.
  struct Case {
    const char* name;
    std::function<int(ombt_session**, char*, size_t)> call;
    bool with_out;
    const char* message;
  };
  // A null compiled path has its own message, while an empty one gets the message shared with the
  // resident sessions. The last case passes the package directory as its own weights directory,
  // and that is accepted.
  const Case cases[] = {
      {"create without dir", [](ombt_session** o, char* e, size_t n) { return ombt_create(nullptr, o, e, n); }, true, "model_directory and out required"},
      {"create without out", [p](ombt_session**, char* e, size_t n) { return ombt_create(p, nullptr, e, n); }, false, "model_directory and out required"},
      {"external without weights", [p](ombt_session** o, char* e, size_t n) { return ombt_create_external(p, nullptr, o, e, n); }, true, "assets, weights and out required"},
      {"external without assets", [w](ombt_session** o, char* e, size_t n) { return ombt_create_external(nullptr, w, o, e, n); }, true, "assets, weights and out required"},
      {"external without out", [p, w](ombt_session**, char* e, size_t n) { return ombt_create_external(p, w, nullptr, e, n); }, false, "assets, weights and out required"},
      {"streaming without weights", [p](ombt_session** o, char* e, size_t n) { return ombt_create_streaming(p, nullptr, o, e, n); }, true, "assets, weights and out required"},
      {"streaming options without assets", [w](ombt_session** o, char* e, size_t n) { return ombt_create_streaming_with_options(nullptr, w, 1, o, e, n); }, true, "assets, weights and out required"},
      {"hybrid without compiled", [p, w](ombt_session** o, char* e, size_t n) { return ombt_create_ane_gpu(p, w, nullptr, o, e, n); }, true, "missing compiled Ombrel2 model path"},
      {"hybrid with empty compiled", [p, w](ombt_session** o, char* e, size_t n) { return ombt_create_ane_gpu(p, w, "", o, e, n); }, true, "missing resident Ombrel2 package path or output"},
      {"resident without assets", [w](ombt_session** o, char* e, size_t n) { return ombt_create_resident_mps(nullptr, w, o, e, n); }, true, "missing resident Ombrel2 package path or output"},
      {"resident with empty assets", [w](ombt_session** o, char* e, size_t n) { return ombt_create_resident_mps("", w, o, e, n); }, true, "missing resident Ombrel2 package path or output"},
      {"resident with empty weights", [p](ombt_session** o, char* e, size_t n) { return ombt_create_resident_mps(p, "", o, e, n); }, true, "missing resident Ombrel2 package path or output"},
      {"resident without out", [p, w](ombt_session**, char* e, size_t n) { return ombt_create_resident_mps(p, w, nullptr, e, n); }, false, "missing resident Ombrel2 package path or output"},
      {"streaming without external weights", [p](ombt_session** o, char* e, size_t n) { return ombt_create_streaming(p, p, o, e, n); }, true, ""},
  };
  for (const Case& c : cases) {
    ombt_session* out = kJunk;
    char err[256];
    // The buffer starts without a terminator, so the comparison below can only hold if the call
    // wrote both the text and its end.
    std::memset(err, 'x', sizeof err);
    const int status = c.call(c.with_out ? &out : nullptr, err, sizeof err);
    if (*c.message == '\0') {
      EXPECT_EQ(status, 0) << c.name << ": " << err;
      // This case produced a real session, which has to be released before the loop moves on.
      ombt_destroy(out);
      continue;
    }
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_STREQ(err, c.message) << c.name;
    if (c.with_out) EXPECT_EQ(out, nullptr) << c.name;
  }
}

TEST_F(ApiTest, EngineFailuresReachTheBufferAndLeaveNothing) {
  ombt_session* out = kJunk;
  char err[256] = {};
  EXPECT_EQ(ombt_create_streaming(package_.c_str(), nullptr, &out, err, sizeof err), 1);
  EXPECT_EQ(out, nullptr);
  // A plain session has no weights, so streaming cannot be switched on: the partly built session goes.
  EXPECT_EQ(ombt_create_streaming(package_.c_str(), weights_.c_str(), &out, err, sizeof err), 0);
  ombt_destroy(out);
  // A second package, valid but for an output width of 700 patched into its manifest, gets past
  // the argument checks and fails inside the engine.
  TempDir bad;
  omb::test::PackageOptions options;
  options.manifest_patch = {{"output_width", 700}};
  omb::test::write_package(bad.path(), options);
  // The junk pointer is put back, since the calls above have already changed the variable.
  out = kJunk;
  EXPECT_EQ(ombt_create(bad.path().c_str(), &out, err, sizeof err), 1);
  EXPECT_STREQ(err, "unvalidated model geometry");
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ombt_create((dir_ / "nowhere").c_str(), &out, err, sizeof err), 1);
  // The text for a missing directory is not fixed; it only has to name the path.
  EXPECT_NE(std::string(err).find("nowhere"), std::string::npos) << err;
}

TEST_F(ApiTest, ErrorBufferRule) {
  const std::string message = "model_directory and out required";
  struct Case {
    size_t length;
    std::string expected;
  };
  // The message has 32 characters. A buffer of 10 gets the first 9, "model_dir", and a terminator;
  // 32 still loses the last character; 33 is the first size that holds it all. A buffer of 1 gets
  // just the terminator.
  for (const Case& c : {Case{1, ""}, Case{10, message.substr(0, 9)}, Case{message.size(), message.substr(0, message.size() - 1)},
                        Case{message.size() + 1, message}, Case{200, message}}) {
    // Four guard bytes follow the length the call is told about. The first of them must still be
    // '#' afterwards.
    std::vector<char> err(c.length + 4, '#');
    EXPECT_EQ(ombt_create(nullptr, nullptr, err.data(), c.length), 1);
    EXPECT_EQ(std::string(err.data()), c.expected) << c.length;
    EXPECT_EQ(err[c.length], '#') << "nothing written past the buffer, length " << c.length;
  }
  // With length 0 there is no room even for a terminator, so the buffer must stay as it was. The
  // null buffer below is accepted with a non-zero length, and the status still reports the
  // failure.
  char untouched[4] = {'a', 'b', 'c', '\0'};
  EXPECT_EQ(ombt_create(nullptr, nullptr, untouched, 0), 1);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(ombt_create(nullptr, nullptr, nullptr, 16), 1);
}

TEST_F(ApiTest, RestoreArgumentChecks) {
  ombt_session* session = create_plain();
  ASSERT_NE(session, nullptr);
  // Room for five frames of 2 x 2 pixels, 60 floats in all. The six-frame case claims 72 and the
  // last case far more, so both must be refused before any pixel is read.
  std::vector<float> rgb(3 * 2 * 2 * 5, 0.5f);
  struct Case {
    const char* name;
    ombt_session* session;
    const float* rgb;
    size_t count;
    int frames, height, width;
    bool with_out;
  };
  // One frame is 3 x 2 x 2 = 12 floats. Cases that test another argument keep the count consistent
  // where they can, so that the count is not what gets them refused; 8193 x 8193 x 3 is the exact
  // count for its size.
  const size_t one = 3 * 2 * 2;
  const Case cases[] = {
      {"count one short", session, rgb.data(), one - 1, 1, 2, 2, true},
      {"count one long", session, rgb.data(), one + 1, 1, 2, 2, true},
      {"zero frames", session, rgb.data(), 0, 0, 2, 2, true},
      {"six frames", session, rgb.data(), one * 6, 6, 2, 2, true},
      {"width zero", session, rgb.data(), 0, 1, 2, 0, true},
      {"height negative", session, rgb.data(), one, 1, -2, 2, true},
      {"null session", nullptr, rgb.data(), one, 1, 2, 2, true},
      {"null rgb", session, nullptr, one, 1, 2, 2, true},
      {"null out", session, rgb.data(), one, 1, 2, 2, false},
      {"above the pixel budget", session, rgb.data(), size_t{8193} * 8193 * 3, 1, 8193, 8193, true},
  };
  // Both restore functions have the same signature and must apply the same checks with the same
  // message.
  for (bool independent : {false, true}) {
    for (const Case& c : cases) {
      // Not null on purpose: a refused call has to set the result to null itself, so that a host
      // can free it without asking for the status.
      ombt_result* out = reinterpret_cast<ombt_result*>(0x1);
      char err[128] = {};
      const auto call = independent ? &ombt_restore_independent : &ombt_restore;
      EXPECT_EQ(call(c.session, c.rgb, c.count, c.frames, c.height, c.width, 1, 0,
                     c.with_out ? &out : nullptr, err, sizeof err),
                1)
          << c.name;
      EXPECT_STREQ(err, "invalid input or element count") << c.name;
      if (c.with_out) EXPECT_EQ(out, nullptr) << c.name;
    }
  }
  ombt_destroy(session);
}

TEST_F(ApiTest, CancelledPlainSessionStaysCancelled) {
  ombt_session* session = create_plain();
  ombt_cancel(session);
  // Cancelling without a session must do nothing; the function has no way to report an error.
  ombt_cancel(nullptr);
  auto* pipeline = &session->pipeline;
  // The flag is read from the pipeline inside the session. No restore runs here to use it up, so
  // it stays set.
  EXPECT_TRUE(pipeline->cancel_flag().load());
  ombt_destroy(session);
}

TEST_F(ApiTest, ObserverFollowsTheCallbacks) {
  ombt_session* session = create_plain();
  auto* pipeline = &session->pipeline;
  // The observer exists as long as at least one of the two callbacks is set. Removing the progress
  // callback while the frame callback remains must not take it away; removing both must.
  EXPECT_FALSE(pipeline->has_observer());
  auto progress = [](const char*, void*) {};
  auto frame = [](const float*, uint64_t, uint32_t, int64_t, int64_t, void*) { return 0; };
  ombt_set_progress(session, progress, nullptr);
  EXPECT_TRUE(pipeline->has_observer());
  ombt_set_frame_callback(session, frame, nullptr);
  ombt_set_progress(session, nullptr, nullptr);
  EXPECT_TRUE(pipeline->has_observer());
  ombt_set_frame_callback(session, nullptr, nullptr);
  EXPECT_FALSE(pipeline->has_observer());

  // Diagnostics are tracked apart from the observer and follow their own callback alone.
  ombt_set_diagnostics(session, [](const char*, void*) {}, nullptr);
  EXPECT_TRUE(pipeline->has_diagnostics());
  ombt_set_diagnostics(session, nullptr, nullptr);
  EXPECT_FALSE(pipeline->has_diagnostics());

  // The setters return nothing, so without a session they can only do nothing, whether or not a
  // callback is passed.
  ombt_set_progress(nullptr, progress, nullptr);
  ombt_set_frame_callback(nullptr, frame, nullptr);
  ombt_set_diagnostics(nullptr, nullptr, nullptr);
  ombt_destroy(session);
}

// Events go to the progress callback, "frame" only to the frame callback, which fails the restore
// when it returns non-zero after its index advanced.
TEST_F(ApiTest, ObserverAdapterRoutesEvents) {
  ombt_session* session = create_plain();
  auto* pipeline = &session->pipeline;
  // Collects what the callbacks receive through their user pointer. The default of -1 matches no
  // frame index, so the frame callback succeeds until a test sets fail_at.
  struct Seen {
    std::vector<std::string> events;
    std::vector<uint32_t> indices;
    int fail_at = -1;
  } seen;
  ombt_set_progress(session, [](const char* e, void* u) { static_cast<Seen*>(u)->events.push_back(e); }, &seen);
  ombt_set_frame_callback(
      session,
      [](const float* rgb, uint64_t count, uint32_t index, int64_t h, int64_t w, void* u) {
        auto* s = static_cast<Seen*>(u);
        s->indices.push_back(index);
        // For the 2 x 4 frame below the count is 24, and reading element 23 shows that the pixels
        // are there up to the end.
        EXPECT_EQ(count, static_cast<uint64_t>(3 * h * w));
        EXPECT_FLOAT_EQ(rgb[count - 1], 0.25f);
        return static_cast<int>(index) == s->fail_at ? 1 : 0;
      },
      &seen);
  // The frame is made of doubles while the callback takes floats, so the adapter has to convert it
  // and not just pass its memory on.
  const at::Tensor frame = at::full({1, 3, 2, 4}, 0.25, at::kDouble);
  seen.fail_at = 1;
  // The events are sent straight to the pipeline without a restore around them, so the test sets
  // the starting index itself.
  session->frame_index = 0;
  pipeline->notify("encode", frame);
  pipeline->notify("frame", frame);
  pipeline->notify("dit", frame);
  // The inner handler checks the text and throws again, so that EXPECT_THROW can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          pipeline->notify("frame", frame);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "frame checkpoint callback failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"encode", "dit"}));
  // Index 1 is listed too: the callback saw the second frame before it refused it.
  EXPECT_EQ(seen.indices, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(session->frame_index, 2u) << "the index advances before the callback's verdict";

  // Without a frame callback, "frame" events are dropped, never passed to progress.
  ombt_set_frame_callback(session, nullptr, nullptr);
  pipeline->notify("frame", frame);
  EXPECT_EQ(seen.events.size(), 2u);
  ombt_destroy(session);
}

TEST_F(ApiTest, NoiseTileWithoutSessionAndNullFrees) {
  char err[64] = {};
  EXPECT_EQ(ombt_set_noise_tile(nullptr, 0, 0, 8, 8, err, sizeof err), 1);
  EXPECT_STREQ(err, "missing session");
  // Both release functions accept null, as free() does, so a host can clean up after a failed call
  // without checking first.
  ombt_free_result(nullptr);
  ombt_destroy(nullptr);
}

// The record as a C host declares it: field order, widths and natural alignment.
TEST(ApiResultLayoutTest, FieldsSitWhereAHostReadsThem) {
  EXPECT_EQ(offsetof(ombt_result, data), 0u);
  EXPECT_EQ(offsetof(ombt_result, count), 8u);
  EXPECT_EQ(offsetof(ombt_result, frames), 16u);
  EXPECT_EQ(offsetof(ombt_result, height), 20u);
  EXPECT_EQ(offsetof(ombt_result, width), 24u);
  // The width ends at byte 28. Four bytes of padding follow, because the 8-byte fields from here
  // on start at multiples of 8.
  EXPECT_EQ(offsetof(ombt_result, encode_seconds), 32u);
  EXPECT_EQ(offsetof(ombt_result, dit_seconds), 40u);
  EXPECT_EQ(offsetof(ombt_result, decode_seconds), 48u);
  EXPECT_EQ(offsetof(ombt_result, postprocess_seconds), 56u);
  EXPECT_EQ(offsetof(ombt_result, total_seconds), 64u);
  EXPECT_EQ(offsetof(ombt_result, peak_footprint_bytes), 72u);
  // The last field ends at 72 + 8 = 80, so there is no padding at the end. A field added or
  // widened changes these numbers and breaks hosts built against the old layout.
  EXPECT_EQ(sizeof(ombt_result), 80u);
}

}  // namespace
