/*
 * Checks the agreement heuristic from its smallest step up to its result: normalizing a text,
 * picking its tokens, measuring matching characters, weighing two texts against each other,
 * deciding on a round and printing the report. The steps build on one another, so when several
 * tests fail, the earliest one in this order is the place to start. Expected doubles are compared
 * bit by bit, which means that even a reordered sum in the tested code can fail a row. The
 * character matching is tested twice, with chosen rows and with random texts against a slow
 * reference.
 */
#include "workers/consensus_detection.h"

#include <QtTest>

#include <bit>
#include <cstdint>
#include <functional>
#include <random>

using Tokens = QSet<QString>;
// Lets a test table carry a set of tokens as a column; comparing sets also leaves the order of the
// tokens open.
Q_DECLARE_METATYPE(Tokens)

namespace {

// The two summaries also tell which path gave a verdict: stated agreement within one round, or the
// same answers kept over two rounds.
const QString EXPLICIT_SUMMARY = QStringLiteral("The participating models reached the same substantive "
                                                "conclusion and explicitly agreed with one another.");
const QString CONVERGED_SUMMARY = QStringLiteral(
    "The participating models converged on the same substantive answer across consecutive completed rounds.");

// Doubles must agree to the last bit: thresholds and printed percents depend on it.
#define COMPARE_EXACTLY(actual, expected)                                                                    \
    QVERIFY2(                                                                                                \
        std::bit_cast<std::uint64_t>(double(actual)) == std::bit_cast<std::uint64_t>(double(expected)),      \
        qPrintable(                                                                                          \
            QStringLiteral("%1 != %2").arg(double(actual), 0, 'g', 17).arg(double(expected), 0, 'g', 17)))

QString repeated(const QString &piece, int times)
{
    return piece.repeated(times);
}

// The block search as defined, by brute force over every pair of start positions; a check on
// the indexed search.
qsizetype reference_matches(const QList<uint> &a, const QList<uint> &b)
{
    // Frequencies come from the second text alone, which is one reason why swapping the two texts
    // can change the result.
    QHash<uint, int> counts;
    for (const uint c : b)
        ++counts[c];
    // A popular character cannot start or continue a core block. The division is whole: at 200
    // characters the limit is 200 / 100 + 1 = 3, so four equal ones are popular; at 350 it is 4,
    // so it takes five. Below 200 nothing is popular.
    const auto popular = [&](uint c) { return b.size() >= 200 && counts.value(c) > b.size() / 100 + 1; };
    // Counts the matched characters between a[a1, a2) and b[b1, b2), ends excluded. It is a
    // std::function because the lambda calls itself for the parts beside the block it finds.
    std::function<qsizetype(qsizetype, qsizetype, qsizetype, qsizetype)> matches =
        [&](qsizetype a1, qsizetype a2, qsizetype b1, qsizetype b2) -> qsizetype {
        // With no core found, the block stays empty at the start of both ranges, and the growth
        // below begins there.
        qsizetype bi = a1, bj = b1, bk = 0;
        for (qsizetype i = a1; i < a2; ++i) {
            for (qsizetype j = b1; j < b2; ++j) {
                qsizetype k = 0;
                while (i + k < a2 && j + k < b2 && a[i + k] == b[j + k] && !popular(a[i + k]))
                    ++k;
                // Strictly greater keeps the first of equally long blocks: the earliest in a, then
                // the earliest in b. With >= the last one would win and the parts left and right
                // of it would differ.
                if (k > bk) {
                    bi = i;
                    bj = j;
                    bk = k;
                }
            }
        }
        // Growing the block does not ask whether a character is popular, so popular ones do count
        // next to a core.
        while (bi > a1 && bj > b1 && a[bi - 1] == b[bj - 1]) {
            --bi;
            --bj;
            ++bk;
        }
        // This also runs for an empty core: "aaa" against 200 times "a" has no core, yet grows
        // from the start to 3.
        while (bi + bk < a2 && bj + bk < b2 && a[bi + bk] == b[bj + bk])
            ++bk;
        if (bk == 0) return 0;
        qsizetype total = bk;
        // A side is searched when both texts have something left there. The block is not empty at
        // this point, so the ranges shrink and the recursion ends. For "abcd" and "bcde" the block
        // is "bcd", one text is used up on either side, and the total stays 3.
        if (a1 < bi && b1 < bj) total += matches(a1, bi, b1, bj);
        if (bi + bk < a2 && bj + bk < b2) total += matches(bi + bk, a2, bj + bk, b2);
        return total;
    };
    return matches(0, a.size(), 0, b.size());
}

// Pairs models and replies by position, so replies needs at least as many entries as models. A
// null reply leaves its model out of the round, while an empty or blank one that is not null is
// stored.
Round round_of(const QStringList &models, const QStringList &replies)
{
    Round round;
    for (qsizetype n = 0; n < models.size(); ++n) {
        if (!replies.at(n).isNull()) round.insert(models.at(n), replies.at(n));
    }
    return round;
}

} // namespace

