# Prints the size of the stripped installer program after each link.
file(SIZE "${FILE}" size)
math(EXPR kib "${size} / 1024")
message("Static installer program: ${FILE}, ${size} bytes (${kib} KiB) stripped")
