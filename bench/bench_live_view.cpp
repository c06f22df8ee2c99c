// Streaming into the live view end to end, and drawing a large session: prints its figures.
#include "gui/conversation/conversation_view.h"
#include "gui/window/main_window.h"
#include "support/fake_ollama.h"
#include "support/gui_meter.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// 100,000 pieces of 1-6 characters, a line feed about every 400 characters.
QStringList stream_pieces(int count)
{
    // The seed is fixed, so each run of the program streams the same pieces and its figures can be
    // set beside those of an earlier run.
    QRandomGenerator random(42);
    QStringList pieces;
    pieces.reserve(count);
    int since_break = 0;
    for (int i = 0; i < count; ++i) {
        // The upper bound of bounded() is excluded: 1 to 6 letters.
        const int length = random.bounded(1, 7);
        QString piece;
        for (int c = 0; c < length; ++c)
            piece += QChar(u'a' + random.bounded(26));
        since_break += length;
        // The line feed joins the piece that reaches the limit and is not counted, so a line holds
        // 400 to 405 letters: at 399 a piece of 6 still goes in whole.
        if (since_break >= 400) {
            piece += QLatin1Char('\n');
            since_break = 0;
        }
        pieces << piece;
    }
    return pieces;
}

// Drives the window through its own widgets, as a user would, and times the whole path from the
// start of the conversation until the start button is enabled again. The reply has to be set on
// the server before the conversation starts.
void bench_stream(MainWindow &window, FakeOllama &server)
{
    const int count = 100000;
    server.set_default_chat_reply(FakeChatReply::stream(stream_pieces(count)));
    window.refresh_models();
    window.topic_edit->setPlainText(QStringLiteral("Stream as fast as you can."));
    window.max_turns->setValue(1);
    window.end_consensus_box->setChecked(false);

    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    window.start_conversation();
    // The end of the run is read from the start button. This relies on start_conversation() having
    // disabled it before returning; otherwise the loop would end at once and the rate would mean
    // nothing. Events must be processed here, since app.exec() is not running.
    while (!window.start_btn->isEnabled())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    std::printf("stream into the live view: %d pieces in %.3f s = %.0f pieces/s; largest GUI stall %.1f ms\n",
                count, seconds, count / seconds, meter.largest_ms());
}

// Pieces of 1-6 letters and spaces making up total characters, a line feed ending every paragraph
// of the given length.
QStringList paragraph_pieces(int total, int paragraph)
{
    QRandomGenerator random(43);
    QStringList pieces;
    int written = 0, since_break = 0;
    // The length is checked before a piece is added, so the text can pass total by up to 5
    // characters; line feeds are not counted in it.
    while (written < total) {
        const int length = random.bounded(1, 7);
        QString piece;
        // One character in six on average is a space, which gives the view places to wrap a long
        // paragraph.
        for (int c = 0; c < length; ++c)
            piece += random.bounded(6) ? QChar(u'a' + random.bounded(26)) : QChar(u' ');
        since_break += length;
        written += length;
        // With total and paragraph both 20000 the two counters rise together, so the single line
        // feed comes with the last piece: one unbroken paragraph. With 400 the same amount of text
        // makes about 50 paragraphs.
        if (since_break >= paragraph) {
            piece += QLatin1Char('\n');
            since_break = 0;
        }
        pieces << piece;
    }
    return pieces;
}

