#include "shell/webview2/webview2_shell.hpp"

#include <shlwapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "WebView2.h"
#include "net/text.hpp"
#include "platform/windows/system_text.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_bridge.hpp"
#include "shell/webview2/com_handler.hpp"
#include "shell/webview2/engine_text.hpp"
#include "shell/webview2/environment.hpp"
#include "shell/webview2/hresult.hpp"
#include "shell/webview2/message_pump.hpp"
#include "shell/webview2/native_windows.hpp"
#include "shell/webview2/web_view_host.hpp"
#include "shell/webview2/webview2_loader.hpp"
#include "url/ascii.hpp"

namespace kestrune::shell {

using Microsoft::WRL::ComPtr;
using platform::windows::to_wide;
using namespace webview2;

namespace {

// WebView2 serves custom content only from http(s) hosts: the app scheme and the bridge are
// virtual hosts under .localhost, answered by the backend and never looked up.
constexpr std::string_view kAppHostAddress = "http://kestrune.localhost/";
constexpr std::string_view kAppSchemeAddress = "kestrune://localhost/";
constexpr std::string_view kBridgeEndpoint = "http://ipc.localhost/";
constexpr const wchar_t* kAppHostFilter = L"http://kestrune.localhost/*";
constexpr const wchar_t* kBridgeFilter = L"http://ipc.localhost/*";

// The document scripts run in every frame: the bridge and the window's script belong to the
// top-level page only. A block keeps the script's top-level declarations global, as they would
// be unguarded; window.top cannot be replaced by the page, and nothing of the page has run yet.
std::string top_frame_only(std::string_view script) {
    return "if (window === window.top) {\n" + std::string(script) + "\n}\n";
}

std::string request_header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
    BOOL present = FALSE;
    if (headers == nullptr || FAILED(headers->Contains(name, &present)) || !present) return {};
    return engine_text([&](LPWSTR* value) { return headers->GetHeader(name, value); });
}

// "text/plain;charset=UTF-8" -> "text/plain".
std::string media_type(std::string_view value) {
    std::string type(net::trim_whitespace(value.substr(0, value.find(';'))));
    for (char& c : type)
        c = url::to_ascii_lower(c);
    return type;
}

// The whole stream, or nothing once it passes `limit` bytes.
std::optional<std::string> read_at_most(IStream* stream, std::size_t limit) {
    std::string body;
    if (stream == nullptr) return body;
    char chunk[16384];
    for (;;) {
        ULONG read = 0;
        const HRESULT result = stream->Read(chunk, sizeof chunk, &read);
        if (FAILED(result) || read == 0) break;
        body.append(chunk, read);
        if (body.size() > limit) return std::nullopt;
        if (result == S_FALSE) break;
    }
    return body;
}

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
using ScriptAdded =
    Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ScriptExecuted = Handler<ICoreWebView2ExecuteScriptCompletedHandler,
                               IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;

// Hands a new handler to `add`, which takes its own reference.
template <typename HandlerType, typename Add, typename Function>
HRESULT subscribe(Add add, Function function) {
    ComPtr<typename HandlerType::Implemented> handler;
    handler.Attach(HandlerType::make(std::move(function)));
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
};

struct WebView2Shell::Impl {
    WebView2Shell* self = nullptr;
    ShellOptions options;
    std::optional<Loader> loader;
    ComPtr<ICoreWebView2Environment> environment;
    std::unique_ptr<NativeWindows> windows;
    std::map<std::string, std::unique_ptr<View>, std::less<>> views;
    std::uint64_t next_view_id = 1;

    View* find(std::string_view label) const {
        auto view = views.find(label);
        return view == views.end() ? nullptr : view->second.get();
    }
    View* find(std::uint64_t id) const {
        for (const auto& [label, view] : views) {
            if (view->id == id) return view.get();
        }
        return nullptr;
    }

