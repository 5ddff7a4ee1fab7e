#pragma once

// The tray's user interface is built from these thin wrappers over GTK 3
// widgets. Each wrapper holds one GTK object and one reference to it, so a
// wrapper can be dropped, copied or cloned without the GTK side noticing,
// and the window store can keep a clone of a window that a builder made as a
// local (widgets.cpp tells the reference rules).
//
// Everything here runs on the GTK main thread.

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

namespace nrvtray {

// The base of every widget wrapper but the tray's icon holder.
class WidgetTrait {
public:
    // The wrapped widget, null while there is none.
    virtual GtkWidget* self() const = 0;
    // A new wrapper of the same class over the same GTK object, holding a
    // reference of its own. Not const: a window hands its owner flag over.
    virtual std::shared_ptr<WidgetTrait> clone() = 0;
    virtual ~WidgetTrait() = default;

protected:
    WidgetTrait() = default;
    WidgetTrait(const WidgetTrait&) = default;
    WidgetTrait& operator=(const WidgetTrait&) = default;
};

using widget_map = std::map<unsigned, std::shared_ptr<WidgetTrait>>;

class Button : public WidgetTrait {
public:
    Button();
    explicit Button(const char* text);
    // Adopts the widget and sinks it when not null.
    explicit Button(GtkWidget* widget);
    ~Button() override;
    Button(const Button&) = delete;
    Button& operator=(const Button&) = delete;

    GtkWidget* self() const override { return m_widget; }
    std::shared_ptr<WidgetTrait> clone() override;

    Button& sink();
    Button& label(const char* text);
    Button& connect(const char* signal, void (*handler)(GtkButton*, void*), void* data);

private:
    GtkWidget* m_widget = nullptr;
};

class Entry : public WidgetTrait {
public:
    Entry();
    explicit Entry(GtkWidget* widget);
    ~Entry() override;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    GtkWidget* self() const override { return m_widget; }
    std::shared_ptr<WidgetTrait> clone() override;

    Entry& sink();
    Entry& placeholder_text(const char* text);
    Entry& max_length(int length);
    Entry& visibility(bool visible);
    Entry& connect(const char* signal, void (*handler)(GtkEntry*, void*), void* data);

private:
    GtkWidget* m_widget = nullptr;
};

// A label has no sink() of its own, so it takes its reference when it is
// made: the grid it is attached to then holds one more, never the wrapper's.
class Label : public WidgetTrait {
public:
    Label();
    explicit Label(const char* text);
    explicit Label(GtkWidget* widget);
    ~Label() override;
    Label(const Label&) = delete;
    Label& operator=(const Label&) = delete;

    GtkWidget* self() const override { return m_widget; }
    std::shared_ptr<WidgetTrait> clone() override;

    void set_label(const char* text);

private:
    GtkWidget* m_widget = nullptr;
};

// A grid and the wrappers of its children that handlers look up by key.
// Dropping it never destroys the widget: the window it sits in owns that.
class Grid : public WidgetTrait {
public:
    Grid();
    explicit Grid(GtkWidget* widget);
    Grid(const Grid& other);
    Grid(Grid&& other) noexcept;
    Grid& operator=(const Grid&) = delete;
    Grid& operator=(Grid&&) = delete;
    ~Grid() override;

    GtkWidget* self() const override { return m_widget; }
    std::shared_ptr<WidgetTrait> clone() override;

    Grid& sink();
    Grid& row_spacing(unsigned spacing);
    Grid& column_homogeneous(bool homogeneous);
    Grid& attach(const WidgetTrait& child, int left, int top, int width, int height);
    // False, and nothing changes, when the key is taken.
    bool store(WidgetTrait& child, unsigned key);
    std::shared_ptr<WidgetTrait> get_widget(unsigned key) const;

private:
    GtkWidget* m_widget = nullptr;
    widget_map m_children;
};

// A menu item. Dropping the wrapper destroys the item, which takes it out of
// its menu: a copy is one more handle on the same item, and each handle
// removes it when it goes.
class MenuButton : public WidgetTrait {
public:
    MenuButton() = default;
    MenuButton(const MenuButton& other);
    MenuButton(MenuButton&& other) noexcept;
    MenuButton& operator=(MenuButton&& other) noexcept;
    MenuButton& operator=(const MenuButton&) = delete;
    ~MenuButton() override;

    GtkWidget* self() const override { return m_widget; }
    std::shared_ptr<WidgetTrait> clone() override;

    MenuButton& create(const char* text);
    MenuButton& create(const std::string& text) { return create(text.c_str()); }
    MenuButton& connect(const char* signal, void (*handler)(GtkMenuItem*, void*), void* data);
    MenuButton& sensitive(bool on);

private:
    void release() noexcept;

    GtkWidget* m_widget = nullptr;
};

class Separator : public WidgetTrait {
public:
    Separator() = default;
    Separator(const Separator& other);
    Separator(Separator&& other) noexcept;
    Separator& operator=(Separator&& other) noexcept;
    Separator& operator=(const Separator&) = delete;
    ~Separator() override;

    GtkWidget* self() const override { return m_widget; }
    std::shared_ptr<WidgetTrait> clone() override;

    Separator& create();

private:
    void release() noexcept;

    GtkWidget* m_widget = nullptr;
};

// A menu item used as a line of text: made insensitive, so it can never be
// chosen.
class status : public WidgetTrait {
public:
    status() = default;
    status(const status& other);
    status(status&& other) noexcept;
    status& operator=(status&& other) noexcept;
    status& operator=(const status&) = delete;
    ~status() override;

    GtkWidget* self() const override { return m_widget; }
    std::shared_ptr<WidgetTrait> clone() override;

    status& create(const char* text);
    status& create(const std::string& text) { return create(text.c_str()); }
    void set_label(const char* text);
    void set_label(const std::string& text) { set_label(text.c_str()); }

private:
    void release() noexcept;

    GtkWidget* m_widget = nullptr;
};

// A toplevel window. Of all the wrappers over one window exactly one holds
// the owner flag, and that one closes the window when it goes: clone() hands
// the flag to the new shared wrapper, so the builder's local can be dropped
// while the window stays on screen until the stored clone is released.
class Window : public WidgetTrait {
public:
    Window();
    explicit Window(GtkWindowType type);
    Window(const Window& other);
    Window(Window&& other) noexcept;
    Window& operator=(const Window&) = delete;
    Window& operator=(Window&&) = delete;
    ~Window() override;

    GtkWidget* self() const override { return m_widget; }
    std::shared_ptr<WidgetTrait> clone() override;
    bool owner() const { return m_owner; }

    Window& position(GtkWindowPosition where);
    Window& title(const char* text);
    Window& default_size(int width, int height);
    Window& resizable(bool on);
    Window& keep_above(bool on);
    Window& border_width(unsigned width);
    void attach(const WidgetTrait& child);
    // False, and nothing changes, when the key is taken.
    bool store(unsigned key, WidgetTrait& child);
    std::shared_ptr<WidgetTrait> get_widget(unsigned key) const;
    void show();

private:
    GtkWidget* m_widget = nullptr;
    widget_map m_children;
    bool m_owner = false;
};

}  // namespace nrvtray
