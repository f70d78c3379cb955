/*
 * Turns a call by name with JSON arguments into a run of the bound command and settles the call's
 * resolver. dispatch finds the name's row in a fixed table, copies the command bound to it and
 * runs answer, on the calling thread or on the pool as the row says. answer lets read_args check
 * the JSON against the row first, so a command receives values of the declared types, then writes
 * its result or error as JSON. The getters of Args rely on that check and on being asked for the
 * type the row declares.
 */
#include "app/common/dispatcher.h"

#include "app/common/memory.h"

#include <limits>
#include <memory>

namespace dispatcher {
namespace {

using T = Type;
using R = Runs;

// A name needs a row here before bind accepts a command for it or dispatch knows it. Keys and
// types must match what the command's body asks of Args, and the order of the arguments decides
// which fault is reported first. An at_once row runs on the thread that dispatches, so work that
// may block belongs in a task row. Pool tasks keep pointers to these rows, which stay good because
// the table does not change.
const std::vector<Row> table = {
    {"status", {}, R::task},
    {"set_server", {{"server", T::text}}, R::task},
    {"login", {{"provider", T::text}}, R::task},
    {"back_to_login", {}, R::task},
    {"signup",
     {{"displayName", T::text}, {"nickname", T::text}, {"invitation", T::text_or_null}},
     R::task},
    {"suggest_digits", {}, R::at_once},
    {"own_names", {{"room", T::text_or_null}}, R::task},
    {"set_display_name", {{"name", T::text}}, R::task},
    {"set_room_display_name", {{"room", T::text}, {"name", T::text_or_null}}, R::task},
    {"notify_level", {{"room", T::text}}, R::task},
    {"set_notify_level", {{"room", T::text}, {"level", T::text}}, R::task},
    {"notifications_available", {}, R::at_once},
    {"invites", {}, R::task},
    {"make_invite", {}, R::task},
    {"send_invite_mail", {{"email", T::text}}, R::task},
    {"take_back_invite", {{"id", T::text}}, R::task},
    {"fault_report_text", {{"note", T::text_or_null}}, R::task},
    {"check_update", {}, R::task},
    {"install_update", {}, R::task},
    {"send_fault_report", {{"note", T::text_or_null}}, R::task},
    {"device_name", {}, R::task},
    {"link_device", {{"code", T::text}}, R::task},
    {"restore_from_backup",
     {{"key", T::text}, {"place", T::text}, {"folderName", T::text}},
     R::task},
    {"restore_list", {}, R::task},
    {"restore_pick_folder", {}, R::task},
    {"start_over_check", {}, R::task},
    {"start_over", {}, R::task},
    {"delete_account", {{"provider", T::text}}, R::task},
    {"delete_account_cancel", {}, R::at_once},
    {"remove_this_copy", {}, R::task},
    {"key_changes", {}, R::task},
    {"accept_key_change", {{"newKeyHex", T::text}}, R::task},
    {"key_code", {}, R::task},
    {"rooms", {}, R::task},
    {"messages",
     {{"room", T::text},
      {"count", T::u32_or_null},
      {"before", T::text_or_null},
      {"from", T::text_or_null},
      {"around", T::text_or_null}},
     R::task},
    {"forget_failed_post", {{"room", T::text}, {"id", T::text}}, R::task},
    {"search", {{"query", T::text}, {"room", T::text_or_null}}, R::task},
    {"members", {{"room", T::text}}, R::task},
    {"room_rights", {{"room", T::text}}, R::task},
    {"add_person", {{"room", T::text}, {"name", T::text}}, R::task},
    {"start_private_chat", {{"room", T::text}, {"member", T::text}}, R::task},
    {"rename_room", {{"room", T::text}, {"name", T::text}}, R::task},
    {"set_room_description", {{"room", T::text}, {"description", T::text}}, R::task},
    {"make_admin", {{"room", T::text}, {"member", T::text}}, R::task},
    {"unmake_admin", {{"room", T::text}, {"member", T::text}}, R::task},
    {"pass_ownership", {{"room", T::text}, {"member", T::text}}, R::task},
    {"remove_member", {{"room", T::text}, {"member", T::text}}, R::task},
    {"leave_room", {{"room", T::text}}, R::task},
    {"delete_room", {{"room", T::text}}, R::task},
    {"devices", {}, R::task},
    {"remove_device", {{"id", T::text}}, R::task},
    {"backup_status", {}, R::task},
    {"backup_turn_on", {{"dropboxKind", T::text_or_null}}, R::task},
    {"backup_turn_off", {}, R::task},
    {"backup_pick_folder", {}, R::task},
    {"agent_pick_folder", {}, R::task},
    {"backup_new_recovery_key", {}, R::task},
    {"back_up_now", {}, R::task},
    {"link_show_code", {}, R::task},
    {"link_show_qr", {}, R::task},
    {"link_wait", {}, R::task},
    {"link_cancel", {}, R::task},
    {"link_approve", {}, R::task},
    {"link_decline", {}, R::task},
    {"create_room", {{"name", T::text}}, R::task},
    {"post", {{"room", T::text}, {"text", T::text}, {"mentions", T::texts}}, R::task},
    {"sync", {}, R::task},
    {"open_link", {{"url", T::text}}, R::task},
    {"set_room_in_view", {{"room", T::text_or_null}}, R::at_once},
    {"pending_attachments", {{"room", T::text}}, R::at_once},
    {"pick_attachments", {{"room", T::text}}, R::task},
    {"remove_attachment", {{"room", T::text}, {"id", T::text}}, R::at_once},
    {"confirm_attachment_as_file", {{"room", T::text}, {"id", T::text}}, R::at_once},
    {"send_with_attachments",
     {{"room", T::text}, {"text", T::text}, {"mentions", T::texts}},
     R::task},
    {"save_file", {{"room", T::text}, {"message", T::text}, {"index", T::index}}, R::task},
    {"export_my_data", {}, R::task},
    {"photo_data", {{"room", T::text}, {"message", T::text}, {"index", T::index}}, R::task},
    {"md_file", {{"room", T::text}, {"message", T::text}, {"index", T::index}}, R::task},
    {"agents", {}, R::task},
    {"create_agent", {{"name", T::text}}, R::task},
    {"rename_agent", {{"id", T::text}, {"name", T::text}}, R::task},
    {"delete_agent", {{"id", T::text}}, R::task},
    {"outside_request_preview", {{"line", T::text}}, R::at_once},
    {"add_outside_agent", {{"line", T::text}}, R::task},
    {"install_for_claude_code", {}, R::task},
    {"remove_from_claude_code", {}, R::task},
    {"agent_setup", {{"id", T::text}}, R::task},
    {"set_agent_setup", {{"id", T::text}, {"setup", T::object}}, R::task},
    {"providers", {}, R::task},
    {"add_provider",
     {{"kind", T::text}, {"baseUrl", T::text_or_null}, {"key", T::text_or_null}},
     R::task},
    {"remove_provider", {{"id", T::text}}, R::task},
    {"models", {{"id", T::text}}, R::task},
    {"test_agent", {{"id", T::text}}, R::task},
    {"room_agents", {{"room", T::text}}, R::task},
    {"add_agent_to_room", {{"room", T::text}, {"id", T::text}}, R::task},
    {"remove_agent_from_room", {{"room", T::text}, {"id", T::text}}, R::task},
    {"set_agents_allowed", {{"room", T::text}, {"member", T::text}, {"allowed", T::flag}}, R::task},
    {"request_answer",
     {{"room", T::text}, {"agent", T::text}, {"messages", T::texts}, {"mode", T::text}},
     R::task},
    {"answer_request_status", {{"agent", T::text}, {"request", T::text}}, R::task},
    {"drafts", {}, R::task},
    {"send_draft",
     {{"id", T::text}, {"text", T::text}, {"edited", T::flag}, {"confirmed", T::flag}},
     R::task},
    {"discard_draft", {{"id", T::text}}, R::task},
    {"agent_room_settings", {{"id", T::text}, {"room", T::text}}, R::task},
    {"set_agent_room",
     {{"id", T::text},
      {"room", T::text},
      {"reacts", T::text},
      {"answers", T::text},
      {"files", T::flag}},
     R::task},
    {"set_agent_limit", {{"id", T::text}, {"perMinute", T::u32}}, R::task},
    {"set_agent_ceiling", {{"room", T::text}, {"perMinute", T::u32_or_null}}, R::task},
    {"set_suspicious", {{"room", T::text}, {"off", T::flag}}, R::task},
    {"set_agent_files", {{"room", T::text}, {"rule", T::text}}, R::task},
    {"resume_room", {{"room", T::text}}, R::task},
    {"room_pause_count", {{"room", T::text}}, R::task},
    {"storage_report", {}, R::task},
    {"storage_plan", {{"room", T::text_or_null}, {"photos", T::text}, {"files", T::text}}, R::task},
    {"apply_keep", {{"room", T::text_or_null}, {"photos", T::text}, {"files", T::text}}, R::task},
    {"fetch_file", {{"room", T::text}, {"message", T::text}, {"index", T::index}}, R::task},
    {"ask_other_devices", {{"room", T::text}, {"message", T::text}, {"index", T::index}}, R::task},
};

// Numbers and booleans are shown with their value; strings, arrays and objects are named by kind
// alone, so what the user typed does not end up in an error text.
std::string found(const nlohmann::json &v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return "number `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::object:
        return "an object";
    default:
        return "a value of another kind";
    }
}

// The two upper bounds, 2^64 - 1 and 2^32 - 1, are the limits read_one tests; a change there has
// to be made here too.
std::string expected_text(Type type) {
    switch (type) {
    case T::text:
        return "a string";
    case T::text_or_null:
        return "a string or null";
    case T::texts:
        return "an array of strings";
    case T::index:
        return "a whole number from 0 to 18446744073709551615";
    case T::u32:
        return "a whole number from 0 to 4294967295";
    case T::u32_or_null:
        return "a whole number from 0 to 4294967295 or null";
    case T::flag:
        return "true or false";
    case T::object:
        return "an object";
    }
    return "";
}

// Decides two things: whether null is accepted as a value and whether the key may be left out.
bool nullable(Type type) {
    return type == T::text_or_null || type == T::u32_or_null;
}

// Reads one value; empty text on success.
std::string read_one(Type type, const nlohmann::json &v, Args::Value &out) {
    auto mismatch = [&] { return "expected " + expected_text(type) + ", found " + found(v); };
    auto whole = [&](std::uint64_t max) -> std::optional<std::uint64_t> {
        // The library keeps non-negative numbers it parses as unsigned, while a json built in code
        // from an int is signed; the second test takes those. With the 32-bit limit, 4294967296
        // fails both tests and -1 fails the sign test. 3.0 is kept as a float and is refused
        // although it is whole.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max)
            return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
            static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max)
            return static_cast<std::uint64_t>(v.get<std::int64_t>());
        return std::nullopt;
    };
    // Settled before the switch, so there the nullable types read just like their plain ones; null
    // for any other type ends as a mismatch with "found null".
    if (v.is_null() && nullable(type)) {
        out = std::monostate{};
        return {};
    }
    switch (type) {
    case T::text:
    case T::text_or_null:
        if (!v.is_string())
            return mismatch();
        out = v.get<std::string>();
        return {};
    case T::texts: {
        if (!v.is_array())
            return mismatch();
        std::vector<std::string> list;
        list.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Positions count from 0: for ["a", 5] the text is "expected a string at position 1,
            // found number `5`". The list reaches `out` only once every entry has passed.
            if (!v[i].is_string())
                return "expected a string at position " + std::to_string(i) + ", found " +
                       found(v[i]);
            list.push_back(v[i].get<std::string>());
        }
        out = std::move(list);
        return {};
    }
    case T::index:
        if (auto n = whole(std::numeric_limits<std::uint64_t>::max())) {
            out = *n;
            return {};
        }
        return mismatch();
    case T::u32:
    case T::u32_or_null:
        if (auto n = whole(std::numeric_limits<std::uint32_t>::max())) {
            // Stored in the same 64-bit form as an index; the bound just tested is what lets
            // Args::u32 narrow it later without loss.
            out = *n;
            return {};
        }
        return mismatch();
    case T::flag:
        if (!v.is_boolean())
            return mismatch();
        out = v.get<bool>();
        return {};
    case T::object:
        if (!v.is_object())
            return mismatch();
        // Only the outer kind is checked; the fields inside are left to the command.
        out = v;
        return {};
    }
    return mismatch();
}

} // namespace

