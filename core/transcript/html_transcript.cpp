#include "core/transcript/html_transcript.h"

#include "core/errors.h"
#include "core/store/atomic_file.h"
#include "core/store/session_manager.h"
#include "core/text.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <limits>
#include <optional>

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

// Each character is replaced once, so the "&" of a replacement is never escaped again.
QString escape_html(QStringView text)
{
    QString escaped;
    escaped.reserve(text.size() + text.size() / 8);
    for (const QChar ch : text) {
        switch (ch.unicode()) {
        case '&':
            escaped += u"&amp;";
            break;
        case '<':
            escaped += u"&lt;";
            break;
        case '>':
            escaped += u"&gt;";
            break;
        case '"':
            escaped += u"&quot;";
            break;
        case '\'':
            escaped += u"&#x27;";
            break;
        default:
            escaped += ch;
        }
    }
    return escaped;
}

// Escaped, with every line feed shown as a line break; carriage returns stay as they are.
QString escape_html_lines(QStringView text)
{
    return escape_html(text).replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

QString speaker_of(const Message &message)
{
    if (message.role == u"user") return QStringLiteral("User");
    if (message.model && !message.model->isEmpty()) return *message.model;
    return QStringLiteral("AI");
}

QString message_block(const Message &message)
{
    const QString css_class = message.role == u"user" ? QStringLiteral("user") : QStringLiteral("assistant");
    return QStringLiteral("<article class=\"message ") + css_class +
           QStringLiteral("\"><div class=\"speaker\">") + escape_html(speaker_of(message)) +
           QStringLiteral("</div><div class=\"timestamp\">") + escape_html(message.timestamp) +
           QStringLiteral("</div><div class=\"content\">") + escape_html_lines(message.content) +
           QStringLiteral("</div></article>");
}

// The participants block: every model in speaking order with its settings, written only when
// any participant has settings.
QString participant_item(const QString &model, const ParticipantSettings &settings)
{
    QString item = QStringLiteral("<div class=\"participant\"><span class=\"participant-model\">") +
                   escape_html(model) + QStringLiteral("</span>");
    if (settings.temperature)
        item += QStringLiteral("<span class=\"participant-temperature\">temperature ") +
                temperature_text(*settings.temperature) + QStringLiteral("</span>");
    if (settings.think)
        item += QStringLiteral("<span class=\"participant-think\">thinking ") +
                (*settings.think ? QStringLiteral("on") : QStringLiteral("off")) + QStringLiteral("</span>");
    if (settings.has_role())
        item += QStringLiteral("<div class=\"participant-role\">") + escape_html_lines(settings.role) +
                QStringLiteral("</div>");
    return item + QStringLiteral("</div>");
}

std::optional<QString> participants_block(const Session &session)
{
    if (!participants_to_json(session.participants, session.selected_models)) return std::nullopt;
    QString block = QStringLiteral("<section class=\"participants\"><strong>Participants</strong>");
    QStringList shown;
    for (const QString &model : session.selected_models) {
        if (shown.contains(model)) continue;
        shown.append(model);
        block += participant_item(model, session.participants.value(model));
    }
    return block + QStringLiteral("</section>\n");
}

// The style of the participants block, before "</style>" of a page that has one.
constexpr QStringView PARTICIPANTS_STYLE = uR"(.participants {
    background: #171b24;
    border: 1px solid #303746;
    border-radius: 12px;
    padding: 18px;
    margin-bottom: 24px;
}
.participant {
    margin-top: 10px;
}
.participant-model {
    font-weight: 700;
}
.participant-temperature, .participant-think {
    color: #9ba7b8;
    margin-left: 12px;
}
.participant-role {
    line-height: 1.55;
}
)";

// Lines 1 to 5 of the page.
constexpr QStringView PAGE_START = uR"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
)";

