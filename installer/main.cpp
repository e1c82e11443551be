#include "installer/driver.hpp"
#include "installer/inspect_options.hpp"
#include "installer/installer.hpp"

int main(int argc, char **argv) {
    using namespace kv::install;
    parse_options(argc, argv, &installer);
    const char *invocation_name = argc > 0 ? argv[0] : nullptr;
    // Looking inside the package replaces the installation.
    inspect_request inspect = parse_inspect_options(argc, argv);
    if (inspect.action != INSPECT_NONE) return run_inspect_action(inspect, invocation_name);
    return kvinstall(0, invocation_name);
}
