/*
 * Turns a line of words into a null-terminated array of names, and builds the single-name lookup
 * on top of that. Brace expansion yields the words, collect gathers their entries in one
 * entry_collector, and shell_expand sorts them when there are several words, drops repeats and
 * moves the name pointers into the result. Each name has one owner at a time, so every step either
 * passes a text on or releases it. Failures after the split release what was gathered and give an
 * array without names.
 */
#include "lib/wild/shell.hpp"

#include <cstring>

#include "lib/alloc/alloc.hpp"
#include "lib/string/dstr.hpp"
#include "lib/string/strutil.hpp"
#include "lib/wild/wild.hpp"

namespace kv {

char *expand_filename_result = nullptr;

namespace {

// The entries collected over all words of a line, with the totals the
// bounds are checked against.
struct entry_collector {
    dstr buffer;
    int names = 0;
    uint64_t bytes = 0;

    // dl_len counts bytes, so the number of entries is the length divided by the entry size.
    int count() const { return buffer.dl_len / static_cast<int>(sizeof(glob_entry)); }
    glob_entry *entries() { return reinterpret_cast<glob_entry *>(buffer.dl_buf); }

    // Appends n entries; their names move over. False (names untouched)
    // when a bound would be passed or the buffer could not grow.
    bool append(const glob_entry *more, int n) {
        // Must return early: an unchanged buffer length is taken as a failed append below.
        if (n == 0) return true;
        uint64_t more_bytes = 0;
        for (int i = 0; i < n; ++i) more_bytes += std::strlen(more[i].name) + 1;
        // The sum is widened to 64 bits so that it cannot overflow before the comparison.
        if (names + static_cast<int64_t>(n) > SHELL_EXPAND_MAX_NAMES || bytes + more_bytes > SHELL_EXPAND_MAX_BYTES)
            return false;
        const int32_t before = buffer.dl_len;
        dstr_add_mem(&buffer, more, n * static_cast<int32_t>(sizeof(glob_entry)));
        if (buffer.dl_len == before) return false;
        names += n;
        bytes += more_bytes;
        return true;
    }

    // Only for use while the entries still own their names; once these have moved to a result
    // array, free the buffer alone.
    void release() {
        for (int i = 0; i < count(); ++i) chk_free(entries()[i].name);
        dstr_free(&buffer);
    }
};

// Two zeroed slots keep the array terminated with one name or none.
char **names_of(const char *only) {
    auto **names = static_cast<char **>(chk_zalloc(2 * sizeof(char *)));
    if (!names || !only) return names;
    names[0] = chk_strdup(only);
    if (!names[0]) {
        chk_free(names);
        return nullptr;
    }
    return names;
}

char **no_names() { return names_of(nullptr); }

// Collects the entries of every word: literal words as they are, the others
// through globbing. Takes over the words' texts; false when a bound is
// passed or memory ran out.
bool collect(entry_collector &collector, shell_word *words, int count, int glob_flags) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        char *text = words[i].text;
        // After a failure the loop runs on just to release the remaining texts, since the caller
        // then frees only the word array.
        if (!ok) {
            chk_free(text);
            continue;
        }
        if (words[i].literal) {
            // A literal word counts as a non-directory when sorting.
            glob_entry entry;
            std::memset(&entry, 0, sizeof entry);
            entry.name = text;
            ok = collector.append(&entry, 1);
            if (!ok) chk_free(text);
            continue;
        }
        glob_entry *found = glob_filenames(text, glob_flags);
        chk_free(text);
        if (!found) continue;
        int n = 0;
        while (found[n].name) ++n;
        if (collector.append(found, n)) {
            // The names now belong to the collector, so only the array goes; a refused append
            // leaves both to be freed.
            chk_free(found);
        } else {
            glob_free_list(found);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

char **shell_expand(const char *line, int flags) {
    if (line[0] == '!' || line[0] == '|') return names_of(line);

    int count = 0;
    shell_word *words =
        brace_expand_string(line, &count, (flags & WILD_KEEP_BLANKS) ? QSPLIT_NAME_LIST : QSPLIT_SEMICOLON);
    if (!words) return no_names();

    entry_collector collector;
    dstr_init(&collector.buffer, sizeof(glob_entry));
    if (!collector.buffer.dl_buf) {
        brace_words_free(words);
        return no_names();
    }
    const bool several = count >= 2;
    // With several words, sorting each glob result would be wasted, as all entries are sorted
    // together below.
    const bool ok = collect(collector, words, count, several ? flags | WILD_NOSORT : flags);
    chk_free(words);  // the texts have moved on or been released
    if (!ok) {
        collector.release();
        return no_names();
    }

    const int n = collector.count();
    glob_entry *entries = collector.entries();
    if (several) {
        glob_sort_flags = flags;
        kv::qsort(entries, n, sizeof(glob_entry), glob_compare);
    }

    auto **names = static_cast<char **>(chk_alloc(static_cast<uint32_t>((n + 1) * sizeof(char *))));
    if (!names) {
        collector.release();
        return no_names();
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        // Comparing with the last kept name suffices for adjacent repeats: a, a, b keeps a and b,
        // and kept ends at 2.
        if (kept && std::strcmp(entries[i].name, names[kept - 1]) == 0)
            chk_free(entries[i].name);
        else
            names[kept++] = entries[i].name;
    }
    names[kept] = nullptr;
    // The names live on in the result, so release() would be wrong here.
    dstr_free(&collector.buffer);
    return names;
}

void shell_names_free(char **names) {
    if (!names) return;
    for (char **name = names; *name; ++name) chk_free(*name);
    chk_free(names);
}

const char *expand_filename(const char *name) {
    if (name[0] != '~' && !is_wildcard(name)) return name;

    chk_free_ptr(&expand_filename_result);
    char **names = shell_expand(name, WILD_FILES | WILD_DIRS);
    if (names) {
        for (char **candidate = names; *candidate; ++candidate) {
            // The first non-empty name changes owner and the others are freed, which leaves just
            // the array to release.
            if (!expand_filename_result && **candidate)
                expand_filename_result = *candidate;
            else
                chk_free(*candidate);
        }
        chk_free(names);
    }
    return expand_filename_result ? expand_filename_result : "";
}

}  // namespace kv