// Lines 7 to 66: the style sheet and the start of the body.
constexpr QStringView PAGE_STYLE = uR"(<style>
body {
    margin: 0;
    background: #0f1117;
    color: #e8eaf0;
    font-family: system-ui, sans-serif;
}
main {
    max-width: 1000px;
    margin: 0 auto;
    padding: 32px;
}
header {
    border-bottom: 1px solid #303746;
    margin-bottom: 24px;
}
h1 {
    margin-bottom: 6px;
}
.meta {
    color: #9ba7b8;
    margin-bottom: 22px;
}
.topic {
    background: #171b24;
    border: 1px solid #303746;
    border-radius: 12px;
    padding: 18px;
    margin-bottom: 24px;
}
.message {
    background: #171b24;
    border: 1px solid #303746;
    border-radius: 12px;
    padding: 16px;
    margin: 14px 0;
}
.message.user {
    border-left: 4px solid #c9954b;
}
.message.assistant {
    border-left: 4px solid #6f8cff;
}
.speaker {
    font-weight: 700;
    margin-bottom: 4px;
}
.timestamp {
    color: #7f8a9b;
    font-size: 0.8rem;
    margin-bottom: 12px;
}
.content {
    line-height: 1.55;
}
</style>
</head>
<body>
<main>
<header>
)";

// Lines 72 to 74.
constexpr QStringView PAGE_END = u"</main>\n</body>\n</html>\n";

// ---------------------------------------------------------------------------------------------
// Reading: bytes to text

constexpr char16_t REPLACEMENT = 0xFFFD;

// Length of the well-formed UTF-8 sequence that the lead byte starts (0 when it starts none) and
// the range its second byte must lie in; later bytes are always 0x80..0xBF.
struct Utf8Lead
{
    int length;
    uchar second_low;
    uchar second_high;
};

