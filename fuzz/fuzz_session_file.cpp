// Reads arbitrary bytes as a session file (load_json without the file around it). Whatever it
// accepts must write out and read back to the same file text.
#include "core/errors.h"
#include "core/store/session_manager.h"
#include "fuzz_check.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One parser for every input, as the autosave listing keeps one for a whole folder.
    static simdjson::dom::parser parser;
    Session first;
    try {
        first = session_from_bytes(parser, fuzz_bytes(data, size));
    } catch (const Error &) {
        return 0;
    }
    const QByteArray written = write_pretty(first.to_dict());
    Session second;
    try {
        second = session_from_bytes(parser, written);
    } catch (const Error &) {
        FUZZ_REQUIRE(!"a written session file reads back");
    }
    FUZZ_REQUIRE(write_pretty(second.to_dict()) == written);
    return 0;
}