const std::vector<Row> &rows() {
    return table;
}

const Row *find_row(std::string_view name) {
    // An exact match, capitals included. The pointer leads into the table and so may be kept, as
    // the pool tasks do.
    for (const Row &row : table)
        if (row.name == name)
            return &row;
    return nullptr;
}

const Args::Value &Args::at(std::string_view key) const {
    // Static, because a reference to it is returned for a key that was not set.
    static const Value none;
    auto it = values_.find(key);
    return it == values_.end() ? none : it->second;
}

void Args::set(std::string_view key, Value value) {
    values_[std::string(key)] = std::move(value);
}

const std::string &Args::text(std::string_view key) const {
    // std::get throws std::bad_variant_access when the key holds another kind, as a text_or_null
    // key does when null was given; such keys are read with text_or_null. The reference lives as
    // long as this Args.
    return std::get<std::string>(at(key));
}

std::optional<std::string> Args::text_or_null(std::string_view key) const {
    const Value &v = at(key);
    // Whatever is not a string reads as none, so asking for a key of the wrong type goes unnoticed
    // here where text would throw.
    if (auto *s = std::get_if<std::string>(&v))
        return *s;
    return std::nullopt;
}

const std::vector<std::string> &Args::texts(std::string_view key) const {
    return std::get<std::vector<std::string>>(at(key));
}

