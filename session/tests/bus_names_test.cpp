// Which logins the system serves: the one check that stands before a login
// becomes a path, a bus name and the XML of its policy.
#include <gtest/gtest.h>

#include <string>

#include "session/bus_checks.h"
#include "session/bus_names.h"
#include "session/conf_generator.h"

namespace {

// Table of logins with the verdict expected from `misc::is_login_name`. Limits shown: up to 32
// characters, no leading digit, dot or hyphen, no empty or doubled dot components, no trailing
// dot, ASCII only, no embedded NUL, and the exact words "server" and "helper" refused while
// "servers" passes.
TEST(LoginName, ThePortableLoginsThatMakeABusName)
{
    const struct {
        std::string login;
        bool served;
    } cases[] = {
        {"alice", true},
        {"_a", true},
        {"a-b", true},
        {"A_9-z", true},
        {"j.doe", true},
        {"a.b.c", true},
        {"a._b", true},
        {"a.-b", true},
        {"a-.b", true},
        {"x9.y", true},
        {std::string(32, 'u'), true},
        {"a." + std::string(30, 'b'), true},
        {std::string(33, 'u'), false},
        {"", false},
        {".", false},
        {"..", false},
        {".j", false},
        {"j.", false},
        {"j..doe", false},
        {"1abc", false},
        {"123", false},
        {"j.2doe", false},
        {"-a", false},
        {"../x", false},
        {"a/b", false},
        {"a\"b", false},
        {"a'b", false},
        {"x<y", false},
        {"a>b", false},
        {"a&b", false},
        {"a b", false},
        {"a;b", false},
        {"a$", false},
        {"a:b", false},
        {"a\nb", false},
        {"a\tb", false},
        {"\xc3\xa9t\xc3\xa9", false},
        {std::string("a\0b", 3), false},
        {"server", false},
        {"helper", false},
        {"servers", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        EXPECT_EQ(misc::is_login_name(c.login), c.served);
        if (!c.served)
            continue;
        // What it is checked for: a bus name, and a policy for it.
        const std::string name = misc::get_server_bus_name(c.login);
        // Each accepted login must also give a valid bus name, both bare and with a UUID-shaped
        // suffix.
        EXPECT_TRUE(bus_checks::valid_bus_name(name));
        EXPECT_TRUE(bus_checks::valid_bus_name(name + "-0123abcd-0000-4000-8000-000000000000"));
        std::error_code ec;
        // The generated policy must name the login itself as the user, and the file must be the
        // bus name plus ".conf".
        const auto [policy, file] = conf_generator::generate(name, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_NE(policy.find("<policy user=\"" + c.login + "\">"), std::string::npos);
        EXPECT_EQ(file, name + ".conf");
    }
}

}  // namespace
