/*
 * Turns a judge model's raw answer into a JudgedRound, decides when the judge has failed too
 * often, and words the results for the user. An answer passes through read_judge_answer, then
 * with_names, and through checked_twice when the judge was asked twice; the outcome goes to
 * JudgePolicy::record and judged_round_text. Later steps branch on whether the round holds a
 * verdict. Only JudgePolicy keeps state between calls; the free functions work on their arguments.
 */
#include "workers/judge.h"

#include "core/session/judge_brief.h"

#include <algorithm>

namespace {

QString round_start(const QString &judge, int round)
{
    return QStringLiteral("Judge %1, round %2: ").arg(judge).arg(round);
}

} // namespace

bool judges_round(bool end_on_consensus, qsizetype models, int completed_rounds)
{
    return end_on_consensus && models >= 2 && completed_rounds >= 2;
}

JudgedRound read_judge_answer(const QString &judge, int round, const QString &answer, bool cut_off)
{
    JudgedRound judged{judge, round, std::nullopt, QString(), std::nullopt};
    // Tested before the text is read, because a cut answer can still contain a complete object
    // that read_verdict would accept.
    if (cut_off) {
        judged.failure = QStringLiteral("its answer ran past %1 tokens").arg(VERDICT_TOKENS);
        return judged;
    }
    if (answer.trimmed().isEmpty()) {
        judged.failure = QStringLiteral("it answered nothing");
        return judged;
    }
    judged.verdict = read_verdict(answer);
    if (!judged.verdict) judged.failure = QStringLiteral("its answer held no usable verdict");
    return judged;
}

JudgedRound with_names(JudgedRound round, const QStringList &order)
{
    if (round.verdict) {
        round.verdict->summary = ::with_names(round.verdict->summary, order);
        round.verdict->disagreement = ::with_names(round.verdict->disagreement, order);
    }
    return round;
}

JudgedRound checked_twice(const JudgedRound &first, const JudgedRound &second)
{
    // Without both answers there is nothing to compare: the one that failed tells why.
    if (!first.verdict) return first;
    if (!second.verdict) return second;
    JudgedRound checked = first;
    // One answer's figures stand for both requests; they are not added up.
    if (second.figures && !first.figures) checked.figures = second.figures;
    // Confidences of 0.9 and 0.6 give 0.6.
    checked.verdict->confidence = std::min(first.verdict->confidence, second.verdict->confidence);
    if (first.verdict->status != second.verdict->status) {
        checked.flipped = true;
        // The verdict stays present, so JudgePolicy::record takes a flipped round as answered and
        // resets its count of failures.
        checked.verdict->status = QStringLiteral("continue");
    }
    return checked;
}

JudgedRound judge_request_failed(const QString &judge, int round, const QString &error)
{
    return {judge, round, std::nullopt, QStringLiteral("it could not be asked: %1").arg(error), std::nullopt};
}

bool JudgePolicy::record(const JudgedRound &round)
{
    if (!active()) return false;
    if (round.verdict) {
        _failures_in_a_row = 0;
        return false;
    }
    // Two failures, a verdict and two more failures do not reach 3, as the verdict resets the
    // count. The third failure in a row returns true; from then on active() is false and record
    // leaves at its first line, so the fallback is announced once a run.
    if (++_failures_in_a_row < FAILURES_BEFORE_FALLBACK) return false;
    _fell_back = true;
    return true;
}

QString judged_round_text(const JudgedRound &round)
{
    const QString start = round_start(round.judge, round.round);
    // Tested before the verdict, since a flipped round has one too and would otherwise read as a
    // plain "continue".
    if (round.flipped)
        return start +
               QStringLiteral("the order of the answers changed its verdict · the conversation goes on");
    if (!round.verdict)
        return start + QStringLiteral("no verdict, %1 · the conversation goes on").arg(round.failure);
    const ConsensusEvaluation &v = *round.verdict;
    QString text =
        start + QStringLiteral("%1 (confidence %2)").arg(v.status, QString::number(v.confidence, 'f', 2));
    // What still divides them says most about a round that goes on; the summary about one that ends.
    const bool goes_on = v.status == QLatin1String("continue");
    // Either choice falls back to the other text when its own is empty; with both empty the line
    // ends after the confidence.
    const QString detail = goes_on ? (v.disagreement.isEmpty() ? v.summary : v.disagreement)
                                   : (v.summary.isEmpty() ? v.disagreement : v.summary);
    if (!detail.isEmpty()) text += QStringLiteral(" · ") + detail;
    return text;
}

QString fallback_text(const QString &judge)
{
    return QStringLiteral("Judge %1 gave no verdict %2 rounds in a row: the heuristic judges the rest of "
                          "this run")
        .arg(judge)
        .arg(JudgePolicy::FAILURES_BEFORE_FALLBACK);
}

QString judging_status(const QString &judge, int round)
{
    return QStringLiteral("Judging round %1 with %2…").arg(round).arg(judge);
}

QString conclusion_status(const QString &judge)
{
    return QStringLiteral("Writing the conclusion with %1…").arg(judge);
}

ConsensusEvaluation report_evaluation(const ConsensusEvaluation &verdict, const QString &judge)
{
    if (verdict.status != QLatin1String("stalled")) return verdict;
    ConsensusEvaluation stalled = verdict;
    const QString finding =
        QStringLiteral("The judge %1 found the conversation going in circles: the participants repeat "
                       "themselves without getting closer.")
            .arg(judge);
    // The finding comes first and the judge's own summary on a new line; an empty summary adds no
    // line break.
    stalled.summary = verdict.summary.isEmpty() ? finding : finding + QLatin1Char('\n') + verdict.summary;
    return stalled;
}

QString with_conclusion(const QString &outcome, const QString &judge)
{
    if (outcome.isEmpty()) return QStringLiteral("Conclusion by %1").arg(judge);
    return QStringLiteral("%1 · conclusion by %2").arg(outcome, judge);
}

QString concluded_status(const QString &status)
{
    // Whatever is not "stalled" reads as consensus, so this suits only a status that ended the
    // run.
    return status == QLatin1String("stalled") ? QStringLiteral("Conversation concluded: discussion stalled")
                                              : QStringLiteral("Conversation concluded by consensus");
}
