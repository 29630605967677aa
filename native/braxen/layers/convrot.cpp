// Host side of the INT8 ConvRot TensorOps kernels: the availability rules, the process-wide
// pipelines (built once, on the first query or call; a failed build turns the path off for the
// process and is reported once on standard error), the encoding of the rotation and of the W8A8
// projections on the MPS stream, and the registration of the kernels with the Metal stand-in
// (their bodies are in convrot_kernels.cpp). Any thread may call these functions.
#include "native/braxen/layers/convrot.h"

#include "native/braxen/layers/convrot_kernels.h"
#include "native/platform/metal.h"
#include "native/platform/mps.h"
#include "native/platform/process_info.h"

#include <c10/util/Exception.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace bx {
namespace {

namespace metal = omb::platform::metal;
namespace mps = omb::platform::mps;
namespace kernels = detail::convrot;

// One threadgroup of this size rotates one row. With the SIMD width of 32 that build insists on,
// 256 threads form 8 SIMD groups, which is where the 8 entries in kRotateStaticMemory come from.
constexpr std::uint64_t kRotateThreads = 256;
constexpr std::uint64_t kInt8Threshold = 28672;  // 2 x 14336: the widest Wan activation's scratch
constexpr std::int64_t kMaxRows = 65535;

// Rotation buffers.
constexpr std::uint32_t kRotInput = 0, kRotCodes = 1, kRotScales = 2, kRotRows = 3, kRotColumns = 4;
// The rotation's threadgroup-memory argument: the rotated row, 2 bytes a column.
constexpr std::uint32_t kRotScratch = 0;
// GEMM buffers.
constexpr std::uint32_t kA = 0, kW = 1, kOut = 2, kM = 3, kN = 4, kK = 5, kAScales = 6, kWScales = 7,
                        kSwizzle = 8, kTilesM = 9, kTilesN = 10, kBias = 11;

// The rotation's own threadgroup memory: the per-SIMD-group maxima and non-finite flags.
constexpr std::uint64_t kRotateStaticMemory = 8 * 4 + 8 * 4;

// The text names the kernel but holds no body: what runs is the C++ body registered below under
// the same name. The name here, in the registration and in build's new_function call must
// therefore stay identical.
constexpr const char* kRotateSource =
    "// Braxen ConvRot: 256-point Hadamard rotation by H4 butterflies, per-row INT8 quantisation\n"
    "kernel brax_rotate_quantize\n";

constexpr const char* kGemmSource =
    "// Braxen ConvRot: W8A8 GEMM template, int8 fragments, int32 accumulators, fused epilogue\n"
    "// PROJECTION(name, BM, bias, gelu) instantiations\n"
    "kernel brax_w8a8\n"
    "kernel brax_w8a8_small\n"
    "kernel brax_w8a8_gelu\n"
    "kernel brax_w8a8_gelu_small\n";

// One variant of the GEMM kernel. The tile height is fixed per variant, so the caller has to pick
// the variant whose `tile_rows` equals the height it sized its dispatch for.
struct Projection {
  const char* name;
  std::int64_t tile_rows;  // BM
  bool gelu;
};
// The order is relied on: project_int8 computes the index as 2 for GELU plus 1 for the small tile,
// and build takes even indices as 128-row and odd ones as 32-row variants.
constexpr std::array<Projection, 4> kProjections{{{"brax_w8a8", 128, false},
                                                  {"brax_w8a8_small", 32, false},
                                                  {"brax_w8a8_gelu", 128, true},
                                                  {"brax_w8a8_gelu_small", 32, true}}};

// Each threadgroup handles one whole row, chosen by its position's width, and writes that row's k
// codes and its single scale. Rows do not depend on each other, so their order does not matter.
metal::KernelInstance rotate_instance(const metal::Macros&) {
  metal::KernelInstance instance;
  instance.static_threadgroup_memory_length = kRotateStaticMemory;
  instance.threadgroup_memory_indices = {kRotScratch};
  instance.body = [](const metal::Threadgroup& group) {
    const metal::Arguments& a = group.arguments;
    const std::uint32_t m = a.bytes_as<std::uint32_t>(kRotRows);
    const std::uint32_t k = a.bytes_as<std::uint32_t>(kRotColumns);
    const std::uint64_t row = group.position.width;
    std::int8_t* codes = a.buffer_as<std::int8_t>(kRotCodes) + row * k;
    float* scale = a.buffer_as<float>(kRotScales) + row;
    // Rows from m up to the padded count have no input behind them. They get zero codes and a
    // scale of 1, so a GEMM tile reaching into the padding meets defined values.
    if (row >= m) {
      std::fill(codes, codes + k, std::int8_t{0});
      *scale = 1.0f;
      return;
    }
    // The row is rotated in scratch at 2 bytes a column, so the encoder must have reserved at
    // least 2k bytes, as prepare_convrot_int8 does.
    TORCH_CHECK(a.threadgroup_memory_length(kRotScratch) >= 2ull * k,
                "brax_rotate_quantize: threadgroup memory too small");
    auto* scratch = static_cast<std::uint16_t*>(group.threadgroup_memory.at(kRotScratch));
    *scale = kernels::rotate_quantize_row(a.buffer_as<const std::uint16_t>(kRotInput) + row * k, codes, scratch, k);
  };
  return instance;
}

const metal::KernelRegistration kRotateRegistration{
    metal::KernelDefinition{"brax_rotate_quantize", {}, true, rotate_instance}};

// Builds the body shared by the four variants; the Projection is captured by value and supplies
// the tile height and the GELU flag. The limit of 1024 threads leaves room for the largest
// dispatch, 128 x 4 = 512.
metal::KernelInstance projection_instance(const Projection& projection) {
  metal::KernelInstance instance;
  instance.max_total_threads_per_threadgroup = 1024;
  instance.body = [projection](const metal::Threadgroup& group) {
    const metal::Arguments& a = group.arguments;
    const std::uint32_t s = a.bytes_as<std::uint32_t>(kSwizzle);
    // Undoes the swizzle of the dispatch grid: the low s bits of the width pick a tile row within
    // a band of 2^s, the height picks the band, and the remaining width bits give the tile column.
    // With s = 2, position (13, 1) is tile row 4 + 1 = 5 and tile column 3.
    const std::uint64_t tile_row = (group.position.height << s) + (group.position.width & ((1u << s) - 1));
    const std::uint64_t tile_column = group.position.width >> s;
    // The grid's height is rounded up to whole bands, so some positions have no tile. With 7 tile
    // rows and s = 2 there are 2 bands, or 8 slots, and slot 7 returns here.
    if (tile_row >= a.bytes_as<std::uint32_t>(kTilesM) || tile_column >= a.bytes_as<std::uint32_t>(kTilesN)) return;
    kernels::GemmArguments g;
    g.a = a.buffer_as<const std::int8_t>(kA);
    g.w = a.buffer_as<const std::int8_t>(kW);
    g.out = a.buffer_as<std::uint16_t>(kOut);
    g.a_scales = a.buffer_as<const float>(kAScales);
    g.w_scales = a.buffer_as<const float>(kWScales);
    g.bias = a.buffer_as<const std::uint16_t>(kBias);
    g.m = a.bytes_as<std::uint32_t>(kM);
    g.n = a.bytes_as<std::uint32_t>(kN);
    g.k = a.bytes_as<std::uint32_t>(kK);
    g.gelu = projection.gelu;
    // Tile indices become the first output row and column of the tile. The last tile can start
    // inside the output and extend past row m, so g.m carries the real row count along.
    kernels::gemm_tile(g, static_cast<std::int64_t>(tile_row) * projection.tile_rows, projection.tile_rows,
                       static_cast<std::int64_t>(tile_column) * kernels::kTileColumns);
  };
  return instance;
}

// The name and the Projection in an entry must use the same index; otherwise a pipeline would run
// with a tile height other than the one its dispatch assumes.
const std::array<metal::KernelRegistration, 4> kProjectionRegistrations{{
    metal::KernelRegistration{metal::KernelDefinition{
        kProjections[0].name, {}, true, [](const metal::Macros&) { return projection_instance(kProjections[0]); }}},
    metal::KernelRegistration{metal::KernelDefinition{
        kProjections[1].name, {}, true, [](const metal::Macros&) { return projection_instance(kProjections[1]); }}},
    metal::KernelRegistration{metal::KernelDefinition{
        kProjections[2].name, {}, true, [](const metal::Macros&) { return projection_instance(kProjections[2]); }}},
    metal::KernelRegistration{metal::KernelDefinition{
        kProjections[3].name, {}, true, [](const metal::Macros&) { return projection_instance(kProjections[3]); }}},
}};

bool os_supported() { return omb::platform::process_info::is_operating_system_at_least({26, 4, 0}); }

// The result of the single build. `spare` is the threadgroup memory in bytes left beside the
// rotation's static part. It becomes non-zero only after every pipeline has passed its checks, so
// callers test it alone and need not look at the pointers.
struct Pipelines {
  std::shared_ptr<const metal::ComputePipelineState> rotate;
  std::array<std::shared_ptr<const metal::ComputePipelineState>, 4> projections;
  std::uint64_t spare = 0;
};

// Builds every pipeline, or reports why not (the pipelines built so far are kept, `spare` stays 0).
void build(Pipelines& built) {
  metal::Device& device = mps::current_stream().device();
  metal::CompileOptions options;
  options.language_version = metal::LanguageVersion::version_4_0;
  // Safe math keeps the compiler from assuming that NaN and infinity never occur, which the
  // rotation's non-finite flags depend on.
  options.math_mode = metal::MathMode::safe;
  // The preset text is what gets printed if a call fails without filling in the error.
  metal::Error error{"unsupported pipeline resources"};
  const auto fail = [&error] {
    std::fprintf(stderr, "Braxen TensorOps initialization failed: %s\n", error.localized_description.c_str());
  };

  const auto rotate_library = device.new_library_with_source(kRotateSource, options, &error);
  if (rotate_library == nullptr) return fail();
  built.rotate = device.new_compute_pipeline_state(rotate_library->new_function("brax_rotate_quantize"), &error);
  if (built.rotate == nullptr) return fail();
  // The width must be exactly 32, as the static memory has room for 8 SIMD groups of a 256-thread
  // group and no more.
  if (built.rotate->thread_execution_width() != 32 ||
      built.rotate->max_total_threads_per_threadgroup() < kRotateThreads) {
    error.localized_description = "unsupported pipeline resources";
    return fail();
  }

  const auto library = device.new_library_with_source(kGemmSource, options, &error);
  if (library == nullptr) return fail();
  for (std::size_t i = 0; i < kProjections.size(); ++i) {
    built.projections[i] = device.new_compute_pipeline_state(library->new_function(kProjections[i].name), &error);
    if (built.projections[i] == nullptr) return fail();
    // Four threads per tile row, matching the threadgroup size in project_int8: 128 x 4 = 512 for
    // even indices, 32 x 4 = 128 for odd ones.
    const std::uint64_t threads = i % 2 == 0 ? 512 : 128;
    if (built.projections[i]->thread_execution_width() != 32 ||
        built.projections[i]->max_total_threads_per_threadgroup() < threads) {
      error.localized_description = "unsupported pipeline resources";
      return fail();
    }
  }
  const std::uint64_t maximum = device.max_threadgroup_memory_length();
  // The comparison prevents the unsigned subtraction from wrapping to a huge value. A limit of
  // 32768 bytes with 64 static bytes leaves 32704, enough for 16352 columns.
  if (built.rotate->static_threadgroup_memory_length() < maximum) {
    built.spare = maximum - built.rotate->static_threadgroup_memory_length();
  }
}

// The function-local static makes concurrent first callers wait for one build. On an unsupported
// system or device nothing is built and `spare` stays 0, so every size test against it fails.
const Pipelines& pipelines() {
  static const Pipelines built = [] {
    Pipelines p;
    if (os_supported() && tensorops_hardware_available()) build(p);
    return p;
  }();
  return built;
}

}  // namespace

