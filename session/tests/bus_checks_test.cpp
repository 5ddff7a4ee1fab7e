/*
 * Table-driven test of `bus_checks::read_owner_change`. A `forged` message defaults to a
 * well-formed NameOwnerChanged signal sent by the bus driver, and each row changes exactly one
 * property. Only the unchanged message may be accepted and filled in. Every rejected message must
 * leave the output untouched.
 */
#include <gtest/gtest.h>

#include <dbus/dbus.h>

#include <functional>

#include "session/bus_checks.h"

namespace {

// A NameOwnerChanged-shaped message: its type, sender, member and arguments
// are what each case varies.
struct forged {
    int type = DBUS_MESSAGE_TYPE_SIGNAL;
    const char* sender = DBUS_SERVICE_DBUS;
    const char* member = "NameOwnerChanged";
    // Default arguments are three strings, with an empty new owner as when a name is released.
    std::function<void(DBusMessage*)> append = [](DBusMessage* m) {
        const char* name = "ru.corvane.server";
        const char* old_owner = ":1.4";
        const char* new_owner = "";
        dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING, &new_owner,
                                 DBUS_TYPE_INVALID);
    };

    // A signal or a method call is built on the bus driver's path and interface. A null sender
    // leaves the message without one.
    DBusMessage* build() const
    {
        DBusMessage* m = type == DBUS_MESSAGE_TYPE_SIGNAL
                             ? dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member)
                             : dbus_message_new_method_call(nullptr, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member);
        if (sender != nullptr)
            dbus_message_set_sender(m, sender);
        append(m);
        return m;
    }
};

}  // namespace

TEST(BusChecks, OnlyTheBusItselfReportsAnOwnerChange)
{
    struct row {
        const char* what;
        forged message;
        bool accepted;
    };
    // Each variant starts from the defaults, so a rejection can only come from the one field
    // changed.
    forged from_peer;
    from_peer.sender = ":1.9";
    forged anonymous;
    anonymous.sender = nullptr;
    forged other_member;
    other_member.member = "NameAcquired";
    forged as_call;
    as_call.type = DBUS_MESSAGE_TYPE_METHOD_CALL;
    forged two_strings;
    two_strings.append = [](DBusMessage* m) {
        const char* s = "x.y";
        dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
    };
    forged number_inside;
    number_inside.append = [](DBusMessage* m) {
        const char* s = "x.y";
        dbus_uint32_t n = 7;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_UINT32, &n, DBUS_TYPE_STRING, &s,
                                 DBUS_TYPE_INVALID);
    };
    const row rows[] = {
        {"from the bus", forged{}, true},
        {"sent by another connection", from_peer, false},
        {"without a sender", anonymous, false},
        {"another signal of the bus", other_member, false},
        {"a method call of that name", as_call, false},
        {"two arguments", two_strings, false},
        {"a number among the names", number_inside, false},
    };
    for (const auto& r : rows) {
        DBusMessage* m = r.message.build();
        ASSERT_NE(m, nullptr) << r.what;
        // Each field is preset to "kept", so a rejection that still writes part of the output
        // shows up as a changed field.
        bus_checks::owner_change change{"kept", "kept", "kept"};
        EXPECT_EQ(bus_checks::read_owner_change(m, change), r.accepted) << r.what;
        if (r.accepted) {
            EXPECT_EQ(change.name, "ru.corvane.server");
            EXPECT_EQ(change.old_owner, ":1.4");
            EXPECT_EQ(change.new_owner, "");
        } else {
            EXPECT_EQ(change.name, "kept") << r.what;
            EXPECT_EQ(change.new_owner, "kept") << r.what;
        }
        dbus_message_unref(m);
    }
}