std::uint64_t Args::index(std::string_view key) const {
    return std::get<std::uint64_t>(at(key));
}

std::uint32_t Args::u32(std::string_view key) const {
    // Meant for keys declared u32, whose range read_one has checked. An index value shares the
    // same storage and would lose its upper half here: 4294967296 would read as 0.
    return static_cast<std::uint32_t>(std::get<std::uint64_t>(at(key)));
}

std::optional<std::uint32_t> Args::u32_or_null(std::string_view key) const {
    const Value &v = at(key);
    if (auto *n = std::get_if<std::uint64_t>(&v))
        return static_cast<std::uint32_t>(*n);
    return std::nullopt;
}

bool Args::flag(std::string_view key) const {
    return std::get<bool>(at(key));
}

const nlohmann::json &Args::object(std::string_view key) const {
    return std::get<nlohmann::json>(at(key));
}

std::expected<Args, std::string> read_args(const Row &row, const nlohmann::json &json) {
    Args args;
    // The walk follows the row, not the JSON, so keys the row does not name are ignored and the
    // first fault ends it. JSON that is not an object counts as having no keys, which is enough
    // for a row without required arguments.
    for (const Arg &arg : row.args) {
        const nlohmann::json *value = nullptr;
        if (json.is_object()) {
            auto it = json.find(arg.key);
            if (it != json.end())
                value = &*it;
        }
        if (!value) {
            // A key left out means the same as null: "messages" with just a room gets null for its
            // other four arguments, while without the room it fails with "command messages missing
            // required key room".
            if (nullable(arg.type)) {
                args.set(arg.key, std::monostate{});
                continue;
            }
            return std::unexpected("command " + std::string(row.name) + " missing required key " +
                                   std::string(arg.key));
        }
        Args::Value out;
        std::string error = read_one(arg.type, *value, out);
        // For a perMinute of -1 the whole text is: invalid args `perMinute` for command
        // `set_agent_limit`: expected a whole number from 0 to 4294967295, found number `-1`.
        if (!error.empty())
            return std::unexpected("invalid args `" + std::string(arg.key) + "` for command `" +
                                   std::string(row.name) + "`: " + error);
        args.set(arg.key, std::move(out));
    }
    return args;
}