bool tensorops_hardware_available() {
  // The order matters: the stream's device is asked for only once MPS is known to be available. No
  // pipeline is built by this query.
  return os_supported() && mps::is_available() &&
         mps::current_stream().device().supports_family(metal::GPUFamily::apple10);
}

bool tensorops_int8_available() { return mps::is_available() && pipelines().spare >= kInt8Threshold; }

// Tells whether an activation of this shape would pass the size checks of prepare_convrot_int8, so
// the two must change together. The shape is tested first: a bad one returns without triggering
// the pipeline build, and `cols` is known to be positive before the unsigned cast. For example,
// 14336 columns need 28672 spare bytes.
bool convrot_int8_fits(std::int64_t rows, std::int64_t cols) {
  return rows >= 1 && rows <= kMaxRows && cols > 0 && cols % kernels::kBlockK == 0 &&
         pipelines().spare >= 2 * static_cast<std::uint64_t>(cols);
}

ConvRotRows prepare_convrot_int8(const at::Tensor& x) {
  // The `spare` test also protects the pipeline pointer used below: at least one column is
  // required, so a `spare` of 0 after a failed build can never pass.
  TORCH_CHECK(x.defined() && x.device() == mps::device() && x.scalar_type() == at::kBFloat16 && x.dim() == 2 &&
                  x.is_contiguous() && x.size(0) >= 1 && x.size(0) <= kMaxRows && x.size(1) > 0 &&
                  x.size(1) % kernels::kBlockK == 0 && pipelines().spare >= 2 * static_cast<std::uint64_t>(x.size(1)),
              "Unsupported Braxen ConvRot TensorOps activation");
  const Pipelines& built = pipelines();
  const std::int64_t m = x.size(0), k = x.size(1);
  // Pads the row count to whole GEMM tiles: 40 rows become 64, 65 become 128 and 300 become 384.
  // The limit of 64 and the heights 32 and 128 must match `bm` in project_int8, or its last tile
  // would read past the codes.
  const std::int64_t r = m <= 64 ? (m + 31) / 32 * 32 : (m + 127) / 128 * 128;
  // Codes and scales are allocated for all r rows, while the last field keeps the real count m,
  // from which the projection sizes its output.
  ConvRotRows rows{at::empty({r, k}, x.options().dtype(at::kChar)), at::empty({r}, x.options().dtype(at::kFloat)), m};
  // The kernel reads these arguments as 32-bit values, so the 64-bit sizes are narrowed before
  // their bytes are passed.
  const std::uint32_t m32 = static_cast<std::uint32_t>(m), k32 = static_cast<std::uint32_t>(k);
  mps::Stream& stream = mps::current_stream();
  stream.dispatch_sync([&] {
    metal::ComputeCommandEncoder& encoder = stream.command_encoder();
    encoder.set_compute_pipeline_state(built.rotate);
    encoder.set_buffer(mps::buffer_of(x), mps::byte_offset_of(x), kRotInput);
    encoder.set_buffer(mps::buffer_of(rows.codes), mps::byte_offset_of(rows.codes), kRotCodes);
    encoder.set_buffer(mps::buffer_of(rows.scales), mps::byte_offset_of(rows.scales), kRotScales);
    encoder.set_bytes(&m32, sizeof m32, kRotRows);
    encoder.set_bytes(&k32, sizeof k32, kRotColumns);
    encoder.set_threadgroup_memory_length(2 * static_cast<std::uint64_t>(k), kRotScratch);
    // One threadgroup per padded row, not per real row, since the kernel itself has to fill the
    // padding.
    encoder.dispatch_threadgroups(metal::Size{static_cast<std::uint64_t>(r), 1, 1},
                                  metal::Size{kRotateThreads, 1, 1});
    // A projection encoded next reads the codes and scales written here; the barrier orders its
    // reads after these writes.
    encoder.memory_barrier_buffers();
  });
  return rows;
}

