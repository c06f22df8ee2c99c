/*
 * Runs OllamaClient over real loopback connections against a FakeOllama that most tests make for
 * themselves, and compares what the client returns, throws and sends. Each slot ending in _data
 * fills a table, and Qt Test runs the slot of the same name once per row. A test first loads the
 * fake with models or a queued reply, then makes the call, and last asks the fake what it saw.
 * Calls expected to fail go through failure_of, which turns an exception into two strings that a
 * table can hold. Pieces of a reply are gathered as they arrive, so what was delivered before a
 * failure or a stop can be checked too.
 */
#include "core/server/ollama_client.h"
#include "support/fake_ollama.h"

#include <QElapsedTimer>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Lets these types be columns of the test tables, which store their cells by meta-type. The macro
// specialises a Qt template and so has to stand at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(FakeChatReply)
Q_DECLARE_METATYPE(ChatMessage)
Q_DECLARE_METATYPE(FakeModelDetails)
Q_DECLARE_METATYPE(ModelFacts)
Q_DECLARE_METATYPE(std::optional<TurnFigures>)

namespace {

// Some expected texts spell this name out, such as the lost-connection message in
// stream_chat_failures_data; change them together.
const QString MODEL = QStringLiteral("llama3.2:latest");
// Must not be empty: a chat without messages counts as a mere load of the model.
const ChatMessages MESSAGES = {{"system", "Be brief."}, {"user", "Hi"}};

// A loopback port on which nothing listens: bound once to learn a free number, then released.
quint16 unused_port()
{
    // The socket is bound but never put into listening state, so a later connection to its port is
    // refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0, which asks the kernel to pick a free port at bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer before it writes the real length back, so
    // it must be set beforehand.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    // The port comes back in network byte order; without the conversion the URL would name another
    // port on a little-endian machine.
    return ntohs(address.sin_port);
}

// The kind and text of what a call threw ("none" when it returned).
struct Failure
{
    // The name of the class caught, with the HTTP status added for a refusal, as in "OllamaRefusal
    // 404"; "other" for any other std::exception.
    QString kind;
    // Empty when nothing was thrown, which waits and show_model use to expect success.
    QString message;
};

// Handlers are tried from top to bottom and the first that fits names the failure, so a more
// specific class has to stay above a more general one. With std::exception at the top, every class
// derived from it would be reported as "other".
Failure failure_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const OllamaRefusal &e) {
        // The status goes into the kind, so a row pins the class and the code with one comparison.
        return {QStringLiteral("OllamaRefusal %1").arg(e.status()), e.message()};
    } catch (const OllamaError &e) {
        return {"OllamaError", e.message()};
    } catch (const HttpError &e) {
        return {"HttpError", e.message()};
    } catch (const std::exception &e) {
        // Exceptions thrown by a test's own callbacks end up here, which shows that they came
        // through the client unchanged.
        return {"other", QString::fromUtf8(e.what())};
    }
    return {"none", {}};
}

// Returns the client's full text and also appends each piece to the caller's list. The list is
// filled by reference while the reply runs, so it keeps its pieces when the call throws. The
// default should_stop lets the reply run to its end.
QString stream(
    const OllamaClient &client, QStringList &tokens,
    const std::function<bool()> &should_stop = [] { return false; })
{
    return client.stream_chat(
        MODEL, MESSAGES, [&](const QString &token) { tokens.append(token); }, should_stop);
}

// A reply of exactly these lines: no done line is added, so a row that wants one has to list it.
FakeChatReply reply_of(const QList<FakeLine> &lines)
{
    FakeChatReply reply;
    reply.lines = lines;
    return reply;
}

} // namespace

// The slots share no member and need no order among themselves; each builds its own server and
// client. A new test needs its slot declared here, and a table needs a second slot with the same
// name plus _data.
class TestOllamaClient : public QObject
{
    Q_OBJECT

private slots:
    void trailing_slashes_removed_data();
    void trailing_slashes_removed();
    void unreachable_server_data();
    void unreachable_server();

    void list_models_data();
    void list_models();
    void list_models_failures_data();
    void list_models_failures();

    void chat_body_data();
    void chat_body();
    void request_headers();

    void stream_chat_data();
    void stream_chat();
    void stream_chat_failures_data();
    void stream_chat_failures();
    void lines_split_across_reads_data();
    void lines_split_across_reads();

    void stop_data();
    void stop();
    void callback_failures_close_the_reply_data();
    void callback_failures_close_the_reply();
    void waits_data();
    void waits();
    void model_list_while_streaming();

    void thinking_and_figures_data();
    void thinking_and_figures();
    void show_model_data();
    void show_model();
    void address_from_host_data();
    void address_from_host();
};

void TestOllamaClient::trailing_slashes_removed_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << "http://127.0.0.1:11434"
                          << "http://127.0.0.1:11434";
    QTest::newRow("one") << "http://127.0.0.1:11434/"
                         << "http://127.0.0.1:11434";
    QTest::newRow("several") << "http://127.0.0.1:11434///"
                             << "http://127.0.0.1:11434";
    QTest::newRow("only the trailing ones") << "http://host:1/ollama/"
                                            << "http://host:1/ollama";
}

void TestOllamaClient::trailing_slashes_removed()
{
    QFETCH(QString, given);
    QFETCH(QString, expected);
    QCOMPARE(OllamaClient(given).base_url(), expected);
    // The defaults do not depend on the row: a client made without arguments takes the local
    // address and a time-out of 120 seconds.
    QCOMPARE(OllamaClient().base_url(), QStringLiteral("http://127.0.0.1:11434"));
    QCOMPARE(OllamaClient().timeout(), 120);
}

// Listing and chatting are separate requests, and both have to report a missing server in the same
// way.
void TestOllamaClient::unreachable_server_data()
{
    QTest::addColumn<bool>("chat");
    QTest::newRow("list_models") << false;
    QTest::newRow("stream_chat") << true;
}

