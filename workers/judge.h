#pragma once

#include "core/server/ollama_client.h"
#include "core/session/consensus.h"

#include <QMetaType>
#include <QString>
#include <optional>

// A model as the judge: which rounds it is asked about, what its answer means for the run, and
// when the run stops trusting it. The worker asks; these decide.

// One judged round, as the view and the chart show it.
struct JudgedRound
{
    QString judge;
    int round = 0; // numbered like the chart's rounds
    // The judge's verdict; none when it gave nothing usable.
    std::optional<ConsensusEvaluation> verdict;
    // Why there is no verdict, in plain words.
    QString failure;
    // The last line's figures of the judge's answer, when it came.
    std::optional<TurnFigures> figures;
    // Asked twice, the two answers disagreed: the round goes on.
    bool flipped = false;

    bool operator==(const JudgedRound &) const = default;
};
Q_DECLARE_METATYPE(JudgedRound)

// A verdict is a short object: its answer is cut at this many tokens, and a judge that writes on
// past it (a small model looping under the schema) gives no verdict for the round.
constexpr qint64 VERDICT_TOKENS = 512;
// The most time a verdict may take once it has begun (its load and prompt have their own bound).
constexpr int VERDICT_SECONDS = 300;

// The judge is asked where the heuristic would decide: End on Consensus on, two models or more,
// from the second complete round of the run on.
bool judges_round(bool end_on_consensus, qsizetype models, int completed_rounds);

// What an answer says: the first complete object in it that holds a valid "status". cut_off: the
// server ended the answer at its length bound, so it is no verdict, whatever it holds.
JudgedRound read_judge_answer(const QString &judge, int round, const QString &answer, bool cut_off = false);
// The verdict's texts with each participant's label followed by its model, as the user reads them.
JudgedRound with_names(JudgedRound round, const QStringList &order);
// A round asked twice, the answers' order reversed the second time: a verdict only when both
// answers give the same status, with the lower confidence; flipped when they differ.
JudgedRound checked_twice(const JudgedRound &first, const JudgedRound &second);
// A request that failed (unreachable, an error line, a dropped connection).
JudgedRound judge_request_failed(const QString &judge, int round, const QString &error);

// Counts the rounds without a verdict: after three in a row the heuristic judges the rest of the run.
class JudgePolicy
{
public:
    static constexpr int FAILURES_BEFORE_FALLBACK = 3;

    explicit JudgePolicy(QString judge = QString()) : _judge(std::move(judge)) {}

    const QString &judge() const { return _judge; }
    // A model judges the rounds now (one was chosen and has not been given up).
    bool active() const { return !_judge.isEmpty() && !_fell_back; }
    bool fell_back() const { return _fell_back; }
    // Counts a judged round; true when this round makes the run fall back to the heuristic.
    bool record(const JudgedRound &round);

private:
    QString _judge;
    int _failures_in_a_row = 0;
    bool _fell_back = false;
};

// The grey line of a judged round, without the answer's figures.
QString judged_round_text(const JudgedRound &round);
// Said once, when the run falls back.
QString fallback_text(const QString &judge);
// The status line while the judge works.
QString judging_status(const QString &judge, int round);

// The status line while the judge writes the conclusion.
QString conclusion_status(const QString &judge);

// The verdict the report is built from: a consensus as the judge gave it; a stall saying that
// the judge found the conversation going in circles, with its summary.
ConsensusEvaluation report_evaluation(const ConsensusEvaluation &verdict, const QString &judge);
// The status after a verdict ends the run.
QString concluded_status(const QString &status);
// The status once the conclusion is stored: the run's outcome, with the conclusion noted.
QString with_conclusion(const QString &outcome, const QString &judge);
