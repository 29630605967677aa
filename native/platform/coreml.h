// Stand-in for Core ML: compiled models loaded from `<name>.mlmodelc` directories and run on the CPU,
// multi-arrays (allocated, over caller memory, or over a pixel buffer), predictions with optional
// output backings, the available compute devices, and the framework's exceptions.
//
// Compiled model format (written by the model exporter, or by test support code):
//   <name>.mlmodelc/model.json: {"format": "mlmodelc-1",
//     "inputs":  [{"name": "x", "type": "float16" | "float32", "shape": [...]}],
//     "outputs": [{"name": "y", ...}],
//     "operations": [{"op": ..., "inputs": [names], "outputs": [names], ...}, ...]}
//   <name>.mlmodelc/weights/weight.bin: weight payloads, each behind a 16-byte little-endian region
//     header {magic 0xDEADBEEF (uint32), element type (uint32: 1 float16, 2 int8), element count
//     (uint64)} at the byte offset an operation names.
// Operations, on [N, C, H, W] values whose channel axis is 1:
//   linear {"weight": offset, "scale": offset?, "bias": offset?, "out_channels": n}: per position,
//     y[o] = (sum_c W[o][c] x[c]) * scale[o] + bias[o]; W is int8 or float16 [n, C], scale and bias
//     float16 [n];
//   gelu (tanh approximation), silu, add, mul (same shapes), split (equal parts along the channels),
//   pixel_unshuffle / pixel_shuffle {"factor": f}.
// Every operation computes in float32 and rounds its result to float16, as the Neural Engine does.
// Loaded models keep their weights as stored (int8 or float16). Inputs padded with repeated
// positions (the engine pads activations with zero rows to the compiled row count) cost only their
// distinct positions: in a model whose features are all [1, C, 1, T] and whose operations are all
// position-wise ones (linear, gelu, silu, add, mul, split; the shuffles are not), trailing positions
// equal to the last one in every input are computed once and their outputs copied. The copies equal
// the position computed for them bit for bit, but the positions computed may differ from computing
// all T in their last bits: a matrix product over fewer columns may sum in another order.
//
// Models are immutable once loaded: predictions on one model may run concurrently. Everything else
// is per object, one thread at a time. Test switches are process-wide and thread-safe.
#pragma once

#include "native/platform/corevideo.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace omb::platform::coreml {

// A framework exception (NSException). Deliberately not a std::exception: code that catches only
// standard exceptions lets it through, as on the real platform.
struct FrameworkException {
  std::optional<std::string> reason;
};

// An error object (NSError) with its localized description; empty when the framework gave none.
struct Error {
  std::string localized_description;
};

enum class DataType { Float16, Float32 };

// MLComputeUnits, with the framework's values.
enum class ComputeUnits : int { CPUOnly = 0, CPUAndGPU = 1, All = 2, CPUAndNeuralEngine = 3 };

enum class ComputeDevice { CPU, GPU, NeuralEngine };

// MLModel.availableComputeDevices. The Neural Engine is present unless a test removed it.
std::vector<ComputeDevice> available_compute_devices();

// An MLMultiArray: shape, strides (in elements) and data type over memory it keeps alive.
class MultiArray {
 public:
  using Deallocator = std::function<void(void*)>;

  // A new zero-filled array with contiguous strides. Fails (null, with `error`) for an empty or
  // non-positive shape.
  static std::shared_ptr<MultiArray> allocate(const std::vector<std::int64_t>& shape, DataType type,
                                              Error* error);
  // An array over caller memory; `deallocator` (may be empty) runs when the last reference goes.
  static std::shared_ptr<MultiArray> over_pointer(void* data, const std::vector<std::int64_t>& shape,
                                                  DataType type,
                                                  const std::vector<std::int64_t>& strides,
                                                  Deallocator deallocator, Error* error);
  // A Float16 array over a one-component half pixel buffer of width W and height H: the shape's last
  // dimension walks a row, the second one walks the rows ([1, H, 1, W] for the engine's surfaces).
  static std::shared_ptr<MultiArray> over_pixel_buffer(const corevideo::PixelBufferRef& buffer,
                                                       const std::vector<std::int64_t>& shape);

