#include <cstdio>

int main() {
    std::fprintf(stderr, "kvpack: not built yet\n");
    return 2;
}