    // --- Scripts into a page, in order.
    void run_script(View& view, std::string script) {
        view.scripts.push_back(std::move(script));
        run_next_script(view);
    }

    void run_next_script(View& view) {
        if (view.script_running || view.scripts.empty() || !view.host->web_view()) return;
        const std::wstring script = to_wide(view.scripts.front());
        view.scripts.pop_front();
        ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> completed;
        completed.Attach(ScriptExecuted::make([this, id = view.id](HRESULT, LPCWSTR) {
            if (View* done = find(id)) {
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
    HRESULT respond(ICoreWebView2WebResourceRequestedEventArgs& args, int status,
                    const std::string& reason,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body) {
        ComPtr<IStream> content;
        content.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                         static_cast<UINT>(body.size())));
        if (!content) return E_OUTOFMEMORY;
        ComPtr<ICoreWebView2WebResourceResponse> response;
        const HRESULT made =
            environment->CreateWebResourceResponse(content.Get(), status, to_wide(reason).c_str(),
                                                   header_block(headers).c_str(), &response);
        if (FAILED(made)) return made;
        return args.put_Response(response.Get());
    }

    void answer_app_request(ICoreWebView2WebResourceRequestedEventArgs& args,
                            const std::string& method, const std::string& uri) {
        const AppResponse reply = options.app_scheme(AppRequest{
            method, std::string(kAppSchemeAddress) + uri.substr(kAppHostAddress.size())});
        (void)respond(args, reply.status, reply.reason, reply.headers, reply.body);
    }

    // Answers a bridge request once, on the loop's thread, whichever thread answers; a call
    // dropped unanswered is answered with an error.
    std::move_only_function<void(Answer)> responder(
        ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args, std::string origin) {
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
                    (void)impl->respond(
                        *args.Get(), 200, "OK",
                        {{"Content-Type", "application/json"},
                         {"Access-Control-Allow-Origin", origin.empty() ? "null" : origin},
                         {"Cache-Control", "no-store"}},
                        answer_body(value));
                    if (deferral) deferral->Complete();
                });
            }
        };
        std::unique_ptr<Pending> pending(new Pending{this, std::move(args), {}, std::move(origin)});
        (void)pending->args->GetDeferral(&pending->deferral);
        return [pending = std::move(pending)](Answer value) mutable {
            if (!pending->answered) pending->answer(std::move(value));
        };
    }

    void receive_bridge_call(View& view, ICoreWebView2WebResourceRequestedEventArgs* args,
                             ICoreWebView2WebResourceRequest& request, const std::string& method,
                             const std::string& uri) {
        ComPtr<ICoreWebView2HttpRequestHeaders> headers;
        (void)request.get_Headers(&headers);
        std::string origin = request_header(headers.Get(), L"Origin");
        std::string type = media_type(request_header(headers.Get(), L"Content-Type"));
        auto answer = responder(args, origin);
        std::string command = uri.substr(kBridgeEndpoint.size());
        command = command.substr(0, command.find_first_of("?#"));
        ComPtr<ICoreWebView2WebResourceRequest> body_source = &request;
        receive_bridge_request(
            options, *self,
            BridgeRequest{method, std::move(command), std::move(origin), std::move(type),
                          [body_source](std::size_t limit) {
                              ComPtr<IStream> content;
                              (void)body_source->get_Content(&content);
                              return read_at_most(content.Get(), limit);
                          }},
            view.label, view.id, view.listeners, std::move(answer));
    }

    HRESULT on_web_resource_requested(std::uint64_t id,
                                      ICoreWebView2WebResourceRequestedEventArgs* args) {
        View* view = find(id);
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (view == nullptr || args == nullptr || FAILED(args->get_Request(&request))) return S_OK;
        const std::string uri = engine_text([&](LPWSTR* v) { return request->get_Uri(v); });
        const std::string method = engine_text([&](LPWSTR* v) { return request->get_Method(v); });
        if (uri.starts_with(kAppHostAddress)) {
            answer_app_request(*args, method, uri);
        } else if (uri.starts_with(kBridgeEndpoint)) {
            receive_bridge_call(*view, args, *request.Get(), method, uri);
        }
        return S_OK;
    }

