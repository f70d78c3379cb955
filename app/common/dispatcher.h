// The command dispatcher: the page's 113 commands by name, their arguments read by type, each run
// at once on the main thread or as a task, and answered exactly once.
#pragma once

#include "app/common/runtime.h"
#include "app/common/ui_error.h"
#include "desktop/bridge.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dispatcher {

// Argument types as the page sends them.
enum class Type {
    text,         // a string
    text_or_null, // a string, null, or left out
    texts,        // an array of strings
    index,        // a whole number from 0 to 2^64-1
    u32,          // a whole number from 0 to 2^32-1
    u32_or_null,  // such a number, null, or left out
    flag,         // true or false
    object,       // a JSON object (read further by its command)
};

enum class Runs { at_once, task };

struct Arg {
    std::string_view key;
    Type type;
};

struct Row {
    std::string_view name;
    std::vector<Arg> args; // in reading order
    Runs runs;
};

// The 113 commands, in the order of the protocol's table.
const std::vector<Row> &rows();

// A row by its exact name, or null.
const Row *find_row(std::string_view name);

// A command's read arguments, by key.
class Args {
public:
    using Value = std::variant<std::monostate, std::string, std::vector<std::string>, std::uint64_t,
                               bool, nlohmann::json>;
    const std::string &text(std::string_view key) const;
    std::optional<std::string> text_or_null(std::string_view key) const;
    const std::vector<std::string> &texts(std::string_view key) const;
    std::uint64_t index(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::optional<std::uint32_t> u32_or_null(std::string_view key) const;
    bool flag(std::string_view key) const;
    const nlohmann::json &object(std::string_view key) const;
    void set(std::string_view key, Value value);

private:
    const Value &at(std::string_view key) const;
    std::map<std::string, Value, std::less<>> values_;
};

// Reads `row`'s arguments from `json` in order; the first that cannot be read gives the
// bridge's error text ("command {} missing required key {}" or "invalid args `{}` for command
// `{}`: {}"). Keys no argument asks for are ignored.
std::expected<Args, std::string> read_args(const Row &row, const nlohmann::json &json);

// An answer keeps its objects' keys in the order they were written (plain nlohmann::json values
// convert, with their keys sorted).
using Result = std::expected<nlohmann::ordered_json, ui_error::UiError>;
using Command = std::function<Result(const Args &args)>;

class Dispatcher {
public:
    // Tasks run on `pool`, which must outlive the dispatcher's calls.
    explicit Dispatcher(runtime::Pool &pool);

    // Binds the row `name` to `command` and gives the one it replaces (empty for a row not
    // built yet). Main thread, before calls or while none of that row runs. Fails (returns
    // nullopt) for a name that is no row.
    std::optional<Command> bind(std::string_view name, Command command);

    // The invoke handler: false for a name that is no row (the bridge then answers "Command {}
    // not found"); else the call is answered at once (at-once rows) or by a task.
    bool dispatch(desktop::Invoke &call);

private:
    static void answer(desktop::Resolver &resolver, const Row &row, const Command &command,
                       const nlohmann::json &args);
    runtime::Pool &pool_;
    std::map<std::string_view, Command, std::less<>> commands_;
};

// The answer of a row whose command is not built yet.
ui_error::UiError not_built(std::string_view name);

} // namespace dispatcher
