// The administrator's proxy keeps a small record of its web connector and
// never asks a connector that has not announced where it listens: one that
// was started but is still starting, or failed to, is left alone at stop.
#include "connector_handler.h"

#include <glib.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "client/program.h"
#include "client/util_checks.h"
#include "database/requests.h"
#include "foundation/cast.h"
#include "foundation/logger.h"
#include "foundation/serializer.h"
#include "foundation/spawn_error.h"
#include "foundation/spawner.h"
#include "gurl.h"
#include "proxy.h"
#include "session/reply.h"
#include "session/transfer_error.h"

namespace nrvopen::connector_handler {

namespace {

// The connector's own output goes nowhere: the proxy has no terminal.
constexpr int spawn_flags = G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;
constexpr const char* close_path = "/close";

// An announcement is empty (the connector is gone) or exactly two items,
// the address and a 32-bit port; anything else would read as port 0.
bool read_announcement(const bytes& payload, ConnectorInfo& info)
{
    if (payload.empty())
        return true;
    Serializer list;
    list.deserialize(payload);
    if (list.size() != 2 || list[1].size() != sizeof(std::int32_t))
        return false;
    try {
        info.deserialize(payload);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

bytes state_payload(const ConnectorContext& connector)
{
    Serializer list;
    list.push_back(cast::to_vector<int>(connector.state));
    if (connector.state == connector_state::running) {
        list.push_back(cast::to_vector(connector.ip));
        list.push_back(cast::to_vector<int>(connector.port));
    }
    return list.serialize();
}

bool apply(ConnectorContext& connector, const ConnectorInfo& info)
{
    if (util::is_port_valid(info.port)) {
        connector.port = info.port;
        // A connector started by nrvopen announces an empty address: the
        // configured one stays.
        if (util::is_ip_address_valid(info.address))
            connector.ip = info.address;
        connector.state = connector_state::running;
        return true;
    }
    if (info.port == -1) {
        connector.state = connector_state::none;
        return true;
    }
    return false;
}

bytes update_connector_state(route::call& call, std::error_code&)
{
    auto connector = proxy_handler::object<ConnectorContext>(call, named::connector);
    if (!connector)
        return {};
    if (!proxy_handler::session_open(call))
        return reply_builder::failure();
    std::error_code ec;
    const bytes& payload = call.payload(ec);
    ConnectorInfo info;
    if (!ec && !read_announcement(payload, info))
        ec = transfer_error::invalid_argument;
    if (ec) {
        nrvl::Logger::warning("Cannot retrieve request data: %s", ec.message());
        return proxy_handler::error_response(ec);
    }
    const bool accepted = apply(*connector, info);
    nrvl::Logger::info("The request was processed: %s", "ConnectorUpdate");
    return accepted ? reply_builder::success() : reply_builder::failure();
}

bytes get_connector_state(route::call& call, std::error_code&)
{
    auto connector = proxy_handler::object<ConnectorContext>(call, named::connector);
    if (!connector)
        return {};
    if (!proxy_handler::session_open(call))
        return reply_builder::failure();
    nrvl::Logger::info("The request was processed: %s", "ConnectorState");
    return reply_builder(reply_status_code::success, state_payload(*connector)).obtain();
}

bool try_terminate_connector(ConnectorContext& connector)
{
    if (connector.state != connector_state::running)
        return true;
    nrvl::Logger::info("%s", "Send a termination request to nrvface");
    GError* error = nullptr;
    const std::string answer = gurl::get(connector.ip, connector.port, close_path, &error);
    const std::unique_ptr<GError, decltype(&g_error_free)> owned(error, g_error_free);
    if (!answer.empty()) {
        nrvl::Logger::info("%s", "Nrvface was successfully shut down");
        return true;
    }
    nrvl::Logger::warning("Unable to close nrvface: %s",
                          error != nullptr ? error->message : "the connection was closed without an answer");
    return false;
}

bool spawn_nrvface(const ConfigContext& config, std::error_code& ec)
{
    // The five entries come before the inherited environment.
    const std::vector<std::string> entries = {
        environment::build("SPAWNED_FROM_PROCESS", "YES"),
        environment::build("NRV_WEB_ROOT", config.web_root),
        environment::build("NRV_WEBSERVER_PORT", ":" + config.web_port),
        environment::build("NRV_FACE_URL", "http://" + config.face_ip),
        environment::build("NRV_FACE_PORT", ":" + config.face_port),
    };
    std::vector<const char*> env;
    for (const std::string& entry : entries)
        env.push_back(entry.c_str());

    Spawner spawner(nrvface_program);
    spawner.argv({"-p", config.face_port.c_str(), "-t", config.face_timeout.c_str()}).envp(env).pass_env();
    // The connector is started while the opener still holds the terminal
    // it was run from, and it outlives that terminal: in a session of its
    // own a hang-up there never reaches it. A SIGHUP would end it at
    // start-up, or after start-up end the administrator's whole session.
    spawner.setflags(spawn_flags).new_session();
    GError* error = nullptr;
    if (spawner.spawn_async(&error))
        return true;
    ec = error != nullptr ? std::error_code(spawn_errno(error), std::system_category())
                          : std::error_code(EIO, std::generic_category());
    if (error != nullptr)
        g_error_free(error);
    return false;
}

}  // namespace nrvopen::connector_handler