// Multiplies the quantised rows by the N x K weight and returns an m x N bfloat16 tensor. `rows`
// should come from prepare_convrot_int8, whose padding the tiles rely on. It is only read, so one
// prepared activation can serve several projections.
at::Tensor project_int8(const ConvRotRows& rows, const at::Tensor& w, const at::Tensor& w_scales,
                        const at::Tensor& bias, bool gelu) {
  // Beyond the kernel's own requirements, every operand must be a dense device tensor holding what
  // the kernel reads: it indexes N bias values and N scales straight from their buffers.
  const auto on_device = [](const at::Tensor& t) {
    return t.defined() && t.device() == mps::device() && t.is_contiguous();
  };
  TORCH_CHECK(on_device(w) && w.scalar_type() == at::kChar && w.dim() == 2 && w.size(0) > 0 &&
                  w.size(0) % kernels::kTileColumns == 0 && rows.codes.defined() && rows.codes.dim() == 2 &&
                  w.size(1) == rows.codes.size(1) && on_device(bias) && bias.scalar_type() == at::kBFloat16 &&
                  bias.numel() == w.size(0) && on_device(w_scales) && w_scales.scalar_type() == at::kFloat &&
                  w_scales.numel() == w.size(0),
              "Unsupported Braxen ConvRot TensorOps weight");
  const Pipelines& built = pipelines();
  // m is the real row count, not the padded first dimension of the codes, so no padding row
  // appears in the result.
  const std::int64_t m = rows.rows, n = w.size(0), k = w.size(1);
  const std::int64_t bm = m <= 64 ? 32 : 128;
  const std::uint32_t tiles_m = static_cast<std::uint32_t>((m + bm - 1) / bm);
  const std::uint32_t tiles_n = static_cast<std::uint32_t>(n / kernels::kTileColumns);
  // Taller outputs interleave more tile rows along the grid's width: up to 3 tile rows give s = 0,
  // 4 to 6 give 1, and 7 or more give 2. For 600 rows, tiles_m is 5 and s is 1.
  const std::uint32_t s = tiles_m < 4 ? 0 : tiles_m < 7 ? 1 : 2;
  at::Tensor out = at::empty({m, n}, bias.options());
  // With GELU and 300 rows the index is 2 + 0, the 128-row GELU variant. The limit of 64 must be
  // the one that chose `bm`.
  const auto& pipeline = built.projections[(gelu ? 2 : 0) + (m <= 64 ? 1 : 0)];
  const std::uint32_t m32 = static_cast<std::uint32_t>(m), n32 = static_cast<std::uint32_t>(n),
                      k32 = static_cast<std::uint32_t>(k);
  mps::Stream& stream = mps::current_stream();
  stream.dispatch_sync([&] {
    metal::ComputeCommandEncoder& encoder = stream.command_encoder();
    encoder.set_compute_pipeline_state(pipeline);
    encoder.set_buffer(mps::buffer_of(rows.codes), mps::byte_offset_of(rows.codes), kA);
    encoder.set_buffer(mps::buffer_of(w), mps::byte_offset_of(w), kW);
    encoder.set_buffer(mps::buffer_of(out), mps::byte_offset_of(out), kOut);
    encoder.set_bytes(&m32, sizeof m32, kM);
    encoder.set_bytes(&n32, sizeof n32, kN);
    encoder.set_bytes(&k32, sizeof k32, kK);
    encoder.set_buffer(mps::buffer_of(rows.scales), mps::byte_offset_of(rows.scales), kAScales);
    encoder.set_buffer(mps::buffer_of(w_scales), mps::byte_offset_of(w_scales), kWScales);
    encoder.set_bytes(&s, sizeof s, kSwizzle);
    encoder.set_bytes(&tiles_m, sizeof tiles_m, kTilesM);
    encoder.set_bytes(&tiles_n, sizeof tiles_n, kTilesN);
    encoder.set_buffer(mps::buffer_of(bias), mps::byte_offset_of(bias), kBias);
    // The width holds 2^s slots per tile column and the height is the number of bands, rounded up.
    // With tiles_m = 5 and s = 1 that is 3 bands, 6 slots per column, one of which the kernel
    // skips. The kernel decodes positions with the same s, passed above.
    encoder.dispatch_threadgroups(
        metal::Size{static_cast<std::uint64_t>(tiles_n) << s, (tiles_m + (1u << s) - 1) >> s, 1},
        metal::Size{static_cast<std::uint64_t>(bm) * 4, 1, 1});
    // Makes the finished output visible to later dispatches that read it.
    encoder.memory_barrier_buffers();
  });
  return out;
}

}  // namespace bx
