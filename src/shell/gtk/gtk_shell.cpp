#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/bridge_script.hpp"
#include "shell/fullscreen_state.hpp"
#include "shell/gtk/display_loss.hpp"
#include "shell/gtk/navigation_gate_server.hpp"
#include "shell/gtk/web_process/main_frame_gate.hpp"
#include "shell/gtk/window_icon.hpp"
#include "shell/page_bridge.hpp"

namespace kestrune::shell {

namespace {

constexpr const char* kAppScheme = "kestrune";
constexpr const char* kBridgeScheme = "ipc";
// Must start with the bridge scheme and end in a slash: the page appends the command directly, and
// the request handler strips exactly one leading slash from the path.
constexpr std::string_view kBridgeEndpoint = "ipc://localhost/";

// For broken assumptions inside the program, not for failures a caller could handle; those come
// back as std::unexpected.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "kestrune: %s\n", what);
    std::abort();
}

// Gives back one reference. unique_ptr skips its deleter for a null pointer, so an empty holder
// never reaches g_object_unref, which does not accept null.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// GLib reports errors through a raw out-pointer, so callers pass a plain GError* first and hand it
// to this owner straight after the call.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// g_bytes_new copies the text, so the stream does not depend on the parameter's lifetime. The
// stream takes its own reference to the bytes, and dropping ours leaves it their sole owner. The
// caller receives one reference to the stream.
GInputStream* stream_of(std::string text) {
    auto* bytes = g_bytes_new(text.data(), text.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
}

// The engine's Origin header of a request, or "" when absent.
std::string origin_of(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return "";
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    return origin ? origin : "";
}

// Every window of the program shows the product's icon.
void set_default_window_icon() {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    // Writing can succeed on a truncated image; closing is what tells the loader that no more data
    // follows, so both results count.
    if (!gdk_pixbuf_loader_write(loader.get(), generated::kWindowIconPng,
                                 generated::kWindowIconPngSize, nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        die("the built-in window icon does not decode");
    }
    // The pixbuf belongs to the loader. GTK must take its own reference here, before the loader
    // goes out of scope.
    gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

}  // namespace

// One open window. It is held by unique_ptr, so its address stays the same while the map changes;
// the realize handler keeps a raw pointer to it.
struct Window {
    // Unlike a label, an id is not used again after its window closes. A channel that names an id
    // therefore cannot deliver to a later window that took the same label.
    std::uint64_t id = 0;
    std::string label;
    // Neither widget is owned by this struct. GTK holds the top-level until gtk_widget_destroy,
    // and the view goes with it as its child.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowAttributes attributes;
    FullscreenState fullscreen;
    // Set by the first destroy request, so a second one does not queue another gtk_widget_destroy
    // for a widget that the first has already taken down.
    bool destroy_requested = false;
    // The last crash that was answered with a reload; empty until there has been one. Crashes that
    // are left blank do not move it.
    std::optional<std::chrono::steady_clock::time_point> last_crash;
    std::vector<std::move_only_function<void()>> destroyed_listeners;
    PageListeners page_listeners;
};

// State shared by the shell and the C callbacks, which get its raw address as their data. It lives
// on the heap and is not moved after creation, so those pointers hold when the owning unique_ptr
// changes hands.
struct GtkShell::Impl {
    // Null until the GtkShell constructor sets it, and needed as soon as a bridge request comes
    // in.
    GtkShell* self = nullptr;
    ShellOptions options;
    // Taken when Impl is constructed, inside GtkShell::create, so whichever thread calls create
    // counts as the main thread from then on.
    std::thread::id main_thread = std::this_thread::get_id();
    GObjectPtr<WebKitWebContext> context;
    // Null outside run, which is how quit knows whether there is a loop to stop.
    GMainLoop* loop = nullptr;
    int exit_status = 0;

    // The transparent comparator lets a string_view label be looked up without building a
    // std::string.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::uint64_t next_window_id = 1;

    // Guards the queue below and nothing else. It is held just long enough to push a task or swap
    // the queue out.
    std::mutex posted_mutex;
    std::deque<std::move_only_function<void()>> posted;

    // Declared last: it goes first, before the windows its questions are about.
    std::unique_ptr<NavigationGateServer> gate;

    Window* find(std::string_view label) const {
        auto window = windows.find(label);
        return window == windows.end() ? nullptr : window->second.get();
    }
    // A plain scan, as the map is keyed by label. It gives null for a view whose window has
    // already left the map, so handlers must expect that.
    Window* find(WebKitWebView* view) const {
        for (const auto& [label, window] : windows) {
            if (window->view == view) return window.get();
        }
        return nullptr;
    }
    Window* find(std::uint64_t id) const {
        for (const auto& [label, window] : windows) {
            if (window->id == id) return window.get();
        }
        return nullptr;
    }

    // --- Posting onto the main loop: one FIFO queue, drained by one idle source at a time.
    static gboolean drain_posted(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The whole queue is taken under the lock and run without it. A task may call post itself,
        // which would deadlock on this mutex if it were still held.
        std::deque<std::move_only_function<void()>> batch;
        {
            std::lock_guard lock(impl->posted_mutex);
            batch.swap(impl->posted);
        }
        for (auto& task : batch)
            task();
        // Each source runs once. If A and B are queued and A posts C, C finds the queue empty,
        // adds a source of its own and runs after B.
        return G_SOURCE_REMOVE;
    }

    void post(std::move_only_function<void()> task) {
        bool first;
        {
            std::lock_guard lock(posted_mutex);
            // Read before the push: only the task that makes the queue non-empty adds a source.
            // Later ones join the batch that source will take, so ten quick posts cost one
            // wake-up.
            first = posted.empty();
            posted.push_back(std::move(task));
        }
        // Default priority, not the lower one usual for idle sources, so steady event and drawing
        // work does not hold tasks back. GLib allows adding a source from any thread.
        if (first) g_idle_add_full(G_PRIORITY_DEFAULT, drain_posted, this, nullptr);
    }

    // --- The bridge.
    static void finish(WebKitURISchemeRequest* request, const std::string& origin,
                       const Answer& answer) {
        std::string text = answer_body(answer);
        // The length has to be read before the text is moved into the stream on the next line.
        auto length = static_cast<gint64>(text.size());
        GObjectPtr<GInputStream> stream(stream_of(std::move(text)));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), length));
        // A failed call is also sent with status 200. The page's script looks at "ok" in the JSON
        // body, not at the HTTP status.
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The page and the bridge have different origins, so without this header the engine would
        // keep the answer from the page's fetch. A request without an Origin is answered with
        // "null", the way an opaque origin is written.
        soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                    origin.empty() ? "null" : origin.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        // The response takes ownership of the headers, which is why they are not released here.
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // Answers a request once, on the main thread, whichever thread answers.
    std::move_only_function<void(Answer)> responder(WebKitURISchemeRequest* request,
                                                    std::string origin) {
        // Lives inside the callable that responder returns, so its destructor runs when the last
        // holder lets go of that callable, answered or not.
        struct Pending {
            Impl* impl;
            WebKitURISchemeRequest* request;
            std::string origin;
            bool answered = false;
            ~Pending() {
                // Without this, a handler that discarded its callable would leave the page's
                // promise pending for good.
                if (!answered) answer(std::unexpected(Json("the call was dropped")));
                // Posted after any answer, and the queue keeps order, so the request is finished
                // before this reference goes. Going through the queue also keeps the release on
                // the main thread when the callable dies elsewhere.
                impl->post([request = request] { g_object_unref(request); });
            }
            void answer(Answer value) {
                answered = true;
                impl->post([request = request, origin = origin, value = std::move(value)] {
                    finish(request, origin, value);
                });
            }
        };
        // The engine's own reference may not last beyond the signal callback, while the answer can
        // come much later. The destructor of Pending balances this one.
        g_object_ref(request);
        std::unique_ptr<Pending> pending(new Pending{this, request, std::move(origin)});
        return [pending = std::move(pending)](Answer value) mutable {
            // A request may be finished once, so a second answer is ignored.
            if (!pending->answered) pending->answer(std::move(value));
        };
    }

    static void on_bridge_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        std::string origin = origin_of(request);
        // Made before the window is looked up, so the refusal below can use it too. It gets a copy
        // of the origin, since the original is moved into the call further down.
        auto answer = impl->responder(request, origin);
        Window* window = impl->find(webkit_uri_scheme_request_get_web_view(request));
        if (!window) {
            answer(std::unexpected(Json(impl->options.refusal_text(""))));
            return;
        }
        const std::string path = webkit_uri_scheme_request_get_path(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        // The arguments travel in the address; the body is never asked for (see CallTransport).
        const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        const auto query_start = uri.find('?');
        AddressArguments arguments =
            address_arguments(query_start == std::string_view::npos ? std::string_view()
                                                                    : uri.substr(query_start + 1));
        BridgeRequest call{method ? method : "", path.empty() ? path : path.substr(1),
                           std::move(origin), arguments.content_type,
                           [arguments = std::move(arguments)](std::size_t limit) {
                               return arguments.read(limit);
                           }};
        // Both label and id are passed: the label names the window as the program knows it, the id
        // ties later traffic to this very window even if the label is used again.
        receive_bridge_request(impl->options, *impl->self, std::move(call), window->label,
                               window->id, window->page_listeners, std::move(answer));
    }

    // Answers before it returns, so it needs neither an extra reference nor the queue. The app's
    // handler runs on the main thread, and the windows stand still while it works.
    static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        AppResponse reply = impl->options.app_scheme(
            AppRequest{method ? method : "GET", webkit_uri_scheme_request_get_uri(request)});
        auto length = static_cast<gint64>(reply.body.size());
        GObjectPtr<GInputStream> stream(stream_of(std::move(reply.body)));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), length));
        webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status),
                                              reply.reason.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : reply.headers) {
            // The engine takes the type from a setter of its own, so it is passed there as well as
            // in the header list. Header names are compared without regard to case: "content-type"
            // counts too.
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
                webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
            }
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // --- Windows.
    // The main-frame navigation rule. A navigation action names no frame in WebKitGTK 4.1 (it
    // fires for sub-frame loads too), so the rule is asked by the web process's gate before each
    // main-frame document request leaves, redirects included (`allows_main_frame_request`).
    // It is asked again where the UI process itself can name the main frame: at the response of
    // the main frame's main resource, and when such a load failed before any response
    // (load-failed is emitted for the main frame only), for loads that make no request.
    bool allows_main_frame_request(std::uint64_t page_id, const std::string& address) {
        for (const auto& [label, window] : windows) {
            // The gate knows a page by the engine's page id, not by label, hence the scan.
            if (webkit_web_view_get_page_id(window->view) != page_id) continue;
            if (!window->attributes.on_navigation) return true;
            return window->attributes.on_navigation(address) == Navigation::Allow;
        }
        return false;  // no window of the shell, or one already closing
    }

    // TRUE means the decision has been made here; FALSE leaves it to the engine's default, which
    // is also the outcome for a view no longer in the map.
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        Window* window = static_cast<Impl*>(data)->find(view);
        if (!window) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Pages never open windows of the program (`create` refuses them as well); a
            // blank-target link outside the game page script's reach does nothing.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !window->attributes.on_navigation) {
            return FALSE;
        }
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Responses for sub-frames pass without being asked about, as the rule is about what the
        // window itself shows.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        // After redirects this is the last address, the one the page would come from.
        std::string address =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (window->attributes.on_navigation(address) == Navigation::Cancel) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // TRUE keeps the engine from showing its error page, FALSE lets it. Each case must be told
    // apart before the rule is asked, since asking may have effects in the program.
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event,
                                   const gchar* failing_uri, GError* error, gpointer data) {
        Window* window = static_cast<Impl*>(data)->find(view);
        if (!window || !window->attributes.on_navigation) return FALSE;
        // A failure after commit means a document is already in place, so returning TRUE alone
        // would not bring the earlier page back; the helper loads or goes back as needed.
        if (event == WEBKIT_LOAD_COMMITTED) {
            return after_refused_redirect(*window, failing_uri, error) ? TRUE : FALSE;
        }
        // The gate turned the request away after asking the rule: no error page, no second
        // question.
        if (g_strcmp0(failing_uri, gate::kRefusedAddress) == 0) return TRUE;
        // Loads stopped by a policy decision (ours included) or by a newer navigation were not
        // failures of an address.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            return FALSE;
        }
        // A cancelled address gets no error page: the current page stays.
        const bool cancelled =
            window->attributes.on_navigation(failing_uri ? failing_uri : "") == Navigation::Cancel;
        // An address that the rule allows but that could not be loaded still gets the engine's
        // error page, so a failed connection is visible.
        return cancelled ? TRUE : FALSE;
    }

    // The engine's default saves a download under the name the site chose, over any file of
    // that name. None is ever saved: it is cancelled as it starts, before the engine asks where
    // to write it, and its address goes where the options say.
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        WebKitURIRequest* request = webkit_download_get_request(download);
        // Either pointer may be null; the address then stays empty, and the download is cancelled
        // without being reported.
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        const std::string address = uri ? uri : "";
        // Should the engine still ask for a destination, it gets none.
        g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
        // The handler for the destination is connected before this call, so it is in place for
        // whatever the engine still emits while cancelling.
        webkit_download_cancel(download);
        if (!address.empty() && impl->options.on_download) impl->options.on_download(address);
    }

    static gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
        webkit_download_cancel(download);
        // Stops the emission here, so the default handler does not pick a path.
        return TRUE;
    }

    // The engine follows redirects only to http(s). One to data:, file: or about:blank is
    // neither shown to the gate nor to the navigation decision: the engine commits the
    // redirect's own empty response as the document and then fails the load as a restricted
    // port. The rule decides what the window shows instead: the page before for an address it
    // cancels, the address itself for one it allows.
    static bool after_refused_redirect(Window& window, const gchar* failing_uri, GError* error) {
        // Other errors after a commit are not this case and return false, which gives them the
        // engine's usual treatment. The caller has already checked that the window has a rule.
        if (!failing_uri || !g_error_matches(error, WEBKIT_POLICY_ERROR,
                                             WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT)) {
            return false;
        }
        if (window.attributes.on_navigation(failing_uri) == Navigation::Allow) {
            // Loaded as a navigation of its own, no longer as the target of a redirect, which is
            // what the engine declined to follow.
            webkit_web_view_load_uri(window.view, failing_uri);
        } else if (webkit_web_view_can_go_back(window.view)) {
            // The empty document of the redirect is the current history entry, so one step back is
            // the page before it. With no earlier entry, the window stays on the empty document.
            webkit_web_view_go_back(window.view);
        }
        return true;
    }

    // A page whose web process crashed is shown again from its address (the engine's process
    // for a page dies, for one, on a redirect to file:), unless it crashed shortly after the
    // last time: a page that crashes its process as it loads is left blank.
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer data) {
        Window* window = static_cast<Impl*>(data)->find(view);
        if (!window || reason != WEBKIT_WEB_PROCESS_CRASHED) return;
        const auto now = std::chrono::steady_clock::now();
        // Measured from the last crash that led to a reload. A page that crashes while loading is
        // thus reloaded once and then left, while one that crashes again after a long quiet time
        // gets another reload.
        if (window->last_crash && now - *window->last_crash < kCrashReloadInterval) return;
        window->last_crash = now;
        webkit_web_view_reload(view);
    }

    // Requests the gate turned away fail here, before leaving the machine.
    static void on_refused_request(WebKitURISchemeRequest* request, gpointer) {
        ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                           "the window's navigation rule refused this address"));
        webkit_uri_scheme_request_finish_error(request, error.get());
    }

    static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        Window* window = impl->find(view);
        if (!window || !window->attributes.on_title_changed) return;
        const char* title = webkit_web_view_get_title(view);
        // The title is null for a document that has none, and std::string must not be built from
        // null.
        window->attributes.on_title_changed(title ? title : "");
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        // A new document starts with no listeners of its own.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        // Done at commit, not at the start of the load: a navigation that fails or is cancelled
        // before then leaves the old page showing, and it keeps its listeners.
        if (Window* window = static_cast<Impl*>(data)->find(view)) window->page_listeners.clear();
    }

    static gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                        WebKitHitTestResult*, gpointer) {
        return TRUE;
    }

    // Nobody would see it: handled as dismissed (an alert returns, a confirm is false, a prompt
    // gives null).
    static gboolean dismiss_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) {
        return TRUE;
    }

    static gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;  // pages never open windows of the program
    }

    // Records what the window manager has really done. FALSE lets GTK's own handling of the event
    // go on.
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        for (const auto& [label, window] : impl->windows) {
            // Other state changes (focus, maximised) must not undo a fullscreen request the
            // window manager has not carried out yet.
            if (window->window == widget &&
                (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
                window->fullscreen.applied(
                    (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
            }
        }
        return FALSE;
    }

    // Window functions are set on the GdkWindow, which does not exist before the widget is
    // realized, so this cannot be done in create_window.
    static void on_realize(GtkWidget* widget, gpointer data) {
        auto* window = static_cast<Window*>(data);
        if (window->attributes.maximizable) return;
        // The list names what is allowed. Maximize is left out, and resize is added only for a
        // resizable window.
        auto functions =
            static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE |
                                       (window->attributes.resizable ? GDK_FUNC_RESIZE : 0));
        gdk_window_set_functions(gtk_widget_get_window(widget), functions);
    }

    static void on_destroyed(GtkWidget* widget, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        for (auto entry = impl->windows.begin(); entry != impl->windows.end(); ++entry) {
            if (entry->second->window != widget) continue;
            // The window leaves the map before its listeners run. They find its label free
            // already, and one of them may open a new window under the same label.
            std::unique_ptr<Window> window = std::move(entry->second);
            impl->windows.erase(entry);
            for (auto& listener : window->destroyed_listeners)
                listener();
            // Checked after the listeners, so one that opens a replacement window keeps the
            // program running. Otherwise closing the last window ends the loop with status 0.
            if (impl->windows.empty()) impl->quit(0);
            // The erase has made the iterator invalid, so the loop must not go on.
            return;
        }
    }

    // Runs in a fixed order: build the widgets, connect the signals, enter the window in the map,
    // and only then load the address.
    std::expected<void, std::string> create_window(WindowAttributes attributes) {
        if (find(attributes.label)) {
            return std::unexpected("a window labelled `" + attributes.label + "` already exists");
        }
        auto window = std::make_unique<Window>();
        window->id = next_window_id++;
        window->label = attributes.label;

        GObjectPtr<WebKitUserContentManager> scripts(webkit_user_content_manager_new());
        const std::string bridge = bridge_script(kBridgeEndpoint, CallTransport::Address);
        // The bridge comes first, so the window's own script already finds window.__KESTRUNE__
        // when it runs.
        for (std::string_view source :
             {std::string_view(bridge), std::string_view(attributes.initialization_script)}) {
            if (source.empty()) continue;
            // The temporary string provides the terminating null that a string_view does not
            // promise. Top frame only: embedded frames get neither script.
            WebKitUserScript* script = webkit_user_script_new(
                std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(scripts.get(), script);
            webkit_user_script_unref(script);
        }
        GObjectPtr<WebKitSettings> settings(webkit_settings_new());
        webkit_settings_set_media_playback_requires_user_gesture(settings.get(), FALSE);
        webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
        if (!attributes.graphics_acceleration) {
            webkit_settings_set_hardware_acceleration_policy(
                settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }

        // The context and the content manager can be given to a view only at construction, so they
        // are passed as properties here. The view takes its own references, and the local holders
        // may then release theirs.
        window->view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                         scripts.get(), "settings", settings.get(), nullptr));
        window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* gtk_window = GTK_WINDOW(window->window);
        gtk_window_set_title(gtk_window, attributes.title.c_str());
        const Size size = attributes.inner_size;
        if (attributes.resizable) {
            // A starting size that the user may change. The minimum goes on the view as a size
            // request, below which GTK will not shrink the window.
            gtk_window_set_default_size(gtk_window, size.width, size.height);
            if (attributes.minimum_size) {
                gtk_widget_set_size_request(GTK_WIDGET(window->view),
                                            attributes.minimum_size->width,
                                            attributes.minimum_size->height);
            }
        } else {
            // A fixed window takes its size from its content's request.
            gtk_widget_set_size_request(GTK_WIDGET(window->view), size.width, size.height);
            gtk_window_set_resizable(gtk_window, FALSE);
        }
        if (attributes.centered) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
        gtk_window_set_skip_taskbar_hint(gtk_window, attributes.on_taskbar ? FALSE : TRUE);
        gtk_window_set_focus_on_map(gtk_window, attributes.focused ? TRUE : FALSE);
        if (attributes.maximized) gtk_window_maximize(gtk_window);
        if (attributes.fullscreen) {
            gtk_window_fullscreen(gtk_window);
            // Recorded as a request, so is_fullscreen says true at once, before the window manager
            // has answered.
            window->fullscreen.requested(true, std::chrono::steady_clock::now());
        }
        // The container takes over the view's floating reference; from here the view lives as long
        // as the window.
        gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));

        // Connected before the address is loaded, so the first navigation already meets these
        // handlers.
        g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(window->view, "notify::title", G_CALLBACK(on_title), this);
        g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(window->view, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(window->view, "web-process-terminated",
                         G_CALLBACK(on_web_process_terminated), this);
        g_signal_connect(window->view, "create", G_CALLBACK(on_create), this);
        if (!attributes.context_menu) {
            g_signal_connect(window->view, "context-menu", G_CALLBACK(refuse_context_menu),
                             nullptr);
        }
        // A dropped file would be opened as the window's page.
        if (!attributes.file_drop) gtk_drag_dest_unset(GTK_WIDGET(window->view));
        if (!attributes.page_prompts) {
            g_signal_connect(window->view, "script-dialog", G_CALLBACK(dismiss_script_dialog),
                             nullptr);
            g_signal_connect(window->view, "permission-request", G_CALLBACK(deny_permission),
                             nullptr);
        }
        g_signal_connect(window->window, "window-state-event", G_CALLBACK(on_window_state), this);
        g_signal_connect(window->window, "realize", G_CALLBACK(on_realize), window.get());
        g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroyed), this);

        // Moved only now, after the last use of the local attributes. The handlers read them from
        // the window.
        window->attributes = std::move(attributes);
        // Taken before the unique_ptr is moved into the map. It refers to the heap object, which
        // stays where it is.
        Window& created = *window;
        windows.emplace(created.label, std::move(window));

        // Must follow the map entry: the gate's question finds the window through the map, and a
        // page without an entry there is refused, which would stop the very first load.
        webkit_web_view_load_uri(created.view, created.attributes.address.c_str());
        if (created.attributes.visible) {
            gtk_widget_show_all(created.window);
            if (created.attributes.focused) gtk_window_present(GTK_WINDOW(created.window));
        } else {
            // Only the view is marked visible; nothing appears on screen until the top-level is
            // shown.
            gtk_widget_show(GTK_WIDGET(created.view));
        }
        return {};
    }

    // Sent without a callback, so neither the script's result nor an error it throws is reported
    // to the caller.
    void evaluate(Window& window, const std::string& script) {
        webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // The status is stored before the loop is told to stop, because run returns it once the loop
    // has ended.
    void quit(int status) {
        exit_status = status;
        if (loop) g_main_loop_quit(loop);
    }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->self = this;
}

// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
GtkShell::~GtkShell() = default;

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(ShellOptions options) {
    // The program is known to the desktop by its identifier, the name of its menu entry: GTK
    // gives it to every window as its X11 WM_CLASS (name and class alike) and its Wayland app
    // id, which docks and window lists match against the entry. GTK's start sets the class
    // from the program name (capitalised), so the class is set after it.
    g_set_prgname(options.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    gdk_set_program_class(options.identifier.c_str());
    end_cleanly_when_the_display_is_lost();
    set_default_window_icon();
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);

    const std::string& identifier = impl->options.identifier;
    GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr));
    GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr));
    GObjectPtr<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.get(),
                     "base-cache-directory", cache_dir.get(), nullptr)));
    impl->context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    WebKitWebContext* context = impl->context.get();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    // The pages' web processes run in the engine's sandbox (bubblewrap: namespaces of their own,
    // a file system that shows only what they need), so that a page that escapes the engine does
    // not have the player's rights.
    webkit_web_context_set_sandbox_enabled(context, TRUE);

    // No window runs without the gate: its module must be there for every web process.
    if (!g_file_test(KESTRUNE_NAVIGATION_GATE_MODULE, G_FILE_TEST_IS_REGULAR)) {
        return std::unexpected(std::string("the navigation gate module is missing: ") +
                               KESTRUNE_NAVIGATION_GATE_MODULE);
    }
    auto gate = NavigationGateServer::start(
        [raw = impl.get()](std::uint64_t page_id, const std::string& address) {
            return raw->allows_main_frame_request(page_id, address);
        });
    if (!gate) return std::unexpected(gate.error());
    impl->gate = std::move(*gate);
    // The sandbox shows the web processes only what it is given: the gate's folder, read-only
    // (connecting to a socket needs no write access to its file system).
    webkit_web_context_add_path_to_sandbox(context, impl->gate->folder().c_str(), TRUE);
    GCharPtr modules(g_path_get_dirname(KESTRUNE_NAVIGATION_GATE_MODULE));
    webkit_web_context_set_web_extensions_directory(context, modules.get());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(impl->gate->socket_path().c_str()));

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {kAppScheme, kBridgeScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, kAppScheme, Impl::on_app_request, impl.get(),
                                           nullptr);
    webkit_web_context_register_uri_scheme(context, kBridgeScheme, Impl::on_bridge_request,
                                           impl.get(), nullptr);
    webkit_web_context_register_uri_scheme(context, gate::kRefusedScheme, Impl::on_refused_request,
                                           nullptr, nullptr);
    g_signal_connect(context, "download-started", G_CALLBACK(Impl::on_download_started),
                     impl.get());

    if (!impl->options.extra_certificate_pem.empty()) {
        GError* raw_error = nullptr;
        GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_pem(
            impl->options.extra_certificate_pem.c_str(),
            static_cast<gssize>(impl->options.extra_certificate_pem.size()), &raw_error));
        ErrorPtr error(raw_error);
        if (!certificate) return std::unexpected(std::string(error->message));
        for (const auto& host : impl->options.extra_certificate_hosts) {
            webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(),
                                                              host.c_str());
        }
    }
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::tell_startup_failure(const std::string& failure, const AddressOpener&) {
    // GTK is initialized here because this may run when no shell was created. The test for whether
    // a dialog is wanted comes first, so the display is not touched without need.
    if (!startup_dialog_wanted() || !gtk_init_check(nullptr, nullptr)) return;
    set_default_window_icon();
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                               std::string(kStartupFailureHeading).c_str());
    // The failure text is passed as an argument to "%s", so a percent sign in it is not taken for
    // a format directive.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", failure.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(kStartupFailureTitle).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(kCloseButton).c_str(),
                          GTK_RESPONSE_CLOSE);
    // Blocks in a loop of its own until the dialog is closed, so it works without run.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the window go from the screen before the program ends.
    while (gtk_events_pending())
        gtk_main_iteration();
}

