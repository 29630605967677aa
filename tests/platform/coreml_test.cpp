// The Core ML and CoreVideo stand-ins: loading and its failures, feature descriptions, predictions
// against a float64 reference with the float16 rounding of every operation, output backings in each
// of their modes, framework exceptions, concurrent predictions, and the pixel buffers' padded rows.
#include "native/platform/coreml.h"
#include "native/platform/corevideo.h"
#include "tests/support/coreml_models.h"
#include "tests/support/rounded_once.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <ATen/Parallel.h>
#include <c10/util/Half.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

namespace omb::platform {
namespace {

namespace fs = std::filesystem;
using coreml::DataType;
using coreml::Error;
using coreml::Model;
using coreml::MultiArray;

// 24 channels widen to 40 and narrow back over 20 tokens. A row of 20 halves takes 40 bytes, less
// than the 64-byte row of a pixel buffer, so surface tests meet padding.
constexpr std::int64_t kChannels = 24, kHidden = 40, kTokens = 20;

// Rounds to float16 and widens again, which is exact, so the reference can work in double on
// values that a half can hold.
double half(double v) { return static_cast<float>(c10::Half(static_cast<float>(v))); }

// Whole numbers from -5 to 5, exact in int8 and in float16. For o = 1 and c = 2: 7 + 6 = 13,
// modulo 11 is 2, minus 5 is -3.
float weight_at(std::int64_t o, std::int64_t c) { return static_cast<float>(((o * 7 + c * 3) % 11) - 5); }

// A feed-forward model: int8 linear with row scales and bias, gelu, float16 linear back.
test::CompiledModelWriter ffn_writer() {
  test::CompiledModelWriter w;
  w.input("x", {1, kChannels, 1, kTokens}).output("y", {1, kChannels, 1, kTokens});
  std::vector<std::int8_t> up;
  std::vector<float> scale, bias, down;
  // One scale and one bias for each output row. The scales cycle through 0.01 to 0.05 and the
  // biases through -0.125, 0 and 0.125, so mixing up rows changes the result.
  for (std::int64_t o = 0; o < kHidden; ++o) {
    // Weights are stored row by row: all inputs of output 0, then those of output 1. The second
    // matrix below has the same order.
    for (std::int64_t c = 0; c < kChannels; ++c) up.push_back(static_cast<std::int8_t>(weight_at(o, c)));
    scale.push_back(0.01f * static_cast<float>(o % 5 + 1));
    bias.push_back(0.125f * static_cast<float>(o % 3) - 0.125f);
  }
  for (std::int64_t o = 0; o < kChannels; ++o) {
    // The arguments are swapped on purpose, here and in ffn_reference; both must use the same
    // order. The factor of 1/16 keeps these weights exact in float16.
    for (std::int64_t c = 0; c < kHidden; ++c) down.push_back(0.0625f * weight_at(c, o));
  }
  // Each add call returns the position of its data in the weight file, and the operations refer to
  // their weights by it.
  const std::uint64_t up_at = w.add_int8(up), scale_at = w.add_float16(scale),
                      bias_at = w.add_float16(bias), down_at = w.add_float16(down);
  w.linear("x", "h", kHidden, up_at, &scale_at, &bias_at);
  w.operation({{"op", "gelu"}, {"inputs", {"h"}}, {"outputs", {"g"}}});
  // This layer has neither scale nor bias, so the model covers both forms of a linear operation.
  w.linear("g", "y", kChannels, down_at);
  return w;
}

// The same computation in float64, rounded to float16 after every operation.
std::vector<double> ffn_reference(const std::vector<double>& x /* [c][t] */) {
  // Both arrays are laid out as [channel][token], so element (o, t) sits at o * kTokens + t.
  std::vector<double> h(kHidden * kTokens), y(kChannels * kTokens);
  for (std::int64_t o = 0; o < kHidden; ++o) {
    // Rounded because the file stores them as float16, and 0.01 is not exact there; the unrounded
    // values would make the reference differ from the model.
    const double s = half(0.01 * (o % 5 + 1)), b = half(0.125 * (o % 3) - 0.125);
    for (std::int64_t t = 0; t < kTokens; ++t) {
      double acc = 0;
      for (std::int64_t c = 0; c < kChannels; ++c) acc += weight_at(o, c) * x[c * kTokens + t];
      // Scale and bias are applied to the full sum, and the whole layer is rounded once. Rounding
      // the sum first would add an error the model does not have.
      const double lin = half(acc * s + b);
      // The tanh form of GELU, evaluated in double and rounded once as a whole.
      h[o * kTokens + t] =
          half(0.5 * lin * (1 + std::tanh(std::sqrt(2 / M_PI) * (lin + 0.044715 * lin * lin * lin))));
    }
  }
  for (std::int64_t o = 0; o < kChannels; ++o) {
    for (std::int64_t t = 0; t < kTokens; ++t) {
      double acc = 0;
      for (std::int64_t c = 0; c < kHidden; ++c) acc += half(0.0625 * weight_at(c, o)) * h[c * kTokens + t];
      y[o * kTokens + t] = half(acc);
    }
  }
  return y;
}

class CoreMLTest : public ::testing::Test {
 protected:
  // The switches hold for the whole process. Resetting them in the destructor also covers a test
  // that an ASSERT left early, so no later test inherits a forced failure or a shortened output.
  ~CoreMLTest() override {
    coreml::set_backing_mode_for_testing(coreml::BackingMode::Honoured);
    coreml::set_framework_exception_for_testing(false);
    coreml::set_prediction_failure_for_testing(std::nullopt);
    coreml::set_neural_engine_available_for_testing(true);
    corevideo::set_creation_status_for_testing(corevideo::kSuccess);
    coreml::set_output_byte_shortfall_for_testing(0);
    coreml::set_repeated_positions_shortcut_for_testing(true);
  }

