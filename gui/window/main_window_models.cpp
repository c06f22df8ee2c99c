/*
 * Keeps the row of model chips in step with what the Ollama servers offer, and the judge list, tab
 * order and status labels in step with the row. refresh_models notes the checked names and their
 * order, then asks a single server directly or several in the background. Both ways end in
 * _show_models, which rebuilds the chips and restores order and checks. _model_refresh numbers the
 * refreshes, so that a late background answer can be told from the current one.
 */
#include "gui/window/main_window.h"

#include "core/text.h"

#include <QFutureWatcher>
#include <QMessageBox>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

namespace {

// Stable sort of items by their names: first the position in previous_order (names not there
// after all of them), then the lower-case name compared by code point.
template <typename T, typename NameOf>
void sort_items_by_previous_order(QList<T> &items, const QStringList &previous_order, NameOf name_of)
{
    if (previous_order.isEmpty()) return;
    const qsizetype unknown = QSet<QString>(previous_order.begin(), previous_order.end()).size();
    auto position = [&](const QString &name) {
        const qsizetype index = previous_order.indexOf(name);
        return index < 0 ? unknown : index;
    };
    // With a previous order of b, a the names a, d, C, b get the positions 1, 2, 2, 0 and come out
    // as b, a, C, d. Names that differ only in case tie completely and keep their order.
    std::stable_sort(items.begin(), items.end(), [&](const T &a, const T &b) {
        const QString name_a = name_of(a), name_b = name_of(b);
        const qsizetype pos_a = position(name_a), pos_b = position(name_b);
        if (pos_a != pos_b) return pos_a < pos_b;
        return compare_code_points(lower_case(name_a), lower_case(name_b)) < 0;
    });
}

} // namespace

void MainWindow::sort_by_previous_order(QStringList &names, const QStringList &previous_order)
{
    sort_items_by_previous_order(names, previous_order, [](const QString &name) { return name; });
}

void MainWindow::sort_by_previous_order(QList<DraggableModelChip *> &chips, const QStringList &previous_order)
{
    sort_items_by_previous_order(chips, previous_order,
                                 [](DraggableModelChip *chip) { return chip->model_name(); });
}

void MainWindow::refresh_models()
{
    QSet<QString> selected;
    QStringList previous_order;
    // Order and checks are read off the chips themselves, so this has to come before _show_models
    // clears the row.
    for (DraggableModelChip *chip : std::as_const(_model_boxes)) {
        previous_order.append(chip->model_name());
        if (chip->checkbox->isChecked()) selected.insert(chip->model_name());
    }
    const std::shared_ptr<ServerPool> pool = server_pool();
    // Counted up on both paths, so a survey still under way is outdated even when the new refresh
    // asks just one server.
    ++_model_refresh;
    if (pool->size() > 1) {
        _refresh_from_servers(pool, selected, previous_order);
        return;
    }
    ModelSpread listing;
    try {
        // If this throws, listing stays empty and _show_models still runs with it below: no chips
        // are added and the judge list gets no names.
        listing.names = pool->client(0)->list_models();
        for (const QString &name : std::as_const(listing.names))
            listing.home.insert(name, pool->client(0)->base_url());
        status_label->setText(QStringLiteral("Detected %1 Ollama model(s)").arg(listing.names.size()));
    } catch (const std::exception &e) {
        status_label->setText(QStringLiteral("Ollama unavailable"));
        _warn_unavailable(error_text(e), _constructing);
    }
    _show_models(listing, false, selected, previous_order);
}

void MainWindow::_warn_unavailable(const QString &reason, bool wait_for_window)
{
    const QString text = unavailable_text(reason);
    // At start the box waits for the window: alone on the desktop it would belong to nothing.
    if (wait_for_window)
        _start_warning = text;
    else
        QMessageBox::warning(this, QStringLiteral("Ollama"), text);
}

