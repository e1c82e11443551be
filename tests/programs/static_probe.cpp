// A statically linked program for packages that run where nothing else is:
// says that it ran and records what it was given in probe.out in its working
// directory.
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
    char cwd[4096];
    FILE *out = std::fopen("probe.out", "w");
    if (!out) return 1;
    std::fprintf(out, "args:%d:%s\ncwd:%s\n", argc - 1, argc > 1 ? argv[1] : "",
                 ::getcwd(cwd, sizeof cwd) ? cwd : "?");
    std::puts("probe ran");
    return std::fclose(out) == 0 ? 0 : 1;
}
