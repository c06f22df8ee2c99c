#pragma once

#include "core/server/ollama_client.h"
#include "core/session/models.h"

#include <QSet>
#include <QString>
#include <optional>

inline const QSet<QString> VALID_STATUSES = {QStringLiteral("continue"), QStringLiteral("consensus"),
                                             QStringLiteral("stalled")};

struct ConsensusEvaluation
{
    QString status = QStringLiteral("continue");
    double confidence = 0.0;
    QString summary;
    QString disagreement;

    bool is_terminal() const
    {
        return status == QLatin1String("stalled") || status == QLatin1String("consensus");
    }
    bool operator==(const ConsensusEvaluation &) const = default;
};

// White space collapsed, cut to at most limit code points (with "…" when cut).
QString _compact(const QString &text, qsizetype limit = 900);

// The hidden moderator's request: ("system", instructions), ("user", topic and transcript).
ChatMessages build_consensus_messages(const Session &session);
// The user message of a request about the whole discussion: topic, mode, participants, transcript.
QString discussion_brief(const Session &session, const QString &transcript);

// The JSON schema of a verdict, sent as a request's "format" so that a server constrains the
// moderator's answer to it: status one of VALID_STATUSES, confidence 0 to 1, summary and disagreement.
Json verdict_format();

// Reads the moderator's answer; never fails (defaults for whatever is unusable).
ConsensusEvaluation parse_consensus_evaluation(const QString &text);

// Reads a judge's answer: the first complete JSON object in it that holds a valid "status", after
// the <think>…</think> a model may write inline first; prose, fences and notes around it do not
// matter.
// None when no object holds one.
std::optional<ConsensusEvaluation> read_verdict(const QString &text);
