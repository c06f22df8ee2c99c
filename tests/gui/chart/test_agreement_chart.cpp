#include "gui/chart/agreement_chart.h"
#include "gui/window/conversation_pane.h"
#include "gui/window/main_window.h"
#include "support/fake_ollama.h"
#include "support/run_wait.h"
#include "support/temp_home.h"

#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

// The agreement chart alone, and as the window feeds it from runs and loaded sessions.

using Figures = QList<RoundFigures>;
using Points = QList<QPointF>;
Q_DECLARE_METATYPE(Figures)

namespace {

RoundFigures round_of(int round, double pair, std::optional<double> stability, bool vetoed = false)
{
    RoundFigures f;
    f.round = round;
    f.pair_similarity = pair;
    f.stability = stability;
    f.vetoed = vetoed;
    return f;
}

// Three models: in rounds 1 and 2 two hedge and one disagrees, from round 3 on all agree on 42.
FakeChatReply debating_reply(const FakeChatRequest &request)
{
    if (request.sequence < 6) {
        const bool objects = request.sequence % 3 == 2;
        return FakeChatReply::stream(
            {objects ? QStringLiteral("I disagree: 40.") : QStringLiteral("Maybe 41 or so.")});
    }
    return FakeChatReply::stream({QStringLiteral("I agree, the answer is 42.")});
}

Session debated_session(int rounds)
{
    Session session;
    session.topic = QStringLiteral("What is six times seven?");
    session.selected_models = {QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")};
    session.messages.append(Message(QStringLiteral("user"), session.topic));
    int sequence = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const QString &model : session.selected_models) {
            FakeChatRequest request;
            request.sequence = sequence++;
            session.messages.append(
                Message(QStringLiteral("assistant"), debating_reply(request).lines.first().text, model));
        }
    }
    return session;
}

} // namespace

class TestAgreementChart : public QObject
{
    Q_OBJECT

private slots:
    void series_hold_the_figures_data();
    void series_hold_the_figures();
    void drawing_shows_each_series();
    void equal_series_both_show();
    void loaded_figures_keep_rounds_that_arrived_meanwhile();
    void hidden_and_shown();
    void default_height_leaves_the_drawing_room_data();
    void default_height_leaves_the_drawing_room();
    void window_draws_runs_and_loaded_sessions();
};

void TestAgreementChart::series_hold_the_figures_data()
{
    QTest::addColumn<Figures>("rounds");
    QTest::addColumn<Points>("similarity");
    QTest::addColumn<Points>("stability");
    QTest::addColumn<QList<int>>("vetoes");
    QTest::addColumn<QString>("described");

    QTest::newRow("empty") << Figures{} << Points{} << Points{} << QList<int>{} << "No complete round yet";
    QTest::newRow("first round has no stability")
        << Figures{round_of(1, 0.4, std::nullopt), round_of(2, 0.6, 0.7, true)} << Points{{1, 0.4}, {2, 0.6}}
        << Points{{2, 0.7}} << QList<int>{2}
        << "2 complete rounds; last round: pair similarity 0.60, stability 0.70";
    QTest::newRow("one round") << Figures{round_of(1, 0.42, std::nullopt)} << Points{{1, 0.42}} << Points{}
                               << QList<int>{}
                               << "1 complete round; last round: pair similarity 0.42, stability none";
    // A round counted again (a run that goes on after a stop) replaces what was drawn from it on.
    QTest::newRow("a round again replaces the later ones")
        << Figures{round_of(1, 0.4, std::nullopt, true), round_of(2, 0.6, 0.7), round_of(3, 0.5, 0.5),
                   round_of(2, 0.9, 0.8)}
        << Points{{1, 0.4}, {2, 0.9}} << Points{{2, 0.8}} << QList<int>{1}
        << "2 complete rounds; last round: pair similarity 0.90, stability 0.80";
    QTest::newRow("continued session starts later")
        << Figures{round_of(4, 0.3, 0.2), round_of(5, 0.7, 0.65)} << Points{{4, 0.3}, {5, 0.7}}
        << Points{{4, 0.2}, {5, 0.65}} << QList<int>{}
        << "2 complete rounds; last round: pair similarity 0.70, stability 0.65";
}

