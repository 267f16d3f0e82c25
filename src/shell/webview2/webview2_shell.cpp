#include "shell/webview2/webview2_shell.hpp"

#include <shlwapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "WebView2.h"
#include "platform/windows/system_text.hpp"
#include "shell/page_bridge.hpp"
#include "shell/webview2/com_handler.hpp"
#include "shell/webview2/engine_text.hpp"
#include "shell/webview2/environment.hpp"
#include "shell/webview2/hresult.hpp"
#include "shell/webview2/message_box.hpp"
#include "shell/webview2/message_pump.hpp"
#include "shell/webview2/native_windows.hpp"
#include "shell/webview2/runtime_requirement.hpp"
#include "shell/webview2/virtual_hosts.hpp"
#include "shell/webview2/web_view_host.hpp"
#include "shell/webview2/webview2_loader.hpp"

namespace kestrune::shell {

using Microsoft::WRL::ComPtr;
using platform::windows::to_wide;
using namespace webview2;

namespace {

// Null headers, a failed lookup and an absent header all come back as an empty string, so the
// callers treat them alike.
std::string request_header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
    BOOL present = FALSE;
    if (headers == nullptr || FAILED(headers->Contains(name, &present)) || !present) return {};
    return engine_text([&](LPWSTR* value) { return headers->GetHeader(name, value); });
}

// The whole stream, at most `limit` bytes of it. A stream that fails before its end (E_PENDING
// included: the engine hands over whole bodies) leaves a cut body, which is no body at all.
std::expected<std::string, BodyFault> read_at_most(IStream* stream, std::size_t limit) {
    std::string body;
    // A request without a body has no stream, which counts as an empty body and not as a fault.
    if (stream == nullptr) return body;
    char chunk[16384];
    for (;;) {
        ULONG read = 0;
        const HRESULT result = stream->Read(chunk, sizeof chunk, &read);
        if (FAILED(result)) return std::unexpected(BodyFault::Unreadable);
        // Appended before the end is tested, because a stream may return its last bytes together
        // with S_FALSE.
        body.append(chunk, read);
        // A body of exactly the limit passes. With a limit of 20000, a first chunk of 16384 bytes
        // goes on and a second full one makes 32768 and stops the read, so the string never holds
        // more than the limit plus one chunk.
        if (body.size() > limit) return std::unexpected(BodyFault::TooLong);
        if (result == S_FALSE || read == 0) return body;
    }
}

// Joins the headers into the single string the engine takes, with a line break between them and
// none at the end: the pairs (A, 1) and (B, 2) become "A: 1", a break, "B: 2". An empty list gives
// an empty string.
std::wstring header_block(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string block;
    for (const auto& [name, value] : headers) {
        if (!block.empty()) block += "\r\n";
        block += name + ": " + value;
    }
    return to_wide(block);
}

using WebResourceRequested = Handler<ICoreWebView2WebResourceRequestedEventHandler,
                                     IID_ICoreWebView2WebResourceRequestedEventHandler,
                                     ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting = Handler<ICoreWebView2NavigationStartingEventHandler,
                                   IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Handler<ICoreWebView2NewWindowRequestedEventHandler,
                                   IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2NewWindowRequestedEventArgs*>;
using DocumentTitleChanged =
    Handler<ICoreWebView2DocumentTitleChangedEventHandler,
            IID_ICoreWebView2DocumentTitleChangedEventHandler, ICoreWebView2*, IUnknown*>;
using ContentLoading =
    Handler<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler,
            ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
using DownloadStarting = Handler<ICoreWebView2DownloadStartingEventHandler,
                                 IID_ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*,
                                 ICoreWebView2DownloadStartingEventArgs*>;
using ProcessFailed =
    Handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
            ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using FullScreenElementChanged =
    Handler<ICoreWebView2ContainsFullScreenElementChangedEventHandler,
            IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler, ICoreWebView2*,
            IUnknown*>;
using PermissionRequested = Handler<ICoreWebView2PermissionRequestedEventHandler,
                                    IID_ICoreWebView2PermissionRequestedEventHandler,
                                    ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>;
using LaunchingExternalUriScheme =
    Handler<ICoreWebView2LaunchingExternalUriSchemeEventHandler,
            IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler, ICoreWebView2*,
            ICoreWebView2LaunchingExternalUriSchemeEventArgs*>;
using ScriptAdded =
    Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ScriptExecuted = Handler<ICoreWebView2ExecuteScriptCompletedHandler,
                               IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;

// The object's interface `iid`, or null when it has none (a runtime older than the interface).
template <typename Interface>
ComPtr<Interface> query(IUnknown* object, REFIID iid) {
    ComPtr<Interface> found;
    // A QueryInterface that fails sets its out pointer to null, so the result code adds nothing
    // and callers just test the pointer.
    if (object != nullptr) {
        (void)object->QueryInterface(iid, reinterpret_cast<void**>(found.GetAddressOf()));
    }
    return found;
}

// Whether the request comes from a document (the page or one of its frames); a runtime that
// cannot say is taken not to.
bool from_a_document(ICoreWebView2WebResourceRequestedEventArgs& args) {
    const auto with_source = query<ICoreWebView2WebResourceRequestedEventArgs2>(
        &args, IID_ICoreWebView2WebResourceRequestedEventArgs2);
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS source{};
    return with_source && SUCCEEDED(with_source->get_RequestedSourceKind(&source)) &&
           source == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
}

// Hands a new handler to `add`, which takes its own reference.
template <typename HandlerType, typename Add, typename Function>
HRESULT subscribe(Add add, Function function) {
    ComPtr<typename HandlerType::Implemented> handler;
    // Attach takes over the reference that make returns without adding another; a plain assignment
    // would add one that nobody releases.
    handler.Attach(HandlerType::make(std::move(function)));
    // The token is dropped, so a handler is never removed by hand and stays for as long as the web
    // view keeps it. That is why the handlers capture an id and not a View pointer.
    EventRegistrationToken token{};
    return add(handler.Get(), &token);
}

}  // namespace

