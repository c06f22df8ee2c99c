/*
 * Puts one round of questions to the models in parallel, one thread per server, and hands the
 * answers back in speaking order. run splits the order into lines by server. Each thread works
 * down its line and stores its answers in a shared map under a mutex, while the calling thread
 * waits for the next answer in turn and passes it to take. Progress is emitted from the threads.
 */
#include "workers/round_at_once.h"

#include <QMap>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Progress while a participant writes is told this often at most: the window redraws no faster.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

} // namespace

RoundAtOnce::RoundAtOnce(ModelRequests &requests, std::function<bool()> stopping)
    : _requests(requests), _stopping(std::move(stopping))
{
}

void RoundAtOnce::run(const QStringList &order, const QHash<QString, ChatMessages> &prompts,
                      const std::function<void(const QString &model, const RoundAnswer &answer)> &take)
{
    // One line of requests per server, each in speaking order.
    QMap<int, QStringList> lines;
    // With A and C on server 0 and B on server 1, the lines are A, C and B: C is asked once A has
    // ended, and B's answer, if first, is held until A's is taken.
    for (const QString &model : order)
        lines[_requests.server_of(model)].append(model);

    std::mutex mutex;
    std::condition_variable ended;
    QHash<QString, RoundAnswer> answers;

    const auto ask = [&](const QString &model) {
        using Clock = std::chrono::steady_clock;
        RoundAnswer answer;
        qint64 pieces = 0;
        AnswerState state = AnswerState::Waiting;
        Clock::time_point told{};
        RequestStyle style;
        style.phases = false;
        style.on_piece = [&](bool thinking) {
            ++pieces;
            const AnswerState now = thinking ? AnswerState::Thinking : AnswerState::Writing;
            const auto at = Clock::now();
            // The first piece is told at once, since it changes the state from Waiting. Written
            // pieces at 0, 40 and 110 ms are told at 0 and 110, the second time with a count of 3.
            if (now == state && at - told < PROGRESS_INTERVAL) return;
            state = now;
            told = at;
            emit progress(model, state, pieces);
        };
        try {
            const ChatMessages &messages = prompts.value(model);
            answer.result =
                _requests.request(model, messages, _requests.participant_options(model, messages), style);
            answer.complete = answer.result.figures.has_value() && !answer.result.reply.isEmpty();
        } catch (const std::exception &e) {
            answer.failure = error_text(e);
        }
        // Told whatever the interval, so the last count gets out, and before the answer is stored,
        // so ahead of its take.
        emit progress(model, answer.complete ? AnswerState::Done : AnswerState::Failed, pieces);
        const std::lock_guard lock(mutex);
        answers.insert(model, answer);
        ended.notify_all();
    };

    for (const QString &model : order)
        emit progress(model, AnswerState::Waiting, 0);
    std::vector<std::thread> threads;
    for (const QStringList &line : std::as_const(lines))
        threads.emplace_back([&, line] {
            for (const QString &model : line)
                ask(model);
        });

    // Hands the answers on in speaking order, each as soon as the ones before it have ended.
    for (const QString &model : order) {
        RoundAnswer answer;
        {
            std::unique_lock lock(mutex);
            ended.wait(lock, [&] { return answers.contains(model); });
            // Copied so that take runs without the mutex and the other threads can store answers
            // meanwhile.
            answer = answers.value(model);
        }
        take(model, answer);
    }
    // The threads use this function's locals by reference, so they must end before it returns.
    for (std::thread &thread : threads)
        thread.join();
}
