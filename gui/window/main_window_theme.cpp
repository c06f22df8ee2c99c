#include "gui/window/main_window.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/store/atomic_file.h"
#include "core/text.h"
#include "gui/window/conversation_pane.h"
#include "gui/widgets/readable_placeholder.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalBlocker>
#include <QSplitter>
#include <algorithm>
#include <cmath>
#include <optional>

namespace {

const QString DEFAULT_THEME = QStringLiteral("Dark Emperor");

// The value in Qt's form. Qt's own reader is not used: it drops a U+FEFF that begins a text
// and does not refuse invalid UTF-8.
QJsonValue qt_value(simdjson::dom::element value)
{
    using simdjson::dom::element_type;
    switch (value.type()) {
    case element_type::ARRAY: {
        QJsonArray array;
        for (const simdjson::dom::element item : json_array(value))
            array.append(qt_value(item));
        return array;
    }
    case element_type::OBJECT: {
        QJsonObject object;
        // A later member of the same name replaces an earlier one.
        for (const auto field : json_object(value))
            object.insert(from_utf8(field.key), qt_value(field.value));
        return object;
    }
    case element_type::INT64:
        return qint64(value.get_int64().value_unsafe());
    case element_type::UINT64:
        return double(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return value.get_double().value_unsafe();
    case element_type::STRING:
        return json_string(value);
    case element_type::BOOL:
        return value.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
        break;
    }
    return QJsonValue(QJsonValue::Null);
}

// The parsed object of a settings file, or nothing.
std::optional<QJsonObject> settings_object(const QByteArray &bytes)
{
    simdjson::dom::parser parser;
    const simdjson::dom::element root = parse_json(parser, bytes);
    if (!root.is_object()) return std::nullopt;
    return qt_value(root).toObject();
}

} // namespace

QString MainWindow::theme_sheet(const QString &name)
{
    if (name == QLatin1String("Midnight")) return QStringLiteral("assets/qss/midnight.qss");
    if (name == QLatin1String("Light")) return QStringLiteral("assets/qss/light.qss");
    return QStringLiteral("assets/qss/dark_emperor.qss");
}

QJsonObject MainWindow::_settings() const
{
    try {
        QFile file(settings_path());
        if (!file.open(QIODevice::ReadOnly)) return {};
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) return {};
        return settings_object(bytes).value_or(QJsonObject());
    } catch (const Error &) {
        // No data folder, not UTF-8, not JSON: the settings are empty, and nobody is told.
    }
    return {};
}

void MainWindow::_load_settings()
{
    const QJsonObject settings = _settings();
    // The servers the user added, in order; anything but a list of texts is no list.
    server_addresses.clear();
    for (const QJsonValue &address : settings.value(QStringLiteral("servers")).toArray())
        if (address.isString() && !address.toString().trimmed().isEmpty()) {
            const QString normal =
                OllamaClient(OllamaClient::address_from_host(address.toString())).base_url();
            if (!server_addresses.contains(normal)) server_addresses.append(normal);
        }
    if (server_addresses == QStringList{client->base_url()}) server_addresses.clear();
    // Only true turns it on; the box's signal would write the settings before the theme is read.
    {
        const QSignalBlocker quiet(rendered_box);
        rendered_box->setChecked(settings.value(QStringLiteral("rendered")) == QJsonValue(true));
    }
    chat->set_rendered(rendered_box->isChecked());
    _load_layout(settings);
    const QJsonValue theme = settings.value(QStringLiteral("theme"));
    // Absent means the default; a value that is not text matches no entry.
    if (theme.isUndefined() || theme.isString()) {
        const int index = theme_combo->findText(theme.isString() ? theme.toString() : DEFAULT_THEME,
                                                Qt::MatchExactly | Qt::MatchCaseSensitive);
        // A change of the current entry applies the theme at once through the combo's signal.
        if (index >= 0) theme_combo->setCurrentIndex(index);
    }
    apply_theme(theme_combo->currentText());
}

void MainWindow::_load_layout(const QJsonObject &settings)
{
    // A size that is no whole number of pixels in reason is no size: the default stays.
    const auto pixels = [&settings](const char *key, int lowest) {
        const QJsonValue value = settings.value(QLatin1String(key));
        const double number = value.toDouble(-1);
        return value.isDouble() && number == std::floor(number) && number >= lowest && number <= 4000
                   ? int(number)
                   : 0;
    };
    if (const int width = pixels("sidebar_width", 120)) {
        sidebar_width = width;
        sessions_splitter->setSizes({width, std::max(900, sessions_splitter->width() - width)});
    }
    if (const int height = pixels("chart_height", 40)) conversation_pane->set_chart_height(height);
    conversation_pane->set_chart_folded(settings.value(QStringLiteral("chart_folded")) == QJsonValue(true));
}

void MainWindow::_save_settings()
{
    Json::Object members{{QStringLiteral("theme"), Json(theme_combo->currentText())}};
    // Only when the user added servers, so a one-server file keeps its form.
    if (!server_addresses.isEmpty()) {
        Json::Array servers;
        for (const QString &address : std::as_const(server_addresses))
            servers.emplace_back(address);
        members.emplace_back(QStringLiteral("servers"), std::move(servers));
    }
    // Written only when on, so the file of someone who never turns it on keeps its form.
    if (rendered_box->isChecked()) members.emplace_back(QStringLiteral("rendered"), Json(true));
    // The sizes too: only those the user changed.
    if (sidebar_width > 0 && sidebar_width != DEFAULT_SIDEBAR_WIDTH)
        members.emplace_back(QStringLiteral("sidebar_width"), Json(qint64(sidebar_width)));
    if (conversation_pane->chart_height() != ConversationPane::DEFAULT_CHART_HEIGHT)
        members.emplace_back(QStringLiteral("chart_height"), Json(qint64(conversation_pane->chart_height())));
    if (conversation_pane->chart_folded()) members.emplace_back(QStringLiteral("chart_folded"), Json(true));
    const Json settings(std::move(members));
    try {
        write_file_atomically(settings_path(), write_pretty_ascii(settings));
    } catch (const Error &e) {
        // The theme stays applied; only remembering it failed.
        status_label->setText(QStringLiteral("Settings not saved: %1").arg(e.message()));
    }
}

void MainWindow::apply_theme(const QString &name)
{
    QFile sheet(sheet_file(name));
    // A missing or unreadable sheet leaves the one in force (at start, Qt's default look).
    if (sheet.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = sheet.readAll();
        if (sheet.error() == QFileDevice::NoError) {
            qApp->setStyleSheet(QString::fromUtf8(bytes));
            model_row->fit_height();
            _fit_placeholders();
        }
    }
    _save_settings();
}

void MainWindow::set_rendered(bool rendered)
{
    chat->set_rendered(rendered);
    _save_settings();
    if (!_run_going) render_session();
}

void MainWindow::_fit_placeholders()
{
    for (QWidget *field :
         {static_cast<QWidget *>(topic_edit), static_cast<QWidget *>(remark_entry->line_edit()),
          static_cast<QWidget *>(session_search->field)}) {
        field->ensurePolished();
        QPalette palette = field->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::PlaceholderText,
                             readable_placeholder(palette.color(group, QPalette::Text),
                                                  palette.color(group, QPalette::Base)));
        field->setPalette(palette);
    }
}