// Has its own try block instead of failure_of because it also needs cause(). The message must be a
// fixed beginning followed by the cause; the cause's wording is left open, as it comes from the
// layer below.
void TestOllamaClient::unreachable_server()
{
    QFETCH(bool, chat);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(unused_port());
    // Two slashes are added on purpose: the message has to show the address without them.
    const OllamaClient client(base + "//");
    QStringList tokens;
    try {
        if (chat)
            stream(client, tokens);
        else
            client.list_models();
        QFAIL("no failure");
    } catch (const OllamaError &e) {
        QVERIFY2(e.message().startsWith("Could not connect to Ollama at " + base + ": "),
                 qPrintable(e.message()));
        // Needed before the next check, since every string ends with an empty one and an empty
        // cause would pass it.
        QVERIFY(!e.cause().isEmpty());
        QVERIFY(e.message().endsWith(e.cause()));
    }
    QVERIFY(tokens.isEmpty());
}

// Names are ordered by their lower-case form, and names with equal forms keep the order of the
// reply. A row gives either the names to serve or a whole body to send in their place.
void TestOllamaClient::list_models_data()
{
    QTest::addColumn<QStringList>("served");
    QTest::addColumn<QByteArray>("body"); // used instead of `served` when not null
    QTest::addColumn<QStringList>("expected");

    // The lower-case forms are b, a, a: the two equal ones come first and stay as sent, A before
    // a, then b.
    QTest::newRow("lower-case order, not reply order")
        << QStringList{"b", "A", "a"} << QByteArray() << QStringList{"A", "a", "b"};
    // Here "a" was sent before "A" and stays before it, the reverse of the row above, so a tie is
    // settled by position and not by case.
    QTest::newRow("equal lower-case forms keep reply order")
        << QStringList{"B:1", "b:1", "a", "A"} << QByteArray() << QStringList{"a", "A", "B:1", "b:1"};
    // QString holds UTF-16, where the emoji starts with the surrogate 0xD83D, below 0xE000.
    // Comparing code units would put the emoji first; comparing code points puts 0xE000 before
    // 0x1F600.
    QTest::newRow("by code point: U+E000 before an emoji")
        << QStringList{"\U0001F600", "\uE000"} << QByteArray() << QStringList{"\uE000", "\U0001F600"};
    // "z" is U+007A and "é" is U+00E9, so "zé<&>" comes first; a locale's collation would sort "é"
    // along with "e" and turn the two round.
    QTest::newRow("non-ASCII and escaped characters as sent")
        << QStringList{"zé<&>", "été"} << QByteArray() << QStringList{"zé<&>", "été"};
    // Unicode lower-cases a final capital sigma to "ς": both names read "σς".
    QTest::newRow("final sigma: equal lower-case forms keep reply order")
        << QStringList{QStringLiteral("ΣΣ"), QStringLiteral("σς")} << QByteArray()
        << QStringList{QStringLiteral("ΣΣ"), QStringLiteral("σς")};
    // The forms are "σα", "σa" and "ςb". Since ς (U+03C2) is below σ (U+03C3), "ςb" leads; then
    // Latin a (U+0061) comes before Greek α (U+03B1). If the capital sigma became "ς" here, "ΣΑ"
    // would move to second place.
    QTest::newRow("final sigma before a capital is a medial sigma")
        << QStringList{QStringLiteral("ΣΑ"), QStringLiteral("σa"), QStringLiteral("ςb")} << QByteArray()
        << QStringList{QStringLiteral("ςb"), QStringLiteral("σa"), QStringLiteral("ΣΑ")};
    // A decoder that took U+FEFF for an encoding mark would return "b" and an empty name. Kept,
    // the mark alone is a prefix of the other name and so sorts first.
    QTest::newRow("byte-order mark kept in names")
        << QStringList{QStringLiteral("\uFEFFb"), QStringLiteral("\uFEFF")} << QByteArray()
        << QStringList{QStringLiteral("\uFEFF"), QStringLiteral("\uFEFFb")};
    QTest::newRow("duplicates stay") << QStringList{"x", "x"} << QByteArray() << QStringList{"x", "x"};
    QTest::newRow("none installed") << QStringList{} << QByteArray() << QStringList{};
    // A missing member and a null one both mean an empty list, while a member of another type is a
    // failure, as the next table shows.
    QTest::newRow("no models member") << QStringList{} << QByteArray(R"({"other":1})") << QStringList{};
    QTest::newRow("blank models member")
        << QStringList{} << QByteArray(R"({"models":null})") << QStringList{};
    // Entry by entry: the empty name gives "m1", the missing name gives "m2", null with an empty
    // model and the empty object give nothing, and in the last entry "n" wins over "ignored".
    QTest::newRow("blank name falls back to model, both blank is left out")
        << QStringList{}
        << QByteArray(R"({"models":[{"name":"","model":"m1"},{"model":"m2"},{"name":null,"model":""},{},)"
                      R"({"name":"n","model":"ignored"}]})")
        << QStringList{"m1", "m2", "n"};
}

void TestOllamaClient::list_models()
{
    QFETCH(QStringList, served);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, expected);
    FakeOllama fake;
    fake.set_models(served);
    fake.set_tags_body(body);
    QCOMPARE(OllamaClient(fake.base_url()).list_models(), expected);
}

// Status 0 means that no error is served and the row's body is the answer. Where the message is
// empty only the kind is compared, as the wording comes from the parser or is not fixed by this
// test.
void TestOllamaClient::list_models_failures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message"); // "{base_url}" stands for the server's address; empty: any

    QTest::newRow("error status names code, phrase and the server's text")
        << 500 << QByteArray() << "OllamaRefusal 500"
        << "Ollama at {base_url} could not serve the request: HTTP 500 Internal Server Error: boom";
    QTest::newRow("not JSON") << 0 << QByteArray(R"({"models":[)") << "HttpError"
                              << "";
    // The byte 0xFF occurs in no valid UTF-8 text, so the body has to fail although its JSON
    // structure is complete.
    QTest::newRow("not UTF-8") << 0 << QByteArray("{\"models\":[{\"name\":\"\xff\"}]}") << "HttpError"
                               << "";
    QTest::newRow("not an object") << 0 << QByteArray("[]") << "HttpError"
                                   << "";
    // One entry of the wrong type fails the whole list; only objects with blank names are left out
    // quietly.
    QTest::newRow("an entry that is not an object")
        << 0 << QByteArray(R"({"models":[{"name":"a"},"b"]})") << "HttpError"
        << "";
    QTest::newRow("models not an array") << 0 << QByteArray(R"({"models":"a"})") << "HttpError"
                                         << "";
}