  coreml::ModelRef load_ffn() {
    const fs::path path = dir_ / "ffn.mlmodelc";
    ffn_writer().write(path);
    Error error;
    coreml::ModelRef model =
        Model::load(path, {coreml::ComputeUnits::CPUAndNeuralEngine}, &error);
    // Only records the failure and still returns the null model, so callers check the result with
    // an ASSERT of their own.
    EXPECT_TRUE(model) << error.localized_description;
    return model;
  }

  // A surface of kTokens x kChannels halves holding x[c][t] = f(c, t).
  static coreml::MultiArrayRef surface_array(std::vector<double>* values, int salt) {
    // `salt` changes the pattern, so that two surfaces do not hold the same data. A test can then
    // tell an overwritten buffer from an untouched one.
    corevideo::PixelBufferRef buffer;
    // The width is the token count and the height the channel count, so each channel has a row of
    // its own.
    EXPECT_EQ(corevideo::create_pixel_buffer(kTokens, kChannels, corevideo::kOneComponent16Half,
                                             {true, true}, &buffer),
              corevideo::kSuccess);
    // The local reference to the buffer ends with this function; afterwards the buffer is reached
    // through the array.
    coreml::MultiArrayRef array = MultiArray::over_pixel_buffer(buffer, {1, kChannels, 1, kTokens});
    values->assign(kChannels * kTokens, 0);
    auto* rows = static_cast<std::uint8_t*>(buffer->base_address());
    for (std::int64_t c = 0; c < kChannels; ++c) {
      // Rows start bytes_per_row() apart, not kTokens halves apart. Stepping by 40 bytes would
      // write into the padding of the row before.
      auto* row = reinterpret_cast<c10::Half*>(rows + c * buffer->bytes_per_row());
      for (std::int64_t t = 0; t < kTokens; ++t) {
        // Multiples of 0.25 from -2 to 2, all exact in float16. For c = 1, t = 2 and salt 0: 5 + 6
        // = 11, minus 8 is 3, times 0.25 is 0.75.
        row[t] = c10::Half(static_cast<float>(((c * 5 + t * 3 + salt) % 17) - 8) * 0.25f);
        (*values)[c * kTokens + t] = static_cast<float>(row[t]);
      }
    }
    return array;
  }

  test::TempDir dir_;
};

TEST_F(CoreMLTest, PixelBuffersPadTheirRowsTo64Bytes) {
  corevideo::PixelBufferRef buffer;
  ASSERT_EQ(corevideo::create_pixel_buffer(20, 3, corevideo::kOneComponent16Half, {true, true}, &buffer),
            corevideo::kSuccess);
  // 20 halves take 40 bytes, which is rounded up to 64.
  EXPECT_EQ(buffer->bytes_per_row(), 64u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->base_address()) % 64, 0u);
  const coreml::MultiArrayRef array = MultiArray::over_pixel_buffer(buffer, {1, 3, 1, 20});
  ASSERT_TRUE(array);
  // Strides count elements, not bytes: a 64-byte row is 32 halves, and 3 rows make 96.
  EXPECT_EQ(array->strides(), (std::vector<std::int64_t>{96, 32, 32, 1}));
  EXPECT_EQ(array->pixel_buffer()->io_surface(), buffer->io_surface());
  // The padded row would have room for 32 halves, but the buffer is only 20 wide, so the shape is
  // refused.
  EXPECT_FALSE(MultiArray::over_pixel_buffer(buffer, {1, 3, 1, 21}));

  // Makes the next creations fail with this status until the fixture resets it.
  corevideo::set_creation_status_for_testing(-6662);
  EXPECT_EQ(corevideo::create_pixel_buffer(16, 16, corevideo::kOneComponent16Half, {}, &buffer), -6662);
  // `buffer` still held the first surface; a failed creation clears it, so a caller cannot go on
  // with an old one by mistake.
  EXPECT_FALSE(buffer);
}

// The bytes an array hands out with its pointer: what callers check a strided view against.
TEST_F(CoreMLTest, MultiArraysKnowTheirByteCount) {
  corevideo::PixelBufferRef buffer;
  ASSERT_EQ(corevideo::create_pixel_buffer(20, 3, corevideo::kOneComponent16Half, {true, true}, &buffer),
            corevideo::kSuccess);
  std::vector<std::uint8_t> memory(4096);
  // Allocated arrays are dense: 3 x 21 values take 126 bytes as float16 and 252 as float32. A
  // surface counts whole rows, 3 x 64 = 192, with the padding of the last one. Caller memory
  // counts only up to its last element.
  struct Case {
    const char* what;
    coreml::MultiArrayRef array;
    std::size_t bytes;
  } cases[] = {
      {"allocated float16", MultiArray::allocate({1, 3, 1, 21}, DataType::Float16, nullptr), 126},
      {"allocated float32", MultiArray::allocate({1, 3, 1, 21}, DataType::Float32, nullptr), 252},
      {"surface rows of 64 bytes", MultiArray::over_pixel_buffer(buffer, {1, 3, 1, 20}), 192},
      // Padded rows: the last element sits at 2 x 64 + 19.
      {"caller memory, padded", MultiArray::over_pointer(memory.data(), {1, 3, 1, 20}, DataType::Float16,
                                                         {200, 64, 64, 1}, {}, nullptr),
       148 * 2},
      {"caller memory, float32", MultiArray::over_pointer(memory.data(), {2, 5}, DataType::Float32, {5, 1}, {},
                                                          nullptr),
       40},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.array) << c.what;
    EXPECT_EQ(c.array->byte_count(), c.bytes) << c.what;
  }
  // Strides whose span no memory could hold are refused.
  Error error;
  // The last element would sit at 2 x 2^40, which is about 4 TiB away from the start in float16.
  EXPECT_FALSE(MultiArray::over_pointer(memory.data(), {1, 3}, DataType::Float16, {1, std::int64_t{1} << 40}, {},
                                        &error));

