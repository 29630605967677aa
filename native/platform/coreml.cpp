// CPU stand-in for Core ML: model loading with shape inference, multi-arrays and predictions.
#include "native/platform/coreml.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace omb::platform::coreml {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Loads a model folder (a JSON description and a blob of weights) into a checked list of
// operations and runs it on the CPU with libtorch. Model::load() carries shapes through the
// operations in their listed order, so that predict() can reshape and index without checking
// again. predict() copies the inputs into float32 scratch values held by name, runs the operations
// in turn, rounds each result to half precision and writes the outputs into the caller's backings
// or new multi-arrays. Predictions share the scratch list and the switches below, which mutexes
// and atomics guard.
std::atomic<bool> g_neural_engine{true};
std::atomic<int> g_backing_mode{static_cast<int>(BackingMode::Honoured)};
std::mutex g_switch_mutex;
bool g_throw = false;                        // guarded by g_switch_mutex
std::optional<std::string> g_throw_reason;   // guarded by g_switch_mutex
std::optional<std::string> g_prediction_failure;  // guarded by g_switch_mutex
// Bytes taken off the size reported by arrays that predict() allocates; their memory keeps its
// full length.
std::atomic<std::size_t> g_output_shortfall{0};
std::atomic<bool> g_repeat_shortcut{true};
// Running total over the predictions that got past their input checks. Nothing resets it, so a
// reader compares two readings.
std::atomic<std::uint64_t> g_computed_positions{0};

// load(), predict() and available_compute_devices() call this first and outside any try block, so
// the exception reaches their caller instead of turning into an Error.
void maybe_throw() {
  std::lock_guard<std::mutex> lock(g_switch_mutex);
  if (g_throw) throw FrameworkException{g_throw_reason};
}

// Does not check for overflow: callers pass shapes that valid_shape() has accepted.
std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

// Row-major strides in elements, built from the last dimension backwards: shape [2, 3, 4] gives
// [12, 4, 1].
std::vector<std::int64_t> contiguous_strides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

// Accepts one or more dimensions of at least 1 whose product is at most 2^40. The limit is divided
// by d before anything is multiplied, so n cannot overflow: with n = 2^30, d = 1024 just passes
// and d = 1025 is refused. Testing d < 1 first keeps zero out of the division.
bool valid_shape(const std::vector<std::int64_t>& shape) {
  if (shape.empty()) return false;
  std::int64_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 1 || n > (std::int64_t{1} << 40) / d) return false;
    n *= d;
  }
  return true;
}

at::ScalarType scalar_type(DataType type) {
  return type == DataType::Float16 ? at::kHalf : at::kFloat;
}

std::size_t element_size(DataType type) { return type == DataType::Float16 ? 2 : 4; }

}  // namespace

// ---- compute devices ----------------------------------------------------------------------------

std::vector<ComputeDevice> available_compute_devices() {
  maybe_throw();
  std::vector<ComputeDevice> devices{ComputeDevice::CPU, ComputeDevice::GPU};
  if (g_neural_engine.load(std::memory_order_acquire)) devices.push_back(ComputeDevice::NeuralEngine);
  return devices;
}

// ---- multi-arrays -------------------------------------------------------------------------------

MultiArray::~MultiArray() {
  // Only over_pointer() sets a deallocator. The other arrays let go of their memory through owned_
  // or pixel_buffer_, which are destroyed after this body.
  if (deallocator_) deallocator_(data_);
}

std::shared_ptr<MultiArray> MultiArray::allocate(const std::vector<std::int64_t>& shape, DataType type,
                                                 Error* error) {
  if (!valid_shape(shape)) {
    if (error != nullptr) error->localized_description = "invalid multi-array shape";
    return nullptr;
  }
  std::shared_ptr<MultiArray> array(new MultiArray());
  array->shape_ = shape;
  array->strides_ = contiguous_strides(shape);
  array->type_ = type;
  // At most 2^40 elements of at most 4 bytes, so the product fits in 64 bits.
  const std::size_t bytes = static_cast<std::size_t>(element_count(shape)) * element_size(type);
  auto memory = std::make_shared<corevideo::IOSurface>(bytes);  // zeroed, 64-byte aligned
  array->data_ = memory->base();
  array->bytes_ = bytes;
  // data_ points into this surface, so the array has to hold it for its whole life.
  array->owned_ = std::move(memory);
  return array;
}

