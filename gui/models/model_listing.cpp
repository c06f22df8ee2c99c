/*
 * Fills the model row, the Judge box and the status labels from what the Ollama servers list, and
 * edits the participants' settings of the current session. A refresh notes the row's order and
 * checks, asks one server directly or several through a future, and both ways end in _show_models,
 * which rebuilds the row. The chips are the state: the selection, the count and the next refresh's
 * order are read from them. set_widgets must come before the other calls, and sessions are read
 * and changed under their lock.
 */
#include "gui/models/model_listing.h"

#include "core/text.h"
#include "gui/models/judge_box.h"
#include "gui/models/model_row.h"
#include "gui/models/participant_editor.h"

#include <QFutureWatcher>
#include <QLabel>
#include <QMessageBox>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <utility>

namespace {

// Stable sort of items by their names: first the position in previous_order (names not there
// after all of them), then the lower-case name compared by code point.
template <typename T, typename NameOf>
void sort_items_by_previous_order(QList<T> &items, const QStringList &previous_order, NameOf name_of)
{
    // Without a previous order the list stays as the server gave it; it is not sorted by name.
    if (previous_order.isEmpty()) return;
    // One rank shared by the names not in previous_order, so the name decides among them. With
    // previous_order [b, a] the rank is 2, and [a, D, c, b] gets the ranks 1, 2, 2, 0 and becomes
    // [b, a, c, D].
    const qsizetype unknown = QSet<QString>(previous_order.begin(), previous_order.end()).size();
    auto position = [&](const QString &name) {
        const qsizetype index = previous_order.indexOf(name);
        return index < 0 ? unknown : index;
    };
    std::stable_sort(items.begin(), items.end(), [&](const T &a, const T &b) {
        const QString name_a = name_of(a), name_b = name_of(b);
        const qsizetype pos_a = position(name_a), pos_b = position(name_b);
        if (pos_a != pos_b) return pos_a < pos_b;
        return compare_code_points(lower_case(name_a), lower_case(name_b)) < 0;
    });
}

} // namespace

// _client is a reference to the caller's pointer, not a copy: the caller's variable must outlive
// this object, and a client put there later is used from the next call on.
ModelListing::ModelListing(const std::shared_ptr<OllamaClient> &client,
                           std::function<SessionPtr()> current_session, QObject *parent)
    : QObject(parent), _client(client), _current_session(std::move(current_session))
{
    // Changes are allowed until the window sets its own rule. ask_servers has no such default and
    // must be set before open_servers calls it.
    settings_may_change = [] { return true; };
}

void ModelListing::sort_by_previous_order(QStringList &names, const QStringList &previous_order)
{
    sort_items_by_previous_order(names, previous_order, [](const QString &name) { return name; });
}

void ModelListing::sort_by_previous_order(QList<DraggableModelChip *> &chips,
                                          const QStringList &previous_order)
{
    sort_items_by_previous_order(chips, previous_order,
                                 [](DraggableModelChip *chip) { return chip->model_name(); });
}

QString ModelListing::unavailable_text(const QString &reason)
{
    return QStringLiteral("%1\n\nStart the Ollama server (\"ollama serve\") and press Refresh Models. If it "
                          "runs at another address, set OLLAMA_HOST to that address and start Tavrin again.")
        .arg(reason);
}

void ModelListing::refresh(bool at_start)
{
    QSet<QString> selected;
    QStringList previous_order;
    // Order and checks are read now because _show_models deletes these chips.
    for (DraggableModelChip *chip : std::as_const(_widgets.model_row->chips())) {
        previous_order.append(chip->model_name());
        if (chip->checkbox->isChecked()) selected.insert(chip->model_name());
    }
    const std::shared_ptr<ServerPool> pool = server_pool();
    // Counted for a single server too, so that a survey still on its way from an earlier list of
    // several servers is dropped when it arrives.
    ++_model_refresh;
    if (pool->size() > 1) {
        _refresh_from_servers(pool, selected, previous_order);
        return;
    }
    ModelSpread listing;
    try {
        // Runs on the calling thread and holds it until the server answers or the call throws.
        // After a throw the listing has no names.
        listing.names = pool->client(0)->list_models();
        for (const QString &name : std::as_const(listing.names))
            listing.home.insert(name, pool->client(0)->base_url());
        _widgets.status_label->setText(
            QStringLiteral("Detected %1 Ollama model(s)").arg(listing.names.size()));
    } catch (const std::exception &e) {
        _widgets.status_label->setText(QStringLiteral("Ollama unavailable"));
        _warn_unavailable(error_text(e), at_start);
    }
    // Reached after a failure as well: the empty listing then clears the row and the Judge box.
    _show_models(listing, false, selected, previous_order);
}

// Hands the text over and empties the store, so a second call returns an empty string and the box
// is not shown twice.
QString ModelListing::take_start_warning()
{
    return std::exchange(_start_warning, QString());
}

