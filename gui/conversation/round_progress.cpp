/*
 * Keeps one label per model in a hash keyed by the model's name: start() fills it, update_answer()
 * rewrites single lines and finish() empties it and hides the widget.
 */
#include "gui/conversation/round_progress.h"

#include "workers/round_at_once.h"

RoundProgress::RoundProgress(QWidget *parent) : QWidget(parent)
{
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);
    setAccessibleName(QStringLiteral("Answers of this round"));
    hide();
}

QString RoundProgress::line_text(const QString &model, int state, qint64 pieces)
{
    switch (AnswerState(state)) {
    case AnswerState::Waiting:
        return QStringLiteral("%1: waiting").arg(model);
    case AnswerState::Thinking:
        return QStringLiteral("%1: thinking").arg(model);
    case AnswerState::Writing:
        return pieces == 1 ? QStringLiteral("%1: 1 token").arg(model)
                           : QStringLiteral("%1: %2 tokens").arg(model).arg(pieces);
    case AnswerState::Done:
        return QStringLiteral("%1: done").arg(model);
    case AnswerState::Failed:
        return QStringLiteral("%1: no answer").arg(model);
    }
    // The state comes as a plain int, so a value outside the cases above ends here and shows the
    // bare name.
    return model;
}

void RoundProgress::start(const QStringList &models)
{
    // Lines left from an earlier round go first, or the new ones would be stacked under them.
    finish();
    for (const QString &model : models) {
        auto *line = new QLabel(line_text(model, int(AnswerState::Waiting), 0), this);
        _layout->addWidget(line);
        _lines.insert(model, line);
    }
    setVisible(!models.isEmpty());
}

void RoundProgress::update_answer(const QString &model, int state, qint64 pieces)
{
    // A name without a line gives null and is ignored, as after finish().
    if (QLabel *line = _lines.value(model)) line->setText(line_text(model, state, pieces));
}

void RoundProgress::finish()
{
    // Deleting a label also takes it out of the layout.
    for (QLabel *line : std::as_const(_lines))
        delete line;
    _lines.clear();
    hide();
}

QString RoundProgress::text_of(const QString &model) const
{
    const QLabel *line = _lines.value(model);
    return line ? line->text() : QString();
}
