/*
 * Binds every reading and changing endpoint to its path through one list in register_all. Each
 * register_endpoints overload supplies an add function, so the same list fills either a handler
 * table or a server. Every handler captures a pointer to the context rather than a copy, so all
 * handlers share the one context the program keeps alive.
 */
#include "endpoints.h"

#include <functional>

#include "changing_endpoints.h"
#include "reading_endpoints.h"

namespace nrvface {

namespace {

using add_handler = std::function<void(http::method, const std::string&, http::handler)>;

using http::method;

void register_all(const add_handler& add, endpoint_context& context)
{
    // The pointer is taken once and captured by every handler, so the context must outlive them
    // all.
    endpoint_context* c = &context;
    // The reading endpoints take no body.
    const auto get = [&add](const char* path, std::function<std::string()> read) {
        // The wrapper ignores the request body, so each reading function keeps its no-argument
        // form.
        add(method::get, path, [read = std::move(read)](const std::string&) { return read(); });
    };
    get("/get_config", [c] { return reading::get_config(*c); });
    get("/version", [c] { return reading::version(*c); });
    get("/status", [c] { return reading::status(*c); });
    get("/self", [c] { return reading::self(*c); });
    get("/fs_list", [] { return reading::fs_list(); });
    get("/container_list", [c] { return reading::container_list(*c); });
    get("/disk_list", [c] { return reading::disk_list(*c); });
    get("/system_user_list", [c] { return reading::system_user_list(*c); });

    using change = std::string (*)(endpoint_context&, const std::string&);
    const auto post = [&add, c](const char* path, change act) {
        // Each POST handler passes the shared context and the raw body to its function. A plain
        // function pointer is enough because these functions carry no other state.
        add(method::post, path, [c, act](const std::string& body) { return act(*c, body); });
    };
    post("/make_key", changing::make_key);
    post("/make_user", changing::make_user);
    post("/make_disk", changing::make_disk);
    post("/remove_user", changing::remove_user);
    post("/mount", changing::mount);
    post("/unmount", changing::unmount);
}

}  // namespace

void register_endpoints(http::handler_table& table, endpoint_context& context)
{
    // The two overloads differ only in where the add function sends each handler.
    register_all([&table](http::method m, const std::string& path,
                          http::handler h) { table.register_handler(m, path, std::move(h)); },
                 context);
}

void register_endpoints(HttpServer& server, endpoint_context& context)
{
    register_all([&server](http::method m, const std::string& path,
                           http::handler h) { server.register_handler(m, path, std::move(h)); },
                 context);
}

}  // namespace nrvface