void ModelListing::_warn_unavailable(const QString &reason, bool wait_for_window)
{
    const QString text = unavailable_text(reason);
    // At start the box waits for the window: alone on the desktop it would belong to nothing.
    if (wait_for_window)
        _start_warning = text;
    else
        QMessageBox::warning(_widgets.window, QStringLiteral("Ollama"), text);
}

void ModelListing::_show_models(const ModelSpread &listing, bool say_where, const QSet<QString> &selected,
                                const QStringList &previous_order)
{
    ModelRow *row = _widgets.model_row;
    row->clear();
    // Replaced together with the chips, so _home_client looks a model up in the same listing that
    // made its chip.
    _model_homes = listing.home;
    QStringList names = listing.names;
    sort_by_previous_order(names, previous_order);
    for (const QString &name : std::as_const(names)) {
        // With nothing checked before, as on the first fill, all chips start checked. Otherwise
        // the old checks hold and a new model starts unchecked: with a checked and b not, a newly
        // listed c comes unchecked.
        _add_chip(name, selected.isEmpty() || selected.contains(name));
        // constLast() is the chip _add_chip has just appended.
        if (say_where) row->chips().constLast()->set_where(where_text(name, listing.servers.value(name)));
    }
    row->finish();
    _widgets.judge_combo->set_models(names);
    // New chips know nothing of the session yet, so its settings have to be put on them. The count
    // needs its own call too: a chip gets its first check before _add_chip connects stateChanged.
    show_participants();
    update_model_count();
    // The tab order and the next speaker, who can come from the new chips (a session without
    // models of its own).
    emit chips_changed();
}

std::shared_ptr<ServerPool> ModelListing::server_pool() const
{
    return ServerPool::for_addresses(server_addresses, _client);
}

void ModelListing::_refresh_from_servers(const std::shared_ptr<ServerPool> &pool,
                                         const QSet<QString> &selected, const QStringList &previous_order)
{
    _widgets.status_label->setText(QStringLiteral("Asking %1 servers for their models…").arg(pool->size()));
    auto *watcher = new QFutureWatcher<QList<ServerSurvey>>(this);
    const quint64 refresh = _model_refresh;
    // Connected before setFuture, so the end of even a very quick survey is not missed. The
    // refresh number is captured by value and compared with the current one when the lists arrive.
    connect(watcher, &QFutureWatcher<QList<ServerSurvey>>::finished, this,
            [this, watcher, refresh, selected, previous_order] {
                const QList<ServerSurvey> surveys = watcher->result();
                // Ahead of the early return, so an outdated answer frees its watcher too. It is
                // deleted later because its own signal is still running.
                watcher->deleteLater();
                // A later refresh (or a changed server list) has asked again.
                if (refresh != _model_refresh) return;
                const ModelSpread spread = spread_models(surveys);
                // Picks the status text: of 3 servers, 0 answering gives the warning, 3 the plain
                // count, and 2 the text with \"2 of 3\". Zero is tested first, which also covers
                // an empty survey list.
                const qsizetype answering = std::count_if(surveys.cbegin(), surveys.cend(),
                                                          [](const ServerSurvey &s) { return s.answers; });
                QLabel *status = _widgets.status_label;
                if (answering == 0) {
                    status->setText(QStringLiteral("Ollama unavailable"));
                    // The lists may arrive before the window is first shown.
                    _warn_unavailable(surveys.value(0).error, !_widgets.window->isVisible());
                } else if (answering == surveys.size()) {
                    status->setText(QStringLiteral("Detected %1 Ollama model(s) on %2 servers")
                                        .arg(spread.names.size())
                                        .arg(answering));
                } else {
                    status->setText(
                        QStringLiteral("Detected %1 Ollama model(s); %2 of %3 servers answer (see Servers…)")
                            .arg(spread.names.size())
                            .arg(answering)
                            .arg(surveys.size()));
                }
                // With no server answering the row is emptied, as after a failure of a single
                // server.
                _show_models(spread, true, selected, previous_order);
            });
    // The task holds its own reference to the pool, which keeps the pool alive while the survey
    // runs on another thread.
    watcher->setFuture(QtConcurrent::run([pool] { return pool->survey(false); }));
}

void ModelListing::open_servers()
{
    const QStringList before = server_pool()->addresses();
    const QStringList after = ask_servers(before);
    // An empty list from the dialog counts as no change, and so does the same list in the same
    // order. A new order alone is a change.
    if (after.isEmpty() || after == before) return;
    // Only servers the user added are remembered: the client's server alone is the usual setting.
    server_addresses = after == QStringList{_client->base_url()} ? QStringList() : after;
    // server_addresses is already set here: both the listeners and refresh(), through
    // server_pool(), see the new list.
    emit servers_changed();
    refresh();
}

