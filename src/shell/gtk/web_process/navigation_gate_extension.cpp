// Loaded by the engine into every web process of the shell. Before a main-frame document
// request leaves (redirects included), it asks the window shell whether that window may load
// the address and cancels the request unless the answer is yes, so a navigation the window's
// rule refuses never reaches the network. Sub-frames and sub-resources are not asked.
//
// The question is synchronous: the engine needs the answer before this handler returns. The
// shell answers on its main loop within milliseconds; no answer (the shell gone, a broken
// connection, a silent shell) refuses.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/web_process/main_frame_gate.hpp"

namespace {

namespace gate = kestrune::shell::gate;

constexpr int kAnswerTimeoutMs = 10000;

std::string gate_socket_path;
int gate_socket = -1;

void disconnect() {
    if (gate_socket >= 0) close(gate_socket);
    gate_socket = -1;
}

bool connect_to_shell() {
    if (gate_socket >= 0) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (gate_socket_path.empty() || gate_socket_path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, gate_socket_path.data(), gate_socket_path.size());
    gate_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (gate_socket < 0) return false;
    if (connect(gate_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        disconnect();
        return false;
    }
    return true;
}

bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(gate_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<unsigned char> receive_answer() {
    pollfd readable{gate_socket, POLLIN, 0};
    int ready;
    do {
        ready = poll(&readable, 1, kAnswerTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return std::nullopt;
    unsigned char answer = gate::kRefuse;
    ssize_t received;
    do {
        received = recv(gate_socket, &answer, 1, 0);
    } while (received < 0 && errno == EINTR);
    if (received != 1) return std::nullopt;
    return answer;
}

bool shell_allows(guint64 page_id, std::string_view address) {
    if (address.size() > gate::kMaxAddressBytes) return false;
    // One reconnection: the shell may have dropped an idle connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connect_to_shell()) return false;
        if (send_all(gate::encode_query(page_id, address))) {
            if (auto answer = receive_answer()) return *answer == gate::kAllow;
        }
        disconnect();
    }
    return false;
}

// A bridge call carries its arguments in its address, at most 1 MiB of them, each byte at most
// three characters percent-encoded. A longer address is turned away here, before the engine
// copies it to the shell's process (where the bridge would refuse it unread anyway).
constexpr std::string_view kBridgeScheme = "ipc:";
constexpr std::size_t kMaxBridgeAddressBytes = 3 * (std::size_t{1} << 20) + 4096;

bool is_oversized_bridge_call(std::string_view address) {
    return address.size() > kMaxBridgeAddressBytes && address.starts_with(kBridgeScheme);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirected_response, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string_view address = uri ? uri : "";
    if (is_oversized_bridge_call(address)) return TRUE;
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* destination =
        headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    const char* page_address = webkit_web_page_get_uri(page);
    const gate::OutgoingRequest outgoing{
        destination ? std::optional<std::string_view>(destination) : std::nullopt, address,
        redirected_response ? gate::Hop::Redirect : gate::Hop::First,
        page_address ? page_address : ""};
    if (!gate::is_main_frame_document(outgoing)) return FALSE;
    if (shell_allows(webkit_web_page_get_id(page), address)) return FALSE;
    // A redirect is cancelled and the page stays; a first request is turned away (see
    // kRefusedAddress).
    if (redirected_response) return TRUE;
    webkit_uri_request_set_uri(request, gate::kRefusedAddress);
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
    auto* data = const_cast<GVariant*>(user_data);
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) {
        gate_socket_path = g_variant_get_string(data, nullptr);
    } else {
        // Every main-frame document is refused: the shell did not say where to ask.
        std::fprintf(stderr, "kestrune: the navigation gate has no address for the shell\n");
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
