// Spatial tiling: the plan tables, the tile input, the ramp blend, and the tiled flow driven by a
// synthetic tile pass (scratch files, merge, progress, failures and clean-up).
#include "native/braxen/spatial.h"

#include "native/apple/video_reader.h"
#include "native/braxen/file_safety.h"
#include "native/braxen/resize_u8.h"
#include "tests/support/clips.h"
#include "tests/support/guard_page.h"
#include "tests/support/temp_dir.h"

#include "tests/apple/media_test_helpers.h"
#include "tests/braxen/frame_fixtures.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>

namespace bx::spatial {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRaster = "视频尺寸超出支持范围";
constexpr const char* kSizeChanged = "视频画面尺寸在修复期间发生变化。";
constexpr const char* kTiming = "视频分块的帧时间不匹配";
constexpr const char* kNoSpace = "视频分块临时空间不足";
constexpr const char* kExists = "输出或临时文件已经存在";

void expect_axis(const Axis& a, std::array<int, 6> want, const std::string& where) {
  EXPECT_EQ(a.start, want[0]) << where;
  EXPECT_EQ(a.end, want[1]) << where;
  EXPECT_EQ(a.core_start, want[2]) << where;
  EXPECT_EQ(a.core_end, want[3]) << where;
  EXPECT_EQ(a.extent, want[4]) << where;
  EXPECT_EQ(a.halo, want[5]) << where;
}

TEST(SpatialPlanTest, SplitTables) {
  std::vector<Axis> axes = split(100, 320, 8, 24);
  ASSERT_EQ(axes.size(), 1u);
  expect_axis(axes[0], {0, 104, 0, 104, 104, 24}, "100");
  axes = split(540, 240, 8, 24);
  ASSERT_EQ(axes.size(), 3u);
  expect_axis(axes[0], {0, 200, 0, 176, 544, 24}, "540/0");
  expect_axis(axes[1], {152, 384, 176, 360, 544, 24}, "540/1");
  expect_axis(axes[2], {336, 544, 360, 544, 544, 24}, "540/2");
  axes = split(1024, 320, 8, 24);
  ASSERT_EQ(axes.size(), 4u);
  const int spans[4][2] = {{0, 280}, {232, 536}, {488, 792}, {744, 1024}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(axes[i].start, spans[i][0]);
    EXPECT_EQ(axes[i].end, spans[i][1]);
    EXPECT_EQ(axes[i].core_end - axes[i].core_start, 256);
  }
  EXPECT_THROW(split(1000, 40, 8, 24), std::invalid_argument);  // halos leave no core
}

TEST(SpatialPlanTest, PlansLandscapePortraitAndThinClips) {
  struct Case {
    int w, h, s;
    int grid_w, grid_h, out_w, out_h;
    std::size_t rows, columns;
  } cases[] = {
      {4096, 2160, 4, 1024, 540, 4096, 2160, 3, 4},
      {2160, 4096, 4, 540, 1024, 2160, 4096, 4, 3},
      {3844, 8, 4, 961, 2, 3844, 8, 1, 4},
      {4096, 2160, 2, 2048, 1080, 4096, 2160, 3, 4},
      {3841, 2161, 4, 961, 541, 3840, 2160, 3, 4},  // nearest raster with small ratio terms
  };
  for (const Case& c : cases) {
    omb::MediaFrame first;
    first.width = c.w;
    first.height = c.h;
    const Plan p = plan(first, {static_cast<double>(c.w), static_cast<double>(c.h), {1, 1}}, c.s);
    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h);
    EXPECT_EQ(p.grid_w, c.grid_w) << where;
    EXPECT_EQ(p.grid_h, c.grid_h) << where;
    EXPECT_EQ(p.out_w, c.out_w) << where;
    EXPECT_EQ(p.out_h, c.out_h) << where;
    EXPECT_EQ(p.input_w, c.w);
    EXPECT_EQ(p.scale, c.s);
    ASSERT_EQ(p.tiles.size(), c.rows * c.columns) << where;
    // Row-major: columns vary fastest.
    for (std::size_t i = 0; i < p.tiles.size(); ++i) {
      EXPECT_EQ(p.tiles[i].x.start, p.tiles[i % c.columns].x.start) << where;
      EXPECT_EQ(p.tiles[i].y.start, p.tiles[(i / c.columns) * c.columns].y.start) << where;
    }
  }
  omb::MediaFrame first;
  first.width = 2160;
  first.height = 4096;
  const Plan portrait = plan(first, {2160, 4096, {1, 1}}, 4);
  const int rows[4][2] = {{0, 280}, {232, 536}, {488, 792}, {744, 1024}};
  const int columns[3][2] = {{0, 200}, {152, 384}, {336, 544}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) {
      const Tile& t = portrait.tiles[3 * r + c];
      EXPECT_EQ(t.y.start, rows[r][0]);
      EXPECT_EQ(t.y.end, rows[r][1]);
      EXPECT_EQ(t.x.start, columns[c][0]);
      EXPECT_EQ(t.x.end, columns[c][1]);
    }
}

