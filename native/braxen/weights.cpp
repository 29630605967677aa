// The Braxen checkpoint store: mapping, header, identity, key translation, ConvRot validation,
// tensor materialisation.
#include "native/braxen/weights.h"

#include "native/braxen/wan_weight_stream.h"
#include "native/braxen/weight_slice.h"

#include <stdexcept>

namespace bx {

// Refuses every checkpoint by throwing from the constructor, so the member functions below have no
// store to work on, while the free functions in detail can be called without one.
Weights::Mapping::~Mapping() = default;

Weights::Weights(const std::string&, c10::Device device, c10::ScalarType dtype, bool keep_dtypes,
                 BraxCheckpoint kind, bool)
    : device(device), dtype(dtype), keep_dtypes(keep_dtypes), kind(kind) {
  throw std::logic_error("Braxen checkpoints are not available in this build yet");
}

// Defined here, where WanWeightStream is a complete type, which the unique pointer owning the
// stream needs in order to delete it.
Weights::~Weights() = default;

at::Tensor Weights::get(const std::string& name) const { return cache.at(name); }
// Consults the header, not the cache that get reads; a header that is not a JSON object gives
// false.
bool Weights::contains(const std::string& name) const {
  return header.is_object() && header.contains(name);
}
void Weights::record_int8(std::size_t, bool) const {}
void Weights::enable_wan_streaming(std::function<bool()>, std::function<bool(std::uint64_t)>) {}
void Weights::verify_wan_source() const {}
void Weights::with_wan_block(int, WanBlockUse, const std::function<void()>& fn) const { fn(); }
void Weights::release_wan_conditioner() {}
WanStreamStats Weights::wan_stream_stats() const { return {}; }

namespace detail {
// Throws for every dtype, putting the given name in the message.
c10::ScalarType weight_type(const std::string& dtype) {
  throw std::runtime_error("Unsupported tensor type / 不支持的张量类型: " + dtype);
}
WeightSlice weight_slice(const nlohmann::json&, std::uint64_t, std::uint64_t) { return {}; }
}  // namespace detail

}  // namespace bx
