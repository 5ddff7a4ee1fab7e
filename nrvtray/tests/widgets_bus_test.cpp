// The wrappers on a real X server, window manager and tray host: what shows
// on screen is asked of the X server (xdotool), not of the wrappers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop_environment.h"
#include "tray.h"
#include "widgets.h"

namespace {

using nrvtest::pump_for;
using nrvtest::pump_until;

std::vector<GtkWidget*> children(GtkWidget* container)
{
    std::vector<GtkWidget*> found;
    GList* list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* item = list; item != nullptr; item = item->next)
        found.push_back(GTK_WIDGET(item->data));
    g_list_free(list);
    return found;
}

std::string item_label(GtkWidget* item)
{
    if (GTK_IS_SEPARATOR_MENU_ITEM(item))
        return "--";
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    return text != nullptr ? text : "";
}

std::vector<std::string> menu_labels(GtkWidget* menu)
{
    std::vector<std::string> labels;
    for (GtkWidget* item : children(menu))
        labels.push_back(item_label(item));
    return labels;
}

std::size_t visible_count(const std::string& title)
{
    return nrvtest::the_desktop().screen->visible_windows(title).size();
}

// A widget's life seen from outside: finalised turns true when the last
// reference goes (data set on an object is freed then, not when the widget is
// merely destroyed).
struct watch {
    explicit watch(GtkWidget* widget) : object(G_OBJECT(widget))
    {
        g_object_set_data_full(object, key, &finalised, [](gpointer flag) { *static_cast<bool*>(flag) = true; });
    }
    ~watch()
    {
        if (!finalised)
            g_object_steal_data(object, key);
    }
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;
    static constexpr const char* key = "nrvtest-watch";
    GObject* object;
    bool finalised = false;
};

}  // namespace

TEST(Tray, CreatedTwiceEmbedsOneIconWithOneMenu)
{
    nrvtray::tray tray;
    tray.create();
    GtkStatusIcon* icon = tray.icon();
    GtkWidget* menu = tray.menu();
    ASSERT_NE(icon, nullptr);
    ASSERT_NE(menu, nullptr);
    tray.create();
    EXPECT_EQ(tray.icon(), icon);
    EXPECT_EQ(tray.menu(), menu);
    tray.icon_from_file(NRV_TRAY_ICON).tooltip_text("Norvale").title("Norvale").visible(true);

    // Every status icon of the process is a plug in the tray host; a second
    // one made by the second create would be embedded beside the first.
    const auto embedded = [] {
        int count = 0;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            if (GTK_IS_PLUG(item->data) && gtk_plug_get_embedded(GTK_PLUG(item->data)))
                ++count;
        }
        g_list_free(toplevels);
        return count;
    };
    ASSERT_TRUE(pump_until([&] { return embedded() >= 1; })) << nrvtest::the_desktop().screen->log();
    pump_for(300);
    EXPECT_EQ(embedded(), 1);
}

TEST(Tray, KeyTakenOnceAndStatusKeysApart)
{
    nrvtray::tray tray;
    tray.create();
    nrvtray::status line;
    line.create("Status: Not mounted");
    nrvtray::Separator separator;
    separator.create();
    nrvtray::MenuButton mount;
    mount.create("Mount");
    nrvtray::MenuButton again;
    again.create("Again");
    watch dropped(again.self());
    nrvtray::MenuButton exit;
    exit.create(std::string("Exit"));

    tray.append_and_store(0, std::move(line))
        .append_and_store(std::move(separator))
        .append_and_store(0, std::move(mount))
        .append_and_store(0, std::move(again))
        .append_and_store(4, std::move(exit));
    tray.show();

    EXPECT_EQ(menu_labels(tray.menu()), (std::vector<std::string>{"Status: Not mounted", "--", "Mount", "Exit"}));
    ASSERT_NE(tray.get_button(0), nullptr);
    EXPECT_EQ(item_label(tray.get_button(0)->self()), "Mount");
    ASSERT_NE(tray.get_status(0), nullptr);
    EXPECT_EQ(item_label(tray.get_status(0)->self()), "Status: Not mounted");
    EXPECT_FALSE(gtk_widget_get_sensitive(tray.get_status(0)->self()));
    EXPECT_EQ(tray.get_button(3), nullptr);
    EXPECT_EQ(tray.get_status(4), nullptr);
    // The refused item stayed with its wrapper, which took it down.
    again = nrvtray::MenuButton();
    EXPECT_TRUE(dropped.finalised);
}

