/*
 * Turns the raw bytes of a streamed reply into lines and each line into a StreamLine. The
 * connection's body callback appends to a LineBuffer; the reading side takes lines as views into
 * that buffer, and read_stream_line parses each one with the wire helpers. Handing out a line only
 * moves offsets. The bytes go away in compact(), so a view must be used up before the next append
 * or compact.
 */
#include "core/server/chat_stream.h"

#include <algorithm>
#include <cstring>

using simdjson::dom::element;
using simdjson::dom::object;
using wire::filled_member;
using wire::whole_number;

std::optional<element> wire::filled_member(object source, std::string_view key)
{
    auto found = source.at_key(key);
    // The error test must come first: value_unsafe() may only be used on a result without an
    // error.
    if (found.error() || json_is_blank(found.value_unsafe())) return std::nullopt;
    return found.value_unsafe();
}

qint64 wire::whole_number(simdjson::dom::object fields, std::string_view key)
{
    auto found = fields.at_key(key);
    if (found.error()) return 0;
    const element value = found.value_unsafe();
    if (value.is_int64()) return value.get_int64().value_unsafe();
    // Values above INT64_MAX are capped, since a plain cast would turn them negative.
    if (value.is_uint64()) return qint64(std::min<uint64_t>(value.get_uint64().value_unsafe(), INT64_MAX));
    if (value.is_double()) {
        const double number = value.get_double().value_unsafe();
        // NaN and negative floats fail the first test and give 0. The upper limit lies just under
        // 2^63, so the cast cannot overflow: 2.9 gives 2, 1e19 gives 0.
        return number > 0 && number < 9.2e18 ? qint64(number) : 0;
    }
    return 0;
}

bool LineBuffer::append(const char *data, qsizetype size)
{
    const qsizetype before = _received.size();
    _received.append(data, size);
    // Only the last line feed matters for the line in progress. With 5 bytes held, adding "ab\ncd"
    // sets _line_start to 5 + 2 + 1 = 8, leaving 2 bytes in progress.
    if (const void *feed = memrchr(data, '\n', size_t(size)))
        _line_start = before + (static_cast<const char *>(feed) - data) + 1;
    // Complete lines still waiting don't count toward the bound. The flag is never reset, but
    // lines before the overlong one can still be taken.
    if (_received.size() - _line_start > _max_line) _overlong = true;
    return !_overlong;
}

std::optional<std::string_view> LineBuffer::take_line()
{
    const qsizetype feed = _received.indexOf('\n', _scanned);
    if (feed < 0) {
        // Remembering the searched end keeps a long line that arrives in many pieces from being
        // searched from its start each time.
        _scanned = _received.size();
        return std::nullopt;
    }
    const std::string_view line(_received.constData() + _consumed, size_t(feed - _consumed));
    _consumed = _scanned = feed + 1;
    return line;
}

std::optional<std::string_view> LineBuffer::take_rest()
{
    if (_consumed == _received.size()) return std::nullopt;
    const std::string_view rest(_received.constData() + _consumed, size_t(_received.size() - _consumed));
    _consumed = _scanned = _received.size();
    return rest;
}

QByteArray LineBuffer::rest()
{
    // The bytes returned are not marked as handed out, so a second call returns them again.
    compact();
    return _received;
}

void LineBuffer::compact()
{
    if (_consumed == 0) return;
    _received.remove(0, _consumed);
    _scanned -= _consumed;
    // After take_rest(), _consumed can be past _line_start: for "a\nbc" they are 4 and 2, so the
    // difference is held at 0.
    _line_start = std::max<qsizetype>(0, _line_start - _consumed);
    _consumed = 0;
}

namespace {

TurnFigures read_figures(object fields)
{
    TurnFigures figures;
    if (auto reason = filled_member(fields, "done_reason"); reason && reason->is_string())
        figures.done_reason = json_string(*reason);
    figures.total_duration = whole_number(fields, "total_duration");
    figures.load_duration = whole_number(fields, "load_duration");
    figures.prompt_eval_count = whole_number(fields, "prompt_eval_count");
    figures.prompt_eval_duration = whole_number(fields, "prompt_eval_duration");
    figures.eval_count = whole_number(fields, "eval_count");
    figures.eval_duration = whole_number(fields, "eval_duration");
    return figures;
}

// A text member of the message, or the empty text when it is blank.
QString message_text(object message, std::string_view key)
{
    auto value = filled_member(message, key);
    if (!value) return {};
    if (!value->is_string())
        throw HttpError(QStringLiteral("A line of the reply from Ollama has a \"%1\" that is not text")
                            .arg(QLatin1String(key.data(), qsizetype(key.size()))));
    return json_string(*value);
}

} // namespace

std::optional<StreamLine> read_stream_line(simdjson::dom::parser &parser, std::string_view line)
{
    // Checked first: the parser may report another fault (an unclosed text) for bytes that are not UTF-8.
    if (!simdjson::validate_utf8(line.data(), line.size()))
        throw HttpError(QStringLiteral("A line of the reply from Ollama is not valid UTF-8"));
    // The last argument lets simdjson copy the line into a padded buffer, as it may read past the
    // end of its input.
    auto parsed = parser.parse(line.data(), line.size(), true);
    if (parsed.error() == simdjson::UTF8_ERROR)
        throw HttpError(QStringLiteral("A line of the reply from Ollama is not valid UTF-8"));
    if (parsed.error()) return std::nullopt;
    if (!parsed.value_unsafe().is_object())
        throw HttpError(QStringLiteral("A line of the reply from Ollama is not a JSON object"));
    const object fields = parsed.value_unsafe().get_object().value_unsafe();
    // A failure after streaming began arrives as an error line, followed by an end without "done".
    if (auto error = filled_member(fields, "error"); error && error->is_string())
        throw OllamaError(QStringLiteral("Ollama reported an error: %1").arg(json_string(*error)));
    StreamLine result;
    if (auto message = filled_member(fields, "message")) {
        if (!message->is_object())
            throw HttpError(
                QStringLiteral("A line of the reply from Ollama has a \"message\" that is not an object"));
        const object parts = message->get_object().value_unsafe();
        result.piece = message_text(parts, "content");
        result.thinking = message_text(parts, "thinking");
    }
    // The type of "done" is not checked, only that it is filled. Figures are read from that line
    // alone.
    result.done = filled_member(fields, "done").has_value();
    if (result.done) result.figures = read_figures(fields);
    return result;
}
