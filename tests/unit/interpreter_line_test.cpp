#include <gtest/gtest.h>

#include <string>

#include "installer/child_process.hpp"

namespace {

// The first line read the way the kernel reads it: one interpreter word, the
// rest of the line as a single argument, blanks around both dropped.
TEST(InterpreterLine, ReadsTheInterpreterAndOneArgumentAsTheKernelDoes) {
    struct Case {
        std::string head;
        std::string interpreter;
        std::string argument;
    };
    const Case cases[] = {
        {"#!/bin/sh\necho hi\n", "/bin/sh", ""},
        {"#! /bin/sh\n", "/bin/sh", ""},
        {"#!\t/usr/bin/env  python3 -u \t\nprint()\n", "/usr/bin/env", "python3 -u"},
        {"#!/bin/sh -e\n", "/bin/sh", "-e"},
        {"#!/bin/sh", "/bin/sh", ""},
        {"#!relative/interp arg\n", "relative/interp", "arg"},
        {"#!/bin/sh\n#!/bin/bash -x\n", "/bin/sh", ""},
        {"#!\n/bin/sh\n", "", ""},
        {"#!   \n", "", ""},
        {"echo no interpreter\n", "", ""},
        {" #!/bin/sh\n", "", ""},
        {"\x7f" "ELF\x02\x01\x01", "", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        const interpreter_line line = parse_interpreter_line(c.head);
        EXPECT_EQ(line.interpreter, c.interpreter) << c.head;
        EXPECT_EQ(line.argument, c.argument) << c.head;
    }
}

}  // namespace
