/*
 * Wraps a GTK status icon and its popup menu, holding a reference to each and the wrappers of the
 * menu's items. create() has to run first: until then the calls on the icon or the menu do
 * nothing. Items are appended to the menu and stored by key, so get_button and get_status can
 * reach them later.
 */
#include "tray.h"

#include <utility>

namespace nrvtray {

tray::~tray()
{
    if (m_menu != nullptr) {
        gtk_widget_destroy(m_menu);
        // The menu was ref-sunk in create, so this unref drops the reference create took.
        g_object_unref(m_menu);
    }
    if (m_icon != nullptr)
        g_object_unref(m_icon);
}

tray& tray::create()
{
    if (m_icon == nullptr && m_menu == nullptr) {
        m_icon = gtk_status_icon_new();
        // ref_sink takes over the new menu's floating reference, which the destructor's unref
        // releases.
        m_menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    }
    return *this;
}

tray& tray::connect(const char* signal, void (*handler)(GtkStatusIcon*, GdkEvent*, void*))
{
    if (m_icon != nullptr)
        g_signal_connect_data(m_icon, signal, G_CALLBACK(handler), m_menu, nullptr, static_cast<GConnectFlags>(0));
    return *this;
}

tray& tray::icon_from_file(const char* path)
{
    if (m_icon != nullptr)
        gtk_status_icon_set_from_file(m_icon, path);
    return *this;
}

tray& tray::visible(bool on)
{
    if (m_icon != nullptr)
        gtk_status_icon_set_visible(m_icon, on ? TRUE : FALSE);
    return *this;
}

tray& tray::tooltip_text(const char* text)
{
    if (m_icon != nullptr)
        gtk_status_icon_set_tooltip_text(m_icon, text);
    return *this;
}

tray& tray::title(const char* text)
{
    if (m_icon != nullptr)
        gtk_status_icon_set_title(m_icon, text);
    return *this;
}

void tray::append(GtkWidget* item)
{
    if (m_menu != nullptr && item != nullptr)
        gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), item);
}

tray& tray::append_and_store(unsigned key, MenuButton&& button)
{
    // A key already stored returns early: nothing is appended and the argument is not moved from.
    if (m_buttons.contains(key))
        return *this;
    // The widget is read through self() before the wrapper is moved into the map.
    append(button.self());
    m_buttons.emplace(key, std::move(button));
    return *this;
}

tray& tray::append_and_store(unsigned key, status&& line)
{
    if (m_statuses.contains(key))
        return *this;
    append(line.self());
    m_statuses.emplace(key, std::move(line));
    return *this;
}

tray& tray::append_and_store(Separator&& separator)
{
    append(separator.self());
    m_separators.push_back(std::move(separator));
    return *this;
}

void tray::show()
{
    if (m_menu != nullptr)
        gtk_widget_show_all(m_menu);
}

MenuButton* tray::get_button(unsigned key)
{
    const auto found = m_buttons.find(key);
    // Null for an unknown key; inserting into a std::map leaves pointers to its other entries
    // valid.
    return found == m_buttons.end() ? nullptr : &found->second;
}

status* tray::get_status(unsigned key)
{
    const auto found = m_statuses.find(key);
    return found == m_statuses.end() ? nullptr : &found->second;
}

}  // namespace nrvtray
