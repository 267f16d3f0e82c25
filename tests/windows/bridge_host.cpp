// The WebView2 backend's host side without the engine, for the Chromium bridge test
// (tests/chromium): the harness drives Chromium over the DevTools protocol, intercepts requests
// to the two virtual hosts and hands them here, and this program answers them as the backend
// does: the app host from the app's request handler, the bridge judged and decoded by the page
// bridge with the permission table, and run by the launcher's command table on a fake shell.
// Commands that would go to the network (estado, novedades, actualizar) answer canned values
// instead; actualizar first sends `kProgressMessages` messages to its "progreso" channel.
//
// One JSON object per line on standard input, one per line on standard output:
//   {"op":"ventana","label":L}        -> {"ventana":L,"address":A,"scripts":[...]}: the window's
//                                        address and document scripts; a new document of L
//                                        starts with no listeners
//   {"op":"pedido","id":N,"label":L,"url":U,"method":M,"headers":{...},"body":BASE64|null}
//                                     -> {"id":N,"status":S,"reason":R,"headers":[[k,v],...],
//                                         "body":BASE64}
//   {"op":"emitir","label":L,"event":E,"payload":P}   an event, as the host emits one
// and, whenever the host delivers an event or a channel message to a page, or opens an address
// outside:
//   {"evaluar":L,"script":S}          run S in L's page, after the ones before it
//   {"abierta":ADDRESS}
// Labels: "launcher", "precarga" and "juego-1", with the windows' real attributes.
#include <fcntl.h>
#include <io.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "app/commands/command_table.hpp"
#include "app/commands/launcher_commands.hpp"
#include "app/game/game_window.hpp"
#include "app/launcher_app.hpp"
#include "app/preload/preload.hpp"
#include "app/settings/settings.hpp"
#include "app/windows.hpp"
#include "assembly/launcher_shell_options.hpp"
#include "shell/page_bridge.hpp"
#include "shell/webview2/virtual_hosts.hpp"
#include "support/fake_shell.hpp"

using namespace kestrune;
using shell::Json;
namespace webview2 = shell::webview2;

namespace {

constexpr int kProgressMessages = 100;

std::string to_base64(const std::string& bytes) {
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.find('\0'));
    return text;
}

std::string from_base64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return {};
    }
    bytes.resize(length);
    return bytes;
}

// Written on the main thread only, a whole line at a time.
void write_line(const Json& line) {
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

struct Page {
    std::uint64_t id = 0;
    shell::PageListeners listeners;
};

// A fake shell whose events and channel messages become scripts for the harness to run, as the
// backend runs them in the page.
class HostShell : public testing::FakeShell {
  public:
    std::map<std::string, Page, std::less<>> pages;

    Page* page(std::uint64_t id) {
        for (auto& [label, page] : pages)
            if (page.id == id) return &page;
        return nullptr;
    }
    std::string label_of(std::uint64_t id) const {
        for (const auto& [label, page] : pages)
            if (page.id == id) return label;
        return {};
    }

    void emit(std::string_view label, std::string_view event, Json payload) override {
        post([this, label = std::string(label), event = std::string(event),
              payload = std::move(payload)] {
            const auto found = pages.find(label);
            if (found == pages.end()) return;
            if (auto script = found->second.listeners.event_script(event, payload))
                write_line(Json{{"evaluar", label}, {"script", *script}});
        });
    }
    void send(const shell::Channel& channel, Json message) override {
        post([this, channel, message = std::move(message)] {
            if (page(channel.window_id) == nullptr) return;
            write_line(Json{{"evaluar", label_of(channel.window_id)},
                            {"script", shell::channel_message_script(channel.id, message)}});
        });
    }
};

shell::WindowAttributes attributes_of(HostShell& shell, const std::string& label) {
    if (label == app::kLauncherLabel) return app::launcher_window_attributes();
    if (label == app::kPreloadLabel) return app::preload_window_attributes(false);
    return app::game::game_window_attributes(
        shell, label, app::settings::Ajustes{},
        [](const std::string&) { return std::expected<void, std::string>(); });
}

void add_canned_commands(app::CommandTable& table) {
    table.add("estado", app::Runs::Inline, [](app::CommandContext&) -> app::CommandResult {
        return Json{{"mundos", {{"midfast", {{"online", true}, {"players", 12}}}}}};
    });
    table.add("novedades", app::Runs::Inline, [](app::CommandContext&) -> app::CommandResult {
        return Json{{"versiones", Json::array()}};
    });
    table.add("actualizar", app::Runs::Inline,
              [](app::CommandContext& context) -> app::CommandResult {
                  auto channel = context.args.channel("progreso");
                  if (!channel) return std::unexpected(channel.error());
                  for (int i = 0; i < kProgressMessages; ++i)
                      context.shell.send(*channel, Json{{"n", i}});
                  return Json(nullptr);
              });
}

std::string header(const Json& headers, std::string_view name) {
    for (const auto& [key, value] : headers.items()) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value.get<std::string>();
        }
    }
    return {};
}