void TestOllamaClient::list_models_failures()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    FakeOllama fake;
    fake.set_tags_error(status, "boom");
    fake.set_tags_body(body);
    const OllamaClient client(fake.base_url());
    const Failure failure = failure_of([&] { client.list_models(); });
    QCOMPARE(failure.kind, kind);
    // The server's port differs from run to run, so the row holds a placeholder that is filled in
    // here.
    if (!message.isEmpty())
        QCOMPARE(failure.message, QString(message).replace("{base_url}", fake.base_url()));
}

// The bytes are compared exactly, so the order of the keys and the space after each comma and
// colon count as well. A num_ctx of 0 means that no options member is written.
void TestOllamaClient::chat_body_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<ChatMessages>("messages");
    QTest::addColumn<qint64>("num_ctx");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("escapes: quotes, backslash, controls, U+007F, é, emoji")
        << "llama3.2:latest"
        << ChatMessages{{"system", "Say \"hi\" \\ back"},
                        {"user",
                         QString::fromUtf8("tab\there\nline\r\x01\x1f\x7f é \xF0\x9F\x98\x80 \b\f </>&")}}
        << qint64(0)
        << QByteArray(
               R"({"model": "llama3.2:latest", "messages": [{"role": "system", "content": "Say \"hi\" )"
               R"(\\ back"}, {"role": "user", "content": "tab\there\nline\r\u0001\u001f\u007f \u00e9 )"
               R"(\ud83d\ude00 \b\f </>&"}], "stream": true})");
    QTest::newRow("no messages") << "m" << ChatMessages{} << qint64(0)
                                 << QByteArray(R"({"model": "m", "messages": [], "stream": true})");
    QTest::newRow("empty texts and a non-ASCII model name")
        << "qwen/é:7b" << ChatMessages{{"", ""}} << qint64(0)
        << QByteArray(
               R"({"model": "qwen/\u00e9:7b", "messages": [{"role": "", "content": ""}], "stream": true})");
    // The only row with a window, and thus the only one sent through chat() instead of
    // stream_chat(), which takes no options.
    QTest::newRow("a context window: options after stream")
        << "m" << ChatMessages{{"user", "x"}} << qint64(16384)
        << QByteArray(R"({"model": "m", "messages": [{"role": "user", "content": "x"}], "stream": true, )"
                      R"("options": {"num_ctx": 16384}})");
}

// Sends each row and compares the bytes that reached the server, then asks the static chat_body
// for the same input. Both have to agree, so that the static method can stand for what is really
// sent.
void TestOllamaClient::chat_body()
{
    QFETCH(QString, model);
    QFETCH(ChatMessages, messages);
    QFETCH(qint64, num_ctx);
    QFETCH(QByteArray, expected);
    FakeOllama fake;
    const OllamaClient client(fake.base_url());
    if (num_ctx == 0)
        client.stream_chat(
            model, messages, [](const QString &) {}, [] { return false; });
    else
        client.chat(model, messages, {.num_ctx = num_ctx}, {});
    // A chat without messages only loads the model: the server lists it among the loads.
    const QList<FakeChatRequest> sent = fake.chat_requests() + fake.load_requests();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.value(0).body, expected);
    QCOMPARE(sent.value(0).model, model);
    QVERIFY(sent.value(0).messages == messages);
    // The server's own reading of the window: 0 when the body has no options, 16384 in the last
    // row.
    QCOMPARE(sent.value(0).num_ctx, num_ctx);
    QCOMPARE(OllamaClient::chat_body(model, messages, {.num_ctx = num_ctx}), expected);
}

// Both requests carry the JSON content type; a large body goes out at once, without "Expect".
void TestOllamaClient::request_headers()
{
    FakeOllama fake;
    const OllamaClient client(fake.base_url());
    client.list_models();
    // Two MiB, enough to make an HTTP library that announces large bodies with "Expect:
    // 100-continue" do so and wait for the server's go-ahead.
    const ChatMessages large = {{"user", QString(2 * 1024 * 1024, 'x')}};
    client.stream_chat(
        MODEL, large, [](const QString &) {}, [] { return false; });
    const QList<FakeRequest> requests = fake.requests();
    // Has to come before the indexing below, which needs both entries to exist.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0].method + ' ' + requests[0].path, QByteArray("GET /api/tags"));
    QCOMPARE(requests[1].method + ' ' + requests[1].path, QByteArray("POST /api/chat"));
    for (const FakeRequest &request : requests) {
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QVERIFY(!request.has_header("Expect"));
    }
    QVERIFY(requests[0].body.isEmpty());
    // The large body has to arrive complete, byte for byte, and not only with the right headers.
    QCOMPARE(requests[1].body, OllamaClient::chat_body(MODEL, large));
}

