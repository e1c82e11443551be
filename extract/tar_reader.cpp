/*
 * Splits a tar stream into header blocks, member data and padding, judges whether each member can
 * be made, and reports through optional callbacks. After tar_reader_begin, tar_reader_feed drives
 * the state machine as bytes arrive: read_header sets up a member, end_member leaves it, and
 * tar_reader_finish turns the state left at the end of the stream into a kind of damage. The
 * reader's sets of files and directories carry what judge_place accepted from one member to the
 * next.
 */
#include "extract/tar_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kv::extract {

namespace {

// The last component of a name, as written ("" for "a/").
std::string_view last_component(std::string_view name) {
    size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Whether a member can be made after the members this archive made before
// it, and if so, records what it makes: its parents as directories, and
// itself as a file or a directory.
tar_refusal judge_place(tar_reader &reader, const char *name, bool is_directory) {
    // The order decides which reason is reported when several apply. Names with ".." must go
    // first, since tar_normalised_name keeps such components and the path comparisons below do not
    // resolve them.
    if (tar_name_leads_outside(name)) return TAR_REFUSAL_OUTSIDE;
    if (tar_name_reserved(name)) return TAR_REFUSAL_RESERVED;
    const std::string_view last = last_component(name);
    // Normalising drops an empty or "." component, so a file called "a/." would otherwise be taken
    // for "a".
    if (!is_directory && (last.empty() || last == ".")) return TAR_REFUSAL_NOT_A_FILE_NAME;

    const std::string path = tar_normalised_name(name);
    const tar_places *earlier = reader.earlier;
    const auto earlier_file = [&](const std::string &at) { return earlier && earlier->files.count(at) != 0; };
    // Every parent must be (or become) a directory.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (reader.files.count(parent)) return TAR_REFUSAL_FILE_IN_THE_WAY;
        if (earlier_file(parent)) return TAR_REFUSAL_EARLIER_FILE_IN_THE_WAY;
    }
    // Only a clash of kinds refuses a member: a file over a file and a directory over a directory
    // both pass.
    if (is_directory && reader.files.count(path)) return TAR_REFUSAL_FILE_IN_THE_WAY;
    if (is_directory && earlier_file(path)) return TAR_REFUSAL_EARLIER_FILE_IN_THE_WAY;
    if (!is_directory && reader.directories.count(path)) return TAR_REFUSAL_DIRECTORY_IN_THE_WAY;
    if (!is_directory && earlier && earlier->directories.count(path)) return TAR_REFUSAL_EARLIER_DIRECTORY_IN_THE_WAY;

    // Nothing is recorded until every check has passed, so a refused member leaves no trace that
    // could block a later one. For "a/b/c" this adds "a" and "a/b", even if the archive has no
    // entries for them.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        reader.directories.insert(path.substr(0, slash));
    if (is_directory) {
        if (!path.empty()) reader.directories.insert(path);
    } else {
        reader.files.insert(path);
    }
    return TAR_REFUSAL_NONE;
}

// Names the last member whose header parsed. The name is still intact after a bad header, because
// parse_tar_header leaves reader.header alone on failure and member.name points into it.
void report_damage(tar_reader &reader, tar_damage damage) {
    reader.damage = damage;
    reader.state = TAR_READ_DONE;
    const char *member = reader.members > 0 ? reader.member.name : nullptr;
    if (reader.events->damage) reader.events->damage(reader.events->context, damage, member);
}

// The state moves on before the callback runs. Data that fills its last block exactly has no
// padding, so the next header follows directly.
void end_member(tar_reader &reader) {
    reader.state = reader.padding_left > 0 ? TAR_READ_PADDING : TAR_READ_HEADER;
    if (reader.events->member_end) reader.events->member_end(reader.events->context, reader.member);
}

// A complete header block: decides what the following bytes are.
void read_header(tar_reader &reader) {
    switch (parse_tar_header(reader.block, &reader.header)) {
    case TAR_HEADER_OK: break;
    case TAR_HEADER_END:
        reader.ended = true;
        reader.state = TAR_READ_DONE;
        if (reader.events->end) reader.events->end(reader.events->context);
        return;
    case TAR_HEADER_BAD_CHECKSUM: report_damage(reader, TAR_DAMAGE_BAD_CHECKSUM); return;
    case TAR_HEADER_BAD_SIZE: report_damage(reader, TAR_DAMAGE_BAD_SIZE); return;
    }

    const tar_header &h = reader.header;
    tar_member &m = reader.member;
    ++reader.members;
    // Both pointers lead into the reader's own storage, so a callback that needs the name beyond
    // the next good header must copy it.
    m.header = &h;
    m.name = h.full_name;
    m.is_directory = h.type_flag == TAR_TYPE_DIRECTORY;
    m.mode = h.has_mode ? h.mode : (m.is_directory ? TAR_DEFAULT_DIRECTORY_MODE : TAR_DEFAULT_FILE_MODE);
    m.size = h.size;
    // A directory carries no data, whatever its size says.
    m.data_size = m.is_directory ? 0 : h.size;
    m.refusal = TAR_REFUSAL_NONE;

    if (h.name[0] == '\0') {
        // An empty name field ends the archive, whatever its type and a
        // ustar prefix say: nothing after it is a member.
        m.name = h.name;
        m.verdict = TAR_MEMBER_ENDS_ARCHIVE;
        // Counts as a proper end, so tar_reader_finish reports no damage. The caller learns of it
        // from the verdict in member(); neither end() nor member_end() is called.
        reader.ended = true;
        reader.state = TAR_READ_DONE;
        if (reader.events->member) reader.events->member(reader.events->context, m);
        return;
    }
    m.refusal = judge_place(reader, m.name, m.is_directory);
    m.verdict = m.refusal == TAR_REFUSAL_NONE ? TAR_MEMBER_MAKE : TAR_MEMBER_REFUSED;
    if (m.verdict == TAR_MEMBER_REFUSED) ++reader.refused;

    // Set for refused members as well: their bytes still pass through data(), which keeps the
    // reader in step with the stream.
    reader.data_left = m.data_size;
    // With 1000 bytes of data, partial is 488 and 24 padding bytes follow; with 1024 there are
    // none.
    const uint64_t partial = m.data_size % TAR_BLOCK_SIZE;
    reader.padding_left = partial ? static_cast<uint32_t>(TAR_BLOCK_SIZE - partial) : 0;
    if (reader.events->member) reader.events->member(reader.events->context, m);
    // A member without data ends at once, since any bytes that follow belong to the next header.
    if (reader.data_left == 0)
        end_member(reader);
    else
        reader.state = TAR_READ_DATA;
}

}  // namespace

