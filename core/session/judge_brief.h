#pragma once

#include "core/server/ollama_client.h"
#include "core/session/models.h"

#include <QString>
#include <QStringList>

// What a model judge reads about a round, and how its answer reads back. The judge never learns
// who said what: speakers are "Participant A", "Participant B", … in an order shuffled for every
// judged round, so it can neither prefer its own words nor the first answer it reads.

// The order the judge reads the speakers in for this round: a shuffle seeded by the session and the
// round, so a run can be replayed.
QStringList judge_order(const QString &session_id, int round, const QStringList &models);

// "Participant A" for the first of the order, and so on (past Z: "Participant 27").
QString participant_label(qsizetype position);

// The judge's request: instructions that state the verdict's form, then the topic, the user's
// remarks, the earlier rounds compacted and the last complete round in full, each speaker under its
// label (with its role when it has one). No model name appears in it.
ChatMessages build_judge_messages(const Session &session, const QStringList &order);

// The text with every label of the order followed by its model: "Participant B (mistral:7b)".
QString with_names(const QString &text, const QStringList &order);

// The line a conclusion ends with after a judge read labels: who each label was in its last verdict
// ("\n\nIn the last verdict: Participant A is llama3.2:latest, Participant B is mistral:7b.").
// Empty for no labels.
QString labels_note(const QStringList &order);
