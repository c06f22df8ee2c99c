#include "workers/keep_warm.h"

#include "core/server/keep_alive_planner.h"

#include <QDateTime>
#include <algorithm>

namespace {

double seconds_between(KeepWarm::Clock::time_point from, KeepWarm::Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

KeepWarm::KeepWarm(std::shared_ptr<const ServerPool> pool, std::function<bool()> should_stop)
    : _pool(std::move(pool)), _should_stop(std::move(should_stop))
{
}

KeepWarm::~KeepWarm()
{
    wait_for_background();
}

void KeepWarm::reset()
{
    _warmth.clear();
    _server_stay.clear();
    _turn_seconds.clear();
    _stay_sent = false;
    _ending = false;
}

double KeepWarm::_longest_turn() const
{
    return _turn_seconds.isEmpty() ? 0.0 : *std::max_element(_turn_seconds.cbegin(), _turn_seconds.cend());
}

std::optional<qint64> KeepWarm::stay_for_turn(const QString &model, int server) const
{
    // Until the server's own stay is known, the request is the usual one.
    if (!_server_stay.contains(server)) return std::nullopt;
    const Warmth warmth = _warmth.value(model);
    // The gap after this turn: the other speakers' turns, as long as the longest seen.
    const double gap = keep_alive::predicted_gap(warmth.gaps, _longest_turn(), _speaker_count - 1);
    if (!keep_alive::needs_extension(_server_stay.value(server), gap)) return std::nullopt;
    return keep_alive::stay_seconds(warmth.gaps.isEmpty() ? QList<double>{gap} : warmth.gaps,
                                    _server_stay.value(server));
}

void KeepWarm::request_sent(const QString &model, qint64 num_ctx, bool stay_sent)
{
    _warmth[model].num_ctx = num_ctx;
    _stay_sent = stay_sent;
}

void KeepWarm::turn_started(const QString &model, Clock::time_point started)
{
    Warmth &warmth = _warmth[model];
    if (warmth.last_end) warmth.gaps.append(seconds_between(*warmth.last_end, started));
}

void KeepWarm::turn_finished(const QString &model, int server, Clock::time_point started)
{
    _turn_seconds.append(seconds_between(started, Clock::now()));
    if (!_should_stop()) _keep_warm(model, server);
    _warmth[model].last_end = Clock::now();
}

void KeepWarm::_keep_warm(const QString &model, int server)
{
    if (_speaker_count < 2 || _stay_sent) return;
    const std::shared_ptr<const OllamaClient> server_client = _pool->client(server);
    if (!_server_stay.contains(server)) {
        // Learned once a run from what the server says of the model just used: its stay from now.
        double stay = keep_alive::SERVER_DEFAULT_SECONDS;
        try {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            for (const LoadedModel &loaded : server_client->loaded_models(_should_stop))
                if (loaded.name == model && loaded.expires_at.isValid())
                    stay = std::max<qint64>(0, now.msecsTo(loaded.expires_at)) / 1000.0;
        } catch (const std::exception &) {
            // An older server: its stay is taken to be the usual one.
        }
        _server_stay.insert(server, stay);
    }
    const Warmth &warmth = _warmth.value(model);
    const double turn = _turn_seconds.isEmpty() ? 0.0 : _turn_seconds.constLast();
    const double gap =
        keep_alive::predicted_gap(warmth.gaps, std::max(turn, _longest_turn()), _speaker_count - 1);
    if (!keep_alive::needs_extension(_server_stay.value(server), gap)) return;
    ChatOptions options{.num_ctx = warmth.num_ctx};
    options.keep_alive = Json(keep_alive::stay_seconds(
        warmth.gaps.isEmpty() ? QList<double>{gap} : warmth.gaps, _server_stay.value(server)));
    try {
        server_client->load_model(model, options, _should_stop);
    } catch (const std::exception &) {
        // Only a wish: the next turn loads the model again if it must.
    }
}

void KeepWarm::load_ahead(int speaker_server, int server, const QString &next,
                          const std::function<qint64()> &window)
{
    const auto loading = _loading.constFind(server);
    const bool busy =
        loading != _loading.cend() && loading->wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (!keep_alive::should_load_ahead(speaker_server, server, busy)) return;
    Warmth &warmth = _warmth[next];
    // The window its turn will ask for; another one would load it twice.
    warmth.num_ctx = std::max(warmth.num_ctx, window());
    ChatOptions options{.num_ctx = warmth.num_ctx};
    // It waits for the whole of the current turn before it speaks.
    if (_server_stay.contains(server) &&
        keep_alive::needs_extension(_server_stay.value(server), _longest_turn()))
        options.keep_alive = Json(
            keep_alive::stay_seconds(warmth.gaps.isEmpty() ? QList<double>{_longest_turn()} : warmth.gaps,
                                     _server_stay.value(server)));
    const std::shared_ptr<const OllamaClient> target = _pool->client(server);
    _loading.insert(server, std::async(std::launch::async, [this, target, next, options] {
                                try {
                                    target->load_model(next, options,
                                                       [this] { return _should_stop() || _ending; });
                                } catch (const std::exception &) {
                                    // Its turn will try, and move on if the server is gone.
                                }
                            }).share());
}

void KeepWarm::wait_for_background()
{
    _ending = true;
    for (const auto &loading : std::as_const(_loading))
        loading.wait();
    _loading.clear();
}
