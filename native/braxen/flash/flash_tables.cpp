// The Flash decoder's tables of the token grid: rotary tables and their application, and the window
// mask (see flash_layers.h).
//
// The BF16 rotation forms every product and sum in float32 from BF16 values and rounds each to BF16
// (round to nearest even), as libtorch's BF16 operations of the reference do; this file compiles
// without contracted multiply-adds so that no rounding is skipped.
#include "native/braxen/flash/flash_layers.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bx::detail::flash {
namespace {

// cos and sin of one axis at `coordinates` (float32 [m]): [m, d] each, every value followed by its
// copy; the frequencies are 1 / 10000^(2i / d) from a float32 range.
std::pair<at::Tensor, at::Tensor> axis(const at::Tensor& coordinates, std::int64_t d) {
  // The range steps by 2, giving d / 2 frequencies: for d = 16 there are 8, starting at 1 and then
  // about 0.316.
  const at::Tensor frequencies = 1.0 / at::pow(10000.0, at::arange(0, d, 2, at::kFloat) / static_cast<double>(d));
  const at::Tensor angles = coordinates.unsqueeze(1) * frequencies.unsqueeze(0);
  // Each angle fills two neighbouring channels, the pair that rotate turns together. The result
  // must be contiguous because rope copies its rows through raw pointers.
  return {angles.cos().repeat_interleave(2, 1).contiguous(), angles.sin().repeat_interleave(2, 1).contiguous()};
}

// BF16 is the upper half of a float32, so shifting the bits up is exact: 0x3F80 becomes
// 0x3F800000, which is 1.0.
float widen(std::uint16_t bits) {
  const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &wide, sizeof value);
  return value;
}

// Round to nearest even; NaN becomes the quiet NaN 0x7FC0.
std::uint16_t narrow(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Adding 0x7FFF plus the lowest kept bit carries into the upper half above a tie, and at a tie
  // only if that bit is odd. 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82. A carry may
  // run on into the exponent, which gives the next larger value or infinity.
  const auto rounded = static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
  // Without this test a NaN with only low bits set, such as 0x7F800001, would round to 0x7F80,
  // which is infinity. Infinity itself is not above the limit and keeps its rounded bits.
  return (bits & 0x7FFFFFFFu) > 0x7F800000u ? std::uint16_t{0x7FC0} : rounded;
}

// value rounded to BF16, as a float.
float round_bf16(float value) { return widen(narrow(value)); }

}  // namespace

Rope rope(const at::Tensor& like, std::int64_t h, std::int64_t w, const std::vector<int>& times) {
  // from_blob does not own its memory, so this copy must live until axis has computed its own
  // tensors from it.
  std::vector<float> time_values(times.begin(), times.end());
  const auto t = static_cast<std::int64_t>(times.size());
  const auto time = axis(at::from_blob(time_values.data(), {t}, at::kFloat), 16);
  // Rows and columns count from 0 in each plane, so the same cell in two planes differs only by
  // its time channels.
  const auto row = axis(at::arange(h, at::kFloat), 24);
  const auto column = axis(at::arange(w, at::kFloat), 24);
  // Positions ordered by time value, then row, then column: 16 time, 24 row and 24 column channels.
  const auto table = [&](const at::Tensor& a, const at::Tensor& b, const at::Tensor& c) {
    at::Tensor out = at::empty({t * h * w, kHeadDim}, at::kFloat);
    const float* time_values = a.data_ptr<float>();
    const float* row_values = b.data_ptr<float>();
    const float* column_values = c.data_ptr<float>();
    float* o = out.data_ptr<float>();
    // The loop runs over list entries, not distinct times, so {0, 0, -1, 0} gives four full
    // planes. Position (i * h + r) * w + col is the key's index in the joined planes: with h = 2
    // and w = 3, i = 1, r = 1, col = 2 is row 11.
    for (std::int64_t i = 0; i < t; ++i) {
      for (std::int64_t r = 0; r < h; ++r) {
        for (std::int64_t col = 0; col < w; ++col, o += kHeadDim) {
          std::memcpy(o, time_values + i * 16, 16 * sizeof(float));
          std::memcpy(o + 16, row_values + r * 24, 24 * sizeof(float));
          std::memcpy(o + 40, column_values + col * 24, 24 * sizeof(float));
        }
      }
    }
    // The values are computed in float32 and rounded to the target dtype only here, at the end.
    return out.to(like.options());
  };
  return {table(time.first, row.first, column.first), table(time.second, row.second, column.second)};
}

at::Tensor rotate_reference(const at::Tensor& x, const Rope& table) {
  const std::int64_t n = x.size(2);
  using at::indexing::None;
  using at::indexing::Slice;
  const at::Tensor even = x.index({"...", Slice(0, None, 2)});
  const at::Tensor odd = x.index({"...", Slice(1, None, 2)});
  // The two channels of a pair hold the same cosine and sine, so the even ones are enough: 32 per
  // position.
  const at::Tensor c = table.first.index({Slice(), Slice(0, None, 2)}).view({1, 1, n, 32});
  const at::Tensor s = table.second.index({Slice(), Slice(0, None, 2)}).view({1, 1, n, 32});
  // Stacking on a new last axis and flattening it puts each even result next to its odd partner
  // again.
  return at::stack({even * c - odd * s, even * s + odd * c}, -1).flatten(-2);
}

