#include "core/server/ollama_client.h"
#include "support/fake_ollama.h"

#include <QElapsedTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// How fast stream_chat parses and delivers a reply that arrives as fast as loopback carries it.
// The fake sender's own rate is measured alone too, since it may be what bounds the first figure.

namespace {

constexpr int LINES = 200000;
const QString MODEL = QStringLiteral("llama3.2:latest");

FakeChatReply long_reply()
{
    static const QStringList words = {" the",  " model", " answers", ",",   " and",
                                      " then", " é",     "\n\n",     " 42", "."};
    FakeChatReply reply;
    reply.lines.reserve(LINES);
    for (int i = 0; i < LINES - 1; ++i)
        reply.lines.append(FakeLine::piece(words[i % words.size()]));
    reply.lines.append(FakeLine::done());
    return reply;
}

FakeOllama &server()
{
    static FakeOllama fake;
    static const bool configured = [] {
        fake.set_default_chat_reply(long_reply());
        return true;
    }();
    (void)configured;
    return fake;
}

void stream_chat_lines(benchmark::State &state)
{
    const OllamaClient client(server().base_url());
    const ChatMessages messages = {{"system", "s"}, {"user", "u"}};
    qint64 tokens = 0;
    for (auto _ : state) {
        const QString text = client.stream_chat(
            MODEL, messages, [&](const QString &) { ++tokens; }, [] { return false; });
        benchmark::DoNotOptimize(text.size());
    }
    if (tokens != qint64(state.iterations()) * (LINES - 1)) state.SkipWithError("pieces lost");
    state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(stream_chat_lines)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same request over a bare socket whose reader only drains the bytes.
void fake_sender_alone(benchmark::State &state)
{
    const QByteArray body = OllamaClient::chat_body(MODEL, {{"user", "u"}});
    const QByteArray request =
        "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        QByteArray::number(body.size()) + "\r\n\r\n" + body;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server().port());
    qint64 bytes = 0;
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
            state.SkipWithError("could not send the request");
            ::close(fd);
            break;
        }
        char buffer[65536];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            bytes += got;
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations() * LINES);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(fake_sender_alone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A stop that lands right after the last byte of a line just under the line bound: the time from
// the stop to the call's return (target: within 100 ms). The line is not read once the stop is seen.
void stop_after_a_huge_line(benchmark::State &state)
{
    static FakeOllama fake;
    const QByteArray huge = "{\"message\":{\"content\":\"" +
                            QByteArray(OllamaClient::MAX_LINE_BYTES - 64, 'x') + "\"},\"done\":false}";
    FakeChatReply reply;
    reply.lines = {FakeLine::raw(huge), FakeLine::piece("never").after(30000)};
    fake.set_default_chat_reply(reply);
    const OllamaClient client(fake.base_url());
    const ChatMessages messages = {{"user", "u"}};
    double largest_ms = 0;
    for (auto _ : state) {
        bool stop = false;
        QElapsedTimer since_stop;
        ChatEvents events;
        // The first line is the huge one: it has fully arrived when this runs.
        events.on_first_line = [&] {
            stop = true;
            since_stop.start();
        };
        events.should_stop = [&] { return stop; };
        client.chat(MODEL, messages, {}, events);
        const double seconds = double(since_stop.nsecsElapsed()) / 1e9;
        largest_ms = std::max(largest_ms, seconds * 1e3);
        state.SetIterationTime(seconds);
    }
    state.counters["largest_ms"] = largest_ms;
    state.counters["target_ms"] = 100;
}
BENCHMARK(stop_after_a_huge_line)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