void TestAgreementChart::series_hold_the_figures()
{
    QFETCH(Figures, rounds);
    QFETCH(Points, similarity);
    QFETCH(Points, stability);
    QFETCH(QList<int>, vetoes);
    QFETCH(QString, described);
    AgreementChart chart;
    for (const RoundFigures &f : rounds)
        chart.add_round(f);
    QCOMPARE(chart.similarity_series(), similarity);
    QCOMPARE(chart.stability_series(), stability);
    QCOMPARE(chart.veto_rounds(), vetoes);
    QCOMPARE(chart.verdict_round(), std::nullopt);
    // A screen reader gets the figures as words.
    QCOMPARE(chart.plot()->accessibleDescription(), described);
    if (!similarity.isEmpty()) {
        const int last = int(similarity.last().x());
        chart.mark_verdict(last);
        QCOMPARE(chart.verdict_round(), std::optional<int>(last));
        QCOMPARE(chart.plot()->accessibleDescription(),
                 described + QStringLiteral("; verdict at round %1").arg(last));
        chart.mark_verdict(std::nullopt);
        QCOMPARE(chart.verdict_round(), std::nullopt);
    }
}

// Each series' colour lies where its points are, and the verdict's mark on its round.
void TestAgreementChart::drawing_shows_each_series()
{
    const QColor similarity(0xff, 0x00, 0x00), stability(0x00, 0x00, 0xff), verdict(0x00, 0xc0, 0x00);
    AgreementChart chart;
    AgreementPlot *plot = chart.plot();
    plot->setProperty("similarity_color", similarity);
    plot->setProperty("stability_color", stability);
    plot->setProperty("verdict_color", verdict);
    const Figures rounds = {round_of(1, 0.2, std::nullopt), round_of(2, 0.5, 0.9), round_of(3, 0.8, 0.1),
                            round_of(4, 0.35, 0.65)};
    for (const RoundFigures &f : rounds)
        chart.add_round(f);
    chart.resize(600, 220);
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    const auto colour_at = [&](const QImage &image, QPointF point) {
        return QColor(image.pixel(point.toPoint()));
    };

    QImage image = plot->grab().toImage();
    QCOMPARE(image.size(), plot->size());
    for (int n = 0; n < rounds.size(); ++n) {
        QCOMPARE(colour_at(image, plot->point_of(n, rounds[n].pair_similarity)), similarity);
        if (rounds[n].stability)
            QCOMPARE(colour_at(image, plot->point_of(n, *rounds[n].stability)), stability);
    }
    // Where no point lies, neither colour is drawn.
    const QColor empty = colour_at(image, plot->point_of(0, 0.9));
    QVERIFY(empty != similarity && empty != stability);

    chart.mark_verdict(3);
    image = plot->grab().toImage();
    QCOMPARE(colour_at(image, plot->point_of(2, 0.8)), verdict);
}

// Stability on top of pair similarity, as in most runs: both lines and both kinds of marks show.
void TestAgreementChart::equal_series_both_show()
{
    const QColor similarity(0xff, 0x00, 0x00), stability(0x00, 0x00, 0xff);
    AgreementChart chart;
    AgreementPlot *plot = chart.plot();
    plot->setProperty("similarity_color", similarity);
    plot->setProperty("stability_color", stability);
    const Figures rounds = {round_of(1, 0.3, std::nullopt), round_of(2, 0.5, 0.5), round_of(3, 0.7, 0.7),
                            round_of(4, 0.7, 0.7)};
    for (const RoundFigures &f : rounds)
        chart.add_round(f);
    chart.resize(600, 220);
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    const QImage image = plot->grab().toImage();
    const auto near = [](QColor a, const QColor &b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <
               90;
    };
    // Along the shared line from round 2 to round 4, away from the marks.
    int similar = 0, stable = 0;
    const QPointF from = plot->point_of(2, 0.7) + QPointF(8, 0), to = plot->point_of(3, 0.7) - QPointF(8, 0);
    for (int x = int(from.x()); x <= int(to.x()); ++x) {
        for (int dy = -1; dy <= 1; ++dy) {
            const QColor c(image.pixel(x, int(std::lround(from.y())) + dy));
            similar += near(c, similarity);
            stable += near(c, stability);
        }
    }
    QVERIFY2(similar >= 10 && stable >= 10, qPrintable(QStringLiteral("%1 %2").arg(similar).arg(stable)));
    // Each stability point is framed; the dot of pair similarity under it still shows beside the core.
    for (int n = 1; n < rounds.size(); ++n) {
        const QPointF at = plot->point_of(n, *rounds[n].stability);
        const auto frame_at = [&](double dx) {
            return near(QColor(image.pixel((at + QPointF(dx, 0)).toPoint())), stability);
        };
        QVERIFY(frame_at(4.5) || frame_at(5) || frame_at(5.5));
        int dot = 0;
        for (int dx = -4; dx <= 4; ++dx)
            for (int dy = -4; dy <= 4; ++dy)
                dot += near(QColor(image.pixel((at + QPointF(dx, dy)).toPoint())), similarity);
        QVERIFY2(dot >= 3, qPrintable(QString::number(dot)));
    }
}