  // The test switch: outputs a prediction allocates itself come back short; backings never do.
  const coreml::ModelRef model = load_ffn();
  ASSERT_TRUE(model);
  std::vector<double> x, unused;
  const coreml::MultiArrayRef input = surface_array(&x, 0);
  // From here on, an output that the prediction allocates reports 2 bytes less than it should.
  coreml::set_output_byte_shortfall_for_testing(2);
  // The dense output takes 2 x 24 x 20 = 960 bytes, so 958 are reported.
  EXPECT_EQ(model->predict({{"x", input}}, {}, nullptr)->at("y")->byte_count(), 2u * kChannels * kTokens - 2);
  coreml::PredictionOptions options;
  options.output_backings["y"] = surface_array(&unused, 1);
  // The backing is a surface of 24 rows of 64 bytes and reports all 1536, though the switch is
  // still on.
  EXPECT_EQ(model->predict({{"x", input}}, options, nullptr)->at("y")->byte_count(), 64u * kChannels);
}

// Loaded models keep their weights as stored (int8 or float16) and convert them during a
// prediction. A linear layer predicts exactly what the float32 computation over the converted
// weights gives (the product, the row scale and bias, the float16 rounding), bit for bit, on odd
// widths and token counts, with and without a scale and bias.
TEST_F(CoreMLTest, PredictionWithStoredWeightsMatchesTheFloatComputation) {
  at::set_num_threads(2);
  struct Case {
    std::int64_t out, in, tokens;
    bool int8, scaled;
  } cases[] = {{805, 45, 19, true, true}, {37, 129, 61, false, false}, {1100, 1031, 97, true, true},
               {513, 77, 33, false, true}};
  // A fixed seed, so a failing case fails again with the same numbers.
  at::Generator gen = at::detail::createCPUGenerator(5);
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.out) + "x" + std::to_string(c.in) + " tokens " +
                              std::to_string(c.tokens) + (c.int8 ? " int8" : " float16");
    // randint leaves out its upper bound, so the weights span -128 to 127. The other kind is
    // rounded to float16 and widened again, so that the reference multiplies by exactly what the
    // file stores.
    const at::Tensor w = c.int8 ? at::randint(-128, 128, {c.out, c.in}, gen, at::kChar).to(at::kFloat)
                                : at::randn({c.out, c.in}, gen).mul(0.05).to(at::kHalf).to(at::kFloat);
    const at::Tensor scale = at::rand({c.out}, gen).mul(0.02).to(at::kHalf).to(at::kFloat);
    const at::Tensor bias = at::randn({c.out}, gen).mul(0.1).to(at::kHalf).to(at::kFloat);
    test::CompiledModelWriter writer;
    writer.input("x", {1, c.in, 1, c.tokens}).output("y", {1, c.out, 1, c.tokens});
    const float* wp = w.data_ptr<float>();
    const std::uint64_t w_at = c.int8 ? writer.add_int8(std::vector<std::int8_t>(wp, wp + w.numel()))
                                      : writer.add_float16(std::vector<float>(wp, wp + w.numel()));
    // Scale and bias are written in either case, and the operation refers to them only when the
    // case asks for it.
    const std::uint64_t s_at = writer.add_float16(std::vector<float>(scale.data_ptr<float>(), scale.data_ptr<float>() + c.out));
    const std::uint64_t b_at = writer.add_float16(std::vector<float>(bias.data_ptr<float>(), bias.data_ptr<float>() + c.out));
    writer.linear("x", "y", c.out, w_at, c.scaled ? &s_at : nullptr, c.scaled ? &b_at : nullptr);
    const fs::path path = dir_ / ("linear-" + std::to_string(c.out) + ".mlmodelc");
    writer.write(path);
    Error error;
    const coreml::ModelRef model = Model::load(path, {}, &error);
    ASSERT_TRUE(model) << error.localized_description;

    const coreml::MultiArrayRef input = MultiArray::allocate({1, c.in, 1, c.tokens}, DataType::Float16, nullptr);
    // Storing rounds the random values to float16. The reference reads them back from the array,
    // so both sides start from the same rounded input.
    input->assign(at::randn({1, c.in, 1, c.tokens}, gen));
    const at::Tensor y = model->predict({{"x", input}}, {}, &error)->at("y")->to_float();
    at::Tensor want = at::matmul(w, input->to_float().reshape({1, c.in, c.tokens}));
    if (c.scaled) want = want.mul(scale.view({c.out, 1})).add(bias.view({c.out, 1}));
    // Exact equality, without a tolerance: the sum, scale and bias stay in float32 and only the
    // final result is rounded, just as the prediction must do.
    EXPECT_TRUE(y.equal(want.to(at::kHalf).to(at::kFloat).view({1, c.out, 1, c.tokens}))) << where;
  }
}

