#include "gui/window/main_window.h"

#include "gui/models/participant_editor.h"

void MainWindow::edit_participant(DraggableModelChip *chip)
{
    if (!_model_boxes.contains(chip)) return;
    // The worker reads the settings at the start of each turn: they change between runs or
    // while it has paused, never in the middle of a turn.
    if (_run_going && !_worker_paused) {
        status_label->setText(QStringLiteral("Pause or stop the run to change participant settings"));
        return;
    }
    const QString model = chip->model_name();
    const ParticipantSettings settings = current_session->lock()->participants.value(model);
    // The model's own server knows whether it can think; another may not have it at all.
    const std::shared_ptr<const OllamaClient> server = _home_client(model);
    auto *editor = new ParticipantEditor(
        model, settings,
        [server, model](const std::function<bool()> &should_stop) {
            return server->show_model(model, should_stop).capabilities;
        },
        this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    const SessionPtr session = current_session;
    connect(editor, &QDialog::accepted, this, [this, editor, session] {
        if (session == current_session) set_participant(editor->model(), editor->settings());
    });
    editor->open();
}

std::shared_ptr<const OllamaClient> MainWindow::_home_client(const QString &model) const
{
    const QString home = _model_homes.value(model);
    const std::shared_ptr<ServerPool> pool = server_pool();
    for (int i = 0; i < pool->size(); ++i)
        if (pool->client(i)->base_url() == home) return pool->client(i);
    return client;
}

void MainWindow::set_participant(const QString &model, const ParticipantSettings &settings)
{
    bool stored = false;
    {
        auto session = current_session->lock();
        // OK without a change leaves the session as it was, where it was in the sidebar.
        if (session->participants.value(model) == settings) return;
        if (settings.is_default())
            session->participants.remove(model);
        else
            session->participants.insert(model, settings);
        // A session is on disk once it has entries; before that, Start saves it with the settings.
        stored = !session->messages.isEmpty();
        if (stored) session->touch();
    }
    _show_participants();
    status_label->setText(settings.is_default()
                              ? QStringLiteral("%1 speaks with the model's defaults").arg(model)
                              : QStringLiteral("Settings of %1 changed").arg(model));
    if (stored && _autosave(current_session)) refresh_sessions();
}

void MainWindow::_show_participants()
{
    const Participants participants = current_session->lock()->participants;
    for (DraggableModelChip *chip : std::as_const(_model_boxes))
        chip->show_participant(participants.value(chip->model_name()));
}