// Replies that end normally, each with the exact pieces expected. Blank and unreadable lines count
// as normal here; they must neither bring a piece nor end the reply.
void TestOllamaClient::stream_chat_data()
{
    QTest::addColumn<FakeChatReply>("reply");
    QTest::addColumn<QStringList>("tokens");

    QTest::newRow("pieces then done")
        << FakeChatReply::stream({"Hel", "lo", " world"}) << QStringList{"Hel", "lo", " world"};
    // The done line's own "b" is still delivered, and then reading ends, so "c" never shows up.
    QTest::newRow("done line with content delivers it; later lines are not read")
        << reply_of({FakeLine::piece("a"), FakeLine::done("b"), FakeLine::piece("c")})
        << QStringList{"a", "b"};
    // The HTTP transfer itself is complete here. A connection that breaks off is a failure
    // instead, as the dropped connection in the next table shows.
    QTest::newRow("end without done is a normal end")
        << FakeChatReply::stream({"a", "b"}, false) << QStringList{"a", "b"};
    QTest::newRow("nothing at all") << reply_of({}) << QStringList{};
    QTest::newRow("thinking lines bring no piece")
        << reply_of(
               {FakeLine::thinking("Hmm"), FakeLine::thinking("so"), FakeLine::piece("A"), FakeLine::done()})
        << QStringList{"A"};
    // Lines after a blank one still have to be read, hence the "x" near the end. "done":0 does not
    // end the reply, and an error member that is empty or a number does not fail it. An empty
    // array passes as a blank message, while a filled one is refused in stream_chat_failures_data.
    QTest::newRow("blank content or message brings no piece")
        << reply_of({FakeLine::piece(""), FakeLine::raw(R"({"done":false})"),
                     FakeLine::raw(R"({"message":null})"), FakeLine::raw(R"({"message":{}})"),
                     FakeLine::raw(R"({"message":[]})"), FakeLine::raw(R"({"message":{"content":null}})"),
                     FakeLine::raw(R"({"done":0})"), FakeLine::piece("x"), FakeLine::raw(R"({"error":""})"),
                     FakeLine::raw(R"({"error":5})")})
        << QStringList{"x"};
    // Covers cut-off JSON, two values on one line and NaN, which JSON does not know. Only
    // unreadable lines are skipped; readable JSON of the wrong type is a failure.
    QTest::newRow("lines that are not JSON are skipped")
        << reply_of({FakeLine::raw("not json"), FakeLine::raw(""), FakeLine::raw("  \t"),
                     FakeLine::raw(R"({"message":)"), FakeLine::raw(R"({"a":1} {"b":2})"),
                     FakeLine::raw("NaN"), FakeLine::piece("ok")})
        << QStringList{"ok"};
    // Only JSON escapes are decoded: "&amp;" has to come through as five characters and not as
    // "&".
    QTest::newRow("escapes decoded, UTF-8 kept whole")
        << FakeChatReply::stream({"<b>&amp;</b>", "é \U0001F600", "line\nfeed \"q\" \\"})
        << QStringList{"<b>&amp;</b>", "é \U0001F600", "line\nfeed \"q\" \\"};
    // A decoder that dropped a leading U+FEFF would leave the first piece empty, and an empty
    // piece is not delivered.
    QTest::newRow("a leading byte-order mark is a character")
        << FakeChatReply::stream({QStringLiteral("\uFEFF"), QStringLiteral("\uFEFFa")})
        << QStringList{QStringLiteral("\uFEFF"), QStringLiteral("\uFEFFa")};
    // Sent without a line feed, so the end of the stream has to complete the line; otherwise "b"
    // would be lost.
    QTest::newRow("last line without a line feed")
        << reply_of({FakeLine::piece("a"), FakeLine::bytes_as_is(R"({"message":{"content":"b"}})")})
        << QStringList{"a", "b"};
    QTest::newRow("carriage return before the line feed")
        << reply_of({FakeLine::bytes_as_is("{\"message\":{\"content\":\"a\"}}\r\n")}) << QStringList{"a"};
    {
        // The bound is the line in progress, not what is unread: a legal line just under it, then
        // short pieces arriving with its end.
        const QByteArray near_bound(OllamaClient::MAX_LINE_BYTES - 64, 'x');
        // The JSON around the content takes 26 bytes, so the line is MAX_LINE_BYTES - 38 bytes
        // long without its line feed.
        QList<FakeLine> lines{FakeLine::raw("{\"message\":{\"content\":\"" + near_bound + "\"}}")};
        QStringList tokens{QString::fromLatin1(near_bound)};
        // With only 38 bytes left below the bound, a client that counted everything unread would
        // go over it as soon as a few of these lines arrived together.
        for (int n = 0; n < 200; ++n) {
            lines.append(FakeLine::piece(QStringLiteral("piece %1 ").arg(n)));
            tokens.append(QStringLiteral("piece %1 ").arg(n));
        }
        lines.append(FakeLine::done());
        QTest::newRow("a line just under the bound, then short pieces") << reply_of(lines) << tokens;
    }
}

// The text is delivered in two ways, piece by piece and as the return value, and the two have to
// agree.
void TestOllamaClient::stream_chat()
{
    QFETCH(FakeChatReply, reply);
    QFETCH(QStringList, tokens);
    FakeOllama fake;
    fake.queue_chat_replies({reply});
    QStringList received;
    const QString text = stream(OllamaClient(fake.base_url()), received);
    QCOMPARE(received, tokens);
    QCOMPARE(text, tokens.join(QString()));
}

