// The connector's one session with the administrator's proxy. The proxy may
// still be starting when nrvopen starts the connector, so Start is tried
// again until the deadline; the pause between tries keeps a missing proxy
// from turning into a busy loop of requests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#include "client/dbus_client.h"
#include "client/program.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "database/requests.h"
#include "foundation/cast.h"
#include "nrvface.h"
#include "session/bus_names.h"
#include "session/network_error.h"

namespace nrvface {

namespace {

namespace in = dbus_iface::session;

// setup_client sets this as the session's reply time; the tests expect /reply_time to report
// 60000.
constexpr int reply_timeout_ms = 60000;
// The pause between tries of Start; it is cut short when less time remains.
constexpr std::chrono::milliseconds retry_pause{200};

}  // namespace

SimpleTimer::~SimpleTimer()
{
    // Stopping joins the worker, whose lambda captures this, before the members it uses are
    // destroyed.
    stop();
}

void SimpleTimer::start(std::chrono::milliseconds duration, std::function<void()> callback)
{
    // Joins any earlier worker first, because assigning to a joinable std::thread calls
    // std::terminate.
    stop();
    {
        const std::lock_guard lock(m_mutex);
        m_stopped = false;
        m_deadline = std::chrono::steady_clock::now() + duration;
    }
    m_worker = std::thread([this, callback = std::move(callback)] {
        std::unique_lock lock(m_mutex);
        // wait_until returns the predicate, so false means the deadline passed without stop; the
        // lock is released before the callback so the callback may itself lock the mutex, as
        // remaining() does.
        if (!m_wake.wait_until(lock, m_deadline, [this] { return m_stopped; })) {
            lock.unlock();
            callback();
        }
    });
}

void SimpleTimer::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    // Wakes a waiting worker at once; join also waits for a callback that is already running.
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

std::int64_t SimpleTimer::remaining() const
{
    const std::lock_guard lock(m_mutex);
    const auto left = m_deadline - std::chrono::steady_clock::now();
    // Gives 0 once the deadline has passed; otherwise the remaining time truncated to whole
    // milliseconds.
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
}

bool setup_client(DbusClient& client, bool, std::error_code& ec)
{
    if (!client.connect(DBUS_BUS_SESSION, ec))
        return false;
    auto& network = client.protocol().network();
    network.set_destination(misc::get_server_bus_name());
    network.set_timeout(reply_timeout_ms);
    network.set_interface(in::session::open());
    return true;
}

bool open_session(transfer_client& client, const AppContext& app, std::error_code& ec)
{
    // Seconds become milliseconds, clamped to the int range: a timeout of 30 gives 30000, and a
    // timeout too large for int gives INT_MAX.
    const std::int64_t wanted = static_cast<std::int64_t>(app.timeout) * 1000;
    const int deadline = static_cast<int>(std::clamp<std::int64_t>(wanted, 0, INT_MAX));
    auto& network = client.network();
    const int saved = network.get_timeout();
    // The deadline becomes the reply time only when none is set (a negative value); restore puts
    // the saved value back on every return path.
    if (saved < 0)
        network.set_timeout(deadline);
    const auto restore = [&] { network.set_timeout(saved); };

    std::atomic<bool> expired{false};
    SimpleTimer timer;
    timer.start(std::chrono::milliseconds(deadline), [&expired] { expired.store(true); });
    while (!expired.load()) {
        std::error_code step;
        if (client.open(false, step)) {
            timer.stop();
            restore();
            return true;
        }
        // Only not_processed (no handler, service not running, or a timeout) is retried; any other
        // error returns at once.
        if (step != network_error::not_processed) {
            restore();
            ec = step;
            return false;
        }
        const std::int64_t left = timer.remaining();
        // Each try may wait no longer than the time left, and at least 1 ms: with 150 ms left and
        // a reply time of 60000, the next try waits 150.
        if (left < network.get_timeout())
            network.set_timeout(static_cast<int>(std::max<std::int64_t>(left, 1)));
        // The pause is min(200 ms, time left), so the last pause ends about when the timer fires.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(retry_pause, std::chrono::milliseconds(left)));
    }
    restore();
    ec = network_error::not_processed;
    return false;
}

bool is_admin_session(transfer_client& client, std::error_code& ec)
{
    const remote::reply answer = remote::call(client, in::info::get_type(), ec);
    if (ec)
        return false;
    // A reply that arrives but refuses gives false with ec left clear; only a success naming the
    // admin type gives true.
    return answer.status.code() == reply_status_code::success &&
           cast::to_integer<unsigned>(answer.payload) == session_type::admin;
}

bool update_proxy_info(transfer_client& client, const AppContext& app, const ConfigContext& config, std::error_code& ec)
{
    ConnectorInfo info(config.nrvface_ip, app.port);
    // The connector's address and port are sent serialized as the request's payload.
    const remote::reply answer = remote::call(client, in::service::update_connector_state(), info.serialize(), ec);
    return !ec && answer.status.code() == reply_status_code::success;
}

}  // namespace nrvface
