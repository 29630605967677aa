// The launcher program: explains why the application cannot run here and exits with status 1.
#include "Native/IntelStartup/startup.h"

#include <cstdio>
#include <exception>

int main(int, char**) {
  try {
    return QDRunStartup(omb::platform::Bundle::main());
  } catch (const std::exception& e) {
    // The exit status is 1 whatever happens.
    std::fprintf(stderr, "launcher: %s\n", e.what());
  }
  return 1;
}
