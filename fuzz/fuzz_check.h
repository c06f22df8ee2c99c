#pragma once

#include <QString>
#include <cstdio>
#include <cstdlib>

// A broken property is a crash, so that libFuzzer keeps the input that shows it.
inline void fuzz_require(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

#define FUZZ_REQUIRE(condition) fuzz_require((condition), #condition)

inline QByteArray fuzz_bytes(const uint8_t *data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
}
