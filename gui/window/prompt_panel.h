#pragma once

#include "workers/run.h"

#include <QFrame>

class JudgeBox;
class ModelRow;
class QCheckBox;
class QComboBox;
class QPushButton;
class QSpinBox;
class RoundsBox;
struct Session;
class TopicEdit;

// The prompt panel over the conversation, in rows: the topic, with the window's header at its
// right; the models in speaking order, with the window's status at their right; the options of
// a run (Refresh Models, Servers…, Mode, Max Turns, Unlimited, End on Consensus, Rounds, Judge,
// Check verdicts twice); the run's buttons (Start, Pause, Stop, Conclude) and what acts on the
// session (Clear View, Copy, the saves). It owns these widgets and sets up how they depend on
// each other; the window connects what they do.
class PromptPanel : public QFrame
{
    Q_OBJECT

public:
    // The model row, the header and the status are the window's (it keeps the chips, the theme
    // and what a run reports); the panel only places them.
    PromptPanel(ModelRow *model_row, QWidget *header, QWidget *status, QWidget *parent = nullptr);

    // What the controls say of the next run, with these participants in speaking order.
    RunChoices choices(const QStringList &models) const;
    // The controls of a fresh session: no topic, "Discussion", 20 turns, End on Consensus, turn by
    // turn, the heuristic.
    void reset();
    // The controls of a stored session (its models are the model row's).
    void show_choices(const Session &session);

    TopicEdit *const topic_edit;
    QPushButton *const refresh_models_btn;
    QPushButton *const servers_btn;
    QComboBox *const mode_combo;
    QSpinBox *const max_turns;
    QCheckBox *const unlimited_box;
    QCheckBox *const end_consensus_box;
    RoundsBox *const rounds_combo;
    JudgeBox *const judge_combo;
    QCheckBox *const judge_check_box;
    QPushButton *const start_btn;
    QPushButton *const pause_btn;
    QPushButton *const stop_btn;
    QPushButton *const conclude_btn;
    QPushButton *const clear_btn;
    QPushButton *const copy_btn;
    QPushButton *const save_json_btn;
    QPushButton *const save_html_btn;
    QPushButton *const save_markdown_btn;
    QPushButton *const copy_markdown_btn;
};
