// The process-wide kernel form: chosen once from the processor and OMBREL2_CPU_FORM, changed only by
// tests.
#include "native/platform/cpu_form.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace omb::platform::cpu {
namespace {

// Picks which instruction-set form of the kernels the process runs and answers questions about the
// processor. Feature queries go through one lookup by name, which answers false for a name it does
// not list and for builds other than x86-64. The form tests build on those answers, the best form
// builds on the form tests, and the start-up choice is the best form unless the environment names
// another that the processor runs. That choice sits in one atomic, which readers load and
// ScopedCpuForm replaces for its lifetime.
bool has(const char* feature) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (std::strcmp(feature, "avx2") == 0) return __builtin_cpu_supports("avx2");
  if (std::strcmp(feature, "fma") == 0) return __builtin_cpu_supports("fma");
  if (std::strcmp(feature, "f16c") == 0) return __builtin_cpu_supports("f16c");
  if (std::strcmp(feature, "avx512f") == 0) return __builtin_cpu_supports("avx512f");
  if (std::strcmp(feature, "avx512bw") == 0) return __builtin_cpu_supports("avx512bw");
  if (std::strcmp(feature, "avx512vl") == 0) return __builtin_cpu_supports("avx512vl");
  if (std::strcmp(feature, "avx512dq") == 0) return __builtin_cpu_supports("avx512dq");
  if (std::strcmp(feature, "avx512bf16") == 0) return __builtin_cpu_supports("avx512bf16");
  if (std::strcmp(feature, "avx512vnni") == 0) return __builtin_cpu_supports("avx512vnni");
#endif
  (void)feature;
  return false;
}

Form initial_form() {
  Form form = best_form();
  if (const char* name = std::getenv("OMBREL2_CPU_FORM")) {
    const std::string n(name);
    Form wanted = form;
    if (n == "portable") wanted = Form::portable;
    else if (n == "avx2") wanted = Form::avx2;
    else if (n == "avx512") wanted = Form::avx512;
    else std::fprintf(stderr, "OMBREL2_CPU_FORM=%s is not a kernel form; using %s\n", name, form_name(form));
    // With an unknown name, wanted still equals the best form, so this test passes and only the
    // first message appears. Asking for avx512 on a processor that stops at avx2 lands in the else
    // branch and keeps avx2.
    if (processor_runs(wanted)) {
      form = wanted;
    } else {
      std::fprintf(stderr, "OMBREL2_CPU_FORM=%s: this processor does not run it; using %s\n", name,
                   form_name(form));
    }
  }
  return form;
}

std::atomic<int>& current() {
  // Initialised on the first call, by one thread while others wait, so the environment is read
  // once and later changes to it have no effect.
  static std::atomic<int> form{static_cast<int>(initial_form())};
  return form;
}

}  // namespace

const char* form_name(Form form) {
  switch (form) {
    case Form::portable: return "portable";
    case Form::avx2: return "avx2";
    case Form::avx512: return "avx512";
  }
  return "unknown";
}

bool processor_runs(Form form) {
  switch (form) {
    case Form::portable: return true;
    case Form::avx2: return has("avx2") && has("fma") && has("f16c");
    case Form::avx512:
      // Requires the avx2 form as well, so the forms nest and comparing their numbers, as use()
      // does, is enough.
      return processor_runs(Form::avx2) && has("avx512f") && has("avx512bw") && has("avx512vl") &&
             has("avx512dq");
  }
  return false;
}

bool processor_has(Extension extension) {
  switch (extension) {
    case Extension::avx512_bf16: return processor_runs(Form::avx512) && has("avx512bf16");
    case Extension::avx512_vnni: return processor_runs(Form::avx512) && has("avx512vnni");
  }
  return false;
}

Form best_form() {
  static const Form best = processor_runs(Form::avx512) ? Form::avx512
                           : processor_runs(Form::avx2) ? Form::avx2
                                                        : Form::portable;
  return best;
}

Form active_form() { return static_cast<Form>(current().load(std::memory_order_relaxed)); }

const char* describe() {
  // One buffer per thread: the returned pointer holds until the same thread calls describe()
  // again.
  static thread_local std::string text;
  text.clear();
  for (const char* f : {"avx2", "fma", "f16c", "avx512f", "avx512bw", "avx512vl", "avx512dq",
                        "avx512bf16", "avx512vnni"}) {
    if (has(f)) text += std::string(text.empty() ? "" : " ") + f;
  }
  if (!processor_runs(Form::avx512)) text += " (no avx512)";
  text += std::string(" form=") + form_name(active_form());
  return text.c_str();
}

ScopedCpuForm::ScopedCpuForm(Form form) : previous_(active_form()) {
  if (!processor_runs(form)) {
    throw std::invalid_argument(std::string("this processor does not run the ") + form_name(form) +
                                " kernel form");
  }
  current().store(static_cast<int>(form), std::memory_order_relaxed);
}

// Nested scopes must end in reverse order, or an older form is put back over a newer one.
ScopedCpuForm::~ScopedCpuForm() { current().store(static_cast<int>(previous_), std::memory_order_relaxed); }

}  // namespace omb::platform::cpu