// Wraps the caller's memory without copying it. Strides count elements, not bytes, and may leave
// gaps between rows. When the arguments are refused the deallocator is not run, so the memory
// stays the caller's to release.
std::shared_ptr<MultiArray> MultiArray::over_pointer(void* data, const std::vector<std::int64_t>& shape,
                                                     DataType type,
                                                     const std::vector<std::int64_t>& strides,
                                                     Deallocator deallocator, Error* error) {
  if (data == nullptr || !valid_shape(shape) || strides.size() != shape.size()) {
    if (error != nullptr) error->localized_description = "invalid multi-array shape or strides";
    return nullptr;
  }
  for (std::int64_t s : strides) {
    if (s < 0) {
      if (error != nullptr) error->localized_description = "invalid multi-array shape or strides";
      return nullptr;
    }
  }
  // Index of the furthest element reached, from which the byte size follows. Shape [2, 3] with
  // strides [4, 1] gives 1 * 4 + 2 * 1 = 6, so the array spans 7 elements, or 14 bytes in Float16,
  // and not the 12 bytes of its six values.
  std::int64_t last = 0;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    // Keeps each term of the sum within 2^40 before it is multiplied out.
    if (strides[d] > (std::int64_t{1} << 40) / shape[d]) {
      if (error != nullptr) error->localized_description = "invalid multi-array shape or strides";
      return nullptr;
    }
    last += (shape[d] - 1) * strides[d];
  }
  std::shared_ptr<MultiArray> array(new MultiArray());
  array->shape_ = shape;
  array->strides_ = strides;
  array->type_ = type;
  array->data_ = data;
  array->bytes_ = static_cast<std::size_t>(last + 1) * element_size(type);
  array->deallocator_ = std::move(deallocator);
  return array;
}

// Views a one-component half-float pixel buffer as an array without copying. The last dimension
// must be the buffer's width and the product of the others its height; any mismatch returns null,
// with no error text.
std::shared_ptr<MultiArray> MultiArray::over_pixel_buffer(const corevideo::PixelBufferRef& buffer,
                                                          const std::vector<std::int64_t>& shape) {
  if (!buffer || buffer->pixel_format() != corevideo::kOneComponent16Half || !valid_shape(shape) ||
      shape.back() != buffer->width() || element_count(shape) / shape.back() != buffer->height()) {
    return nullptr;
  }
  // Rows may be padded, so the outer strides are built from the bytes per row and not from the
  // width. Shape [1, 4, 1, 6] over rows of 64 bytes has 32 elements per row and gets strides [128,
  // 32, 32, 1].
  const std::int64_t row = static_cast<std::int64_t>(buffer->bytes_per_row() / 2);
  std::vector<std::int64_t> strides(shape.size(), 1);
  std::int64_t rows_below = 1;
  for (std::size_t i = shape.size() - 1; i-- > 0;) {
    strides[i] = row * rows_below;
    rows_below *= shape[i];
  }
  std::shared_ptr<MultiArray> array(new MultiArray());
  array->shape_ = shape;
  array->strides_ = std::move(strides);
  array->type_ = DataType::Float16;
  array->data_ = buffer->base_address();
  array->bytes_ = buffer->bytes_per_row() * static_cast<std::size_t>(buffer->height());
  // Holding the reference keeps the memory behind data_ in place.
  array->pixel_buffer_ = buffer;
  return array;
}

// A Float16 array yields a new tensor. For Float32 the conversion has nothing to do, so the result
// shares the array's memory and is valid no longer than the array.
at::Tensor MultiArray::to_float() const {
  return at::from_blob(data_, shape_, strides_, at::TensorOptions().dtype(scalar_type(type_)))
      .to(at::kFloat);
}

// copy_ converts to the stored type and follows the strides, so padding between rows is left
// untouched.
void MultiArray::assign(const at::Tensor& values) {
  at::from_blob(data_, shape_, strides_, at::TensorOptions().dtype(scalar_type(type_))).copy_(values);
}

// ---- models -------------------------------------------------------------------------------------

struct Model::Operation {
  // Selects the branch in both load() and predict(); a new kind of operation needs one in each.
  std::string op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  at::Tensor weight;  // [out, in] in its stored type, int8 or float16 (linear)
  at::Tensor scale;   // float32 [out, 1] or undefined
  at::Tensor bias;    // float32 [out, 1] or undefined
  // Block side of the two pixel shuffles; stays 0 for other operations.
  std::int64_t factor = 0;
};

// Defined here, where Operation is a complete type, because destroying the list of operations
// needs that.
Model::~Model() = default;

