/*
 * Keeps commands by name and runs the one a call asks for, on the calling thread or in a task
 * given to the shell. Both ways end in run_and_answer(), which runs the body and answers with its
 * value or its error text. An unknown name is answered with an error at once.
 */
#include "app/commands/command_table.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kestrune::app {

namespace {

void run_and_answer(shell::Shell& shell, const CommandBody& body, shell::Call& call) {
    // args refers to the payload inside call, so call must outlive the body's run.
    Arguments args(call.command, call.payload, call.window_id);
    CommandContext context{shell, call.window_label, args};
    CommandResult result = body(context);
    if (result) {
        call.answer(std::move(*result));
    } else {
        call.answer(std::unexpected(Json(std::move(result.error()))));
    }
}

}  // namespace

void CommandTable::add(std::string name, Runs runs, CommandBody body) {
    if (!commands_.emplace(std::move(name), Command{runs, std::move(body)}).second) {
        std::fprintf(stderr, "kestrune: a command was registered twice\n");
        std::abort();
    }
}

bool CommandTable::contains(std::string_view name) const {
    return commands_.contains(name);
}

void CommandTable::dispatch(shell::Shell& shell, shell::Call call) const {
    auto command = commands_.find(call.command);
    if (command == commands_.end()) {
        call.answer(std::unexpected(Json("Command " + call.command + " not found")));
        return;
    }
    if (command->second.runs == Runs::Inline) {
        run_and_answer(shell, command->second.body, call);
        return;
    }
    // The task owns the call and a copy of the body, but holds the shell by reference, so the
    // shell must outlive it.
    shell.spawn([&shell, body = command->second.body, call = std::move(call)]() mutable {
        run_and_answer(shell, body, call);
    });
}

}  // namespace kestrune::app
