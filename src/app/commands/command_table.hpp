// The commands pages can call, by name, each running inline on the main thread or as a task on
// a worker of its own.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/commands/arguments.hpp"
#include "shell/shell.hpp"

namespace kestrune::app {

enum class Runs { Inline, Task };

struct CommandContext {
    shell::Shell& shell;
    const std::string& window_label;
    const Arguments& args;
};

// The result, or the error text the page's promise rejects with.
using CommandResult = std::expected<Json, std::string>;
using CommandBody = std::function<CommandResult(CommandContext&)>;

class CommandTable {
  public:
    void add(std::string name, Runs runs, CommandBody body);
    bool contains(std::string_view name) const;

    // Answers the call exactly once: inline commands before returning, tasks when they end.
    void dispatch(shell::Shell& shell, shell::Call call) const;

  private:
    struct Command {
        Runs runs;
        CommandBody body;
    };
    std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace kestrune::app