TEST(SpatialPlanTest, RefusesSizesBeyondItsLimits) {
  for (auto [w, h] : {std::pair{4097, 2160}, {4096, 2305}, {0, 100}}) {
    omb::MediaFrame first;
    first.width = w;
    first.height = h;
    EXPECT_EQ(omb::test::message_of([&] { plan(first, {static_cast<double>(w), static_cast<double>(h), {1, 1}}, 4); }),
              kRaster)
        << w << "x" << h;
  }
  omb::MediaFrame first;
  first.width = 4096;
  first.height = 2160;
  // The display size counts as well as the decoded one.
  EXPECT_EQ(omb::test::message_of([&] { plan(first, {4097.0, 2160.0, {1, 1}}, 4); }), kRaster);
  EXPECT_EQ(omb::test::message_of([&] { plan(first, {std::nan(""), 2160.0, {1, 1}}, 4); }), kRaster);
}

// A plan small enough for pixel tests: grid 45 x 29 at scale 2, tiles of 24 with halo 4, align 8.
Plan small_plan(int input_w, int input_h) {
  Plan p;
  p.input_w = input_w;
  p.input_h = input_h;
  p.grid_w = 45;
  p.grid_h = 29;
  p.scale = 2;
  p.out_w = 90;
  p.out_h = 58;
  const std::vector<Axis> rows = split(p.grid_h, 24, 8, 4);
  const std::vector<Axis> columns = split(p.grid_w, 24, 8, 4);
  for (const Axis& r : rows)
    for (const Axis& c : columns) p.tiles.push_back(Tile{c, r});
  return p;
}

TEST(SpatialTileInputTest, CroppedResizeMatchesTheWholeFrameResize) {
  at::set_num_threads(2);
  for (auto [w, h] : {std::pair{151, 97}, {45, 97}, {151, 29}, {45, 29}, {20, 13}}) {
    const Plan p = small_plan(w, h);
    ASSERT_GE(p.tiles.size(), 4u);
    const omb::MediaFrame frame = bx::test::noise_frame(w, h, 3);
    for (std::size_t t = 0; t < p.tiles.size(); ++t) {
      const omb::MediaFrame got = TileInput(frame, p, p.tiles[t]);
      const omb::MediaFrame want = detail::TileInputReference(frame, p, p.tiles[t]);
      EXPECT_EQ(got.width, p.tiles[t].x.end - p.tiles[t].x.start);
      EXPECT_EQ(got.height, p.tiles[t].y.end - p.tiles[t].y.start);
      EXPECT_EQ(got.index, frame.index);
      EXPECT_EQ(got.rgb, want.rgb) << w << "x" << h << " tile " << t;
    }
  }
}

TEST(SpatialTileInputTest, FixedPointResizeStaysWithinOneOfTheFloatFilter) {
  const omb::MediaFrame frame = bx::test::noise_frame(301, 173, 9);
  const std::vector<std::uint8_t> got = bx::detail::resize_rgb24_reference(frame.rgb.data(), 301, 173, 75, 43);
  const at::Tensor in =
      at::from_blob(const_cast<std::uint8_t*>(frame.rgb.data()), {173, 301, 3}, at::kByte).permute({2, 0, 1}).unsqueeze(0);
  const at::Tensor want = at::_upsample_bilinear2d_aa(in.to(at::kFloat), {43, 75}, false)
                              .squeeze(0)
                              .permute({1, 2, 0})
                              .contiguous();
  const float* w = want.data_ptr<float>();
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_LE(std::abs(got[i] - w[i]), 1.0f) << i;
}

TEST(SpatialTileInputTest, RefusesAFrameOfAnotherSize) {
  const Plan p = small_plan(151, 97);
  EXPECT_EQ(omb::test::message_of([&] { TileInput(bx::test::noise_frame(152, 97, 1), p, p.tiles[0]); }), kSizeChanged);
  omb::MediaFrame shorter = bx::test::noise_frame(151, 97, 1);
  shorter.rgb.resize(100);
  EXPECT_THROW(TileInput(shorter, p, p.tiles[0]), std::invalid_argument);
}