namespace {

// Scratch memory of predictions: flat byte buffers on a shared list, handed out by best fit (a
// buffer at most twice the size asked for) and given back when their lease ends. Every value of a
// prediction and every float32 copy of a stored weight lives in one, so repeated predictions neither
// allocate nor fault in fresh pages: the list holds as much as predictions ever used at once.
// Leases may be taken and given back on any thread.
class Scratch {
 public:
  // Owns one buffer. Moving from a lease leaves its tensor undefined, so a buffer is given back by
  // exactly one lease and never twice.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::size_t bytes) : buffer_(take(bytes)) {}
    ~Lease() {
      if (buffer_.defined()) give(std::move(buffer_));
    }
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        // The buffer held so far goes back to the list before the new one replaces it, so tensors
        // viewing the old one must no longer be in use.
        if (buffer_.defined()) give(std::move(buffer_));
        buffer_ = std::move(other.buffer_);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The first bytes of the buffer as a contiguous tensor of `shape` and `type`.
    at::Tensor view(at::IntArrayRef shape, at::ScalarType type) const {
      // The buffer may be larger than asked for, so it is cut to the exact byte count before its
      // type changes. The view must not be used after the lease ends: it would still keep the
      // storage alive, but another prediction may already be writing there.
      const std::int64_t bytes = c10::multiply_integers(shape) * static_cast<std::int64_t>(c10::elementSize(type));
      return buffer_.narrow(0, 0, bytes).view(type).view(shape);
    }

   private:
    at::Tensor buffer_;  // flat bytes, at least as many as asked for
  };

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::multimap<std::size_t, at::Tensor>& free_list() {
    static std::multimap<std::size_t, at::Tensor> list;
    return list;
  }
  static at::Tensor take(std::size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex());
      auto& list = free_list();
      // The smallest buffer that is large enough. If it is much too large it stays on the list for
      // a bigger request: for 1000 bytes a buffer of 2000 is taken and one of 2002 is not.
      const auto fit = list.lower_bound(bytes);
      if (fit != list.end() && fit->first / 2 <= bytes) {
        at::Tensor t = std::move(fit->second);
        // Removed while the lock is still held, so no other thread can be handed the same buffer.
        list.erase(fit);
        return t;
      }
    }
    // Allocation happens after the lock is released, so a slow one does not hold up other
    // predictions.
    return at::empty({static_cast<std::int64_t>(std::max<std::size_t>(bytes, 1))}, at::kByte);
  }
  static void give(at::Tensor t) {
    // Filed under its full size, not the size last asked for, so a buffer keeps its capacity from
    // one use to the next.
    const auto bytes = static_cast<std::size_t>(t.numel());
    std::lock_guard<std::mutex> lock(mutex());
    free_list().emplace(bytes, std::move(t));
  }
};

// A value of a prediction: a contiguous float32 tensor in a scratch buffer of its own.
struct Value {
  // Declared before the tensor, so that on destruction the tensor goes first and the buffer is
  // given back after it.
  Scratch::Lease lease;
  at::Tensor tensor;
};

// The elements hold whatever the buffer last contained; the caller must write all of them.
Value make_value(at::IntArrayRef shape) {
  Value v;
  v.lease = Scratch::Lease(static_cast<std::size_t>(c10::multiply_integers(shape)) * sizeof(float));
  v.tensor = v.lease.view(shape, at::kFloat);
  return v;
}

// Writes `source` rounded to the nearest float16 (ties to even, overflow to infinity) into `target`,
// which may be `source` itself.
void round_half_into(const at::Tensor& source, at::Tensor& target) {
  // The half-precision copy has a buffer of its own, which is what allows `source` and `target` to
  // be the same tensor.
  const Scratch::Lease half(static_cast<std::size_t>(source.numel()) * 2);
  at::Tensor h = half.view(source.sizes(), at::kHalf);
  h.copy_(source);
  target.copy_(h);
}

// A rounded value holding `source`.
Value rounded_value(const at::Tensor& source) {
  Value v = make_value(source.sizes());
  round_half_into(source, v.tensor);
  return v;
}

// The linear product of the float32 weight and x [1, in, tokens], as at::matmul forms it: the
// product of x's transpose and the weight's, transposed into [1, out, tokens].
void linear_product(const at::Tensor& weight, const at::Tensor& x, at::Tensor& y) {
  // With 8 inputs, 16 outputs and 5 tokens, a [5, 8] matrix times an [8, 16] one gives [5, 16],
  // which is copied transposed into the [16, 5] slice of y. The batch dimension must be 1, which
  // predict() checks before calling.
  const std::int64_t tokens = x.size(2), out = weight.size(0);
  const Scratch::Lease product_memory(static_cast<std::size_t>(tokens * out) * sizeof(float));
  at::Tensor product = product_memory.view({tokens, out}, at::kFloat);
  at::mm_out(product, x.mT().reshape({tokens, x.size(1)}), weight.t());
  y.select(0, 0).copy_(product.t());
}

