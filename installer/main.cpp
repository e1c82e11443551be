#include "installer/driver.hpp"
#include "installer/installer.hpp"

int main(int argc, char **argv) {
    using namespace kv::install;
    parse_options(argc, argv, &installer);
    return kvinstall(0, argc > 0 ? argv[0] : nullptr);
}
