#include "gui/main_window.h"

#include "core/errors.h"
#include "core/text.h"
#include "gui/readable_placeholder.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <optional>

namespace {

const QString DEFAULT_THEME = QStringLiteral("Dark Emperor");

// The parsed object of a settings file, or nothing. simdjson checks first: Qt's reader does not
// refuse invalid UTF-8.
std::optional<QJsonObject> settings_object(const QByteArray &bytes)
{
    simdjson::dom::parser parser;
    if (!parse_json(parser, bytes).is_object()) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject()) return std::nullopt;
    return document.object();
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
    const QJsonValue theme = _settings().value(QStringLiteral("theme"));
    // Absent means the default; a value that is not text matches no entry.
    if (theme.isUndefined() || theme.isString()) {
        const int index = theme_combo->findText(theme.isString() ? theme.toString() : DEFAULT_THEME,
                                                Qt::MatchExactly | Qt::MatchCaseSensitive);
        // A change of the current entry applies the theme at once through the combo's signal.
        if (index >= 0) theme_combo->setCurrentIndex(index);
    }
    apply_theme(theme_combo->currentText());
}

void MainWindow::_save_settings()
{
    const Json settings(Json::Object{{QStringLiteral("theme"), Json(theme_combo->currentText())}});
    try {
        write_file_atomically(settings_path(), write_pretty_ascii(settings));
    } catch (const Error &e) {
        // The theme stays applied; only remembering it failed.
        status_label->setText(QStringLiteral("Settings not saved: %1").arg(e.message()));
    }
}

void MainWindow::apply_theme(const QString &name)
{
    QFile sheet(resource_path(theme_sheet(name)));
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

void MainWindow::_fit_placeholders()
{
    for (QWidget *field :
         {static_cast<QWidget *>(topic_edit), static_cast<QWidget *>(remark_entry->line_edit())}) {
        field->ensurePolished();
        QPalette palette = field->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::PlaceholderText,
                             readable_placeholder(palette.color(group, QPalette::Text),
                                                  palette.color(group, QPalette::Base)));
        field->setPalette(palette);
    }
}
