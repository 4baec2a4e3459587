#pragma once

// The library is built with hidden visibility: only what carries this mark is exported from the
// shared library, so that private helpers and the instantiations of the libraries it uses stay
// inside. The socket classes are marked as a whole, so that their type information and virtual
// tables can be shared with the code that uses or derives from them.
#define SOCKWEAVE_EXPORT __attribute__((visibility("default")))
