#include "core/json.h"
#include "core/session_manager.h"
#include "support/temp_home.h"

#include <QFile>
#include <QStringList>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace {

constexpr int SESSION_FILES = 1000;
constexpr int MESSAGES_PER_SESSION = 40;
constexpr int CHARACTERS_PER_MESSAGE = 1500;

// Prose of about the given length in code points, mostly ASCII with some accented letters,
// CJK, quotation marks, line feeds and a character beyond U+FFFF, varied by seed.
QString prose(int seed, int length)
{
    // About one word in eight is non-ASCII.
    static const QStringList words = {
        QStringLiteral("consensus"), QStringLiteral("the"),       QStringLiteral("model"),
        QStringLiteral("argues"),    QStringLiteral("that"),      QStringLiteral("café"),
        QStringLiteral("evidence"),  QStringLiteral("quoted"),    QStringLiteral("data,"),
        QStringLiteral("and"),       QStringLiteral("therefore"), QStringLiteral("—"),
        QStringLiteral("proof.\n"),  QStringLiteral("42%"),       QStringLiteral("however"),
        QStringLiteral("we"),        QStringLiteral("should"),    QStringLiteral("consider"),
        QStringLiteral("a"),         QStringLiteral("different"), QStringLiteral("approach"),
        QStringLiteral("naïve"),     QStringLiteral("because"),   QStringLiteral("🙂"),
    };
    QString text;
    text.reserve(length + 16);
    quint32 state = quint32(seed) * 2654435761u + 1;
    while (text.size() < length) {
        state = state * 1664525u + 1013904223u;
        text += words.at(int((state >> 16) % quint32(words.size())));
        text += QLatin1Char(' ');
    }
    return text;
}

Session big_session(int seed)
{
    Session session;
    session.title = QStringLiteral("Benchmark session %1").arg(seed);
    session.topic = prose(seed, 200);
    session.selected_models = {QStringLiteral("llama3:8b"), QStringLiteral("mistral:7b"),
                               QStringLiteral("qwen2:7b")};
    for (int i = 0; i < MESSAGES_PER_SESSION; ++i)
        session.messages.append(
            Message(i == 0 ? QStringLiteral("user") : QStringLiteral("assistant"),
                    prose(seed * 100 + i, CHARACTERS_PER_MESSAGE),
                    i == 0 ? std::nullopt : std::optional(session.selected_models.at(i % 3))));
    return session;
}

// A temporary home whose autosave folder holds SESSION_FILES large sessions, made once.
struct Folder
{
    TempHome home;
    SessionManager store;
    qint64 bytes = 0;

    Folder()
    {
        for (int i = 0; i < SESSION_FILES; ++i) {
            Session session = big_session(i);
            bytes += QFile(store.autosave(session)).size();
        }
    }
};

Folder &folder()
{
    static Folder instance;
    return instance;
}

long minor_page_faults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Includes freeing the listing, as the window does after each refresh. Page faults are shown
// because they cost several microseconds each on a virtual machine. Time is wall-clock time;
// the CPU column adds up both threads.
void BM_list_autosaves(benchmark::State &state)
{
    Folder &f = folder();
    qsizetype listed = 0;
    const long faults_before = minor_page_faults();
    for (auto _ : state) {
        auto sessions = f.store.list_autosaves();
        listed = sessions.size();
        benchmark::DoNotOptimize(sessions);
    }
    state.counters["faults"] = double(minor_page_faults() - faults_before) / double(state.iterations());
    state.counters["files"] = double(listed);
    state.counters["MB"] = double(f.bytes) / 1e6;
    state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(BM_list_autosaves)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(9)
    ->MinTime(1.0);

void BM_load_json_one_file(benchmark::State &state)
{
    Folder &f = folder();
    const QString path = f.store.list_autosaves().front().first;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.load_json(path));
    state.counters["bytes"] = double(QFile(path).size());
}
BENCHMARK(BM_load_json_one_file)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

// simdjson's part of a load: parsing one file's bytes, without converting to a Session.
void BM_parse_one_file(benchmark::State &state)
{
    Folder &f = folder();
    QFile file(f.store.list_autosaves().front().first);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    simdjson::dom::parser parser;
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_json(parser, bytes));
}
BENCHMARK(BM_parse_one_file)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// One autosave as the window makes it after each turn, on its own thread: the text form, the
// write, and the flushes of file and folder to the disk. Target: under 20 ms per save.
void BM_autosave(benchmark::State &state)
{
    Folder &f = folder();
    Session session = big_session(SESSION_FILES + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.autosave(session));
    state.counters["bytes"] = double(QFile(f.store.autosave_path(session)).size());
    state.counters["target_ms"] = 20;
}
BENCHMARK(BM_autosave)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);

// The conversion and text form alone, without the file system.
void BM_session_to_text(benchmark::State &state)
{
    const Session session = big_session(SESSION_FILES + 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(write_pretty(session.to_dict()));
}
BENCHMARK(BM_session_to_text)->Unit(benchmark::kMicrosecond)->Repetitions(5);

} // namespace

// The program keeps freed heap for its listings (main); measure the store the same way.
int main(int argc, char **argv)
{
    keep_freed_heap_for_listings();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