void MainWindow::_show_models(const ModelSpread &listing, bool say_where, const QSet<QString> &selected,
                              const QStringList &previous_order)
{
    model_row->clear();
    _model_homes = listing.home;
    QStringList names = listing.names;
    sort_by_previous_order(names, previous_order);
    for (const QString &name : std::as_const(names)) {
        // An empty selection checks everything, also when the row had chips but none was checked.
        // Otherwise a new model starts unchecked: with only a checked before, a listing of a, b
        // leaves b unchecked.
        _add_model_chip(name, selected.isEmpty() || selected.contains(name));
        if (say_where) _model_boxes.constLast()->set_where(where_text(name, listing.servers.value(name)));
    }
    model_row->finish();
    judge_combo->set_models(names);
    // The tab chain, the settings and the count are taken from _model_boxes and so need the
    // finished row. The count is set by hand because a chip's checkbox is connected only after
    // add_chip has returned.
    _chain_tab_order();
    _show_participants();
    update_model_count();
    // The next speaker can come from the new chips (a session without models of its own).
    _update_status();
}

std::shared_ptr<ServerPool> MainWindow::server_pool() const
{
    return ServerPool::for_addresses(server_addresses, client);
}

void MainWindow::_refresh_from_servers(const std::shared_ptr<ServerPool> &pool, const QSet<QString> &selected,
                                       const QStringList &previous_order)
{
    status_label->setText(QStringLiteral("Asking %1 servers for their models…").arg(pool->size()));
    auto *watcher = new QFutureWatcher<QList<ServerSurvey>>(this);
    const quint64 refresh = _model_refresh;
    // Connected before setFuture below, so the finish of a quick survey cannot be missed. The
    // lambda runs in the window's thread and carries the selection and order from the start of the
    // refresh.
    connect(watcher, &QFutureWatcher<QList<ServerSurvey>>::finished, this,
            [this, watcher, refresh, selected, previous_order] {
                const QList<ServerSurvey> surveys = watcher->result();
                // Ahead of the check below, so that an outdated watcher is freed as well;
                // deleteLater because its own signal is still being delivered.
                watcher->deleteLater();
                // A later refresh (or a changed server list) has asked again.
                if (refresh != _model_refresh) return;
                const ModelSpread spread = spread_models(surveys);
                const qsizetype answering = std::count_if(surveys.cbegin(), surveys.cend(),
                                                          [](const ServerSurvey &s) { return s.answers; });
                // Tested first, so an empty list of surveys counts as no answer rather than as all
                // answering; value(0) then yields a default survey instead of reading past the
                // end.
                if (answering == 0) {
                    status_label->setText(QStringLiteral("Ollama unavailable"));
                    // The lists may arrive before the window is first shown.
                    _warn_unavailable(surveys.value(0).error, !isVisible());
                } else if (answering == surveys.size()) {
                    status_label->setText(QStringLiteral("Detected %1 Ollama model(s) on %2 servers")
                                              .arg(spread.names.size())
                                              .arg(answering));
                } else {
                    status_label->setText(
                        QStringLiteral("Detected %1 Ollama model(s); %2 of %3 servers answer (see Servers…)")
                            .arg(spread.names.size())
                            .arg(answering)
                            .arg(surveys.size()));
                }
                _show_models(spread, true, selected, previous_order);
            });
    // The lambda holds its own shared pointer, which keeps the pool alive until the survey ends
    // even if the server list changes meanwhile.
    watcher->setFuture(QtConcurrent::run([pool] { return pool->survey(false); }));
}

void MainWindow::open_servers()
{
    const QStringList before = server_pool()->addresses();
    const QStringList after = ask_servers(before);
    // An empty answer or the same list changes nothing. The comparison minds order, so the same
    // addresses rearranged count as a change.
    if (after.isEmpty() || after == before) return;
    // Only servers the user added are remembered: the client's server alone is the usual setting.
    server_addresses = after == QStringList{client->base_url()} ? QStringList() : after;
    _save_settings();
    refresh_models();
}