Utf8Lead utf8_lead(uchar byte)
{
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

// Decodes one multi-byte sequence at bytes[i]. Returns the number of bytes used and writes the
// code point, or U+FFFD for the longest prefix of a well-formed sequence (at least one byte), as
// Unicode recommends: one replacement per maximal invalid subpart.
qsizetype decode_utf8_sequence(const uchar *bytes, qsizetype size, qsizetype i, char32_t &code_point)
{
    const Utf8Lead lead = utf8_lead(bytes[i]);
    if (lead.length == 0) {
        code_point = REPLACEMENT;
        return 1;
    }
    char32_t value = bytes[i] & (0x7F >> lead.length);
    for (int k = 1; k < lead.length; ++k) {
        const uchar low = k == 1 ? lead.second_low : 0x80;
        const uchar high = k == 1 ? lead.second_high : 0xBF;
        if (i + k >= size || bytes[i + k] < low || bytes[i + k] > high) {
            code_point = REPLACEMENT;
            return k;
        }
        value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    code_point = value;
    return lead.length;
}

// The whole page as text: invalid UTF-8 becomes U+FFFD, CR LF and lone CR become LF.
QString decode_page_text(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype size = bytes.size();
    // Every byte yields at most one UTF-16 unit (a four-byte sequence yields two).
    QString text(size, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    char16_t *const begin = out;
    for (qsizetype i = 0; i < size;) {
        const uchar byte = data[i];
        if (byte == '\r') {
            *out++ = u'\n';
            i += (i + 1 < size && data[i + 1] == '\n') ? 2 : 1;
        } else if (byte < 0x80) {
            *out++ = byte;
            ++i;
        } else {
            char32_t code_point = 0;
            i += decode_utf8_sequence(data, size, i, code_point);
            if (QChar::requiresSurrogates(code_point)) {
                *out++ = QChar::highSurrogate(code_point);
                *out++ = QChar::lowSurrogate(code_point);
            } else {
                *out++ = char16_t(code_point);
            }
        }
    }
    text.truncate(out - begin);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Reading: character references

void append_code_point(QString &out, char32_t code_point)
{
    if (QChar::requiresSurrogates(code_point)) {
        out += QChar(QChar::highSurrogate(code_point));
        out += QChar(QChar::lowSurrogate(code_point));
    } else {
        out += QChar(char16_t(code_point));
    }
}

bool is_ascii_digit(char16_t ch)
{
    return ch >= '0' && ch <= '9';
}

bool is_ascii_alphanumeric(char16_t ch)
{
    return is_ascii_digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

int hex_digit_value(char16_t ch)
{
    if (is_ascii_digit(ch)) return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// What a numeric reference to 0x80..0x9F stands for: the Windows-1252 character, or the code
// itself where Windows-1252 leaves the byte unassigned.
constexpr char32_t WINDOWS_1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr char32_t BEYOND_UNICODE = 0x110000;

// HTML5's replacements for a numeric reference. Other control characters and noncharacters are
// parse errors there, but the character stays.
char32_t numeric_reference_value(char32_t code)
{
    if (code == 0 || code >= BEYOND_UNICODE || (code >= 0xD800 && code <= 0xDFFF)) return REPLACEMENT;
    if (code >= 0x80 && code <= 0x9F) return WINDOWS_1252_HIGH[code - 0x80];
    return code;
}

// A numeric reference whose "#" is at text[i]. Appends its character and returns the index after
// it, or returns i when no digit follows (the text then stays as it is).
qsizetype decode_numeric_reference(QStringView text, qsizetype i, QString &out)
{
    qsizetype pos = i + 1;
    int base = 10;
    if (pos < text.size() && (text[pos] == u'x' || text[pos] == u'X')) {
        base = 16;
        ++pos;
    }
    const qsizetype digits_start = pos;
    char32_t code = 0;
    for (; pos < text.size(); ++pos) {
        const int digit = hex_digit_value(text[pos].unicode());
        if (digit < 0 || digit >= base) break;
        // Saturate: any value past U+10FFFF is replaced alike, however long the digits run.
        code = std::min<char32_t>(code * char32_t(base) + char32_t(digit), BEYOND_UNICODE);
    }
    if (pos == digits_start) return i;
    if (pos < text.size() && text[pos] == u';') ++pos;
    append_code_point(out, numeric_reference_value(code));
    return pos;
}

// The longest name, "CounterClockwiseContourIntegral;", has 31 letters and digits before its ";".
constexpr qsizetype LONGEST_NAME_WITHOUT_SEMICOLON = 31;

// Names without ";" are the legacy ones, of two ("lt") to six ("middot") letters.
constexpr qsizetype SHORTEST_LEGACY_NAME = 2;
constexpr qsizetype LONGEST_LEGACY_NAME = 6;

const HtmlNamedReference *find_named_reference(std::string_view name)
{
    const auto table = html_named_references();
    const auto found =
        std::lower_bound(table.begin(), table.end(), name,
                         [](const HtmlNamedReference &r, std::string_view n) { return r.name < n; });
    return found != table.end() && found->name == name ? &*found : nullptr;
}

// Appends the reference's characters and returns true when the table has this name.
bool append_named_reference(std::string_view name, QString &out)
{
    const HtmlNamedReference *found = find_named_reference(name);
    if (!found) return false;
    append_code_point(out, found->first);
    if (found->second) append_code_point(out, found->second);
    return true;
}

// A named reference whose name starts at text[i]. The longest name of the table that the text
// starts with wins; names without ";" are the legacy ones. Returns i when none matches.
qsizetype decode_named_reference(QStringView text, qsizetype i, QString &out)
{
    // Table names are letters and digits with a final ";", or legacy names without it.
    char name[LONGEST_NAME_WITHOUT_SEMICOLON + 1];
    qsizetype length = 0;
    while (length < LONGEST_NAME_WITHOUT_SEMICOLON && i + length < text.size() &&
           is_ascii_alphanumeric(text[i + length].unicode())) {
        name[length] = char(text[i + length].unicode());
        ++length;
    }
    if (i + length < text.size() && text[i + length] == u';') {
        name[length] = ';';
        if (append_named_reference(std::string_view(name, size_t(length + 1)), out)) return i + length + 1;
    }
    for (qsizetype prefix = std::min(length, LONGEST_LEGACY_NAME); prefix >= SHORTEST_LEGACY_NAME; --prefix) {
        if (append_named_reference(std::string_view(name, size_t(prefix)), out)) return i + prefix;
    }
    return i;
}

// ---------------------------------------------------------------------------------------------
// Reading: the page's texts

// Length of the line-break tag ("<br", white space, an optional "/", ">", any letter case) at
// text[i]; 0 when none starts there.
qsizetype line_break_tag_length(QStringView text, qsizetype i)
{
    const qsizetype size = text.size();
    if (i + 3 > size || text[i] != u'<' || (text[i + 1] != u'b' && text[i + 1] != u'B') ||
        (text[i + 2] != u'r' && text[i + 2] != u'R'))
        return 0;
    qsizetype pos = i + 3;
    while (pos < size && text[pos].isSpace())
        ++pos;
    if (pos < size && text[pos] == u'/') ++pos;
    return pos < size && text[pos] == u'>' ? pos + 1 - i : 0;
}

QString line_break_tags_to_line_feeds(QStringView text)
{
    QString out;
    out.reserve(text.size());
    qsizetype done = 0;
    for (qsizetype lt = text.indexOf(u'<'); lt >= 0; lt = text.indexOf(u'<', lt + 1)) {
        const qsizetype length = line_break_tag_length(text, lt);
        if (!length) continue;
        out += text.mid(done, lt - done);
        out += QLatin1Char('\n');
        done = lt + length;
        lt = done - 1;
    }
    out += text.mid(done);
    return out;
}

// Removes every "<" that has a ">" later on its line, up to and including the first such ">".
QString remove_tags(QStringView text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype size = text.size();
    qsizetype pos = 0;
    while (pos < size) {
        const qsizetype lt = text.indexOf(u'<', pos);
        if (lt < 0) break;
        out += text.mid(pos, lt - pos);
        qsizetype end = lt + 1;
        while (end < size && text[end] != u'>' && text[end] != u'\n')
            ++end;
        if (end < size && text[end] == u'>') {
            pos = end + 1;
        } else {
            // No ">" on the rest of this line: neither this "<" nor any later one on it is a tag.
            out += text.mid(lt, end - lt);
            pos = end;
        }
    }
    out += text.mid(pos);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading: the markers

// Only ASCII letters fold: other characters (such as the Kelvin sign) never match a letter.
char16_t fold_ascii_case(char16_t ch)
{
    return ch >= 'A' && ch <= 'Z' ? char16_t(ch + ('a' - 'A')) : ch;
}

struct Stretch
{
    qsizetype begin;
    qsizetype end;
};

// The page text, searched for markers in any letter case. Markers are given in lower case.
class Page
{
public:
    explicit Page(QString text) : _text(std::move(text)) {}

    bool has_at(QStringView marker, qsizetype at) const
    {
        if (_text.size() - at < marker.size()) return false;
        const QChar *chars = _text.constData() + at;
        for (qsizetype i = 0; i < marker.size(); ++i)
            if (fold_ascii_case(chars[i].unicode()) != marker[i].unicode()) return false;
        return true;
    }

    // The first occurrence of the marker that starts at or after from. Every marker starts with
    // "<", so the search jumps from one "<" to the next.
    std::optional<Stretch> find(QStringView marker, qsizetype from) const
    {
        for (qsizetype at = _text.indexOf(u'<', from); at >= 0; at = _text.indexOf(u'<', at + 1))
            if (has_at(marker, at)) return Stretch{at, at + marker.size()};
        return std::nullopt;
    }

    QStringView between(const Stretch &open, const Stretch &close) const
    {
        return QStringView(_text).mid(open.end, close.begin - open.end);
    }

private:
    QString _text;
};

// Decodes references and trims, in place where the text is not shared: a page's texts can be
// as large as the page.
QString decoded_and_trimmed(QString text)
{
    text = decode_html_references(text);
    return std::move(text).trimmed();
}

QString title_of(const Page &page)
{
    const auto open = page.find(u"<h1>", 0);
    const auto close = open ? page.find(u"</h1>", open->end) : std::nullopt;
    if (!close) return QStringLiteral("Imported HTML Session");
    return decoded_and_trimmed(remove_tags(page.between(*open, *close)));
}

QString topic_of(const Page &page)
{
    const auto section = page.find(u"<section class=\"topic\">", 0);
    const auto br = section ? page.find(u"<br>", section->end) : std::nullopt;
    const auto close = br ? page.find(u"</section>", br->end) : std::nullopt;
    if (!close) return QString();
    return decoded_and_trimmed(line_break_tags_to_line_feeds(page.between(*br, *close)));
}

struct OpeningTag
{
    Stretch stretch;
    bool user;
};

std::optional<OpeningTag> find_opening_tag(const Page &page, qsizetype from)
{
    constexpr QStringView start = u"<article class=\"message ";
    for (auto found = page.find(start, from); found; found = page.find(start, found->begin + 1)) {
        for (const QStringView word : {QStringView(u"user\">"), QStringView(u"assistant\">")}) {
            if (page.has_at(word, found->end))
                return OpeningTag{{found->begin, found->end + word.size()}, word.startsWith(u'u')};
        }
    }
    return std::nullopt;
}

// The markers that follow an opening tag, each searched after the previous one.
constexpr QStringView SPEAKER_OPEN = u"<div class=\"speaker\">";
constexpr QStringView TIMESTAMP_OPEN = u"<div class=\"timestamp\">";
constexpr QStringView CONTENT_OPEN = u"<div class=\"content\">";
constexpr QStringView DIV_CLOSE = u"</div>";
constexpr QStringView ARTICLE_CLOSE = u"</article>";

struct EntryStretch
{
    QStringView speaker;
    QStringView timestamp;
    QStringView content;
    qsizetype end;
};

std::optional<EntryStretch> find_entry(const Page &page, qsizetype from)
{
    const QStringView markers[] = {SPEAKER_OPEN, DIV_CLOSE, TIMESTAMP_OPEN, DIV_CLOSE,
                                   CONTENT_OPEN, DIV_CLOSE, ARTICLE_CLOSE};
    Stretch found[std::size(markers)];
    for (size_t k = 0; k < std::size(markers); ++k) {
        const auto stretch = page.find(markers[k], k ? found[k - 1].end : from);
        if (!stretch) return std::nullopt;
        found[k] = *stretch;
    }
    return EntryStretch{page.between(found[0], found[1]), page.between(found[2], found[3]),
                        page.between(found[4], found[5]), found[6].end};
}

Message entry_message(bool user, const EntryStretch &entry)
{
    std::optional<QString> model;
    if (!user) model = decoded_and_trimmed(remove_tags(entry.speaker));
    QString content = decoded_and_trimmed(remove_tags(line_break_tags_to_line_feeds(entry.content)));
    QString timestamp = decoded_and_trimmed(entry.timestamp.toString());
    return Message(user ? QStringLiteral("user") : QStringLiteral("assistant"), std::move(content),
                   std::move(model), std::move(timestamp));
}

void append_entries(const Page &page, Session &session)
{
    qsizetype pos = 0;
    while (const auto tag = find_opening_tag(page, pos)) {
        const auto entry = find_entry(page, tag->stretch.end);
        // Each marker is the first one after the previous, so a later tag cannot find a marker
        // that this one missed: once a search fails, no entry follows, and stopping here keeps
        // a page of many unmatched tags from being searched to its end once per tag.
        if (!entry) break;
        session.messages.append(entry_message(tag->user, *entry));
        pos = entry->end;
    }
}

// The participants block: the models in their order, and the settings each block item shows.
// Values the page does not show in the writer's form are left at the default.
struct ParticipantsBlock
{
    QStringList models;
    Participants settings;
};

// The text between the first `open` marker in [from, to) and the first `close` after it, or no
// value when either is missing in that range.
std::optional<QStringView> marked_text(const Page &page, QStringView open, QStringView close, qsizetype from,
                                       qsizetype to)
{
    const auto start = page.find(open, from);
    if (!start || start->end > to) return std::nullopt;
    const auto end = page.find(close, start->end);
    if (!end || end->end > to) return std::nullopt;
    return page.between(*start, *end);
}

std::optional<ParticipantsBlock> participants_of(const Page &page)
{
    const auto section = page.find(u"<section class=\"participants\">", 0);
    const auto close = section ? page.find(u"</section>", section->end) : std::nullopt;
    if (!close) return std::nullopt;
    ParticipantsBlock block;
    constexpr QStringView item_open = u"<div class=\"participant\">";
    auto item = page.find(item_open, section->end);
    while (item && item->end <= close->begin) {
        const auto next = page.find(item_open, item->end);
        const qsizetype item_end = next && next->begin < close->begin ? next->begin : close->begin;
        const auto model =
            marked_text(page, u"<span class=\"participant-model\">", u"</span>", item->end, item_end);
        if (model) {
            const QString name = decoded_and_trimmed(remove_tags(*model));
            ParticipantSettings settings;
            if (const auto role =
                    marked_text(page, u"<div class=\"participant-role\">", u"</div>", item->end, item_end))
                settings.role = decoded_and_trimmed(remove_tags(line_break_tags_to_line_feeds(*role)));
            if (const auto temperature = marked_text(page, u"<span class=\"participant-temperature\">",
                                                     u"</span>", item->end, item_end)) {
                const QString text = decoded_and_trimmed(remove_tags(*temperature));
                constexpr QLatin1String label("temperature ");
                if (text.startsWith(label))
                    settings.temperature = parse_temperature(text.mid(label.size())).value;
            }
            if (const auto think = marked_text(page, u"<span class=\"participant-think\">", u"</span>",
                                               item->end, item_end)) {
                const QString text = decoded_and_trimmed(remove_tags(*think));
                if (text == u"thinking on") settings.think = true;
                if (text == u"thinking off") settings.think = false;
            }
            if (!block.models.contains(name)) {
                block.models.append(name);
                if (!settings.is_default()) block.settings.insert(name, settings);
            }
        }
        item = next;
    }
    return block;
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StoreError(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw StoreError(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    return bytes;
}

} // namespace

QByteArray render_html_transcript(const Session &session)
{
    const QString title = escape_html(session.title);
    QString messages;
    for (const Message &message : session.messages)
        messages += message_block(message);

    const std::optional<QString> participants = participants_block(session);

    QString page;
    page += PAGE_START;
    page += QStringLiteral("<title>") + title + QStringLiteral(" | Tavrin Session</title>\n");
    if (participants) {
        const qsizetype style_end = PAGE_STYLE.indexOf(u"</style>");
        page += PAGE_STYLE.left(style_end);
        page += PARTICIPANTS_STYLE;
        page += PAGE_STYLE.mid(style_end);
    } else {
        page += PAGE_STYLE;
    }
    page += QStringLiteral("<h1>") + title + QStringLiteral("</h1>\n");
    page += QStringLiteral("<div class=\"meta\">Tavrin ") + APPLICATION_VERSION + QStringLiteral(" \u00B7 ") +
            escape_html(session.conversation_mode) + QStringLiteral(" \u00B7 Models: ") +
            escape_html(session.selected_models.join(QStringLiteral(", ")));
    // How the rounds ran and how verdicts were checked, only when not as usual.
    if (!session.rounds.isEmpty())
        page += QStringLiteral(" \u00B7 <span class=\"rounds\">") + rounds_name(session.rounds) +
                QStringLiteral("</span>");
    if (session.judge_check && !session.judge.isEmpty())
        page += QStringLiteral(" \u00B7 <span class=\"judge-check\">Verdicts checked twice</span>");
    page += QStringLiteral("</div>\n");
    page += QStringLiteral("</header>\n");
    if (participants) page += *participants;
    page += QStringLiteral("<section class=\"topic\"><strong>Topic</strong><br>") +
            escape_html_lines(session.topic) + QStringLiteral("</section>\n");
    page += messages + QLatin1Char('\n');
    page += PAGE_END;
    return page.toUtf8();
}

Session parse_html_transcript(const QByteArray &bytes)
{
    const Page page(decode_page_text(bytes));
    Session session;
    session.title = title_of(page);
    session.topic = topic_of(page);
    // A page with the participants block gives back its models too: settings belong to them.
    if (auto participants = participants_of(page)) {
        session.selected_models = std::move(participants->models);
        session.participants = std::move(participants->settings);
    }
    if (const auto rounds = marked_text(page, u"<span class=\"rounds\">", u"</span>", 0,
                                        std::numeric_limits<qsizetype>::max()))
        session.rounds = rounds_from_name(decoded_and_trimmed(remove_tags(*rounds)));
    session.judge_check = page.find(u"<span class=\"judge-check\">", 0).has_value();
    append_entries(page, session);
    return session;
}

QString decode_html_references(const QString &text)
{
    qsizetype amp = text.indexOf(u'&');
    if (amp < 0) return text;
    const QStringView view(text);
    QString out;
    out.reserve(text.size());
    qsizetype done = 0;
    for (; amp >= 0; amp = text.indexOf(u'&', done)) {
        out += view.mid(done, amp - done);
        const qsizetype name = amp + 1;
        qsizetype after = name;
        if (name < view.size() && view[name] == u'#')
            after = decode_numeric_reference(view, name, out);
        else if (name < view.size() && is_ascii_alphanumeric(view[name].unicode()))
            after = decode_named_reference(view, name, out);
        if (after == name) out += QLatin1Char('&');
        done = after;
    }
    out += view.mid(done);
    return out;
}

QString SessionManager::save_html(const Session &session, const QString &path) const
{
    write_file_atomically(path, render_html_transcript(session));
    return path;
}

Session SessionManager::import_html(const QString &path) const
{
    return parse_html_transcript(read_file(path));
}