struct View {
    std::uint64_t id = 0;
    std::string label;
    WindowAttributes attributes;
    std::unique_ptr<WebViewHost> host;
    PageListeners listeners;
    // Scripts for the page, run one at a time: the next starts once the engine has completed
    // the one before, so events and channel messages arrive in the order they were sent.
    std::deque<std::string> scripts;
    bool script_running = false;
    // Counts the page's renderers: a completion from one that died is not the running script's.
    std::uint64_t script_generation = 0;
    std::optional<std::chrono::steady_clock::time_point> last_crash;
    // Whether the window was fullscreen when its page's element went fullscreen; nothing while
    // no element is.
    std::optional<bool> fullscreen_before_element;
    // Set when the program asks for the window to go; shared with its creation, which outlives
    // the view when that happens while the web view is made.
    std::shared_ptr<bool> ended_on_request = std::make_shared<bool>(false);
};

struct WebView2Shell::Impl {
    WebView2Shell* self = nullptr;
    ShellOptions options;
    // Members are destroyed in reverse order: the views close their web views first, then the
    // windows and the environment go, and the loader comes last. So the DLL is still loaded when
    // the environment made through it is released.
    std::optional<Loader> loader;
    ComPtr<ICoreWebView2Environment> environment;
    std::unique_ptr<NativeWindows> windows;
    // The transparent comparison lets find take a string_view without building a string for each
    // lookup.
    std::map<std::string, std::unique_ptr<View>, std::less<>> views;
    std::uint64_t next_view_id = 1;

    View* find(std::string_view label) const {
        auto view = views.find(label);
        return view == views.end() ? nullptr : view->second.get();
    }
    // Walks the views, since the map is keyed by label. Null means the window has gone, which the
    // handlers and tasks that call this treat as a normal outcome.
    View* find(std::uint64_t id) const {
        for (const auto& [label, view] : views) {
            if (view->id == id) return view.get();
        }
        return nullptr;
    }

    // --- Scripts into a page, in order.
    void run_script(View& view, std::string script) {
        // Queued even when nothing is running, so that a new script can't overtake those already
        // waiting.
        view.scripts.push_back(std::move(script));
        run_next_script(view);
    }

    void run_next_script(View& view) {
        if (view.script_running || view.scripts.empty() || !view.host->web_view()) return;
        const std::wstring script = to_wide(view.scripts.front());
        view.scripts.pop_front();
        ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> completed;
        completed.Attach(ScriptExecuted::make(
            [this, id = view.id, generation = view.script_generation](HRESULT, LPCWSTR) {
                if (View* done = find(id);
                    done != nullptr && done->script_generation == generation) {
                    done->script_running = false;
                    run_next_script(*done);
                }
                return S_OK;
            }));
        view.script_running =
            SUCCEEDED(view.host->web_view()->ExecuteScript(script.c_str(), completed.Get()));
        if (!view.script_running) run_next_script(view);
    }

