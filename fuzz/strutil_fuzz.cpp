// Fuzz target: the string utilities that take typed text: the quote-aware
// splitter kv::string_qword_split (every flag combination), the shell-style
// kv::string_wordize, kv::string_unquote and the dictionary-order
// comparisons.
//
// Input: a line, a NUL byte, then a second string for the comparisons
// (up to the next NUL). Without a NUL the second string is empty.
//
// Checked: nothing crashes and every result is freed (the leak checker runs
// under the fuzzer and at exit in the replay); a split result holds exactly
// count words, each with text and a known kind, then the terminator; every
// pointer of a wordize vector lies inside its private copy; unquoting never
// lengthens; the comparisons are antisymmetric and a string equals itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "lib/alloc/alloc.hpp"
#include "lib/string/strutil.hpp"

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

void check_split(const std::string &line, int flags) {
    int count = -1;
    kv::qword *words = kv::string_qword_split(line.c_str(), &count, flags);
    FUZZ_CHECK(words != nullptr);
    FUZZ_CHECK(count >= 0);
    if (line.empty()) FUZZ_CHECK(count == 0);
    for (int i = 0; i < count; ++i) {
        FUZZ_CHECK(words[i].text != nullptr);
        FUZZ_CHECK(words[i].kind == kv::QWORD_PLAIN || words[i].kind == kv::QWORD_QUOTED);
        // Quoted words may gain one pair of quotes; nothing else grows.
        FUZZ_CHECK(std::strlen(words[i].text) <= line.size() + 2);
    }
    FUZZ_CHECK(words[count].text == nullptr && words[count].kind == 0);
    kv::string_qword_free(words);
}

void check_wordize(const std::string &line) {
    char **vector = kv::string_wordize(line.c_str());
    FUZZ_CHECK(vector != nullptr);
    const char *copy = vector[0];
    FUZZ_CHECK(copy != nullptr);
    for (char **word = vector; *word; ++word) {
        FUZZ_CHECK(*word >= copy && *word <= copy + line.size());
        FUZZ_CHECK(*word + std::strlen(*word) <= copy + line.size());
    }
    kv::chk_free(vector[0]);
    kv::chk_free(vector);
}

void check_unquote(const std::string &line) {
    kv::chk_string plain(kv::string_unquote(line.c_str()));
    FUZZ_CHECK(plain != nullptr);
    FUZZ_CHECK(std::strlen(plain.get()) <= line.size());
}

void check_comparisons(const std::string &a, const std::string &b) {
    FUZZ_CHECK(kv::strdictcmp(a.c_str(), a.c_str()) == 0);
    FUZZ_CHECK(sign(kv::strdictcmp(a.c_str(), b.c_str())) == -sign(kv::strdictcmp(b.c_str(), a.c_str())));
    for (const int n : {0, 1, 3, static_cast<int>(a.size()), 1 << 20}) {
        FUZZ_CHECK(kv::strndictcmp(a.c_str(), a.c_str(), n) == 0);
        FUZZ_CHECK(sign(kv::strndictcmp(a.c_str(), b.c_str(), n)) == -sign(kv::strndictcmp(b.c_str(), a.c_str(), n)));
    }
    std::string lowered = a;
    kv::lower_case(lowered.data());
    FUZZ_CHECK(std::strlen(lowered.c_str()) == std::strlen(a.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto *bytes = reinterpret_cast<const char *>(data);
    const std::string line(bytes, strnlen(bytes, size));
    std::string other;
    if (line.size() < size) other.assign(bytes + line.size() + 1, strnlen(bytes + line.size() + 1, size - line.size() - 1));

    for (const int flags : {0, kv::QSPLIT_KEEP_BLANKS, kv::QSPLIT_SEMICOLON, kv::QSPLIT_NAME_LIST})
        check_split(line, flags);
    check_wordize(line);
    check_unquote(line);
    check_comparisons(line, other);
    return 0;
}
