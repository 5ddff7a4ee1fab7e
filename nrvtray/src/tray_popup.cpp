// The menu's pop-up goes through GTK 3's status-icon calls, which are
// deprecated: this file alone is let off the warning.
#include "tray_popup.h"

namespace nrvtray {

namespace {

// Connected directly rather than through tray::connect: "button-release-event"
// wants an answer, and a handler that returns none would leave it to
// chance whether the icon's other handlers run.
gboolean display(GtkStatusIcon* icon, GdkEventButton*, gpointer menu)
{
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, 0, 0);
    return FALSE;
}

}  // namespace

void connect_menu_popup(tray& icon)
{
    if (icon.icon() != nullptr && icon.menu() != nullptr)
        g_signal_connect_data(icon.icon(), "button-release-event", G_CALLBACK(display), icon.menu(), nullptr,
                              static_cast<GConnectFlags>(0));
}

}  // namespace nrvtray
