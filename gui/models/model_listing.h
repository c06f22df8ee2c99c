#pragma once

#include "core/server/ollama_client.h"
#include "core/server/server_pool.h"
#include "core/session/participants.h"
#include "core/session/shared_session.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <functional>
#include <memory>

class DraggableModelChip;
class JudgeBox;
class ModelRow;
class QLabel;
class QWidget;

// The models the servers offer and the participants' settings: asks the servers (one at once, several
// off the GUI thread), fills the model row and the Judge box keeping the user's order and checks,
// keeps the list of servers, and opens a chip's participant settings. The window hands it the
// widgets it fills and hears what changed.
class ModelListing : public QObject
{
    Q_OBJECT

public:
    struct Widgets
    {
        QWidget *window;
        ModelRow *model_row;
        JudgeBox *judge_combo;
        QLabel *status_label;
        QLabel *model_count_label;
    };
    // client: the window's own, which a test may replace; the first server while the user added none.
    ModelListing(const std::shared_ptr<OllamaClient> &client, std::function<SessionPtr()> current_session,
                 QObject *parent = nullptr);
    // The widgets it fills, once the window has made them (before anything else is called).
    void set_widgets(const Widgets &widgets) { _widgets = widgets; }

    // Seam for the Servers dialog: (the servers in order) -> the list the user leaves it with.
    std::function<QStringList(const QStringList &)> ask_servers;
    // Whether the participants' settings may change now (no turn is running).
    std::function<bool()> settings_may_change;
    // The servers the user set up, in order; empty while there is only the client's.
    QStringList server_addresses;

    // Stable sort by (position in previous_order, or for a name not there the number of distinct
    // names in it; then the lower-case name by code point). Names shown before come first in their
    // previous order, new ones follow alphabetically. An empty previous_order keeps the order.
    static void sort_by_previous_order(QStringList &names, const QStringList &previous_order);
    static void sort_by_previous_order(QList<DraggableModelChip *> &chips, const QStringList &previous_order);
    // The warning of a model list that could not be fetched: the failure, then what to do.
    static QString unavailable_text(const QString &reason);

    // Asks the servers for their models again; at_start: a failure's box waits for the window.
    void refresh(bool at_start = false);
    // The warning kept for the window's first show, taken once.
    bool has_start_warning() const { return !_start_warning.isEmpty(); }
    QString take_start_warning();
    // The Servers dialog; a changed list is kept (servers_changed) and asked for its models.
    void open_servers();
    // The servers of the next run and refresh: the user's list, or the client's server alone.
    std::shared_ptr<ServerPool> server_pool() const;

    QStringList selected_models() const;
    void update_model_count();
    // The drag of a chip along the row.
    void move_chip(DraggableModelChip *chip, int cursor_x);
    // The chips in a stored session's order, checked as it has them, with its settings.
    void show_session_models(const QStringList &models);

    // Opens the participant editor of a chip's model (window-modal); its OK changes the current
    // session through set_participant.
    void edit_participant(DraggableModelChip *chip);
    // Stores a participant's settings in the current session (the defaults remove them) and shows
    // them on the chips; participant_stored follows for a session that has entries.
    void set_participant(const QString &model, const ParticipantSettings &settings);
    // Every chip shows the current session's settings of its model.
    void show_participants();

signals:
    // The chips or their order changed: the next speaker and the tab order follow.
    void chips_changed();
    // The list of servers changed and wants remembering.
    void servers_changed();
    // A participant's settings changed in a session that is on disk: it wants saving.
    void participant_stored();

private:
    void _add_chip(const QString &name, bool checked);
    // Fills the window from a model listing, however it arrived: the chips in the user's order (with
    // where each model lives when say_where), the Judge box, the settings marks and the count.
    void _show_models(const ModelSpread &listing, bool say_where, const QSet<QString> &selected,
                      const QStringList &previous_order);
    // Several servers: their model lists arrive together, off the GUI thread; the latest ask wins.
    void _refresh_from_servers(const std::shared_ptr<ServerPool> &pool, const QSet<QString> &selected,
                               const QStringList &previous_order);
    // The model list failed: a warning box now, or once the window shows.
    void _warn_unavailable(const QString &reason, bool wait_for_window);
    std::shared_ptr<const OllamaClient> _home_client(const QString &model) const;

    const std::shared_ptr<OllamaClient> &_client;
    Widgets _widgets{};
    std::function<SessionPtr()> _current_session;
    // Where each listed model lives (the first server that has it): its settings are asked there.
    QHash<QString, QString> _model_homes;
    quint64 _model_refresh = 0;
    QString _start_warning;
};
