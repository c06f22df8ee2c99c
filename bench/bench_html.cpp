// The transcript reader must stay linear in the page size: a 5 MB page of 5,000 entries imports
// in at most 100 ms, and pages built to provoke re-scans (thousands of unmatched opening tags,
// lone "<", long runs of references) cost no more than an ordinary page of their size.
#include "core/store/session_manager.h"
#include "core/transcript/html_transcript.h"
#include "support/temp_home.h"

#include <QFile>
#include <benchmark/benchmark.h>

namespace {

constexpr int ENTRIES = 5000;

// About 1 kB per entry on the page: words, escaped characters and line feeds, as model replies have them.
QString entry_content(int index)
{
    QString content;
    const QString line =
        QStringLiteral("Reply %1 weighs cost & care, \"quotes\" and <angle> brackets; naïve 😀.\n");
    while (content.size() < 600)
        content += line.arg(index);
    return content;
}

Session large_session()
{
    Session session;
    session.title = QStringLiteral("Benchmark & transcript");
    session.topic = QStringLiteral("Which pet is best?\nMind cost & care.");
    session.selected_models = {QStringLiteral("llama3:8b"), QStringLiteral("mistral")};
    for (int i = 0; i < ENTRIES; ++i)
        session.messages.append(Message(i % 3 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                        entry_content(i),
                                        i % 3 ? std::optional(QStringLiteral("llama3:8b")) : std::nullopt,
                                        QStringLiteral("2024-05-01T10:00:00.123456+00:00")));
    return session;
}

const QByteArray &large_page()
{
    static const QByteArray page = render_html_transcript(large_session());
    return page;
}

QByteArray repeated(const QByteArray &piece, qsizetype total)
{
    return piece.repeated(total / piece.size());
}

void report(benchmark::State &state, const QByteArray &page)
{
    state.SetBytesProcessed(qint64(state.iterations()) * page.size());
    state.counters["page_MB"] = double(page.size()) / 1e6;
}

void parse_page(benchmark::State &state, const QByteArray &page)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_html_transcript(page));
    report(state, page);
}

void BM_render_5000_entries(benchmark::State &state)
{
    const Session session = large_session();
    for (auto _ : state)
        benchmark::DoNotOptimize(render_html_transcript(session));
    report(state, large_page());
}
BENCHMARK(BM_render_5000_entries)->Unit(benchmark::kMillisecond);

void BM_parse_5000_entries(benchmark::State &state)
{
    parse_page(state, large_page());
    state.counters["entries"] = double(parse_html_transcript(large_page()).messages.size());
}
BENCHMARK(BM_parse_5000_entries)->Unit(benchmark::kMillisecond);

// The whole import_html: reading the file as well.
void BM_import_html_5000_entries(benchmark::State &state)
{
    TempHome home;
    const SessionManager store;
    const QString path = home.path() + QStringLiteral("/large.html");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(large_page()) != large_page().size()) {
        state.SkipWithError("could not write the page");
        return;
    }
    file.close();
    for (auto _ : state)
        benchmark::DoNotOptimize(store.import_html(path));
    report(state, large_page());
}
BENCHMARK(BM_import_html_5000_entries)->Unit(benchmark::kMillisecond);

// Opening tags whose markers never all follow: each must not search the rest of the page again.
void BM_parse_unmatched_opening_tags(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    parse_page(state, repeated("<article class=\"message user\"><div class=\"speaker\">s</div>\n", size));
}
BENCHMARK(BM_parse_unmatched_opening_tags)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

// A title full of "<" without a ">" on their line, and of "<br" that never close.
void BM_parse_lone_angle_brackets(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    parse_page(state, "<h1>" + repeated("a < b <br <br  ", size) + "</h1>" +
                          repeated("<section class=\"topic\"><br><br ", size) + "</section>");
}
BENCHMARK(BM_parse_lone_angle_brackets)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

// Content made of references, named ones that need the longest-match search included.
void BM_parse_references(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    parse_page(
        state,
        "<article class=\"message user\"><div class=\"speaker\">s</div><div class=\"timestamp\">t</div>"
        "<div class=\"content\">" +
            repeated("&amp;&notit;&#x80;&CounterClockwiseContourIntegralx&bogus ", size) +
            "</div></article>");
}
BENCHMARK(BM_parse_references)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