void TestAgreementChart::loaded_figures_keep_rounds_that_arrived_meanwhile()
{
    const Session session = debated_session(3);
    const Figures expected = transcript_figures(session);
    QCOMPARE(expected.size(), 3);

    AgreementChart chart;
    chart.add_round(round_of(9, 0.1, 0.1)); // from an earlier session: dropped
    QSignalSpy shown(&chart, &AgreementChart::session_shown);
    chart.show_session(session);
    // A live round the recomputation holds too gives way to it; a later one follows it.
    chart.add_round(round_of(3, 0.05, 0.05));
    const RoundFigures live = round_of(4, 0.95, 0.99);
    chart.add_round(live);
    QVERIFY(shown.wait(10000));
    QCOMPARE(chart.figures(), expected + Figures{live});

    // A clear makes a recomputation still under way stale.
    chart.show_session(session);
    chart.clear();
    QTest::qWait(200);
    QVERIFY(chart.figures().isEmpty());
    QCOMPARE(shown.count(), 1);
}

void TestAgreementChart::hidden_and_shown()
{
    AgreementChart chart;
    chart.show();
    QVERIFY(chart.chart_visible());
    QCOMPARE(chart.accessibleName(), QStringLiteral("Agreement per round"));
    QCOMPARE(chart.plot()->accessibleName(), QStringLiteral("Agreement per round"));
    auto *toggle = chart.findChild<QToolButton *>();
    QVERIFY(toggle);
    toggle->click();
    QVERIFY(!chart.chart_visible());
    QCOMPARE(toggle->text(), QStringLiteral("Show"));
    toggle->click();
    QVERIFY(chart.chart_visible());

    RoundFigures f = round_of(3, 0.6149, 0.58, true);
    f.agreement_ratio = 2.0 / 3.0;
    f.shared_tokens = 2;
    f.verdict = true;
    QCOMPARE(AgreementChart::describe(f),
             QStringLiteral("Round 3\nPair similarity: 0.61\nStability: 0.58\nAgreeing replies: 67%\n"
                            "Shared important tokens: 2\nA reply disagrees: no consensus possible\n"
                            "Consensus reached on this round"));
}

// At its default height the chart is mostly drawing: the legend shares the title line and takes
// a second one only when the width runs out, and it is cut nowhere.
void TestAgreementChart::default_height_leaves_the_drawing_room_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("judged");
    QTest::addColumn<int>("legend_lines");
    QTest::newRow("beside the sessions of a 1024 wide window") << 728 << false << 1;
    QTest::newRow("with the judge's confidence, wider") << 1000 << true << 1;
    QTest::newRow("with the judge's confidence, 1024 wide") << 728 << true << 2;
    QTest::newRow("narrow") << 560 << false << 2;
    QTest::newRow("as narrow as the chart goes") << 0 << true << 6;
}

