#include "tray_controller.h"

#include <gtk/gtk.h>

namespace nrvtray {

void setup_tray_widget(AppContext&) {}

void update_disk_state(AppContext&) {}

void setup_signal_handler(AppContext&) {}

void start_application(AppContext& app)
{
    app.notifier.send(message_to_string(tray_message::started));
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

std::string directory_uri(const std::string&, std::error_code&)
{
    return {};
}

}  // namespace nrvtray
