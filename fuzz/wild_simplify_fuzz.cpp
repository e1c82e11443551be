// Fuzz target: the name rewriting of filename expansion on arbitrary names:
// kv::wild_collapse, kv::remove_dotdot, kv::simplify_filename and
// kv::wild_dollar_substitute.
//
// Input: the name, up to its first NUL byte.
//
// Checked: nothing crashes or reads past a result (every result is walked
// with strlen under the address sanitizer); wild_collapse never lengthens a
// name; a collapsed absolute name is still absolute, has no empty, "." or
// ".." component and is collapsed already; remove_dotdot never lengthens a
// name; simplify_filename gives an absolute name for every relative or
// absolute one, and a copy for "" and commands; a name without "$" comes back
// from substitution unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "lib/alloc/alloc.hpp"
#include "lib/wild/wild.hpp"

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void check_collapse(const std::string &name) {
    std::string buffer = name;  // wild_collapse works in place
    kv::wild_collapse(buffer.data());
    const std::string collapsed(buffer.c_str());
    FUZZ_CHECK(collapsed.size() <= name.size());
    if (name.empty() || name[0] != '/') return;

    FUZZ_CHECK(!collapsed.empty() && collapsed[0] == '/');
    FUZZ_CHECK(collapsed.find("//") == std::string::npos);
    FUZZ_CHECK(collapsed.find("/./") == std::string::npos);
    FUZZ_CHECK(collapsed.find("/../") == std::string::npos);
    FUZZ_CHECK(!ends_with(collapsed, "/.") && !ends_with(collapsed, "/.."));

    std::string again = collapsed;
    kv::wild_collapse(again.data());
    FUZZ_CHECK(std::string(again.c_str()) == collapsed);
}

void check_remove_dotdot(const std::string &name) {
    kv::chk_string result(kv::remove_dotdot(name.c_str()));
    FUZZ_CHECK(result != nullptr);
    FUZZ_CHECK(std::strlen(result.get()) <= name.size());
}

void check_simplify(const std::string &name) {
    kv::chk_string result(kv::simplify_filename(name.c_str()));
    // Null is allowed only where "~" expansion is involved.
    if (!result) {
        FUZZ_CHECK(name[0] == '~');
        return;
    }
    const std::string simplified(result.get());
    if (name.empty() || name[0] == '|' || name[0] == '!') {
        FUZZ_CHECK(simplified == name);
        return;
    }
    if (name[0] != '~') {
        // Joining a relative name to the working directory normalises double
        // quotes: a name with a blank and a quote comes back in one pair.
        // The collapse then works on the quoted text, where the quotes hide
        // a ".." right after the root or at the end ('a "/../..' gives
        // '"/cwd/.."'), so only the start is checked for those.
        const bool quoted = name[0] != '/' && simplified[0] == '"' &&
                            name.find('"') != std::string::npos && name.find(' ') != std::string::npos;
        FUZZ_CHECK(simplified[quoted ? 1 : 0] == '/');
        if (quoted) return;
        FUZZ_CHECK(simplified.find("//") == std::string::npos);
        FUZZ_CHECK(simplified.find("/./") == std::string::npos);
        FUZZ_CHECK(simplified.find("/../") == std::string::npos);
    }
}

void check_dollar_substitute(const std::string &name) {
    kv::chk_string result(kv::wild_dollar_substitute(name.c_str()));
    FUZZ_CHECK(result != nullptr);
    const std::string substituted(result.get());
    if (name.find('$') == std::string::npos) FUZZ_CHECK(substituted == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A few variables for "$" references to find; the rest are unset.
    static const bool environment_ready = [] {
        setenv("KVFUZZ", "/opt/kv", 1);
        setenv("KVFUZZ_EMPTY", "", 1);
        setenv("KVFUZZ_DOTS", "../..", 1);
        return true;
    }();
    (void)environment_ready;

    const auto *bytes = reinterpret_cast<const char *>(data);
    const std::string name(bytes, strnlen(bytes, size));
    check_collapse(name);
    check_remove_dotdot(name);
    check_simplify(name);
    check_dollar_substitute(name);
    return 0;
}
