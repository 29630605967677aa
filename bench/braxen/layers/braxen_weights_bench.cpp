// Materialising every tensor of a Braxen checkpoint through bx::Weights (open, header checks,
// positioned reads into tensors of their own) against the plain way of getting the same bytes:
// mmap the file and memcpy each tensor's range into a fresh tensor. The checkpoint is a full-size
// Flash checkpoint without shared payloads (about 160 MB), written once to a temporary directory and
// read from the page cache; stored dtypes are kept so both sides move the same bytes.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/braxen/layers/weights.h"
#include "native/braxen/layers/weight_slice.h"
#include "native/platform/mps.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/temp_dir.h"

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;

struct FlashFile {
  FlashFile() {
    omb::test::FlashOptions options;
    options.sharing = omb::test::Sharing::None;
    spec = omb::test::flash_checkpoint(bx::BraxCheckpoint::FlashX4, options);
    path = dir / "flash.safetensors";
    omb::test::write_checkpoint(path, spec);
    bytes = fs::file_size(path);
  }
  omb::test::TempDir dir;
  omb::test::CheckpointSpec spec;
  fs::path path;
  std::uintmax_t bytes = 0;
};

// The header of a safetensors file and the offset of its data block.
nlohmann::json read_header(const fs::path& path, std::uint64_t& data_offset) {
  std::ifstream in(path, std::ios::binary);
  unsigned char field[8] = {};
  in.read(reinterpret_cast<char*>(field), 8);
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | field[i];
  std::string text(length, '\0');
  in.read(text.data(), static_cast<std::streamsize>(length));
  data_offset = 8 + length;
  return nlohmann::json::parse(text);
}

const FlashFile& flash_file() {
  static const auto file = std::make_unique<FlashFile>();
  return *file;
}

void BM_WeightsMaterialiseAll(benchmark::State& state) {
  const omb::bench::ThreadScope threads(1);
  const FlashFile& file = flash_file();
  for (auto _ : state) {
    bx::Weights weights(file.path.string(), omb::platform::mps::device(), at::kBFloat16,
                        /*keep_dtypes=*/true, bx::BraxCheckpoint::FlashX4, true);
    for (const omb::test::TensorSpec& t : file.spec.tensors) benchmark::DoNotOptimize(weights.get(t.name));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes));
}
BENCHMARK(BM_WeightsMaterialiseAll)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_WeightsMaterialiseAll_Baseline(benchmark::State& state) {
  const omb::bench::ThreadScope threads(1);
  const FlashFile& file = flash_file();
  // Where each tensor lies, worked out once outside the timed loop.
  std::uint64_t data_offset = 0;
  const nlohmann::json header = read_header(file.path, data_offset);
  std::vector<bx::detail::WeightSlice> slices;
  for (const omb::test::TensorSpec& t : file.spec.tensors)
    slices.push_back(bx::detail::weight_slice(header.at(t.name), data_offset, file.bytes));

  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    void* addr = ::mmap(nullptr, file.bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    for (const bx::detail::WeightSlice& s : slices) {
      at::Tensor t = at::empty(s.shape, at::TensorOptions().dtype(s.dtype));
      std::memcpy(t.data_ptr(), static_cast<const char*>(addr) + s.offset, s.bytes);
      benchmark::DoNotOptimize(t);
    }
    ::munmap(addr, file.bytes);
    ::close(fd);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes));
}
BENCHMARK(BM_WeightsMaterialiseAll_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
