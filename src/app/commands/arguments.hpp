// Taking a command's arguments out of the page's payload, with the bridge's error texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace kestrune::app {

using Json = shell::Json;

class Arguments {
  public:
    Arguments(std::string command, const shell::Payload& payload, std::uint64_t window_id)
        : command_(std::move(command)), payload_(payload), window_id_(window_id) {}

    // The member `key`, present and of any value (null included).
    std::expected<const Json*, std::string> value(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::string, std::string> string(std::string_view key) const;
    // A channel the page created, passed as the member `key`.
    std::expected<shell::Channel, std::string> channel(std::string_view key) const;

    // "invalid args `<key>` for command `<command>`: <inner>"
    std::string invalid(std::string_view key, std::string_view inner) const;

  private:
    std::string command_;
    const shell::Payload& payload_;
    std::uint64_t window_id_;
};

// How the page's bridge writes a channel inside the arguments: {"__channel__": <id>}.
inline constexpr std::string_view kChannelMember = "__channel__";

// A short description of a JSON value for type errors: `string "x"`, `null`, `an object`.
std::string describe_json(const Json& value);

}  // namespace kestrune::app
