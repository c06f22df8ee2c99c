#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What the settings file remembers: the theme, the servers the user added, Rendered and the panes'
// sizes. Each member is written only when it differs from the default, so the file of someone who
// never changes a thing keeps its first form.
struct AppSettings
{
    // None when the file names no theme; an empty text when it names one that is not text.
    std::optional<QString> theme;
    // Normalized addresses, in order, without repeats; empty while only the first server is used.
    QStringList servers;
    bool rendered = false;
    // 0: the default (never set, or not a size in reason).
    int sidebar_width = 0;
    int chart_height = 0;
    bool chart_folded = false;
};

// The settings in the file at path; the defaults when it is missing or unreadable, not UTF-8 or
// not a JSON object. A server list that only holds first_server is no list.
AppSettings read_settings(const QString &path, const QString &first_server);
// The file's text: "theme" always, then each member that is not its default, in a fixed order,
// ASCII only.
QByteArray settings_text(const AppSettings &settings);
// Writes it atomically and durably; throws StoreError.
void write_settings(const QString &path, const AppSettings &settings);
