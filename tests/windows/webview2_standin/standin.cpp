// A stand-in for the WebView2 runtime behind the loader's entry points, built as a
// WebView2Loader.dll of its own for the tests: no WebView2 runtime exists under Wine. It
// implements, on the SDK's real interface declarations, what the shell calls (every other method
// answers E_NOTIMPL, from stubs generated from the SDK's header), completes asynchronous calls
// on the caller's message loop as the engine does, records what the shell asked for, and lets a
// test act as pages would (navigations, requests, title changes, new-window requests), all
// through the Standin* exports. Loaded by a program rather than a test, it reads
// KESTRUNE_STANDIN_FAIL ("environment" or "controller"), KESTRUNE_STANDIN_VERSION (the runtime
// version it reports, ASCII) and KESTRUNE_STANDIN_REPORT (a file: once the first page is opened
// it requests that page, writes down the answer and closes the window).
#include <shlwapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "shell/webview2/com_object.hpp"
#include "webview2_stubs.hpp"

namespace {

using kestrune::shell::webview2::ComObject;
using Microsoft::WRL::ComPtr;

// Reported both by the version export and by the environment, unless KESTRUNE_STANDIN_VERSION
// replaces it in the export. The suffix lets a test see that it reached this DLL and not a real
// loader.
constexpr const wchar_t* kVersion = L"144.0.3719.77-standin";

// Hands a string out as COM getters do: in memory from CoTaskMemAlloc, which the caller frees with
// CoTaskMemFree. The size includes the terminator, so "ab" takes (2 + 1) * 2 = 6 bytes. A null
// `out` gives E_POINTER, and when the allocation fails `*out` is left null.
HRESULT copy_out(const std::wstring& text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    CopyMemory(*out, text.c_str(), bytes);
    return S_OK;
}

// The receiving side of `copy_out`: it copies the text and frees the original, so the pointer must
// not be used afterwards. Null gives an empty string, and CoTaskMemFree accepts null.
std::wstring take(LPWSTR text) {
    std::wstring copy = text != nullptr ? text : L"";
    CoTaskMemFree(text);
    return copy;
}

// An unset variable and an empty one both give "". The value is copied at once, since a later
// change of the environment may invalidate what getenv returned, and it is read anew at each call,
// so a test can change it between two calls.
std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Asynchronous completions, run from a zero-delay timer of the calling thread: the engine
// completes its calls on the caller's message loop, never inside the call.
std::vector<std::function<void()>> completions;

void CALLBACK run_completions(HWND, UINT, UINT_PTR timer, DWORD) {
    // Windows timers repeat until they are killed, so this comes first. The completions below may
    // also run for long or pump messages themselves, and the same timer must not fire again
    // meanwhile.
    KillTimer(nullptr, timer);
    // The batch is moved out before any of it runs. A completion may call `later` again, which
    // would otherwise grow the vector under the loop; this way it lands in the emptied list, gets
    // a timer of its own and runs in the next batch.
    auto now = std::move(completions);
    completions.clear();
    for (auto& completion : now)
        completion();
}

void later(std::function<void()> action) {
    completions.push_back(std::move(action));
    // One timer serves a whole batch: a size of 1 means that the list was empty and no timer was
    // waiting. With no window given, Windows picks the timer's id and passes it to
    // `run_completions`. The timer belongs to the calling thread, so completions run only while
    // that thread dispatches messages, in the order they were queued.
    if (completions.size() == 1) SetTimer(nullptr, 0, 0, &run_completions);
}

// How deep the shell is inside event handlers of the engine right now (the shell must run no
// nested loop and start no other program there).
int handler_depth = 0;
// Controllers the shell closed from inside one of those handlers.
int closes_inside_handlers = 0;

// Calls one event handler and counts how deep the calls are nested, so that `Close` and
// StandinInsideHandler can tell whether the shell is acting from inside an event. It is a counter
// and not a flag because a handler may cause another event: at depth 2, the return of the inner
// one must still leave 1. The handler's own result is ignored.
template <typename Handler, typename... Args>
void raise(Handler& handler, Args... args) {
    ++handler_depth;
    handler->Invoke(args...);
    --handler_depth;
}

// The moment the next window is closed as a player would, while the shell is still making its
// web view: 1 when the controller is asked for, 2 when the page scripts are added.
int close_window_at = 0;

// Called at each moment with its number, and does nothing unless that one is armed. It disarms
// itself before posting, so a single window is closed. The message is posted, not sent: the
// shell's call returns first, and the loop takes a posted WM_CLOSE before the timer message that
// would run the completion. The shell thus sees its window close while the web view is still being
// made.
void close_if_now(int moment, HWND window) {
    if (close_window_at != moment) return;
    close_window_at = 0;
    PostMessageW(window, WM_CLOSE, 0, 0);
}

// A request body the engine fails to hand over whole: a few bytes, then E_PENDING.
class FailingStream final : public ComObject<IStream, IID_IStream> {
  public:
    // The first read gives at most the 7 bytes of `part`, and every later one gives 0 bytes with
    // E_PENDING. A caller that took the second answer for the end of the stream would accept a
    // body cut off in the middle of its JSON. A first read into a smaller buffer gets just what
    // fits; the rest is not kept for the next read.
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
        const char part[] = "{\"url\":";
        const ULONG given = given_ ? 0 : std::min<ULONG>(size, sizeof part - 1);
        if (given > 0) CopyMemory(buffer, part, given);
        given_ = true;
        if (read != nullptr) *read = given;
        return given > 0 ? S_OK : E_PENDING;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                     ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

  private:
    bool given_ = false;
};
// A request whose body is exactly this text gets a FailingStream instead; one with this other
// text gets a stream that holds nothing (an empty body gets no stream at all).
constexpr char kFailingBody[] = "<failing stream>";
// Both markers are compared with the whole body in Request::get_Content. The empty stream differs
// from an empty body: the shell gets a stream object that yields no bytes, where the empty body
// gives a null pointer.
constexpr char kEmptyStreamBody[] = "<empty stream>";

// --- Requests and responses.

class Response final
    : public ComObject<StubICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
  public:
    // `content` may be null for an answer without a body. Otherwise the ComPtr adds a reference of
    // its own, so the stream lives as long as the response, whatever the shell does with its
    // pointer.
    Response(IStream* content, int status, std::wstring reason, std::wstring headers)
        : content_(content),
          status_(status),
          reason_(std::move(reason)),
          headers_(std::move(headers)) {}

    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        if (status == nullptr) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
        return copy_out(reason_, reason);
    }
    // Hands out the stream itself, not a copy, so all readers share one read position; `settle`
    // rewinds it for that reason. A response without a body gives S_OK and a null stream, which
    // the caller must check for.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = content_.Get();
        if (*content != nullptr) (*content)->AddRef();
        return S_OK;
    }
    const std::wstring& headers() const { return headers_; }

  private:
    ComPtr<IStream> content_;
    int status_;
    std::wstring reason_;
    std::wstring headers_;
};

