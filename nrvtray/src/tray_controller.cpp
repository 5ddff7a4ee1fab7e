// The controller's handlers and work. Handlers run as GTK or D-Bus callbacks
// and only look at the state and queue closures; the closures send the
// requests. No exception may leave a callback into GTK, GLib or libdbus, so
// each callback runs its body through callback().
//
// Nested guards follow app_context.h: scene then sources, session then
// sources, session then tray; Exit takes all four at once. A window taken
// out of the scene is dropped after the scene guard is released, so that
// nothing GTK does while it closes can meet a held guard.

#include "tray_controller.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <string.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "client/client_error.h"
#include "client/session_iface.h"
#include "foundation/i18n.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "foundation/secret.h"
#include "tray_popup.h"
#include "tray_requests.h"

namespace nrvtray {

namespace {

using foundation::tr;

// Keys of the menu's items: status lines and buttons have key spaces of
// their own.
constexpr unsigned status_key = 0;
constexpr unsigned mount_key = 0;
constexpr unsigned unmount_key = 1;
constexpr unsigned open_key = 2;
constexpr unsigned exit_key = 4;

// Slots of a window's container.
constexpr unsigned window_slot = 0;
constexpr unsigned label_slot = 1;
constexpr unsigned entry_slot = 2;

// The value of EBUSY, whichever category the daemon's answer names.
constexpr int busy_value = 16;

constexpr int password_length = 64;

// Return code 4's text: the tray says it when the proxy has no password yet.
const char* session_not_established()
{
    return tr("Session isn't established");
}

template <typename Body>
void callback(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

AppContext& app_of(void* data)
{
    return *static_cast<AppContext*>(data);
}

void notify(AppContext& app, const std::string& text)
{
    app.notifier.send(text);
}

// The message's text, and ": " with the error's message when there is one.
std::string with_error(tray_message message, const std::error_code& ec)
{
    std::string text = message_to_string(message);
    if (ec)
        text += std::string(": ") + ec.message();
    return text;
}

// The session's client, or null with the error set: every request fails
// alike without one.
DbusClient* client_of(session_context& session, std::error_code& ec)
{
    if (!session.client) {
        ec = client_error::not_connected;
        return nullptr;
    }
    return session.client.get();
}

// The countdown of the unmount window with its one-second timer, kept in
// the window's container so that the timer goes with the window: a window
// closed and opened again within a second never has two timers ticking it.
struct countdown {
    countdown() = default;
    countdown(const countdown&) = delete;
    countdown& operator=(const countdown&) = delete;
    ~countdown()
    {
        if (source != nullptr) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }

    widget_env::unmount_widget::timer_context timer;
    GSource* source = nullptr;
};

// The entry's whole text as its UTF-8 bytes; the entry is emptied, so the
// text does not outlive this call in the widget.
foundation::secret_bytes take_password(GtkEntry* entry)
{
    const char* text = gtk_entry_get_text(entry);
    foundation::secret_bytes password;
    if (text != nullptr)
        password.assign(text, text + std::strlen(text));
    gtk_entry_set_text(entry, "");
    return password;
}

// Takes the window of id out of the scene (an empty container when there
// is none). The caller drops it once the scene guard is released; a typed
// password still in the entry is cleared first.
WidgetContainer take_window(screen_scene& scene, widget_id id)
{
    const auto found = scene.find(id);
    if (found == scene.end())
        return {};
    WidgetContainer taken = std::move(found->second);
    scene.erase(found);
    const auto entry = taken.widgets.find(entry_slot);
    if (entry != taken.widgets.end() && entry->second && entry->second->self() != nullptr)
        gtk_entry_set_text(GTK_ENTRY(entry->second->self()), "");
    return taken;
}

// Cancel of either window: the window leaves the scene (released once the
// guard is), nothing is sent.
void dismiss(void* data, widget_id id)
{
    callback([&] {
        AppContext& app = app_of(data);
        WidgetContainer closing;
        {
            auto scene = app.scene.guard();
            closing = take_window(*scene, id);
        }
    });
}

std::string countdown_text(int seconds)
{
    // The number is put in by hand rather than by a printf of the translated
    // text: a catalogue's text is never read as a format.
    std::string text = tr("After %d seconds the virtual disk will be unmounted automatically");
    const auto at = text.find("%d");
    if (at != std::string::npos)
        text.replace(at, 2, std::to_string(seconds));
    return text;
}

void window_frame(Window& window, const char* title, int width, int height)
{
    window.position(GTK_WIN_POS_CENTER)
        .title(title)
        .default_size(width, height)
        .resizable(false)
        .keep_above(true)
        .border_width(10);
}

Grid dialog_grid()
{
    Grid grid;
    grid.sink().column_homogeneous(true).row_spacing(10);
    return grid;
}

void connect_close(Window& window, gboolean (*handler)(GtkWidget*, GdkEvent*, gpointer), AppContext& app)
{
    g_signal_connect_data(window.self(), "delete-event", G_CALLBACK(handler), &app, nullptr,
                          static_cast<GConnectFlags>(0));
}

}  // namespace

namespace widget::password {
void display(AppContext& app);
}
namespace widget::unmount {
void display(AppContext& app);
}

// --- the menu's three states -----------------------------------------------

namespace widget::tray {

namespace {

void show_state(AppContext& app, const char* line, bool mounted)
{
    auto menu = app.tray_widget.guard();
    if (status* text = menu->get_status(status_key))
        text->set_label(tr(line));
    if (MenuButton* mount = menu->get_button(mount_key))
        mount->sensitive(!mounted);
    if (MenuButton* unmount = menu->get_button(unmount_key))
        unmount->sensitive(mounted);
    if (MenuButton* open = menu->get_button(open_key))
        open->sensitive(mounted);
}

}  // namespace

void update_mounted(AppContext& app)
{
    show_state(app, "Status: Mounted", true);
}

void update_unmounted(AppContext& app)
{
    show_state(app, "Status: Not mounted", false);
}

void update_not_created(AppContext& app)
{
    show_state(app, "Status: Not created", false);
}

}  // namespace widget::tray

// --- work ----------------------------------------------------------------

namespace subhandler {

void try_mount(AppContext& app)
{
    std::error_code ec;
    {
        auto session = app.session.guard();
        if (session->secured == 0) {
            notify(app, message_to_string(tray_message::not_mounted) + ": " + session_not_established());
            return;
        }
        DbusClient* client = client_of(*session, ec);
        if (client == nullptr || !requests::mount(*client, ec)) {
            notify(app, with_error(tray_message::not_mounted, ec));
            return;
        }
    }
    notify(app, message_to_string(tray_message::mounted));
    widget::tray::update_mounted(app);
}

void handle_mount_request(AppContext& app)
{
    auto session = app.session.guard();
    std::error_code ec;
    DbusClient* client = client_of(*session, ec);
    const bool secure = client != nullptr && requests::check_session_state(*client, ec);
    if (secure) {
        // Secured meanwhile by an opener typed by hand: no password needed.
        session->secured = 1;
        event_loop::attach(app, [&app] { try_mount(app); });
    } else if (!ec) {
        event_loop::attach(app, [&app] { widget::password::display(app); });
    } else {
        notify(app, with_error(tray_message::not_mounted, ec));
    }
}

void establish_and_try_mount(AppContext& app, foundation::secret_bytes& password)
{
    auto session = app.session.guard();
    std::error_code ec;
    DbusClient* client = client_of(*session, ec);
    if (client == nullptr) {
        foundation::wipe(password);
        notify(app, with_error(tray_message::not_mounted, ec));
        return;
    }
    if (session->secured == 0) {
        const bool established = requests::establish_session(*client, password, ec);
        foundation::wipe(password);
        if (!established) {
            notify(app, with_error(tray_message::not_mounted, ec));
            return;
        }
        session->secured = 1;
    }
    foundation::wipe(password);
    if (!requests::mount(*client, ec)) {
        notify(app, with_error(tray_message::not_mounted, ec));
        return;
    }
    notify(app, message_to_string(tray_message::mounted));
    widget::tray::update_mounted(app);
}

bool soft_unmount(AppContext& app, std::error_code& ec)
{
    {
        auto session = app.session.guard();
        DbusClient* client = client_of(*session, ec);
        if (client == nullptr || !requests::unmount(*client, ec))
            return false;
        widget::tray::update_unmounted(app);
    }
    return true;
}

bool force_unmount(AppContext& app, std::error_code& ec)
{
    auto session = app.session.guard();
    DbusClient* client = client_of(*session, ec);
    if (client == nullptr || !requests::unmount_force(*client, ec))
        return false;
    widget::tray::update_unmounted(app);
    return true;
}

void try_unmount(AppContext& app)
{
    std::error_code ec;
    if (soft_unmount(app, ec)) {
        notify(app, message_to_string(tray_message::unmounted));
        widget::tray::update_unmounted(app);
    } else if (ec.value() == busy_value) {
        event_loop::attach(app, [&app] { widget::unmount::display(app); });
    } else {
        notify(app, with_error(tray_message::not_unmounted, ec));
    }
}

void try_force_unmount(AppContext& app)
{
    std::error_code ec;
    if (force_unmount(app, ec))
        notify(app, message_to_string(tray_message::unmounted));
    else
        notify(app, with_error(tray_message::not_unmounted, ec));
}

void launch_ready(GObject*, GAsyncResult* result, gpointer data)
{
    callback([&] {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
            const std::string why = error != nullptr ? error->message : "";
            if (error != nullptr)
                g_error_free(error);
            notify(app_of(data), message_to_string(tray_message::unable_open_dir) + ": " + why);
        }
    });
}

void open_mounted_dir(AppContext& app)
{
    const std::string path = std::string(nrvpath::vd_mount_dir) + "/" + os::getuser();
    std::error_code ec;
    const std::string uri = os::exists(path) ? directory_uri(path, ec) : std::string();
    if (uri.empty()) {
        const std::string why = ec ? ec.message() : std::string(strerror(ENOENT));
        notify(app, message_to_string(tray_message::unable_open_dir) + ": " + why);
        return;
    }
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launch_ready, &app);
}

void update_disk_state(AppContext& app)
{
    auto session = app.session.guard();
    std::error_code ec;
    DbusClient* client = client_of(*session, ec);
    DiskStateInfo info;
    if (client == nullptr || !requests::get_disk_status(*client, info, ec)) {
        notify(app, with_error(tray_message::unable_get_status, ec));
        return;
    }
    switch (info.state) {
    case disk_state::mounted:
        notify(app, message_to_string(tray_message::mounted));
        widget::tray::update_mounted(app);
        break;
    case disk_state::unmounted:
        notify(app, message_to_string(tray_message::unmounted));
        widget::tray::update_unmounted(app);
        break;
    case disk_state::created:
        widget::tray::update_unmounted(app);
        break;
    case disk_state::not_created:
        widget::tray::update_not_created(app);
        break;
    }
}

}  // namespace subhandler