    // --- Page events.
    HRESULT on_navigation_starting(std::uint64_t id,
                                   ICoreWebView2NavigationStartingEventArgs* args) {
        View* view = find(id);
        if (view == nullptr || args == nullptr || !view->attributes.on_navigation) return S_OK;
        // Raised for the main frame only, again for each redirect with its new address.
        const std::string address = engine_text([&](LPWSTR* v) { return args->get_Uri(v); });
        if (view->attributes.on_navigation(address) == Navigation::Cancel) {
            (void)args->put_Cancel(TRUE);
        }
        return S_OK;
    }

    HRESULT on_title_changed(std::uint64_t id, ICoreWebView2* sender) {
        View* view = find(id);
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
                    if (args == nullptr) return S_OK;
                    (void)args->put_Cancel(TRUE);
                    (void)args->put_Handled(TRUE);
                    ComPtr<ICoreWebView2DownloadOperation> operation;
                    std::string address;
                    if (SUCCEEDED(args->get_DownloadOperation(&operation)) && operation) {
                        address = engine_text([&](LPWSTR* v) { return operation->get_Uri(v); });
                    }
                    if (!address.empty() && options.on_download) {
                        windows->post(
                            [this, address = std::move(address)] { options.on_download(address); });
                    }
                    return S_OK;
                }));
    }

    // --- Making a web view ready for pages: handlers, filters, scripts, then the first page.
    std::expected<void, std::string> prepare(View& view) {
        ICoreWebView2* web_view = view.host->web_view();
        const std::uint64_t id = view.id;
        ComPtr<ICoreWebView2Settings> settings;
        if (SUCCEEDED(web_view->get_Settings(&settings))) {
            (void)settings->put_AreDevToolsEnabled(FALSE);
        }
        for (const wchar_t* filter : {kAppHostFilter, kBridgeFilter}) {
            if (auto added = checked("adding a request filter",
                                     web_view->AddWebResourceRequestedFilter(
                                         filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL));
                !added) {
                return added;
            }
        }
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
            // Pages never open windows of the program: window.open gives null, a blank-target
            // link outside the game page script's reach does nothing.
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
                    if (View* loading = find(id)) loading->listeners.clear();
                    return S_OK;
                }),
        };
        for (HRESULT result : subscribed) {
            if (auto done = checked("adding an event handler", result); !done) return done;
        }
        if (auto stopped = stop_downloads(*web_view); !stopped) return stopped;
        if (auto added = add_document_scripts(view); !added) return added;
        return checked("opening " + view.attributes.address,
                       web_view->Navigate(to_wide(view.attributes.address).c_str()));
    }

    // Adds the bridge, then the window's own script, and waits until the engine holds both, so
    // that the first page gets them.
    std::expected<void, std::string> add_document_scripts(View& view) {
        std::vector<std::string> scripts{
            top_frame_only(bridge_script(kBridgeEndpoint, CallTransport::Body))};
        if (!view.attributes.initialization_script.empty()) {
            scripts.push_back(top_frame_only(view.attributes.initialization_script));
        }
        struct Outcome {
            std::size_t left = 0;
            HRESULT failure = S_OK;
        };
        auto outcome = std::make_shared<Outcome>(Outcome{scripts.size(), S_OK});
        for (const std::string& script : scripts) {
            ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> added;
            added.Attach(ScriptAdded::make([outcome](HRESULT result, LPCWSTR) {
                if (FAILED(result)) outcome->failure = result;
                --outcome->left;
                return S_OK;
            }));
            const HRESULT started = view.host->web_view()->AddScriptToExecuteOnDocumentCreated(
                to_wide(script).c_str(), added.Get());
            if (FAILED(started)) return checked("adding the page scripts", started);
        }
        if (!pump_messages_until([outcome] { return outcome->left == 0; })) {
            return std::unexpected(std::string("adding the page scripts failed: the loop ended"));
        }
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
        (void)windows->on_destroyed(created.label,
                                    [this, label = created.label] { views.erase(label); });

        // Shared with the engine's completion, which outlives this call if the loop ends first.
        auto readiness = std::make_shared<std::optional<std::optional<std::string>>>();
        created.host = std::make_unique<WebViewHost>(
            environment.Get(), *handle,
            [readiness](const std::optional<std::string>& error) { *readiness = error; });
        (void)windows->on_resized(created.label, [this, id = created.id](const RECT& client) {
            if (View* resized = find(id); resized && resized->host) resized->host->fit(client);
        });
        const std::uint64_t id = created.id;
        const std::string label = created.label;
        std::expected<void, std::string> outcome;
        if (!pump_messages_until([&readiness] { return readiness->has_value(); })) {
            outcome = std::unexpected(std::string("creating the web view failed: the loop ended"));
        } else if (**readiness) {
            outcome = std::unexpected(***readiness);
        } else if (View* ready = find(id); ready == nullptr) {
            outcome = std::unexpected(std::string(kWindowNotFound));
        } else {
            outcome = prepare(*ready);
        }
        if (!outcome) (void)windows->destroy(label);
        return outcome;
    }
};