// One request a test made, and what the shell answered.
struct RequestRecord {
    int status = 0;  // 0: not answered (yet)
    std::wstring reason;
    std::wstring headers;
    std::string body;
    int responses = 0;  // how many times a response was put
    bool deferred = false;
    int completions = 0;  // how many times the deferral was completed
    ComPtr<Response> response;
};
// Grows by one for each request that a filter takes, and is never shortened, so an index stays
// valid as a request's number. Deferrals and event arguments hold that index and not a reference,
// because a new request may move the records in memory.
std::vector<RequestRecord> requests;

// Copies the response into plain fields that the exports can return. It runs right after the
// handlers when no deferral was taken, otherwise at Complete, so a response put while a deferral
// is open still shows status 0. Without a response the record stays as it was. Running it again is
// harmless: the fields are written over and the body is cleared first.
void settle(RequestRecord& record) {
    if (!record.response) return;
    Response& response = *record.response.Get();
    (void)response.get_StatusCode(&record.status);
    LPWSTR reason = nullptr;
    if (SUCCEEDED(response.get_ReasonPhrase(&reason))) record.reason = take(reason);
    record.headers = response.headers();
    ComPtr<IStream> content;
    record.body.clear();
    if (SUCCEEDED(response.get_Content(&content)) && content) {
        // The shell may have left the position at the end after writing or reading the stream, so
        // reading starts from the beginning again. The loop ends at a failure or at a read of no
        // bytes: a body of 10000 bytes comes as 4096, 4096 and 1808, then 0.
        LARGE_INTEGER start{};
        content->Seek(start, STREAM_SEEK_SET, nullptr);
        char chunk[4096];
        ULONG read = 0;
        while (SUCCEEDED(content->Read(chunk, sizeof chunk, &read)) && read > 0)
            record.body.append(chunk, read);
    }
}

// The shell's promise to answer later. It knows its request by number and takes the answer over on
// Complete. Each Complete is counted, so a test can tell a deferral that was forgotten (0) or
// completed twice (2) from a proper one.
class Deferral final : public ComObject<StubICoreWebView2Deferral, IID_ICoreWebView2Deferral> {
  public:
    explicit Deferral(std::size_t request) : request_(request) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
        RequestRecord& record = requests[request_];
        ++record.completions;
        settle(record);
        return S_OK;
    }

  private:
    std::size_t request_;
};

class RequestHeaders final
    : public ComObject<StubICoreWebView2HttpRequestHeaders, IID_ICoreWebView2HttpRequestHeaders> {
  public:
    // "Name: value" lines, separated by "\n".
    explicit RequestHeaders(const std::wstring& block) {
        // Splits at "\n" and then at the first colon, so a value may hold colons itself. "Origin:
        // a:b" becomes the name "Origin" and the value "a:b", with all leading spaces dropped.
        // Lines without a colon are skipped, and a "\n" at the end adds no empty header, since
        // `start` then equals the size. A "\r" would stay in the value.
        std::size_t start = 0;
        while (start < block.size()) {
            std::size_t end = block.find(L'\n', start);
            if (end == std::wstring::npos) end = block.size();
            const std::wstring line = block.substr(start, end - start);
            const std::size_t colon = line.find(L':');
            if (colon != std::wstring::npos) {
                std::size_t value = colon + 1;
                while (value < line.size() && line[value] == L' ')
                    ++value;
                headers_.emplace_back(line.substr(0, colon), line.substr(value));
            }
            start = end + 1;
        }
    }
    // Names match without regard to case, as HTTP header names do. When a name is there twice the
    // first one wins. An absent header is an error code and not an empty text, which lets the
    // shell tell it from a header with an empty value.
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        for (const auto& [key, text] : headers_) {
            if (_wcsicmp(key.c_str(), name) == 0) return copy_out(text, value);
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
        if (contains == nullptr) return E_POINTER;
        *contains = FALSE;
        for (const auto& header : headers_) {
            if (_wcsicmp(header.first.c_str(), name) == 0) *contains = TRUE;
        }
        return S_OK;
    }

  private:
    std::vector<std::pair<std::wstring, std::wstring>> headers_;
};

class Request final
    : public ComObject<StubICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
  public:
    Request(std::wstring method, std::wstring uri, std::wstring headers, std::string body)
        : method_(std::move(method)),
          uri_(std::move(uri)),
          headers_(std::move(headers)),
          body_(std::move(body)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copy_out(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        return copy_out(method_, method);
    }
    // Makes a new stream at each call, holding its own copy of the body and starting at the
    // beginning, and the caller owns it. A request without a body answers S_OK with a null stream,
    // so the success code alone does not mean that there is something to read. The two marker
    // texts are tried first.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        if (body_ == kFailingBody) {
            *content = new FailingStream();
            return S_OK;
        }
        if (body_ == kEmptyStreamBody) {
            *content = SHCreateMemStream(nullptr, 0);
            return S_OK;
        }
        *content = body_.empty() ? nullptr
                                 : SHCreateMemStream(reinterpret_cast<const BYTE*>(body_.data()),
                                                     static_cast<UINT>(body_.size()));
        return S_OK;
    }
    // Parses the block anew for each call and gives the caller the only reference. The headers
    // object holds its own copy of the text, so it may outlive the request.
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
        if (headers == nullptr) return E_POINTER;
        *headers = new RequestHeaders(headers_);
        return S_OK;
    }

  private:
    std::wstring method_;
    std::wstring uri_;
    std::wstring headers_;
    std::string body_;
};

// Where the next request comes from (a test sets a worker's), then back to a document's.
COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS next_request_source =
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
// What the next request's GetDeferral answers, then S_OK again.
HRESULT next_deferral_outcome = S_OK;

class RequestedArgs final : public ComObject<StubICoreWebView2WebResourceRequestedEventArgs2,
                                             IID_ICoreWebView2WebResourceRequestedEventArgs2> {
  public:
    // The source and the deferral's outcome are fixed when the event is made. What a test arms
    // while the handlers run therefore goes to the following request, not to this one.
    RequestedArgs(std::size_t record, ComPtr<Request> request,
                  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS source, HRESULT deferral)
        : record_(record), request_(std::move(request)), source_(source), deferral_(deferral) {}
    // The later interface extends the first one, so one pointer serves for both. ComObject is
    // given the interface this class is declared with, so the older id has to be answered here;
    // the handlers are typed for the older interface and may query from there. Anything else, a
    // null `object` included, goes on to ComObject.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
        if (object != nullptr &&
            IsEqualIID(asked, IID_ICoreWebView2WebResourceRequestedEventArgs)) {
            *object = static_cast<ICoreWebView2WebResourceRequestedEventArgs2*>(this);
            AddRef();
            return S_OK;
        }
        return ComObject::QueryInterface(asked, object);
    }
    HRESULT STDMETHODCALLTYPE
    get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* source) override {
        if (source == nullptr) return E_POINTER;
        *source = source_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        if (request == nullptr) return E_POINTER;
        *request = request_.Get();
        request_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        RequestRecord& record = requests[record_];
        ++record.responses;
        record.response = static_cast<Response*>(response);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        if (deferral == nullptr) return E_POINTER;
        // A failed deferral leaves `deferred` false. The request is then settled as soon as the
        // handlers return, so the shell must have put its response by that time or the status
        // stays 0.
        if (FAILED(deferral_)) {
            *deferral = nullptr;
            return deferral_;
        }
        requests[record_].deferred = true;
        *deferral = new Deferral(record_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        if (context == nullptr) return E_POINTER;
        *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
        return S_OK;
    }

  private:
    std::size_t record_;
    ComPtr<Request> request_;
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS source_;
    HRESULT deferral_;
};