// Three kinds of failure are told apart: an HTTP error status is an OllamaRefusal, an error line
// inside a running reply is an OllamaError, and a broken transfer or malformed line is an
// HttpError. The last column holds the pieces that must have been delivered before it.
void TestOllamaClient::stream_chat_failures_data()
{
    QTest::addColumn<FakeChatReply>("reply");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message"); // "{base_url}" stands for the server's address; empty: any
    QTest::addColumn<QStringList>("tokens");

    // An answer is no lost connection: it says what the server answered.
    QTest::newRow("unknown model: refused, the status and the server's text")
        << FakeChatReply::failure(404, "model 'llama9' not found") << "OllamaRefusal 404"
        << "Ollama at {base_url} refused the request: HTTP 404 Not Found: model 'llama9' not found"
        << QStringList{};
    // The 400 and 404 rows expect "refused the request", the 500 and 503 rows "could not serve the
    // request".
    QTest::newRow("thinking refused")
        << FakeChatReply::failure(400, "\"llama3.2:latest\" does not support thinking") << "OllamaRefusal 400"
        << "Ollama at {base_url} refused the request: HTTP 400 Bad Request: \"llama3.2:latest\" does not "
           "support thinking"
        << QStringList{};
    // The server's text is passed on unaltered, including the two spaces before "maximum".
    QTest::newRow("a full queue")
        << FakeChatReply::failure(503, "server busy, please try again.  maximum pending requests exceeded")
        << "OllamaRefusal 503"
        << "Ollama at {base_url} could not serve the request: HTTP 503 Service Unavailable: server busy, "
           "please try again.  maximum pending requests exceeded"
        << QStringList{};
    QTest::newRow("runner failure before streaming")
        << FakeChatReply::failure(500, "llama runner process has terminated") << "OllamaRefusal 500"
        << "Ollama at {base_url} could not serve the request: HTTP 500 Internal Server Error: llama runner "
           "process has terminated"
        << QStringList{};
    // The reply has already begun, so the error comes as a line of the stream and carries no
    // status: the kind is the plain OllamaError.
    QTest::newRow("error line after pieces fails; pieces stay delivered")
        << FakeChatReply::error_after({"a", "b"},
                                      "an error was encountered while running the model: CUDA error")
        << "OllamaError"
        << "Ollama reported an error: an error was encountered while running the model: CUDA error"
        << QStringList{"a", "b"};
    QTest::newRow("error line before any output")
        << FakeChatReply::error_after({}, "model requires more system memory") << "OllamaError"
        << "Ollama reported an error: model requires more system memory" << QStringList{};
    // The transfer breaks off before its proper end, unlike a stream that merely lacks a done
    // line.
    QTest::newRow("dropped connection: what happened, where, which model, then the HTTP layer's text")
        << FakeChatReply::dropped_after({"a"}) << "HttpError"
        << "Lost the connection to Ollama at {base_url} while llama3.2:latest was replying; the server may "
           "have stopped or restarted: transfer closed with outstanding read data remaining"
        << QStringList{"a"};
    // \x22 is a quote. As JSON the line would only be unreadable and skipped, so the failure shows
    // that UTF-8 is checked first; "b" is no longer delivered.
    QTest::newRow("a quote then 0xFF: not UTF-8, not a skipped line")
        << reply_of({FakeLine::piece("a"), FakeLine::raw("\x22\xff"), FakeLine::piece("b")}) << "HttpError"
        << "A line of the reply from Ollama is not valid UTF-8" << QStringList{"a"};
    // 17 MiB of spaces without a line feed. As a line it would be blank and skipped, so only the
    // length can make it fail, and that while the line is still unfinished.
    QTest::newRow("a line without end beyond the bound; what came before stays delivered")
        << reply_of({FakeLine::piece("a"), FakeLine::bytes_as_is(QByteArray(17 * 1024 * 1024, ' '))})
        << "HttpError"
        << "A line of the reply from Ollama is longer than 16 MB" << QStringList{"a"};
    // Well-formed JSON that would otherwise be one large piece. Nothing of it is delivered, nor is
    // the "b" after it.
    QTest::newRow("a whole line beyond the bound")
        << reply_of(
               {FakeLine::raw("{\"message\":{\"content\":\"" + QByteArray(17 * 1024 * 1024, 'x') + "\"}}"),
                FakeLine::piece("b")})
        << "HttpError"
        << "A line of the reply from Ollama is longer than 16 MB" << QStringList{};
    // 0xC3 opens a two-byte character, but 0x28 is "(" and cannot continue it.
    QTest::newRow("line not UTF-8") << reply_of({FakeLine::piece("a"), FakeLine::raw("{\"x\":\"\xc3\x28\"}")})
                                    << "HttpError"
                                    << "" << QStringList{"a"};
    // Being no JSON would only skip the line, so the failure has to come from the encoding.
    QTest::newRow("invalid UTF-8 wins over invalid JSON")
        << reply_of({FakeLine::raw("\xff not json")}) << "HttpError"
        << "" << QStringList{};
    // Valid JSON but not an object: this is a failure and not a skipped line, as is the plain text
    // in the next row.
    QTest::newRow("line is an array") << reply_of({FakeLine::raw("[1]")}) << "HttpError"
                                      << "" << QStringList{};
    QTest::newRow("line is a text") << reply_of({FakeLine::raw("\"piece\"")}) << "HttpError"
                                    << "" << QStringList{};
    QTest::newRow("message is a text") << reply_of({FakeLine::raw(R"({"message":"hi"})")}) << "HttpError"
                                       << "" << QStringList{};
    // The counterpart of the empty array that passes as blank in stream_chat_data.
    QTest::newRow("message is a non-empty array")
        << reply_of({FakeLine::raw(R"({"message":[{"content":"x"}]})")}) << "HttpError"
        << "" << QStringList{};
}

void TestOllamaClient::stream_chat_failures()
{
    QFETCH(FakeChatReply, reply);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(QStringList, tokens);
    FakeOllama fake;
    fake.queue_chat_replies({reply});
    const OllamaClient client(fake.base_url());
    QStringList received;
    const Failure failure = failure_of([&] { stream(client, received); });
    QCOMPARE(failure.kind, kind);
    if (!message.isEmpty())
        QCOMPARE(failure.message, QString(message).replace("{base_url}", fake.base_url()));
    // The list lives outside the call that threw, so it still holds the pieces delivered before
    // the failure.
    QCOMPARE(received, tokens);
}

// Each row cuts the same stream at other places, and the result must not change. A cut is the
// offset of the first byte of the next write: {29} sends bytes 0 to 28, then the rest starting
// with the line feed.
void TestOllamaClient::lines_split_across_reads_data()
{
    QTest::addColumn<QList<int>>("cuts"); // byte offsets where the stream is split into separate writes

    // Offsets refer to BODY in lines_split_across_reads: line 1 is bytes 0..29, line 2 starts at 30.
    QTest::newRow("whole stream in one read") << QList<int>{};
    QTest::newRow("several lines and a part in one read") << QList<int>{75};
    QTest::newRow("just before a line feed") << QList<int>{29};
    QTest::newRow("just after a line feed") << QList<int>{30};
    QTest::newRow("inside a two-byte character") << QList<int>{25};
    // The emoji is bytes 53 to 56; the three cuts send each of its bytes separately.
    QTest::newRow("inside a four-byte character") << QList<int>{54, 55, 56};
    QTest::newRow("inside an escape") << QList<int>{59, 62};
    // Byte 67 is the empty line's line feed, here in a write of its own.
    QTest::newRow("empty line on its own") << QList<int>{67, 68};
    // -1 is no offset but a marker that the test replaces with every offset.
    QTest::newRow("every byte apart") << QList<int>{-1};
}

