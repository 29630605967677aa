// Fuzz target: the W8 linear operator on arbitrary shapes and bytes. The packed container (INT8
// weights and BF16 row scales) comes from a weights file, so the operator must refuse every
// container, activation or bias that does not fit before it touches memory, and its kernels must
// stay inside the buffers for every shape it accepts. The first bytes choose the shapes and the
// flaws; the rest fill the tensors. Runs single-threaded.
#include "native/common/w8_linear.h"
#include "native/platform/cpu_form.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// Fills a tensor's bytes from the input, cycling through it (zeros when it is empty).
void fill(at::Tensor& t, const std::uint8_t* data, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(t.data_ptr());
  const std::size_t n = static_cast<std::size_t>(t.numel()) * t.element_size();
  for (std::size_t i = 0; i < n; ++i) out[i] = size == 0 ? 0 : data[i % size];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  at::set_num_threads(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cpu = omb::platform::cpu;
  if (size < 6) return 0;
  const std::uint8_t flags = data[0];
  const std::int64_t M = data[1] % 9;       // rows, 0 to 8
  const std::int64_t K = data[2] % 80 + 1;  // inner size, odd ones included
  const std::int64_t N = data[3] % 48 + 1;  // output size
  const std::int64_t columns = K / 2 + 1 + ((flags & 0x01) ? data[4] % 3 - 1 : 0);
  const std::int64_t bias_size = N + ((flags & 0x02) ? data[5] % 3 - 1 : 0);
  const std::uint8_t* payload = data + 6;
  const std::size_t payload_size = size - 6;

  std::vector<std::int64_t> x_shape;
  switch ((flags >> 2) & 0x03) {
    case 0: x_shape = {K}; break;
    case 1: x_shape = {M, K}; break;
    case 2: x_shape = {2, M, K}; break;
    default: x_shape = {M, 1, K}; break;
  }
  at::Tensor x = at::empty(x_shape, at::kBFloat16);
  if (flags & 0x10) x = at::empty(x_shape, at::kFloat);  // the wrong activation type
  fill(x, payload, payload_size);

  // A row-major container, or (flawed) the transpose of a column-major one.
  at::Tensor packed = (flags & 0x20) ? at::empty({columns, N}, at::kBFloat16).t()
                                     : at::empty({N, columns}, at::kBFloat16);
  fill(packed, payload, payload_size);

  std::optional<at::Tensor> bias;
  if (flags & 0x40) {
    bias = at::empty({bias_size}, at::kBFloat16);
    fill(*bias, payload, payload_size);
  }
  if ((flags & 0x80) && x.dim() > 1) x = x.transpose(0, x.dim() - 1).contiguous().transpose(0, x.dim() - 1);

  // What an accepted product returns: x's leading dimensions and N outputs, in BF16.
  std::vector<std::int64_t> expected = x.sizes().vec();
  expected.back() = N;
  for (const cpu::Form form : {cpu::Form::portable, cpu::Form::avx2, cpu::Form::avx512}) {
    if (!cpu::processor_runs(form)) continue;
    const cpu::ScopedCpuForm forced(form);
    at::Tensor out;
    try {
      out = omb::torch_backend::w8_linear(x, packed, bias);
    } catch (const c10::Error&) {
      continue;  // arguments that do not fit are refused
    }
    if (out.scalar_type() != at::kBFloat16 || out.sizes().vec() != expected) std::abort();
  }
  return 0;
}