std::vector<std::vector<std::uint8_t>> tile_frames(const Plan& p, std::uint64_t seed) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t t = 0; t < p.tiles.size(); ++t) {
    const Tile& tile = p.tiles[t];
    frames.push_back(bx::test::noise_frame(p.scale * (tile.x.end - tile.x.start), p.scale * (tile.y.end - tile.y.start),
                                 seed + t)
                         .rgb);
  }
  return frames;
}

std::vector<const std::uint8_t*> pointers(const std::vector<std::vector<std::uint8_t>>& frames) {
  std::vector<const std::uint8_t*> p;
  for (const auto& f : frames) p.push_back(f.data());
  return p;
}

// A plan without tiles over a w x h grid whose input is the grid and whose output is the canvas.
Plan bare_plan(int w, int h, int scale) {
  Plan p;
  p.input_w = p.grid_w = w;
  p.input_h = p.grid_h = h;
  p.scale = scale;
  p.out_w = scale * w;
  p.out_h = scale * h;
  return p;
}

TEST(SpatialBlendTest, MatchesTheCanvasReference) {
  at::set_num_threads(2);
  Plan p = small_plan(151, 97);
  for (auto [out_w, out_h] : {std::pair{90, 58}, {88, 60}, {120, 40}}) {
    p.out_w = out_w;
    p.out_h = out_h;
    const auto frames = tile_frames(p, 5);
    EXPECT_EQ(blend_frame(p, pointers(frames)), detail::BlendFrameReference(p, pointers(frames)))
        << out_w << "x" << out_h;
  }
}

// Layouts the row-wise blend must handle exactly as the canvas reference does, with every kernel the
// processor runs: planner output at both scales with and without a resize, tiles reaching past the
// canvas, uncovered canvas, three tiles over one pixel, tiles with no full-weight run, overlaps and
// tile widths that leave partial vectors, a one-tile frame, and thread counts that cut rows unevenly.
// Each tile record ends right before an inaccessible page, so a vector read past it faults.
TEST(SpatialBlendTest, AwkwardLayoutsMatchTheReferenceBitForBit) {
  struct Case {
    std::string name;
    Plan plan;
  };
  std::vector<Case> cases;
  const auto planned = [](int w, int h, double display_w, int scale) {
    omb::MediaFrame first;
    first.width = w;
    first.height = h;
    return plan(first, {display_w, static_cast<double>(h), {1, 1}}, scale);
  };
  cases.push_back({"x4 1362x770", planned(1362, 770, 1362, 4)});
  cases.push_back({"x2 1501x303 portrait-free", planned(1501, 303, 1501, 2)});
  cases.push_back({"x4 301x1203 portrait", planned(301, 1203, 301, 4)});
  cases.push_back({"x4 anamorphic 720x480 shown 853 wide", planned(720, 480, 853.3, 4)});
  {
    // Hand-made: overlaps wider than the ramps (three tiles over some pixels), a gap no tile
    // covers, and a tile whose ramps leave no weight of 1.
    Plan p = bare_plan(40, 21, 2);
    const Axis full_y{0, 24, 0, 24, 24, 4};
    p.tiles.push_back(Tile{Axis{0, 20, 0, 16, 48, 4}, full_y});
    p.tiles.push_back(Tile{Axis{8, 28, 12, 24, 48, 4}, full_y});
    p.tiles.push_back(Tile{Axis{10, 18, 14, 14, 48, 4}, full_y});   // ramps only
    p.tiles.push_back(Tile{Axis{32, 48, 36, 48, 48, 4}, Axis{2, 19, 6, 15, 24, 4}});  // gap 28..32
    cases.push_back({"hand-made", p});
    p.out_w = 61;  // the same, resized
    p.out_h = 33;
    cases.push_back({"hand-made resized", p});
  }
  {
    // Odd halos: ramps of 2 x 5 x 4 = 40 and 2 x 3 x 4 = 24 pixels, overlaps of 120 and 72 values,
    // and a last column of 13 pixels (39 values) cut off by the canvas edge.
    Plan p = bare_plan(37, 23, 4);
    const Axis left{0, 17, 0, 12, 40, 5}, right{7, 40, 12, 40, 40, 5};
    const Axis top{0, 14, 0, 11, 24, 3}, bottom{8, 24, 11, 24, 24, 3};
    for (const Axis& y : {top, bottom})
      for (const Axis& x : {left, right}) p.tiles.push_back(Tile{x, y});
    cases.push_back({"odd halos", p});
    // The same tiles listed right to left, bottom to top: the sums still follow the plan's order,
    // whichever order the canvas is walked in.
    std::reverse(p.tiles.begin(), p.tiles.end());
    cases.push_back({"odd halos, tiles listed backwards", p});
  }
  {
    Plan p = bare_plan(19, 7, 2);
    p.tiles.push_back(Tile{split(19, 320, 8, 24)[0], split(7, 240, 8, 24)[0]});
    cases.push_back({"one tile past the canvas", p});
  }
  std::vector<detail::BlendKernel> kernels;
  for (auto k : {detail::BlendKernel::automatic, detail::BlendKernel::portable, detail::BlendKernel::avx2,
                 detail::BlendKernel::avx512})
    if (detail::blend_kernel_supported(k)) kernels.push_back(k);
  for (const Case& c : cases) {
    const auto frames = tile_frames(c.plan, 11);
    std::vector<std::unique_ptr<omb::test::GuardedBuffer>> guarded;
    std::vector<const std::uint8_t*> records;
    for (const auto& f : frames) {
      guarded.push_back(std::make_unique<omb::test::GuardedBuffer>(f.size()));
      std::copy(f.begin(), f.end(), guarded.back()->data());
      records.push_back(guarded.back()->data());
    }
    const std::vector<std::uint8_t> want = detail::BlendFrameReference(c.plan, pointers(frames));
    for (detail::BlendKernel kernel : kernels) {
      for (int threads : {1, 3}) {
        at::set_num_threads(threads);
        std::vector<std::uint8_t> got;
        detail::BlendFrameWith(c.plan, records, got, kernel);
        EXPECT_EQ(got, want) << c.name << ", kernel " << static_cast<int>(kernel) << ", " << threads << " threads";
      }
    }
  }
}