// --- Page events.

class NavigationArgs final : public ComObject<StubICoreWebView2NavigationStartingEventArgs,
                                              IID_ICoreWebView2NavigationStartingEventArgs> {
  public:
    NavigationArgs(std::wstring uri, BOOL redirected)
        : uri_(std::move(uri)), redirected_(redirected) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copy_out(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
        if (redirected == nullptr) return E_POINTER;
        *redirected = redirected_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        if (user == nullptr) return E_POINTER;
        *user = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        if (cancel == nullptr) return E_POINTER;
        *cancel = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = 1;
        return S_OK;
    }

  private:
    std::wstring uri_;
    BOOL redirected_;
    BOOL cancel_ = FALSE;
};

// `handled_` starts FALSE, which stands for the engine opening a window of its own. The shell has
// to put TRUE to prevent that, and WebView::new_window returns the value as it is after all
// handlers ran.
class NewWindowArgs final : public ComObject<StubICoreWebView2NewWindowRequestedEventArgs,
                                             IID_ICoreWebView2NewWindowRequestedEventArgs> {
  public:
    explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copy_out(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        if (handled == nullptr) return E_POINTER;
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }

  private:
    std::wstring uri_;
    BOOL handled_ = FALSE;
};

class DownloadOperation final
    : public ComObject<StubICoreWebView2DownloadOperation, IID_ICoreWebView2DownloadOperation> {
  public:
    explicit DownloadOperation(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copy_out(uri_, uri); }

  private:
    std::wstring uri_;
};

// Collects what the handlers put, to be read back through `outcome`. The download itself is a
// separate object, as in the engine's interface, and offers just its address.
class DownloadStartingArgs final : public ComObject<StubICoreWebView2DownloadStartingEventArgs,
                                                    IID_ICoreWebView2DownloadStartingEventArgs> {
  public:
    explicit DownloadStartingArgs(std::wstring uri) {
        // A new object starts with one reference. Attach takes that one over; assigning the
        // pointer instead would add a second, and the object would never be freed. The other event
        // arguments in this file are made the same way.
        operation_.Attach(new DownloadOperation(std::move(uri)));
    }
    HRESULT STDMETHODCALLTYPE
    get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
        if (operation == nullptr) return E_POINTER;
        operation_->AddRef();
        *operation = operation_.Get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
        result_path_ = path != nullptr ? path : L"";
        return S_OK;
    }
    // What the handlers decided: bit 0 cancelled, bit 1 handled (no download UI), bit 2 a path
    // was set.
    int outcome() const {
        // A shell that cancels a download and hides its UI gives 1 | 2 = 3. Bit 2 is judged by the
        // text, so an empty or null path counts as not set.
        return (cancel_ ? 1 : 0) | (handled_ ? 2 : 0) | (result_path_.empty() ? 0 : 4);
    }

  private:
    ComPtr<DownloadOperation> operation_;
    BOOL cancel_ = FALSE;
    BOOL handled_ = FALSE;
    std::wstring result_path_;
};

// Has nothing of its own, so each question a handler asks it goes to the stubs. It exists so that
// handlers get a real object and not a null pointer.
class ContentLoadingArgs final : public ComObject<StubICoreWebView2ContentLoadingEventArgs,
                                                  IID_ICoreWebView2ContentLoadingEventArgs> {};

class ProcessFailedArgs final : public ComObject<StubICoreWebView2ProcessFailedEventArgs,
                                                 IID_ICoreWebView2ProcessFailedEventArgs> {
  public:
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE
    get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = kind_;
        return S_OK;
    }

  private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// The decision for one permission request. It starts as "default" with saving on, so a handler
// that does nothing leaves both to the engine. To keep a refusal out of the profile the shell has
// to put both values.
class PermissionArgs final : public ComObject<StubICoreWebView2PermissionRequestedEventArgs3,
                                              IID_ICoreWebView2PermissionRequestedEventArgs3> {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
        // The handlers are declared for the first of these interfaces, while SavesInProfile is
        // found on the third, so the shell has to query from one to the other. Each extends the
        // one before it, which is why a single pointer can answer for all of them.
        for (const IID* older : {&IID_ICoreWebView2PermissionRequestedEventArgs,
                                 &IID_ICoreWebView2PermissionRequestedEventArgs2}) {
            if (object != nullptr && IsEqualIID(asked, *older)) {
                *object = static_cast<ICoreWebView2PermissionRequestedEventArgs3*>(this);
                AddRef();
                return S_OK;
            }
        }
        return ComObject::QueryInterface(asked, object);
    }
    // The engine's default: the decision is kept in the profile for later pages of the origin.
    HRESULT STDMETHODCALLTYPE get_SavesInProfile(BOOL* saves) override {
        if (saves == nullptr) return E_POINTER;
        *saves = saves_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL saves) override {
        saves_ = saves;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
        if (state == nullptr) return E_POINTER;
        *state = state_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
        state_ = state;
        return S_OK;
    }

  private:
    COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    BOOL saves_ = TRUE;
};

// `cancel_` starts FALSE, so an address of another program's scheme counts as launched unless a
// handler of the shell cancels it. WebView::launch_external_scheme reads the result.
class ExternalSchemeArgs final
    : public ComObject<StubICoreWebView2LaunchingExternalUriSchemeEventArgs,
                       IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs> {
  public:
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        if (cancel == nullptr) return E_POINTER;
        *cancel = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }

  private:
    BOOL cancel_ = FALSE;
};

// Every setting the shell may change, by name, as it was last put (absent: the default).
class Settings final : public ComObject<StubICoreWebView2Settings6, IID_ICoreWebView2Settings6> {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
        for (const IID* older :
             {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
              &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5}) {
            if (object != nullptr && IsEqualIID(asked, *older)) {
                *object = static_cast<ICoreWebView2Settings6*>(this);
                AddRef();
                return S_OK;
            }
        }
        return ComObject::QueryInterface(asked, object);
    }
    HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* enabled) override {
        if (enabled == nullptr) return E_POINTER;
        *enabled = value("AreDevToolsEnabled") != 0;
        return S_OK;
    }
#define KESTRUNE_STANDIN_SETTING(name)                            \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL enabled) override { \
        put(#name, enabled);                                      \
        return S_OK;                                              \
    }
    // Each line makes a `put_` method that stores the value under the name written here.
    // StandinSetting looks a setting up by the same text, for example "IsZoomControlEnabled"
    // without the prefix. A setting that is missing from this list keeps the stub's answer and
    // stays at -1.
    KESTRUNE_STANDIN_SETTING(AreDevToolsEnabled)
    KESTRUNE_STANDIN_SETTING(IsStatusBarEnabled)
    KESTRUNE_STANDIN_SETTING(IsWebMessageEnabled)
    KESTRUNE_STANDIN_SETTING(AreHostObjectsAllowed)
    KESTRUNE_STANDIN_SETTING(AreDefaultContextMenusEnabled)
    KESTRUNE_STANDIN_SETTING(AreDefaultScriptDialogsEnabled)
    KESTRUNE_STANDIN_SETTING(IsZoomControlEnabled)
    KESTRUNE_STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled)
    KESTRUNE_STANDIN_SETTING(IsGeneralAutofillEnabled)
    KESTRUNE_STANDIN_SETTING(IsPasswordAutosaveEnabled)
    KESTRUNE_STANDIN_SETTING(IsPinchZoomEnabled)
    KESTRUNE_STANDIN_SETTING(IsSwipeNavigationEnabled)