    // --- Responses.
    HRESULT respond(ICoreWebView2WebResourceRequestedEventArgs& args, const Reply& reply) {
        const std::string& body = reply.body;
        ComPtr<IStream> content;
        // SHCreateMemStream copies the bytes, so the stream doesn't depend on the reply, which the
        // callers pass as a temporary.
        content.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                         static_cast<UINT>(body.size())));
        if (!content) return E_OUTOFMEMORY;
        ComPtr<ICoreWebView2WebResourceResponse> response;
        const HRESULT made = environment->CreateWebResourceResponse(
            content.Get(), reply.status, to_wide(reply.reason).c_str(),
            header_block(reply.headers).c_str(), &response);
        if (FAILED(made)) return made;
        return args.put_Response(response.Get());
    }

    void respond_or_fail(ICoreWebView2WebResourceRequestedEventArgs& args, const Reply& reply) {
        // If the intended reply could not be built or set, the bare failure reply is tried in its
        // place, so that the request isn't left to go on to the network.
        if (FAILED(respond(args, reply))) fail(args);
    }

    // Calls respond directly and ignores its result: going through respond_or_fail would come back
    // here for as long as responding fails.
    void fail(ICoreWebView2WebResourceRequestedEventArgs& args) {
        (void)respond(args, failure_reply());
    }

    void answer_app_request(ICoreWebView2WebResourceRequestedEventArgs& args,
                            const std::string& method, const std::string& uri) {
        respond_or_fail(args, app_reply(options, method, uri));
    }

    // Answered while the engine's handler is still running, with no deferral: unlike a call, a
    // preflight runs no command, it only asks what the call would be allowed.
    void answer_preflight(View& view, ICoreWebView2WebResourceRequestedEventArgs& args,
                          ICoreWebView2WebResourceRequest& request, std::string_view command) {
        ComPtr<ICoreWebView2HttpRequestHeaders> headers;
        (void)request.get_Headers(&headers);
        const std::string origin = request_header(headers.Get(), L"Origin");
        const std::string method = request_header(headers.Get(), L"Access-Control-Request-Method");
        respond_or_fail(args, preflight_reply(options, command, method, view.label, origin));
    }

    // Answers a bridge request once, on the loop's thread, whichever thread answers; a call
    // dropped unanswered is answered with an error.
    std::move_only_function<void(Answer)> responder(
        ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args,
        ComPtr<ICoreWebView2Deferral> deferral, std::string origin) {
        struct Pending {
            Impl* impl;
            ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args;
            ComPtr<ICoreWebView2Deferral> deferral;
            std::string origin;
            bool answered = false;
            ~Pending() {
                if (!answered) answer(std::unexpected(Json("the call was dropped")));
            }
            void answer(Answer value) {
                answered = true;
                // The COM references are released on the loop's thread too.
                impl->windows->post([impl = impl, args = std::move(args),
                                     deferral = std::move(deferral), origin = std::move(origin),
                                     value = std::move(value)] {
                    impl->respond_or_fail(*args.Get(), call_reply(origin, value));
                    if (deferral) deferral->Complete();
                });
            }
        };
        std::unique_ptr<Pending> pending(
            new Pending{this, std::move(args), std::move(deferral), std::move(origin)});
        return [pending = std::move(pending)](Answer value) mutable {
            if (!pending->answered) pending->answer(std::move(value));
        };
    }

    // The call is judged and run once the engine's handler has returned (the deferral keeps
    // the request open): a command may open a browser, whose modal loop must not run inside an
    // engine handler. Calls still run on this thread in the order they came.
    void receive_bridge_call(View& view, ICoreWebView2WebResourceRequestedEventArgs* args,
                             ICoreWebView2WebResourceRequest& request, const std::string& method,
                             std::string command) {
        // Without a deferral the request would go on once this handler returns, unanswered:
        // it is failed now and nothing runs.
        ComPtr<ICoreWebView2Deferral> deferral;
        if (FAILED(args->GetDeferral(&deferral)) || !deferral) {
            fail(*args);
            return;
        }
        ComPtr<ICoreWebView2HttpRequestHeaders> headers;
        (void)request.get_Headers(&headers);
        std::string origin = request_header(headers.Get(), L"Origin");
        std::string type = media_type(request_header(headers.Get(), L"Content-Type"));
        auto answer = responder(args, std::move(deferral), origin);
        ComPtr<ICoreWebView2WebResourceRequest> body_source = &request;
        BridgeRequest call{method, std::move(command), std::move(origin), std::move(type),
                           [body_source](std::size_t limit) {
                               ComPtr<IStream> content;
                               if (FAILED(body_source->get_Content(&content))) {
                                   return std::expected<std::string, BodyFault>(
                                       std::unexpect, BodyFault::Unreadable);
                               }
                               return read_at_most(content.Get(), limit);
                           }};
        windows->post(
            [this, id = view.id, call = std::move(call), answer = std::move(answer)]() mutable {
                View* caller = find(id);
                if (caller == nullptr) {
                    answer(std::unexpected(Json(std::string(kWindowNotFound))));
                    return;
                }
                receive_bridge_request(options, *self, std::move(call), caller->label, caller->id,
                                       caller->listeners, std::move(answer));
            });
    }

    // The filters name only the two virtual hosts, so every request here is ours to answer. A
    // worker's (service or shared) runs apart from any one document, and the engine raises it
    // in every web view whose filters take it: no window can say it is its page's, so it is
    // failed, never run under some window's label (the filter keeps it off the network).
    HRESULT on_web_resource_requested(std::uint64_t id,
                                      ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (args == nullptr) return S_OK;
        View* view = find(id);
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (view == nullptr || !from_a_document(*args) || FAILED(args->get_Request(&request)) ||
            !request) {
            fail(*args);
            return S_OK;
        }
        const std::string uri = engine_text([&](LPWSTR* v) { return request->get_Uri(v); });
        const std::string method = engine_text([&](LPWSTR* v) { return request->get_Method(v); });
        if (uri.starts_with(kAppHostAddress)) {
            answer_app_request(*args, method, uri);
        } else if (uri.starts_with(kBridgeEndpoint)) {
            std::string command = bridge_command(uri);
            if (method == "OPTIONS") {
                answer_preflight(*view, *args, *request.Get(), command);
            } else {
                receive_bridge_call(*view, args, *request.Get(), method, std::move(command));
            }
        } else {
            fail(*args);
        }
        return S_OK;
    }

    // --- Page events.
    HRESULT on_navigation_starting(std::uint64_t id,
                                   ICoreWebView2NavigationStartingEventArgs* args) {
        View* view = find(id);
        // A window without a navigation rule lets every address through.
        if (view == nullptr || args == nullptr || !view->attributes.on_navigation) return S_OK;
        // Raised for the main frame only, again for each redirect with its new address.
        const std::string address = engine_text([&](LPWSTR* v) { return args->get_Uri(v); });
        // Only Cancel stops the navigation; with any other verdict the arguments are left
        // untouched and the engine goes on.
        if (view->attributes.on_navigation(address) == Navigation::Cancel) {
            (void)args->put_Cancel(TRUE);
        }
        return S_OK;
    }

    // The browser process gone, every web view is closed for good: the windows end as closing
    // them would. A page whose renderer died is shown again (see kCrashReloadInterval).
    HRESULT on_process_failed(std::uint64_t id, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
            for (const std::string& label : windows->labels())
                (void)windows->destroy(label);
            return S_OK;
        }
        View* view = find(id);
        if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED || view == nullptr ||
            view->host->web_view() == nullptr) {
            return S_OK;
        }
        // The script that was running may never complete, and those waiting were for the page
        // that died: the page's next scripts start afresh.
        view->scripts.clear();
        view->script_running = false;
        ++view->script_generation;
        const auto now = std::chrono::steady_clock::now();
        if (view->last_crash && now - *view->last_crash < kCrashReloadInterval) return S_OK;
        view->last_crash = now;
        (void)view->host->web_view()->Reload();
        return S_OK;
    }

    // A page's own fullscreen (the Fullscreen API, a video's button) takes the window's; when it
    // ends the window goes back to what it was (fullscreen by the player's choice stays so),
    // unless the player changed it meanwhile.
    HRESULT on_full_screen_element_changed(std::uint64_t id, ICoreWebView2* sender) {
        View* view = find(id);
        BOOL contains = FALSE;
        if (view == nullptr || sender == nullptr ||
            FAILED(sender->get_ContainsFullScreenElement(&contains))) {
            return S_OK;
        }
        const bool fullscreen = windows->is_fullscreen(view->label).value_or(false);
        if (contains != FALSE) {
            if (!view->fullscreen_before_element) view->fullscreen_before_element = fullscreen;
            (void)windows->set_fullscreen(view->label, true);
        } else if (const auto before = std::exchange(view->fullscreen_before_element, {})) {
            if (fullscreen) (void)windows->set_fullscreen(view->label, *before);
        }
        return S_OK;
    }

    HRESULT on_title_changed(std::uint64_t id, ICoreWebView2* sender) {
        View* view = find(id);
        // A window without a title listener ignores the page's title; nothing here puts it on the
        // native window.
        if (view == nullptr || sender == nullptr || !view->attributes.on_title_changed) {
            return S_OK;
        }
        view->attributes.on_title_changed(
            engine_text([&](LPWSTR* v) { return sender->get_DocumentTitle(v); }));
        return S_OK;
    }

    // The engine's default saves a download where the user's downloads go, under the name the
    // site chose. None is ever saved: it is cancelled with no download UI, and its address goes
    // where the options say once the engine's handler has returned (opening it may run a modal
    // loop, which an engine handler must not).
    std::expected<void, std::string> stop_downloads(ICoreWebView2& web_view) {
        // This event is required, unlike those in subscribe_optional_events: without the interface
        // prepare fails and create_window destroys the window, so no page runs where downloads
        // could not be stopped.
        ComPtr<ICoreWebView2_4> with_downloads;
        if (auto asked = checked(
                "asking for the download events",
                web_view.QueryInterface(IID_ICoreWebView2_4,
                                        reinterpret_cast<void**>(with_downloads.GetAddressOf())));
            !asked) {
            return asked;
        }
        return checked(
            "adding an event handler",
            subscribe<DownloadStarting>(
                [&](auto* h, auto* t) { return with_downloads->add_DownloadStarting(h, t); },
                [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                    // The cancel comes before the address is read, so a failure in reading it
                    // can't let the download go ahead.
                    if (args == nullptr) return S_OK;
                    (void)args->put_Cancel(TRUE);
                    (void)args->put_Handled(TRUE);
                    ComPtr<ICoreWebView2DownloadOperation> operation;
                    std::string address;
                    if (SUCCEEDED(args->get_DownloadOperation(&operation)) && operation) {
                        // The address is copied into a string here because the task below runs
                        // after the engine's arguments are gone.
                        address = engine_text([&](LPWSTR* v) { return operation->get_Uri(v); });
                    }
                    // With no address or no on_download option the download just ends, and nothing
                    // is opened.
                    if (!address.empty() && options.on_download) {
                        windows->post(
                            [this, address = std::move(address)] { options.on_download(address); });
                    }
                    return S_OK;
                }));
    }

    // --- Making a web view ready for pages: settings, handlers, filters, scripts, then the
    // first page.

    // The engine's browser features a launcher has no use for are off; the window's attributes
    // say what its page may offer. Settings a runtime does not know are left as they are.
    static void turn_off_browser_features(ICoreWebView2& web_view, ICoreWebView2Controller* host,
                                          const WindowAttributes& attributes) {
        // Every result below is ignored: a setting that can't be changed doesn't keep the window
        // from opening.
        ComPtr<ICoreWebView2Settings> settings;
        if (FAILED(web_view.get_Settings(&settings)) || !settings) return;
        (void)settings->put_AreDevToolsEnabled(FALSE);
        (void)settings->put_IsStatusBarEnabled(FALSE);
        (void)settings->put_IsWebMessageEnabled(FALSE);
        (void)settings->put_AreHostObjectsAllowed(FALSE);
        (void)settings->put_AreDefaultContextMenusEnabled(attributes.context_menu ? TRUE : FALSE);
        (void)settings->put_AreDefaultScriptDialogsEnabled(attributes.page_prompts ? TRUE : FALSE);
        (void)settings->put_IsZoomControlEnabled(attributes.page_zoom ? TRUE : FALSE);
        // Each newer interface is asked for separately, so a runtime that has Settings3 but not
        // Settings6 still gets its accelerator keys turned off.
        if (auto keys = query<ICoreWebView2Settings3>(settings.Get(), IID_ICoreWebView2Settings3)) {
            (void)keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        }
        if (auto autofill =
                query<ICoreWebView2Settings4>(settings.Get(), IID_ICoreWebView2Settings4)) {
            (void)autofill->put_IsGeneralAutofillEnabled(FALSE);
            (void)autofill->put_IsPasswordAutosaveEnabled(FALSE);
        }
        if (auto pinch =
                query<ICoreWebView2Settings5>(settings.Get(), IID_ICoreWebView2Settings5)) {
            (void)pinch->put_IsPinchZoomEnabled(FALSE);
        }
        if (auto swipe =
                query<ICoreWebView2Settings6>(settings.Get(), IID_ICoreWebView2Settings6)) {
            (void)swipe->put_IsSwipeNavigationEnabled(FALSE);
        }
        // Dropping files is a property of the controller and not of the settings, hence the second
        // parameter.
        if (auto drop = query<ICoreWebView2Controller4>(host, IID_ICoreWebView2Controller4)) {
            (void)drop->put_AllowExternalDrop(attributes.file_drop ? TRUE : FALSE);
        }
    }

    // Requests to the two virtual hosts from every source the page has (cross-origin frames and
    // workers included) come to the backend, so that none goes on to the network. Every runtime
    // the launcher runs on has source kinds (kMinimumRuntimeVersion).
    static std::expected<void, std::string> add_request_filters(ICoreWebView2& web_view) {
        ComPtr<ICoreWebView2_22> with_sources;
        if (auto asked = checked(
                "asking for the request filters by source",
                web_view.QueryInterface(IID_ICoreWebView2_22,
                                        reinterpret_cast<void**>(with_sources.GetAddressOf())));
            !asked) {
            return asked;
        }
        for (const wchar_t* filter : {kAppHostFilter, kBridgeFilter}) {
            const HRESULT added = with_sources->AddWebResourceRequestedFilterWithRequestSourceKinds(
                filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
            if (auto done = checked("adding a request filter", added); !done) return done;
        }
        return {};
    }

    // Events of newer runtimes: a runtime without them keeps its defaults.
    void subscribe_optional_events(ICoreWebView2& web_view, const WindowAttributes& attributes) {
        // Pages open no other program: an address the window's rule sends outside has gone
        // there already, when its navigation was asked about.
        if (auto schemes = query<ICoreWebView2_18>(&web_view, IID_ICoreWebView2_18)) {
            (void)subscribe<LaunchingExternalUriScheme>(
                [&](auto* h, auto* t) { return schemes->add_LaunchingExternalUriScheme(h, t); },
                [](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
                    if (args != nullptr) (void)args->put_Cancel(TRUE);
                    return S_OK;
                });
        }
        // Nobody could answer a prompt of a window without them: refused, for this request only.
        // Every window shares the profile, where the engine would otherwise keep the refusal
        // for later pages of the origin (game windows included).
        if (!attributes.page_prompts) {
            (void)subscribe<PermissionRequested>(
                [&](auto* h, auto* t) { return web_view.add_PermissionRequested(h, t); },
                [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                    if (args == nullptr) return S_OK;
                    if (auto kept = query<ICoreWebView2PermissionRequestedEventArgs3>(
                            args, IID_ICoreWebView2PermissionRequestedEventArgs3)) {
                        (void)kept->put_SavesInProfile(FALSE);
                    }
                    (void)args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                    return S_OK;
                });
        }
    }

    // Runs once the host has reported its web view. The order matters: filters and handlers are in
    // place, and the scripts held by the engine, before Navigate, so the first page's requests are
    // answered and its first document has the bridge. An error returned here makes create_window
    // destroy the window.
    std::expected<void, std::string> prepare(std::uint64_t id) {
        View* view = find(id);
        if (view == nullptr) return std::unexpected(std::string(kWindowNotFound));
        // Held across the waits below: the window may go meanwhile, and with it its host.
        const ComPtr<ICoreWebView2> web_view = view->host->web_view();
        turn_off_browser_features(*web_view.Get(), view->host->controller(), view->attributes);
        if (auto added = add_request_filters(*web_view.Get()); !added) return added;
        // The subscriptions are made in the order written and their results looked at together
        // afterwards, so one that fails doesn't keep the later ones from being tried. The handlers
        // capture this and the id, never the view.
        const HRESULT subscribed[] = {
            subscribe<WebResourceRequested>(
                [&](auto* h, auto* t) { return web_view->add_WebResourceRequested(h, t); },
                [this, id](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                    return on_web_resource_requested(id, args);
                }),
            subscribe<NavigationStarting>(
                [&](auto* h, auto* t) { return web_view->add_NavigationStarting(h, t); },
                [this, id](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                    return on_navigation_starting(id, args);
                }),
            // Pages never open windows of the program. Handled with no window given, the
            // engine opens none and window.open hands the page a window object that loads
            // nothing; a blank-target link outside the game page script's reach does nothing.
            subscribe<NewWindowRequested>(
                [&](auto* h, auto* t) { return web_view->add_NewWindowRequested(h, t); },
                [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                    if (args != nullptr) (void)args->put_Handled(TRUE);
                    return S_OK;
                }),
            subscribe<DocumentTitleChanged>(
                [&](auto* h, auto* t) { return web_view->add_DocumentTitleChanged(h, t); },
                [this, id](ICoreWebView2* sender, IUnknown*) {
                    return on_title_changed(id, sender);
                }),
            // A new document starts with no listeners of its own.
            subscribe<ContentLoading>(
                [&](auto* h, auto* t) { return web_view->add_ContentLoading(h, t); },
                [this, id](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                    // Scripts already queued for the view are not touched here; only the listeners
                    // go.
                    if (View* loading = find(id)) loading->listeners.clear();
                    return S_OK;
                }),
            subscribe<ProcessFailed>(
                [&](auto* h, auto* t) { return web_view->add_ProcessFailed(h, t); },
                [this, id](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                    return on_process_failed(id, args);
                }),
            subscribe<FullScreenElementChanged>(
                [&](auto* h, auto* t) {
                    return web_view->add_ContainsFullScreenElementChanged(h, t);
                },
                [this, id](ICoreWebView2* sender, IUnknown*) {
                    return on_full_screen_element_changed(id, sender);
                }),
        };
        for (HRESULT result : subscribed) {
            if (auto done = checked("adding an event handler", result); !done) return done;
        }
        // Uses the view pointer, which is still good because no messages have been pumped since it
        // was looked up.
        subscribe_optional_events(*web_view.Get(), view->attributes);
        if (auto stopped = stop_downloads(*web_view.Get()); !stopped) return stopped;
        // Copied out because add_document_scripts pumps messages, during which the window can
        // close and take the View with it. The view pointer must not be used after that call.
        const std::string address = view->attributes.address;
        if (auto added = add_document_scripts(id, *web_view.Get()); !added) return added;
        // A success here means that the navigation was started, not that the page has loaded.
        return checked("opening " + address, web_view->Navigate(to_wide(address).c_str()));
    }

    // Adds the bridge, then the window's own script, and waits until the engine holds both, so
    // that the first page gets them. Fails with "window not found" when the window went during
    // the wait.
    std::expected<void, std::string> add_document_scripts(std::uint64_t id,
                                                          ICoreWebView2& web_view) {
        // prepare found this view and nothing has been pumped since, so the lookup can't come back
        // null here. After the wait below it can.
        const std::vector<std::string> scripts = document_scripts(find(id)->attributes);
        struct Outcome {
            std::size_t left = 0;
            HRESULT failure = S_OK;
        };
        // Shared with the completion handlers, which may still be called after this function has
        // returned early. left starts at the number of scripts, so with two of them the wait ends
        // after the second completion.
        auto outcome = std::make_shared<Outcome>(Outcome{scripts.size(), S_OK});
        for (const std::string& script : scripts) {
            ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> added;
            added.Attach(ScriptAdded::make([outcome](HRESULT result, LPCWSTR) {
                // A later success doesn't clear an earlier failure, so one bad script is enough to
                // fail the whole step.
                if (FAILED(result)) outcome->failure = result;
                // Counted down on failure too, or the wait below would not end.
                --outcome->left;
                return S_OK;
            }));
            const HRESULT started =
                web_view.AddScriptToExecuteOnDocumentCreated(to_wide(script).c_str(), added.Get());
            if (FAILED(started)) return checked("adding the page scripts", started);
        }
        // The second condition is needed because a web view closed along with its window may never
        // complete the scripts.
        if (!pump_messages_until([&] { return outcome->left == 0 || find(id) == nullptr; })) {
            return std::unexpected(std::string("adding the page scripts failed: the loop ended"));
        }
        // Asked before the engine's own result, so a window closed during the wait is reported as
        // not found, whatever code the engine gave.
        if (find(id) == nullptr) return std::unexpected(std::string(kWindowNotFound));
        return checked("adding the page scripts", outcome->failure);
    }

    std::expected<void, std::string> create_window(WindowAttributes attributes) {
        auto handle = windows->create_window(attributes);
        if (!handle) return std::unexpected(handle.error());
        auto view = std::make_unique<View>();
        view->id = next_view_id++;
        view->label = attributes.label;
        view->attributes = std::move(attributes);
        View& created = *view;
        views.emplace(created.label, std::move(view));
        (void)windows->on_destroyed(created.label, [this, label = created.label] {
            const auto found = views.find(label);
            if (found == views.end()) return;
            // Out of the map before its web view is closed: a completion the engine runs inside
            // Close finds no view rather than one half destroyed.
            const std::unique_ptr<View> gone = std::move(found->second);
            views.erase(found);
        });

        // Shared with the engine's completion, which outlives this call if the loop ends first.
        auto readiness = std::make_shared<std::optional<std::optional<std::string>>>();
        created.host = std::make_unique<WebViewHost>(
            environment.Get(), *handle,
            [readiness](const std::optional<std::string>& error) { *readiness = error; });
        if (auto scale = windows->fixed_page_scale(created.label)) created.host->fix_scale(*scale);
        (void)windows->on_events(created.label, window_events(created));
        const std::uint64_t id = created.id;
        const std::shared_ptr<bool> ended_on_request = created.ended_on_request;
        std::expected<void, std::string> outcome;
        if (!pump_messages_until([&readiness] { return readiness->has_value(); })) {
            outcome = std::unexpected(std::string("creating the web view failed: the loop ended"));
        } else if (**readiness) {
            outcome = std::unexpected(***readiness);
        } else {
            outcome = prepare(id);
        }
        // The wait runs posted tasks: the program may end the window meanwhile (a preload the
        // player no longer waits for), which is what it asked for, not a failure, and a new
        // window may take its label. Only the window made here is destroyed.
        if (!outcome && *ended_on_request) outcome = {};
        if (!outcome) {
            if (View* mine = find(id)) (void)windows->destroy(mine->label);
        }
        if (outcome) hand_focus_to_page(id, *handle);
        return outcome;
    }

    // The window took the keyboard when it was made, before its web view existed: the page
    // gets it now (the launcher page's Tab, the game's keys and F11 without a click first).
    void hand_focus_to_page(std::uint64_t id, HWND window) {
        View* view = find(id);
        if (view != nullptr && view->attributes.focused && GetFocus() == window) {
            view->host->take_focus();
        }
    }

    // What the web view hears of its window. The keyboard follows the window's focus into the
    // page, except in a window made not to take the focus (the hidden preload window).
    NativeWindows::Events window_events(const View& view) {
        const std::uint64_t id = view.id;
        auto host = [this, id]() -> WebViewHost* {
            View* found = find(id);
            return found != nullptr ? found->host.get() : nullptr;
        };
        NativeWindows::Events events;
        events.resized = [host](const RECT& client) {
            if (WebViewHost* h = host()) h->fit(client);
        };
        // A page drawn without the graphics processor is one meant to stay light beside the
        // game (the engine decides acceleration for every window at once): minimised, it keeps
        // running in as little memory as the engine can, its timers untouched.
        events.minimized = [host, light = !view.attributes.graphics_acceleration](bool minimized) {
            if (WebViewHost* h = host()) {
                h->set_visible(!minimized);
                if (light) h->set_low_memory(minimized);
            }
        };
        events.moved = [host] {
            if (WebViewHost* h = host()) h->window_moved();
        };
        events.page_scale = [host](double scale) {
            if (WebViewHost* h = host()) h->fix_scale(scale);
        };
        if (view.attributes.focused) {
            events.focused = [host] {
                if (WebViewHost* h = host()) h->take_focus();
            };
        }
        return events;
    }
};