TEST(SpatialBlendTest, RampsSumToOneAcrossOverlaps) {
  Plan p = small_plan(151, 97);
  std::vector<std::vector<std::uint8_t>> frames = tile_frames(p, 1);
  for (auto& f : frames) std::fill(f.begin(), f.end(), 200);
  for (std::uint8_t v : blend_frame(p, pointers(frames))) ASSERT_EQ(v, 200);
  // Weights: a rising ramp (i + 0.5) / R where a neighbour lies before, falling where one lies after.
  const Axis& middle = p.tiles[1].x;  // cores [16, 32) of extent 48, halo 4
  const std::vector<float> w = blend_weights(middle, 2);
  ASSERT_EQ(w.size(), static_cast<std::size_t>(2 * (middle.end - middle.start)));
  EXPECT_FLOAT_EQ(w[0], 0.5f / 16);
  EXPECT_FLOAT_EQ(w[15], 15.5f / 16);
  EXPECT_FLOAT_EQ(w[16], 1.0f);
  EXPECT_FLOAT_EQ(w.back(), 0.5f / 16);
}

TEST(SpatialBlendTest, OneTileKeepsItsPixels) {
  Plan p = bare_plan(16, 8, 2);
  p.tiles.push_back(Tile{split(16, 320, 8, 24)[0], split(8, 240, 8, 24)[0]});
  const auto frames = tile_frames(p, 4);
  EXPECT_EQ(blend_frame(p, pointers(frames)), frames[0]);
}

// ---------------------------------------------------------------------------------------------
// The tiled flow with a synthetic pass: each tile's frames are flat colours.

struct FlowFixture : ::testing::Test {
  void SetUp() override {
    at::set_num_threads(2);
    // Grid 32 x 8 at scale 2: two columns with an overlap, one row; output 64 x 16.
    p.input_w = 64;
    p.input_h = 16;
    p.grid_w = 32;
    p.grid_h = 8;
    p.scale = 2;
    p.out_w = 64;
    p.out_h = 16;
    for (const Axis& c : split(32, 24, 8, 4)) p.tiles.push_back(Tile{c, split(8, 24, 8, 4)[0]});
    ASSERT_EQ(p.tiles.size(), 2u);
    clock.start = 0;
    clock.timescale = 30000;
    info.has_audio = false;
    info.frame_rate = 30000.0 / 1001.0;
    output = dir / "clip.mp4";
  }

  void TearDown() override { bx::detail::set_available_space_for_testing({}); }