void TestOllamaClient::lines_split_across_reads()
{
    QFETCH(QList<int>, cuts);
    const QByteArray BODY = "{\"message\":{\"content\":\"H\xc3\xa9\"}}\n"               // 0..29
                            "{\"message\":{\"content\":\"\xf0\x9f\x98\x80\\u00e9\"}}\n" // 30..66
                            "\n"                                                        // 66
                            "{\"message\":{\"content\":\"!\"},\"done\":true}\n";
    // The table's offsets hold only for this layout. If the text is edited these checks fail,
    // instead of the cuts silently landing elsewhere.
    QCOMPARE(BODY.indexOf('\n'), 29);
    QCOMPARE(BODY.indexOf('\n', 30), 66);
    if (cuts == QList<int>{-1}) {
        cuts.clear();
        // Starts at 1, since a cut at 0 would only produce an empty first write.
        for (int i = 1; i < BODY.size(); ++i)
            cuts.append(i);
    }
    FakeChatReply reply;
    int from = 0;
    // The size of the text is added as a last cut, so the loop also emits the remainder; with no
    // cuts it emits the whole text once.
    for (const int cut : cuts + QList<int>{int(BODY.size())}) {
        reply.lines.append(FakeLine::bytes_as_is(BODY.mid(from, cut - from)));
        from = cut;
    }
    // TCP keeps no boundaries between writes: chunks sent back to back may arrive in one read, and
    // the cut would then test nothing.
    reply.delay_ms = 3;
    FakeOllama fake;
    fake.queue_chat_replies({reply});
    QStringList tokens;
    QCOMPARE(stream(OllamaClient(fake.base_url()), tokens), QStringLiteral("Hé\U0001F600é!"));
    QCOMPARE(tokens, (QStringList{"Hé", "\U0001F600é", "!"}));
}

// A cut_off of false leaves the server's side unchecked; it does not claim that the reply ended in
// full.
void TestOllamaClient::stop_data()
{
    QTest::addColumn<FakeChatReply>("reply");
    QTest::addColumn<int>("stop_after_ms"); // should_stop answers yes from then on
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("cut_off"); // the server saw the connection closed before its reply ended

    // elapsed() >= 0 holds from the first question on, so the stop is in force before any piece
    // can be delivered.
    QTest::newRow("stop before the first line: nothing delivered")
        << FakeChatReply::stream({"a", "b"}) << 0 << "" << false;
    // "a" arrives at once and "b" only after 30 s, so a stop at 300 ms falls into the silence
    // between them.
    QTest::newRow("stop while the next line is awaited")
        << reply_of({FakeLine::piece("a"), FakeLine::piece("b").after(30000), FakeLine::done()}) << 300 << "a"
        << true;
    QTest::newRow("stop while the status line is awaited")
        << FakeChatReply::stream({"a"}).with_delay(30000) << 300 << "" << true;
}

// A stop is no failure: the call returns normally with the text received so far. One clock serves
// both the stop condition and the check that the return was prompt.
void TestOllamaClient::stop()
{
    QFETCH(FakeChatReply, reply);
    QFETCH(int, stop_after_ms);
    QFETCH(QString, text);
    QFETCH(bool, cut_off);
    FakeOllama fake;
    fake.queue_chat_replies({reply});
    QElapsedTimer clock;
    clock.start();
    QStringList tokens;
    const QString result =
        stream(OllamaClient(fake.base_url()), tokens, [&] { return clock.elapsed() >= stop_after_ms; });
    QCOMPARE(result, text);
    QCOMPARE(tokens.join(QString()), text);
    // The stop acts while waiting, not when the 30 s delay would have ended.
    QVERIFY2(clock.elapsed() < 10000, "the stop waited for the server");
    if (cut_off) {
        // The server may notice the closed connection a little after the client has returned, so
        // its state is read only after this wait.
        QVERIFY(fake.wait_for_cut_off(1));
        QVERIFY(fake.chat_end(0) == FakeStreamEnd::CutOff);
    }
}

void TestOllamaClient::callback_failures_close_the_reply_data()
{
    QTest::addColumn<bool>("in_on_token");
    QTest::newRow("on_token throws") << true;
    QTest::newRow("should_stop throws") << false;
}

// An exception from a callback has to leave the client with its type and text unchanged, and the
// connection has to be closed on the way out.
void TestOllamaClient::callback_failures_close_the_reply()
{
    QFETCH(bool, in_on_token);
    FakeOllama fake;
    // "b" is held back for 30 s, so the reply is still open when the callback throws and the
    // server can see it being cut off.
    fake.queue_chat_replies({reply_of({FakeLine::piece("a"), FakeLine::piece("b").after(30000)})});
    const OllamaClient client(fake.base_url());
    int asked = 0;
    const Failure failure = failure_of([&] {
        client.stream_chat(
            MODEL, MESSAGES,
            [&](const QString &) {
                if (in_on_token) throw std::runtime_error("token refused");
            },
            [&] {
                // The first three questions are answered no and the fourth throws, so the failure
                // does not come at the very first check.
                if (!in_on_token && ++asked > 3) throw std::runtime_error("stop check failed");
                return false;
            });
    });
    QCOMPARE(failure.kind, QStringLiteral("other"));
    QCOMPARE(failure.message,
             in_on_token ? QStringLiteral("token refused") : QStringLiteral("stop check failed"));
    QVERIFY(fake.wait_for_cut_off(1));
}

