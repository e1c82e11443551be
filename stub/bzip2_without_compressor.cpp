// The bzip2 compressor's block coder, for the static installer program, which
// only ever decompresses. libbz2.a keeps the stream functions of both
// directions in one object, and its compressing half calls the block coder:
// linking that object drags in the coder and the block sort behind it (about
// 26 KB) though no installer ever compresses. With this definition the
// linker never takes those objects; should anything else ever need them, the
// link fails on the duplicate definition instead of silently growing, and a
// call, which nothing makes, ends the program instead of compressing wrongly.
#include <cstdlib>

extern "C" void BZ2_compressBlock(void *, unsigned char) { std::abort(); }