WebView2Shell::WebView2Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->self = this;
}

WebView2Shell::~WebView2Shell() = default;

std::expected<std::unique_ptr<WebView2Shell>, std::string> WebView2Shell::create(
    ShellOptions options, const std::filesystem::path& loader_folder) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto loader = Loader::load(loader_folder);
    if (!loader) return std::unexpected(loader.error());
    if (auto version = loader->runtime_version(); !version) {
        return std::unexpected(version.error());
    }
    impl->loader.emplace(std::move(*loader));
    // The engine calls back on this thread's loop: COM is initialised for it as a UI thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com) && com != RPC_E_CHANGED_MODE)
        return std::unexpected(hresult_text("starting COM", com));
    auto windows = NativeWindows::create();
    if (!windows) return std::unexpected(windows.error());
    impl->windows = std::move(*windows);
    auto environment = create_environment(*impl->loader, to_wide(impl->options.browser_arguments));
    if (!environment) return std::unexpected(environment.error());
    impl->environment = std::move(*environment);
    return std::unique_ptr<WebView2Shell>(new WebView2Shell(std::move(impl)));
}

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

void WebView2Shell::spawn(std::move_only_function<void()> task) {
    // A thread per task, as on the other backend: tasks are few and may wait on the network.
    std::thread(std::move(task)).detach();
}

bool WebView2Shell::on_main_thread() const {
    return impl_->windows->on_main_thread();
}

void WebView2Shell::emit(std::string_view label, std::string_view event, Json payload) {
    post([impl = impl_.get(), label = std::string(label), event = std::string(event),
          payload = std::move(payload)] {
        View* view = impl->find(label);
        if (view == nullptr) return;
        for (std::string& script : view->listeners.event_scripts(event, payload))
            impl->run_script(*view, std::move(script));
    });
}

void WebView2Shell::send(const Channel& channel, Json message) {
    post([impl = impl_.get(), channel, message = std::move(message)] {
        if (View* view = impl->find(channel.window_id)) {
            impl->run_script(*view, channel_message_script(channel.id, message));
        }
    });
}

std::expected<void, std::string> WebView2Shell::create_window(WindowAttributes attributes) {
    if (!on_main_thread()) {
        std::fprintf(stderr, "kestrune: create_window called off the main thread\n");
        std::abort();
    }
    return impl_->create_window(std::move(attributes));
}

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
    return impl_->windows->destroy(label);
}

std::expected<bool, std::string> WebView2Shell::is_fullscreen(std::string_view label) const {
    return impl_->windows->is_fullscreen(label);
}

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