at::Tensor rotate(const at::Tensor& x, const Rope& table) {
  TORCH_CHECK(x.dim() == 4 && x.size(3) == kHeadDim && table.first.dim() == 2 && table.first.size(0) == x.size(2) &&
                  table.first.size(1) == kHeadDim && table.second.sizes() == table.first.sizes(),
              "rotate expects x [B, heads, N, 64] and tables [N, 64]");
  // The loop below reads raw 16-bit values in host memory, so all three tensors must be BF16 and
  // on the CPU; anything else takes the libtorch route.
  if (x.scalar_type() != at::kBFloat16 || table.first.scalar_type() != at::kBFloat16 ||
      table.second.scalar_type() != at::kBFloat16 || x.device() != table.first.device() || !x.device().is_cpu()) {
    return rotate_reference(x, table);
  }
  // Only the 64 channels need to be adjacent. The other strides are read from the tensor, so a
  // transposed view such as project's query is used without a copy.
  const at::Tensor source = x.stride(3) == 1 ? x : x.contiguous();
  const at::Tensor cos = table.first.contiguous();
  const at::Tensor sin = table.second.contiguous();
  at::Tensor out = at::empty(x.sizes(), x.options());
  const std::int64_t heads = x.size(1);
  const std::int64_t n = x.size(2);
  const auto* in = reinterpret_cast<const std::uint16_t*>(source.data_ptr<at::BFloat16>());
  const auto* c_table = reinterpret_cast<const std::uint16_t*>(cos.data_ptr<at::BFloat16>());
  const auto* s_table = reinterpret_cast<const std::uint16_t*>(sin.data_ptr<at::BFloat16>());
  auto* target = reinterpret_cast<std::uint16_t*>(out.data_ptr<at::BFloat16>());
  const std::int64_t s0 = source.stride(0);
  const std::int64_t s1 = source.stride(1);
  const std::int64_t s2 = source.stride(2);
  // r counts rows over batch, head and token, in the order of the contiguous output, so each row
  // is written by one thread only. With 2 heads and n = 100, r = 250 is token 50 of head 0 in
  // batch 1.
  at::parallel_for(0, x.size(0) * heads * n, 256, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t token = r % n;
      const std::int64_t head = (r / n) % heads;
      const std::int64_t batch = r / (n * heads);
      const std::uint16_t* v = in + batch * s0 + head * s1 + token * s2;
      const std::uint16_t* c = c_table + token * kHeadDim;
      const std::uint16_t* s = s_table + token * kHeadDim;
      std::uint16_t* o = target + r * kHeadDim;
      for (std::int64_t i = 0; i < kHeadDim; i += 2) {
        const float even = widen(v[i]);
        const float odd = widen(v[i + 1]);
        const float ci = widen(c[i]);
        const float si = widen(s[i]);
        // Each pair turns as a 2-D vector: (1, 0) becomes (cos, sin). The products are rounded
        // before they are combined, so merging these steps would change the last bits.
        o[i] = narrow(round_bf16(even * ci) - round_bf16(odd * si));
        o[i + 1] = narrow(round_bf16(even * si) + round_bf16(odd * ci));
      }
    }
  });
  return out;
}

at::Tensor window_mask(std::int64_t start, std::int64_t end, std::int64_t h, std::int64_t w,
                       std::int64_t planes, bool condition) {
  const std::int64_t plane_tokens = h * w;
  const std::int64_t keys = planes * plane_tokens;
  at::Tensor mask = at::empty({end - start, keys}, at::kBool);
  bool* data = mask.data_ptr<bool>();
  at::parallel_for(start, end, 16, [&](std::int64_t begin, std::int64_t stop) {
    for (std::int64_t i = begin; i < stop; ++i) {
      const std::int64_t row = i / w;
      const std::int64_t column = i % w;
      // Queries are numbered over the whole grid but the mask starts at row 0 for `start`, so a
      // chunk's rows are offset by it.
      bool* out = data + (i - start) * keys;
      // The mask is allocated uninitialised, so the row must be cleared before the windows are
      // set.
      std::memset(out, 0, static_cast<std::size_t>(keys));
      for (std::int64_t p = 0; p < planes; ++p) {
        const std::int64_t r = window_radius(p, condition);
        const std::int64_t top = std::max<std::int64_t>(0, row - r);
        // The window is half-open, reaching r cells back but r - 1 forward, and is clipped at the
        // grid's edges. With r = 12 and h = 68, row 30 sees rows 18 to 41 and row 5 sees rows 0 to
        // 16.
        const std::int64_t bottom = std::min(h, row + r);
        const std::int64_t left = std::max<std::int64_t>(0, column - r);
        const std::int64_t right = std::min(w, column + r);
        for (std::int64_t y = top; y < bottom; ++y) {
          // A grid row of the window is one unbroken run of keys, since planes follow each other
          // and each is stored row by row. The run is not empty, as it contains the query's own
          // column.
          std::memset(out + p * plane_tokens + y * w + left, 1, static_cast<std::size_t>(right - left));
        }
      }
    }
  });
  return mask;
}

}  // namespace bx::detail::flash
