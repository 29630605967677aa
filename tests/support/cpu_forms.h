// The kernel forms a test runs: every form this processor runs, portable first, so that a test can
// compare each form's result with the portable one (forced in turn with ScopedCpuForm). Header only.
#pragma once

#include "native/platform/cpu_form.h"

#include <vector>

namespace omb::test {

inline std::vector<omb::platform::cpu::Form> runnable_cpu_forms() {
  using omb::platform::cpu::Form;
  std::vector<Form> forms;
  for (const Form form : {Form::portable, Form::avx2, Form::avx512}) {
    if (omb::platform::cpu::processor_runs(form)) forms.push_back(form);
  }
  return forms;
}

}  // namespace omb::test
