#pragma once
// The handler of page-to-native calls. Until the application core brings its commands, a few
// demonstration commands let the page prove both directions of the bridge.
#include "shell/app.hpp"

namespace kuvra::app {

// Answers true when the call's name is one of the program's commands.
bool dispatch_command(shell::Invocation& call);

}  // namespace kuvra::app