// --- the windows -------------------------------------------------------------

namespace handler::password_widget {

namespace {

void queue_password(AppContext& app, foundation::secret_bytes&& password)
{
    event_loop::attach(app, event_loop::password_priority, [&app, password = std::move(password)]() mutable {
        subhandler::establish_and_try_mount(app, password);
    });
}

}  // namespace

namespace entry {

void get_text(GtkEntry* entry, void* data)
{
    callback([&] {
        AppContext& app = app_of(data);
        foundation::secret_bytes password = take_password(entry);
        WidgetContainer closing;
        {
            auto scene = app.scene.guard();
            closing = take_window(*scene, widget_id::password);
            queue_password(app, std::move(password));
        }
    });
}

}  // namespace entry

namespace button {

void auth(GtkButton*, void* data)
{
    callback([&] {
        AppContext& app = app_of(data);
        WidgetContainer closing;
        {
            auto scene = app.scene.guard();
            const auto found = scene->find(widget_id::password);
            if (found == scene->end())
                return;
            const auto slot = found->second.widgets.find(entry_slot);
            if (slot != found->second.widgets.end() && slot->second && slot->second->self() != nullptr)
                queue_password(app, take_password(GTK_ENTRY(slot->second->self())));
            closing = take_window(*scene, widget_id::password);
        }
    });
}

void cancel(GtkButton*, void* data)
{
    dismiss(data, widget_id::password);
}

}  // namespace button

// The title bar's close is the Cancel button's: the window leaves the
// store, so Mount can show it again, and nothing is sent.
gboolean close(GtkWidget*, GdkEvent*, gpointer data)
{
    dismiss(data, widget_id::password);
    return TRUE;
}

}  // namespace handler::password_widget