  // A pass that writes `frames` frames of value 100 + 10 x tile.
  TilePass pass_writing(int frames, std::function<void(std::size_t, int)> each = {}) {
    return [this, frames, each](std::size_t i, const Tile& tile, const std::function<void(double)>& progress,
                                const std::function<void(const omb::MediaFrame&)>& sink) {
      for (int k = 0; k < frames; ++k) {
        if (each) each(i, k);
        omb::MediaFrame f;
        f.width = p.scale * (tile.x.end - tile.x.start);
        f.height = p.scale * (tile.y.end - tile.y.start);
        f.index = k;
        f.pts = {1001 * k, clock.timescale};
        f.duration = {1001, clock.timescale};
        f.rgb.assign(3 * static_cast<std::size_t>(f.width) * f.height, static_cast<std::uint8_t>(100 + 10 * i));
        sink(f);
      }
      progress(1.0);
    };
  }

  void run(const TilePass& pass) {
    RestoreTiled(dir / "input.mp4", output, 0.0, clock, p, info, [this] { return cancelled; },
                 [this](double v) { reported.push_back(v); }, pass);
  }

  bool leftovers() const {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind(".brax-tiles-", 0) == 0 ||
          e.path().filename() == "clip-brax-video.mp4")
        return true;
    return false;
  }

  fs::path scratch_dir() const {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind(".brax-tiles-", 0) == 0) return e.path();
    return {};
  }

  omb::test::TempDir dir;
  Plan p;
  omb::exact_time::Clock clock;
  omb::VideoInfo info;
  fs::path output;
  bool cancelled = false;
  std::vector<double> reported;
};

TEST_F(FlowFixture, WritesTheBlendedMovieAndReportsProgress) {
  testing::internal::CaptureStderr();
  run(pass_writing(3));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Braxen spatial tiles=2 grid=32x8 output=64x16 halo=4\n"),
            std::string::npos);
  EXPECT_FALSE(leftovers());
  const std::vector<double> want = {0.45, 0.9, 0.9 + 0.065 / 3, 0.9 + 0.065 * 2 / 3, 0.965, 0.97, 1.0};
  ASSERT_EQ(reported.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(reported[i], want[i], 1e-12) << i;

  omb::VideoReader reader(output);
  omb::MediaFrame f;
  int count = 0;
  while (reader.next(f)) {
    EXPECT_EQ(f.width, 64);
    EXPECT_EQ(f.height, 16);
    EXPECT_EQ(f.pts.value * 30000 / f.pts.timescale, 1001 * count);
    // Left core 100, right core 110, the ramp between them.
    EXPECT_NEAR(f.rgb[3 * (64 * 8 + 2)], 100, 3);
    EXPECT_NEAR(f.rgb[3 * (64 * 8 + 62)], 110, 3);
    ++count;
  }
  EXPECT_EQ(count, 3);
}

TEST_F(FlowFixture, RefusesExistingFilesAndLeavesThemAlone) {
  { std::ofstream(output) << "theirs"; }
  EXPECT_EQ(omb::test::message_of([&] { run(pass_writing(1)); }), kExists);
  fs::remove(output);
  fs::create_symlink(dir / "nowhere", dir / "clip-brax-video.mp4");
  EXPECT_EQ(omb::test::message_of([&] { run(pass_writing(1)); }), kExists);
  EXPECT_TRUE(fs::is_symlink(dir / "clip-brax-video.mp4"));
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(scratch_dir(), fs::path());
}

TEST_F(FlowFixture, CancellationLeavesNothingBehind) {
  // Cancelled during tile 1's pass, and during the merge.
  for (int stage = 0; stage < 2; ++stage) {
    cancelled = false;
    reported.clear();
    const TilePass pass = pass_writing(2, [&](std::size_t i, int) {
      if (stage == 0 && i == 1) cancelled = true;
    });
    const TilePass wrapped = [&](std::size_t i, const Tile& t, const std::function<void(double)>& progress,
                                 const std::function<void(const omb::MediaFrame&)>& sink) {
      pass(i, t, progress, sink);
      if (stage == 1 && i == 1) cancelled = true;
    };
    EXPECT_EQ(omb::test::message_of([&] { run(wrapped); }), "cancelled") << stage;
    EXPECT_FALSE(leftovers()) << stage;
    EXPECT_FALSE(fs::exists(output)) << stage;
  }
}

