#pragma once

#include <string>
#include <utility>
#include <vector>

#include "client/dbus_client.h"
#include "crypto/crypto_factory.h"
#include "nrvface_http/http_server.h"

// The connector's reading (GET) and changing (POST) endpoints, and what they
// borrow from the program. The program fills the context once at start,
// before the server accepts, and keeps it alive while the server runs; the
// handlers run on the main loop one after another, so they share it without
// locks. "/close", "/" and the default reply belong to the program itself.
namespace nrvface {

struct endpoint_context {
    // The administrator's session with the proxy, opened at start. The
    // handlers send every request through its protocol; "/make_disk" lends
    // itself a longer reply time and puts the earlier one back.
    DbusClient* client = nullptr;

    // The configuration as read at start: the key containers' directory
    // ("~" already expanded), the disk images' directory, and every pair of
    // the file in the reader's order for "/get_config".
    std::string container_path;
    std::string virtual_disk_path;
    std::vector<std::pair<std::string, std::string>> config_pairs;

    // Seeded at start; the container list hashes the files with it. Left
    // unseeded, the list goes out with empty ids.
    crypto_factory factory;

    // The environment the package query runs with, one "NAME=value" per
    // entry; empty: the connector's own at the time of the query.
    std::vector<std::string> environment;
};

// Registers every reading and changing endpoint. The context must outlive
// the table or server.
void register_endpoints(http::handler_table& table, endpoint_context& context);
void register_endpoints(HttpServer& server, endpoint_context& context);

}  // namespace nrvface