#undef KESTRUNE_STANDIN_SETTING

    void put(const std::string& name, BOOL enabled) {
        values[name] = enabled;
    }
    // 1 or 0 as last put, -1 never put.
    int value(const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() ? -1 : (found->second ? 1 : 0);
    }
    std::map<std::string, BOOL> values;
};

// Event handlers a web view holds, by kind.
template <typename Handler>
struct Handlers {
    std::vector<ComPtr<Handler>> list;
    // Keeps a reference to the handler for as long as the web view lives and numbers the tokens
    // from 1, so a token of 0 was never given out. Handlers run in the order they were added. The
    // same handler added twice would run twice.
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        list.emplace_back(handler);
        token->value = static_cast<INT64>(list.size());
        return S_OK;
    }
};

// Only a star at the end is a wildcard; elsewhere it is a plain character. The filter "ab*" takes
// "ab" and "abc" but not "a", because a shorter address compares unequal, and "*" alone takes
// everything. Without a star the whole address must be equal, with case counting in both forms.
bool filter_matches(const std::wstring& filter, const std::wstring& uri) {
    if (!filter.empty() && filter.back() == L'*') {
        return uri.compare(0, filter.size() - 1, filter, 0, filter.size() - 1) == 0;
    }
    return uri == filter;
}

// One page as the shell sees it. The interface methods record what the shell asks and keep its
// handlers, and the public methods further down act as the page and raise events to those
// handlers. `web_views` holds a reference to each one, so a test can still read its fields after
// the shell closed and released it.
class WebView final : public ComObject<StubICoreWebView2_22, IID_ICoreWebView2_22> {
  public:
    explicit WebView(HWND window) : parent(window), settings(new Settings()) {}
    ~WebView() override { settings->Release(); }

