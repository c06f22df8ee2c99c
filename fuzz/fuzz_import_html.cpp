// Reads arbitrary bytes as a transcript page: import_html without the file around it.
#include "core/transcript/html_transcript.h"
#include "fuzz_check.h"

#include <cstdint>

namespace {

bool is_trimmed(const QString &text)
{
    return text == text.trimmed();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The wrapped bytes are not copied, so they must stay alive during the parse. No try block
    // surrounds it: an exception that leaves the parser counts as a finding.
    const Session session = parse_html_transcript(fuzz_bytes(data, size));
    FUZZ_REQUIRE(session.title.isValidUtf16() && is_trimmed(session.title));
    FUZZ_REQUIRE(session.topic.isValidUtf16() && is_trimmed(session.topic));
    for (const Message &message : session.messages) {
        FUZZ_REQUIRE(message.role == u"user" || message.role == u"assistant");
        // Holds both ways: an assistant message without a model fails, and so does a user message
        // with one. Other roles have already failed above.
        FUZZ_REQUIRE(message.model.has_value() == (message.role == u"assistant"));
        FUZZ_REQUIRE(!message.model || (message.model->isValidUtf16() && is_trimmed(*message.model)));
        FUZZ_REQUIRE(message.content.isValidUtf16() && is_trimmed(message.content));
        FUZZ_REQUIRE(message.timestamp.isValidUtf16() && is_trimmed(message.timestamp));
    }
    return 0;
}
