#include "gui/main_window.h"

#include "core/errors.h"
#include "core/text.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFile>

namespace {

const QString DEFAULT_THEME = QStringLiteral("Dark Emperor");

// The "theme" member of the settings object; no value when it is absent. A repeated member
// counts by its last occurrence, as JSON readers commonly do.
std::optional<Json> theme_member(const Json &settings)
{
    std::optional<Json> found;
    for (const auto &[key, value] : settings.as_object())
        if (key == QLatin1String("theme")) found = value;
    return found;
}

} // namespace

QString MainWindow::theme_sheet(const QString &name)
{
    if (name == QLatin1String("Midnight")) return QStringLiteral("assets/qss/midnight.qss");
    if (name == QLatin1String("Light")) return QStringLiteral("assets/qss/light.qss");
    return QStringLiteral("assets/qss/dark_emperor.qss");
}

Json MainWindow::_settings() const
{
    try {
        QFile file(settings_path());
        if (!file.open(QIODevice::ReadOnly)) return Json(Json::Object{});
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) return Json(Json::Object{});
        simdjson::dom::parser parser;
        Json settings = Json::from_element(parse_json(parser, bytes));
        if (settings.type() == Json::Type::Object) return settings;
    } catch (const Error &) {
        // No data folder, not UTF-8, not JSON: the settings are empty, and nobody is told.
    }
    return Json(Json::Object{});
}

void MainWindow::_load_settings()
{
    const std::optional<Json> theme = theme_member(_settings());
    if (!theme || theme->type() == Json::Type::String) {
        const int index = theme_combo->findText(theme ? theme->as_string() : DEFAULT_THEME,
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
        if (sheet.error() == QFileDevice::NoError) qApp->setStyleSheet(QString::fromUtf8(bytes));
    }
    _save_settings();
}
