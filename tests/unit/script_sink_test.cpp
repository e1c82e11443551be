/*
 * Checks how script_sink_write cuts its input into writes and what it leaves in the state when a
 * write is refused. The fixture gives the state a 2048-byte buffer and a stream made with
 * fopencookie, so bytes sent to the script arrive in record_write, which logs or refuses them. A
 * test sets recorder.refuse between calls, then compares the return value, the text on stderr and
 * the script_fill and script_failed fields.
 */
#include "extract/record_runner.hpp"

#include "lib/alloc/alloc.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace kv::extract;

// A stream that records each write it receives and can be told to refuse them.
struct Recorder {
    std::vector<size_t> writes;
    std::string bytes;
    bool refuse = false;
};

ssize_t record_write(void *cookie, const char *data, size_t size) {
    auto *recorder = static_cast<Recorder *>(cookie);
    if (recorder->refuse) return -1;
    recorder->writes.push_back(size);
    recorder->bytes.append(data, size);
    return static_cast<ssize_t>(size);
}

class ScriptSink : public testing::Test {
  protected:
    void SetUp() override {
        state.script_buffer.reset(static_cast<char *>(kv::chk_alloc(2048)));
        cookie_io_functions_t functions = {};
        functions.write = record_write;
        // The stream keeps a pointer to recorder, a member of the fixture, so TearDown must close
        // it before the fixture is destroyed.
        state.script_file = fopencookie(&recorder, "w", functions);
        ASSERT_NE(state.script_file, nullptr);
        setvbuf(state.script_file, nullptr, _IONBF, 0);  // one write per item
        state.script_fill = 0;
        state.script_failed = 0;
    }
    void TearDown() override {
        recorder.refuse = false;
        std::fclose(state.script_file);
        state.script_file = nullptr;
    }

    // A caller that passes no errors string also claims that the call printed nothing.
    int32_t write(const std::string &bytes, std::string *errors = nullptr) {
        testing::internal::CaptureStderr();
        int32_t result = script_sink_write(state, bytes.data(), static_cast<int32_t>(bytes.size()));
        std::string err = testing::internal::GetCapturedStderr();
        if (errors) *errors = err;
        else EXPECT_EQ(err, "");
        return result;
    }

    static std::string text(size_t size, char first) {
        std::string bytes(size, '\0');
        // The letters repeat after 23 bytes and 2048 = 89 * 23 + 1, so the second full buffer
        // starts one letter later than the first and a swapped or repeated buffer shows in the
        // comparison.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i % 23);
        return bytes;
    }

    Recorder recorder;
    extraction_state state;
};

TEST_F(ScriptSink, EachCallIsWrittenInFullBuffersAndOneRest) {
    const std::string bytes = text(5000, 'a');
    EXPECT_EQ(write(bytes), 0);
    // 5000 = 2 * 2048 + 904: the rest goes out in the same call and is not held for the next one.
    EXPECT_EQ(recorder.writes, (std::vector<size_t>{2048, 2048, 904}));
    EXPECT_TRUE(recorder.bytes == bytes);
    EXPECT_EQ(state.script_fill, 0);

    EXPECT_EQ(write(""), 0);
    EXPECT_EQ(recorder.writes.size(), 3u) << "nothing to write, no write";
    EXPECT_EQ(write(text(2048, 'A')), 0);
    EXPECT_EQ(recorder.writes.back(), 2048u);
    EXPECT_EQ(recorder.writes.size(), 4u);
    EXPECT_EQ(state.script_failed, 0);
}

TEST_F(ScriptSink, FailedFullBufferIsReportedKeptAndWrittenFirstNextTime) {
    const std::string first = text(2048, 'a');
    const std::string second = text(100, 'K');
    std::string errors;
    recorder.refuse = true;
    EXPECT_EQ(write(first, &errors), -1);
    EXPECT_EQ(errors, "kvinstall: error writing to output stream\n");
    EXPECT_EQ(state.script_fill, 2048);
    EXPECT_EQ(state.script_failed, 1);

    // Still refused: the same message, and none of the new bytes is taken.
    EXPECT_EQ(write(second, &errors), -1);
    EXPECT_EQ(errors, "kvinstall: error writing to output stream\n");
    EXPECT_EQ(state.script_fill, 2048);

    recorder.refuse = false;
    EXPECT_EQ(write(second), 0);
    EXPECT_TRUE(recorder.bytes == first + second);
    // Refused attempts are not in the list, because record_write returns before it logs them.
    EXPECT_EQ(recorder.writes, (std::vector<size_t>{2048, 100}));
}

TEST_F(ScriptSink, FailedRestIsReportedAndDropped) {
    std::string errors;
    recorder.refuse = true;
    // A refused rest still returns 0, unlike a full buffer; the message and script_failed are what
    // tell of it.
    EXPECT_EQ(write(text(100, 'a'), &errors), 0);
    EXPECT_EQ(errors, "kvinstall: error writing to output stream(2)\n");
    EXPECT_EQ(state.script_fill, 0);
    EXPECT_EQ(state.script_failed, 1) << "the script is incomplete and must not run";
}

}  // namespace
