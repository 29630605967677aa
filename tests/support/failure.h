// The text of the exception a call throws, or "" when it returns: lets tests compare messages in
// tables. libtorch's errors give their message without the backtrace. Header-only; any thread.
#pragma once

#include <c10/util/Exception.h>

#include <exception>
#include <functional>
#include <string>

namespace omb::test {

inline std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const c10::Error& e) {
    return e.what_without_backtrace();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace omb::test