namespace handler::unmount_widget {

namespace button {

void force_unmount(GtkButton*, void* data)
{
    callback([&] {
        AppContext& app = app_of(data);
        WidgetContainer closing;
        {
            auto scene = app.scene.guard();
            if (!scene->contains(widget_id::unmount))
                return;
            closing = take_window(*scene, widget_id::unmount);
            event_loop::attach(app, [&app] { subhandler::try_force_unmount(app); });
        }
    });
}

void cancel(GtkButton*, void* data)
{
    dismiss(data, widget_id::unmount);
}

}  // namespace button

// Closing from the title bar dismisses the countdown as Cancel does: the
// disk stays mounted, nothing is forced later.
gboolean close(GtkWidget*, GdkEvent*, gpointer data)
{
    dismiss(data, widget_id::unmount);
    return TRUE;
}

namespace timer {

gboolean timer(gpointer data)
{
    gboolean keep = FALSE;
    callback([&] {
        AppContext& app = app_of(data);
        WidgetContainer closing;
        auto scene = app.scene.guard();
        const auto found = scene->find(widget_id::unmount);
        if (found == scene->end())
            return;
        auto* counting = found->second.data.get_if<countdown>();
        // The timer of a window that has gone, should it ever outlive it.
        if (counting == nullptr || counting->source != g_main_current_source())
            return;
        auto& count = counting->timer;
        if (count.ticks >= count.limit) {
            closing = take_window(*scene, widget_id::unmount);
            event_loop::attach(app, [&app] { subhandler::try_force_unmount(app); });
            return;
        }
        const auto slot = found->second.widgets.find(label_slot);
        auto* label = slot != found->second.widgets.end() ? dynamic_cast<Label*>(slot->second.get()) : nullptr;
        if (label == nullptr)
            return;
        const int remaining = count.limit - count.ticks;
        ++count.ticks;
        label->set_label(countdown_text(remaining).c_str());
        keep = TRUE;
    });
    return keep;
}

}  // namespace timer

}  // namespace handler::unmount_widget

