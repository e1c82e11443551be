// Starting a program file and waiting for it, the way the system shell would
// start it, but without needing a shell for programs that are not scripts.
#pragma once

#include <string>
#include <string_view>

// Runs the file at path with one optional argument and waits for it to end.
// A file the kernel does not recognise as a program is handed to /bin/sh as
// a script, as the shell itself would do. While the child runs, interrupt and
// quit signals from the terminal reach only the child. Returns false, after
// reporting the reason, when the file could not be started at all; otherwise
// *wait_status (when not null) receives the child's status as waitpid gives it.
bool run_program_and_wait(const char *path, const char *argument, int *wait_status);

// What a file is to be started as when it cannot be executed where it lies.
enum start_kind {
    START_AS_SCRIPT,   // its "#!" interpreter, else /bin/sh
    START_AS_PROGRAM,  // its "#!" interpreter, else its bytes from memory
};

// Runs the file at path as run_program_and_wait would, for a file on a file
// system that does not allow programs to run: a file that opens with "#!" is
// handed to that interpreter with path as its script argument; a script
// without one goes to /bin/sh; a program is copied into an anonymous
// in-memory file and started from there with path as argv[0], and goes to
// /bin/sh when the kernel does not know it for a program. Reports nothing:
// returns 0 when the child ran (and *wait_status as above), otherwise the
// errno value that kept it from starting.
int run_program_without_executing_it(const char *path, const char *argument, start_kind kind, int *wait_status);

// The interpreter a file's first line names, as the kernel reads it: the
// word after "#!" and the rest of the line, blanks trimmed, as one optional
// argument. An empty interpreter when the file does not open with "#!" or
// names none.
struct interpreter_line {
    std::string interpreter;
    std::string argument;
};
interpreter_line parse_interpreter_line(std::string_view head);