// CPU time of the calling thread alone: work done by other threads and time spent waiting do not
// count. Both readings of a difference must therefore be taken on the same thread, here the GUI
// thread.
double thread_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The GUI thread's cost of one piece must not grow with the length of the paragraph it extends.
void bench_paragraph(MainWindow &window, FakeOllama &server, int paragraph)
{
    // The amount of text is the same for each paragraph length, so a difference between the
    // printed figures comes from the paragraphs and not from the size of the reply.
    const int total = 20000;
    const QStringList pieces = paragraph_pieces(total, paragraph);
    server.set_default_chat_reply(FakeChatReply::stream(pieces));
    window.new_session();
    window.topic_edit->setPlainText(QStringLiteral("One long paragraph."));
    window.max_turns->setValue(1);
    window.end_consensus_box->setChecked(false);

    StallMeter meter;
    const double cpu_before = thread_cpu_seconds();
    window.start_conversation();
    while (!window.start_btn->isEnabled())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Takes in all that the GUI thread did between the two readings, start_conversation() and the
    // polling loop included. Divided by the pieces, 0.57 s over 5,700 pieces would print as 100 us
    // per piece.
    const double cpu = thread_cpu_seconds() - cpu_before;
    std::printf("paragraphs of %5d characters (%d characters, %lld pieces): GUI thread CPU %.1f us per piece "
                "(flat: the same for both lengths); largest GUI stall %.1f ms (target <= 50 ms)\n",
                paragraph, total, static_cast<long long>(pieces.size()), cpu / double(pieces.size()) * 1e6,
                meter.largest_ms());
}

void bench_render(MainWindow &window)
{
    Session session;
    QRandomGenerator random(7);
    // The tag, the ampersand and the accented letter make the HTML comparison below escape and
    // decode text. The bound 9 used to pick a word must match the length of this array.
    const QString words[] = {QStringLiteral("model"),  QStringLiteral("answer"), QStringLiteral("the"),
                             QStringLiteral("reason"), QStringLiteral("42"),     QStringLiteral("agree"),
                             QStringLiteral("<tag>"),  QStringLiteral("&"),      QStringLiteral("étude")};
    for (int i = 0; i < 500; ++i) {
        QString content;
        while (content.size() < 2000)
            content +=
                words[random.bounded(9)] + (random.bounded(40) ? QStringLiteral(" ") : QStringLiteral("\n"));
        session.messages.append(Message(i ? QStringLiteral("assistant") : QStringLiteral("user"), content,
                                        QStringLiteral("model-%1").arg(i % 3)));
    }
    // The local session is still needed after this, for the HTML comparison and the printed
    // character count.
    window.current_session = make_shared_session(session);
    std::vector<double> times, shown;
    double stall = 0;
    for (int run = 0; run < 9; ++run) {
        QElapsedTimer clock;
        clock.start();
        window.render_session();
        // Read before any event is processed, so this is the cost of the call alone; shown below
        // goes on counting on the same clock.
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        // The rest of the layout runs in steps between events; then the end is shown.
        StallMeter meter;
        // The last position a cursor can take is one less than characterCount(), which also counts
        // the final paragraph separator. It is read once, so the document must already hold its
        // whole text when render_session() returns, or the loop below would wait for the wrong
        // position.
        const int end = window.chat->document()->characterCount() - 1;
        while (window.chat->textCursor().position() != end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        shown.push_back(double(clock.nsecsElapsed()) / 1e6);
        // The meter was created after the call, so the call's own time has to be added as a
        // possible stall. times.back() is the latest run here because times is not sorted until
        // after the loop.
        stall = std::max({stall, meter.largest_ms(), times.back()});
    }
    std::sort(shown.begin(), shown.end());
    std::printf(
        "render_session: the end of the session shown after %.1f ms (median); largest GUI stall %.1f ms "
        "(target <= 50 ms)\n",
        shown[shown.size() / 2], stall);
    // The same document by parsing the session's HTML, for comparison in the same run.
    std::vector<double> parsed;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer clock;
        clock.start();
        // Building the HTML string is inside the timed span, so the figure covers making the HTML
        // as well as parsing it. The events that follow are processed outside it.
        window.chat->show_session_html(MainWindow::session_html(session));
        parsed.push_back(double(clock.nsecsElapsed()) / 1e6);
        QCoreApplication::processEvents();
    }
    std::sort(parsed.begin(), parsed.end());
    std::printf("parsing the session's HTML into the view instead: median %.1f ms\n",
                parsed[parsed.size() / 2]);
    // Once sorted, back() is the slowest run and the middle element is the median; with 9 runs
    // that is index 4.
    std::sort(times.begin(), times.end());
    std::printf("render_session of 500 messages (%lld characters): median %.1f ms (target <= 100 ms), "
                "slowest %.1f ms; resident memory %.1f MB\n",
                static_cast<long long>(session.messages.size()) * 2000, times[times.size() / 2], times.back(),
                resident_kib() / 1024.0);
}

