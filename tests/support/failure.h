// Runs a callable and returns the message of the exception it throws ("" when it returns): the text
// without libtorch's backtrace for c10::Error, what() for any other std::exception. Header only.
#pragma once

#include <c10/util/Exception.h>

#include <exception>
#include <string>

namespace omb::test {

template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const c10::Error& e) {
    return e.what_without_backtrace();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace omb::test
