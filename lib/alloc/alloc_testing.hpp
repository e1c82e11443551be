// Test seam for allocation failures. Not for production callers.
#pragma once

namespace kv {

// Makes the allocation that is `after` requests from now fail (0: the very next
// one) and every one after it as long as `sticky` is set; a negative value
// switches the seam off. Covers every chk_ member, chk_strdup included.
void chk_test_fail_after(int after, bool sticky = false);

}  // namespace kv
