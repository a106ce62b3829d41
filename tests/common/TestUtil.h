#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QString>
#include <QTranslator>

#include "contracts/HandoffAnnotations.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace ql::test {

using namespace std::chrono_literals;

struct TimedOut : std::runtime_error
{
    TimedOut() : std::runtime_error("timed out waiting in a test") {}
};

// Turns the GUI event loop until pred() holds or the timeout passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// Turns the event loop for the given time.
void spin(std::chrono::milliseconds duration);

// Qt's own Japanese translations installed on the application, as the program installs them at
// start (Qt's messages, network errors among them, then read in Japanese) until the returned
// translator is destroyed; null when Qt's Japanese catalogue is missing.
std::unique_ptr<QTranslator> installQtJapanese();

namespace detail {
template <typename T> struct Outcome
{
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
};
struct Unit
{};
} // namespace detail

// Runs a task to completion on the event loop (the loop keeps turning), rethrowing its error.
// Throws TimedOut when it does not finish in time.
template <typename T> T await(QCoro::Task<T> task, std::chrono::milliseconds timeout = 10s)
{
    using V = std::conditional_t<std::is_void_v<T>, detail::Unit, T>;
    auto outcome = std::make_shared<detail::Outcome<V>>();
    auto runner = [](QCoro::Task<T> t, std::shared_ptr<detail::Outcome<V>> o) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                o->value = detail::Unit{};
            } else {
                o->value.emplace(co_await std::move(t));
            }
        } catch (...) {
            o->error = std::current_exception();
        }
        o->done = true;
    };
    runner(std::move(task), outcome);
    if (!waitUntil([&] { return outcome->done; }, timeout)) {
        throw TimedOut();
    }
    ql::detail::handoffAcquire();
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome->value);
    }
}

// Awaits a future through the event loop, as the GUI thread would.
template <typename T> T await(QFuture<T> future, std::chrono::milliseconds timeout = 10s)
{
    auto wrapper = [](QFuture<T> f) -> QCoro::Task<T> {
        if constexpr (std::is_void_v<T>) {
            co_await f;
            f.waitForFinished();
        } else {
            co_return co_await f;
        }
    };
    return await<T>(wrapper(std::move(future)), timeout);
}

} // namespace ql::test