namespace widget::password {

void display(AppContext& app)
{
    auto scene = app.scene.guard();
    // One password window at a time: the one on screen stays.
    if (scene->contains(widget_id::password))
        return;

    Window window;
    window_frame(window, tr("Verification"), 250, 100);
    Entry entry;
    entry.sink()
        .placeholder_text(tr("Password: "))
        .max_length(password_length)
        .visibility(false)
        .connect("activate", handler::password_widget::entry::get_text, &app);
    Button auth(tr("Authenticate"));
    auth.sink().connect("clicked", handler::password_widget::button::auth, &app);
    Button cancel(tr("Cancel"));
    cancel.sink().connect("clicked", handler::password_widget::button::cancel, &app);
    Grid grid = dialog_grid();
    grid.attach(entry, 0, 0, 4, 1).attach(auth, 0, 1, 2, 1).attach(cancel, 2, 1, 2, 1);
    window.attach(grid);
    connect_close(window, handler::password_widget::close, app);

    WidgetContainer container;
    container.widgets.emplace(window_slot, window.clone());
    container.widgets.emplace(entry_slot, entry.clone());
    scene->emplace(widget_id::password, std::move(container));
    window.show();
}

}  // namespace widget::password

namespace widget::unmount {

void display(AppContext& app)
{
    auto scene = app.scene.guard();
    // One countdown at a time: a second Unmount leaves it going as it is.
    if (scene->contains(widget_id::unmount))
        return;

    Window window;
    window_frame(window, tr("Virtual disk unmount"), 300, 80);
    WidgetContainer container;
    container.data = make_uniform<countdown>();
    auto& counting = container.data.get<countdown>();
    counting.timer.ticks = 1;
    Label label(countdown_text(counting.timer.limit).c_str());
    Button force(tr("Force unmount"));
    force.sink().connect("clicked", handler::unmount_widget::button::force_unmount, &app);
    Button cancel(tr("Cancel"));
    cancel.sink().connect("clicked", handler::unmount_widget::button::cancel, &app);
    Grid grid = dialog_grid();
    grid.attach(label, 0, 0, 4, 1).attach(force, 0, 1, 2, 1).attach(cancel, 2, 1, 2, 1);
    window.attach(grid);
    connect_close(window, handler::unmount_widget::close, app);

    container.widgets.emplace(window_slot, window.clone());
    container.widgets.emplace(label_slot, label.clone());
    counting.source = g_timeout_source_new_seconds(1);
    g_source_set_callback(counting.source, handler::unmount_widget::timer::timer, &app, nullptr);
    g_source_attach(counting.source, nullptr);
    scene->emplace(widget_id::unmount, std::move(container));
    window.show();
}

}  // namespace widget::unmount

// --- the menu's handlers -------------------------------------------------------

