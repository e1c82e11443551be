// Fuzz target: brace expansion, kv::brace_expand on one word and
// kv::brace_expand_string on a whole line, with every split mode.
//
// Input: the text, up to its first NUL byte.
//
// Checked: nothing crashes, every result is well formed (no null item, every
// text NUL-terminated, a word array ends where its count says) and is freed
// (the leak checker runs after every input under the fuzzer and at exit in
// the replay); a word without "{" expands to itself alone; a refused
// expansion (a bound passed) returns null and leaves nothing allocated.
// Keep inputs short (-max_len=1024): one expansion may build up to
// BRACE_MAX_BYTES of strings before it is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "lib/string/strutil.hpp"
#include "lib/wild/brace.hpp"

namespace {

void check_word(const std::string &text) {
    kv::brace_list *list = kv::brace_expand(text.c_str());
    if (!list) return;  // a bound was passed
    FUZZ_CHECK(list->count >= 1);
    FUZZ_CHECK(list->count <= list->capacity);
    FUZZ_CHECK(list->count <= kv::BRACE_MAX_WORDS);
    uint64_t bytes = 0;
    for (int i = 0; i < list->count; ++i) {
        FUZZ_CHECK(list->items[i] != nullptr);
        bytes += std::strlen(list->items[i]) + 1;
    }
    FUZZ_CHECK(bytes <= kv::BRACE_MAX_BYTES);
    if (text.find('{') == std::string::npos) {
        FUZZ_CHECK(list->count == 1);
        FUZZ_CHECK(text == list->items[0]);
    }
    kv::brace_list_free(list);
}

void check_line(const std::string &text, int split_flags) {
    int count = -1;
    kv::shell_word *words = kv::brace_expand_string(text.c_str(), &count, split_flags);
    if (!words) {
        FUZZ_CHECK(count == 0);
        return;
    }
    FUZZ_CHECK(count >= 0 && count <= kv::BRACE_MAX_WORDS);
    for (int i = 0; i < count; ++i) {
        FUZZ_CHECK(words[i].text != nullptr);
        FUZZ_CHECK(words[i].literal == 0 || words[i].literal == 1);
        (void)std::strlen(words[i].text);
    }
    FUZZ_CHECK(words[count].text == nullptr);
    FUZZ_CHECK(words[count].literal == 0);
    kv::brace_words_free(words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto *bytes = reinterpret_cast<const char *>(data);
    const std::string text(bytes, strnlen(bytes, size));
    check_word(text);
    for (const int flags : {0, kv::QSPLIT_KEEP_BLANKS, kv::QSPLIT_SEMICOLON, kv::QSPLIT_NAME_LIST})
        check_line(text, flags);
    return 0;
}