void TestAgreementChart::default_height_leaves_the_drawing_room()
{
    QFETCH(int, width);
    QFETCH(bool, judged);
    QFETCH(int, legend_lines);
    AgreementChart chart;
    chart.add_round(round_of(1, 0.4, std::nullopt));
    chart.add_round(round_of(2, 0.6, 0.7));
    if (judged) chart.add_judge_confidence(2, 0.8);
    chart.resize(width, ConversationPane::DEFAULT_CHART_HEIGHT);
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    AgreementPlot *plot = chart.plot();
    auto *legend = chart.findChild<QWidget *>(QStringLiteral("Legend"));
    QVERIFY(legend);
    const int line = plot->legend_height(100000);
    QCOMPARE(plot->legend_height(legend->width()), legend_lines * line);

    const QRect legend_at(legend->mapTo(&chart, QPoint(0, 0)), legend->size());
    QVERIFY(chart.rect().contains(legend_at));
    QVERIFY(legend->height() >= plot->legend_height(legend->width()));
    QVERIFY(legend_at.bottom() < plot->mapTo(&chart, QPoint(0, 0)).y());
    // From 0 to 1 the values span most of the drawing: 0.05 apart is a few pixels apart.
    const double span = plot->point_of(0, 0).y() - plot->point_of(0, 1).y();
    QVERIFY2(span >= 36, qPrintable(QString::number(span)));
    QVERIFY2(span >= 0.5 * plot->height(), qPrintable(QString::number(span)));
}

// A three-model run grows the chart round by round with exactly the worker's figures; the
// verdict's round is marked; a loaded session shows its chart; New empties it.
void TestAgreementChart::window_draws_runs_and_loaded_sessions()
{
    TempHome home;
    FakeOllama server;
    const Session loaded = debated_session(2);
    server.set_models(loaded.selected_models);
    // The first reply waits a little, so the test is listening before the first round ends.
    server.set_chat_handler([](const FakeChatRequest &request) {
        FakeChatReply reply = debating_reply(request);
        return request.sequence == 0 ? reply.with_delay(200) : reply;
    });
    MainWindow window(std::make_shared<OllamaClient>(server.base_url()));
    QTRY_COMPARE(window.selected_models(), loaded.selected_models);

    window.topic_edit->setPlainText(loaded.topic);
    window.end_consensus_box->setChecked(true);
    window.start_btn->click();
    QList<qsizetype> drawn;
    connect(window.run(), &Run::round_measured, this,
            [&] { drawn << window.agreement_chart->figures().size(); });
    WAIT_FOR_RUN_END_OF(window, 20000);

    const Session after = window.current_session->snapshot();
    Figures expected = transcript_figures(after);
    QCOMPARE(expected.size(), 3); // rounds 1 and 2 vetoed, 3 agrees and concludes
    QCOMPARE(drawn, (QList<qsizetype>{1, 2, 3}));
    QCOMPARE(window.agreement_chart->figures(), expected);
    QCOMPARE(window.agreement_chart->verdict_round(), std::optional<int>(3));
    QCOMPARE(window.agreement_chart->veto_rounds(), (QList<int>{1, 2}));

    window.new_session();
    QVERIFY(window.agreement_chart->figures().isEmpty());

    QSignalSpy shown(window.agreement_chart, &AgreementChart::session_shown);
    window.load_session(loaded);
    QVERIFY(shown.wait(10000));
    QCOMPARE(window.agreement_chart->figures(), transcript_figures(loaded));
    QCOMPARE(window.agreement_chart->figures().size(), 2);

    // A session whose speakers are not its stored selection (continued with other models, or
    // imported) shows the rounds as they were spoken.
    Session continued = loaded;
    continued.selected_models = {QStringLiteral("delta")};
    window.load_session(continued);
    QVERIFY(shown.wait(10000));
    QCOMPARE(window.agreement_chart->figures().size(), 2);
    QCOMPARE(window.agreement_chart->figures(), transcript_figures(loaded));
    QVERIFY(window.agreement_chart->plot()->accessibleDescription().startsWith(
        QStringLiteral("2 complete rounds; last round: pair similarity ")));

    // Clear View empties the chart with the view; the next load draws it again.
    window.clear_view();
    QVERIFY(window.agreement_chart->figures().isEmpty());
    QCOMPARE(window.agreement_chart->plot()->accessibleDescription(),
             QStringLiteral("No complete round yet"));
    window.load_session(continued);
    QVERIFY(shown.wait(10000));
    QCOMPARE(window.agreement_chart->figures().size(), 2);
}

QTEST_MAIN(TestAgreementChart)
#include "test_agreement_chart.moc"
