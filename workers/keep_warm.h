#pragma once

#include "core/server/ollama_client.h"
#include "core/server/server_pool.h"

#include <QHash>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

// Keeping participants loaded between their turns: learns each server's own stay once a run, asks
// for a longer one when a model's next turn would come after it, and loads the next speaker on its
// own idle server while the speaker speaks. What to ask for is decided in keep_alive_planner; this
// part measures the turns and asks. Used on the worker's thread; loads ahead run on threads of
// their own until wait_for_background().
class KeepWarm
{
public:
    using Clock = std::chrono::steady_clock;

    // should_stop: the run was stopped; every request of this part ends at once then.
    KeepWarm(std::shared_ptr<const ServerPool> pool, std::function<bool()> should_stop);
    KeepWarm(const KeepWarm &) = delete;
    KeepWarm &operator=(const KeepWarm &) = delete;
    ~KeepWarm();

    // A new run: nothing measured or learned yet.
    void reset();
    // How many different models take turns; a lone speaker needs no help to stay loaded.
    void set_speakers(int count) { _speaker_count = count; }

    // The stay to ask for with a request of the model on its server, when the server's own stay
    // would end before the model's next turn; none until the server's own stay is known.
    std::optional<qint64> stay_for_turn(const QString &model, int server) const;
    // A request of the model went out with this window (another one would reload the model) and
    // with a stay of its own or without.
    void request_sent(const QString &model, qint64 num_ctx, bool stay_sent);

    // A turn of the model starts: the time since its last turn counts as one of its gaps.
    void turn_started(const QString &model, Clock::time_point started);
    // The turn that started then ended on the server. Unless the run is stopping, the model is
    // asked to stay loaded until its next turn when its request did not ask for that itself.
    void turn_finished(const QString &model, int server, Clock::time_point started);

    // Loads the next speaker on its own server while the speaker speaks on speaker_server, when
    // that server is idle. window() gives the window its turn will ask for, asked only while the
    // model has none yet.
    void load_ahead(int speaker_server, int server, const QString &next,
                    const std::function<qint64()> &window);
    // Ends the loads ahead and waits for them.
    void wait_for_background();

private:
    struct Warmth
    {
        QList<double> gaps; // seconds from the end of a turn to the start of the next
        std::optional<Clock::time_point> last_end;
        qint64 num_ctx = 0; // the window of its last request: asking another would reload it
    };
    // After a turn: learns the server's own stay once, and extends the model's if it falls short.
    void _keep_warm(const QString &model, int server);
    double _longest_turn() const;

    std::shared_ptr<const ServerPool> _pool;
    std::function<bool()> _should_stop;
    int _speaker_count = 1;
    bool _stay_sent = false; // the last request asked for a stay of its own
    QHash<QString, Warmth> _warmth;
    QHash<int, double> _server_stay; // the server's own stay after a request, learned once a run
    QHash<int, std::shared_future<void>> _loading; // loads ahead in flight, per server
    QList<double> _turn_seconds;
    std::atomic<bool> _ending{false};
};