class TestConsensus : public QObject
{
    Q_OBJECT

private slots:
    void normalize_data();
    void normalize();
    void important_tokens_data();
    void important_tokens();
    void sequence_ratio_data();
    void sequence_ratio();
    void sequence_ratio_matches_brute_force();
    void similarity_data();
    void similarity();
    void evaluation_data();
    void evaluation();
    void report_data();
    void report();
    void report_percent_data();
    void report_percent();
    void appended_report();
};

// The rows fix the rule: lower case first, then keep ASCII letters, digits and the symbols . % + -
// =, turn a run of anything else into one space, and drop spaces at the ends.
void TestConsensus::normalize_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("sentence") << "The answer is 42."
                              << "the answer is 42.";
    QTest::newRow("comma splits a number") << "It is 3,5 or 10%"
                                           << "it is 3 5 or 10%";
    QTest::newRow("the five symbols stay") << "0.5+0.5=1 -x"
                                           << "0.5+0.5=1 -x";
    QTest::newRow("runs of others become one space, ends dropped") << "  Hello,\t\n  WORLD!!  "
                                                                   << "hello world";
    QTest::newRow("nothing kept") << "!!! ?? \u00a0"
                                  << "";
    // The lower case of this letter is an i followed by a combining dot. The dot is not kept and
    // becomes a space, hence "i ncorrect".
    QTest::newRow("dotted capital I gives i and a separator") << "\u0130NCORRECT"
                                                              << "i ncorrect";
    QTest::newRow("expanding lower case before ASCII") << "\u0130\u0130 final"
                                                       << "i i final";
    QTest::newRow("Kelvin sign becomes k") << "\u212Aelvin"
                                           << "kelvin";
    QTest::newRow("other letters separate") << "na\u00efve \u00fcber"
                                            << "na ve ber";
    QTest::newRow("emoji is one separator") << "a\U0001F600b"
                                            << "a b";
    QTest::newRow("normalized text stays") << "i ncorrect 3 5 10%"
                                           << "i ncorrect 3 5 10%";
}

void TestConsensus::normalize()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(normalize_text(text), expected);
    // Normalizing twice must change nothing, so a caller may pass text that is normalized already.
    QCOMPARE(normalize_text(expected), expected);
}

// A token is a number or one of the words yes, no, true and false, standing free of letters and
// digits on both sides. Signs and punctuation do not bind: "-3" gives 3 and "4." gives 4. Being a
// set, the result holds a repeated token once.
void TestConsensus::important_tokens_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Tokens>("expected");
    QTest::newRow("number before a full stop") << "The answer is 42." << Tokens{"42"};
    QTest::newRow("comma and percent") << "It is 3,5 or 10%" << Tokens{"3", "5", "10"};
    // After 3.14 is taken, the second dot cannot join it, so 15 stands as a number of its own.
    QTest::newRow("decimal then the rest") << "3.14.15" << Tokens{"3.14", "15"};
    // 1.5 touches the x and is refused; the shorter 1 ends at the dot and passes, while the 5
    // alone touches the x again.
    QTest::newRow("decimal glued to a letter falls back to the whole part") << "1.5x" << Tokens{"1"};
    QTest::newRow("digits touching letters") << "12x or x2 or 2nd or 1e5" << Tokens{};
    QTest::newRow("arithmetic") << "0.5+0.5=1" << Tokens{"0.5", "1"};
    QTest::newRow("yes and no in any case, not inside words")
        << "Yes!!! NO? yes-no note" << Tokens{"yes", "no"};
    QTest::newRow("true and false, not as prefixes")
        << "TRUE, false; truely falsehood" << Tokens{"true", "false"};
    // The words below occur only inside longer words: any match would show in the set.
    QTest::newRow("yes and no as prefixes are no tokens") << "yesterday notes nothing" << Tokens{};
    QTest::newRow("yes and no as suffixes are no tokens") << "eyes casino piano" << Tokens{};
    QTest::newRow("true and false inside words are no tokens") << "truely untrue falsehood" << Tokens{};
    QTest::newRow("a token word beside a longer one counts once") << "note no yesterday" << Tokens{"no"};
    QTest::newRow("signs around numbers") << "-3 and 5- and 4." << Tokens{"3", "5", "4"};
    QTest::newRow("nothing") << "!!!" << Tokens{};
}