// Connects what concerns the listing. The row itself handles the chip's step_requested, and also
// listens to moved for scrolling at the edges.
void ModelListing::_add_chip(const QString &name, bool checked)
{
    DraggableModelChip *chip = _widgets.model_row->add_chip(name, checked);
    connect(chip->checkbox, &QCheckBox::stateChanged, this, &ModelListing::update_model_count);
    connect(chip, &DraggableModelChip::moved, this, &ModelListing::move_chip);
    connect(chip, &DraggableModelChip::settings_requested, this, &ModelListing::edit_participant);
}

void ModelListing::move_chip(DraggableModelChip *chip, int cursor_x)
{
    // A drag reports many cursor positions; listeners hear only of those that change the order.
    if (_widgets.model_row->move_chip(chip, cursor_x)) emit chips_changed();
}

// The names come in row order, which is the speaking order.
QStringList ModelListing::selected_models() const
{
    QStringList names;
    for (DraggableModelChip *chip : std::as_const(_widgets.model_row->chips()))
        if (chip->checkbox->isChecked()) names.append(chip->model_name());
    return names;
}

void ModelListing::update_model_count()
{
    const qsizetype n = selected_models().size();
    _widgets.model_count_label->setText(n == 1 ? QStringLiteral("1 model selected")
                                               : QStringLiteral("%1 models selected").arg(n));
}

void ModelListing::show_session_models(const QStringList &models)
{
    // A reference to the row's own list: sorting it reorders the row's chips, but not the layout,
    // which sync_layout brings into line afterwards. Chips the session does not name go behind the
    // others by name. An empty models list keeps the order and unchecks every chip.
    QList<DraggableModelChip *> &chips = _widgets.model_row->chips();
    if (!models.isEmpty()) {
        sort_by_previous_order(chips, models);
        _widgets.model_row->sync_layout();
        emit chips_changed();
    }
    for (DraggableModelChip *chip : std::as_const(chips))
        chip->checkbox->setChecked(models.contains(chip->model_name()));
    // Reads the session from _current_session, which must already return the one being shown.
    show_participants();
}

void ModelListing::edit_participant(DraggableModelChip *chip)
{
    // Only compares pointers, so a chip that has left the row is turned away before it is used.
    if (!_widgets.model_row->chips().contains(chip)) return;
    // The worker reads the settings at the start of each turn: they change between runs or
    // while it has paused, never in the middle of a turn.
    if (!settings_may_change()) {
        _widgets.status_label->setText(
            QStringLiteral("Pause or stop the run to change participant settings"));
        return;
    }
    const QString model = chip->model_name();
    const SessionPtr session = _current_session();
    // A copy made under the lock, which is released at the end of this statement and not held
    // while the editor is open.
    const ParticipantSettings settings = session->lock()->participants.value(model);
    // The model's own server knows whether it can think; another may not have it at all.
    const std::shared_ptr<const OllamaClient> server = _home_client(model);
    // The editor runs the query on another thread, and it may outlast the dialog, so it captures
    // the server pointer and the name by value.
    auto *editor = new ParticipantEditor(
        model, settings,
        [server, model](const std::function<bool()> &should_stop) {
            return server->show_model(model, should_stop).capabilities;
        },
        _widgets.window);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the current session may be another one by the time OK is pressed.
    // The settings are then dropped instead of landing in the wrong session.
    connect(editor, &QDialog::accepted, this, [this, editor, session] {
        if (session == _current_session()) set_participant(editor->model(), editor->settings());
    });
    editor->open();
}

// Looks for the model's address in the present pool. A model without a known home, or whose server
// has left the list, falls back to the window's client.
std::shared_ptr<const OllamaClient> ModelListing::_home_client(const QString &model) const
{
    const QString home = _model_homes.value(model);
    const std::shared_ptr<ServerPool> pool = server_pool();
    for (int i = 0; i < pool->size(); ++i)
        if (pool->client(i)->base_url() == home) return pool->client(i);
    return _client;
}

void ModelListing::set_participant(const QString &model, const ParticipantSettings &settings)
{
    // Declared outside the block because the signal is sent after the lock is gone.
    bool stored = false;
    {
        // Held to the end of the block, so the comparison and the change are one step. The block
        // closes before show_participants, which locks the session again.
        auto session = _current_session()->lock();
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
    show_participants();
    _widgets.status_label->setText(settings.is_default()
                                       ? QStringLiteral("%1 speaks with the model's defaults").arg(model)
                                       : QStringLiteral("Settings of %1 changed").arg(model));
    if (stored) emit participant_stored();
}

void ModelListing::show_participants()
{
    // One copy for all chips, so the lock is not held while widgets change.
    const Participants participants = _current_session()->lock()->participants;
    for (DraggableModelChip *chip : std::as_const(_widgets.model_row->chips()))
        chip->show_participant(participants.value(chip->model_name()));
}