namespace handler::tray {

namespace {

std::int32_t secured(AppContext& app)
{
    auto session = app.session.guard();
    return session->secured;
}

}  // namespace

void mount(GtkMenuItem*, void* data)
{
    callback([&] {
        AppContext& app = app_of(data);
        if (secured(app) == 1)
            event_loop::attach(app, [&app] { subhandler::try_mount(app); });
        else
            event_loop::attach(app, [&app] { subhandler::handle_mount_request(app); });
    });
}

void unmount(GtkMenuItem*, void* data)
{
    callback([&] {
        AppContext& app = app_of(data);
        if (secured(app) == 1)
            event_loop::attach(app, [&app] { subhandler::try_unmount(app); });
        else
            notify(app, session_not_established());
    });
}

void open(GtkMenuItem*, void* data)
{
    callback([&] {
        AppContext& app = app_of(data);
        event_loop::attach(app, [&app] { subhandler::open_mounted_dir(app); });
    });
}

void exit(GtkMenuItem*, void* data)
{
    callback([&] {
        AppContext& app = app_of(data);
        // Nothing may be half way through a change of the state when the
        // loop is told to end.
        std::scoped_lock all(app.scene.mutex(), app.session.mutex(), app.sources.mutex(), app.tray_widget.mutex());
        quit_main_loop();
    });
}

}  // namespace handler::tray

// --- set-up ----------------------------------------------------------------------

void setup_tray_widget(AppContext& app)
{
    nrvtray::tray& menu = *app.tray_widget.get();
    menu.create().icon_from_file(nrvpath::tray::icon).visible(true).tooltip_text("Norvale").title("Norvale");
    connect_menu_popup(menu);

    status line;
    line.create(tr("Status: Not mounted"));
    menu.append_and_store(status_key, std::move(line));
    Separator first;
    menu.append_and_store(std::move(first.create()));

    MenuButton mount;
    mount.create(tr("Mount")).connect("activate", handler::tray::mount, &app);
    menu.append_and_store(mount_key, std::move(mount));
    MenuButton unmount;
    unmount.create(tr("Unmount")).sensitive(false).connect("activate", handler::tray::unmount, &app);
    menu.append_and_store(unmount_key, std::move(unmount));
    Separator second;
    menu.append_and_store(std::move(second.create()));

    MenuButton open;
    open.create(tr("Open")).sensitive(false).connect("activate", handler::tray::open, &app);
    menu.append_and_store(open_key, std::move(open));
    Separator third;
    menu.append_and_store(std::move(third.create()));

    MenuButton exit;
    exit.create(tr("Exit")).connect("activate", handler::tray::exit, &app);
    menu.append_and_store(exit_key, std::move(exit));
}

void update_disk_state(AppContext& app)
{
    auto session = app.session.guard();
    std::error_code ec;
    DbusClient* client = client_of(*session, ec);
    DiskStateInfo info;
    if (client == nullptr || !requests::get_disk_status(*client, info, ec)) {
        notify(app, with_error(tray_message::unable_get_status, ec));
        return;
    }
    if (info.state == disk_state::mounted)
        widget::tray::update_mounted(app);
    else
        widget::tray::update_unmounted(app);
}

void setup_signal_handler(AppContext& app)
{
    auto session = app.session.guard();
    if (!session->client)
        return;
    std::error_code ignored;
    // A subscription that fails leaves the tray without the refreshes; the
    // menu still works.
    session->client->signal_subscribe(
        dbus_iface::signal::update(),
        [&app](transfer_client&) {
            callback([&] { subhandler::update_disk_state(app); });
            return DBUS_HANDLER_RESULT_HANDLED;
        },
        ignored);
    session->client->signal_subscribe(
        dbus_iface::signal::terminate_session(),
        [](transfer_client&) {
            quit_main_loop();
            return DBUS_HANDLER_RESULT_HANDLED;
        },
        ignored);
}

void start_application(AppContext& app)
{
    app.tray_widget.get()->show();
    notify(app, message_to_string(tray_message::started));
}

void start_controller(AppContext& app)
{
    setup_tray_widget(app);
    setup_notify(app.notifier);
    if (app.session.get()->secured == 1)
        update_disk_state(app);
    setup_signal_handler(app);
    start_application(app);
}

void quit_main_loop()
{
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

std::string directory_uri(const std::string& path, std::error_code& ec)
{
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        if (error != nullptr)
            g_error_free(error);
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    std::string text = uri;
    g_free(uri);
    return text;
}

}  // namespace nrvtray