// A linear layer at the models' widths (3072 and 14336 inputs, one token and an odd count, an odd
// number of outputs) sums in float32 and rounds the product once to float16: the float64 product
// rounded once, up to what float32 sums may add.
TEST_F(CoreMLTest, WideProductsRoundTheFloat64SumOnce) {
  at::set_num_threads(2);
  for (const auto& [in, tokens] : {std::pair<std::int64_t, std::int64_t>{3072, 1}, {14336, 5}}) {
    const std::int64_t out = 33;
    // Rounded to float16 before use, so the weights in the file and those in the float64 product
    // are the same numbers.
    const at::Tensor w = test::product_operand({out, in}, 3).mul(0.25).to(at::kHalf).to(at::kFloat);
    test::CompiledModelWriter writer;
    writer.input("x", {1, in, 1, tokens}).output("y", {1, out, 1, tokens});
    const float* wp = w.data_ptr<float>();
    writer.linear("x", "y", out, writer.add_float16(std::vector<float>(wp, wp + w.numel())));
    const fs::path path = dir_ / ("wide-" + std::to_string(in) + ".mlmodelc");
    writer.write(path);
    Error error;
    const coreml::ModelRef model = Model::load(path, {}, &error);
    ASSERT_TRUE(model) << error.localized_description;
    const coreml::MultiArrayRef input = MultiArray::allocate({1, in, 1, tokens}, DataType::Float16, nullptr);
    input->assign(test::product_operand({1, in, 1, tokens}, 4));
    const at::Tensor y = model->predict({{"x", input}}, {}, &error)->at("y")->to_float();
    // The input is {1, in, 1, tokens}, so dropping the two dimensions of size 1 gives the matrix
    // without moving any data around.
    const at::Tensor x = input->to_float().reshape({in, tokens}).to(at::kDouble);
    const at::Tensor w64 = w.to(at::kDouble);
    // The product of the absolute values measures the size of the summed terms. It stays large
    // where the signed sum cancels, and there the float32 sums may be further off relative to the
    // result.
    const test::RoundingReport report = test::rounded_once(y.reshape({out, tokens}).to(at::kHalf), at::matmul(w64, x),
                                                           at::matmul(w64.abs(), x.abs()));
    EXPECT_EQ(report.off, 0) << in << " inputs: " << report.text();
  }
}

