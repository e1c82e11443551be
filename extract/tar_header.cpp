/*
 * Turns one 512-byte block into a tar_header, testing in a fixed order: all zero, then the
 * checksum, then the size. Only when these have passed is anything written to the caller's header.
 * The helpers read fields through string views of fixed width cut from the block, so a field needs
 * no terminator. The number parsers set their output only on success.
 */
#include "extract/tar_header.hpp"

#include <cstring>

namespace kv::extract {

namespace {

constexpr int MAGIC_WIDTH = 8;
constexpr uint64_t LARGEST_NUMBER = UINT64_MAX >> 1;  // what an int64_t holds

std::string_view field(const unsigned char *block, int offset, int width) {
    return {reinterpret_cast<const char *>(block) + offset, static_cast<size_t>(width)};
}

// A text field up to its first zero byte or its end, always terminated.
void copy_text(std::string_view text, char *out) {
    // Without a zero byte find() gives npos and the whole field is kept, so out must have room for
    // the field's width plus one.
    text = text.substr(0, text.find('\0'));
    text.copy(out, text.size());
    out[text.size()] = '\0';
}

tar_magic_kind magic_of(const unsigned char *block) {
    std::string_view magic = field(block, TAR_MAGIC_OFFSET, MAGIC_WIDTH);
    // The lengths are given because the literals hold a zero byte, at which a plain string_view
    // would stop. GNU must match all eight bytes; for ustar the two version bytes are not
    // compared.
    if (magic == std::string_view("ustar  \0", MAGIC_WIDTH)) return TAR_MAGIC_GNU;
    if (magic.substr(0, 6) == std::string_view("ustar\0", 6)) return TAR_MAGIC_USTAR;
    return TAR_MAGIC_NONE;
}

bool is_blank_or_zero(char c) { return c == ' ' || c == '\0'; }

// The mode is read leniently, as the digits up to the first other character:
// a damaged mode costs the entry its permission bits, not its place.
bool parse_mode(std::string_view text, uint32_t *mode) {
    size_t at = text.find_first_not_of(' ');
    if (at == std::string_view::npos) return false;
    uint32_t number = 0;
    size_t digits = 0;
    // The mask keeps seven octal digits, so the shift cannot overflow however long the field.
    // "0100644" ends up as 0644 once the file type bits are cut off below.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '7'; ++at, ++digits)
        number = ((number << 3) | static_cast<uint32_t>(text[at] - '0')) & 07777777;
    if (digits == 0) return false;
    *mode = number & 07777;
    return true;
}

}  // namespace

bool tar_block_is_zero(const unsigned char *block) {
    for (int i = 0; i < TAR_BLOCK_SIZE; ++i)
        if (block[i] != 0) return false;
    return true;
}

bool parse_tar_octal(std::string_view text, uint64_t *value) {
    size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;
    uint64_t number = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '7'; ++at, ++digits) {
        // Tested before multiplying: a number up to LARGEST_NUMBER / 8 still fits in 63 bits after
        // one more digit.
        if (number > (LARGEST_NUMBER >> 3)) return false;
        number = number * 8 + static_cast<uint64_t>(text[at] - '0');
    }
    // A field of blanks or zero bytes alone is refused, not read as 0.
    if (digits == 0) return false;
    for (; at < text.size(); ++at)
        if (!is_blank_or_zero(text[at])) return false;
    *value = number;
    return true;
}

bool parse_tar_number(std::string_view text, uint64_t *value) {
    if (text.empty()) return false;
    auto first = static_cast<unsigned char>(text[0]);
    if (!(first & 0x80)) return parse_tar_octal(text, value);
    if (first & 0x40) return false;  // the sign bit: a negative number
    // Drops the marker bit and the sign bit. In a 12-byte field, 0x80, nine zero bytes, 0x02, 0x00
    // gives 512.
    uint64_t number = first & 0x3f;
    for (size_t i = 1; i < text.size(); ++i) {
        if (number > (LARGEST_NUMBER >> 8)) return false;
        number = (number << 8) | static_cast<unsigned char>(text[i]);
    }
    *value = number;
    return true;
}

bool tar_checksum_matches(const unsigned char *block) {
    uint64_t stored = 0;
    if (!parse_tar_octal(field(block, TAR_CHECKSUM_OFFSET, TAR_CHECKSUM_WIDTH), &stored)) return false;
    int64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (int i = 0; i < TAR_BLOCK_SIZE; ++i) {
        bool in_checksum = i >= TAR_CHECKSUM_OFFSET && i < TAR_CHECKSUM_OFFSET + TAR_CHECKSUM_WIDTH;
        unsigned char byte = in_checksum ? ' ' : block[i];
        unsigned_sum += byte;
        // A byte of 0xE9 adds 233 to one sum and -23 to the other; the sums agree when no byte has
        // its high bit set.
        signed_sum += static_cast<signed char>(byte);
    }
    return static_cast<int64_t>(stored) == unsigned_sum || static_cast<int64_t>(stored) == signed_sum;
}

tar_header_status parse_tar_header(const unsigned char *block, tar_header *header) {
    // Must come before the checksum test: a zero block has no digits in its checksum field and
    // would pass for a damaged header.
    if (tar_block_is_zero(block)) return TAR_HEADER_END;
    if (!tar_checksum_matches(block)) return TAR_HEADER_BAD_CHECKSUM;
    uint64_t size = 0;
    if (!parse_tar_number(field(block, TAR_SIZE_OFFSET, TAR_SIZE_WIDTH), &size)) return TAR_HEADER_BAD_SIZE;

    header->size = size;
    // This value stands when parse_mode fails, since that leaves its output alone; has_mode tells
    // it from a stored mode of 0.
    header->mode = 0;
    header->has_mode = parse_mode(field(block, TAR_MODE_OFFSET, TAR_MODE_WIDTH), &header->mode);
    header->type_flag = static_cast<char>(block[TAR_TYPE_OFFSET]);
    header->magic = magic_of(block);
    copy_text(field(block, TAR_NAME_OFFSET, TAR_NAME_SIZE), header->name);
    copy_text(field(block, TAR_LINK_NAME_OFFSET, TAR_LINK_NAME_SIZE), header->link_name);
    if (header->magic == TAR_MAGIC_USTAR)
        copy_text(field(block, TAR_PREFIX_OFFSET, TAR_PREFIX_SIZE), header->prefix);
    else
        header->prefix[0] = '\0';

    size_t prefix_length = std::strlen(header->prefix);
    size_t name_length = std::strlen(header->name);
    // Prefix "usr/share" and name "doc/a" give "usr/share/doc/a". The longest case, 155 + 1 + 100
    // bytes and the terminator, just fills full_name.
    char *out = header->full_name;
    if (prefix_length > 0) {
        std::memcpy(out, header->prefix, prefix_length);
        out += prefix_length;
        *out++ = '/';
    }
    std::memcpy(out, header->name, name_length + 1);
    return TAR_HEADER_OK;
}

}  // namespace kv::extract
