/*
 * Asks a hidden moderator whether a discussion is finished and turns the model's reply into a
 * ConsensusEvaluation. The request joins fixed instructions, an answer template and a shortened
 * transcript. Replies come back through two readers: parse_consensus_evaluation settles for
 * defaults, while read_verdict gives nothing unless an object holds a valid status. Both cut
 * candidate JSON out of the text, hand it to parse_object and let read_evaluation copy the fields
 * out. The parsed objects are views into the simdjson parser, so the copying must be done before
 * that parser parses again or is destroyed.
 */
#include "core/session/consensus.h"

#include "core/json.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

namespace {

const QString MODERATOR_INSTRUCTIONS = QStringLiteral(
    "You are Tavrin's hidden conversation moderator. Do not participate in the conversation and do not "
    "continue the dialogue. Judge whether the selected AI participants have finished answering the user's "
    "original topic. Evaluate semantic agreement, not identical wording. For a simple factual question, "
    "agreement on the same material answer is consensus even when participants add different supporting "
    "details. Use stalled only when meaningful disagreement remains but the discussion is repeating without "
    "progress. Otherwise use continue.");

// The four keys must stay in step with verdict_format and read_evaluation. A model that merely
// echoes this template sends the status "continue|consensus|stalled", which is not in
// VALID_STATUSES, so the echo cannot pass for a verdict in read_verdict.
const QString ANSWER_FORMAT = QStringLiteral(
    "{\"status\":\"continue|consensus|stalled\",\"confidence\":0.0,\"summary\":\"brief conclusion\","
    "\"disagreement\":\"brief unresolved disagreement or empty string\"}");

const QString FENCE = QStringLiteral("```");

// ASCII digits only. QChar::isDigit would also take digits of other scripts, which std::from_chars
// in decimal_value cannot read.
bool is_digit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Lets _compact put its "…" straight after the last word when the cut falls behind a space.
QString chop_trailing_space(QString text)
{
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

// Only the models' replies enter, each cut to 900 code points so that one long answer cannot crowd
// out the rest. Remarks of the user and reports are skipped; a reply without a model name is
// labelled "AI".
QString transcript(const Session &session)
{
    QStringList entries;
    for (const Message &message : session.messages) {
        if (message.role != QLatin1String("assistant")) continue;
        const QString label =
            message.model && !message.model->isEmpty() ? *message.model : QStringLiteral("AI");
        entries.append(QLatin1Char('[') + label + QLatin1String("]\n") + _compact(message.content, 900));
    }
    return entries.join(QLatin1String("\n\n"));
}

// ---- Candidates -------------------------------------------------------------------------------

// "json" in any case of the ASCII letters (a caseless Qt compare would also take U+017F for "s").
bool json_tag_at(const QString &text, qsizetype at)
{
    static const char TAG[] = "json";
    // Keeps text.at() in range when the text ends right after the fence.
    if (at + 4 > text.size()) return false;
    for (qsizetype n = 0; n < 4; ++n) {
        const char16_t unit = text.at(at + n).unicode();
        if (unit != char16_t(TAG[n]) && unit != char16_t(TAG[n] - 'a' + 'A')) return false;
    }
    return true;
}

// Returns text.size() when nothing but white space is left. That is still a valid start for
// sliced(), but not for at(), so fenced_object checks the bound first.
qsizetype skip_space(const QString &text, qsizetype at)
{
    while (at < text.size() && text.at(at).isSpace())
        ++at;
    return at;
}

// Positions of every "}" that only optional white space separates from a following fence.
std::vector<qsizetype> fence_closings(const QString &text)
{
    // Filled from left to right and therefore sorted, which the binary search in fenced_object
    // depends on.
    std::vector<qsizetype> closings;
    for (qsizetype at = text.indexOf(QLatin1Char('}')); at >= 0;
         at = text.indexOf(QLatin1Char('}'), at + 1)) {
        if (QStringView(text).sliced(skip_space(text, at + 1)).startsWith(FENCE)) closings.push_back(at);
    }
    return closings;
}

// The object of the leftmost fence that opens one ("```", an optional json tag, optional white
// space, "{"), through the first "}" after it that stands right before a closing fence.
std::optional<QString> fenced_object(const QString &text)
{
    const std::vector<qsizetype> closings = fence_closings(text);
    if (closings.empty()) return std::nullopt;
    // The search moves on by one character, not by a whole fence, so longer runs of backticks
    // work: in "````{" the fence at 0 is followed by a backtick and rejected, the one at 1 by the
    // brace.
    for (qsizetype fence = text.indexOf(FENCE); fence >= 0; fence = text.indexOf(FENCE, fence + 1)) {
        qsizetype open = fence + FENCE.size();
        if (json_tag_at(text, open)) open += 4;
        open = skip_space(text, open);
        if (open >= text.size() || text.at(open) != QLatin1Char('{')) continue;
        // The first closing position beyond the opening brace. Looking it up in the list made once
        // above saves scanning the rest of the text again for each fence.
        const auto close = std::upper_bound(closings.begin(), closings.end(), open);
        if (close != closings.end()) return text.sliced(open, *close - open + 1);
    }
    return std::nullopt;
}

// The order is the order of preference, since parse_consensus_evaluation takes the first candidate
// that parses: the fenced object, the whole text, then the span from the first "{" to the last
// "}". "Result: {"a":1} done" fails as a whole but yields {"a":1} as the last candidate.
QStringList candidates(const QString &trimmed)
{
    QStringList result;
    if (const auto fenced = fenced_object(trimmed)) result.append(*fenced);
    result.append(trimmed);
    const qsizetype first = trimmed.indexOf(QLatin1Char('{'));
    const qsizetype last = trimmed.lastIndexOf(QLatin1Char('}'));
    // Without last > first, a text such as "} {" would ask for a slice of negative length.
    if (first >= 0 && last > first) result.append(trimmed.sliced(first, last - first + 1));
    return result;
}

// ---- Values simdjson refuses ------------------------------------------------------------------

// Whether the token has the form of an RFC 8259 number.
bool is_json_number(std::string_view token)
{
    size_t at = 0;
    // Moves past a run of digits and reports whether there was at least one, so "1." and "1e" are
    // refused where digits must follow.
    const auto digits = [&] {
        const size_t from = at;
        while (at < token.size() && is_digit(token[at]))
            ++at;
        return at > from;
    };
    if (at < token.size() && token[at] == '-') ++at;
    // A leading zero stands alone. In "01" the position stops at 1 and the final comparison with
    // the token's size refuses the token.
    if (at < token.size() && token[at] == '0')
        ++at;
    else if (!digits())
        return false;
    if (at < token.size() && token[at] == '.') {
        ++at;
        if (!digits()) return false;
    }
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
        if (!digits()) return false;
    }
    return at == token.size();
}

// For a number token out of a double's range: whether it is too large (rather than too small).
bool is_too_large(std::string_view token)
{
    const size_t exponent_at = token.find_first_of("eE");
    const std::string_view mantissa = token.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view digits = token.substr(exponent_at + 1);
        // std::from_chars does not accept a leading "+", which JSON allows in an exponent.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        // An exponent beyond long long is far beyond a double either way; its sign decides.
        if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc())
            return digits.front() != '-';
    }
    // Decimal exponent of the leading significant digit, ignoring the mantissa's sign.
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t lead = mantissa.find_first_of("123456789");
    // A mantissa of zeros has no leading digit and is never too large, whatever its exponent.
    if (lead == std::string_view::npos) return false;
    // "123e400" has its point at 3 and its lead at 0, so 2 + 400 is positive and the number too
    // large. "0.001e-400" has its point at 1 and its lead at 4, so -3 - 400 is negative and the
    // number too small.
    const long long lead_exponent = lead < point ? (long long)(point - lead) - 1 : -(long long)(lead - point);
    return lead_exponent + exponent > 0;
}