// How many leading positions a prediction computes: from the last of them to the end, every
// position equals the last one bit for bit in every input. Inputs are float32 [1, C, 1, T].
std::int64_t computed_positions(const std::vector<at::Tensor>& inputs, std::int64_t positions) {
  std::int64_t live = 1;
  for (const at::Tensor& x : inputs) {
    // Compared as integers, so equal NaN patterns count as repeats while 0.0 and -0.0 do not, as
    // floats would have it the other way round.
    const at::Tensor bits = x.view(at::kInt).view({-1, positions});
    // One flag per position, set when all channels match the last position.
    const at::Tensor repeats = bits.eq(bits.narrow(1, positions - 1, 1)).all(0);
    const bool* r = repeats.data_ptr<bool>();
    // Walks back from the end to the start of the repeated run. With 6 positions of which 3, 4 and
    // 5 are equal, first ends at 3 and positions 0 to 3 are computed. A match before a differing
    // position does not count.
    std::int64_t first = positions - 1;
    while (first > 0 && r[first - 1]) --first;
    // The input with the shortest repeated tail decides, since a position can be skipped only if
    // it repeats in all inputs.
    live = std::max(live, first + 1);
  }
  return live;
}

// Whether every output position of `op` depends only on the same position of its inputs. A list of
// those known to, so that an operation added later does not qualify for the repeated-position
// shortcut until it is added here.
bool position_wise_operation(const std::string& op) {
  static constexpr const char* kPositionWise[] = {"linear", "gelu", "silu", "add", "mul", "split"};
  return std::any_of(std::begin(kPositionWise), std::end(kPositionWise),
                     [&](const char* name) { return op == name; });
}

// Raised by the parsing helpers and load(); load() catches it and turns its text into the Error.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A whole number of the description that a 64-bit integer holds; a fraction, a number outside that
// range or another type does not load (converting it would be undefined or wrap).
std::int64_t integer(const json& j, const std::string& what) {
  if (!j.is_number_integer() ||
      (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    throw LoadError("invalid " + what);
  }
  return j.get<std::int64_t>();
}

// A value that is not a string makes get() throw a JSON exception, which load() handles in the
// same way as a LoadError.
DataType parse_type(const json& j) {
  const std::string t = j.get<std::string>();
  if (t == "float16") return DataType::Float16;
  if (t == "float32") return DataType::Float32;
  throw LoadError("unsupported feature type " + t);
}

FeatureDescription parse_feature(const json& j) {
  FeatureDescription d;
  d.name = j.at("name").get<std::string>();
  d.type = parse_type(j.at("type"));
  const json& shape = j.at("shape");
  if (!shape.is_array()) throw LoadError("invalid shape of feature " + d.name);
  for (const json& n : shape) d.shape.push_back(integer(n, "shape of feature " + d.name));
  if (!valid_shape(d.shape)) throw LoadError("invalid shape of feature " + d.name);
  return d;
}

// The payload of the region at `offset` in its stored type (float16, or int8 where allowed), which
// must hold `count` elements.
at::Tensor read_region(const std::vector<std::uint8_t>& blob, const json& offset_json,
                       std::int64_t count, bool allow_int8) {
  // The parser stores non-negative whole numbers as unsigned, so this refuses negative offsets and
  // fractions.
  if (!offset_json.is_number_unsigned()) throw LoadError("weight region outside the weights blob");
  const std::uint64_t offset = offset_json.get<std::uint64_t>();
  // The offset is compared with the size first, so that the subtraction cannot wrap around.
  if (offset > blob.size() || blob.size() - offset < kRegionHeaderBytes) {
    throw LoadError("weight region outside the weights blob");
  }
  // Reads four little-endian bytes from the highest down: 01 02 00 00 gives 0x201, or 513.
  auto le32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | blob[at + i];
    return v;
  };
  // The header holds the magic at byte 0, the type at byte 4 and a 64-bit element count at byte 8,
  // all little-endian.
  std::uint64_t stored_count = 0;
  for (int i = 7; i >= 0; --i) stored_count = (stored_count << 8) | blob[offset + 8 + i];
  const std::uint32_t magic = le32(offset);
  const std::uint32_t type = le32(offset + 4);
  if (magic != kRegionMagic) throw LoadError("weight region without its header");
  if (stored_count != static_cast<std::uint64_t>(count)) throw LoadError("weight region of the wrong size");
  const std::size_t element = type == kRegionFloat16 ? 2 : type == kRegionInt8 ? 1 : 0;
  if (element == 0 || (type == kRegionInt8 && !allow_int8)) throw LoadError("unsupported weight type");
  const std::uint64_t start = offset + kRegionHeaderBytes;
  // Divides the remaining bytes instead of multiplying the count, which could overflow. With 10
  // bytes left, 5 float16 elements fit and 6 do not. This comes before the allocation, so its size
  // is bounded by the blob.
  if ((blob.size() - start) / element < stored_count) throw LoadError("weight region outside the weights blob");
  at::Tensor raw = at::empty({count}, type == kRegionFloat16 ? at::kHalf : at::kChar);
  // Copied out because the blob is gone once load() returns, and because the payload may start at
  // an address unsuited to its type.
  std::memcpy(raw.data_ptr(), blob.data() + start, static_cast<std::size_t>(count) * element);
  return raw;
}

}  // namespace