// About 2,000 characters of the Markdown a model writes: a heading, emphasis, a list, code, a
// table, a quote and a link.
QString markdown_reply(int index)
{
    // arg() replaces each %1 in the text, in the heading and in the code alike, before the text is
    // doubled. Another percent sign followed by a digit in this literal would be taken for a
    // marker too.
    return QStringLiteral(
               "## Point %1\n\nThe models **agree** on most of it, but `model-2` says the *cost* matters "
               "more "
               "than the care it needs; the evidence is thin & mixed <b>here</b>.\n\n"
               "- first, the price of food over a year\n- second, the time it takes each day\n"
               "- third, whether a small flat allows it\n\n"
               "```python\ndef cost(years):\n    return years * 12 * 40\n\nprint(cost(%1))\n```\n\n"
               "| pet | cost | care |\n|---|---:|---|\n| cat | 400 | low |\n| dog | 900 | high |\n\n"
               "> A quoted remark that runs on for a while, so that the line wraps in a window.\n\n"
               "In short, it depends on the household: see [the guide](https://example.org/guide). A closing "
               "paragraph of plain words follows, long enough to wrap over a few lines of the view, as the "
               "replies of local models usually do when they explain themselves at some length.\n\n")
        .arg(index)
        .repeated(2);
}

// A long Markdown reply streamed into the rendered view: the part that can still change is drawn
// again as it grows, never the whole reply.
void bench_markdown_stream(MainWindow &window, FakeOllama &server)
{
    QString reply;
    for (int i = 0; reply.size() < 100000; ++i)
        reply += markdown_reply(i);
    QRandomGenerator random(44);
    QStringList pieces;
    for (qsizetype i = 0; i < reply.size();) {
        // The cuts ignore the Markdown, so a marker such as ** or a code fence may arrive split
        // over two pieces. The minimum keeps the last piece within the reply.
        const qsizetype length = std::min<qsizetype>(random.bounded(1, 7), reply.size() - i);
        pieces << reply.mid(i, length);
        i += length;
    }
    server.set_default_chat_reply(FakeChatReply::stream(pieces));
    window.new_session();
    window.rendered_box->setChecked(true);
    window.topic_edit->setPlainText(QStringLiteral("A long reply in Markdown."));
    window.max_turns->setValue(1);
    window.end_consensus_box->setChecked(false);

    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    window.start_conversation();
    while (!window.start_btn->isEnabled())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf(
        "rendered: a Markdown reply of %lld characters in %lld pieces streamed in %.3f s; largest GUI "
        "stall %.1f ms (target <= 50 ms)\n",
        static_cast<long long>(reply.size()), static_cast<long long>(pieces.size()),
        double(clock.nsecsElapsed()) / 1e9, meter.largest_ms());
    // The window is shared by all the benchmarks, so the mode is put back for the next one.
    window.rendered_box->setChecked(false);
}

// A session of 500 Markdown replies drawn rendered: the call, the end shown, every text rendered.
void bench_render_markdown(MainWindow &window)
{
    Session session;
    for (int i = 0; i < 500; ++i)
        session.messages.append(Message(i ? QStringLiteral("assistant") : QStringLiteral("user"),
                                        markdown_reply(i), QStringLiteral("model-%1").arg(i % 3)));
    window.current_session = make_shared_session(session);
    {
        // With its signals blocked the box changes without running what is connected to it; the
        // view is then switched directly, outside the timed part. Box and view have to agree
        // before render_session() is called.
        const QSignalBlocker quiet(window.rendered_box);
        window.rendered_box->setChecked(true);
    }
    window.chat->set_rendered(true);
    // Three readings of one clock in each run, so they include one another: the call, then the end
    // shown, then all texts rendered.
    std::vector<double> times, shown, done;
    double steps_stall = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer clock;
        clock.start();
        window.render_session();
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        StallMeter meter;
        // The end is worked out afresh at each check, so the test still holds if rendering in
        // steps changes the length of the document while the loop waits.
        const auto at_end = [&window] {
            return window.chat->textCursor().position() == window.chat->document()->characterCount() - 1;
        };
        while (!at_end())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        shown.push_back(double(clock.nsecsElapsed()) / 1e6);
        while (window.chat->rendering())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        done.push_back(double(clock.nsecsElapsed()) / 1e6);
        steps_stall = std::max(steps_stall, meter.largest_ms());
    }
    // The loop goes over pointers so that the vectors themselves are sorted, not copies of them.
    for (auto *list : {&times, &shown, &done})
        std::sort(list->begin(), list->end());
    std::printf(
        "rendered: render_session of 500 Markdown messages (%lld characters): median %.1f ms (target <= "
        "150 ms), slowest %.1f ms; the end shown after %.1f ms, every message rendered after %.1f ms "
        "(medians); largest GUI stall after the call %.1f ms (target <= 50 ms)\n",
        static_cast<long long>(session.messages.size()) * markdown_reply(0).size(), times[times.size() / 2],
        times.back(), shown[shown.size() / 2], done[done.size() / 2], steps_stall);
    window.chat->set_rendered(false);
}