// Every operation kind in one model (shuffles, linear with scale and bias, split, silu, mul, add,
// gelu) predicts, bit for bit, what the plain libtorch composition gives with a float16 rounding
// after each operation, including infinities and NaN. Predictions of two models of different sizes,
// interleaved, reuse each other's scratch memory and still give their first results.
TEST_F(CoreMLTest, EveryOperationMatchesThePlainCompositionAcrossRepeatedPredictions) {
  at::set_num_threads(2);
  const auto round = [](const at::Tensor& t) { return t.to(at::kHalf).to(at::kFloat); };
  // Comparing the bits as integers makes NaN equal to the same NaN and tells -0 from +0; comparing
  // as floats would do neither.
  const auto bits = [](const at::Tensor& t) { return t.contiguous().view(at::kInt); };
  at::Generator gen = at::detail::createCPUGenerator(11);
  struct Shape {
    std::int64_t channels, height, width, rows;
  } shapes[] = {{3, 6, 10, 16}, {5, 14, 18, 24}};
  std::vector<coreml::ModelRef> models;
  std::vector<coreml::MultiArrayRef> inputs;
  std::vector<at::Tensor> wanted;
  for (const Shape& sh : shapes) {
    // Unshuffling by 2 turns each 2 x 2 block into 4 channels. The first shape, 3 x 6 x 10,
    // becomes 12 channels of 3 x 5.
    const std::int64_t in = sh.channels * 4, h = sh.height / 2, w = sh.width / 2;
    const at::Tensor weight = at::randint(-128, 128, {sh.rows, in}, gen, at::kChar).to(at::kFloat);
    const at::Tensor scale = at::rand({sh.rows}, gen).mul(0.02).to(at::kHalf).to(at::kFloat);
    const at::Tensor bias = at::randn({sh.rows}, gen).mul(0.1).to(at::kHalf).to(at::kFloat);
    test::CompiledModelWriter writer;
    // The split halves the rows, and the final shuffle by 2 divides them by 4 while doubling both
    // sides. So 16 rows leave 2 channels at the input's height and width.
    writer.input("x", {1, sh.channels, sh.height, sh.width})
        .output("y", {1, sh.rows / 8, sh.height, sh.width});
    const float* wp = weight.data_ptr<float>();
    const std::uint64_t w_at = writer.add_int8(std::vector<std::int8_t>(wp, wp + weight.numel()));
    const std::uint64_t s_at = writer.add_float16(std::vector<float>(scale.data_ptr<float>(), scale.data_ptr<float>() + sh.rows));
    const std::uint64_t b_at = writer.add_float16(std::vector<float>(bias.data_ptr<float>(), bias.data_ptr<float>() + sh.rows));
    writer.operation({{"op", "pixel_unshuffle"}, {"inputs", {"x"}}, {"outputs", {"u"}}, {"factor", 2}});
    writer.linear("u", "l", sh.rows, w_at, &s_at, &b_at);
    // "a" is used twice, by silu and again by add, so its memory must not be reused before the add
    // has run.
    writer.operation({{"op", "split"}, {"inputs", {"l"}}, {"outputs", {"a", "b"}}});
    writer.operation({{"op", "silu"}, {"inputs", {"a"}}, {"outputs", {"s"}}});
    writer.operation({{"op", "mul"}, {"inputs", {"s", "b"}}, {"outputs", {"m"}}});
    writer.operation({{"op", "add"}, {"inputs", {"m", "a"}}, {"outputs", {"q"}}});
    writer.operation({{"op", "gelu"}, {"inputs", {"q"}}, {"outputs", {"g"}}});
    writer.operation({{"op", "pixel_shuffle"}, {"inputs", {"g"}}, {"outputs", {"y"}}, {"factor", 2}});
    const fs::path path = dir_ / ("every-op-" + std::to_string(sh.rows) + ".mlmodelc");
    writer.write(path);
    Error error;
    models.push_back(Model::load(path, {}, &error));
    ASSERT_TRUE(models.back()) << error.localized_description;

    // The wide spread reaches far into both tails of silu and gelu, where their results are near
    // zero or near the input.
    at::Tensor x = at::randn({1, sh.channels, sh.height, sh.width}, gen).mul(30);
    x.view(-1)[0] = 1e6;  // infinite once rounded
    x.view(-1)[1] = -1e6;
    x.view(-1)[5] = std::numeric_limits<float>::quiet_NaN();
    inputs.push_back(MultiArray::allocate({1, sh.channels, sh.height, sh.width}, DataType::Float16, nullptr));
    // Rounds to float16 on storing. The largest finite half is 65504, so the two values of a
    // million become infinities.
    inputs.back()->assign(x);

    const at::Tensor u = round(at::pixel_unshuffle(inputs.back()->to_float(), 2));
    // The linear layer treats height and width as h * w separate positions, so the reference
    // flattens them, multiplies and restores the shape.
    const at::Tensor l = round(at::matmul(weight, u.reshape({1, in, h * w})).mul(scale.view({sh.rows, 1}))
                                   .add(bias.view({sh.rows, 1}))
                                   .view({1, sh.rows, h, w}));
    const std::vector<at::Tensor> ab = at::chunk(l, 2, 1);
    const at::Tensor a = round(ab[0]), b = round(ab[1]);
    // One rounding after each of silu, mul and add. Leaving one out could change the last bit, and
    // the comparison below is exact.
    const at::Tensor q = round(round(round(at::silu(a)) * b) + a);
    wanted.push_back(round(at::pixel_shuffle(round(at::gelu(q, "tanh")), 2)));
  }
  std::vector<std::thread> threads;
  // One counter for each thread, so they need no lock. The checks are made on the main thread
  // after the joins.
  std::vector<int> mismatches(3, 0);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round_index = 0; round_index < 12; ++round_index) {
        // Threads 0 and 2 begin with the first model and thread 1 with the second, then each
        // alternates. Scratch memory is thus handed between models of different sizes while others
        // are running.
        const std::size_t m = static_cast<std::size_t>((t + round_index) % 2);
        const at::Tensor y = models[m]->predict({{"x", inputs[m]}}, {}, nullptr)->at("y")->to_float();
        if (!bits(y).equal(bits(wanted[m]))) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 3; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

// Inputs padded with positions that repeat the last one (as the engine pads activations with zero
// rows) are computed once per distinct position: the outputs match a prediction that computes every
// position up to the summation order of the float32 products (which the BLAS chooses by the number of
// positions), so within a float16 rounding or two, with NaN in the same places. Cases: all positions
// alike, a repeated tail of zeros (where -0 is not +0), a tail repeating a NaN position, no repeats,
// and two inputs whose tails start at different places.
TEST_F(CoreMLTest, RepeatedTrailingPositionsMatchComputingEveryPosition) {
  at::set_num_threads(2);
  constexpr std::int64_t kIn = 96, kMid = 200;
  at::Generator gen = at::detail::createCPUGenerator(23);
  // Twice kMid rows, because the split after this layer gives one half to silu and the other to
  // the product.
  const at::Tensor up = at::randint(-128, 128, {2 * kMid, kIn}, gen, at::kChar).to(at::kFloat);
  const at::Tensor up_scale = at::rand({2 * kMid}, gen).mul(0.02).to(at::kHalf).to(at::kFloat);
  const at::Tensor up_bias = at::randn({2 * kMid}, gen).mul(0.1).to(at::kHalf).to(at::kFloat);
  const at::Tensor down = at::randn({kIn, kMid}, gen).mul(0.05).to(at::kHalf).to(at::kFloat);
  const auto values = [](const at::Tensor& t) {
    const float* p = t.data_ptr<float>();
    return std::vector<float>(p, p + t.numel());
  };
  // In the last case x repeats from position 5 on but z only near the end, so nearly all 300
  // positions of their sum differ. Taking the shorter tail alone would repeat wrong values.
  struct Case {
    const char* what;
    std::int64_t tokens, x_live, z_live;  // the inputs' positions from x_live / z_live on repeat
    float tail;                           // the repeated value (NaN, or a zero of either sign)
  } cases[] = {{"all alike", 37, 0, 0, 0.0f},
               {"zero tail", 300, 7, 7, 0.0f},
               {"negative zero after zeros", 300, 120, 60, -0.0f},
               {"NaN tail", 64, 63, 10, std::numeric_limits<float>::quiet_NaN()},
               {"no repeats", 41, 41, 41, 0.0f},
               {"one position", 1, 1, 1, 0.0f},
               {"tails at different places", 300, 5, 299, 0.0f}};
  for (const Case& c : cases) {
    test::CompiledModelWriter writer;
    writer.input("x", {1, kIn, 1, c.tokens}).input("z", {1, kIn, 1, c.tokens}).output("y", {1, kIn, 1, c.tokens});
    const std::uint64_t up_at = writer.add_int8(std::vector<std::int8_t>(up.data_ptr<float>(), up.data_ptr<float>() + up.numel()));
    const std::uint64_t s_at = writer.add_float16(values(up_scale)), b_at = writer.add_float16(values(up_bias));
    const std::uint64_t down_at = writer.add_float16(values(down));
    // The sum repeats only where both inputs do, so the later of the two starting places decides.
    writer.operation({{"op", "add"}, {"inputs", {"x", "z"}}, {"outputs", {"xz"}}});
    writer.linear("xz", "gu", 2 * kMid, up_at, &s_at, &b_at);
    writer.operation({{"op", "split"}, {"inputs", {"gu"}}, {"outputs", {"g", "u"}}});
    writer.operation({{"op", "silu"}, {"inputs", {"g"}}, {"outputs", {"s"}}});
    writer.operation({{"op", "mul"}, {"inputs", {"s", "u"}}, {"outputs", {"m"}}});
    writer.operation({{"op", "gelu"}, {"inputs", {"m"}}, {"outputs", {"e"}}});
    writer.linear("e", "y", kIn, down_at);
    const fs::path path = dir_ / ("repeats-" + std::to_string(c.tokens) + "-" + std::to_string(c.x_live) + "-" +
                                  std::to_string(c.z_live) + ".mlmodelc");
    writer.write(path);
    Error error;
    const coreml::ModelRef model = Model::load(path, {}, &error);
    ASSERT_TRUE(model) << error.localized_description;

    const auto input = [&](std::int64_t live) {
      at::Tensor t = at::randn({1, kIn, 1, c.tokens}, gen).mul(3);
      // With live equal to the token count this fills nothing, and with 0 it fills every position.
      t.narrow(3, live, c.tokens - live).fill_(c.tail);
      // The position before the tail gets a zero of the other sign, so a comparison by value would
      // start the tail one position too early. For NaN it gets the tail's own value, and the
      // repeats really start one earlier.
      if (live > 0 && live < c.tokens) t.select(3, live - 1).fill_(c.tail == 0.0f ? -c.tail : c.tail);
      coreml::MultiArrayRef a = MultiArray::allocate({1, kIn, 1, c.tokens}, DataType::Float16, nullptr);
      a->assign(t);
      return a;
    };
    // Both predictions below take these same arrays, so only the switch differs between them.
    const coreml::FeatureProvider features{{"x", input(c.x_live)}, {"z", input(c.z_live)}};
    coreml::set_repeated_positions_shortcut_for_testing(false);
    const at::Tensor every = model->predict(features, {}, &error)->at("y")->to_float();
    coreml::set_repeated_positions_shortcut_for_testing(true);
    const at::Tensor shortcut = model->predict(features, {}, &error)->at("y")->to_float();
    // Sums of the second product cancel: its error follows the size of the values, not of the result.
    const double scale = every.abs().nan_to_num(0).max().item<double>();
    // The tolerance is a thousandth of the largest output, about one float16 step at that size.
    // The relative part is off, since it would be too strict for sums that cancel to nearly zero.
    EXPECT_TRUE(at::allclose(shortcut, every, /*rtol=*/0, /*atol=*/1e-3 * scale, /*equal_nan=*/true))
        << c.what << ": largest difference " << (shortcut - every).abs().nan_to_num(0).max().item<float>()
        << " of values up to " << scale;
    EXPECT_TRUE(shortcut.isnan().equal(every.isnan())) << c.what;
  }
}

// The shortcut is taken: a position-wise model computes only the positions up to where every
// input starts repeating, and copies that position's outputs bit for bit; a model with shuffles
// computes every position.
TEST_F(CoreMLTest, RepeatedTrailingPositionsAreComputedOnce) {
  constexpr std::int64_t kC = 8, kT = 300;
  test::CompiledModelWriter position_wise;
  // Add and gelu treat each position by itself, so equal input positions give equal outputs and
  // may be copied.
  position_wise.input("x", {1, kC, 1, kT}).input("z", {1, kC, 1, kT}).output("y", {1, kC, 1, kT});
  position_wise.operation({{"op", "add"}, {"inputs", {"x", "z"}}, {"outputs", {"s"}}});
  position_wise.operation({{"op", "gelu"}, {"inputs", {"s"}}, {"outputs", {"y"}}});
  position_wise.write(dir_ / "position-wise.mlmodelc");
  // Shuffled there and back: the same positions, yet not an operation of the position-wise kind.
  test::CompiledModelWriter shuffled;
  shuffled.input("x", {1, kC, 1, kT}).input("z", {1, kC, 1, kT}).output("y", {1, kC, 1, kT});
  shuffled.operation({{"op", "add"}, {"inputs", {"x", "z"}}, {"outputs", {"s"}}});
  // 8 channels divide by the 4 that a factor of 2 needs. The value between the shuffles has 2
  // channels, a height of 2 and a width of 600, so its positions are no longer those of the input.
  shuffled.operation({{"op", "pixel_shuffle"}, {"inputs", {"s"}}, {"outputs", {"p"}}, {"factor", 2}});
  shuffled.operation({{"op", "pixel_unshuffle"}, {"inputs", {"p"}}, {"outputs", {"y"}}, {"factor", 2}});
  shuffled.write(dir_ / "shuffled.mlmodelc");

  // The expected count is the larger of the two starting places: with x repeating after 5 and z
  // after 120, the sum has 120 different positions. For the shuffled model it stays at all 300.
  struct Case {
    const char* what;
    const char* model;
    std::int64_t x_live, z_live;  // each input repeats its position live - 1 from there on
    std::int64_t computed;        // positions computed with the shortcut
  } cases[] = {{"zero padding after 7 rows", "position-wise", 7, 7, 7},
               {"inputs repeating from different places", "position-wise", 5, 120, 120},
               {"all positions alike", "position-wise", 1, 1, 1},
               {"no repeats", "position-wise", kT, kT, kT},
               {"shuffles", "shuffled", 7, 7, kT}};
  at::Generator gen = at::detail::createCPUGenerator(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error error;
    const coreml::ModelRef model = Model::load(dir_ / (std::string(c.model) + ".mlmodelc"), {}, &error);
    ASSERT_TRUE(model) << error.localized_description;
    const auto input = [&](std::int64_t live) {
      at::Tensor t = at::randn({1, kC, 1, kT}, gen);
      // Everything from `live` on becomes a copy of position live - 1, so `live` must be at least
      // 1. With live equal to kT nothing is copied.
      t.narrow(3, live, kT - live).copy_(t.narrow(3, live - 1, 1).expand({-1, -1, -1, kT - live}));
      coreml::MultiArrayRef a = MultiArray::allocate({1, kC, 1, kT}, DataType::Float16, nullptr);
      a->assign(t);
      return a;
    };
    const coreml::FeatureProvider features{{"x", input(c.x_live)}, {"z", input(c.z_live)}};
    coreml::set_repeated_positions_shortcut_for_testing(false);
    // The counter keeps running across predictions and tests, so only the difference around one
    // prediction is meaningful.
    std::uint64_t before = coreml::computed_positions_for_testing();
    const at::Tensor every = model->predict(features, {}, &error)->at("y")->to_float();
    // With the shortcut off the count must be all 300, which also shows that the counter works.
    EXPECT_EQ(coreml::computed_positions_for_testing() - before, static_cast<std::uint64_t>(kT));
    coreml::set_repeated_positions_shortcut_for_testing(true);
    before = coreml::computed_positions_for_testing();
    const at::Tensor shortcut = model->predict(features, {}, &error)->at("y")->to_float();
    EXPECT_EQ(coreml::computed_positions_for_testing() - before, static_cast<std::uint64_t>(c.computed));
    EXPECT_TRUE(shortcut.equal(every));  // no product here, so no other summation order either
  }
}

TEST_F(CoreMLTest, LoadFailuresCarryADescription) {
  const test::CompiledModelWriter good = ffn_writer();
  // Each case gets its own path and puts there what Load should refuse. "missing" writes nothing,
  // so not even the folder exists.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"missing", [](const fs::path&) {}},
      {"no weights", [&](const fs::path& p) { good.write(p, false); }},
      {"bad json", [&](const fs::path& p) { good.write(p); std::ofstream(p / "model.json") << "{"; }},
      {"unknown format",
       [&](const fs::path& p) {
         // Edits a copy, as `good` is shared by the other cases.
         test::CompiledModelWriter w = good;
         w.description()["format"] = "other";
         w.write(p);
       }},
      {"short blob",
       [&](const fs::path& p) {
         good.write(p);
         // A single missing byte is enough: the file no longer holds all the weights that the
         // description refers to.
         fs::resize_file(p / "weights" / "weight.bin", good.blob().size() - 1);
       }},
      {"wrong output shape",
       [&](const fs::path& p) {
         test::CompiledModelWriter w = good;
         // The operations produce 20 tokens while the description promises 21, so the two must be
         // compared at load time.
         w.description()["outputs"][0]["shape"] = {1, kChannels, 1, kTokens + 1};
         w.write(p);
       }},
  };
  for (const Case& c : cases) {
    const fs::path path = dir_ / (std::string(c.name) + ".mlmodelc");
    c.make(path);
    // A fresh error for each case, so a description found below comes from this load and not from
    // an earlier one.
    Error error;
    EXPECT_FALSE(Model::load(path, {}, &error)) << c.name;
    EXPECT_FALSE(error.localized_description.empty()) << c.name;
  }
}

