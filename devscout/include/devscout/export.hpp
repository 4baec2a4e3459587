#pragma once

// The library is built with hidden visibility: only what carries this mark is exported from the
// shared library, so that private helpers and the instantiations of the libraries it uses stay
// inside. A polymorphic class is marked as a whole, so that its type information and virtual
// table can be shared with the program that uses it.
#define DEVSCOUT_EXPORT __attribute__((visibility("default")))
