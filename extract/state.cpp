/*
 * Holds the process-wide state that the bridge's callback overloads work on.
 */
#include "extract/extract.hpp"

namespace kv::extract {

extraction_state extraction;

}  // namespace kv::extract