WebView2Shell::WebView2Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // Bridge calls are handed the shell itself through this pointer, so the shell must stay at
    // this address; create gives it out only behind a unique_ptr.
    impl_->self = this;
}

// Defined here, where Impl is a complete type, as destroying a unique_ptr to it requires.
WebView2Shell::~WebView2Shell() = default;

std::expected<std::unique_ptr<WebView2Shell>, std::string> WebView2Shell::create(
    ShellOptions options, const std::filesystem::path& loader_folder) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    // The engine calls back on this thread's loop, which must be a single-threaded apartment.
    // First of all: a failed start's message box may open Microsoft's page through the shell,
    // which needs COM too.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (com == RPC_E_CHANGED_MODE) {
        return std::unexpected(std::string(
            "starting COM failed: this thread is a multithreaded apartment, and the web view "
            "needs a single-threaded one"));
    }
    if (FAILED(com)) return std::unexpected(hresult_text("starting COM", com));
    auto loader = Loader::load(loader_folder);
    if (!loader) return std::unexpected(loader.error());
    if (Runtime runtime = runtime_of(*loader); runtime.state != RuntimeState::Usable) {
        return std::unexpected(std::move(runtime.problem));
    }
    impl->loader.emplace(std::move(*loader));
    auto windows = NativeWindows::create();
    if (!windows) return std::unexpected(windows.error());
    impl->windows = std::move(*windows);
    auto environment = create_environment(*impl->loader, to_wide(impl->options.browser_arguments));
    if (!environment) return std::unexpected(environment.error());
    impl->environment = std::move(*environment);
    return std::unique_ptr<WebView2Shell>(new WebView2Shell(std::move(impl)));
}

