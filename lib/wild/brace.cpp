/*
 * Expands brace groups with comma-separated alternatives, in a single word or in a whole line of
 * words. A line is split first; quoted words stay literal, and a plain word holding a brace
 * becomes a one-item list that expand_items works on until no item has a complete group. Each step
 * goes through expand_first_group, which combines the alternatives with the suffix, itself
 * expanded by a nested expand_word. One budget is passed down through all of this, so nested work
 * shares a single byte limit next to the bounds on words and depth. A null list reports failure,
 * while an empty one from expand_first_group means there was no group.
 */
#include "lib/wild/brace.hpp"

#include <cstring>
#include <utility>

#include "lib/alloc/alloc.hpp"
#include "lib/string/strutil.hpp"

namespace kv {

namespace {

// What one expansion has spent so far; every string it builds is charged
// here so that runaway input stops early instead of exhausting memory.
struct expansion_budget {
    uint64_t bytes_built = 0;
};

// The amount is added even when the charge fails, so once the limit is passed later charges fail
// as well.
bool charge(expansion_budget &budget, uint64_t bytes) {
    budget.bytes_built += bytes;
    return budget.bytes_built <= BRACE_MAX_BYTES;
}

// With capacity 0 the items array stays null. That is a valid empty list, which expand_first_group
// returns when it finds no group.
brace_list *new_list(int capacity) {
    auto *list = static_cast<brace_list *>(chk_zalloc(sizeof(brace_list)));
    if (!list || capacity == 0) return list;
    list->items = static_cast<char **>(chk_alloc(static_cast<uint32_t>(capacity * sizeof(char *))));
    if (!list->items) {
        chk_free(list);
        return nullptr;
    }
    list->capacity = capacity;
    return list;
}

// A new string of n bytes from text, terminated; charged to the budget.
char *copy_text(expansion_budget &budget, const char *text, size_t n) {
    if (!charge(budget, n + 1)) return nullptr;
    auto *copy = static_cast<char *>(chk_alloc(static_cast<uint32_t>(n + 1)));
    if (!copy) return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// Releases the strings and the array but keeps the list record, which is left as an empty list
// that reserve can grow again.
void release_items(brace_list *list) {
    for (int i = 0; i < list->count; ++i) chk_free(list->items[i]);
    chk_free_ptr(&list->items);
    list->count = 0;
    list->capacity = 0;
}

// The number of results is set by n and not by the text: "a,{b,c}" with n = 2 gives "a" and
// "{b,c}", with n = 3 also an empty string, and with n = 1 just "a".
brace_list *enumerate(expansion_budget &budget, const char *inside, int n) {
    if (n < 1 || n > BRACE_MAX_WORDS) return nullptr;
    brace_list *list = new_list(n);
    if (!list) return nullptr;
    // Every slot is filled in order: the pieces between the commas at depth
    // 0, then empty strings once the text has run out.
    const char *piece = inside;
    // After a trailing comma this stays true with piece at the terminator, so the last slot of
    // "a," with n = 2 gets an empty string through the normal path.
    bool text_left = true;
    for (int slot = 0; slot < n; ++slot) {
        size_t length = 0;
        if (text_left) {
            int depth = 0;
            const char *p = piece;
            for (; *p && !(*p == ',' && depth == 0); ++p) {
                if (*p == '{') ++depth;
                if (*p == '}') --depth;
            }
            length = static_cast<size_t>(p - piece);
            list->items[slot] = copy_text(budget, piece, length);
            if (*p)
                piece = p + 1;
            else
                text_left = false;
        } else {
            list->items[slot] = copy_text(budget, "", 0);
        }
        if (!list->items[slot]) {
            brace_list_free(list);
            return nullptr;
        }
        // The count moves on only once the slot is filled, so the release after a failure touches
        // no unset slot.
        list->count = slot + 1;
    }
    return list;
}

// Declared ahead because the calls form a cycle: expand_word, expand_items, expand_first_group and
// back to expand_word for the suffix.
brace_list *expand_word(expansion_budget &budget, const char *s, int depth);
bool expand_items(expansion_budget &budget, brace_list *list, int depth);

// The first complete group of s: `open` at its "{", `close` at its "}", and
// the number of its alternatives. False when s has none.
struct group {
    const char *open;
    const char *close;
    int alternatives;
};

bool find_first_group(const char *s, group *found) {
    for (const char *open = std::strchr(s, '{'); open; open = std::strchr(open + 1, '{')) {
        if (open[1] == '\0' || open[1] == '}') continue;  // "{" at the end or "{}": no group
        int level = 1;
        // Commas separate, so the count starts at 1: "{a}" has one alternative and merely loses
        // its braces, and "{a,{b,c}}" has two because its inner comma is at level 2.
        int alternatives = 1;
        for (const char *p = open + 1; *p; ++p) {
            if (*p == '{') {
                ++level;
            } else if (*p == '}') {
                if (--level == 0) {
                    *found = {open, p, alternatives};
                    return true;
                }
            } else if (*p == ',' && level == 1) {
                ++alternatives;
            }
        }
        // Unbalanced from here on: no later group is looked for.
        return false;
    }
    return false;
}

// Builds prefix, alternative and suffix for each pair, with the suffix varying fastest:
// "a{b,c}{d,e}" gives "abd", "abe", "acd", "ace". Groups nested inside an alternative are left as
// they are; expand_items finds them when it examines the results.
brace_list *expand_first_group(expansion_budget &budget, const char *s, int depth) {
    group g;
    if (!find_first_group(s, &g)) return new_list(0);
    // Tested after the search, so text without a group is not refused for its depth. The depth
    // grows by one for each group along the chain of suffixes.
    if (depth >= BRACE_MAX_GROUPS) return nullptr;

    const size_t inside_length = static_cast<size_t>(g.close - g.open - 1);
    char *inside = static_cast<char *>(chk_alloc(static_cast<uint32_t>(inside_length + 1)));
    if (!inside) return nullptr;
    std::memcpy(inside, g.open + 1, inside_length);
    inside[inside_length] = '\0';
    brace_list *alternatives = enumerate(budget, inside, g.alternatives);
    chk_free(inside);
    if (!alternatives) return nullptr;

    // The suffix is expanded once and reused for every alternative. An empty suffix still yields
    // one empty string, so the product below does not drop to zero.
    brace_list *suffixes = expand_word(budget, g.close + 1, depth + 1);
    if (!suffixes) {
        brace_list_free(alternatives);
        return nullptr;
    }

    brace_list *result = nullptr;
    // Multiplied in 64 bits, so the bound is checked before the value is narrowed to int.
    const uint64_t total = static_cast<uint64_t>(alternatives->count) * static_cast<uint64_t>(suffixes->count);
    if (total <= static_cast<uint64_t>(BRACE_MAX_WORDS)) result = new_list(static_cast<int>(total));
    const size_t prefix_length = static_cast<size_t>(g.open - s);
    for (int a = 0; result && a < alternatives->count; ++a) {
        const char *alternative = alternatives->items[a];
        const size_t alternative_length = std::strlen(alternative);
        for (int b = 0; b < suffixes->count; ++b) {
            const char *suffix = suffixes->items[b];
            const size_t suffix_length = std::strlen(suffix);
            const size_t length = prefix_length + alternative_length + suffix_length;
            char *word = nullptr;
            if (charge(budget, length + 1)) word = static_cast<char *>(chk_alloc(static_cast<uint32_t>(length + 1)));
            if (!word) {
                // The break leaves only the inner loop; the null result then ends the outer one,
                // and both input lists are still released below.
                brace_list_free(result);
                result = nullptr;
                break;
            }
            std::memcpy(word, s, prefix_length);
            std::memcpy(word + prefix_length, alternative, alternative_length);
            // The extra byte copies the suffix's terminator, which ends the new word.
            std::memcpy(word + prefix_length + alternative_length, suffix, suffix_length + 1);
            result->items[result->count++] = word;
        }
    }
    brace_list_free(alternatives);
    brace_list_free(suffixes);
    return result;
}

// Makes room for `more` further items, growing the array geometrically.
bool reserve(brace_list *list, int more) {
    // An empty list starts at 8 slots and doubles until the request fits: 8 items and 10 more need
    // 18, so the capacity goes to 16 and then 32. A refusal leaves the list unchanged.
    const int64_t needed = static_cast<int64_t>(list->count) + more;
    if (needed <= list->capacity) return true;
    int64_t capacity = list->capacity ? list->capacity : 8;
    while (capacity < needed) capacity *= 2;
    if (capacity > INT32_MAX / static_cast<int64_t>(sizeof(char *))) return false;
    auto **items = static_cast<char **>(chk_realloc(list->items, static_cast<uint32_t>(capacity * sizeof(char *))));
    if (!items) return false;
    list->items = items;
    list->capacity = static_cast<int>(capacity);
    return true;
}

// The walk over a list: an item with a complete group is replaced by its
// expansions, which are examined in turn before the items after it, until
// no item has a complete group left. Expanding in place would move the tail
// of the list on every expansion; instead the items wait on a stack (the
// next one on top) and finished items are appended to the emptied list,
// which gives the same order in linear time. On failure every item is
// released and the list is left empty.
bool expand_items(expansion_budget &budget, brace_list *list, int depth) {
    // The items and their array move to pending, and the list starts again without an array, so
    // finished and waiting items never share storage.
    brace_list pending = *list;
    *list = brace_list{nullptr, 0, 0};
    for (int i = 0, j = pending.count - 1; i < j; ++i, --j) std::swap(pending.items[i], pending.items[j]);

    bool ok = true;
    while (ok && pending.count > 0) {
        // From here the popped string belongs to this iteration, and each path below has to
        // release it or hand it to the list.
        char *item = pending.items[--pending.count];
        brace_list *expansions = nullptr;
        if (std::strchr(item, '{')) {
            expansions = expand_first_group(budget, item, depth);
            if (!expansions) {
                chk_free(item);
                ok = false;
                break;
            }
            // The empty list has no array, so releasing its record is enough. The pointer becoming
            // null sends the item to the branch for finished items.
            if (expansions->count == 0) chk_free_ptr(&expansions);  // no complete group
        }
        if (!expansions) {
            ok = reserve(list, 1);
            if (ok)
                list->items[list->count++] = item;
            else
                chk_free(item);
            continue;
        }
        chk_free(item);
        // Finished, waiting and new items are counted together before anything is moved, so the
        // total is bounded while work is still pending.
        ok = static_cast<int64_t>(list->count) + pending.count + expansions->count <= BRACE_MAX_WORDS &&
             reserve(&pending, expansions->count);
        // Pushed from last to first, so the first expansion is popped next: "{a,b}" pushes "b" and
        // then "a". Each moved slot is set to null to keep brace_list_free from releasing a string
        // that pending now owns.
        for (int k = expansions->count - 1; ok && k >= 0; --k) {
            pending.items[pending.count++] = expansions->items[k];
            expansions->items[k] = nullptr;
        }
        brace_list_free(expansions);
    }
    // After success only an empty array is left here; after a failure this also releases the items
    // that were still waiting.
    release_items(&pending);
    if (!ok) release_items(list);
    return ok;
}

// A successful result has at least one item: a word without a complete group comes back as a copy
// of itself.
brace_list *expand_word(expansion_budget &budget, const char *s, int depth) {
    brace_list *list = new_list(1);
    if (!list) return nullptr;
    list->items[0] = copy_text(budget, s, std::strlen(s));
    if (!list->items[0]) {
        brace_list_free(list);
        return nullptr;
    }
    list->count = 1;
    if (!expand_items(budget, list, depth)) {
        brace_list_free(list);
        return nullptr;
    }
    return list;
}

// A growing array of shell words with room for the terminator.
struct word_array {
    shell_word *words = nullptr;
    int count = 0;
    int capacity = 0;

    // Takes over text in every case and releases it on failure. A null text counts as failure, so
    // callers can pass the result of an allocation without checking it.
    bool push(char *text, int literal) {
        if (!text) return false;
        if (count >= BRACE_MAX_WORDS) {
            chk_free(text);
            return false;
        }
        // One slot past the new word is reserved for the terminator: with a capacity of 16, the
        // push at count 15 already grows the array to 32.
        if (count + 1 >= capacity) {
            const int grown_capacity = capacity ? 2 * capacity : 16;
            auto *grown = static_cast<shell_word *>(
                chk_realloc(words, static_cast<uint32_t>(grown_capacity * sizeof(shell_word))));
            if (!grown) {
                chk_free(text);
                return false;
            }
            words = grown;
            capacity = grown_capacity;
        }
        words[count++] = {text, literal};
        // Written after each push, so the array is terminated at any moment and can be handed out
        // as it stands.
        words[count] = {nullptr, 0};
        return true;
    }

    void release() {
        for (int i = 0; i < count; ++i) chk_free(words[i].text);
        chk_free_ptr(&words);
        count = capacity = 0;
    }
};

// Turns one split word into shell words; false (with everything released)
// when memory runs out or a bound is passed. Takes over text.
bool add_split_word(expansion_budget &budget, word_array &out, char *text, int kind) {
    if (text[0] == '"') {  // a quoted word that held a blank: its enclosing quotes go
        // The unquoted text is a new copy, so the original is released here, and push reports a
        // copy that failed.
        char *literal = string_unquote(text);
        chk_free(text);
        return out.push(literal, 1);
    }
    // Quoting suppresses expansion: a quoted word is pushed whole and marked literal even if it
    // holds a brace.
    if (!std::strchr(text, '{') || kind == QWORD_QUOTED) return out.push(text, kind == QWORD_QUOTED);

    brace_list *expansions = expand_word(budget, text, 0);
    chk_free(text);
    if (!expansions) return false;
    bool ok = true;
    for (int i = 0; i < expansions->count; ++i) {
        char *expansion = expansions->items[i];
        expansions->items[i] = nullptr;
        // After a failed push the loop goes on only to release the remaining strings. Empty
        // expansions are dropped, so "{a,}" contributes just "a".
        if (!ok || !*expansion)
            chk_free(expansion);
        else
            ok = out.push(expansion, 0);
    }
    brace_list_free(expansions);
    return ok;
}

}  // namespace

void brace_list_free(brace_list *list) {
    if (!list) return;
    release_items(list);
    chk_free(list);
}

// Relies on the terminating record with null text to find the end, as no count is passed.
void brace_words_free(shell_word *words) {
    if (!words) return;
    for (shell_word *w = words; w->text; ++w) chk_free(w->text);
    chk_free(words);
}

shell_word *brace_expand_string(const char *line, int *count, int split_flags) {
    *count = 0;
    int split_count = 0;
    qword *split = string_qword_split(line, &split_count, split_flags);
    if (!split) return nullptr;

    // One budget covers the whole line, so many words that are modest by themselves can still
    // exceed it together.
    expansion_budget budget;
    word_array out;
    bool ok = true;
    for (int i = 0; i < split_count; ++i) {
        char *text = split[i].text;
        // The text changes owner here: add_split_word releases or keeps it, also when it fails.
        split[i].text = nullptr;
        if (ok)
            ok = add_split_word(budget, out, text, split[i].kind);
        else
            chk_free(text);
    }
    // The texts have all been handed on or released, so only the array remains to be freed.
    chk_free(split);
    // The zeroed record is itself a terminator. A line without words thus returns a non-null array
    // with a count of 0, distinct from the null of a failure.
    if (ok && !out.words) {  // no words: the terminator alone
        out.words = static_cast<shell_word *>(chk_zalloc(sizeof(shell_word)));
        ok = out.words != nullptr;
    }
    if (!ok) {
        out.release();
        return nullptr;
    }
    *count = out.count;
    return out.words;
}

brace_list *brace_expand(const char *s) {
    expansion_budget budget;
    return expand_word(budget, s, 0);
}

// Works in place and returns nothing, so a failure shows only as an emptied list. The strings
// already present are charged first and count against the same limit as those built from them.
void do_brace_expand(brace_list *list) {
    expansion_budget budget;
    for (int i = 0; i < list->count; ++i) {
        if (!charge(budget, std::strlen(list->items[i]) + 1)) {
            release_items(list);
            return;
        }
    }
    if (list->count > BRACE_MAX_WORDS) {
        release_items(list);
        return;
    }
    expand_items(budget, list, 0);
}

// Performs a single step, so nested groups remain: "{a,{b,c}}" gives "a" and "{b,c}". An empty
// list means no complete group, null a failure.
brace_list *do_brace_expand2(const char *s) {
    expansion_budget budget;
    return expand_first_group(budget, s, 0);
}

brace_list *do_brace_enum(const char *inside, int n) {
    expansion_budget budget;
    return enumerate(budget, inside, n);
}

// Consumes source in every case. An index inside destination replaces that item, any other index
// appends: x, y, z with source 1, 2 at index 1 becomes x, 1, 2, z.
void brace_insert(brace_list *destination, brace_list *source, int index) {
    if (source->count == 0) {
        brace_list_free(source);
        return;
    }
    // An empty destination simply adopts the source's array, whatever the index.
    if (destination->count == 0) {
        chk_free(destination->items);
        destination->items = source->items;
        destination->count = source->count;
        destination->capacity = source->capacity;
        chk_free(source);
        return;
    }

    const bool replace = index >= 0 && index < destination->count;
    const int64_t capacity = static_cast<int64_t>(destination->count) + source->count - (replace ? 1 : 0);
    char **items = nullptr;
    if (capacity <= INT32_MAX / static_cast<int64_t>(sizeof(char *)))
        items = static_cast<char **>(
            chk_realloc(destination->items, static_cast<uint32_t>(capacity * sizeof(char *))));
    if (!items) {
        // A failure gives up both lists, so the caller is left with an empty destination instead
        // of a partial one.
        brace_list_free(source);
        release_items(destination);
        return;
    }
    destination->items = items;
    destination->capacity = static_cast<int>(capacity);

    if (replace) {
        chk_free(items[index]);
        --destination->count;
        // The tail shifts within one array and the ranges can overlap, hence memmove. In the
        // example above, z moves from slot 2 to slot 3.
        std::memmove(items + index + source->count, items + index + 1,
                     static_cast<size_t>(destination->count - index) * sizeof(char *));
    } else {
        index = destination->count;
    }
    // Only the pointers are copied, so the strings now belong to destination, and just the
    // source's array and record are freed.
    std::memcpy(items + index, source->items, static_cast<size_t>(source->count) * sizeof(char *));
    destination->count += source->count;
    chk_free(source->items);
    chk_free(source);
}

// An index equal to the count lies outside the replacing range, which makes brace_insert append.
void brace_append(brace_list *destination, brace_list *source) {
    brace_insert(destination, source, destination->count);
}

}  // namespace kv