int GtkShell::run(std::move_only_function<int(GtkShell&)> on_start) {
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    post([this, start = std::move(on_start)]() mutable {
        if (int status = start(*this); status != 0) quit(status);
    });
    // The end of the session (SIGHUP, SIGTERM) and Ctrl+C end the loop as closing the last window
    // does, so that the program's clean-ups run.
    const auto end_loop = [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->quit(0);
        return G_SOURCE_CONTINUE;
    };
    const std::array<guint, 3> signal_sources = {g_unix_signal_add(SIGTERM, end_loop, impl_.get()),
                                                 g_unix_signal_add(SIGHUP, end_loop, impl_.get()),
                                                 g_unix_signal_add(SIGINT, end_loop, impl_.get())};
    g_main_loop_run(impl_->loop);
    for (guint source : signal_sources)
        g_source_remove(source);
    // Windows destroyed in the loop's last turn still have requests queued for the display.
    gdk_display_flush(gdk_display_get_default());
    g_main_loop_unref(impl_->loop);
    impl_->loop = nullptr;
    return impl_->exit_status;
}

void GtkShell::quit(int status) {
    impl_->quit(status);
}

// Calls done once: at once when the label is unknown, otherwise from the main loop when the script
// has finished.
void GtkShell::run_javascript(
    std::string_view label, std::string_view body,
    std::move_only_function<void(std::expected<std::string, std::string>)> done) {
    Window* window = impl_->find(label);
    if (!window) {
        done(std::unexpected(std::string(kWindowNotFound)));
        return;
    }
    using Done = std::move_only_function<void(std::expected<std::string, std::string>)>;
    // The C callback can carry only a pointer, so the callable goes to the heap, and the callback
    // takes it back into a unique_ptr as its first step.
    auto* callback = new Done(std::move(done));
    // The result goes through JSON.stringify in the page so any value comes back as text.
    std::string wrapped =
        "return JSON.stringify(await (async () => {" + std::string(body) + "})());";
    // The body becomes an async function, so it may use await and return. "return 1 + 1" arrives
    // as the text 2, and "return 'a'" as "a" with its quotes.
    webkit_web_view_call_async_javascript_function(
        window->view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> finish(static_cast<Done*>(data));
            GError* raw_error = nullptr;
            GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &raw_error));
            ErrorPtr error(raw_error);
            if (!value) {
                (*finish)(std::unexpected(std::string(error ? error->message : "no result")));
                return;
            }
            // JSON.stringify gives undefined, not a string, for a body that returns nothing. That
            // is reported as the word undefined, which is not valid JSON.
            if (!jsc_value_is_string(value.get())) {
                (*finish)(std::string("undefined"));
                return;
            }
            GCharPtr text(jsc_value_to_string(value.get()));
            (*finish)(std::string(text.get()));
        },
        callback);
}