// Works without a shell, since it is for the case where none could be made. It looks at the
// runtime afresh to choose between showing the failure's text and offering the download page.
void WebView2Shell::tell_startup_failure(const std::string& failure, const AddressOpener& open,
                                         const std::filesystem::path& loader_folder) {
    if (!startup_dialog_wanted()) return;
    Message message;
    message.title = to_wide(kStartupFailureTitle);
    const Runtime runtime = installed_runtime(loader_folder);
    // With a usable runtime, downloading another would not help, so the user sees the failure
    // itself and no question.
    if (runtime.state == RuntimeState::Usable) {
        message.heading = to_wide(kStartupFailureHeading);
        message.text = to_wide(failure);
        message.error = true;
        show_message(message);
        return;
    }
    // In the words of the installer's notice, which says the same when it finds no runtime.
    const std::string page(kRuntimeDownloadPage);
    if (runtime.state == RuntimeState::Missing) {
        message.heading =
            L"Kestrune necesita Microsoft Edge WebView2 Runtime, que no está "
            L"instalado en esta computadora.";
        // This branch and the next differ in whether a runtime was found at all; both end in the
        // same yes or no question about the download page.
        message.text = to_wide("¿Abrir la página de Microsoft para descargarlo?\n" + page);
    } else {
        message.heading = to_wide(
            "Kestrune necesita una versión más nueva de Microsoft Edge WebView2 Runtime: la "
            "instalada es la " +
            runtime.version + " y hace falta la " + minimum_runtime_version() +
            " o una posterior.");
        message.text = to_wide("¿Abrir la página de Microsoft para descargarla?\n" + page);
    }
    message.question = true;
    // The page is opened only on a yes, and only if the caller gave a function to open it with.
    if (show_message(message) && open) {
        // A failure to open goes to stderr and not to a second dialog.
        if (auto opened = open(page); !opened) {
            std::fprintf(stderr, "cannot open %s: %s\n", page.c_str(), opened.error().c_str());
        }
    }
}