// Numbers of the description that no shape, width, factor or offset can be: converting them would
// be undefined or wrap, so the model does not load.
TEST_F(CoreMLTest, NumbersOutOfRangeDoNotLoad) {
  using json = nlohmann::json;
  struct Case {
    const char* name;
    std::function<void(json&)> edit;  // of the FFN's description (operations: linear, gelu, linear)
  } cases[] = {
      {"input dimension 1e300", [](json& d) { d["inputs"][0]["shape"][3] = 1e300; }},
      {"input dimension 2^64 - 1", [](json& d) { d["inputs"][0]["shape"][3] = 18446744073709551615ull; }},
      {"linear width 2^63 - 1", [](json& d) { d["operations"][0]["out_channels"] = 9223372036854775807ll; }},
      {"linear width 1e300", [](json& d) { d["operations"][0]["out_channels"] = 1e300; }},
      {"weight offset 1e300", [](json& d) { d["operations"][0]["weight"] = 1e300; }},
      {"weight offset -1", [](json& d) { d["operations"][0]["weight"] = -1; }},
      {"shuffle factor 2^32",
       [](json& d) {
         // Replaces the gelu but keeps its names "h" and "g", so the neighbours still connect and
         // only the factor is wrong. The square of 2^32 is 2^64, which wraps to 0 in 64 bits.
         d["operations"][1] = {{"op", "pixel_shuffle"}, {"inputs", {"h"}}, {"outputs", {"g"}}, {"factor", 4294967296ll}};
       }},
      {"shuffle factor 1e300",
       [](json& d) {
         // The same place in the chain, now with a number that no 64-bit integer can hold.
         d["operations"][1] = {{"op", "pixel_unshuffle"}, {"inputs", {"h"}}, {"outputs", {"g"}}, {"factor", 1e300}};
       }},
  };
  for (const Case& c : cases) {
    test::CompiledModelWriter w = ffn_writer();
    // The edit goes through to the writer's own description, so it has to come before write().
    c.edit(w.description());
    const fs::path path = dir_ / (std::string(c.name) + ".mlmodelc");
    w.write(path);
    Error error;
    EXPECT_FALSE(Model::load(path, {}, &error)) << c.name;
    EXPECT_FALSE(error.localized_description.empty()) << c.name;
  }
}