// Checks the files, then parses and validates the whole description before returning a model, so a
// failure leaves the caller with null and a text in `error` if one was given. Shapes are tracked
// by value name, and each operation must pass the rules of its kind before its outputs are
// recorded.
std::shared_ptr<const Model> Model::load(const fs::path& path, const ModelConfiguration& configuration,
                                         Error* error) {
  maybe_throw();
  auto fail = [&](const std::string& text) -> std::shared_ptr<const Model> {
    if (error != nullptr) error->localized_description = text;
    return nullptr;
  };
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fail("The compiled model does not exist.");
  const fs::path description = path / "model.json";
  const fs::path weights = path / "weights" / "weight.bin";
  if (!fs::is_regular_file(description, ec)) return fail("The model description is missing.");
  if (!fs::is_regular_file(weights, ec)) return fail("The model's weights are missing.");
  try {
    std::ifstream in(description, std::ios::binary);
    const json j = json::parse(in);
    if (j.at("format").get<std::string>() != "mlmodelc-1") throw LoadError("unsupported model format");
    std::ifstream wb(weights, std::ios::binary);
    const std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(wb)),
                                         std::istreambuf_iterator<char>());
    std::shared_ptr<Model> model(new Model());
    model->compute_units_ = configuration.compute_units;
    // The shape each name has at this point of the list. As an operation can read only names
    // already here, the description must list operations in execution order.
    std::map<std::string, std::vector<std::int64_t>> shapes;
    for (const json& f : j.at("inputs")) {
      model->inputs_.push_back(parse_feature(f));
      shapes[model->inputs_.back().name] = model->inputs_.back().shape;
    }
    for (const json& f : j.at("outputs")) model->outputs_.push_back(parse_feature(f));
    for (const json& o : j.at("operations")) {
      Operation op;
      op.op = o.at("op").get<std::string>();
      op.inputs = o.at("inputs").get<std::vector<std::string>>();
      op.outputs = o.at("outputs").get<std::vector<std::string>>();
      std::vector<std::vector<std::int64_t>> in;
      for (const std::string& name : op.inputs) {
        const auto found = shapes.find(name);
        if (found == shapes.end()) throw LoadError("operation " + op.op + " reads an unknown value " + name);
        // The code below and in predict() indexes four dimensions, with channels at index 1.
        if (found->second.size() != 4) throw LoadError("operation " + op.op + " needs 4-D values");
        in.push_back(found->second);
      }
      const std::size_t arity = (op.op == "add" || op.op == "mul") ? 2 : 1;
      if (in.size() != arity) throw LoadError("operation " + op.op + " has the wrong number of inputs");
      // Starts as the shape of the first input; the branches change what their operation changes,
      // and gelu, silu, add and mul leave it as it is.
      std::vector<std::int64_t> out = in[0];
      std::size_t outputs = 1;
      if (op.op == "linear") {
        const std::int64_t n = integer(o.at("out_channels"), "linear width");
        // Keeps n times the input channels within 2^40, so the element count passed to
        // read_region() cannot overflow.
        if (n < 1 || n > (std::int64_t{1} << 40) / in[0][1]) throw LoadError("invalid linear width");
        // The weight stays in its stored type, int8 or float16, and is widened at each prediction.
        // Scale and bias have one value per output channel, are widened once here, and may not be
        // int8.
        op.weight = read_region(blob, o.at("weight"), n * in[0][1], true).view({n, in[0][1]});
        if (o.contains("scale")) op.scale = read_region(blob, o.at("scale"), n, false).to(at::kFloat).view({n, 1});
        if (o.contains("bias")) op.bias = read_region(blob, o.at("bias"), n, false).to(at::kFloat).view({n, 1});
        out[1] = n;
      } else if (op.op == "gelu" || op.op == "silu") {
      } else if (op.op == "add" || op.op == "mul") {
        if (in[0] != in[1]) throw LoadError("operation " + op.op + " on values of different shapes");
      } else if (op.op == "split") {
        outputs = op.outputs.size();
        // Testing for no outputs first avoids a remainder by zero. Twelve channels into three
        // outputs give four each; into five they are refused.
        if (outputs < 1 || in[0][1] % static_cast<std::int64_t>(outputs) != 0) {
          throw LoadError("split into unequal parts");
        }
        out[1] = in[0][1] / static_cast<std::int64_t>(outputs);
      } else if (op.op == "pixel_unshuffle" || op.op == "pixel_shuffle") {
        op.factor = integer(o.at("factor"), "shuffle factor");
        const std::int64_t f = op.factor;
        // No value holds more than 2^40 elements, so a larger factor divides none.
        if (f < 1 || f > (std::int64_t{1} << 20)) throw LoadError("invalid shuffle factor");
        if (op.op == "pixel_unshuffle") {
          // Height and width are traded for channels: [1, 3, 8, 8] with factor 2 becomes [1, 12,
          // 4, 4].
          if (in[0][2] % f != 0 || in[0][3] % f != 0) throw LoadError("pixel_unshuffle of an uneven size");
          out = {in[0][0], in[0][1] * f * f, in[0][2] / f, in[0][3] / f};
        } else {
          // The reverse: [1, 12, 4, 4] with factor 2 becomes [1, 3, 8, 8]. The limit on the factor
          // keeps f * f within 2^40.
          if (in[0][1] % (f * f) != 0) throw LoadError("pixel_shuffle of uneven channels");
          out = {in[0][0], in[0][1] / (f * f), in[0][2] * f, in[0][3] * f};
        }
      } else {
        throw LoadError("unsupported operation " + op.op);
      }
      if (op.outputs.size() != outputs) throw LoadError("operation " + op.op + " has the wrong number of outputs");
      if (!valid_shape(out)) throw LoadError("operation " + op.op + " makes too large a value");
      // A name may be written again; later operations then see the new shape, just as predict()
      // replaces the value.
      for (const std::string& name : op.outputs) shapes[name] = out;
      model->operations_.push_back(std::move(op));
    }
    for (const FeatureDescription& f : model->outputs_) {
      const auto found = shapes.find(f.name);
      // Compared after all operations, so the shape checked is that of the last value written
      // under the name. This also ensures that predict() finds each output.
      if (found == shapes.end() || found->second != f.shape) {
        throw LoadError("output " + f.name + " does not match its description");
      }
    }
    // Whether every feature is [1, C, 1, T] with one T and every operation is one of those known to
    // work position by position: then each output position depends only on that position of the inputs.
    const auto row = [&](const FeatureDescription& f) {
      return f.shape.size() == 4 && f.shape[0] == 1 && f.shape[2] == 1 && f.shape[3] == model->inputs_.front().shape[3];
    };
    // The test for no inputs must come first, because `row` reads the front one. Position-wise
    // operations keep the last dimension, so checking the features covers the values in between.
    model->position_wise_ =
        !model->inputs_.empty() && std::all_of(model->inputs_.begin(), model->inputs_.end(), row) &&
        std::all_of(model->outputs_.begin(), model->outputs_.end(), row) &&
        std::all_of(model->operations_.begin(), model->operations_.end(),
                    [](const Operation& op) { return position_wise_operation(op.op); });
    return model;
  } catch (const std::exception& e) {
    return fail(std::string("The model could not be loaded: ") + e.what());
  }
}