TEST_F(FlowFixture, MismatchedOrTruncatedScratchFails) {
  // Tile 1 restores one frame fewer.
  EXPECT_EQ(omb::test::message_of([&] {
              run([&](std::size_t i, const Tile& t, const std::function<void(double)>& progress,
                      const std::function<void(const omb::MediaFrame&)>& sink) {
                pass_writing(i == 0 ? 3 : 2)(i, t, progress, sink);
              });
            }),
            kTiming);
  EXPECT_FALSE(leftovers());

  // Tile 0's file loses its last byte after it was written.
  EXPECT_EQ(omb::test::message_of([&] {
              run([&](std::size_t i, const Tile& t, const std::function<void(double)>& progress,
                      const std::function<void(const omb::MediaFrame&)>& sink) {
                pass_writing(3)(i, t, progress, sink);
                if (i == 1) {
                  const fs::path zero = scratch_dir() / "0";
                  fs::resize_file(zero, fs::file_size(zero) - 1);
                }
              });
            }),
            kTiming);
  EXPECT_FALSE(leftovers());
  EXPECT_FALSE(fs::exists(output));

  // Tile 1's frames carry other times.
  EXPECT_EQ(omb::test::message_of([&] {
              run([&](std::size_t i, const Tile& t, const std::function<void(double)>& progress,
                      const std::function<void(const omb::MediaFrame&)>& sink) {
                pass_writing(2)(i, t, progress, [&](const omb::MediaFrame& f) {
                  omb::MediaFrame g = f;
                  if (i == 1) g.pts.value += 1;
                  sink(g);
                });
              });
            }),
            kTiming);
  EXPECT_FALSE(leftovers());
}

TEST_F(FlowFixture, StopsWhenTheScratchSpaceRunsOut) {
  // Tile 1 needs 32 + 3 x 40 x 16 bytes a frame (1952); tile 0 wrote 3 frames.
  bx::detail::set_available_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(3 * 1952 - 1); });
  int passes = 0;
  EXPECT_EQ(omb::test::message_of([&] {
              run([&](std::size_t i, const Tile& t, const std::function<void(double)>& progress,
                      const std::function<void(const omb::MediaFrame&)>& sink) {
                ++passes;
                pass_writing(3)(i, t, progress, sink);
              });
            }),
            kNoSpace);
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(leftovers());
  bx::detail::set_available_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(3 * 1952); });
  run(pass_writing(3));
  EXPECT_TRUE(fs::exists(output));
}

// With audio the output is a new movie and the temporary one is removed afterwards. Someone else's
// movie that took the temporary path while the audio was attached is not the run's to remove.
TEST_F(FlowFixture, AttachingAudioRemovesOnlyTheRunsOwnTemporaryMovie) {
  omb::test::make_clip(dir / "input.mp4", 64, 16, 3, "30000/1001", 0.5);
  info.has_audio = true;
  const fs::path temporary = dir / "clip-brax-video.mp4";
  for (const bool swapped : {false, true}) {
    fs::remove(output);
    bool attaching = false;
    bool replaced = false;
    RestoreTiled(dir / "input.mp4", output, 0.0, clock, p, info,
                 [&] {
                   // The first poll after 0.97 is the audio attachment's, with the movie complete.
                   if (swapped && attaching && !replaced) {
                     fs::copy_file(temporary, dir / "theirs.mp4");
                     fs::rename(dir / "theirs.mp4", temporary);
                     replaced = true;
                   }
                   return false;
                 },
                 [&](double v) { attaching = v == 0.97; }, pass_writing(3));
    EXPECT_EQ(replaced, swapped);
    EXPECT_TRUE(fs::exists(output)) << swapped;
    EXPECT_EQ(fs::exists(temporary), swapped);
    EXPECT_EQ(scratch_dir(), fs::path()) << swapped;
    omb::VideoReader reader(output);
    EXPECT_TRUE(reader.info().has_audio) << swapped;
  }
}

TEST(SpatialScratchTest, RecordsAreTheHeaderAndThePixels) {
  omb::test::TempDir dir;
  fs::path path;
  {
    Scratch scratch(dir / "out.mp4");
    path = scratch.path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_EQ(path.filename().string().rfind(".brax-tiles-", 0), 0u);
    EXPECT_EQ(scratch.file(12), path / "12");
    std::ofstream(scratch.file(0)) << "x";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(omb::test::message_of([&] { Scratch(dir / "missing" / "out.mp4"); }), "无法保存视频分块临时数据");
}

}  // namespace
}  // namespace bx::spatial