  ~MultiArray();
  MultiArray(const MultiArray&) = delete;
  MultiArray& operator=(const MultiArray&) = delete;

  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  DataType data_type() const { return type_; }
  void* data_pointer() const { return data_; }
  // The number of bytes at data_pointer() that belong to the array (what getBytesWithHandler hands
  // out with the pointer): the allocation, the surface from the array's start, or, over caller
  // memory, the span its shape and strides reach.
  std::size_t byte_count() const { return bytes_; }
  // The pixel buffer the array lies over, or null.
  const corevideo::PixelBufferRef& pixel_buffer() const { return pixel_buffer_; }

  // The array's elements as a float32 CPU tensor of its shape (a copy), and the reverse.
  at::Tensor to_float() const;
  void assign(const at::Tensor& values);

 private:
  friend class Model;
  MultiArray() = default;

  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  DataType type_ = DataType::Float16;
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
  Deallocator deallocator_;
  std::shared_ptr<void> owned_;
  corevideo::PixelBufferRef pixel_buffer_;
};

using MultiArrayRef = std::shared_ptr<MultiArray>;

// A feature's multi-array constraint (MLFeatureDescription.multiArrayConstraint).
struct FeatureDescription {
  std::string name;
  std::vector<std::int64_t> shape;
  DataType type = DataType::Float16;
};

struct ModelConfiguration {
  ComputeUnits compute_units = ComputeUnits::All;
};

// MLDictionaryFeatureProvider: named multi-array features.
using FeatureProvider = std::map<std::string, MultiArrayRef>;

// MLPredictionOptions: output backings by feature name.
struct PredictionOptions {
  std::map<std::string, MultiArrayRef> output_backings;
};

class Model {
 public:
  // Loads the compiled model directory `path`. Returns null and fills `error` when it does not load
  // (missing directory or weights blob, malformed description, a region that does not match).
  static std::shared_ptr<const Model> load(const std::filesystem::path& path,
                                           const ModelConfiguration& configuration, Error* error);

  const std::vector<FeatureDescription>& inputs() const { return inputs_; }
  const std::vector<FeatureDescription>& outputs() const { return outputs_; }
  // The description of the input or output named `name`, or null.
  const FeatureDescription* input(const std::string& name) const;
  const FeatureDescription* output(const std::string& name) const;
  ComputeUnits compute_units() const { return compute_units_; }

  // Runs one prediction. Inputs must match their descriptions (shape and type); an output with a
  // backing is written into the backing (see set_backing_mode_for_testing). Returns the outputs, or
  // nothing with `error` filled.
  std::optional<FeatureProvider> predict(const FeatureProvider& features,
                                         const PredictionOptions& options, Error* error) const;

  struct Operation;
  ~Model();

 private:
  Model() = default;

  std::vector<FeatureDescription> inputs_;
  std::vector<FeatureDescription> outputs_;
  std::vector<Operation> operations_;
  ComputeUnits compute_units_ = ComputeUnits::All;
  // Every feature is [1, C, 1, T] with one T and every operation works position by position, so
  // positions that repeat the last one can be computed once (see predict).
  bool position_wise_ = false;
};

using ModelRef = std::shared_ptr<const Model>;

// The region header that precedes each weight payload in weights/weight.bin.
constexpr std::uint32_t kRegionMagic = 0xDEADBEEF;
constexpr std::uint32_t kRegionFloat16 = 1;
constexpr std::uint32_t kRegionInt8 = 2;
constexpr std::size_t kRegionHeaderBytes = 16;

// Test switches.
void set_neural_engine_available_for_testing(bool available);
// How a prediction treats an output backing: written into and returned (the normal case), written
// into the backing's surface but returned as a new array over that surface, or ignored in favour of
// a fresh array.
enum class BackingMode { Honoured, SameSurfaceNewArray, FreshArray };
void set_backing_mode_for_testing(BackingMode mode);
// While set, every load, prediction and device query throws FrameworkException{reason}.
void set_framework_exception_for_testing(bool enabled, std::optional<std::string> reason = {});
// While non-empty, every prediction fails with this error description.
void set_prediction_failure_for_testing(std::optional<std::string> description);
// Whether predictions compute trailing positions that repeat the last one only once (the default);
// off, every position is computed, as the plain reference of that shortcut.
void set_repeated_positions_shortcut_for_testing(bool enabled);
// The positions (along the last axis of the first input) that predictions have computed since the
// process started: a model the shortcut serves adds those it computed, any other model all of them.
std::uint64_t computed_positions_for_testing();
// Outputs that a prediction allocates itself (no backing) report this many bytes fewer than their
// strides reach, as a faulty framework would; 0 (the default) reports them whole.
void set_output_byte_shortfall_for_testing(std::size_t bytes);

}  // namespace omb::platform::coreml
