#pragma once

#include <cstdio>
#include <cstdlib>

// A property every parse must keep; a broken one ends the run the way a crash does, so libFuzzer
// keeps the input that broke it.
#define VETTRA_FUZZ_CHECK(condition)                                                               \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition);           \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
