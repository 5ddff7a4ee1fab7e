// A GTK module for the tray's tests (loaded through GTK_MODULES): every
// text a label is drawn with, once per change, with the monotonic time of
// that first drawing in milliseconds, appended to the file that
// NRV_TEST_LABEL_LOG names. Accessibility is off on the test desktop; this
// is how a test reads what a person reads, such as the countdown's seconds.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

namespace {

int log_fd = -1;
constexpr const char* last_key = "nrvtest-label-log-last";
gboolean (*label_draw)(GtkWidget*, cairo_t*) = nullptr;

// GTK calls a widget's class draw directly when nothing is connected to
// "draw", so an emission hook would never run: the label class's own draw
// is wrapped instead (subclasses chain up to it).
gboolean logging_draw(GtkWidget* widget, cairo_t* cr)
{
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    const auto* last = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), last_key));
    if (text != nullptr && (last == nullptr || g_strcmp0(last, text) != 0)) {
        g_object_set_data_full(G_OBJECT(widget), last_key, g_strdup(text), g_free);
        const std::string line = std::to_string(g_get_monotonic_time() / 1000) + " " + text + "\n";
        // One write per line, to a file opened for appending: lines of
        // several processes never interleave.
        [[maybe_unused]] const ssize_t written = ::write(log_fd, line.data(), line.size());
    }
    return label_draw(widget, cr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***)
{
    const char* path = g_getenv("NRV_TEST_LABEL_LOG");
    if (path == nullptr || *path == '\0' || log_fd >= 0)
        return;
    log_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0)
        return;
    // Kept for the life of the process, as GTK keeps its classes.
    auto* label_class = static_cast<GtkWidgetClass*>(g_type_class_ref(GTK_TYPE_LABEL));
    label_draw = label_class->draw;
    label_class->draw = logging_draw;
}