void TestConsensus::important_tokens()
{
    QFETCH(QString, text);
    QFETCH(Tokens, expected);
    // The leading :: is needed because the test slot has the same name and would hide the free
    // function.
    QCOMPARE(::important_tokens(text), expected);
}

// The column matches holds the number of matched characters M; the test turns it into the ratio 2M
// / (total length of both texts).
void TestConsensus::sequence_ratio_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("matches");
    const QString a199 = repeated("a", 199);
    QTest::newRow("shifted") << "abcd"
                             << "bcde" << 3;
    // Both single characters would do as a core. The a comes first in the first text, and the b
    // after it still matches the last one: 2. Starting with the b would leave nothing for the a
    // and give 1.
    QTest::newRow("core chosen by its place in the first text") << "ab"
                                                                << "bacb" << 2;
    // The second text is 200 long, so its 199 a are popular and the b is the core. It stands first
    // in one text and last in the other, so it cannot grow either way: 1.
    QTest::newRow("popular a, the b cannot grow") << "aab"
                                                  << "b" + a199 << 1;
    // The same two texts swapped: now the second has 3 characters, nothing is popular, and "aa"
    // matches.
    QTest::newRow("short second text has nothing popular") << "b" + a199 << "aab" << 2;
    QTest::newRow("no core and no growth") << "ba" << repeated("a", 200) << 0;
    QTest::newRow("199 characters: nothing popular") << "ba" << a199 << 1;
    QTest::newRow("empty core grows forward over popular characters") << "aaa" << repeated("a", 200) << 3;
    // The leading y keeps an empty core from growing forward from the start, so these rows show
    // the popularity limit alone.
    QTest::newRow("199 characters: four x are not popular") << "yxxxx"
                                                            << "xxxx" + repeated(".", 195) << 4;
    QTest::newRow("200 characters: four x are popular") << "yxxxx"
                                                        << "xxxx" + repeated(".", 196) << 0;
    QTest::newRow("350 characters: four x are not popular") << "yxxxx"
                                                            << "xxxx" + repeated(".", 346) << 4;
    QTest::newRow("350 characters: five x are popular") << "yxxxx"
                                                        << "xxxxx" + repeated(".", 345) << 0;
    // The second text has 4 + 195 = 199 code points but 203 UTF-16 units. Counted in units it
    // would pass 200 and the four emoji would be popular.
    QTest::newRow("length counts code points, not UTF-16 units")
        << "y😀😀😀😀" << repeated("😀", 4) + repeated(".", 195) << 4;
}

void TestConsensus::sequence_ratio()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(int, matches);
    const qsizetype length = first.toUcs4().size() + second.toUcs4().size();
    COMPARE_EXACTLY(::sequence_ratio(first, second), 2.0 * matches / double(length));
}

