// The static installer program's terminate handler. The C++ runtime's own
// names the type of the pending exception, and to do so links in a whole
// symbol demangler (about 40 KB of a program that should stay small); an
// installer that ends up here has nothing more useful to say than that it
// stopped.
#include <unistd.h>

#include <cstdlib>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
    static const char text[] = "kvinstall: internal error, stopping\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    std::abort();
}

}  // namespace __gnu_cxx
