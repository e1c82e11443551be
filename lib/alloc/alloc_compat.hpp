// Hooks of the checked allocator kept for the library's interface, for code
// written against allocators that need setting up or auditing. They do
// nothing here.
#pragma once

namespace kv {

void chk_init();
void chk_exit();
void chk_error();
void chk_dump();

}  // namespace kv
