/*
 * Listens on a Unix socket in a locked temporary folder and answers the questions that arrive
 * there with the caller's decision. start() sweeps old folders, makes and locks its own, binds the
 * socket inside it and begins accepting. An accepted connection gets one heap-allocated Asker,
 * which circles through asynchronous steps: read the header, read the address, decide, write the
 * answer, read the next header. Askers reach the Impl by a bare pointer, and the shared
 * cancellable tells them when it is gone.
 */
#include "shell/gtk/navigation_gate_server.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/linux/lifetime_lock.hpp"
#include "platform/process_end.hpp"
#include "platform/process_folders.hpp"
#include "shell/gtk/web_process/main_frame_gate.hpp"

namespace kestrune::shell {
namespace {

constexpr std::string_view kFolderPrefix = "kestrune-gate-";

// g_rmdir removes only an empty folder, so the socket file has to go first. A missing file is
// ignored, as when start() fails before the socket is bound.
void remove_gate_folder(const std::string& folder) {
    g_unlink((folder + "/gate").c_str());
    g_rmdir(folder.c_str());
}

}  // namespace

struct NavigationGateServer::Impl {
    Decision allows;
    std::string folder;
    std::string socket_path;
    // Open on the folder and locked for the server's life: what tells another launcher's sweep
    // (in any PID namespace) that the folder is in use.
    int folder_lock = -1;
    // The program ends without destructors (platform::end_process): the folder goes then too.
    int removal_at_end = 0;
    GSocketService* service = nullptr;
    // Cancelled when the server goes, so no read or write finishes into a freed server.
    GCancellable* stopping = g_cancellable_new();

    // Runs for a half-built server too, whenever start() returns early, hence the checks.
    // Cancelled reads and writes report back from the main loop, perhaps after this object is
    // gone; each Asker holds its own reference to the cancellable for that.
    ~Impl() {
        g_cancellable_cancel(stopping);
        if (service) {
            g_socket_service_stop(service);
            g_socket_listener_close(G_SOCKET_LISTENER(service));
            g_object_unref(service);
        }
        g_object_unref(stopping);
        if (!folder.empty()) {
            platform::forget_at_process_end(removal_at_end);
            remove_gate_folder(folder);
        }
        // Released last, so the folder counts as in use until it is gone.
        if (folder_lock >= 0) ::close(folder_lock);
    }
};

namespace {

// One web process's connection: questions one after another, each answered before the next is
// read.
struct Asker {
    // Not owned, and dangling once the server is gone: look at `stopping` before following it.
    NavigationGateServer::Impl* server;
    GSocketConnection* connection;
    GCancellable* stopping;
    unsigned char header[gate::kQueryHeaderBytes];
    gate::QueryHeader query;
    std::string address;
    unsigned char answer = gate::kRefuse;

    ~Asker() {
        g_object_unref(connection);
        g_object_unref(stopping);
    }
    GInputStream* input() { return g_io_stream_get_input_stream(G_IO_STREAM(connection)); }
    GOutputStream* output() { return g_io_stream_get_output_stream(G_IO_STREAM(connection)); }
};

void read_question(Asker* asker);

// The error's text; the error is freed.
std::string taken(GError* error) {
    std::string text = error->message;
    g_error_free(error);
    return text;
}

// Each step owns the asker; a failed or cancelled step ends the connection.
bool finished_reading(GObject* stream, GAsyncResult* result, std::size_t expected) {
    // A stream that ends early still finishes without an error, only with fewer bytes, so the
    // count decides. A web process that closes between questions gives 0 of 12 bytes, and its
    // Asker is deleted.
    gsize read = 0;
    const gboolean done =
        g_input_stream_read_all_finish(G_INPUT_STREAM(stream), result, &read, nullptr);
    return done && read == expected;
}

void on_answer_written(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* asker = static_cast<Asker*>(data);
    gsize written = 0;
    if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, &written, nullptr) ||
        written != 1) {
        delete asker;
        return;
    }
    read_question(asker);
}

void on_address(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* asker = static_cast<Asker*>(data);
    // `server` is followed below, so cancellation is checked in this same turn of the main loop:
    // once cancelled, the Impl may already be freed.
    if (!finished_reading(stream, result, asker->address.size()) ||
        g_cancellable_is_cancelled(asker->stopping)) {
        delete asker;
        return;
    }
    asker->answer =
        asker->server->allows(asker->query.page_id, asker->address) ? gate::kAllow : gate::kRefuse;
    g_output_stream_write_all_async(asker->output(), &asker->answer, 1, G_PRIORITY_HIGH,
                                    asker->stopping, on_answer_written, asker);
}

