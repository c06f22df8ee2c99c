/*
 * Turns the settings file into an AppSettings and back. Reading starts from the defaults and lets
 * each known member replace one, so unknown members are ignored and a value of the wrong type
 * costs only its own setting. Text that cannot be parsed gives the defaults for everything.
 * Writing leaves out what equals the default, which reading then fills in again.
 */
#include "core/store/settings_file.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/server/ollama_client.h"
#include "core/store/atomic_file.h"

#include <QFile>
#include <cmath>

namespace {

// A size that is no whole number of pixels in reason is no size: the default stays.
int pixels(simdjson::dom::element value, int lowest)
{
    double number = -1;
    if (value.is_int64())
        number = double(value.get_int64().value_unsafe());
    else if (value.is_uint64())
        number = double(value.get_uint64().value_unsafe());
    else if (value.is_double())
        number = value.get_double().value_unsafe();
    // The range is checked on the double, before the cast to int could overflow. With lowest 120,
    // 300 and 300.0 give 300, while 300.5, 119 and 4001 give 0, the default; so does a value that
    // is no number, through the -1 above.
    return number == std::floor(number) && number >= lowest && number <= 4000 ? int(number) : 0;
}

// The number 1 and the text "true" count as false.
bool is_true(simdjson::dom::element value)
{
    return value.is_bool() && value.get_bool().value_unsafe();
}

QStringList server_list(simdjson::dom::element value)
{
    QStringList servers;
    // Anything but a list of texts is no list.
    if (!value.is_array()) return servers;
    for (const simdjson::dom::element item : json_array(value)) {
        if (!item.is_string()) continue;
        const QString address = json_string(item);
        if (address.trimmed().isEmpty()) continue;
        const QString normal = OllamaClient(OllamaClient::address_from_host(address)).base_url();
        // Compared in the normal form, so two spellings with the same base_url make one entry, at
        // the place of the first.
        if (!servers.contains(normal)) servers.append(normal);
    }
    return servers;
}

} // namespace

AppSettings read_settings(const QString &path, const QString &first_server)
{
    AppSettings settings;
    QByteArray bytes;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return settings;
        bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) return settings;
    }
    try {
        simdjson::dom::parser parser;
        const simdjson::dom::element root = parse_json(parser, bytes);
        if (!root.is_object()) return settings;
        // A later member of the same name replaces an earlier one.
        for (const auto field : json_object(root)) {
            const std::string_view key = field.key;
            const simdjson::dom::element value = field.value;
            if (key == "theme")
                settings.theme = value.is_string() ? json_string(value) : QString();
            else if (key == "servers")
                settings.servers = server_list(value);
            else if (key == "rendered")
                settings.rendered = is_true(value);
            else if (key == "sidebar_width")
                settings.sidebar_width = pixels(value, 120);
            else if (key == "chart_height")
                settings.chart_height = pixels(value, 40);
            else if (key == "chart_folded")
                settings.chart_folded = is_true(value);
        }
    } catch (const Error &) {
        // Not UTF-8, not JSON: the settings are the defaults, and nobody is told.
        return AppSettings();
    }
    // Waits for the whole list: the first server alone is dropped, but next to another one it
    // stays, in its place. first_server has to be in the form base_url gives, or the two never
    // match.
    if (settings.servers == QStringList{first_server}) settings.servers.clear();
    return settings;
}

QByteArray settings_text(const AppSettings &settings)
{
    // A theme that was never set is written as an empty one, so after a save and a read the
    // optional holds an empty text instead of nothing.
    Json::Object members{{QStringLiteral("theme"), Json(settings.theme.value_or(QString()))}};
    // Only when the user added servers, so a one-server file keeps its form.
    if (!settings.servers.isEmpty()) {
        Json::Array servers;
        for (const QString &address : settings.servers)
            servers.emplace_back(address);
        members.emplace_back(QStringLiteral("servers"), std::move(servers));
    }
    if (settings.rendered) members.emplace_back(QStringLiteral("rendered"), Json(true));
    if (settings.sidebar_width > 0)
        members.emplace_back(QStringLiteral("sidebar_width"), Json(qint64(settings.sidebar_width)));
    if (settings.chart_height > 0)
        members.emplace_back(QStringLiteral("chart_height"), Json(qint64(settings.chart_height)));
    if (settings.chart_folded) members.emplace_back(QStringLiteral("chart_folded"), Json(true));
    return write_pretty_ascii(Json(std::move(members)));
}

void write_settings(const QString &path, const AppSettings &settings)
{
    write_file_atomically(path, settings_text(settings));
}
