#include "installer/installer.hpp"

int main(int, char **argv) { return kvinstall(0, argv[0]); }
