// Linked into the test build of the video host (braxen_restore_reduced) only: before main runs, it
// sets every restore of the process to build the Wan model at the reduced widths of the test
// checkpoints (make_braxen_assets --small), so the demo path runs end to end in seconds. The host's
// own code is the same as braxen_restore's.
#include "native/braxen/restore_pass.h"
#include "tests/support/braxen_checkpoints.h"

namespace {

const bool kReducedWidths = [] {
  bx::detail::set_wan_dims_for_testing(omb::test::WanOptions::reduced().dims);
  return true;
}();

}  // namespace