// The answer for a name that has a row but no bound command; a name without a row makes dispatch
// return false instead.
ui_error::UiError not_built(std::string_view name) {
    return ui_error::UiError("the command " + std::string(name) + " is not built yet");
}

Dispatcher::Dispatcher(runtime::Pool &pool) : pool_(pool) {}

std::optional<Command> Dispatcher::bind(std::string_view name, Command command) {
    const Row *row = find_row(name);
    if (!row)
        return std::nullopt;
    // Stays empty when nothing was bound, which a caller can tell from the none given for an
    // unknown name. Binding the returned value again restores the earlier state, since an empty
    // command removes the entry.
    Command previous;
    // Keyed by the row's name, so nothing of the caller's view is kept.
    auto it = commands_.find(row->name);
    if (it != commands_.end())
        previous = std::move(it->second);
    if (command)
        commands_[row->name] = std::move(command);
    else if (it != commands_.end())
        commands_.erase(it);
    return previous;
}

void Dispatcher::answer(desktop::Resolver &resolver, const Row &row, const Command &command,
                        const nlohmann::json &json) {
    auto args = read_args(row, json);
    if (!args) {
        // The replace handler matters because the default one throws on text that is not valid
        // UTF-8, and the call would then go unanswered.
        resolver.reject(nlohmann::json(args.error())
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    Result result = command ? command(*args) : Result(std::unexpected(not_built(row.name)));
    if (result) {
        // A large answer is mostly one string (a picture's data): size the text once.
        std::string text;
        // The 2 is for the quotes around the string; characters that need escaping make the text
        // grow past this.
        if (result->is_string())
            text.reserve(result->get_ref<const std::string &>().size() + 2);
        // The json type's own dump fills a string it creates itself, so the serializer is used
        // directly to write into the reserved one. It belongs to the library's internal namespace,
        // so check this spot when the library is updated. The output is compact, with non-ASCII
        // characters written as they are.
        nlohmann::detail::serializer<nlohmann::ordered_json> out(
            nlohmann::detail::output_adapter<char>(text), ' ',
            nlohmann::json::error_handler_t::replace);
        out.dump(*result, false, false, 0);
        // Frees the result before the text is handed on, so a large answer is not held twice
        // meanwhile.
        result = Result(nullptr);
        resolver.resolve(std::move(text));
    } else
        resolver.reject(result.error().to_json());
    // What the command read and built is freed now: memory beyond the bound goes back.
    memory::return_unused_memory();
}

// False means the name has no row; the call is then untouched and its resolver still waits for the
// caller to answer it. True means it was answered or a pool task will do so.
bool Dispatcher::dispatch(desktop::Invoke &call) {
    const Row *row = find_row(call.command);
    if (!row)
        return false;
    Command command;
    // A copy, so that a task already queued keeps its command when bind replaces it, and does not
    // reach into commands_ from a pool thread.
    if (auto it = commands_.find(row->name); it != commands_.end())
        command = it->second;
    if (row->runs == Runs::at_once) {
        answer(call.resolver, *row, command, call.args);
        return true;
    }
    // The arguments and the resolver move into the task because the call may be gone when it runs;
    // after this the caller must not use them. The lambda is mutable since answer needs a resolver
    // it can change.
    pool_.spawn(
        [row, command = std::move(command), args = std::move(call.args),
         resolver = std::move(call.resolver)]() mutable { answer(resolver, *row, command, args); });
    return true;
}

} // namespace dispatcher
