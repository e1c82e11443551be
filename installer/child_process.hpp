// Starting a program file and waiting for it, the way the system shell would
// start it, but without needing a shell for programs that are not scripts.
#pragma once

// Runs the file at path with one optional argument and waits for it to end.
// A file the kernel does not recognise as a program is handed to /bin/sh as
// a script, as the shell itself would do. While the child runs, interrupt and
// quit signals from the terminal reach only the child. Returns false, after
// reporting the reason, when the file could not be started at all; otherwise
// *wait_status (when not null) receives the child's status as waitpid gives it.
bool run_program_and_wait(const char *path, const char *argument, int *wait_status);