// Random texts over small alphabets, around the lengths where characters become popular, many
// of them edits of each other so that long blocks and ties occur.
void TestConsensus::sequence_ratio_matches_brute_force()
{
    // The fixed seed gives the same texts in each run, so a failure can be repeated. The engine's
    // numbers are set by the C++ standard; those of the library's distributions are not, and % is
    // used instead.
    std::mt19937 random(20240611);
    const QStringList alphabets = {"ab", "abc ", "abcdefgh 0123.", "x😀 "};
    const int lengths[] = {0, 1, 7, 60, 199, 200, 230, 320};
    for (int round = 0; round < 120; ++round) {
        const QList<uint> alphabet = alphabets.at(random() % alphabets.size()).toUcs4();
        const auto text = [&](int length) {
            QList<uint> points;
            for (int n = 0; n < length; ++n)
                points.append(alphabet.at(random() % alphabet.size()));
            return points;
        };
        const QList<uint> a = text(lengths[random() % std::size(lengths)]);
        QList<uint> b = text(lengths[random() % std::size(lengths)]);
        // About half of the rounds replace b with a copy of a that gets up to 11 single insertions
        // or removals.
        if (random() % 2 && !a.isEmpty()) {
            b = a;
            for (int edit = int(random() % 12); edit > 0 && !b.isEmpty(); --edit) {
                const qsizetype at = random() % b.size();
                if (random() % 2)
                    b.removeAt(at);
                else
                    b.insert(at, alphabet.at(random() % alphabet.size()));
            }
        }
        const QString first = QString::fromUcs4(reinterpret_cast<const char32_t *>(a.constData()), a.size());
        const QString second = QString::fromUcs4(reinterpret_cast<const char32_t *>(b.constData()), b.size());
        const qsizetype total = a.size() + b.size();
        // Two empty texts count as equal, which also keeps the division away from zero.
        const double expected = total ? 2.0 * double(reference_matches(a, b)) / double(total) : 1.0;
        COMPARE_EXACTLY(::sequence_ratio(first, second), expected);
    }
}

// The figures fit 0.3 × character ratio + 0.35 × shared words + 0.35 × shared tokens, where shared
// means common entries over all distinct ones and tokens count 0.5 if neither text has one. "abcd"
// and "bcde" give 0.3 × 0.75 + 0 + 0.175 = 0.4; "42" against "it" gives 0.2625 + 0.21 + 0 =
// 0.4725. A text with nothing kept gives 0 outright.
void TestConsensus::similarity_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<double>("expected");
    const QString paris = "Paris is the capital of France.";
    QTest::newRow("identical without a token") << paris << paris << 0.825;
    QTest::newRow("full stop missing") << "The answer is 42."
                                       << "The answer is 42" << 0.8509090909090908;
    QTest::newRow("no word in common, no tokens") << "abcd"
                                                  << "bcde" << 0.39999999999999997;
    QTest::newRow("agreement in other words") << "I agree, the answer is 42."
                                              << "Correct: 42." << 0.5166666666666666;
    // The weighted parts add up to just under 1 in binary doubles, so a comparison with 1.0 would
    // fail.
    QTest::newRow("identical with a token is not quite 1") << "The answer is 77"
                                                           << "The answer is 77" << 0.9999999999999999;
    QTest::newRow("tokens on one side only") << "The answer is 42"
                                             << "The answer is it" << 0.47250000000000003;
    QTest::newRow("nothing kept on the left") << "!!!"
                                              << "anything" << 0.0;
    QTest::newRow("empty on the right") << "anything"
                                        << "" << 0.0;
    // This row and the next swap the same texts: the ratio matches 1 character one way and 2 the
    // other, so the arguments are not interchangeable.
    QTest::newRow("left to right") << "aab"
                                   << "b" + repeated("a", 199) << 0.17795566502463053;
    QTest::newRow("right to left") << "b" + repeated("a", 199) << "aab" << 0.18091133004926108;
}

void TestConsensus::similarity()
{
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(double, expected);
    COMPARE_EXACTLY(::similarity(left, right), expected);
}

