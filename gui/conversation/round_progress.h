#pragma once

#include <QHash>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

// While a round runs at once: one line per participant saying where its answer stands (waiting,
// thinking, the tokens so far, done). Hidden otherwise. The answers themselves appear in the
// conversation, in speaking order, as they complete.
class RoundProgress : public QWidget
{
    Q_OBJECT

public:
    explicit RoundProgress(QWidget *parent = nullptr);

    // A round at once begins with these participants, in speaking order.
    void start(const QStringList &models);
    // state: an AnswerState of the worker; pieces: the tokens so far.
    void update_answer(const QString &model, int state, qint64 pieces);
    void finish();

    // The line of one participant, as shown.
    static QString line_text(const QString &model, int state, qint64 pieces);
    QString text_of(const QString &model) const;

private:
    QVBoxLayout *_layout = nullptr;
    QHash<QString, QLabel *> _lines;
};