QString MainWindow::unavailable_text(const QString &reason)
{
    return QStringLiteral("%1\n\nStart the Ollama server (\"ollama serve\") and press Refresh Models. If it "
                          "runs at another address, set OLLAMA_HOST to that address and start Tavrin again.")
        .arg(reason);
}

void MainWindow::_add_model_chip(const QString &name, bool checked)
{
    DraggableModelChip *chip = model_row->add_chip(name, checked);
    connect(chip->checkbox, &QCheckBox::stateChanged, this, &MainWindow::update_model_count);
    connect(chip, &DraggableModelChip::moved, this, &MainWindow::_move_model_chip);
    connect(chip, &DraggableModelChip::settings_requested, this, &MainWindow::edit_participant);
}

void MainWindow::_move_model_chip(DraggableModelChip *chip, int cursor_x)
{
    // After a move the next speaker may differ, as _update_status falls back to the checked chips
    // in row order, and the tab chain has to follow the new order.
    if (!model_row->move_chip(chip, cursor_x)) return;
    _update_status();
    _chain_tab_order();
}

void MainWindow::_chain_tab_order()
{
    // Top to bottom, left to right, as the window read before its panels were laid side by side:
    // the theme (in the header beside the topic) stays first, Rendered comes just before the view.
    QList<QWidget *> chain{theme_combo, topic_edit};
    for (DraggableModelChip *chip : std::as_const(_model_boxes))
        chain.append(chip->checkbox);
    chain.append({refresh_models_btn,
                  servers_btn,
                  mode_combo,
                  max_turns,
                  unlimited_box,
                  end_consensus_box,
                  rounds_combo,
                  judge_combo,
                  judge_check_box,
                  start_btn,
                  pause_btn,
                  stop_btn,
                  conclude_btn,
                  clear_btn,
                  copy_btn,
                  save_json_btn,
                  save_html_btn,
                  save_markdown_btn,
                  copy_markdown_btn,
                  session_search->field,
                  session_list,
                  new_btn,
                  open_btn,
                  delete_btn,
                  rendered_box,
                  chat,
                  remark_entry->line_edit()});
    // Each call places one widget after the one before it, so the pairs go front to back. With
    // chips a and b the chain starts theme_combo, topic_edit, a, b, refresh_models_btn.
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain.at(i - 1), chain.at(i));
}

QStringList MainWindow::selected_models() const
{
    QStringList names;
    for (DraggableModelChip *chip : _model_boxes)
        if (chip->checkbox->isChecked()) names.append(chip->model_name());
    return names;
}

void MainWindow::update_model_count()
{
    const qsizetype n = selected_models().size();
    model_count_label->setText(n == 1 ? QStringLiteral("1 model selected")
                                      : QStringLiteral("%1 models selected").arg(n));
}

void MainWindow::_update_status()
{
    qsizetype turns = 0;
    QStringList models;
    qint64 next_index = 0;
    {
        // The lock covers just the counting and copying; it is released before the chips are read
        // and the labels set.
        auto session = current_session->lock();
        turns = std::count_if(session->messages.cbegin(), session->messages.cend(),
                              [](const Message &m) { return m.role == QLatin1String("assistant"); });
        models = session->selected_models;
        next_index = session->next_model_index;
    }
    turn_label->setText(QStringLiteral("Turn %1").arg(turns));
    if (models.isEmpty()) models = selected_models();
    // Leaving here also keeps the remainder below from dividing by zero.
    if (models.isEmpty()) {
        next_label->setText(QStringLiteral("Next: \u2014"));
        return;
    }
    const qint64 count = models.size();
    // In C++ the remainder takes the sign of the dividend, so adding count and taking it again
    // brings the index into 0 to count - 1. With three models 7 gives 1, and -1 gives 2.
    const qint64 index = ((next_index % count) + count) % count;
    next_label->setText(QStringLiteral("Next: %1").arg(models.at(index)));
}