// The first line may take long (a model loads, a long prompt is read); every later silence is
// bounded by the time-out. A failure here is the HTTP layer's, not "Could not connect".
void TestOllamaClient::waits_data()
{
    // The two waits are in seconds, while the delays in the replies are in milliseconds.
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("first_line_wait");
    QTest::addColumn<FakeChatReply>("reply");
    QTest::addColumn<QString>("failure"); // empty: none
    QTest::addColumn<QStringList>("tokens");

    // The line comes after 2.5 s, past the time-out of 1 s but well within the first wait of 30 s.
    QTest::newRow("a first line later than the time-out is waited for")
        << 1 << 30 << reply_of({FakeLine::piece("late").after(2500), FakeLine::done().after(0)}) << ""
        << QStringList{"late"};
    QTest::newRow("no first line within the first wait")
        << 1 << 1 << FakeChatReply::stream({"late"}).with_delay(20000)
        << "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds" << QStringList{};
    // Once "a" has arrived the 30 s no longer apply, and the silence of 20 s runs into the
    // time-out of 1 s.
    QTest::newRow("a later silence longer than the time-out")
        << 1 << 30 << reply_of({FakeLine::piece("a"), FakeLine::piece("b").after(20000)})
        << "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds" << QStringList{"a"};
    // Slower than a byte a second on average, but no single wait as long as the time-out.
    QTest::newRow("a trickle whose every wait is shorter than the time-out")
        << 2 << 30
        << reply_of({FakeLine::bytes_as_is("{\"message\":{\"content\":\"a\"}}\n").after(0),
                     FakeLine::bytes_as_is("{").after(1500), FakeLine::bytes_as_is("}").after(1500),
                     FakeLine::bytes_as_is("\n").after(1500), FakeLine::piece("b").after(1500)})
        << "" << QStringList{"a", "b"};
}

void TestOllamaClient::waits()
{
    QFETCH(int, timeout);
    QFETCH(int, first_line_wait);
    QFETCH(FakeChatReply, reply);
    QFETCH(QString, failure);
    QFETCH(QStringList, tokens);
    FakeOllama fake;
    fake.queue_chat_replies({reply});
    QStringList received;
    const Failure outcome =
        failure_of([&] { stream(OllamaClient(fake.base_url(), timeout, first_line_wait), received); });
    QCOMPARE(outcome.message, failure);
    // The kind follows from the text: no text means success, any text has to come as an HttpError.
    // This keeps a silent server apart from an unreachable one, which is an OllamaError.
    QCOMPARE(outcome.kind, failure.isEmpty() ? QStringLiteral("none") : QStringLiteral("HttpError"));
    QCOMPARE(received, tokens);
}

// The window lists models on its thread while a worker streams on another, through one client.
void TestOllamaClient::model_list_while_streaming()
{
    FakeOllama fake;
    fake.set_models({"b", "a"});
    // The delay keeps the reply running long enough for three model lists to be fetched meanwhile.
    fake.queue_chat_replies({FakeChatReply::stream({"1", "2", "3", "4"}).with_delay(200)});
    const auto client = std::make_shared<const OllamaClient>(fake.base_url());
    // Written by the worker and read here only after join(), so it needs no lock.
    QString streamed;
    // Declared after everything it refers to. If a check below fails and returns early, the
    // jthread's destructor joins first, while the server, the client and the string still exist.
    std::jthread worker([&] {
        QStringList tokens;
        streamed = stream(*client, tokens);
    });
    // Without this wait the lists could be fetched before the chat had even begun, and nothing
    // would overlap.
    QVERIFY(fake.wait_for_chat_count(1));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(client->list_models(), (QStringList{"a", "b"}));
    // Shows that the requests did overlap: the reply is still running after the third list.
    QVERIFY(fake.chat_end(0) == FakeStreamEnd::Running);
    worker.join();
    QCOMPARE(streamed, QStringLiteral("1234"));
}

// No figures at all means that no done line came; default figures mean that one came without any.
// The two must stay distinct.
void TestOllamaClient::thinking_and_figures_data()
{
    QTest::addColumn<FakeChatReply>("reply");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("thinking");
    QTest::addColumn<std::optional<TurnFigures>>("figures");

    QTest::newRow("thinking first, then the reply; the done line's figures")
        << FakeChatReply::thinking_then({"Let me", " see"}, {"Yes", "."}) << "Yes."
        << QStringList{"Let me", " see"} << std::optional<TurnFigures>(FakeLine::DEFAULT_FIGURES);
    // Figures such as 9000000000 do not fit into 32 bits, so a field that is too narrow would
    // show.
    const TurnFigures cut{"length", 9000000000, 3500000000, 4096, 1200000000, 512, 4000000000};
    QTest::newRow("cut at the length limit") << reply_of({FakeLine::piece("long"), FakeLine::done_with(cut)})
                                             << "long" << QStringList{} << std::optional<TurnFigures>(cut);
    QTest::newRow("only thinking, no done line: no reply, no figures")
        << reply_of({FakeLine::thinking("hmm")}) << "" << QStringList{"hmm"} << std::optional<TurnFigures>();
    // Thinking and content can share a line: each goes its own way.
    QTest::newRow("thinking and content in one line")
        << reply_of({FakeLine::raw(R"({"message":{"role":"assistant","content":"Yes","thinking":"secret"},)"
                                   R"("done":false})"),
                     FakeLine::done()})
        << "Yes" << QStringList{"secret"} << std::optional<TurnFigures>(FakeLine::DEFAULT_FIGURES);
    QTest::newRow("a done line without figures")
        << reply_of({FakeLine::piece("a"), FakeLine::raw(R"({"done":true})")}) << "a" << QStringList{}
        << std::optional<TurnFigures>(TurnFigures{});
    // 3.0 is read as 3 and -5 is kept. The text "x" and 1e300, which is beyond a 64-bit integer,
    // become 0 instead of failing the reply.
    QTest::newRow("figures as floats and out of range")
        << reply_of({FakeLine::raw(R"({"done":true,"done_reason":"stop","eval_count":3.0,"eval_duration":-5,)"
                                   R"("load_duration":"x","total_duration":1e300})")})
        << "" << QStringList{} << std::optional<TurnFigures>(TurnFigures{"stop", 0, 0, 0, 0, 3, -5});
}