// The first row meets the conditions for stated agreement; the rows after it take away one at a
// time, such as the setting, the second model, the second round or a reply. Its confidence fits
// 0.93 + 0.03 × similarity: these two replies have 0.51666… in the similarity table, which gives
// 0.9455.
void TestConsensus::evaluation_data()
{
    QTest::addColumn<bool>("end_on_consensus");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<QStringList>("replies");  // by model; a null text leaves the model out
    QTest::addColumn<QStringList>("previous"); // empty: no previous round
    QTest::addColumn<QString>("summary");      // empty: no verdict
    QTest::addColumn<double>("confidence");

    const QStringList two = {"alpha", "beta"};
    const QString agree = "I agree, the answer is 42.";
    const QString correct = "Correct: 42.";
    const QStringList agreeing = {agree, correct};
    const QStringList none;
    const QString no_verdict;

    QTest::newRow("explicit agreement") << true << 2 << two << agreeing << none << EXPLICIT_SUMMARY << 0.9455;
    QTest::newRow("consensus checks switched off")
        << false << 2 << two << agreeing << none << no_verdict << 0.0;
    QTest::newRow("one model") << true << 2 << QStringList{"alpha"} << QStringList{agree} << none
                               << no_verdict << 0.0;
    QTest::newRow("first complete round") << true << 1 << two << agreeing << none << no_verdict << 0.0;
    QTest::newRow("a blank reply") << true << 2 << two << QStringList{agree, " \n "} << none << no_verdict
                                   << 0.0;
    QTest::newRow("a missing reply") << true << 2 << two << QStringList{agree, QString()} << none
                                     << no_verdict << 0.0;
    QTest::newRow("veto: not correct")
        << true << 2 << two << QStringList{agree, "Not correct: 42."} << none << no_verdict << 0.0;
    // The word alone vetoes, even where the reply denies it.
    QTest::newRow("veto: contradiction anywhere")
        << true << 2 << two << QStringList{agree, correct + " No contradiction."} << none << no_verdict
        << 0.0;
    QTest::newRow("veto inside a word")
        << true << 2 << two << QStringList{agree, "Incorrectly put: 42."} << none << no_verdict << 0.0;
    // In lower case a combining dot parts the i from the n, so "incorrect" is not found, but
    // "correct" is.
    QTest::newRow("dotted capital I hides the veto and agrees")
        << true << 2 << two << QStringList{agree, "İNCORRECT: 42."} << none << EXPLICIT_SUMMARY
        << 0.9476538461538462;
    QTest::newRow("indeed agrees") << true << 2 << two << QStringList{agree, "Indeed: 42."} << none
                                   << EXPLICIT_SUMMARY << 0.9456;
    QTest::newRow("capitals agree") << true << 2 << two << QStringList{agree, "I AGREE: 42."} << none
                                    << EXPLICIT_SUMMARY << 0.95125;
    // The phrase is looked for with its spaces as written; in normalized text the two spaces would
    // be one and this reply would agree.
    QTest::newRow("two spaces are not an agreement")
        << true << 2 << two << QStringList{agree, "I  agree: 42."} << none << no_verdict << 0.0;
    QTest::newRow("agreement without a shared token")
        << true << 2 << two << QStringList{"I agree with Paris.", "I agree with Paris."} << none << no_verdict
        << 0.0;

    const QStringList three = {"alpha", "beta", "gamma"};
    QTest::newRow("two of three agree, two share a number")
        << true << 2 << three
        << QStringList{"I agree: the total is 12 apples.", "The total is 12, as computed.",
                       "Indeed, some apples."}
        << none << EXPLICIT_SUMMARY << 0.923137633529671;
    const QStringList four = {"alpha", "beta", "gamma", "delta"};
    // All four share 12, so what fails here is the share of agreeing replies: 2 of 4 is too few,
    // while 2 of 3 passes above.
    QTest::newRow("two of four agree")
        << true << 2 << four << QStringList{"I agree: 12.", "Indeed 12.", "It is 12.", "Twelve it is: 12."}
        << none << no_verdict << 0.0;
    // The 12 stands in two replies. Three of four are needed, as the next row shows.
    QTest::newRow("four models need a token in three replies")
        << true << 2 << four << QStringList{"I agree: 12.", "Indeed 12.", "I concur: 7.", "Correct, 9."}
        << none << no_verdict << 0.0;
    QTest::newRow("four models with a token in three replies")
        << true << 2 << four << QStringList{"I agree: 12.", "Indeed 12.", "I concur: 12.", "Correct, 9."}
        << none << EXPLICIT_SUMMARY << 0.9414344720496894;

    // These replies state no agreement, so a verdict on them can come just from comparing the
    // rounds.
    const QStringList same = {"The answer is 77", "The answer is 77"};
    QTest::newRow("convergence across rounds")
        << true << 2 << two << same << same << CONVERGED_SUMMARY << 0.96;
    QTest::newRow("convergence needs a previous round")
        << true << 2 << two << same << none << no_verdict << 0.0;
    QTest::newRow("convergence needs stable replies")
        << true << 2 << two << same << QStringList{"Paris, 1889.", "Paris, 1889."} << no_verdict << 0.0;
    // Two null replies make a previous round that exists but holds nothing, unlike the empty list,
    // which means that there was none.
    QTest::newRow("empty previous round")
        << true << 2 << two << same << QStringList{QString(), QString()} << no_verdict << 0.0;
}