    // The interfaces ICoreWebView2_22 extends are the same object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
        // The shell may ask for any interface between the first and the newest, depending on the
        // feature it needs. They form one chain of extension, so the same pointer is right for
        // each. The newest itself is left to ComObject, like every id that is not listed.
        static const IID* const older[] = {
            &IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,
            &IID_ICoreWebView2_4,  &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,
            &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,  &IID_ICoreWebView2_9,
            &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
            &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15,
            &IID_ICoreWebView2_16, &IID_ICoreWebView2_17, &IID_ICoreWebView2_18,
            &IID_ICoreWebView2_19, &IID_ICoreWebView2_20, &IID_ICoreWebView2_21};
        for (const IID* iid : older) {
            if (object != nullptr && IsEqualIID(asked, *iid)) {
                *object = static_cast<ICoreWebView2_22*>(this);
                AddRef();
                return S_OK;
            }
        }
        return ComObject::QueryInterface(asked, object);
    }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        if (out == nullptr) return E_POINTER;
        settings->AddRef();
        *out = settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (uri == nullptr) return E_INVALIDARG;
        // A closed web view does nothing more.
        if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        // Raises no event: a test plays the navigation itself with StandinNavigate. The number of
        // scripts is noted at this moment because document scripts act on documents made after
        // them. If it is lower than the final count, the shell opened its page before all its
        // scripts were in place.
        navigated = uri;
        scripts_before_navigate = document_scripts.size();
        report_first_page();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (script == nullptr) return E_INVALIDARG;
        document_scripts.emplace_back(script);
        close_if_now(2, parent);
        if (handler != nullptr) {
            // The completion runs after this call has returned, so it needs its own reference to
            // the handler and its own copy of the id. The caller may have released its pointer by
            // then. Ids are the script's place in the list, "1" for the first.
            ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> held(handler);
            const std::wstring id = std::to_wstring(document_scripts.size());
            later([held, id] { held->Invoke(S_OK, id.c_str()); });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (script == nullptr) return E_INVALIDARG;
        executed.emplace_back(script);
        // Counts the scripts started and not yet completed, and keeps the highest number seen.
        // Three calls made before the loop runs give a peak of 3, while a shell that waits for
        // each completion before the next call stays at 1.
        ++in_flight;
        if (in_flight > most_in_flight) most_in_flight = in_flight;
        // A renderer that dies with the script never completes it.
        if (lose_script_completions) return S_OK;
        ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> held(handler);
        ComPtr<WebView> self(this);
        // `self` keeps the web view alive until the completion has run, whatever the shell
        // releases before that. The counter goes down before the handler is called, since a shell
        // that queues its scripts starts the next one from there, and this one must not be counted
        // as still running.
        later([held, self] {
            --self->in_flight;
            if (held) held->Invoke(S_OK, L"null");
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title_out) override {
        return copy_out(title, title_out);
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (uri == nullptr) return E_INVALIDARG;
        // A missing source kind tells this older call from the one below that names the sources,
        // and StandinFilters lists it as "-". The context and the sources are kept for tests to
        // read; `request` matches by address alone.
        filters.push_back({uri, context, std::nullopt});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources) override {
        if (uri == nullptr) return E_INVALIDARG;
        filters.push_back({uri, context, sources});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL* level) override {
        if (level == nullptr) return E_POINTER;
        *level = memory_target;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) override {
        memory_target = level;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        // Only counted. A test that wants the reloaded page's events raises them itself, for
        // example with StandinLoadContent.
        ++reloads;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) override {
        if (contains == nullptr) return E_POINTER;
        *contains = full_screen_element;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken* token) override {
        return process_failed_handlers.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
        ICoreWebView2ContainsFullScreenElementChangedEventHandler* handler,
        EventRegistrationToken* token) override {
        return full_screen_handlers.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                            EventRegistrationToken* token) override {
        return permission_handlers.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_LaunchingExternalUriScheme(ICoreWebView2LaunchingExternalUriSchemeEventHandler* handler,
                                   EventRegistrationToken* token) override {
        return external_scheme_handlers.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                             EventRegistrationToken* token) override {
        return resource_handlers.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                           EventRegistrationToken* token) override {
        return navigation_handlers.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                EventRegistrationToken* token) override {
        return frame_navigation_handlers.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                           EventRegistrationToken* token) override {
        return new_window_handlers.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* handler,
                             EventRegistrationToken* token) override {
        return title_handlers.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                 EventRegistrationToken* token) override {
        return content_loading_handlers.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                         EventRegistrationToken* token) override {
        return download_handlers.add(handler, token);
    }

    // What a page would do.
    BOOL navigate(const std::wstring& uri, BOOL redirected, bool frame) {
        ComPtr<NavigationArgs> args;
        args.Attach(new NavigationArgs(uri, redirected));
        for (auto& handler : (frame ? frame_navigation_handlers : navigation_handlers).list)
            raise(handler, this, args.Get());
        BOOL cancel = FALSE;
        args->get_Cancel(&cancel);
        return !cancel;
    }
    BOOL new_window(const std::wstring& uri) {
        ComPtr<NewWindowArgs> args;
        args.Attach(new NewWindowArgs(uri));
        for (auto& handler : new_window_handlers.list)
            raise(handler, this, args.Get());
        BOOL handled = FALSE;
        args->get_Handled(&handled);
        return handled;
    }
    void change_title(const std::wstring& text) {
        // The title is set before the handlers run, because the event carries no arguments and
        // they read the new title back through get_DocumentTitle. In the other order they would
        // see the old one.
        title = text;
        for (auto& handler : title_handlers.list)
            raise(handler, static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
    }
    // A download the page starts; what the handlers decided (DownloadStartingArgs::outcome).
    int download(const std::wstring& uri) {
        ComPtr<DownloadStartingArgs> args;
        args.Attach(new DownloadStartingArgs(uri));
        for (auto& handler : download_handlers.list)
            raise(handler, this, args.Get());
        return args->outcome();
    }
    void load_content() {
        ComPtr<ContentLoadingArgs> args;
        args.Attach(new ContentLoadingArgs());
        for (auto& handler : content_loading_handlers.list)
            raise(handler, this, args.Get());
    }
    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        ComPtr<ProcessFailedArgs> args;
        args.Attach(new ProcessFailedArgs(kind));
        for (auto& handler : process_failed_handlers.list)
            raise(handler, this, args.Get());
    }
    void change_full_screen_element(BOOL contains) {
        // Stored first for the same reason as the title: the handlers get no arguments and ask
        // get_ContainsFullScreenElement for the state. The event is raised even when the value has
        // not changed.
        full_screen_element = contains;
        for (auto& handler : full_screen_handlers.list)
            raise(handler, static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
    }
    // What the handlers decided: 0 default, 1 allowed, 2 denied; plus 4 when the decision
    // is kept in the profile.
    int ask_permission() {
        ComPtr<PermissionArgs> args;
        args.Attach(new PermissionArgs());
        for (auto& handler : permission_handlers.list)
            raise(handler, this, args.Get());
        COREWEBVIEW2_PERMISSION_STATE state{};
        args->get_State(&state);
        BOOL saved = FALSE;
        args->get_SavesInProfile(&saved);
        // Untouched arguments give 0 | 4 = 4, and a refusal that is not kept gives 2 | 0 = 2. A
        // handler that denies but leaves saving on gives 6.
        return static_cast<int>(state) | (saved ? 4 : 0);
    }
    // TRUE when the handlers cancelled the launch.
    BOOL launch_external_scheme() {
        ComPtr<ExternalSchemeArgs> args;
        args.Attach(new ExternalSchemeArgs());
        for (auto& handler : external_scheme_handlers.list)
            raise(handler, this, args.Get());
        BOOL cancel = FALSE;
        args->get_Cancel(&cancel);
        return cancel;
    }
    // The request's record number, or -1 when no filter takes it (it would go to the network).
    int request(std::wstring method, std::wstring uri, std::wstring headers, std::string body) {
        // An address that no filter takes gets no record and raises no event. It also leaves what
        // was armed for the next request, its source and its deferral's outcome, waiting for the
        // first request that does pass.
        bool filtered = false;
        for (const auto& filter : filters)
            filtered = filtered || filter_matches(filter.uri, uri);
        if (!filtered) return -1;
        requests.emplace_back();
        const std::size_t record = requests.size() - 1;
        ComPtr<Request> made;
        made.Attach(
            new Request(std::move(method), std::move(uri), std::move(headers), std::move(body)));
        ComPtr<RequestedArgs> args;
        args.Attach(new RequestedArgs(
            record, made,
            std::exchange(next_request_source,
                          COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT),
            std::exchange(next_deferral_outcome, S_OK)));
        for (auto& handler : resource_handlers.list)
            raise(handler, this, args.Get());
        // With a deferral the answer is taken over in Deferral::Complete, which may come long
        // after this returns. Without one, whatever the handlers put is final now. The record is
        // looked up by its number again and not held by reference, since a handler could have
        // caused another request and moved the list.
        if (!requests[record].deferred) settle(requests[record]);
        return static_cast<int>(record);
    }

    // The scale the page is drawn at. As the engine does, while it follows the monitor it is the
    // window's DPI scale times the user's text size (read where Windows keeps it).
    double rasterization_scale() const {
        // A scale put by the shell counts only once it has stopped following the monitor. With
        // following turned off but no scale put, the computed one still applies.
        if (!detects_monitor_scale && scale_set) return *scale_set;
        DWORD percent = 100;
        DWORD bytes = sizeof percent;
        if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Accessibility",
                         L"TextScaleFactor", RRF_RT_REG_DWORD, nullptr, &percent,
                         &bytes) != ERROR_SUCCESS) {
            // The text size is missing on a system where the user never changed it, so a failed
            // read means 100 percent. It is put back here because the failed call may have written
            // to `percent`.
            percent = 100;
        }
        // 96 DPI is a scale of 1. A window at 144 DPI with a text size of 120 percent gives 144 /
        // 96 * 120 / 100 = 1.8.
        return GetDpiForWindow(parent) / 96.0 * percent / 100.0;
    }

    HWND parent;
    RECT bounds{};
    BOOL detects_monitor_scale = TRUE;
    std::optional<double> scale_set;
    // A raw pointer that owns the one reference made in the constructor and given back in the
    // destructor. Callers of get_Settings get references of their own, so their settings object
    // may outlive the web view.
    Settings* settings;
    std::wstring navigated;
    std::size_t scripts_before_navigate = 0;
    std::vector<std::wstring> document_scripts;
    std::vector<std::wstring> executed;
    int in_flight = 0;
    int most_in_flight = 0;
    bool lose_script_completions = false;
    std::wstring title;
    struct Filter {
        std::wstring uri;
        COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
        std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS> sources;
    };
    std::vector<Filter> filters;
    int reloads = 0;
    COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL memory_target =
        COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL;
    BOOL full_screen_element = FALSE;
    bool closed = false;
    // What the controller was told.
    BOOL visible = TRUE;
    int focus_moves = 0;
    int position_notices = 0;
    int allow_external_drop = -1;  // -1: never put
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed_handlers;
    Handlers<ICoreWebView2ContainsFullScreenElementChangedEventHandler> full_screen_handlers;
    Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_handlers;
    Handlers<ICoreWebView2LaunchingExternalUriSchemeEventHandler> external_scheme_handlers;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_handlers;
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_handlers;
    Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_handlers;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_handlers;
    Handlers<ICoreWebView2DocumentTitleChangedEventHandler> title_handlers;
    Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading_handlers;
    Handlers<ICoreWebView2DownloadStartingEventHandler> download_handlers;

  private:
    // For a program's start-up run: the first page as the engine would fetch it, then close.
    void report_first_page() {
        const std::string report = environment_text("KESTRUNE_STANDIN_REPORT");
        if (report.empty()) return;
        // Runs from the queue, so Navigate returns to the shell first and completions queued
        // earlier come before it. The reference keeps the web view alive until then.
        ComPtr<WebView> self(this);
        later([self, report] {
            const int record = self->request(L"GET", self->navigated, L"", "");
            FILE* out = std::fopen(report.c_str(), "wb");
            if (out != nullptr) {
                // Status -1 in the report means that no filter took the page's address, and 0 that
                // the request was taken but had no settled answer when the report was written. The
                // window is closed even if the file cannot be opened, so that the program under
                // test still ends.
                const RequestRecord* answered = record >= 0 ? &requests[record] : nullptr;
                std::fprintf(out, "navigated %ls\nscripts %zu\nstatus %d\n%ls\n",
                             self->navigated.c_str(), self->scripts_before_navigate,
                             answered ? answered->status : -1,
                             answered ? answered->headers.c_str() : L"");
                std::fclose(out);
            }
            PostMessageW(self->parent, WM_CLOSE, 0, 0);
        });
    }
};

// Every web view made, in order; a test names one by its number, from 1.
std::vector<ComPtr<WebView>> web_views;

// Turns a test's number, counted from 1, into a web view. Zero, negative and too large numbers
// give null, which each export below turns into a value of its own. The pointer carries no
// reference; `web_views` keeps the object alive.
WebView* view(int number) {
    if (number < 1 || static_cast<std::size_t>(number) > web_views.size()) return nullptr;
    return web_views[static_cast<std::size_t>(number) - 1].Get();
}

// What the last environment creation was asked for, and what the tests make it answer.
struct EnvironmentRecord {
    std::wstring browser_arguments;
    std::wstring target_version;
    bool folders_given = false;
    // The two outcomes hold for one creation each: the call that reads one puts S_OK back.
    // `created` counts environments actually handed over, so a failed creation does not raise it.
    HRESULT next_outcome = S_OK;
    HRESULT next_controller_outcome = S_OK;
    int created = 0;
} environment_record;

// What the tests can read of the last controller.
struct ControllerRecord {
    HWND parent = nullptr;
    RECT bounds{};
    BOOL visible = TRUE;
    bool closed = false;
    // The number of controllers so far, carried over when the record is replaced by that of a new
    // controller. The other fields start afresh each time.
    int made = 0;
} controller_record;

// The shell's handle on one web view. What it is told goes to two places: `controller_record`,
// which describes the controller made last, and the fields of its own web view, which tests read
// by number. With more than one window open only the second can tell them apart.
class Controller final
    : public ComObject<StubICoreWebView2Controller4, IID_ICoreWebView2Controller4> {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
        for (const IID* older : {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                                 &IID_ICoreWebView2Controller3}) {
            if (object != nullptr && IsEqualIID(asked, *older)) {
                *object = static_cast<ICoreWebView2Controller4*>(this);
                AddRef();
                return S_OK;
            }
        }
        return ComObject::QueryInterface(asked, object);
    }
    explicit Controller(HWND parent) : web_view_(new WebView(parent)) {
        // The new controller takes over the record: no bounds yet, visible, not closed, and one
        // more made. The count is read from the old record before it is written over.
        controller_record =
            ControllerRecord{parent, RECT{}, TRUE, false, controller_record.made + 1};
        // Adds a second reference beside the one held in `web_view_`. The destructor gives back
        // the controller's own, and the list's keeps the web view readable for tests afterwards.
        web_views.emplace_back(web_view_);
    }
    ~Controller() override { web_view_->Release(); }

    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        if (bounds == nullptr) return E_POINTER;
        *bounds = controller_record.bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        controller_record.bounds = bounds;
        web_view_->bounds = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) override {
        if (scale == nullptr) return E_POINTER;
        *scale = web_view_->rasterization_scale();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_RasterizationScale(double scale) override {
        // The scale is used as a divisor when the page's size in CSS pixels is worked out, so zero
        // and negative values are refused before they are stored.
        if (scale <= 0) return E_INVALIDARG;
        web_view_->scale_set = scale;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* detects) override {
        if (detects == nullptr) return E_POINTER;
        *detects = web_view_->detects_monitor_scale;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL detects) override {
        web_view_->detects_monitor_scale = detects;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        if (visible == nullptr) return E_POINTER;
        *visible = controller_record.visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        controller_record.visible = visible;
        web_view_->visible = visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        // Each focus move is counted and the reason dropped. A test compares the count before and
        // after an action of the shell.
        ++web_view_->focus_moves;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        ++web_view_->position_notices;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
        web_view_->allow_external_drop = allow ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        if (parent == nullptr) return E_POINTER;
        *parent = controller_record.parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) override {
        if (web_view == nullptr) return E_POINTER;
        web_view_->AddRef();
        *web_view = web_view_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        // The shell may close a web view at any time, but doing so from inside an event handler is
        // counted apart, since `handler_depth` is above zero just while `raise` is calling one.
        // Closing marks the web view and destroys nothing: after it Navigate fails, and the
        // shell's pointers stay valid until released.
        if (handler_depth > 0) ++closes_inside_handlers;
        controller_record.closed = true;
        web_view_->closed = true;
        return S_OK;
    }

  private:
    WebView* web_view_;
};

