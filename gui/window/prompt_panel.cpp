#include "gui/window/prompt_panel.h"

#include "gui/models/judge_box.h"
#include "gui/models/model_row.h"
#include "gui/models/rounds_box.h"
#include "gui/widgets/flow_layout.h"
#include "gui/widgets/topic_edit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

namespace {

QPushButton *button(const char *text)
{
    return new QPushButton(QString::fromUtf8(text));
}

// A label and its control stay together on a line of the options; a screen reader and Alt+letter
// reach the control through the label.
QWidget *labelled(const QString &text, QWidget *control)
{
    auto *pair = new QWidget;
    auto *row = new QHBoxLayout(pair);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto *label = new QLabel(text);
    label->setBuddy(control);
    row->addWidget(label);
    row->addWidget(control);
    return pair;
}

QHBoxLayout *tight_row()
{
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    return row;
}

// Long model names and modes are shown whole in the list; the closed box keeps to a fixed width.
void fixed_width(QComboBox *box, int characters)
{
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(characters);
}

} // namespace

PromptPanel::PromptPanel(ModelRow *model_row, QWidget *header, QWidget *status, QWidget *parent)
    : QFrame(parent), topic_edit(new TopicEdit), refresh_models_btn(button("Refresh Models")),
      servers_btn(button("Servers…")), mode_combo(new QComboBox), max_turns(new QSpinBox),
      unlimited_box(new QCheckBox(QStringLiteral("Unlimited"))),
      end_consensus_box(new QCheckBox(QStringLiteral("End on Consensus"))), rounds_combo(new RoundsBox),
      judge_combo(new JudgeBox), judge_check_box(new QCheckBox(QStringLiteral("Check verdicts twice"))),
      start_btn(button("Start")), pause_btn(button("Pause")), stop_btn(button("Stop")),
      conclude_btn(button("Conclude")), clear_btn(button("Clear View")), copy_btn(button("Copy")),
      save_json_btn(button("Save JSON")), save_html_btn(button("Save HTML")),
      save_markdown_btn(button("Save Markdown")), copy_markdown_btn(button("Copy as Markdown"))
{
    setObjectName(QStringLiteral("Panel"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 4, 8, 4);
    column->setSpacing(4);

    // The topic's name beside it rather than over it: the field starts two lines high, and the
    // name in two lines fills the height it has anyway.
    auto *topic_row = tight_row();
    auto *topic_label = new QLabel(QStringLiteral("Question / Statement / Subject / Topic"));
    topic_label->setWordWrap(true);
    topic_label->setFixedWidth(
        topic_label->fontMetrics().horizontalAdvance(QStringLiteral("Question / Statement /")) + 8);
    topic_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    topic_label->setBuddy(topic_edit);
    topic_row->addWidget(topic_label, 0, Qt::AlignTop);
    topic_edit->setPlaceholderText(QStringLiteral("Give the selected models something to discuss..."));
    topic_row->addWidget(topic_edit, 1);
    // The header's two lines fit beside the field's two, so it takes no line of its own.
    topic_row->addWidget(header, 0, Qt::AlignTop);
    column->addLayout(topic_row);

    // The chips get the panel's width but for the status of the window, which tells of them:
    // how many are selected and who speaks next.
    auto *models_line = tight_row();
    models_line->addWidget(new QLabel(QStringLiteral("Models:")));
    models_line->addWidget(model_row, 1);
    models_line->addWidget(status);
    column->addLayout(models_line);

    // The options go on to a second line only when the window is too narrow for one.
    auto *options = new FlowLayout(nullptr, 6);
    servers_btn->setToolTip(QStringLiteral("Add, remove and order the model servers"));
    options->addWidget(refresh_models_btn);
    options->addWidget(servers_btn);
    mode_combo->addItems({QStringLiteral("Discussion"), QStringLiteral("Debate"),
                          QStringLiteral("Brainstorm"), QStringLiteral("Analysis"),
                          QStringLiteral("Adversarial Review")});
    fixed_width(mode_combo, 9);
    options->addWidget(labelled(QStringLiteral("Mode"), mode_combo));
    max_turns->setRange(1, 10000);
    max_turns->setValue(20);
    options->addWidget(labelled(QStringLiteral("Max Turns"), max_turns));
    options->addWidget(unlimited_box);
    end_consensus_box->setChecked(true);
    end_consensus_box->setToolTip(QStringLiteral(
        "After at least two complete model rounds, stop when the discussion reaches consensus."));
    options->addWidget(end_consensus_box);
    fixed_width(rounds_combo, 8);
    options->addWidget(labelled(QStringLiteral("Rounds"), rounds_combo));
    fixed_width(judge_combo, 8);
    // The check box goes with the Judge box: they move to another line together.
    QWidget *judging = labelled(QStringLiteral("Judge"), judge_combo);
    judge_check_box->setToolTip(QStringLiteral(
        "Ask the judge twice each round, the answers in reverse order the second time; a verdict "
        "that ends the debate counts only when both agree."));
    judge_check_box->setEnabled(false);
    connect(judge_combo, &QComboBox::currentIndexChanged, this,
            [this] { judge_check_box->setEnabled(!judge_combo->judge().isEmpty()); });
    judging->layout()->addWidget(judge_check_box);
    options->addWidget(judging);
    // The run's buttons follow in the same flow as a row of their own, under the options; only
    // options that went on to a further line share the buttons' line instead of taking one more.
    options->start_row();
    for (QPushButton *control : {start_btn, pause_btn, stop_btn, conclude_btn, clear_btn, copy_btn,
                                 save_json_btn, save_html_btn, save_markdown_btn, copy_markdown_btn})
        options->addWidget(control);
    column->addLayout(options);
}

RunChoices PromptPanel::choices(const QStringList &models) const
{
    RunChoices choices;
    choices.topic = topic_edit->toPlainText();
    choices.models = models;
    choices.mode = mode_combo->currentText();
    choices.max_turns = max_turns->value();
    choices.unlimited = unlimited_box->isChecked();
    choices.end_on_consensus = end_consensus_box->isChecked();
    choices.rounds = rounds_combo->rounds();
    choices.judge = judge_combo->judge();
    choices.judge_check = judge_check_box->isChecked();
    return choices;
}

void PromptPanel::reset()
{
    topic_edit->clear();
    mode_combo->setCurrentText(QStringLiteral("Discussion"));
    max_turns->setValue(20);
    unlimited_box->setChecked(false);
    end_consensus_box->setChecked(true);
    rounds_combo->set_rounds(QString());
    judge_combo->set_judge(QString());
    judge_check_box->setChecked(false);
    pause_btn->setText(QStringLiteral("Pause"));
}

void PromptPanel::show_choices(const Session &session)
{
    topic_edit->setPlainText(session.topic);
    mode_combo->setCurrentText(session.conversation_mode);
    max_turns->setValue(int(std::clamp<qint64>(session.max_turns, 1, max_turns->maximum())));
    unlimited_box->setChecked(session.unlimited);
    judge_combo->set_judge(session.judge);
    judge_check_box->setChecked(session.judge_check);
    rounds_combo->set_rounds(session.rounds);
}