void GtkShell::post(std::move_only_function<void()> task) {
    impl_->post(std::move(task));
}

// The task runs off the main thread and must use post to touch windows.
void GtkShell::spawn(std::move_only_function<void()> task) {
    // A thread per task: tasks are few (a handful a minute) and may block on the network for
    // long, so none waits for another. The process ends without joining them.
    // What a task freed (its HTTP client, TLS state, response) stays in its thread's heap arena
    // unless given back: the launcher, which sits open beside the game, would keep it for good.
    std::thread([task = std::move(task)]() mutable {
        task();
        // Destroys what the task captured while still in this thread and before the trim;
        // otherwise that memory would be freed too late to be given back.
        task = nullptr;
        malloc_trim(0);
    }).detach();
}

bool GtkShell::on_main_thread() const {
    return std::this_thread::get_id() == impl_->main_thread;
}

// Label and event are copied, as the views may point to text that is gone when the task runs. The
// window is looked up at that later time, and an event for one closed meanwhile is dropped.
void GtkShell::emit(std::string_view label, std::string_view event, Json payload) {
    post([impl = impl_.get(), label = std::string(label), event = std::string(event),
          payload = std::move(payload)] {
        Window* window = impl->find(label);
        if (!window) return;
        // No script means there is nothing to deliver, and the page is left alone.
        if (auto script = window->page_listeners.event_script(event, payload))
            impl->evaluate(*window, *script);
    });
}