// The number as simdjson can read it: a value beyond a double becomes the largest double of its
// sign, an integer beyond 64 bits becomes a double.
std::string_view representable_number(std::string_view token, std::string &storage)
{
    // A malformed token goes back unchanged, so the second parse still refuses it instead of
    // reading something the model did not write. The result may view the token, a literal or
    // storage, so it must be used before either buffer changes.
    if (!is_json_number(token)) return token;
    const bool negative = token.front() == '-';
    double value = 0.0;
    if (std::from_chars(token.data(), token.data() + token.size(), value).ec ==
            std::errc::result_out_of_range &&
        is_too_large(token))
        return negative ? "-1.7976931348623157e308" : "1.7976931348623157e308";
    // A fraction or an exponent already makes the token a double. Numbers too small for a double
    // also leave here unchanged.
    if (token.find_first_of(".eE") != std::string_view::npos) return token;
    std::errc fits;
    // The sign picks the type because the limits differ: 18446744073709551615 still fits the
    // unsigned type, while 18446744073709551616 does not and becomes "18446744073709551616.0".
    if (negative) {
        std::int64_t integer = 0;
        fits = std::from_chars(token.data(), token.data() + token.size(), integer).ec;
    } else {
        std::uint64_t integer = 0;
        fits = std::from_chars(token.data(), token.data() + token.size(), integer).ec;
    }
    if (fits == std::errc()) return token;
    storage.assign(token);
    storage += ".0";
    return storage;
}

