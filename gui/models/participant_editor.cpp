/*
 * Builds the dialog for one participant's role, temperature and thinking, and turns its fields
 * back into settings. While it is open, a background query asks for the model's capabilities; the
 * answer enables the thinking choice or explains why it stays off. Every change of the temperature
 * text is checked and decides whether OK can be pressed. The caller reads settings() after
 * accepted; what it returns for thinking depends on whether and how the query was answered.
 */
#include "gui/models/participant_editor.h"

#include <QFontMetrics>
#include <QFormLayout>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace {

// The values are the positions of the entries in think_combo, so both must keep the same order.
enum ThinkChoice { THINK_DEFAULT, THINK_ON, THINK_OFF };

// Unset gives 0, true gives 1 and false gives 2, the combo's index for each stored choice.
int think_index(const std::optional<bool> &think)
{
    if (!think) return THINK_DEFAULT;
    return *think ? THINK_ON : THINK_OFF;
}

} // namespace

// The stored thinking choice is kept apart from the combo, because settings() must return it
// unchanged while the server has not answered.
ParticipantEditor::ParticipantEditor(const QString &model, const ParticipantSettings &settings,
                                     CapabilityQuery query, QWidget *parent)
    : QDialog(parent), _model(model), _stored_think(settings.think)
{
    setWindowTitle(QStringLiteral("Participant Settings \u2014 %1").arg(model));
    setAccessibleName(QStringLiteral("Participant settings of %1").arg(model));

    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(QStringLiteral("How %1 speaks in this session.").arg(model));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto *form = new QFormLayout;
    layout->addLayout(form);

    ready_role_combo = new QComboBox;
    // Entry 0 is only a prompt and carries no text; the roles follow from index 1 with their text
    // as item data.
    ready_role_combo->addItem(QStringLiteral("Start from a ready role…"));
    for (const ReadyRole &role : ready_roles())
        ready_role_combo->addItem(role.name, role.text);
    ready_role_combo->setAccessibleName(QStringLiteral("Ready roles"));
    ready_role_combo->setToolTip(QStringLiteral("Fills the role with a ready text, which stays editable"));
    auto *ready_label = new QLabel(QStringLiteral("R&eady roles:"));
    ready_label->setBuddy(ready_role_combo);
    form->addRow(ready_label, ready_role_combo);

    role_edit = new QPlainTextEdit(settings.role);
    // Tab moves on to the next field instead of typing a tab into the role.
    role_edit->setTabChangesFocus(true);
    role_edit->setPlaceholderText(QStringLiteral("No role: the participant speaks as itself"));
    role_edit->setAccessibleName(QStringLiteral("Role"));
    role_edit->setToolTip(QStringLiteral("The stance this participant takes; every participant reads it"));
    // Room for four lines and a margin: a line spacing of 16 gives 16 * 4 + 12 = 76 pixels.
    role_edit->setFixedHeight(QFontMetrics(role_edit->font()).lineSpacing() * 4 + 12);
    role_edit->setMinimumWidth(QFontMetrics(role_edit->font()).averageCharWidth() * 52);
    auto *role_label = new QLabel(QStringLiteral("&Role:"));
    role_label->setBuddy(role_edit);
    form->addRow(role_label, role_edit);

    temperature_edit =
        new QLineEdit(settings.temperature ? temperature_text(*settings.temperature) : QString());
    temperature_edit->setPlaceholderText(QStringLiteral("Model default"));
    temperature_edit->setAccessibleName(QStringLiteral("Temperature"));
    temperature_edit->setToolTip(
        QStringLiteral("Blank for the model's default, or 0.0 to 2.0: lower is steadier, higher is freer"));
    auto *temperature_label = new QLabel(QStringLiteral("&Temperature:"));
    temperature_label->setBuddy(temperature_edit);
    form->addRow(temperature_label, temperature_edit);
    temperature_note = new QLabel(
        QStringLiteral("Enter a number from 0.0 to 2.0, or leave it blank for the model's default."));
    temperature_note->setWordWrap(true);
    temperature_note->hide();
    form->addRow(QString(), temperature_note);

    think_combo = new QComboBox;
    think_combo->addItems({QStringLiteral("Model default"), QStringLiteral("On"), QStringLiteral("Off")});
    think_combo->setCurrentIndex(think_index(settings.think));
    // Shows the stored choice but stays locked until _show_capabilities learns that the model can
    // think.
    think_combo->setEnabled(false);
    think_combo->setAccessibleName(QStringLiteral("Thinking"));
    think_combo->setToolTip(QStringLiteral("Whether the model thinks before it answers"));
    auto *think_label = new QLabel(QStringLiteral("T&hinking:"));
    think_label->setBuddy(think_combo);
    form->addRow(think_label, think_combo);
    think_note = new QLabel(QStringLiteral("Asking the server whether %1 can think…").arg(model));
    think_note->setWordWrap(true);
    form->addRow(QString(), think_note);

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // ResetRole neither accepts nor rejects, so the dialog stays open and the cleared fields still
    // need OK.
    reset_btn = buttons->addButton(QStringLiteral("Reset to Defaults"), QDialogButtonBox::ResetRole);
    reset_btn->setAccessibleName(QStringLiteral("Reset to Defaults"));
    reset_btn->setToolTip(QStringLiteral("No role, the model's own temperature and thinking"));
    buttons->button(QDialogButtonBox::Ok)->setAccessibleName(QStringLiteral("OK"));
    buttons->button(QDialogButtonBox::Ok)->setToolTip(QStringLiteral("Keep these settings for the session"));
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName(QStringLiteral("Cancel"));
    buttons->button(QDialogButtonBox::Cancel)->setToolTip(QStringLiteral("Leave the settings as they were"));
    layout->addWidget(buttons);

    // activated comes only from the user's choice, so setting the index back to 0 does not call
    // this again. The combo then shows its prompt, and the role can be edited from the end of the
    // inserted text.
    connect(ready_role_combo, &QComboBox::activated, this, [this](int index) {
        if (index <= 0) return;
        role_edit->setPlainText(ready_role_combo->itemData(index).toString());
        ready_role_combo->setCurrentIndex(0);
        role_edit->setFocus();
        role_edit->moveCursor(QTextCursor::End);
    });
    connect(temperature_edit, &QLineEdit::textChanged, this, &ParticipantEditor::_update_validity);
    connect(reset_btn, &QPushButton::clicked, this, &ParticipantEditor::_reset);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (input_valid()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected before setFuture below, so a quick answer is not missed.
    connect(&_watcher, &QFutureWatcher<std::optional<QStringList>>::finished, this,
            [this] { _show_capabilities(_watcher.result()); });

    role_edit->setFocus();
    _update_validity();
    // The task gets its own share of the flag and touches no member, since it may still run after
    // the dialog is deleted.
    const auto gone = _gone;
    _watcher.setFuture(QtConcurrent::run([query = std::move(query), gone]() -> std::optional<QStringList> {
        try {
            return query([gone] { return gone->load(); });
        } catch (...) {
            // Any failure, a stopped query included, becomes an empty optional, which means \"no
            // answer\". An empty list differs: the server answered and named no capability.
            return std::nullopt;
        }
    }));
}

ParticipantEditor::~ParticipantEditor()
{
    // The question may still be on its way: it stops at its next look and nobody waits for it.
    *_gone = true;
}

// Thinking has three cases. If the model can think, the combo decides, and \"Model default\"
// leaves the value unset. Before an answer or without one, the stored choice is returned. If the
// server answered without \"thinking\", the value stays unset even when one was stored.
ParticipantSettings ParticipantEditor::settings() const
{
    ParticipantSettings settings;
    // A role of nothing but spaces or line breaks becomes empty, which means no role.
    settings.role = role_edit->toPlainText().trimmed();
    // Relies on the text being valid; the OK button's handler checks input_valid() before it
    // accepts.
    settings.temperature = parse_temperature(temperature_edit->text()).value;
    if (_can_think) {
        const int choice = think_combo->currentIndex();
        if (choice != THINK_DEFAULT) settings.think = choice == THINK_ON;
    } else if (!_capabilities_known || _unknown_capabilities) {
        // Without an answer the stored choice stays as it was.
        settings.think = _stored_think;
    }
    return settings;
}

bool ParticipantEditor::input_valid() const
{
    return parse_temperature(temperature_edit->text()).valid;
}

// Called once by the constructor for the stored value and then on every text change, so the note
// and the OK button agree with the field.
void ParticipantEditor::_update_validity()
{
    const bool valid = input_valid();
    temperature_note->setVisible(!valid);
    buttons->button(QDialogButtonBox::Ok)->setEnabled(valid);
}

void ParticipantEditor::_show_capabilities(const std::optional<QStringList> &capabilities)
{
    _capabilities_known = true;
    _unknown_capabilities = !capabilities;
    // The optional is tested first, so a missing answer gives false without being read.
    _can_think = capabilities && capabilities->contains(QStringLiteral("thinking"));
    think_combo->setEnabled(_can_think);
    if (_can_think)
        think_note->hide();
    else if (!capabilities)
        think_note->setText(
            QStringLiteral("The server did not say whether %1 can think; thinking stays as it was.")
                .arg(_model));
    else
        think_note->setText(QStringLiteral("%1 does not think, so thinking has no setting.").arg(_model));
    // Sent last, when the flags, the combo and the note already show the result.
    emit capabilities_arrived();
}

void ParticipantEditor::_reset()
{
    role_edit->clear();
    temperature_edit->clear();
    think_combo->setCurrentIndex(THINK_DEFAULT);
    // Until the server confirms thinking, settings() reads the stored choice and not the combo, so
    // this has to be cleared as well. With \"Off\" stored and no answer, OK after a reset would
    // otherwise keep \"Off\".
    if (!_can_think) _stored_think.reset();
}
