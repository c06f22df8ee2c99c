/*
 * Carries the user's preferences between the settings file and the window's widgets. Loading
 * pushes the stored values into the widgets and finishes by applying the theme. Applying a theme,
 * switching the rendered view and the layout timer all end in a save, which gathers the whole
 * record afresh from the window instead of changing single entries. The window therefore holds the
 * only lasting copy of these values, and loading must have placed the others before it touches the
 * theme.
 */
#include "gui/window/window_settings.h"

#include "core/errors.h"
#include "core/store/settings_file.h"
#include "gui/conversation/remark_entry.h"
#include "gui/models/model_listing.h"
#include "gui/models/model_row.h"
#include "gui/sessions/session_search.h"
#include "gui/widgets/readable_placeholder.h"
#include "gui/window/conversation_control.h"
#include "gui/window/conversation_pane.h"
#include "gui/window/main_window.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSplitter>
#include <algorithm>

namespace {

const QString DEFAULT_THEME = QStringLiteral("Dark Emperor");

} // namespace

WindowSettings::WindowSettings(MainWindow &window) : QObject(&window), _window(window)
{
    // Starting a running timer restarts it, so a burst of starts leads to one save, 600 ms after
    // the last.
    _layout_save_timer.setSingleShot(true);
    _layout_save_timer.setInterval(600);
    connect(&_layout_save_timer, &QTimer::timeout, this, &WindowSettings::save);
}

// The comparison is exact, and any name but these two, even "light", gets the dark sheet.
QString WindowSettings::theme_sheet(const QString &name)
{
    if (name == QLatin1String("Midnight")) return QStringLiteral("assets/qss/midnight.qss");
    if (name == QLatin1String("Light")) return QStringLiteral("assets/qss/light.qss");
    return QStringLiteral("assets/qss/dark_emperor.qss");
}

void WindowSettings::load()
{
    AppSettings settings;
    try {
        settings = read_settings(settings_path(), _window.client->base_url());
    } catch (const Error &) {
        // No data folder: the settings are the defaults, and nobody is told.
    }
    // From here to the theme the order matters: apply_theme() saves, and a value not yet placed
    // would be overwritten in the file.
    _window.model_listing->server_addresses = settings.servers;
    // Only true turns it on; the box's signal would write the settings before the theme is read.
    {
        const QSignalBlocker quiet(_window.rendered_box);
        _window.rendered_box->setChecked(settings.rendered);
    }
    // Passed on by hand, because the blocked box sent no signal.
    _window.chat->set_rendered(settings.rendered);
    if (settings.sidebar_width > 0) {
        _window.sidebar_width = settings.sidebar_width;
        QSplitter *splitter = _window.sessions_splitter;
        // The second pane asks for at least 900: with a sidebar of 250 in a splitter 1000 wide,
        // 750 becomes 900, and Qt scales both to the real width.
        splitter->setSizes(
            {settings.sidebar_width, std::max(900, splitter->width() - settings.sidebar_width)});
    }
    if (settings.chart_height > 0) _window.conversation_pane->set_chart_height(settings.chart_height);
    _window.conversation_pane->set_chart_folded(settings.chart_folded);
    // Absent means the default; a value that is not text matches no entry.
    const int index = _window.theme_combo->findText(settings.theme.value_or(DEFAULT_THEME),
                                                    Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A change of the current entry applies the theme at once through the combo's signal.
    if (index >= 0) _window.theme_combo->setCurrentIndex(index);
    // Needed when the entry did not change, since the combo then sends no signal; after a change
    // it applies the same theme again.
    apply_theme(_window.theme_combo->currentText());
}

void WindowSettings::save()
{
    AppSettings settings;
    settings.theme = _window.theme_combo->currentText();
    settings.servers = _window.model_listing->server_addresses;
    settings.rendered = _window.rendered_box->isChecked();
    // The sizes too: only those the user changed.
    if (_window.sidebar_width != MainWindow::DEFAULT_SIDEBAR_WIDTH)
        settings.sidebar_width = _window.sidebar_width;
    const int chart_height = _window.conversation_pane->chart_height();
    if (chart_height != ConversationPane::DEFAULT_CHART_HEIGHT) settings.chart_height = chart_height;
    settings.chart_folded = _window.conversation_pane->chart_folded();
    try {
        write_settings(settings_path(), settings);
    } catch (const Error &e) {
        // The theme stays applied; only remembering it failed.
        _window.status_label->setText(QStringLiteral("Settings not saved: %1").arg(e.message()));
    }
}

void WindowSettings::apply_theme(const QString &name)
{
    QFile sheet(_window.sheet_file(name));
    // A missing or unreadable sheet leaves the one in force (at start, Qt's default look).
    if (sheet.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = sheet.readAll();
        // readAll() returns what it got before a failure, so without this check half a sheet could
        // be applied.
        if (sheet.error() == QFileDevice::NoError) {
            qApp->setStyleSheet(QString::fromUtf8(bytes));
            _window.model_row->fit_height();
            // Comes after setStyleSheet(), because it derives its colours from the palette the new
            // sheet gives the fields.
            _fit_placeholders();
        }
    }
    // Reached even when the sheet could not be read, so the chosen name is still remembered.
    save();
}

void WindowSettings::set_rendered(bool rendered)
{
    _window.chat->set_rendered(rendered);
    save();
    // During a run the session is not drawn again; the chat already has the new mode.
    if (!_window.conversation->going()) _window.render_session();
}

void WindowSettings::_fit_placeholders()
{
    for (QWidget *field : {static_cast<QWidget *>(_window.topic_edit),
                           static_cast<QWidget *>(_window.remark_entry->line_edit()),
                           static_cast<QWidget *>(_window.session_search->field)}) {
        // Qt may put off styling a widget until it is shown; polishing now makes the palette read
        // next carry the sheet's colours.
        field->ensurePolished();
        QPalette palette = field->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::PlaceholderText,
                             readable_placeholder(palette.color(group, QPalette::Text),
                                                  palette.color(group, QPalette::Base)));
        // palette() gave a copy, so the changed colours take effect only here.
        field->setPalette(palette);
    }
}