bool hex4_at(const QByteArray &json, qsizetype at, unsigned &value)
{
    if (at + 4 > json.size()) return false;
    const char *begin = json.constData() + at;
    // All four characters are checked first because std::from_chars stops at the first character
    // that is no digit and still reports success: "12g4" would read as 0x12.
    return std::all_of(begin, begin + 4,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
           std::from_chars(begin, begin + 4, value, 16).ec == std::errc();
}

// Copies the string starting at the quotation mark at `at`; an escape of an unpaired surrogate
// becomes an escape of U+FFFD. Returns the position after the string.
qsizetype copy_string(const QByteArray &json, qsizetype at, QByteArray &out)
{
    out += json.at(at++);
    while (at < json.size()) {
        const char c = json.at(at);
        if (c == '"') {
            out += c;
            return at + 1;
        }
        unsigned unit = 0;
        if (c != '\\' || at + 1 >= json.size() || json.at(at + 1) != 'u' || !hex4_at(json, at + 2, unit)) {
            const qsizetype length = c == '\\' ? 2 : 1;
            out += json.mid(at, length);
            at += length;
            continue;
        }
        unsigned low = 0;
        const bool paired = unit >= 0xD800 && unit < 0xDC00 && json.mid(at + 6, 2) == "\\u" &&
                            hex4_at(json, at + 8, low) && low >= 0xDC00 && low < 0xE000;
        if (paired) {
            out += json.mid(at, 12);
            at += 12;
        } else {
            // Only this one escape is consumed, so an escape after a lone high surrogate is judged
            // by itself in the next round.
            out += unit >= 0xD800 && unit < 0xE000 ? QByteArray("\\ufffd") : json.mid(at, 6);
            at += 6;
        }
    }
    return at;
}

// simdjson refuses some values that are valid JSON (numbers beyond a double or a 64-bit integer,
// escapes of unpaired surrogates); this rewrites them into values it reads.
QByteArray with_representable_values(const QByteArray &json)
{
    QByteArray out;
    out.reserve(json.size());
    std::string storage;
    qsizetype at = 0;
    while (at < json.size()) {
        const char c = json.at(at);
        // Strings go through copy_string as a whole, so digits inside a text are not taken for
        // numbers.
        if (c == '"') {
            at = copy_string(json, at, out);
        } else if (c == '-' || is_digit(c)) {
            qsizetype end = at;
            // Takes the longest run of characters that can occur in a number, whatever their
            // order; representable_number then decides whether the run is one.
            while (end < json.size() && (is_digit(json.at(end)) || std::string_view("+-.eE").find(json.at(
                                                                       end)) != std::string_view::npos))
                ++end;
            const std::string_view number =
                representable_number(std::string_view(json.constData() + at, size_t(end - at)), storage);
            out.append(number.data(), qsizetype(number.size()));
            at = end;
        } else {
            out += c;
            ++at;
        }
    }
    return out;
}

// The candidate's value when it is one whole JSON object; valid as long as the parser's next parse.
std::optional<object> parse_object(simdjson::dom::parser &parser, const QString &candidate)
{
    const QByteArray bytes = candidate.toUtf8();
    // The last argument lets simdjson copy the input into a padded buffer of its own. QByteArray
    // promises no such padding, and the parsed values do not depend on bytes after the return.
    auto result = parser.parse(bytes.constData(), size_t(bytes.size()), true);
    const auto error = result.error();
    // Only these two errors can come from values that with_representable_values rewrites. The
    // second parse is skipped when the rewriting changed nothing, as it would fail in the same
    // way.
    if (error == simdjson::NUMBER_ERROR || error == simdjson::STRING_ERROR) {
        const QByteArray repaired = with_representable_values(bytes);
        if (repaired != bytes) result = parser.parse(repaired.constData(), size_t(repaired.size()), true);
    }
    if (result.error()) return std::nullopt;
    // A valid array, text or number is refused here, since the readers need named members.
    auto payload = result.value_unsafe().get_object();
    if (payload.error()) return std::nullopt;
    return payload.value_unsafe();
}

// ---- Members ----------------------------------------------------------------------------------

// The last member of that name, as most JSON readers keep it.
std::optional<element> member(object payload, std::string_view key)
{
    // The loop runs to the end on purpose: for {"status":"continue","status":"stalled"} it returns
    // "stalled", where simdjson's own lookup by key stops at the first match.
    std::optional<element> found;
    for (const auto field : payload) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// Case and outer white space do not matter, so " Stalled " reads as "stalled". A missing, non-text
// or unknown status becomes "continue", which is not terminal, so an unusable answer does not
// count as the end of a discussion.
QString read_status(std::optional<element> value)
{
    if (value && value->is_string()) {
        const QString status = lower_case(json_string(*value).trimmed());
        if (VALID_STATUSES.contains(status)) return status;
    }
    return QStringLiteral("continue");
}

// A text holding a decimal number: optional "-", digits, optionally "." and digits.
std::optional<double> decimal_value(const QString &text)
{
    const QString trimmed = text.trimmed();
    qsizetype at = trimmed.startsWith(QLatin1Char('-')) ? 1 : 0;
    const qsizetype whole_start = at;
    while (at < trimmed.size() && is_digit(trimmed.at(at)))
        ++at;
    // Refuses "-" and ".5", which have no digit before the point. "5." is refused below in the
    // same way.
    if (at == whole_start) return std::nullopt;
    if (at < trimmed.size() && trimmed.at(at) == QLatin1Char('.')) {
        const qsizetype fraction_start = ++at;
        while (at < trimmed.size() && is_digit(trimmed.at(at)))
            ++at;
        if (at == fraction_start) return std::nullopt;
    }
    // Any remainder refuses the whole text: "80%" or "1e2" gives no number, and read_confidence
    // turns that into 0.
    if (at != trimmed.size()) return std::nullopt;
    // By now the text holds only "-", digits and ".", so the conversion loses nothing.
    const QByteArray ascii = trimmed.toLatin1();
    double value = 0.0;
    const auto parsed = std::from_chars(ascii.constData(), ascii.constData() + ascii.size(), value);
    // std::from_chars leaves value untouched when the number is out of range, so the result is
    // chosen here. The infinities end up as 1 or 0 in read_confidence.
    if (parsed.ec == std::errc::result_out_of_range)
        return is_too_large(std::string_view(ascii.constData(), size_t(ascii.size())))
                   ? (ascii.startsWith('-') ? -HUGE_VAL : HUGE_VAL)
                   : 0.0;
    return value;
}

// Accepts a number, a boolean or a number written as text. Null, arrays, objects and a missing
// member count as 0.
double read_confidence(std::optional<element> value)
{
    double number = 0.0;
    if (value) {
        switch (value->type()) {
        case element_type::INT64:
            number = double(value->get_int64().value_unsafe());
            break;
        case element_type::UINT64:
            number = double(value->get_uint64().value_unsafe());
            break;
        case element_type::DOUBLE:
            number = value->get_double().value_unsafe();
            break;
        case element_type::BOOL:
            number = value->get_bool().value_unsafe() ? 1.0 : 0.0;
            break;
        case element_type::STRING:
            number = decimal_value(json_string(*value)).value_or(0.0);
            break;
        default:
            break;
        }
    }
    // Confines the result to 0 to 1: 85 becomes 1.0, -0.5 becomes 0.0, and 0.8 stays.
    return std::max(0.0, std::min(1.0, number));
}

// A text member as is, any other non-blank value in its compact JSON form; trimmed.
QString read_text(std::optional<element> value)
{
    if (!value || json_is_blank(*value)) return QString();
    if (value->is_string()) return json_string(*value).trimmed();
    // A list such as ["cost", "speed"] is kept as ["cost","speed"] rather than lost.
    return from_utf8(simdjson::to_string(*value)).trimmed();
}

// Each field falls back by itself, so a bad confidence does not cost the summary. The fields are
// copies that stay valid after the parser is gone.
ConsensusEvaluation read_evaluation(object payload)
{
    ConsensusEvaluation evaluation;
    evaluation.status = read_status(member(payload, "status"));
    evaluation.confidence = read_confidence(member(payload, "confidence"));
    evaluation.summary = read_text(member(payload, "summary"));
    evaluation.disagreement = read_text(member(payload, "disagreement"));
    return evaluation;
}

} // namespace

QString _compact(const QString &text, qsizetype limit)
{
    const QString collapsed = collapse_white_space(text);
    // Counting code points rather than UTF-16 units keeps a character outside the basic plane from
    // being cut in half.
    if (code_point_count(collapsed) <= limit) return collapsed;
    // One place is kept for the "…". With a limit of 7, "hello world" is cut to "hello ", loses
    // the space and becomes "hello…".
    return chop_trailing_space(left_code_points(collapsed, std::max<qsizetype>(0, limit - 1))) +
           QChar(0x2026);
}

Json verdict_format()
{
    const auto text = [] { return Json(Json::Object{{QStringLiteral("type"), "string"}}); };
    // Must list the same words as VALID_STATUSES: a server held to this schema could otherwise
    // produce a status that the readers refuse.
    Json::Array statuses{"continue", "consensus", "stalled"};
    return Json(Json::Object{
        {QStringLiteral("type"), "object"},
        {QStringLiteral("properties"),
         Json::Object{
             {QStringLiteral("status"), Json::Object{{QStringLiteral("type"), "string"},
                                                     {QStringLiteral("enum"), std::move(statuses)}}},
             {QStringLiteral("confidence"), Json::Object{{QStringLiteral("type"), "number"},
                                                         {QStringLiteral("minimum"), 0},
                                                         {QStringLiteral("maximum"), 1}}},
             {QStringLiteral("summary"), text()},
             {QStringLiteral("disagreement"), text()},
         }},
        {QStringLiteral("required"), Json::Array{"status", "confidence", "summary", "disagreement"}},
    });
}

// The format is also spelled out in the instructions, so the request makes sense without
// verdict_format. The transcript is the shortened one, with the models' replies alone.
ChatMessages build_consensus_messages(const Session &session)
{
    const QString system =
        QStringList{MODERATOR_INSTRUCTIONS, QString(),
                    QStringLiteral("Return exactly one JSON object and no other text:"), ANSWER_FORMAT}
            .join(QLatin1Char('\n'));
    return {ChatMessage{QStringLiteral("system"), system},
            ChatMessage{QStringLiteral("user"), discussion_brief(session, transcript(session))}};
}

// The caller supplies the transcript, so it decides which messages appear and how far they are
// shortened.
QString discussion_brief(const Session &session, const QString &transcript)
{
    return QStringList{QStringLiteral("Original topic:"),
                       session.topic,
                       QString(),
                       QStringLiteral("Conversation mode: ") + session.conversation_mode,
                       QStringLiteral("Participants: ") + session.selected_models.join(QLatin1String(", ")),
                       QString(),
                       QStringLiteral("Discussion transcript:"),
                       transcript}
        .join(QLatin1Char('\n'));
}

namespace {

// Where the JSON value that opens at `open` ("{") closes, reading strings as JSON does; -1 when it
// never closes.
qsizetype closing_brace(const QString &text, qsizetype open)
{
    // The brace at open raises the depth to 1, and the one that brings it back to 0 is the match.
    // Braces inside strings do not count: in {"a":"}"} the result is 8, not 6.
    int depth = 0;
    bool in_string = false;
    for (qsizetype at = open; at < text.size(); ++at) {
        const QChar c = text.at(at);
        if (in_string) {
            // Skips the escaped character, so \" does not end the string.
            if (c == QLatin1Char('\\'))
                ++at;
            else if (c == QLatin1Char('"'))
                in_string = false;
        } else if (c == QLatin1Char('"')) {
            in_string = true;
        } else if (c == QLatin1Char('{')) {
            ++depth;
        } else if (c == QLatin1Char('}') && --depth == 0) {
            return at;
        }
    }
    return -1;
}

// The answer after the <think>…</think> blocks a model writes inline before it (nothing when one
// never closes). Only leading ones: a verdict may quote the tag.
QString after_thinking(const QString &text)
{
    static const QString open = QStringLiteral("<think>");
    static const QString close = QStringLiteral("</think>");
    QStringView rest = QStringView(text).trimmed();
    // Several blocks in a row are removed one by one; trimming after each lets the next tag stand
    // at the start again.
    while (rest.startsWith(open)) {
        const qsizetype end = rest.indexOf(close, open.size());
        if (end < 0) return {};
        rest = rest.sliced(end + close.size()).trimmed();
    }
    return rest.toString();
}

// A prose answer may open many braces before the object; each is tried, up to this many.
constexpr int MAX_OBJECT_STARTS = 256;

} // namespace

std::optional<ConsensusEvaluation> read_verdict(const QString &text)
{
    const QString answer = after_thinking(text);
    simdjson::dom::parser parser;
    int tried = 0;
    // The search goes on one character after a refused brace, not after its object, so nested
    // objects are tried too: in {"result":{"status":"stalled"}} the outer object has no status and
    // the inner one is taken. Each start may scan the rest of the text, and the limit bounds that
    // work.
    for (qsizetype open = answer.indexOf(QLatin1Char('{')); open >= 0 && tried < MAX_OBJECT_STARTS;
         open = answer.indexOf(QLatin1Char('{'), open + 1), ++tried) {
        const qsizetype close = closing_brace(answer, open);
        // Goes on instead of giving up, because a stray "{" in the prose may never close while a
        // later object does.
        if (close < 0) continue;
        const auto payload = parse_object(parser, answer.sliced(open, close - open + 1));
        if (!payload) continue;
        const std::optional<element> status = member(*payload, "status");
        if (!status || !status->is_string()) continue;
        // Has to be checked before read_evaluation, whose read_status would turn an unknown status
        // into a valid "continue".
        if (!VALID_STATUSES.contains(lower_case(json_string(*status).trimmed()))) continue;
        return read_evaluation(*payload);
    }
    return std::nullopt;
}

// The first candidate that is an object wins even without a usable status, and its bad fields get
// defaults. Blank text, or text without a readable object, gives "continue" with confidence 0.
ConsensusEvaluation parse_consensus_evaluation(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return ConsensusEvaluation();
    simdjson::dom::parser parser;
    for (const QString &candidate : candidates(trimmed)) {
        if (const auto payload = parse_object(parser, candidate)) return read_evaluation(*payload);
    }
    return ConsensusEvaluation();
}
