// Reads arbitrary bytes as a streamed chat reply, cut into pieces wherever the input says. The
// lines handed out never depend on where the pieces were cut, and reading a line either succeeds
// or fails with the client's own failures.
#include "core/errors.h"
#include "core/server/chat_stream.h"
#include "fuzz_check.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    // The first byte sets the piece sizes (1 to 16), the rest is the body.
    const size_t step = data[0] % 16 + 1;
    const QByteArray body = fuzz_bytes(data + 1, size - 1);
    // A small bound, so overlong lines are met too.
    LineBuffer buffer(64);
    QList<QByteArray> lines;
    bool overlong = false;
    for (qsizetype at = 0; at < body.size() && !overlong; at += qsizetype(step)) {
        overlong =
            !buffer.append(body.constData() + at, std::min<qsizetype>(qsizetype(step), body.size() - at));
        while (const auto line = buffer.take_line())
            lines.append(QByteArray(line->data(), qsizetype(line->size())));
        buffer.compact();
    }
    if (!overlong)
        if (const auto rest = buffer.take_rest())
            lines.append(QByteArray(rest->data(), qsizetype(rest->size())));

    // Every line taken is the body's, in order, whatever the cuts.
    QList<QByteArray> whole = body.split('\n');
    if (!whole.isEmpty() && whole.constLast().isEmpty()) whole.removeLast();
    FUZZ_REQUIRE(lines.size() <= whole.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        FUZZ_REQUIRE(lines.at(i) == whole.at(i));
    if (!overlong) FUZZ_REQUIRE(lines.size() == whole.size());

    static simdjson::dom::parser parser;
    for (const QByteArray &line : std::as_const(lines)) {
        try {
            read_stream_line(parser, std::string_view(line.constData(), size_t(line.size())));
        } catch (const Error &) {
            // HttpError or OllamaError: a failure the client reports.
        }
    }
    return 0;
}