void on_header(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* asker = static_cast<Asker*>(data);
    auto query = finished_reading(stream, result, sizeof asker->header)
                     ? gate::decode_query_header(asker->header)
                     : std::nullopt;
    if (!query) {
        delete asker;
        return;
    }
    asker->query = *query;
    // decode_query_header() has capped the length, so a header cannot make this allocate more than
    // kMaxAddressBytes. The string must keep its size while the read below fills it.
    asker->address.assign(query->address_bytes, '\0');
    g_input_stream_read_all_async(asker->input(), asker->address.data(), asker->address.size(),
                                  G_PRIORITY_HIGH, asker->stopping, on_address, asker);
}

void read_question(Asker* asker) {
    g_input_stream_read_all_async(asker->input(), asker->header, sizeof asker->header,
                                  G_PRIORITY_HIGH, asker->stopping, on_header, asker);
}

// The signal only lends the connection, so a reference is taken here and dropped in ~Asker, as for
// the cancellable. TRUE stops further handlers of the signal.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* server = static_cast<NavigationGateServer::Impl*>(data);
    g_object_ref(connection);
    g_object_ref(server->stopping);
    read_question(new Asker{server, connection, server->stopping, {}, {}, {}});
    return TRUE;
}

}  // namespace

std::expected<std::unique_ptr<NavigationGateServer>, std::string> NavigationGateServer::start(
    Decision allows) {
    auto impl = std::make_unique<Impl>();
    impl->allows = std::move(allows);
    // The folders of gates whose program ended without removing its own (it crashed) go first.
    platform::sweep_process_folders(g_get_tmp_dir(), kFolderPrefix,
                                    [](const std::filesystem::path& folder, unsigned long owner) {
                                        platform::remove_if_abandoned(
                                            folder, std::filesystem::file_type::directory, owner);
                                    });
    const std::string name_template =
        platform::process_folder_prefix(kFolderPrefix, static_cast<unsigned long>(::getpid())) +
        "XXXXXX";
    // Another launcher's sweep can take the folder between its making and its locking, so both are
    // repeated until one is held. Attempts count from 0 and number 100 is the last, which makes
    // 101 tries; failing to make a folder ends the loop at once.
    for (int attempt = 0; impl->folder.empty(); ++attempt) {
        GError* error = nullptr;
        gchar* folder = g_dir_make_tmp(name_template.c_str(), &error);  // mode 0700
        if (!folder)
            return std::unexpected("cannot make the navigation gate's folder: " + taken(error));
        const std::string made = folder;
        g_free(folder);
        // O_NOFOLLOW and O_DIRECTORY refuse a link or a file in the folder's place, and O_CLOEXEC
        // keeps a started program from inheriting the descriptor.
        const int lock = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (lock < 0) {
            if (attempt < 100) continue;  // another launcher's sweep took it: make another
            return std::unexpected("cannot open the navigation gate's folder: " +
                                   std::string(g_strerror(errno)));
        }
        if (platform::hold_while_open(lock, made)) {
            // Stored only once the lock is held, so ~Impl never removes a folder this server does
            // not hold.
            impl->folder = made;
            impl->folder_lock = lock;
        } else {
            ::close(lock);
            if (attempt >= 100)
                return std::unexpected(std::string("the navigation gate's folder was removed"));
        }
    }
    impl->removal_at_end =
        platform::at_process_end([folder = impl->folder] { remove_gate_folder(folder); });
    impl->socket_path = impl->folder + "/gate";

    GError* error = nullptr;
    impl->service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(impl->socket_path.c_str());
    const gboolean listening = g_socket_listener_add_address(
        G_SOCKET_LISTENER(impl->service), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
        nullptr, nullptr, &error);
    g_object_unref(address);
    if (!listening) {
        impl->socket_path.clear();
        return std::unexpected("cannot open the navigation gate's socket: " + taken(error));
    }
    // The handler gets the Impl's own address, which stays the same when the unique_ptr is moved
    // below.
    g_signal_connect(impl->service, "incoming", G_CALLBACK(on_incoming), impl.get());
    g_socket_service_start(impl->service);
    return std::unique_ptr<NavigationGateServer>(new NavigationGateServer(std::move(impl)));
}

NavigationGateServer::NavigationGateServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NavigationGateServer::~NavigationGateServer() = default;

const std::string& NavigationGateServer::folder() const {
    return impl_->folder;
}

const std::string& NavigationGateServer::socket_path() const {
    return impl_->socket_path;
}

}  // namespace kestrune::shell