// Finds the window by the id stored in the channel. If the page has changed since, the script
// there ignores a channel id it does not know.
void GtkShell::send(const Channel& channel, Json message) {
    post([impl = impl_.get(), channel, message = std::move(message)] {
        Window* window = impl->find(channel.window_id);
        if (!window) return;
        impl->evaluate(*window, channel_message_script(channel.id, message));
    });
}

// GTK may be used from the main thread only, so a call from elsewhere is treated as a programming
// error, not as a failure to return.
std::expected<void, std::string> GtkShell::create_window(WindowAttributes attributes) {
    if (!on_main_thread()) die("create_window called off the main thread");
    return impl_->create_window(std::move(attributes));
}

bool GtkShell::has_window(std::string_view label) const {
    return impl_->find(label) != nullptr;
}

// Copies in the map's order, sorted by label and not by time of creation.
std::vector<std::string> GtkShell::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, window] : impl_->windows)
        labels.push_back(label);
    return labels;
}

namespace {

// Turns an unknown label into the same error for each of the window operations below. The
// operation runs at once, on the calling thread, and success means it was requested: the window
// manager may act later or not at all.
template <typename Operation>
std::expected<void, std::string> with_window(const GtkShell::Impl& impl, std::string_view label,
                                             Operation operation) {
    Window* window = impl.find(label);
    if (!window) return std::unexpected(std::string(kWindowNotFound));
    operation(*window);
    return {};
}

}  // namespace