// A value past the stand-in's 2^40 elements is refused where an operation makes it, not when a
// prediction would allocate it.
TEST_F(CoreMLTest, OperationsMakingHugeValuesDoNotLoad) {
  test::CompiledModelWriter w;
  // The input has 2^20 x 2^20 = 2^40 elements, exactly the limit, and is itself accepted.
  w.input("x", {1, 1, 1 << 20, 1 << 20}).output("y", {1, 1, 1 << 20, 1 << 20});
  // Two output channels double that to 2^41, which is past the limit. The weights are just one
  // input by two outputs, so the test file stays tiny.
  w.linear("x", "h", 2, w.add_int8({1, 1}));
  const fs::path path = dir_ / "huge.mlmodelc";
  w.write(path);
  Error error;
  EXPECT_FALSE(Model::load(path, {}, &error));
  // The text is checked as well, because this model would also fail for another reason: nothing in
  // it produces "y".
  EXPECT_NE(error.localized_description.find("too large"), std::string::npos) << error.localized_description;
}

TEST_F(CoreMLTest, DescriptionsAndPredictionAgainstAReference) {
  const coreml::ModelRef model = load_ffn();
  ASSERT_TRUE(model);
  ASSERT_NE(model->input("x"), nullptr);
  EXPECT_EQ(model->input("x")->shape, (std::vector<std::int64_t>{1, kChannels, 1, kTokens}));
  EXPECT_EQ(model->output("y")->type, DataType::Float16);
  // "y" is an output, so asking for it among the inputs gives null rather than its description.
  EXPECT_EQ(model->input("y"), nullptr);
  EXPECT_EQ(model->compute_units(), coreml::ComputeUnits::CPUAndNeuralEngine);

  std::vector<double> x;
  const coreml::MultiArrayRef input = surface_array(&x, 0);
  Error error;
  const auto out = model->predict({{"x", input}}, {}, &error);
  ASSERT_TRUE(out) << error.localized_description;
  const at::Tensor y = out->at("y")->to_float();
  // `x` holds the values as stored in the surface, after rounding, so the reference sees the same
  // input as the model.
  const std::vector<double> expected = ffn_reference(x);
  for (std::int64_t c = 0; c < kChannels; ++c) {
    for (std::int64_t t = 0; t < kTokens; ++t) {
      // The tolerance below is a thousandth of the value, about one float16 step, plus a fixed
      // thousandth for results near zero.
      const double want = expected[c * kTokens + t];
      // float32 sums against float64 ones may land on the neighbouring half.
      EXPECT_NEAR(y[0][c][0][t].item<float>(), want, std::abs(want) * 1e-3 + 1e-3) << c << "," << t;
    }
  }

  // A missing or mismatched input is an error, not an exception.
  EXPECT_FALSE(model->predict({}, {}, &error));
  // The shape is right and only the element type differs from the model's float16, which is enough
  // to refuse it.
  EXPECT_FALSE(model->predict({{"x", MultiArray::allocate({1, kChannels, 1, kTokens}, DataType::Float32,
                                                          nullptr)}},
                              {}, &error));
  // The input after this is valid, so the failure and its text can only come from the switch.
  coreml::set_prediction_failure_for_testing("The prediction failed.");
  EXPECT_FALSE(model->predict({{"x", input}}, {}, &error));
  EXPECT_EQ(error.localized_description, "The prediction failed.");
}

