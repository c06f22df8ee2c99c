#pragma once

#include "core/server/ollama_client.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

// What one server said when asked: whether it answers, its version, its models and the models it
// holds in memory.
struct ServerSurvey
{
    QString url;
    bool answers = false;
    QString error; // why it did not answer
    QString version;
    QStringList models;
    QList<LoadedModel> loaded;

    bool has(const QString &model) const { return answers && models.contains(model); }
    bool holds(const QString &model) const;
};

// The model servers of the window, in order: the first is the one OLLAMA_HOST names (or the
// default address). Holds only clients, which hold only settings, so one pool serves every thread.
class ServerPool
{
public:
    // The time-out of each server's answer to a survey, so a server that does not answer holds up
    // nobody for long.
    static constexpr int SURVEY_TIMEOUT = 5;

    explicit ServerPool(QList<std::shared_ptr<const OllamaClient>> clients);
    // Clients for these addresses; an address equal to the given client's is served by it.
    static std::shared_ptr<ServerPool> for_addresses(const QStringList &addresses,
                                                     const std::shared_ptr<const OllamaClient> &first);

    int size() const { return int(_clients.size()); }
    std::shared_ptr<const OllamaClient> client(int index) const { return _clients.value(index); }
    QStringList addresses() const;
    // The name a user knows a server by: its host, with the port when it is not the usual one.
    QString name(int index) const { return server_name(_clients.value(index)->base_url()); }
    static QString server_name(const QString &address);

    // Asks every server at once, each on a thread of its own and with its own time-out, for its
    // models and loaded models (and its version when asked). Blocks until every server has
    // answered or timed out, so it is never called on the GUI thread.
    QList<ServerSurvey> survey(bool with_version, const std::function<bool()> &should_stop = {}) const;
    static ServerSurvey survey_one(const QString &address, bool with_version,
                                   const std::function<bool()> &should_stop = {});

private:
    QList<std::shared_ptr<const OllamaClient>> _clients;
};

// Which server each model of a run speaks on. A model goes where it is loaded already, else to the
// first server that has it; once placed it stays there for the run (its prompt cache is there),
// unless its server fails, after which the next server that has it takes over.
class ModelPlacement
{
public:
    ModelPlacement() = default;
    explicit ModelPlacement(QList<ServerSurvey> servers) : _servers(std::move(servers)) {}

    // The model's server; the first server when no server is known to have it (the request then
    // fails there as it always did).
    int place(const QString &model);
    // The server has failed the model: the next server after it (in list order, wrapping) that has
    // the model and has not failed; -1 when there is none. The failed server takes no more turns.
    int move(const QString &model, int failed);
    // -1 when the model is not placed yet.
    int server_of(const QString &model) const { return _placed.value(model, -1); }

private:
    QList<ServerSurvey> _servers;
    QHash<QString, int> _placed;
    QSet<int> _failed;
};

// The model row over several servers: every model once, and where each lives.
struct ModelSpread
{
    QStringList names;                   // sorted as one server's list is
    QHash<QString, QStringList> servers; // model -> names of the servers that have it, in list order
    QHash<QString, QString> home;        // model -> address of the first server that has it
};
ModelSpread spread_models(const QList<ServerSurvey> &servers);

// What a chip says about where its model lives: "llama3.2:latest on gpu-box", "… on 2 servers".
QString where_text(const QString &model, const QStringList &server_names);
