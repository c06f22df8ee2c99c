#pragma once

#include <QComboBox>
#include <QStringList>

// The Judge control: "Heuristic" (the local heuristic, the default) or a model that judges each
// round and writes the conclusion. Keeps its choice when the model list changes, also for a
// model the server no longer lists (a loaded session's judge).
class JudgeBox : public QComboBox
{
    Q_OBJECT

public:
    explicit JudgeBox(QWidget *parent = nullptr);

    // The listed models after "Heuristic".
    void set_models(const QStringList &models);
    // The chosen model; empty for the heuristic.
    QString judge() const;
    // Chooses a model (listed after the others when the server does not list it); empty: "Heuristic".
    void set_judge(const QString &model);

    static QString heuristic_text() { return QStringLiteral("Heuristic"); }
};