class Environment final
    : public ComObject<StubICoreWebView2Environment, IID_ICoreWebView2Environment> {
  public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (handler == nullptr) return E_POINTER;
        // Wrong arguments are refused at once, by the return value. A failure that a test or the
        // environment variable asks for is told to the handler later, while the call itself
        // answers S_OK, so the shell has to deal with both ways.
        if (!IsWindow(parent)) return E_INVALIDARG;
        ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> held(handler);
        // The armed outcome is used up even when the variable below overrides it. The variable is
        // no single shot: while it is set, every controller fails.
        HRESULT outcome = std::exchange(environment_record.next_controller_outcome, S_OK);
        if (environment_text("KESTRUNE_STANDIN_FAIL") == "controller") outcome = E_ACCESSDENIED;
        close_if_now(1, parent);
        later([parent, held, outcome] {
            if (FAILED(outcome)) {
                held->Invoke(outcome, nullptr);
                return;
            }
            ComPtr<Controller> controller;
            // The controller, and with it the web view, comes into being at the completion and not
            // in the call, so StandinControllersMade and StandinWebViews do not count it before
            // the loop has run. The handler must take its own reference, as this one is dropped
            // when the action ends.
            controller.Attach(new Controller(parent));
            held->Invoke(S_OK, controller.Get());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** response) override {
        if (response == nullptr) return E_POINTER;
        *response = new Response(content, status, reason != nullptr ? reason : L"",
                                 headers != nullptr ? headers : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        return copy_out(kVersion, version);
    }
};

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    // An empty path counts as none given, like null. The record is rewritten at each call, so the
    // exports describe the last environment that was asked for, even one that fails afterwards.
    environment_record.folders_given =
        (browser_folder != nullptr && browser_folder[0] != L'\0') ||
        (user_data_folder != nullptr && user_data_folder[0] != L'\0');
    environment_record.browser_arguments.clear();
    environment_record.target_version.clear();
    if (options != nullptr) {
        // The getters allocate the texts, and `take` frees them once they are copied. The pointer
        // is set back to null before the second getter, because by then it refers to freed memory.
        LPWSTR text = nullptr;
        if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text))) {
            environment_record.browser_arguments = take(text);
        }
        text = nullptr;
        if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&text))) {
            environment_record.target_version = take(text);
        }
    }
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> held(handler);
    // The armed failure is taken now, at the call, and delivered later. What a test arms between
    // the two is left for the next creation.
    HRESULT outcome = std::exchange(environment_record.next_outcome, S_OK);
    if (environment_text("KESTRUNE_STANDIN_FAIL") == "environment") outcome = E_ACCESSDENIED;
    later([held, outcome] {
        if (SUCCEEDED(outcome)) {
            ++environment_record.created;
            ComPtr<Environment> environment;
            environment.Attach(new Environment());
            held->Invoke(S_OK, environment.Get());
        } else {
            held->Invoke(outcome, nullptr);
        }
    });
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    // As an older runtime would answer.
    if (const std::string older = environment_text("KESTRUNE_STANDIN_VERSION"); !older.empty()) {
        // Widens each character by itself, which is right for ASCII only; version texts hold
        // nothing else. The caller frees the result with CoTaskMemFree.
        return copy_out(std::wstring(older.begin(), older.end()), version);
    }
    return copy_out(kVersion, version);
}