// Purely textual: "a/../b" comes out unchanged, which is why judge_place refuses such names before
// it compares paths.
std::string tar_normalised_name(std::string_view name) {
    std::string path;
    while (!name.empty()) {
        size_t slash = name.find('/');
        std::string_view component = name.substr(0, slash);
        if (!component.empty() && component != ".") {
            if (!path.empty()) path += '/';
            path.append(component);
        }
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return path;
}

// Compares whole components: ".." is caught even in "a/../b", which would end up inside, while
// "a..b" passes.
bool tar_name_leads_outside(const char *name) {
    std::string_view rest(name);
    if (!rest.empty() && rest[0] == '/') return true;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

// Only the first component counts, and it must match in full: ".kvinstall2/x" and "a/.kvinstall"
// are not reserved.
bool tar_name_reserved(const char *name) {
    const std::string path = tar_normalised_name(name);
    const std::string_view first = std::string_view(path).substr(0, path.find('/'));
    return first == TAR_RESERVED_DIRECTORY;
}

const char *tar_refusal_text(tar_refusal refusal) {
    switch (refusal) {
    case TAR_REFUSAL_NONE: return "";
    case TAR_REFUSAL_OUTSIDE: return "the name leads outside the install directory";
    case TAR_REFUSAL_NOT_A_FILE_NAME: return "a file cannot have a name that ends in \"/\" or \".\"";
    case TAR_REFUSAL_FILE_IN_THE_WAY: return "a file of this archive is in its way";
    case TAR_REFUSAL_DIRECTORY_IN_THE_WAY: return "a directory of this archive is in its way";
    case TAR_REFUSAL_RESERVED: return "the installer keeps its own files in .kvinstall";
    case TAR_REFUSAL_EARLIER_FILE_IN_THE_WAY: return "a file of an earlier archive record is in its way";
    case TAR_REFUSAL_EARLIER_DIRECTORY_IN_THE_WAY: return "a directory of an earlier archive record is in its way";
    }
    return "";
}

// The old contents of block and header stay: a block_fill of 0 lets the next bytes overwrite the
// block, and members at 0 keeps report_damage from naming a member of the previous archive.
void tar_reader_begin(tar_reader &reader, const tar_reader_events &events) {
    reader.events = &events;
    reader.state = TAR_READ_HEADER;
    reader.block_fill = 0;
    reader.data_left = 0;
    reader.padding_left = 0;
    reader.ended = false;
    reader.damage = TAR_DAMAGE_NONE;
    reader.members = 0;
    reader.refused = 0;
    reader.member = {};
    reader.files.clear();
    reader.directories.clear();
    reader.earlier = nullptr;
}

void tar_reader_add_places(const tar_reader &reader, tar_places &places) {
    // A name made again as the same kind stays what it was; one made as the
    // other kind was refused, so the two sets never share a path.
    places.files.insert(reader.files.begin(), reader.files.end());
    places.directories.insert(reader.directories.begin(), reader.directories.end());
}

// Each pass uses up run bytes, as many as the current state can take. The data and padding states
// are entered only with bytes outstanding, so run is at least 1 and the loop always advances.
void tar_reader_feed(tar_reader &reader, const char *bytes, size_t count) {
    while (count > 0) {
        size_t run = 0;
        switch (reader.state) {
        case TAR_READ_HEADER:
            run = std::min(count, TAR_BLOCK_SIZE - reader.block_fill);
            std::memcpy(reader.block + reader.block_fill, bytes, run);
            reader.block_fill += run;
            if (reader.block_fill == TAR_BLOCK_SIZE) {
                reader.block_fill = 0;
                read_header(reader);
            }
            break;
        case TAR_READ_DATA:
            run = static_cast<size_t>(std::min<uint64_t>(count, reader.data_left));
            if (reader.events->data) reader.events->data(reader.events->context, bytes, run);
            reader.data_left -= run;
            if (reader.data_left == 0) end_member(reader);
            break;
        case TAR_READ_PADDING:
            run = std::min<size_t>(count, reader.padding_left);
            reader.padding_left -= static_cast<uint32_t>(run);
            if (reader.padding_left == 0) reader.state = TAR_READ_HEADER;
            break;
        case TAR_READ_DONE: return;  // everything after the end is ignored
        }
        bytes += run;
        count -= run;
    }
}

tar_damage tar_reader_finish(tar_reader &reader) {
    if (reader.ended || reader.damage != TAR_DAMAGE_NONE) return reader.damage;
    switch (reader.state) {
    case TAR_READ_DATA: report_damage(reader, TAR_DAMAGE_CUT_IN_DATA); break;
    case TAR_READ_PADDING: report_damage(reader, TAR_DAMAGE_CUT_IN_PADDING); break;
    case TAR_READ_HEADER:
        // An entirely empty stream also comes here and gives TAR_DAMAGE_NO_END, with a null member
        // name.
        report_damage(reader, reader.block_fill > 0 ? TAR_DAMAGE_CUT_IN_HEADER : TAR_DAMAGE_NO_END);
        break;
    case TAR_READ_DONE: break;
    }
    return reader.damage;
}

}  // namespace kv::extract