// A reply holding one long block, as a model writes it: a program, a table or a list.
QString long_block(const char *kind)
{
    // The block sits between two short paragraphs. A kind other than code, table or numbered list
    // gives a bullet list.
    QString text = QStringLiteral("Here it is:\n\n");
    if (qstrcmp(kind, "code") == 0) {
        text += QStringLiteral("```cpp\n");
        // Each 25th line is blank, so the program has 1,920 statements and 80 empty lines, all
        // inside one fence.
        for (int i = 0; i < 2000; ++i)
            text += i % 25 == 24
                        ? QStringLiteral("\n")
                        : QStringLiteral("    int value_%1 = compute(%1, \"text\"); // step %1\n").arg(i);
        text += QStringLiteral("```\n");
    } else if (qstrcmp(kind, "table") == 0) {
        text += QStringLiteral("| # | name | value | note |\n|---:|---|---:|---|\n");
        // The first arg() fills all the %1 markers and the second fills %2. Row 30 gets the value
        // 30 * 37 % 1000 = 110.
        for (int i = 0; i < 300; ++i)
            text += QStringLiteral("| %1 | item %1 | %2 | *note* `x%1` |\n").arg(i).arg(i * 37 % 1000);
    } else {
        const bool numbered = qstrcmp(kind, "numbered list") == 0;
        for (int i = 0; i < 1000; ++i) {
            text += (numbered ? QStringLiteral("%1. ").arg(i + 1) : QStringLiteral("- ")) +
                    QStringLiteral("item %1 with **bold** words and a `code` span\n").arg(i);
            // A nested list must be indented to where the text of its parent item begins. That is
            // 2 columns after a bullet, but 4 after "50. " and 6 after "1000. ", so six spaces
            // suit all the numbers that get nested points here.
            if (i % 50 == 49)
                text += numbered ? QStringLiteral("      - a nested point\n      - and another\n")
                                 : QStringLiteral("  - a nested point\n  - and another\n");
        }
    }
    return text + QStringLiteral("\nThat is all.\n");
}