void reply(std::uint64_t id, const webview2::Reply& reply) {
    Json headers = Json::array();
    for (const auto& [name, value] : reply.headers)
        headers.push_back({name, value});
    write_line(Json{{"id", id},
                    {"status", reply.status},
                    {"reason", reply.reason},
                    {"headers", headers},
                    {"body", to_base64(reply.body)}});
}

// As the backend's WebResourceRequested handler routes a request of the window `label`.
void answer_request(const shell::ShellOptions& options, HostShell& shell, const Json& request) {
    const std::uint64_t id = request.at("id").get<std::uint64_t>();
    const std::string url = request.at("url").get<std::string>();
    const std::string method = request.at("method").get<std::string>();
    const Json& headers = request.at("headers");
    const auto found = shell.pages.find(request.at("label").get<std::string>());
    if (found == shell.pages.end()) return reply(id, webview2::failure_reply());
    const std::string& label = found->first;
    Page& page = found->second;
    if (url.starts_with(webview2::kAppHostAddress)) {
        return reply(id, webview2::app_reply(options, method, url));
    }
    if (!url.starts_with(webview2::kBridgeEndpoint)) return reply(id, webview2::failure_reply());
    const std::string command = webview2::bridge_command(url);
    const std::string origin = header(headers, "Origin");
    if (method == "OPTIONS") {
        return reply(id, webview2::preflight_reply(options, command,
                                                   header(headers, "Access-Control-Request-Method"),
                                                   label, origin));
    }
    const std::string body =
        request.at("body").is_string() ? from_base64(request.at("body").get<std::string>()) : "";
    shell::BridgeRequest call{
        method, command, origin, webview2::media_type(header(headers, "Content-Type")),
        [body](std::size_t limit) -> std::expected<std::string, shell::BodyFault> {
            if (body.size() > limit) {
                return std::unexpected(shell::BodyFault::TooLong);
            }
            return body;
        }};
    shell::receive_bridge_request(options, shell, std::move(call), label, page.id, page.listeners,
                                  [&shell, id, origin](shell::Answer answer) {
                                      shell.post([id, origin, answer = std::move(answer)] {
                                          reply(id, webview2::call_reply(origin, answer));
                                      });
                                  });
}

}  // namespace

int main() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    if (sodium_init() < 0) return 1;

    static app::CommandTable commands;
    static app::CommandTable canned;
    app::add_launcher_commands(commands, {[](const std::string& address) {
                                   write_line(Json{{"abierta", address}});
                                   return std::expected<void, std::string>();
                               }});
    add_canned_commands(canned);
    shell::ShellOptions options = assembly::make_launcher_shell_options(commands);
    options.handle_call = [](shell::Shell& shell, shell::Call call) {
        if (call.command == "estado" || call.command == "novedades" ||
            call.command == "actualizar") {
            canned.dispatch(shell, std::move(call));
        } else {
            commands.dispatch(shell, std::move(call));
        }
    };

    HostShell shell;
    std::uint64_t next_id = 1;
    std::atomic<bool> ended = false;
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            Json request = Json::parse(line, nullptr, false);
            if (request.is_discarded()) continue;
            shell.post([&, request = std::move(request)] {
                const std::string op = request.value("op", "");
                if (op == "ventana") {
                    const std::string label = request.at("label").get<std::string>();
                    Page& page = shell.pages[label];
                    if (page.id == 0) page.id = next_id++;
                    page.listeners.clear();
                    const shell::WindowAttributes attributes = attributes_of(shell, label);
                    write_line(Json{{"ventana", label},
                                    {"address", attributes.address},
                                    {"scripts", webview2::document_scripts(attributes)}});
                } else if (op == "pedido") {
                    answer_request(options, shell, request);
                } else if (op == "emitir") {
                    shell.emit(request.at("label").get<std::string>(),
                               request.at("event").get<std::string>(), request.at("payload"));
                }
            });
        }
        ended = true;
    });
    shell.pump_until([&] { return ended.load(); }, std::chrono::hours(1));
    reader.join();
    std::fflush(stdout);
    // Task threads of commands may still run: end without tearing down what they use.
    std::_Exit(0);
}
