// The reference for the start-up benchmark: the least a WebKitGTK program does to show a page
// and run its script. One window of the launcher's size, one web view on the default context,
// a one-line page from a custom scheme whose script calls back to that scheme; the call signals
// the start-up driver. Plain GTK 3 and WebKitGTK 4.1, none of the launcher's code. The at-rest
// benchmark keeps it open.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ready_signal.hpp"

namespace {

constexpr char kPage[] = "<!doctype html><script>fetch('ref://x/ready')</script>";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

void on_request(WebKitURISchemeRequest* request, gpointer) {
    if (std::strcmp(webkit_uri_scheme_request_get_path(request), "/ready") == 0) {
        // At rest (BENCH_AT_REST set) the program stays open, its page answered, until the
        // driver ends it.
        if (!std::getenv("BENCH_AT_REST")) bench_startup::signal_ready_and_exit();
        bench_startup::signal_ready();
    }
    std::unique_ptr<GInputStream, GObjectUnref> stream(
        g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(), sizeof kPage - 1, "text/html");
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "ref", on_request, nullptr, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 620);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ref://x/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
