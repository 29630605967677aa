// Stand-in for the processor feature queries ("hw.optional.*"): the instruction-set form of the
// engine's hand-written CPU kernels. Each kernel family keeps a
// portable form (plain C++ the compiler may vectorise for baseline x86-64) and, where it pays, an
// AVX2 form (AVX2 + FMA + F16C) and an AVX-512 form (F, BW, VL, DQ; some kernels also use the BF16
// or VNNI extensions and check those with processor_has). The forms of one family live in files of their own
// (`<family>_avx2.cpp`, `<family>_avx512.cpp`), compiled for that instruction set, beside the
// portable form and the plain reference.
//
// One process-wide choice says which form the kernels run: the best form the processor offers,
// unless the environment variable OMBREL2_CPU_FORM ("portable", "avx2" or "avx512") named another
// at start-up, or a test forces one with ScopedCpuForm. A family without a kernel of the chosen
// form runs its next lower form. Any thread may read the choice; only tests change it, and only
// while no kernel runs.
#pragma once

namespace omb::platform::cpu {

enum class Form { portable = 0, avx2 = 1, avx512 = 2 };

// The name of a form: "portable", "avx2" or "avx512".
const char* form_name(Form form);

// Whether this processor runs a form's instructions.
bool processor_runs(Form form);

// The AVX-512 extensions some kernels use within their AVX-512 form.
enum class Extension { avx512_bf16, avx512_vnni };

// Whether this processor runs the AVX-512 form and the extension's instructions.
bool processor_has(Extension extension);

// The best form this processor runs.
Form best_form();

// The form the kernels run now (see above).
Form active_form();

// True when the active form is at least `form` (a kernel of that form may run).
inline bool use(Form form) { return static_cast<int>(active_form()) >= static_cast<int>(form); }

// A one-line description of the processor's relevant features and the active form, for benchmark
// and diagnostic output, e.g. "avx2 fma f16c (no avx512) form=avx2".
const char* describe();

// Test hook: forces a form for the scope's lifetime and restores the previous one on exit. Throws
// std::invalid_argument when the processor does not run the form.
class ScopedCpuForm {
 public:
  explicit ScopedCpuForm(Form form);
  ~ScopedCpuForm();
  ScopedCpuForm(const ScopedCpuForm&) = delete;
  ScopedCpuForm& operator=(const ScopedCpuForm&) = delete;

 private:
  Form previous_;
};

}  // namespace omb::platform::cpu
