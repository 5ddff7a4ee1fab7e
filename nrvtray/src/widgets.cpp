// The reference rules every wrapper keeps:
//
// - to sink is g_object_ref_sink: a new widget's floating reference becomes
//   the wrapper's own, a widget that is already owned gets one more;
// - a wrapper gives its reference back with g_object_unref when it goes;
// - menu items are also destroyed when their wrapper goes, which takes them
//   out of their menu;
// - a window is destroyed only by the wrapper that holds its owner flag.
//
// gtk_widget_destroy on a widget that is already destroyed does nothing
// more, so an item whose menu went first, or a window closed by its last
// owner while copies live on, is still safe to drop.

#include "widgets.h"

#include <utility>

namespace nrvtray {

namespace {

// Returns the widget it was given, so a constructor can sink and store in one step; a null widget
// passes through untouched.
GtkWidget* sunk(GtkWidget* widget)
{
    if (widget != nullptr)
        g_object_ref_sink(widget);
    return widget;
}

// The pointer is cleared after the unref, so a second release does nothing.
void unref(GtkWidget*& widget) noexcept
{
    if (widget != nullptr)
        g_object_unref(widget);
    widget = nullptr;
}

// Destroy comes before unref: destroying takes the item out of its menu while this wrapper's
// reference still keeps the object alive, and the unref may then free it. Null is a no-op and the
// pointer ends null, so release() can run twice, as from create() and then the destructor.
void destroy_and_unref(GtkWidget*& widget) noexcept
{
    if (widget != nullptr) {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }
    widget = nullptr;
}

// No destroy notify and no flags: GLib never frees data, so the caller keeps it alive as long as
// the widget can emit. A null widget connects nothing.
template <typename Handler>
void connect_handler(GtkWidget* widget, const char* signal, Handler handler, void* data)
{
    if (widget != nullptr)
        g_signal_connect_data(widget, signal, G_CALLBACK(handler), data, nullptr, static_cast<GConnectFlags>(0));
}

// An absent key gives an empty pointer rather than throwing.
std::shared_ptr<WidgetTrait> lookup(const widget_map& children, unsigned key)
{
    const auto found = children.find(key);
    return found == children.end() ? nullptr : found->second;
}

// Stores a clone, not the caller's wrapper, so a builder's local can be dropped; for a Window the
// clone takes the owner flag. A taken key returns false before clone() is called, so the caller's
// window keeps its flag.
bool store_clone(widget_map& children, unsigned key, WidgetTrait& child)
{
    if (children.contains(key))
        return false;
    children.emplace(key, child.clone());
    return true;
}

}  // namespace

// --- Button ---------------------------------------------------------------

Button::Button() : m_widget(gtk_button_new()) {}

// Neither this nor the plain constructor sinks, so the new button stays floating until sink() is
// called.
Button::Button(const char* text) : m_widget(gtk_button_new_with_label(text)) {}

Button::Button(GtkWidget* widget) : m_widget(sunk(widget)) {}

Button::~Button()
{
    unref(m_widget);
}

// The new Button goes through the adopting constructor, which sinks again: on a widget already
// owned that adds one reference, so each wrapper gives back its own.
std::shared_ptr<WidgetTrait> Button::clone()
{
    return std::make_shared<Button>(m_widget);
}

Button& Button::sink()
{
    sunk(m_widget);
    return *this;
}

Button& Button::label(const char* text)
{
    gtk_button_set_label(GTK_BUTTON(m_widget), text);
    return *this;
}

Button& Button::connect(const char* signal, void (*handler)(GtkButton*, void*), void* data)
{
    connect_handler(m_widget, signal, handler, data);
    return *this;
}

// --- Entry ----------------------------------------------------------------

Entry::Entry() : m_widget(gtk_entry_new()) {}

Entry::Entry(GtkWidget* widget) : m_widget(sunk(widget)) {}

Entry::~Entry()
{
    unref(m_widget);
}

std::shared_ptr<WidgetTrait> Entry::clone()
{
    return std::make_shared<Entry>(m_widget);
}

Entry& Entry::sink()
{
    sunk(m_widget);
    return *this;
}

Entry& Entry::placeholder_text(const char* text)
{
    gtk_entry_set_placeholder_text(GTK_ENTRY(m_widget), text);
    return *this;
}

// A length of 0 lets GTK leave the entry's length unlimited.
Entry& Entry::max_length(int length)
{
    gtk_entry_set_max_length(GTK_ENTRY(m_widget), length);
    return *this;
}

// False shows GTK's invisible character in place of each typed one.
Entry& Entry::visibility(bool visible)
{
    gtk_entry_set_visibility(GTK_ENTRY(m_widget), visible ? TRUE : FALSE);
    return *this;
}

Entry& Entry::connect(const char* signal, void (*handler)(GtkEntry*, void*), void* data)
{
    connect_handler(m_widget, signal, handler, data);
    return *this;
}

// --- Label ----------------------------------------------------------------

Label::Label() : m_widget(sunk(gtk_label_new(nullptr))) {}

Label::Label(const char* text) : m_widget(sunk(gtk_label_new(text))) {}

Label::Label(GtkWidget* widget) : m_widget(sunk(widget)) {}

Label::~Label()
{
    unref(m_widget);
}

std::shared_ptr<WidgetTrait> Label::clone()
{
    return std::make_shared<Label>(m_widget);
}

void Label::set_label(const char* text)
{
    gtk_label_set_label(GTK_LABEL(m_widget), text);
}

// --- Grid -----------------------------------------------------------------

Grid::Grid() : m_widget(gtk_grid_new()) {}

Grid::Grid(GtkWidget* widget) : m_widget(sunk(widget)) {}

// The copy shares the stored children's wrappers rather than cloning them, and takes its own
// reference on the grid, which ~Grid gives back.
Grid::Grid(const Grid& other) : WidgetTrait(other), m_widget(other.m_widget), m_children(other.m_children)
{
    if (m_widget != nullptr)
        g_object_ref(m_widget);
}

// The moved-from grid ends null, so its destructor unrefs nothing.
Grid::Grid(Grid&& other) noexcept
    : m_widget(std::exchange(other.m_widget, nullptr)), m_children(std::move(other.m_children))
{}

Grid::~Grid()
{
    unref(m_widget);
}

std::shared_ptr<WidgetTrait> Grid::clone()
{
    // Copies rather than adopts: the copy constructor adds a plain reference and carries the
    // stored children along.
    return std::make_shared<Grid>(*this);
}

Grid& Grid::sink()
{
    sunk(m_widget);
    return *this;
}

Grid& Grid::row_spacing(unsigned spacing)
{
    gtk_grid_set_row_spacing(GTK_GRID(m_widget), spacing);
    return *this;
}

Grid& Grid::column_homogeneous(bool homogeneous)
{
    gtk_grid_set_column_homogeneous(GTK_GRID(m_widget), homogeneous ? TRUE : FALSE);
    return *this;
}

Grid& Grid::attach(const WidgetTrait& child, int left, int top, int width, int height)
{
    gtk_grid_attach(GTK_GRID(m_widget), child.self(), left, top, width, height);
    return *this;
}

// Takes the child before the key, the reverse order of Window::store.
bool Grid::store(WidgetTrait& child, unsigned key)
{
    return store_clone(m_children, key, child);
}

std::shared_ptr<WidgetTrait> Grid::get_widget(unsigned key) const
{
    return lookup(m_children, key);
}

// --- MenuButton -----------------------------------------------------------

MenuButton::MenuButton(const MenuButton& other) : WidgetTrait(other), m_widget(other.m_widget)
{
    if (m_widget != nullptr)
        g_object_ref(m_widget);
}

MenuButton::MenuButton(MenuButton&& other) noexcept : m_widget(std::exchange(other.m_widget, nullptr)) {}

// Self-assignment is skipped, since release() would destroy the very item about to be taken over;
// otherwise the held item is destroyed first and the other wrapper is left empty.
MenuButton& MenuButton::operator=(MenuButton&& other) noexcept
{
    if (this != &other) {
        release();
        m_widget = std::exchange(other.m_widget, nullptr);
    }
    return *this;
}

MenuButton::~MenuButton()
{
    release();
}

void MenuButton::release() noexcept
{
    destroy_and_unref(m_widget);
}

std::shared_ptr<WidgetTrait> MenuButton::clone()
{
    return std::make_shared<MenuButton>(*this);
}

// Any item held before is destroyed first, so a second create() replaces the item instead of
// leaving the old one in its menu.
MenuButton& MenuButton::create(const char* text)
{
    release();
    m_widget = sunk(gtk_menu_item_new_with_label(text));
    return *this;
}

MenuButton& MenuButton::connect(const char* signal, void (*handler)(GtkMenuItem*, void*), void* data)
{
    connect_handler(m_widget, signal, handler, data);
    return *this;
}

// Null-checked, unlike the setters of Button and Entry, so it does nothing before create().
MenuButton& MenuButton::sensitive(bool on)
{
    if (m_widget != nullptr)
        gtk_widget_set_sensitive(m_widget, on ? TRUE : FALSE);
    return *this;
}

// --- Separator ------------------------------------------------------------

Separator::Separator(const Separator& other) : WidgetTrait(other), m_widget(other.m_widget)
{
    if (m_widget != nullptr)
        g_object_ref(m_widget);
}

Separator::Separator(Separator&& other) noexcept : m_widget(std::exchange(other.m_widget, nullptr)) {}

Separator& Separator::operator=(Separator&& other) noexcept
{
    if (this != &other) {
        release();
        m_widget = std::exchange(other.m_widget, nullptr);
    }
    return *this;
}

Separator::~Separator()
{
    release();
}

void Separator::release() noexcept
{
    destroy_and_unref(m_widget);
}

std::shared_ptr<WidgetTrait> Separator::clone()
{
    return std::make_shared<Separator>(*this);
}

Separator& Separator::create()
{
    release();
    m_widget = sunk(gtk_separator_menu_item_new());
    return *this;
}

// --- status ---------------------------------------------------------------

status::status(const status& other) : WidgetTrait(other), m_widget(other.m_widget)
{
    if (m_widget != nullptr)
        g_object_ref(m_widget);
}

status::status(status&& other) noexcept : m_widget(std::exchange(other.m_widget, nullptr)) {}

status& status::operator=(status&& other) noexcept
{
    if (this != &other) {
        release();
        m_widget = std::exchange(other.m_widget, nullptr);
    }
    return *this;
}

status::~status()
{
    release();
}

void status::release() noexcept
{
    destroy_and_unref(m_widget);
}

std::shared_ptr<WidgetTrait> status::clone()
{
    return std::make_shared<status>(*this);
}

// Insensitive from the start; set_label later changes only the text, so the item stays
// unchoosable.
status& status::create(const char* text)
{
    release();
    m_widget = sunk(gtk_menu_item_new_with_label(text));
    gtk_widget_set_sensitive(m_widget, FALSE);
    return *this;
}

// Before create() there is no item and the call does nothing.
void status::set_label(const char* text)
{
    if (m_widget != nullptr)
        gtk_menu_item_set_label(GTK_MENU_ITEM(m_widget), text);
}

// --- Window ---------------------------------------------------------------

Window::Window() : Window(GTK_WINDOW_TOPLEVEL) {}

// The first wrapper made over a window holds its owner flag.
Window::Window(GtkWindowType type) : m_widget(sunk(gtk_window_new(type))), m_owner(true) {}

// A plain copy keeps the other's owner flag as it is; clone() is where the flag is handed over.
Window::Window(const Window& other)
    : WidgetTrait(other), m_widget(other.m_widget), m_children(other.m_children), m_owner(other.m_owner)
{
    if (m_widget != nullptr)
        g_object_ref(m_widget);
}

// The flag moves with the pointer, so the emptied wrapper neither destroys nor unrefs.
Window::Window(Window&& other) noexcept
    : m_widget(std::exchange(other.m_widget, nullptr)),
      m_children(std::move(other.m_children)),
      m_owner(std::exchange(other.m_owner, false))
{}

// Only the owner destroys, and it does so while its own reference still holds the window; every
// wrapper then gives back its reference.
Window::~Window()
{
    if (m_widget != nullptr) {
        if (m_owner)
            gtk_widget_destroy(m_widget);
        g_object_unref(m_widget);
    }
}

// The copy constructor first gives the copy this wrapper's flag, then the exchange clears it here:
// from an owner, the clone owns and this one no longer does; from a non-owner, neither owns.
std::shared_ptr<WidgetTrait> Window::clone()
{
    auto copy = std::make_shared<Window>(*this);
    // The flag moves rather than doubles: one wrapper closes the window.
    copy->m_owner = std::exchange(m_owner, false);
    return copy;
}

Window& Window::position(GtkWindowPosition where)
{
    gtk_window_set_position(GTK_WINDOW(m_widget), where);
    return *this;
}

Window& Window::title(const char* text)
{
    gtk_window_set_title(GTK_WINDOW(m_widget), text);
    return *this;
}

Window& Window::default_size(int width, int height)
{
    gtk_window_set_default_size(GTK_WINDOW(m_widget), width, height);
    return *this;
}

Window& Window::resizable(bool on)
{
    gtk_window_set_resizable(GTK_WINDOW(m_widget), on ? TRUE : FALSE);
    return *this;
}

Window& Window::keep_above(bool on)
{
    gtk_window_set_keep_above(GTK_WINDOW(m_widget), on ? TRUE : FALSE);
    return *this;
}

Window& Window::border_width(unsigned width)
{
    gtk_container_set_border_width(GTK_CONTAINER(m_widget), width);
    return *this;
}

// A window holds a single child, so GTK refuses a second attach with a warning while the first
// child is still in place.
void Window::attach(const WidgetTrait& child)
{
    gtk_container_add(GTK_CONTAINER(m_widget), child.self());
}

// Takes the key before the child, the reverse order of Grid::store.
bool Window::store(unsigned key, WidgetTrait& child)
{
    return store_clone(m_children, key, child);
}

std::shared_ptr<WidgetTrait> Window::get_widget(unsigned key) const
{
    return lookup(m_children, key);
}

// Shows the window and every widget inside it, so the children need no show calls of their own.
void Window::show()
{
    gtk_widget_show_all(m_widget);
}

}  // namespace nrvtray