// --- For the tests: what the shell asked for.
__declspec(dllexport) const wchar_t* StandinBrowserArguments() {
    // Points into the record, so the text must be copied before the next environment is asked for,
    // which clears it.
    return environment_record.browser_arguments.c_str();
}
__declspec(dllexport) const wchar_t* StandinTargetVersion() {
    return environment_record.target_version.c_str();
}
__declspec(dllexport) BOOL StandinFoldersGiven() {
    return environment_record.folders_given;
}
__declspec(dllexport) int StandinEnvironmentsCreated() {
    return environment_record.created;
}
__declspec(dllexport) void StandinFailNextEnvironment(HRESULT outcome) {
    // Armed until the next creation takes it, however much later that is. A success code passed
    // here disarms it.
    environment_record.next_outcome = outcome;
}
__declspec(dllexport) void StandinFailNextController(HRESULT outcome) {
    environment_record.next_controller_outcome = outcome;
}
__declspec(dllexport) int StandinControllersMade() {
    return controller_record.made;
}
__declspec(dllexport) HWND StandinControllerParent() {
    return controller_record.parent;
}
__declspec(dllexport) RECT StandinControllerBounds() {
    return controller_record.bounds;
}
__declspec(dllexport) BOOL StandinControllerVisible() {
    return controller_record.visible;
}
__declspec(dllexport) BOOL StandinControllerClosed() {
    return controller_record.closed;
}
// Completions not yet run (a test waits until none is left).
__declspec(dllexport) int StandinPendingCompletions() {
    // Counts those still in the queue. A batch that is being run has already left it, so a call
    // from inside a completion sees only what was queued since.
    return static_cast<int>(completions.size());
}

// --- Web views by number, from 1, in the order they were made.
__declspec(dllexport) int StandinWebViews() {
    return static_cast<int>(web_views.size());
}
__declspec(dllexport) HWND StandinParent(int number) {
    WebView* found = view(number);
    return found ? found->parent : nullptr;
}
__declspec(dllexport) const wchar_t* StandinNavigatedTo(int number) {
    WebView* found = view(number);
    // A number without a web view gives an empty text, the same as one that was never told to
    // navigate. StandinWebViews tells the two apart.
    return found ? found->navigated.c_str() : L"";
}
// How many document scripts the web view held when it was told to open its first page.
__declspec(dllexport) int StandinScriptsBeforeNavigate(int number) {
    WebView* found = view(number);
    return found ? static_cast<int>(found->scripts_before_navigate) : -1;
}
__declspec(dllexport) const wchar_t* StandinDocumentScript(int number, int index) {
    WebView* found = view(number);
    // Scripts are counted from 0, unlike web views. An index past the end gives null, so a test
    // can walk the list until then. The pointer may become invalid when the shell adds another
    // script.
    if (found == nullptr || index < 0 ||
        static_cast<std::size_t>(index) >= found->document_scripts.size()) {
        return nullptr;
    }
    return found->document_scripts[static_cast<std::size_t>(index)].c_str();
}
__declspec(dllexport) int StandinExecutedScripts(int number) {
    WebView* found = view(number);
    return found ? static_cast<int>(found->executed.size()) : -1;
}
__declspec(dllexport) const wchar_t* StandinExecutedScript(int number, int index) {
    WebView* found = view(number);
    // Scripts appear here as soon as the shell runs them, whether or not they complete, and in the
    // order of the calls.
    if (found == nullptr || index < 0 ||
        static_cast<std::size_t>(index) >= found->executed.size()) {
        return nullptr;
    }
    return found->executed[static_cast<std::size_t>(index)].c_str();
}
// Scripts run from now on never complete (their renderer is about to die), or complete again.
__declspec(dllexport) void StandinLoseScriptCompletions(int number, BOOL lose) {
    if (WebView* found = view(number)) found->lose_script_completions = lose != FALSE;
}
__declspec(dllexport) int StandinMostScriptsInFlight(int number) {
    WebView* found = view(number);
    return found ? found->most_in_flight : -1;
}
__declspec(dllexport) BOOL StandinDevToolsEnabled(int number) {
    WebView* found = view(number);
    // A setting never put counts as enabled, and so does a web view that does not exist. A test
    // that expects the tools to be off therefore fails on a wrong number too.
    return found ? found->settings->value("AreDevToolsEnabled") != 0 : TRUE;
}
// A setting of the web view as the shell last put it: 1 or 0, -1 never put.
__declspec(dllexport) int StandinSetting(int number, const char* name) {
    WebView* found = view(number);
    return found ? found->settings->value(name) : -1;
}
// AllowExternalDrop as last put: 1 or 0, -1 never put.
__declspec(dllexport) int StandinExternalDrop(int number) {
    WebView* found = view(number);
    return found ? found->allow_external_drop : -1;
}
__declspec(dllexport) BOOL StandinVisible(int number) {
    WebView* found = view(number);
    return found ? found->visible : FALSE;
}
// The page's size in CSS pixels: the web view's bounds at the scale the page is drawn at.
__declspec(dllexport) SIZE StandinPageSize(int number) {
    WebView* found = view(number);
    if (found == nullptr) return SIZE{-1, -1};
    const double scale = found->rasterization_scale();
    // Adding 0.5 before the cast rounds to the nearest pixel. Bounds 1000 wide at a scale of 1.5
    // give 666.67 + 0.5 = 667.17, so 667. The shell puts the bounds in physical pixels, so the
    // same bounds make a smaller page at a larger scale.
    return SIZE{static_cast<LONG>((found->bounds.right - found->bounds.left) / scale + 0.5),
                static_cast<LONG>((found->bounds.bottom - found->bounds.top) / scale + 0.5)};
}
__declspec(dllexport) double StandinRasterizationScale(int number) {
    WebView* found = view(number);
    return found ? found->rasterization_scale() : -1;
}
__declspec(dllexport) BOOL StandinFollowsMonitorScale(int number) {
    WebView* found = view(number);
    return found ? found->detects_monitor_scale : FALSE;
}
__declspec(dllexport) int StandinFocusMoves(int number) {
    WebView* found = view(number);
    return found ? found->focus_moves : -1;
}
__declspec(dllexport) int StandinPositionNotices(int number) {
    WebView* found = view(number);
    return found ? found->position_notices : -1;
}
// 0 normal, 1 low.
__declspec(dllexport) int StandinMemoryTarget(int number) {
    WebView* found = view(number);
    return found ? static_cast<int>(found->memory_target) : -1;
}
__declspec(dllexport) int StandinReloads(int number) {
    WebView* found = view(number);
    return found ? found->reloads : -1;
}
// The request filters as "<address> <context> <source kinds or ->" lines.
__declspec(dllexport) const char* StandinFilters(int number) {
    // Static, so that the pointer stays valid after the return. The next call writes over it, for
    // whichever web view it asks, so a test copies the text first.
    static std::string listed;
    listed.clear();
    if (WebView* found = view(number)) {
        for (const auto& filter : found->filters) {
            char line[512];
            // The text made by `to_string` is a temporary that lives until the end of this whole
            // statement, long enough for snprintf to read it. A line longer than the buffer is cut
            // and not written past its end.
            std::snprintf(line, sizeof line, "%ls %d %s\n", filter.uri.c_str(),
                          static_cast<int>(filter.context),
                          filter.sources
                              ? std::to_string(static_cast<unsigned>(*filter.sources)).c_str()
                              : "-");
            listed += line;
        }
    }
    return listed.c_str();
}
// TRUE while the shell is inside one of the engine's event handlers.
__declspec(dllexport) BOOL StandinInsideHandler() {
    // Meant to be asked from code that the shell calls while it handles an event. Between events,
    // and inside completions that no event surrounds, the answer is FALSE.
    return handler_depth > 0;
}
__declspec(dllexport) int StandinClosesInsideHandlers() {
    return closes_inside_handlers;
}
// The next web view's window is closed as a player would at `moment` (see close_window_at).
__declspec(dllexport) void StandinCloseWindowWhileMaking(int moment) {
    // 1 or 2 arms the close and 0 takes it back. It is used up by the first web view that reaches
    // the moment, whichever window that is.
    close_window_at = moment;
}
__declspec(dllexport) int StandinFrameNavigationHandlers(int number) {
    WebView* found = view(number);
    return found ? static_cast<int>(found->frame_navigation_handlers.list.size()) : -1;
}

