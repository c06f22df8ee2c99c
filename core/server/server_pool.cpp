/*
 * Finds out what each model server offers and decides which server a model is used on.
 * ServerPool::survey runs survey_one for each client on its own thread and returns the answers in
 * client order, so a position in that list is also the client's index. ModelPlacement picks and
 * remembers such positions, and spread_models folds the same kind of list into one sorted set of
 * model names.
 */
#include "core/server/server_pool.h"

#include "core/errors.h"
#include "core/text.h"

#include <QUrl>
#include <algorithm>
#include <future>

bool ServerSurvey::holds(const QString &model) const
{
    return answers && std::any_of(loaded.cbegin(), loaded.cend(),
                                  [&](const LoadedModel &entry) { return entry.name == model; });
}

ServerPool::ServerPool(QList<std::shared_ptr<const OllamaClient>> clients) : _clients(std::move(clients)) {}

std::shared_ptr<ServerPool> ServerPool::for_addresses(const QStringList &addresses,
                                                      const std::shared_ptr<const OllamaClient> &first)
{
    QList<std::shared_ptr<const OllamaClient>> clients;
    for (const QString &address : addresses) {
        // Both sides are compared as base_url() gives them, not as raw text. Reusing the given
        // client keeps its own time-outs, while the others get the defaults.
        if (first && OllamaClient(address).base_url() == first->base_url())
            clients.append(first);
        else
            clients.append(std::make_shared<const OllamaClient>(address));
    }
    if (clients.isEmpty() && first) clients.append(first);
    return std::make_shared<ServerPool>(clients);
}

QStringList ServerPool::addresses() const
{
    QStringList list;
    for (const auto &client : _clients)
        list.append(client->base_url());
    return list;
}

QString ServerPool::server_name(const QString &address)
{
    const QUrl url(address);
    QString host = url.host();
    if (host.isEmpty()) return address;
    // QUrl returns an IPv6 host without its brackets; they are put back so that a port added below
    // stays distinguishable from the address.
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    const int port = url.port(11434);
    return port == 11434 ? host : QStringLiteral("%1:%2").arg(host).arg(port);
}

ServerSurvey ServerPool::survey_one(const QString &address, bool with_version,
                                    const std::function<bool()> &should_stop)
{
    ServerSurvey survey;
    const OllamaClient client(address, SURVEY_TIMEOUT, SURVEY_TIMEOUT);
    survey.url = client.base_url();
    try {
        // A stopped call returns an empty list, so the stop is checked before answers is set;
        // otherwise it would look like a server without models.
        survey.models = client.list_models(should_stop);
        // Nobody waits for the answer any more.
        if (should_stop && should_stop()) return survey;
        survey.answers = true;
        // An older server may not list its loaded models or tell its version: it still serves.
        try {
            survey.loaded = client.loaded_models(should_stop);
        } catch (const std::exception &) {
        }
        if (with_version) {
            try {
                survey.version = client.version(should_stop);
            } catch (const std::exception &) {
            }
        }
    } catch (const std::exception &e) {
        survey.error = error_text(e);
    }
    return survey;
}

QList<ServerSurvey> ServerPool::survey(bool with_version, const std::function<bool()> &should_stop) const
{
    std::vector<std::future<ServerSurvey>> answers;
    // std::launch::async forces real threads; a deferred call would only start at get(), one
    // server after another. The threads share whatever should_stop refers to, so it must bear
    // being called from several at once.
    for (const auto &client : _clients)
        answers.push_back(std::async(std::launch::async, &ServerPool::survey_one, client->base_url(),
                                     with_version, should_stop));
    QList<ServerSurvey> surveys;
    for (auto &answer : answers)
        surveys.append(answer.get());
    return surveys;
}

// An earlier choice is returned as it is. Otherwise the first pass wants a server with the model
// in memory, the second one that merely lists it.
int ModelPlacement::place(const QString &model)
{
    if (const auto found = _placed.constFind(model); found != _placed.cend()) return *found;
    int chosen = -1;
    for (int i = 0; i < _servers.size() && chosen < 0; ++i)
        if (!_failed.contains(i) && _servers[i].holds(model) && _servers[i].has(model)) chosen = i;
    for (int i = 0; i < _servers.size() && chosen < 0; ++i)
        if (!_failed.contains(i) && _servers[i].has(model)) chosen = i;
    if (chosen < 0) chosen = 0;
    _placed.insert(model, chosen);
    return chosen;
}

int ModelPlacement::move(const QString &model, int failed)
{
    _failed.insert(failed);
    const int count = int(_servers.size());
    // With three servers and failed = 2, the candidates are 0 and then 1; the failed one is never
    // tried again. On -1 the old placement stays in _placed.
    for (int step = 1; step < count; ++step) {
        const int candidate = (failed + step) % count;
        if (!_failed.contains(candidate) && _servers[candidate].has(model)) {
            _placed.insert(model, candidate);
            return candidate;
        }
    }
    return -1;
}

ModelSpread spread_models(const QList<ServerSurvey> &servers)
{
    ModelSpread spread;
    for (const ServerSurvey &server : servers) {
        if (!server.answers) continue;
        const QString name = ServerPool::server_name(server.url);
        for (const QString &model : server.models) {
            // operator[] creates an empty list for a new model, and that emptiness marks the first
            // server to have it, which becomes its home.
            QStringList &where = spread.servers[model];
            if (where.isEmpty()) {
                spread.names.append(model);
                spread.home.insert(model, server.url);
            }
            // Two addresses can share one display name, for example when only the scheme differs.
            if (!where.contains(name)) where.append(name);
        }
    }
    std::stable_sort(spread.names.begin(), spread.names.end(), [](const QString &a, const QString &b) {
        return compare_code_points(lower_case(a), lower_case(b)) < 0;
    });
    return spread;
}

QString where_text(const QString &model, const QStringList &server_names)
{
    if (server_names.size() == 1) return QStringLiteral("%1 on %2").arg(model, server_names.first());
    return QStringLiteral("%1 on %2 servers").arg(model).arg(server_names.size());
}
