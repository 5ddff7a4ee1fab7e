#pragma once

#include <gtk/gtk.h>

#include <map>
#include <vector>

#include "widgets.h"

namespace nrvtray {

// The status icon in the desktop's tray area and the menu it pops up. Buttons
// and status lines have key spaces of their own; separators have no key.
// Only tray.cpp touches the status icon's calls, which GTK 3 keeps but marks
// deprecated.
class tray {
public:
    tray() = default;
    tray(const tray&) = delete;
    tray& operator=(const tray&) = delete;
    // The menu is destroyed and released, then the icon released, then the
    // separators, status lines and buttons dropped.
    ~tray();

    // Makes the icon and the menu once; later calls do nothing.
    tray& create();
    // The handler gets the menu as its data.
    tray& connect(const char* signal, void (*handler)(GtkStatusIcon*, GdkEvent*, void*));
    tray& icon_from_file(const char* path);
    tray& visible(bool on);
    tray& tooltip_text(const char* text);
    tray& title(const char* text);

    // A key already used leaves the menu and the store as they are (and the
    // item is dropped with its wrapper); otherwise the item is appended to
    // the menu and kept under the key.
    tray& append_and_store(unsigned key, MenuButton&& button);
    tray& append_and_store(unsigned key, status&& line);
    tray& append_and_store(Separator&& separator);
    void show();

    MenuButton* get_button(unsigned key);
    status* get_status(unsigned key);

    GtkStatusIcon* icon() const { return m_icon; }
    GtkWidget* menu() const { return m_menu; }

private:
    void append(GtkWidget* item);

    GtkStatusIcon* m_icon = nullptr;
    GtkWidget* m_menu = nullptr;
    // Declared in the reverse of the order they are dropped in.
    std::map<unsigned, MenuButton> m_buttons;
    std::map<unsigned, status> m_statuses;
    std::vector<Separator> m_separators;
};

}  // namespace nrvtray