// The start function is posted and not called directly, so it runs as a task of the loop, where
// create_window may be used. A status of 0 keeps the loop going until something quits it; any
// other, say 3, quits at once with that status.
int WebView2Shell::run(std::move_only_function<int(WebView2Shell&)> on_start) {
    post([this, start = std::move(on_start)]() mutable {
        if (int status = start(*this); status != 0) quit(status);
    });
    return impl_->windows->run();
}

void WebView2Shell::quit(int status) {
    impl_->windows->quit(status);
}

void WebView2Shell::post(std::move_only_function<void()> task) {
    impl_->windows->post(std::move(task));
}

// Detached, so nothing waits for the task or hears of its end; it hands its results back to the
// loop through post.
void WebView2Shell::spawn(std::move_only_function<void()> task) {
    // A thread per task, as on the other backend: tasks are few and may wait on the network.
    std::thread(std::move(task)).detach();
}

bool WebView2Shell::on_main_thread() const {
    return impl_->windows->on_main_thread();
}

// Can be called from any thread that can post. The label and event are copied into strings,
// because the views passed in may not outlive this call. The window is looked up when the task
// runs, and an event for one that has gone is dropped.
void WebView2Shell::emit(std::string_view label, std::string_view event, Json payload) {
    post([impl = impl_.get(), label = std::string(label), event = std::string(event),
          payload = std::move(payload)] {
        View* view = impl->find(label);
        if (view == nullptr) return;
        // No script comes back when there is nothing to tell the page, and then nothing is queued.
        if (auto script = view->listeners.event_script(event, payload))
            impl->run_script(*view, std::move(*script));
    });
}

