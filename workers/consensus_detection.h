#pragma once

#include "core/session/consensus.h"
#include "core/session/models.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

// One round: model name -> that model's reply.
using Round = QHash<QString, QString>;

inline constexpr int MINIMUM_ROUNDS = 2;
inline constexpr double CONSENSUS_CONFIDENCE = 0.85;

QString normalize_text(const QString &text);
QSet<QString> important_tokens(const QString &text);
// Sequence ratio of two normalized texts (first, second), with the popular-character rule.
// Other texts work too, counted by code point; two empty texts give 1.0.
double sequence_ratio(const QString &first, const QString &second);
double similarity(const QString &left, const QString &right);

// What the heuristic measures in one round, every figure whatever the verdict would be.
struct RoundMeasures
{
    // Mean similarity over pairs of the non-blank replies, the earlier model's reply on the left.
    double pair_similarity = 0.0;
    // Mean similarity of each reply to the same model's reply of the previous round; 0 without one.
    double stability = 0.0;
    // Share of the non-blank replies holding an agreement marker.
    double agreement_ratio = 0.0;
    // Some reply holds a disagreement marker.
    bool vetoed = false;
    // Important tokens found in as many replies as a verdict needs to share one.
    int shared_tokens = 0;
};

RoundMeasures measure_round(const QStringList &models, const Round &current_round,
                            const std::optional<Round> &previous_round);

// No value when there is no verdict.
std::optional<ConsensusEvaluation> evaluate_consensus(bool end_on_consensus, int completed_rounds,
                                                      const QStringList &models, const Round &current_round,
                                                      const std::optional<Round> &previous_round);

// The report's text for a verdict.
QString consensus_report_text(const ConsensusEvaluation &evaluation, const QStringList &models,
                              qint64 assistant_turns);

// Appends the report message ("report", model "Tavrin"), sets completion_reason, touches.
void append_consensus_report(Session &session, const ConsensusEvaluation &evaluation,
                             const QStringList &models, qint64 assistant_turns);