void TestConsensus::evaluation()
{
    QFETCH(bool, end_on_consensus);
    QFETCH(int, rounds);
    QFETCH(QStringList, models);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, previous);
    QFETCH(QString, summary);
    QFETCH(double, confidence);

    std::optional<Round> previous_round;
    if (!previous.isEmpty()) previous_round = round_of(models, previous);
    const auto verdict =
        evaluate_consensus(end_on_consensus, rounds, models, round_of(models, replies), previous_round);
    QCOMPARE(verdict.has_value(), !summary.isEmpty());
    // A row without a summary expects no verdict, so there are no fields left to compare.
    if (!verdict) return;
    QCOMPARE(verdict->status, QStringLiteral("consensus"));
    QCOMPARE(verdict->summary, summary);
    QCOMPARE(verdict->disagreement, QString());
    COMPARE_EXACTLY(verdict->confidence, confidence);
}

// The status "consensus" selects the first heading; "stalled" and "continue" share the other. The
// conclusion and the disagreement are printed with their headings just when they have text.
void TestConsensus::report_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<double>("confidence");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("disagreement");
    QTest::addColumn<QString>("expected");
    QTest::newRow("consensus") << "consensus" << 0.9455 << EXPLICIT_SUMMARY << ""
                               << "General Consensus Report\n\nStatus: Consensus reached\n"
                                  "Participants: alpha, beta\nConfidence: 95%\nSubstantive responses: 12\n\n"
                                  "Conclusion:\n" +
                                      EXPLICIT_SUMMARY;
    QTest::newRow("stalled with both blocks")
        << "stalled" << 0.4 << "Both sides repeat."
        << "The year."
        << "Unresolved Discussion Report\n\nStatus: No consensus reached\nParticipants: alpha, beta\n"
           "Confidence: 40%\nSubstantive responses: 12\n\nConclusion:\nBoth sides repeat.\n\n"
           "Remaining disagreement:\nThe year.";
    QTest::newRow("no blocks") << "continue" << 0.0 << ""
                               << ""
                               << "Unresolved Discussion Report\n\nStatus: No consensus reached\n"
                                  "Participants: alpha, beta\nConfidence: 0%\nSubstantive responses: 12";
}

void TestConsensus::report()
{
    QFETCH(QString, status);
    QFETCH(double, confidence);
    QFETCH(QString, summary);
    QFETCH(QString, disagreement);
    QFETCH(QString, expected);
    const ConsensusEvaluation evaluation{status, confidence, summary, disagreement};
    QCOMPARE(consensus_report_text(evaluation, {"alpha", "beta"}, 12), expected);
}

void TestConsensus::report_percent_data()
{
    QTest::addColumn<double>("confidence");
    QTest::addColumn<QString>("line");
    QTest::newRow("half rounds down to even") << 0.885 << "Confidence: 88%";
    QTest::newRow("half rounds up to even") << 0.875 << "Confidence: 88%";
    QTest::newRow("above half") << 0.9455 << "Confidence: 95%";
    QTest::newRow("half of one percent") << 0.005 << "Confidence: 0%";
    QTest::newRow("one and a half percent") << 0.015 << "Confidence: 2%";
    QTest::newRow("whole") << 1.0 << "Confidence: 100%";
    QTest::newRow("no negative zero") << -0.004 << "Confidence: 0%";
}

void TestConsensus::report_percent()
{
    QFETCH(double, confidence);
    QFETCH(QString, line);
    const QString text =
        consensus_report_text(ConsensusEvaluation{"consensus", confidence, {}, {}}, {"a"}, 0);
    QCOMPARE(text.split('\n').value(4), line);
}

void TestConsensus::appended_report()
{
    Session session;
    session.messages.append(Message("user", "Topic"));
    // A time far in the past makes it visible that appending the report renews it.
    session.modified = "2000-01-01T00:00:00+00:00";
    const ConsensusEvaluation verdict{"stalled", 0.5, "Sum.", "Left."};
    append_consensus_report(session, verdict, {"alpha", "beta"}, 7);
    QCOMPARE(session.completion_reason, QStringLiteral("stalled"));
    QCOMPARE(session.messages.size(), 2);
    const Message &report = session.messages.last();
    QCOMPARE(report.role, QStringLiteral("report"));
    QCOMPARE(report.model, std::optional<QString>("Tavrin"));
    QCOMPARE(report.content, consensus_report_text(verdict, {"alpha", "beta"}, 7));
    QVERIFY(session.modified != QStringLiteral("2000-01-01T00:00:00+00:00"));
}

QTEST_GUILESS_MAIN(TestConsensus)
#include "test_consensus.moc"