// Uses chat() with all three callbacks and records the order of their calls, so that thinking,
// reply and first line can be told apart.
void TestOllamaClient::thinking_and_figures()
{
    QFETCH(FakeChatReply, reply);
    QFETCH(QString, text);
    QFETCH(QStringList, thinking);
    QFETCH(std::optional<TurnFigures>, figures);
    FakeOllama fake;
    fake.queue_chat_replies({reply});
    QStringList tokens, thoughts, order;
    int first_lines = 0;
    ChatEvents events;
    events.on_token = [&](const QString &piece) { tokens.append(piece), order.append("token"); };
    events.on_thinking = [&](const QString &piece) { thoughts.append(piece), order.append("thinking"); };
    events.on_first_line = [&] { ++first_lines, order.append("first"); };
    const ChatResult result = OllamaClient(fake.base_url()).chat(MODEL, MESSAGES, {}, events);
    QCOMPARE(result.reply, text);
    QCOMPARE(tokens.join(QString()), text);
    QCOMPARE(thoughts, thinking);
    QVERIFY(result.figures == figures);
    // Once per reply, however many lines it has, and before any piece or thought. That also holds
    // for a reply whose only line is the done line.
    QCOMPARE(first_lines, 1);
    QCOMPARE(order.value(0), QStringLiteral("first"));
}

// The facts are the trained context length, the window set in the Modelfile and the capabilities;
// 0 stands for a length that is not given.
void TestOllamaClient::show_model_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<FakeModelDetails>("details"); // served for MODEL
    QTest::addColumn<ModelFacts>("facts");
    QTest::addColumn<QString>("failure"); // empty: none

    FakeModelDetails plain;
    QTest::newRow("trained context, no Modelfile window")
        << MODEL << plain << ModelFacts{131072, 0, {"completion", "tools"}} << "";
    // The context length is stored under a key that contains the architecture, here "qwen3", so a
    // client looking for one fixed key would miss it.
    FakeModelDetails thinking{"qwen3", 40960, 8192, {"completion", "tools", "thinking"}};
    QTest::newRow("key named after the architecture; Modelfile num_ctx; thinking")
        << MODEL << thinking << ModelFacts{40960, 8192, {"completion", "tools", "thinking"}} << "";
    FakeModelDetails unknown_length{"bert", 0, 0, {"embedding"}};
    QTest::newRow("no context length") << MODEL << unknown_length << ModelFacts{0, 0, {"embedding"}} << "";
    // The server knows only MODEL, so asking for another name is answered with 404 and the facts
    // stay at their defaults.
    QTest::newRow("unknown model")
        << "nope:1b" << plain << ModelFacts{}
        << "Ollama at {base_url} refused the request: HTTP 404 Not Found: model 'nope:1b' not found";
}

void TestOllamaClient::show_model()
{
    QFETCH(QString, asked);
    QFETCH(FakeModelDetails, details);
    QFETCH(ModelFacts, facts);
    QFETCH(QString, failure);
    FakeOllama fake;
    fake.set_model_details(MODEL, details);
    const OllamaClient client(fake.base_url());
    // Declared outside the call, so that after a failure it can be compared with the untouched
    // defaults.
    ModelFacts got;
    const Failure outcome = failure_of([&] { got = client.show_model(asked); });
    QCOMPARE(outcome.message, QString(failure).replace("{base_url}", fake.base_url()));
    QVERIFY(got == facts);
    const FakeRequest request = fake.requests().value(0);
    QCOMPARE(request.method + ' ' + request.path, QByteArray("POST /api/show"));
    // The name is inserted without JSON escaping, so the table may only ask for names that need
    // none.
    QCOMPARE(request.body, "{\"model\": \"" + asked.toUtf8() + "\"}");
}

void TestOllamaClient::address_from_host_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("address");
    QTest::newRow("unset") << ""
                           << "http://127.0.0.1:11434";
    QTest::newRow("blank") << " \t"
                           << "http://127.0.0.1:11434";
    QTest::newRow("host") << "gpu-box"
                          << "http://gpu-box:11434";
    QTest::newRow("host:port") << "gpu-box:8080"
                               << "http://gpu-box:8080";
    QTest::newRow("http://host:port") << "http://10.0.0.5:9000"
                                      << "http://10.0.0.5:9000";
    QTest::newRow("https://host:port") << "https://ollama.example.org:443"
                                       << "https://ollama.example.org:443";
    // The missing port becomes 11434 here too, not the usual 443 of https.
    QTest::newRow("a scheme without port") << "https://ollama.example.org"
                                           << "https://ollama.example.org:11434";
    QTest::newRow("0.0.0.0 is this machine") << "0.0.0.0"
                                             << "http://127.0.0.1:11434";
    QTest::newRow("0.0.0.0 with a port") << "0.0.0.0:12345"
                                         << "http://127.0.0.1:12345";
    QTest::newRow("spaces around") << "  localhost:1234 "
                                   << "http://localhost:1234";
    QTest::newRow("IPv6 in brackets") << "[::1]:4000"
                                      << "http://[::1]:4000";
    // The colons belong to the address, so the final "1" must not be read as a port. The brackets
    // are added because a port could not be told apart without them.
    QTest::newRow("IPv6 bare") << "fe80::1"
                               << "http://[fe80::1]:11434";
    QTest::newRow("a path is kept, its trailing slash dropped") << "http://proxy:80/ollama/"
                                                                << "http://proxy:80/ollama";
}

// Each row is checked twice, once with the text given directly and once through OLLAMA_HOST, as
// both ways have to follow the same rules.
void TestOllamaClient::address_from_host()
{
    QFETCH(QString, host);
    QFETCH(QString, address);
    QCOMPARE(OllamaClient(OllamaClient::address_from_host(host)).base_url(), address);
    qputenv("OLLAMA_HOST", host.toUtf8());
    QCOMPARE(OllamaClient(OllamaClient::address_from_environment()).base_url(), address);
    // The variable belongs to the whole process, so it is removed again and no row leaves its host
    // behind.
    qunsetenv("OLLAMA_HOST");
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestOllamaClient)
#include "test_ollama_client.moc"