// --- For the tests: what pages do. Each raises the engine's event in the web view `number`.
// A main-frame navigation (a redirect when `redirected`); TRUE when it may go ahead.
__declspec(dllexport) BOOL StandinNavigate(int number, const wchar_t* uri, BOOL redirected) {
    WebView* found = view(number);
    // FALSE also stands for a web view that does not exist, so a test that expects a navigation to
    // be refused should be sure of its number.
    return found ? found->navigate(uri, redirected, false) : FALSE;
}
__declspec(dllexport) BOOL StandinNavigateFrame(int number, const wchar_t* uri) {
    WebView* found = view(number);
    // Goes to the handlers for frames alone and is never a redirect. With no such handler added
    // the navigation counts as allowed; StandinFrameNavigationHandlers tells how many there are.
    return found ? found->navigate(uri, FALSE, true) : FALSE;
}
// TRUE when the host handled the request (no window of the engine's own opens).
__declspec(dllexport) BOOL StandinNewWindow(int number, const wchar_t* uri) {
    WebView* found = view(number);
    return found ? found->new_window(uri) : FALSE;
}
// -1 when there is no such web view.
__declspec(dllexport) int StandinDownload(int number, const wchar_t* uri) {
    WebView* found = view(number);
    return found ? found->download(uri) : -1;
}
__declspec(dllexport) void StandinChangeTitle(int number, const wchar_t* title) {
    if (WebView* found = view(number)) found->change_title(title);
}
__declspec(dllexport) void StandinProcessFailed(int number, int kind) {
    if (WebView* found = view(number)) {
        // The number is cast unchecked, so the caller passes a value of the SDK's enumeration. The
        // event alone is raised: scripts in flight stay open unless their completions still come
        // from the queue.
        found->process_failed(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind));
    }
}
__declspec(dllexport) void StandinFullScreenElement(int number, BOOL contains) {
    if (WebView* found = view(number)) found->change_full_screen_element(contains);
}
// A page asks for a permission (geolocation, say): 0 left to the engine, 1 allowed, 2 denied;
// plus 4 when the engine would keep that decision in the profile.
__declspec(dllexport) int StandinAskPermission(int number) {
    WebView* found = view(number);
    return found ? found->ask_permission() : -1;
}
// A navigation to another program's scheme (mailto:): TRUE when the launch was cancelled.
__declspec(dllexport) BOOL StandinLaunchExternalScheme(int number) {
    WebView* found = view(number);
    return found ? found->launch_external_scheme() : FALSE;
}
__declspec(dllexport) void StandinLoadContent(int number) {
    if (WebView* found = view(number)) found->load_content();
}
// A request from the page: `headers` as "Name: value" lines separated by "\n". The request's
// number, or -1 when no filter of the host takes it.
__declspec(dllexport) int StandinRequest(int number, const wchar_t* method, const wchar_t* uri,
                                         const wchar_t* headers, const char* body) {
    WebView* found = view(number);
    // `method` and `uri` must not be null, while null headers or a null body count as empty. The
    // handlers run inside this call, but the answer may come later through a deferral, so a test
    // runs the loop until StandinResponseStatus is no longer 0.
    return found ? found->request(method, uri, headers != nullptr ? headers : L"",
                                  body != nullptr ? body : "")
                 : -1;
}
// The next request comes from `source` (a service worker's, say) instead of a document.
__declspec(dllexport) void StandinNextRequestFrom(unsigned source) {
    // Waits for the next request that a filter takes, from whichever web view it comes, then falls
    // back to a document.
    next_request_source = static_cast<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS>(source);
}
// The next request's GetDeferral fails with `outcome`.
__declspec(dllexport) void StandinFailNextDeferral(HRESULT outcome) {
    next_deferral_outcome = outcome;
}
// 0 until the request is answered.
__declspec(dllexport) int StandinResponseStatus(int request) {
    return request >= 0 && static_cast<std::size_t>(request) < requests.size()
               ? requests[static_cast<std::size_t>(request)].status
               : -1;
}
__declspec(dllexport) const wchar_t* StandinResponseHeaders(int request) {
    // Unlike the status, this and the exports below need a number that exists: `at` throws for any
    // other, and -1 becomes a huge index. The pointer leads into the record, so the text is to be
    // copied before another request is made.
    return requests.at(static_cast<std::size_t>(request)).headers.c_str();
}
__declspec(dllexport) const char* StandinResponseBody(int request) {
    // Ends for the reader at the first zero byte, because the length is not passed on. That suits
    // text such as JSON or HTML.
    return requests.at(static_cast<std::size_t>(request)).body.c_str();
}
// How many responses were put, and how many times the deferral was completed.
__declspec(dllexport) int StandinResponsesPut(int request) {
    // A request answered properly has 1 here. 0 means that the shell put nothing, and 2 that it
    // answered twice, which the status alone would not show.
    return requests.at(static_cast<std::size_t>(request)).responses;
}
__declspec(dllexport) int StandinDeferralsCompleted(int request) {
    return requests.at(static_cast<std::size_t>(request)).completions;
}

}  // extern "C"
