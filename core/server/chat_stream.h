#pragma once

#include "core/server/ollama_client.h"

#include <QByteArray>
#include <optional>
#include <string_view>

// Reading a streamed reply: bytes arrive in pieces of any size, lines go out one by one, and each
// line is read as the server writes it. Kept apart from the connection so any bytes, cut anywhere,
// can be tried against it.

// The bytes of a reply as they arrive, handed out line by line. Holds at most the lines not yet
// taken and the line in progress; a line in progress longer than the bound ends the reading.
class LineBuffer
{
public:
    explicit LineBuffer(qsizetype max_line = OllamaClient::MAX_LINE_BYTES) : _max_line(max_line) {}

    // Adds a piece. False once the line in progress has outgrown the bound: add nothing more.
    bool append(const char *data, qsizetype size);
    bool overlong() const { return _overlong; }
    // The next complete line without its line feed. The view lives until the next call of any
    // member but overlong().
    std::optional<std::string_view> take_line();
    // At the end of the stream, once every line is taken: what follows the last line feed, when
    // anything does.
    std::optional<std::string_view> take_rest();
    // Every byte not handed out yet (a body read whole).
    QByteArray rest();
    // Forgets the bytes already handed out.
    void compact();

private:
    QByteArray _received;
    qsizetype _consumed = 0;   // bytes handed out as lines
    qsizetype _scanned = 0;    // bytes known to hold no line feed after _consumed
    qsizetype _line_start = 0; // where the line still in progress begins
    qsizetype _max_line;
    bool _overlong = false;
};

// One line of a chat stream, read.
struct StreamLine
{
    QString piece;
    QString thinking;
    bool done = false;
    TurnFigures figures;
};

// Members of the server's JSON answers, read as every reader of them does.
namespace wire {
// The member's value unless it is absent or blank.
std::optional<simdjson::dom::element> filled_member(simdjson::dom::object source, std::string_view key);
// A whole number member; 0 when absent or of another type (a float is cut toward zero).
qint64 whole_number(simdjson::dom::object fields, std::string_view key);
} // namespace wire

// Reads one chat line. Not JSON: nullopt (the line is skipped). Not UTF-8, not an object, or a
// "message" that is not an object: HttpError. An "error" text from the server: OllamaError.
std::optional<StreamLine> read_stream_line(simdjson::dom::parser &parser, std::string_view line);
