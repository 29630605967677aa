// Fuzz target: the Neural Engine FFN probe's manifests on arbitrary bytes. The input is the model
// folder's manifest.json and the capture folder's manifest.json, separated by a NUL byte; the
// artefacts both name are fixed (ffn_probe_fixture.h), and the capture manifest's digest is written
// into the model manifest wherever the placeholder stands, so that mutations reach the checks behind
// the binding. The probe is built as the pipeline builds it; an accepted probe must report a bucket
// of 1 to 2048 rows.
#include "fuzz/ffn_probe_fixture.h"
#include "fuzz/fuzz_support.h"
#include "native/platform/common_crypto.h"
#include "native/torch/ane_ffn.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void require(bool ok) {
  if (!ok) std::abort();
}

void write_files(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, bytes] : files) {
    fs::create_directories((root / name).parent_path());
    omb::fuzz::write_file(root / name, bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const omb::fuzz::Scratch scratch;
  static const bool written = [] {
    write_files(scratch / "capture", omb::fuzz::probe_capture_files());
    write_files(scratch / "model", omb::fuzz::probe_model_files());
    return true;
  }();
  (void)written;
  const std::vector<std::string_view> parts = omb::fuzz::split_parts(data, size, 2);
  std::string model_manifest(parts[0]);
  const std::string digest = omb::platform::sha256_hex(parts[1].data(), parts[1].size());
  const std::string placeholder = omb::fuzz::kCaptureDigest;
  for (std::size_t at = model_manifest.find(placeholder); at != std::string::npos;
       at = model_manifest.find(placeholder, at + digest.size())) {
    model_manifest.replace(at, placeholder.size(), digest);
  }
  omb::fuzz::write_file(scratch / "model" / "manifest.json", model_manifest);
  omb::fuzz::write_file(scratch / "capture" / "manifest.json", parts[1]);

  std::shared_ptr<omb::torch_backend::AneFfn> probe;
  try {
    probe = std::make_shared<omb::torch_backend::AneFfn>(scratch / "model", scratch / "capture");
  } catch (const std::exception&) {
    return 0;  // refusals are the expected outcome
  }
  const nlohmann::json report = nlohmann::json::parse(probe->report());
  const std::int64_t bucket = report.at("bucket").get<std::int64_t>();
  require(bucket >= 1 && bucket <= 2048);
  return 0;
}
