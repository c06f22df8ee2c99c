// Writes a session made from the input as a page and reads it back: every text must return as
// the reader's rules say, and the page must have its 74 lines plus the line feeds kept in texts.
#include "core/transcript/html_transcript.h"
#include "fuzz_check.h"

#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

QString consume_text(FuzzedDataProvider &input)
{
    return QString::fromStdString(input.ConsumeRandomLengthString(64));
}

// Carriage returns read back as line feeds: a CR LF pair as one, a lone CR as one.
QString as_read(const QString &text)
{
    QString read = text;
    read.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return read.trimmed();
}

// In the topic and contents each line feed is written as "<br>", so a CR before it stays lone.
QString as_read_with_line_breaks(const QString &text)
{
    QString read = text;
    return read.replace(QLatin1Char('\r'), QLatin1Char('\n')).trimmed();
}

Session consume_session(FuzzedDataProvider &input)
{
    static const char *const roles[] = {"user", "assistant", "report", "system", ""};
    Session session;
    session.title = consume_text(input);
    session.topic = consume_text(input);
    session.conversation_mode = consume_text(input);
    session.selected_models.resize(input.ConsumeIntegralInRange(0, 3));
    for (QString &name : session.selected_models)
        name = consume_text(input);
    while (input.remaining_bytes() > 0) {
        const QString role =
            QString::fromLatin1(roles[input.ConsumeIntegralInRange<size_t>(0, std::size(roles) - 1)]);
        std::optional<QString> model;
        if (input.ConsumeBool()) model = consume_text(input);
        const QString timestamp = consume_text(input);
        session.messages.append(Message(role, consume_text(input), model, timestamp));
    }
    return session;
}

qsizetype kept_line_feeds(const Session &session)
{
    qsizetype count =
        2 * session.title.count(QLatin1Char('\n')) + session.conversation_mode.count(QLatin1Char('\n'));
    for (const QString &name : session.selected_models)
        count += name.count(QLatin1Char('\n'));
    for (const Message &message : session.messages) {
        if (message.role != u"user" && message.model) count += message.model->count(QLatin1Char('\n'));
        count += message.timestamp.count(QLatin1Char('\n'));
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const Session written = consume_session(input);
    const QByteArray page = render_html_transcript(written);
    FUZZ_REQUIRE(page.count('\n') == 74 + kept_line_feeds(written));

    const Session read = parse_html_transcript(page);
    FUZZ_REQUIRE(read.title == as_read(written.title));
    FUZZ_REQUIRE(read.topic == as_read_with_line_breaks(written.topic));
    FUZZ_REQUIRE(read.messages.size() == written.messages.size());
    for (qsizetype i = 0; i < read.messages.size(); ++i) {
        const Message &before = written.messages.at(i);
        const Message &after = read.messages.at(i);
        const bool user = before.role == u"user";
        FUZZ_REQUIRE(after.role == (user ? u"user" : u"assistant"));
        if (user)
            FUZZ_REQUIRE(!after.model);
        else
            FUZZ_REQUIRE(
                after.model ==
                as_read(before.model && !before.model->isEmpty() ? *before.model : QStringLiteral("AI")));
        FUZZ_REQUIRE(after.timestamp == as_read(before.timestamp));
        FUZZ_REQUIRE(after.content == as_read_with_line_breaks(before.content));
    }
    return 0;
}
