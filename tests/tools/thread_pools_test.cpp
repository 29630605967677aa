// The video host's thread-pool settings: what it sets for each variable the user may have set.
#include "tools/thread_pools.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace braxen_host {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Each case supplies the user's variables through a lookup over its own map, so the test neither
// reads nor changes the process environment.
TEST(ThreadPoolSettings, OnlyWhatTheUserLeftUnset) {
  // Vectors compare in order, so the wait policy must come before the timeout when both are set.
  const Settings both = {{"OMP_WAIT_POLICY", "PASSIVE"}, {"OPENBLAS_THREAD_TIMEOUT", "4"}};
  const Settings blas = {{"OPENBLAS_THREAD_TIMEOUT", "4"}};
  const Settings wait = {{"OMP_WAIT_POLICY", "PASSIVE"}};
  // A related variable counts as a choice too: GOMP_SPINCOUNT alone withholds OMP_WAIT_POLICY, and
  // GOTO_THREAD_TIMEOUT alone withholds OPENBLAS_THREAD_TIMEOUT.
  const struct {
    std::map<std::string, std::string> user;
    Settings expected;
  } cases[] = {
      {{}, both},
      {{{"OMP_WAIT_POLICY", "active"}}, blas},
      {{{"OMP_WAIT_POLICY", ""}}, blas},  // set, even if empty
      {{{"GOMP_SPINCOUNT", "0"}}, blas},
      {{{"OPENBLAS_THREAD_TIMEOUT", "28"}}, wait},
      {{{"GOTO_THREAD_TIMEOUT", "10"}}, wait},
      {{{"OMP_WAIT_POLICY", "passive"}, {"OPENBLAS_THREAD_TIMEOUT", "4"}}, {}},
      {{{"OMP_NUM_THREADS", "2"}, {"OPENBLAS_NUM_THREADS", "3"}}, both},  // thread counts change nothing
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& [name, value] : c.user) names += name + "=" + value + " ";
    EXPECT_EQ(thread_pool_settings([&](const char* name) -> const char* {
                const auto it = c.user.find(name);
                // A null result means unset; an empty value still gives a non-null pointer.
                return it == c.user.end() ? nullptr : it->second.c_str();
              }),
              c.expected)
        << names;
  }
}

}  // namespace
}  // namespace braxen_host
