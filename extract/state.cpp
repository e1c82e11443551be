/*
 * Defines the shared extraction state, created together with its archive writer, and passes the
 * writer calls that take no argument on to that writer.
 */
#include "extract/record_runner.hpp"

namespace kv::extract {

extraction_state::extraction_state() : writer(archive_writer_create()) {}

extraction_state extraction;

uint64_t archive_writer_members_installed() {
    const archive_writer *writer = extraction.writer.get();
    return writer ? archive_writer_members_installed(*writer) : 0;
}

void archive_writer_stop_helper_renames() {
    if (archive_writer *writer = extraction.writer.get()) archive_writer_stop_helper_renames(*writer);
}

}  // namespace kv::extract