// Goes through the same per-view queue as emit, so messages and events reach the page in the order
// they were posted. A message whose window has gone is dropped.
void WebView2Shell::send(const Channel& channel, Json message) {
    post([impl = impl_.get(), channel, message = std::move(message)] {
        if (View* view = impl->find(channel.window_id)) {
            impl->run_script(*view, channel_message_script(channel.id, message));
        }
    });
}

std::expected<void, std::string> WebView2Shell::create_window(WindowAttributes attributes) {
    // Creating a window changes the views without a lock and pumps this thread's messages, which
    // works only on the loop's thread. A call from elsewhere ends the program and doesn't return
    // an error.
    if (!on_main_thread()) {
        std::fprintf(stderr, "kestrune: create_window called off the main thread\n");
        std::abort();
    }
    return impl_->create_window(std::move(attributes));
}

// Asks the native windows and not the views, so a window counts from its creation, even while its
// web view is still being made.
bool WebView2Shell::has_window(std::string_view label) const {
    return impl_->windows->find(label) != nullptr;
}

std::vector<std::string> WebView2Shell::window_labels() const {
    return impl_->windows->labels();
}

std::expected<void, std::string> WebView2Shell::minimize(std::string_view label) {
    return impl_->windows->minimize(label);
}

std::expected<void, std::string> WebView2Shell::unminimize(std::string_view label) {
    return impl_->windows->unminimize(label);
}

