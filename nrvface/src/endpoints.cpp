#include "endpoints.h"

#include <functional>

namespace nrvface {

namespace {

using add_handler = std::function<void(http::method, const std::string&, http::handler)>;

void register_all(const add_handler& add, endpoint_context& context)
{
    (void)add;
    (void)context;
}

}  // namespace

void register_endpoints(http::handler_table& table, endpoint_context& context)
{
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