std::expected<void, std::string> GtkShell::minimize(std::string_view label) {
    return with_window(*impl_, label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}

std::expected<void, std::string> GtkShell::unminimize(std::string_view label) {
    return with_window(*impl_, label,
                       [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

// Also right for a window created hidden, whose top-level has not been shown yet.
std::expected<void, std::string> GtkShell::show(std::string_view label) {
    return with_window(*impl_, label, [](Window& w) { gtk_widget_show_all(w.window); });
}

std::expected<void, std::string> GtkShell::focus(std::string_view label) {
    return with_window(*impl_, label, [](Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

std::expected<void, std::string> GtkShell::destroy(std::string_view label) {
    return with_window(*impl_, label, [this](Window& w) {
        // A repeated request still returns success.
        if (w.destroy_requested) return;
        w.destroy_requested = true;
        // Left to the queue because the request may come from the window's own page, or from a
        // signal handler that still uses the widget.
        post([widget = w.window] { gtk_widget_destroy(widget); });
    });
}

bool GtkShell::is_closing(std::string_view label) const {
    const Window* window = impl_->find(label);
    return window && window->destroy_requested;
}

std::expected<bool, std::string> GtkShell::is_fullscreen(std::string_view label) const {
    Window* window = impl_->find(label);
    if (!window) return std::unexpected(std::string(kWindowNotFound));
    return window->fullscreen.current(std::chrono::steady_clock::now());
}

std::expected<void, std::string> GtkShell::set_fullscreen(std::string_view label, bool on) {
    return with_window(*impl_, label, [on](Window& w) {
        // Taken as the state at once, so that a second toggle before the window manager has
        // answered undoes the first; the window manager's answer for it clears the request.
        w.fullscreen.requested(on, std::chrono::steady_clock::now());
        if (on) {
            gtk_window_fullscreen(GTK_WINDOW(w.window));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(w.window));
        }
    });
}

std::expected<void, std::string> GtkShell::set_title(std::string_view label,
                                                     std::string_view title) {
    // Copied into a std::string because GTK needs a terminating null.
    return with_window(*impl_, label, [title = std::string(title)](Window& w) {
        gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
    });
}

std::expected<void, std::string> GtkShell::on_window_destroyed(
    std::string_view label, std::move_only_function<void()> listener) {
    Window* window = impl_->find(label);
    if (!window) return std::unexpected(std::string(kWindowNotFound));
    // Listeners run in the order they were added, once, when the window is destroyed.
    window->destroyed_listeners.push_back(std::move(listener));
    return {};
}

}  // namespace kestrune::shell