std::expected<void, std::string> WebView2Shell::show(std::string_view label) {
    return impl_->windows->show(label);
}

std::expected<void, std::string> WebView2Shell::focus(std::string_view label) {
    return impl_->windows->focus(label);
}

std::expected<void, std::string> WebView2Shell::destroy(std::string_view label) {
    if (View* view = impl_->find(label)) *view->ended_on_request = true;
    return impl_->windows->destroy(label);
}

bool WebView2Shell::is_closing(std::string_view label) const {
    return impl_->windows->is_closing(label);
}

std::expected<bool, std::string> WebView2Shell::is_fullscreen(std::string_view label) const {
    return impl_->windows->is_fullscreen(label);
}

// The page's own fullscreen requests end in the same call on the windows, so whichever came last
// decides the state.
std::expected<void, std::string> WebView2Shell::set_fullscreen(std::string_view label, bool on) {
    return impl_->windows->set_fullscreen(label, on);
}

std::expected<void, std::string> WebView2Shell::set_title(std::string_view label,
                                                          std::string_view title) {
    return impl_->windows->set_title(label, title);
}

std::expected<void, std::string> WebView2Shell::on_window_destroyed(
    std::string_view label, std::move_only_function<void()> listener) {
    return impl_->windows->on_destroyed(label, std::move(listener));
}

}  // namespace kestrune::shell