// Each kind of menu item leaves its menu with the last of its wrappers.
TEST(Tray, DroppedItemLeavesItsMenu)
{
    struct row {
        const char* kind;
        std::shared_ptr<nrvtray::WidgetTrait> (*make)();
    };
    const row rows[] = {
        {"MenuButton",
         [] {
             auto item = std::make_shared<nrvtray::MenuButton>();
             item->create("Open");
             return std::shared_ptr<nrvtray::WidgetTrait>(item);
         }},
        {"Separator",
         [] {
             auto item = std::make_shared<nrvtray::Separator>();
             item->create();
             return std::shared_ptr<nrvtray::WidgetTrait>(item);
         }},
        {"status",
         [] {
             auto item = std::make_shared<nrvtray::status>();
             item->create("Status: Mounted");
             return std::shared_ptr<nrvtray::WidgetTrait>(item);
         }},
    };
    nrvtray::tray tray;
    tray.create();
    for (const row& r : rows) {
        SCOPED_TRACE(r.kind);
        auto item = r.make();
        watch gone(item->self());
        gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu()), item->self());
        auto copy = item->clone();
        ASSERT_EQ(children(tray.menu()).size(), 1u);
        // Any handle that goes takes the item out; the object lives on while
        // another handle holds it.
        copy.reset();
        EXPECT_TRUE(children(tray.menu()).empty());
        EXPECT_FALSE(gone.finalised);
        item.reset();
        EXPECT_TRUE(gone.finalised);
    }
}

TEST(Window, StaysWhileItsCloneLivesAndGoesWithIt)
{
    const std::string title = "nrvtest clone window";
    std::shared_ptr<nrvtray::WidgetTrait> stored;
    {
        nrvtray::Window window;
        window.title(title.c_str()).default_size(250, 100).position(GTK_WIN_POS_CENTER).border_width(10);
        window.show();
        stored = window.clone();
        EXPECT_FALSE(window.owner());
    }
    ASSERT_TRUE(pump_until([&] { return visible_count(title) == 1; }));
    pump_for(300);
    EXPECT_EQ(visible_count(title), 1u);

    stored.reset();
    EXPECT_TRUE(pump_until([&] { return visible_count(title) == 0; }));
}

// The dialog as the tray builds it: locals, clones in a map, the locals
// dropped. Dropping the child wrappers, the grid's or the entry's, must not
// close the window, nor take the widgets from under it.
TEST(Window, GridAndEntryWrappersNeverCloseIt)
{
    const std::string title = "nrvtest dialog";
    nrvtray::widget_map store;
    std::shared_ptr<nrvtray::WidgetTrait> grid_copy;
    {
        nrvtray::Window window;
        window.position(GTK_WIN_POS_CENTER)
            .title(title.c_str())
            .default_size(250, 100)
            .resizable(false)
            .keep_above(true)
            .border_width(10);
        nrvtray::Entry entry;
        entry.sink().placeholder_text("Password: ").max_length(64).visibility(false);
        nrvtray::Label label("After 60 seconds");
        nrvtray::Button ok("Authenticate");
        ok.sink();
        nrvtray::Button cancel("Cancel");
        cancel.sink();
        nrvtray::Grid grid;
        grid.sink().column_homogeneous(true).row_spacing(10);
        grid.attach(entry, 0, 0, 4, 1).attach(label, 0, 1, 4, 1).attach(ok, 0, 2, 2, 1).attach(cancel, 2, 2, 2, 1);
        EXPECT_TRUE(grid.store(entry, 2));
        EXPECT_FALSE(grid.store(label, 2));
        window.attach(grid);
        EXPECT_TRUE(window.store(2, entry));
        EXPECT_FALSE(window.store(2, label));
        store.emplace(0, window.clone());
        store.emplace(1, label.clone());
        store.emplace(2, entry.clone());
        grid_copy = grid.clone();
        window.show();
    }
    ASSERT_TRUE(pump_until([&] { return visible_count(title) == 1; }));
    GtkWidget* entry = store.at(2)->self();
    GtkWidget* label = store.at(1)->self();
    gtk_entry_set_text(GTK_ENTRY(entry), "typed");

    grid_copy.reset();
    store.erase(2);
    store.erase(1);
    pump_for(300);
    EXPECT_EQ(visible_count(title), 1u);
    // The grid, the entry and the label are still in the window, and the
    // entry still holds what was typed.
    GtkWidget* grid = gtk_bin_get_child(GTK_BIN(store.at(0)->self()));
    ASSERT_TRUE(GTK_IS_GRID(grid));
    EXPECT_EQ(gtk_grid_get_child_at(GTK_GRID(grid), 0, 0), entry);
    EXPECT_EQ(gtk_grid_get_child_at(GTK_GRID(grid), 0, 1), label);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "typed");

    store.clear();
    EXPECT_TRUE(pump_until([&] { return visible_count(title) == 0; }));
}
