// The agent host's environment: never the desktop program's own, but an allow-list of the
// parent's variables, one fixed variable and the chosen model provider's variables.
#pragma once

#include "agent-run/src/lib/error.h"
#include "agent-run/src/lib/prepared.h"
#include "agent-run/src/lib/spec.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_run {

// The parent variables that may pass, compared after ASCII upper-casing.
inline constexpr std::array<std::string_view, 38> PASSED_NAMES = {
    "PATH",
    "PATHEXT",
    "SYSTEMROOT",
    "SYSTEMDRIVE",
    "WINDIR",
    "COMSPEC",
    "OS",
    "NUMBER_OF_PROCESSORS",
    "PROCESSOR_ARCHITECTURE",
    "TEMP",
    "TMP",
    "TMPDIR",
    "HOME",
    "USERPROFILE",
    "HOMEDRIVE",
    "HOMEPATH",
    "APPDATA",
    "LOCALAPPDATA",
    "PROGRAMDATA",
    "PROGRAMFILES",
    "PROGRAMFILES(X86)",
    "PROGRAMW6432",
    "COMMONPROGRAMFILES",
    "COMMONPROGRAMFILES(X86)",
    "USERNAME",
    "USER",
    "LOGNAME",
    "SHELL",
    "TERM",
    "LANG",
    "LANGUAGE",
    "TZ",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "NO_PROXY",
    "ALL_PROXY",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
};

// The session bus address of every run: a path where no bus can ever listen. Without the
// variable, GLib, libdbus and sd-bus would look for the user's bus in $XDG_RUNTIME_DIR/bus or
// start one of their own; with it, the host and every program it starts find no bus, so no
// keyring, notifications or portals.
inline constexpr std::string_view NO_SESSION_BUS = "unix:path=/dev/null";

// The token handed to an Ollama server, which needs none; it carries no secret.
inline constexpr std::string_view OLLAMA_TOKEN = "ollama";

// Whether a parent variable may pass: its name, ASCII letters upper-cased, is one of
// PASSED_NAMES or begins with "LC_" or "XDG_", except XDG_RUNTIME_DIR: the user's runtime folder
// holds the session bus and the desktop's sockets (the run gets a private one, see prepare).
bool passed(std::string_view name);

// Sets the host's four default-model variables to `model`.
void set_all_models(Env &env, std::string_view model);

// The host's complete environment: the parent's variables that pass (a variable whose name or
// value is not UTF-8 is skipped; of one name given twice the first counts),
// CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1, DBUS_SESSION_BUS_ADDRESS=NO_SESSION_BUS, then the
// provider's variables. No variable that names a socket of the user's session passes. Fails with
// "the provider key {id} is missing or empty" when the lookup gives nothing or a blank key, or
// with "provider address {quoted} must start with http:// or https://".
Result<Env> run_env(std::vector<std::pair<std::string, std::string>> parent,
                    const spec::Provider &provider, std::string_view model,
                    const spec::KeyLookup &keys);

} // namespace agent_run