// The pointer refers into the model and is valid no longer than the model is.
const FeatureDescription* Model::input(const std::string& name) const {
  for (const FeatureDescription& f : inputs_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FeatureDescription* Model::output(const std::string& name) const {
  for (const FeatureDescription& f : outputs_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Runs in four stages: validate and copy the inputs, shorten them when trailing positions repeat,
// execute the operations, and write the outputs. Refusals return nothing and put a text in `error`
// when it is given. The model itself is not modified, and the values live in scratch buffers of
// this call.
std::optional<FeatureProvider> Model::predict(const FeatureProvider& features,
                                              const PredictionOptions& options, Error* error) const {
  maybe_throw();
  auto fail = [&](const std::string& text) -> std::optional<FeatureProvider> {
    if (error != nullptr) error->localized_description = text;
    return std::nullopt;
  };
  {
    std::lock_guard<std::mutex> lock(g_switch_mutex);
    if (g_prediction_failure) return fail(*g_prediction_failure);
  }
  at::NoGradGuard no_grad;
  // Each value is released after the last operation reading it; the model's outputs are kept.
  std::map<std::string, std::size_t> last_read;
  // Later operations overwrite earlier entries, leaving the index of the last reader for each
  // name.
  for (std::size_t k = 0; k < operations_.size(); ++k) {
    for (const std::string& name : operations_[k].inputs) last_read[name] = k;
  }
  // Outputs lose their entry even when an operation reads them, so the release step below passes
  // over them.
  for (const FeatureDescription& d : outputs_) last_read.erase(d.name);

  std::map<std::string, Value> values;
  for (const FeatureDescription& d : inputs_) {
    const auto found = features.find(d.name);
    if (found == features.end() || !found->second) return fail("Missing input feature " + d.name + ".");
    const MultiArray& a = *found->second;
    // Shape and type must match exactly; there is no conversion of a Float32 array for a Float16
    // feature.
    if (a.shape() != d.shape || a.data_type() != d.type) {
      return fail("The input feature " + d.name + " does not match the model's description.");
    }
    Value v = make_value(a.shape_);
    // Brings strided or half-precision input into contiguous float32, so the operations deal with
    // one layout and do not touch the caller's arrays.
    v.tensor.copy_(at::from_blob(a.data_, a.shape_, a.strides_, at::TensorOptions().dtype(scalar_type(a.type_))));
    values[d.name] = std::move(v);
  }
  // Trailing positions that repeat the last one have the outputs of that one: only [0, live) are
  // computed, and the outputs' position live - 1 is copied over the rest.
  const std::int64_t positions = position_wise_ ? inputs_.front().shape[3] : 0;
  // For a model that is not position-wise both counts are 0, so the tests of live < positions
  // below are false.
  std::int64_t live = positions;
  if (position_wise_ && g_repeat_shortcut.load(std::memory_order_acquire)) {
    std::vector<at::Tensor> inputs;
    for (const FeatureDescription& d : inputs_) inputs.push_back(values.at(d.name).tensor);
    live = computed_positions(inputs, positions);
    if (live < positions) {
      for (const FeatureDescription& d : inputs_) {
        Value& v = values.at(d.name);
        Value narrow = make_value({1, d.shape[1], 1, live});
        // The leading positions move to a smaller value, and the assignment gives the full-size
        // buffer back at once.
        narrow.tensor.copy_(v.tensor.narrow(3, 0, live));
        v = std::move(narrow);
      }
    }
  }
  // Without the position-wise property the last dimension of the first input is counted in full.
  const std::int64_t computed = position_wise_ ? live : inputs_.empty() ? 0 : inputs_.front().shape.back();
  g_computed_positions.fetch_add(static_cast<std::uint64_t>(computed), std::memory_order_relaxed);
  for (std::size_t k = 0; k < operations_.size(); ++k) {
    const Operation& op = operations_[k];
    const at::Tensor& x = values.at(op.inputs[0]).tensor;
    std::vector<Value> out;
    if (op.op == "linear") {
      const auto s = x.sizes();
      const std::int64_t rows = op.weight.size(0);
      // The weight in float32 lives for this product only: a loaded model keeps the stored form.
      const Scratch::Lease weight_memory(static_cast<std::size_t>(op.weight.numel()) * sizeof(float));
      at::Tensor weight = weight_memory.view(op.weight.sizes(), at::kFloat);
      weight.copy_(op.weight);
      // Height and width are merged into one token dimension, so one matrix product serves all
      // positions: [1, 8, 2, 3] becomes [1, 8, 6].
      const at::Tensor x3 = x.reshape({s[0], s[1], s[2] * s[3]});
      Value y = make_value({s[0], rows, s[2], s[3]});
      // A view of y, so everything written to y3 lands in the result.
      at::Tensor y3 = y.tensor.view({s[0], rows, s[2] * s[3]});
      if (s[0] == 1) {
        linear_product(weight, x3, y3);
      } else {
        y3.copy_(at::matmul(weight, x3));
      }
      // Scale comes before bias, and each spreads its one value per output channel over all
      // tokens. The product, scale and bias are worked out in float32 and rounded once at the end;
      // rounding in between would change the results.
      if (op.scale.defined()) y3.mul_(op.scale);
      if (op.bias.defined()) y3.add_(op.bias);
      round_half_into(y.tensor, y.tensor);
      out.push_back(std::move(y));
    } else if (op.op == "gelu" || op.op == "silu") {
      Value y = make_value(x.sizes());
      if (op.op == "gelu") {
        at::gelu_out(y.tensor, x, "tanh");
      } else {
        at::silu_out(y.tensor, x);
      }
      round_half_into(y.tensor, y.tensor);
      out.push_back(std::move(y));
    } else if (op.op == "add" || op.op == "mul") {
      const at::Tensor& other = values.at(op.inputs[1]).tensor;
      // load() has required equal shapes, so this is the shape of either input.
      Value y = make_value(at::infer_size(x.sizes(), other.sizes()));
      if (op.op == "add") {
        at::add_out(y.tensor, x, other);
      } else {
        at::mul_out(y.tensor, x, other);
      }
      round_half_into(y.tensor, y.tensor);
      out.push_back(std::move(y));
    } else if (op.op == "split") {
      // The parts are views of x, so each is copied into a value of its own before x can be
      // released. load() has made sure the channels divide evenly, which gives exactly one part
      // per output name.
      for (const at::Tensor& part : at::chunk(x, static_cast<std::int64_t>(op.outputs.size()), 1)) {
        out.push_back(rounded_value(part));
      }
    } else if (op.op == "pixel_unshuffle") {
      out.push_back(rounded_value(at::pixel_unshuffle(x, op.factor)));
    } else {
      // What remains is pixel_shuffle, as load() refuses unknown operations.
      out.push_back(rounded_value(at::pixel_shuffle(x, op.factor)));
    }
    // Stored only after the computation, so an operation may write to the name it reads.
    for (std::size_t i = 0; i < out.size(); ++i) values[op.outputs[i]] = std::move(out[i]);
    for (const std::string& name : op.inputs) {
      const auto last = last_read.find(name);
      // If the operation wrote its result under an input's name, erasing that name would drop the
      // new value. An input listed twice, as in adding a value to itself, is harmless: the second
      // erase finds nothing.
      const bool rewritten = std::find(op.outputs.begin(), op.outputs.end(), name) != op.outputs.end();
      if (last != last_read.end() && last->second == k && !rewritten) values.erase(name);
    }
  }
  const auto mode = static_cast<BackingMode>(g_backing_mode.load(std::memory_order_acquire));
  FeatureProvider result;
  for (const FeatureDescription& d : outputs_) {
    at::Tensor v = values.at(d.name).tensor;
    // Declared outside the branch because v refers to its buffer until assign() below has run.
    Value whole;
    if (live < positions) {
      whole = make_value(d.shape);
      whole.tensor.narrow(3, 0, live).copy_(v);
      // With 8 positions and live = 3, positions 0 to 2 are copied and position 2 is repeated over
      // 3 to 7.
      whole.tensor.narrow(3, live, positions - live).copy_(v.narrow(3, live - 1, 1).expand({-1, -1, -1, positions - live}));
      v = whole.tensor;
    }
    const auto backing = options.output_backings.find(d.name);
    MultiArrayRef target;
    if (backing != options.output_backings.end() && backing->second) {
      const MultiArrayRef& b = backing->second;
      // The shape is checked in all modes, even when the backing is not going to be used.
      if (b->shape() != d.shape) return fail("The output backing of " + d.name + " has the wrong shape.");
      if (mode == BackingMode::Honoured) {
        target = b;
      } else if (mode == BackingMode::SameSurfaceNewArray && b->pixel_buffer()) {
        // A different array object over the same pixel buffer: the caller's memory receives the
        // values, but the result does not hold the caller's array.
        target = MultiArray::over_pixel_buffer(b->pixel_buffer(), b->shape());
      }
    }
    // Reached without a backing, or when the mode passes over it. The shape was validated by
    // load(), so the allocation is not refused.
    if (!target) {
      target = MultiArray::allocate(d.shape, d.type, nullptr);
      // The subtraction stops at zero instead of wrapping. Only the reported size shrinks;
      // assign() still writes the whole shape.
      target->bytes_ -= std::min(target->bytes_, g_output_shortfall.load(std::memory_order_acquire));
    }
    target->assign(v);
    result[d.name] = target;
  }
  return result;
}

// ---- test switches ------------------------------------------------------------------------------

void set_neural_engine_available_for_testing(bool available) {
  g_neural_engine.store(available, std::memory_order_release);
}

void set_backing_mode_for_testing(BackingMode mode) {
  g_backing_mode.store(static_cast<int>(mode), std::memory_order_release);
}

void set_framework_exception_for_testing(bool enabled, std::optional<std::string> reason) {
  // Flag and reason change under one lock, so maybe_throw() cannot pair the flag of one call with
  // the reason of another.
  std::lock_guard<std::mutex> lock(g_switch_mutex);
  g_throw = enabled;
  g_throw_reason = std::move(reason);
}

void set_repeated_positions_shortcut_for_testing(bool enabled) {
  // When off, predict() computes all positions, which lets the results of both ways be compared.
  g_repeat_shortcut.store(enabled, std::memory_order_release);
}

std::uint64_t computed_positions_for_testing() { return g_computed_positions.load(std::memory_order_relaxed); }

void set_output_byte_shortfall_for_testing(std::size_t bytes) {
  g_output_shortfall.store(bytes, std::memory_order_release);
}

void set_prediction_failure_for_testing(std::optional<std::string> description) {
  std::lock_guard<std::mutex> lock(g_switch_mutex);
  // While a text is set, predict() fails with it before looking at its inputs; an empty optional
  // ends that.
  g_prediction_failure = std::move(description);
}

}  // namespace omb::platform::coreml