TEST_F(CoreMLTest, OutputBackingModes) {
  const coreml::ModelRef model = load_ffn();
  ASSERT_TRUE(model);
  std::vector<double> x, unused;
  const coreml::MultiArrayRef input = surface_array(&x, 1);
  // Predicted without a backing first; all three modes must give exactly these values.
  const coreml::MultiArrayRef plain = model->predict({{"x", input}}, {}, nullptr)->at("y");
  const at::Tensor expected = plain->to_float();
  // The backing itself comes back when honoured. In the second mode another array over the same
  // surface does, and in the third the result lies in separate memory and the backing is ignored.
  // Callers can meet any of the three.
  struct Case {
    coreml::BackingMode mode;
    bool same_object;
    bool same_surface;
  } cases[] = {{coreml::BackingMode::Honoured, true, true},
               {coreml::BackingMode::SameSurfaceNewArray, false, true},
               {coreml::BackingMode::FreshArray, false, false}};
  for (const Case& c : cases) {
    coreml::set_backing_mode_for_testing(c.mode);
    // A new backing for each mode, filled with a different pattern, so that data left by the mode
    // before cannot pass for a fresh result.
    const coreml::MultiArrayRef backing = surface_array(&unused, 2);
    coreml::PredictionOptions options;
    options.output_backings["y"] = backing;
    const coreml::MultiArrayRef y = model->predict({{"x", input}}, options, nullptr)->at("y");
    EXPECT_EQ(y == backing, c.same_object);
    // The array returned in the third mode need not have a pixel buffer, so that is tested before
    // its surface is asked for.
    EXPECT_EQ(y->pixel_buffer() && y->pixel_buffer()->io_surface() == backing->pixel_buffer()->io_surface(),
              c.same_surface);
    EXPECT_TRUE(y->to_float().equal(expected));
    // The backing holds the result exactly when the surface is shared; otherwise it still has its
    // own pattern.
    EXPECT_EQ(backing->to_float().equal(expected), c.same_surface);
  }
}

TEST_F(CoreMLTest, FrameworkExceptionsAndDevices) {
  // When present, the Neural Engine is listed last.
  EXPECT_EQ(coreml::available_compute_devices().back(), coreml::ComputeDevice::NeuralEngine);
  coreml::set_neural_engine_available_for_testing(false);
  for (coreml::ComputeDevice d : coreml::available_compute_devices()) {
    EXPECT_NE(d, coreml::ComputeDevice::NeuralEngine);
  }
  // An exception may come with or without a reason, and both forms must reach the caller
  // unchanged.
  for (const std::optional<std::string>& reason : {std::optional<std::string>("device lost"),
                                                   std::optional<std::string>()}) {
    coreml::set_framework_exception_for_testing(true, reason);
    try {
      coreml::available_compute_devices();
      ADD_FAILURE() << "no exception";
    } catch (const coreml::FrameworkException& e) {
      EXPECT_EQ(e.reason, reason);
    }
  }
}

TEST_F(CoreMLTest, ConcurrentPredictionsOnOneModel) {
  // One libtorch thread for each operation, so the parallel work here comes from the test's own
  // threads sharing the model.
  at::set_num_threads(1);
  const coreml::ModelRef model = load_ffn();
  ASSERT_TRUE(model);
  constexpr int kThreads = 4;
  std::vector<coreml::MultiArrayRef> inputs;
  std::vector<at::Tensor> expected;
  for (int i = 0; i < kThreads; ++i) {
    std::vector<double> x;
    // Each thread gets an input of its own, so a result that lands with the wrong thread, or mixed
    // scratch memory, shows as a difference.
    inputs.push_back(surface_array(&x, 10 + i));
    expected.push_back(model->predict({{"x", inputs.back()}}, {}, nullptr)->at("y")->to_float());
  }
  // Sized before the threads start: each writes only its own element and the vector does not move.
  std::vector<at::Tensor> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        // Each round replaces the one before, so the comparison after the joins looks at the last
        // of the 20 results.
        got[i] = model->predict({{"x", inputs[i]}}, {}, nullptr)->at("y")->to_float();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(got[i].equal(expected[i])) << i;
}

}  // namespace
}  // namespace omb::platform