// One long block streamed into the rendered view in pieces of 1-6 characters, the view drawn
// every 4 pieces (a model's pace against the view's 40 ms): the cost of a piece must not grow
// with the length of the block.
void bench_long_block(MainWindow &window, const char *kind)
{
    // Feeds the view directly, without server or conversation, so the timing holds only the view's
    // work and the events that follow from it.
    const QString reply = long_block(kind);
    QRandomGenerator random(45);
    QStringList pieces;
    for (qsizetype i = 0; i < reply.size();) {
        const qsizetype length = std::min<qsizetype>(random.bounded(1, 7), reply.size() - i);
        pieces << reply.mid(i, length);
        i += length;
    }
    window.new_session();
    ConversationView &view = *window.chat;
    view.set_rendered(true);
    view.begin_turn(QStringLiteral("fast-model"));
    QElapsedTimer clock;
    double largest = 0, start = 0, end = 0;
    const qsizetype count = pieces.size();
    for (qsizetype i = 0; i < count; i += 4) {
        clock.start();
        // The minimum shortens the last group when the number of pieces is not a multiple of 4.
        for (qsizetype j = i; j < std::min(count, i + 4); ++j)
            view.append_piece(pieces.at(j));
        // Settling and the events it leaves behind belong to the timed part; timing append_piece()
        // alone would miss work put off until later.
        view.settle();
        QCoreApplication::processEvents();
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        largest = std::max(largest, ms);
        // i moves in steps of 4, so the first 1,000 pieces are 250 groups, and the last 1,000 are
        // about as many. The ratio means something only if the reply has more than 2,000 pieces;
        // with fewer, the two sums would overlap.
        if (i < 1000) start += ms;
        if (i >= count - 1000) end += ms;
    }
    view.show_turn_figures(TurnFigures{});
    std::printf(
        "rendered stream, a %s block (%lld characters, %lld pieces): largest stall %.1f ms (target <= 50 "
        "ms); per 1,000 pieces %.1f ms at the start, %.1f ms at the end = %.2fx (target <= 2x)\n",
        kind, static_cast<long long>(reply.size()), static_cast<long long>(count), largest, start, end,
        end / start);
    view.set_rendered(false);
}

// A session of one reply of 1 MB drawn rendered: drawn in parts between events, never one stall.
void bench_render_one_megabyte(MainWindow &window)
{
    QString reply;
    // A long block follows reply 0, 40, 80 and so on, as code, table and list in turn: 0 gives
    // code, 40 a table, 80 a list, 120 code again. The size is checked before adding, so the reply
    // ends somewhat above 1,000,000 characters.
    for (int i = 0; reply.size() < 1000000; ++i)
        reply += markdown_reply(i) + (i % 40 == 0 ? long_block(i % 120 == 0    ? "code"
                                                               : i % 120 == 40 ? "table"
                                                                               : "list")
                                                  : QString());
    Session session;
    session.messages = {Message(QStringLiteral("user"), QStringLiteral("One long answer."), std::nullopt),
                        Message(QStringLiteral("assistant"), reply, QStringLiteral("model-0"))};
    window.current_session = make_shared_session(session);
    {
        const QSignalBlocker quiet(window.rendered_box);
        window.rendered_box->setChecked(true);
    }
    window.chat->set_rendered(true);
    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    window.render_session();
    // The same clock runs on, so the later reading includes this one. The call also enters the
    // largest stall below, since no event is handled until it returns.
    const double call = double(clock.nsecsElapsed()) / 1e6;
    while (window.chat->rendering())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double done = double(clock.nsecsElapsed()) / 1e6;
    std::printf(
        "rendered: one reply of %lld characters drawn: the call %.1f ms, every part drawn after %.1f ms; "
        "largest GUI stall %.1f ms (target <= 50 ms)\n",
        static_cast<long long>(reply.size()), call, done, std::max(call, meter.largest_ms()));
    window.chat->set_rendered(false);
}

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin when the QApplication is constructed, so this must come first.
    // With offscreen no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TempHome home;
    QApplication app(argc, argv);
    // Declared before the window, so it is destroyed after it and the window's client has its
    // server to the end.
    FakeOllama server;
    server.set_models({QStringLiteral("fast-model")});
    MainWindow window(std::make_shared<OllamaClient>(server.base_url()));
    window.show();
    // Names given on the command line run only those figures: stream, paragraph, render,
    // markdown, long_block, megabyte.
    const QStringList only = QCoreApplication::arguments().mid(1);
    // An empty list of names selects all the figures; names that match none are ignored.
    const auto runs = [&only](const char *name) {
        return only.isEmpty() || only.contains(QLatin1String(name));
    };
    if (runs("stream")) bench_stream(window, server);
    if (runs("paragraph")) {
        bench_paragraph(window, server, 400);
        bench_paragraph(window, server, 20000);
    }
    if (runs("render")) bench_render(window);
    if (runs("markdown")) {
        bench_markdown_stream(window, server);
        bench_render_markdown(window);
    }
    if (runs("long_block"))
        for (const char *kind : {"code", "table", "list", "numbered list"})
            bench_long_block(window, kind);
    if (runs("megabyte")) bench_render_one_megabyte(window);
    return 0;
}
