/*
 * Turns agent setups and provider entries into JSON and back, and checks and hashes a setup.
 * Reading goes through members, which lines up an object or a list into numbered slots, and then
 * through small typed readers; the first problem comes back as text. Reading tests types only,
 * while check_setup tests names, ranges and the folders on disk, so a setup that reads well may
 * still fail there. Writing uses one template for both JSON types, and the hash is taken from that
 * written form.
 */
#include "app/common/agent_setup.h"

#include "agent-run/src/lib/spec.h"
#include "agent-run/src/paths/paths.h"
#include "core/records/quoted.h"
#include "core/records/utf8.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <cmath>
#include <filesystem>
#include <limits>

namespace agents {

namespace {

using Problem = std::unexpected<std::string>;

// The members of an object by name, or of an array by place; none for a member not given.
// Fails for anything else, or for an array longer than the names.
std::expected<std::vector<const json::Sorted *>, std::string>
members(const json::Sorted &value, std::initializer_list<const char *> names, const char *what) {
    // The slots follow the order of names, and callers pick them by number. They point into value,
    // which must outlive them. A null pointer means not given; a JSON null that was given is a
    // real pointer.
    std::vector<const json::Sorted *> out(names.size(), nullptr);
    if (value.is_object()) {
        std::size_t i = 0;
        // Names are looked up one by one, so an unknown member of an object is passed over without
        // an error.
        for (const char *name : names) {
            if (auto it = value.find(name); it != value.end())
                out[i] = &*it;
            ++i;
        }
    } else if (value.is_array()) {
        // A shorter list is fine and leaves the later slots null: a folder given as a list of one
        // text has a path and no "subfolders".
        if (value.size() > names.size())
            return Problem(std::string(what) + " has more than " + std::to_string(names.size()) +
                           " values");
        for (std::size_t i = 0; i < value.size(); ++i)
            out[i] = &value[i];
    } else {
        return Problem(std::string(what) + " is neither an object nor a list");
    }
    return out;
}

std::string key_name(const char *what, const char *key) {
    return std::string(what) + "'s " + quoted::quote(key);
}

// The pointer is followed unchecked, here and in flag and texts, so callers first make sure the
// slot is filled.
std::expected<std::string, std::string> text(const json::Sorted *v, const char *what,
                                             const char *key) {
    if (!v->is_string())
        return Problem(key_name(what, key) + " is not text");
    return v->get<std::string>();
}

// Nothing is converted: 0, 1 and the text "true" are all refused.
std::expected<bool, std::string> flag(const json::Sorted *v, const char *what, const char *key) {
    if (!v->is_boolean())
        return Problem(key_name(what, key) + " is not true or false");
    return v->get<bool>();
}

// One item of another type fails the whole list; an empty list is accepted.
std::expected<std::vector<std::string>, std::string> texts(const json::Sorted *v, const char *what,
                                                           const char *key) {
    if (!v->is_array())
        return Problem(key_name(what, key) + " is not a list");
    std::vector<std::string> out;
    for (const auto &item : *v) {
        if (!item.is_string())
            return Problem(key_name(what, key) + " holds something that is not text");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Only the path is required. Without "subfolders" the folder keeps the default of FolderSpec, but
// a JSON null there is an error, since it is not a boolean.
std::expected<FolderSpec, std::string> read_folder(const json::Sorted &value) {
    auto m = members(value, {"path", "subfolders"}, "a folder");
    if (!m)
        return Problem(m.error());
    FolderSpec folder;
    if (!(*m)[0])
        return Problem("a folder has no \"path\"");
    auto path = text((*m)[0], "a folder", "path");
    if (!path)
        return Problem(path.error());
    folder.path = std::move(*path);
    if ((*m)[1]) {
        auto sub = flag((*m)[1], "a folder", "subfolders");
        if (!sub)
            return Problem(sub.error());
        folder.subfolders = *sub;
    }
    return folder;
}

// Name and command are required, and both slots are tested before text follows them. Missing
// "args" or "allowed" keep the defaults of ToolSpec; check_setup later refuses a tool with nothing
// allowed.
std::expected<ToolSpec, std::string> read_tool(const json::Sorted &value) {
    auto m = members(value, {"name", "command", "args", "allowed"}, "a tool");
    if (!m)
        return Problem(m.error());
    ToolSpec tool;
    if (!(*m)[0])
        return Problem("a tool has no \"name\"");
    if (!(*m)[1])
        return Problem("a tool has no \"command\"");
    auto name = text((*m)[0], "a tool", "name");
    if (!name)
        return Problem(name.error());
    auto command = text((*m)[1], "a tool", "command");
    if (!command)
        return Problem(command.error());
    tool.name = std::move(*name);
    tool.command = std::move(*command);
    if ((*m)[2]) {
        auto args = texts((*m)[2], "a tool", "args");
        if (!args)
            return Problem(args.error());
        tool.args = std::move(*args);
    }
    if ((*m)[3]) {
        auto allowed = texts((*m)[3], "a tool", "allowed");
        if (!allowed)
            return Problem(allowed.error());
        tool.allowed = std::move(*allowed);
    }
    return tool;
}

// Each limit left out keeps its default. Ranges are left to check_setup, so 0 seconds reads
// without error here.
std::expected<Limits, std::string> read_limits(const json::Sorted &value) {
    auto m = members(value, {"secs", "usd", "turns"}, "the limits");
    if (!m)
        return Problem(m.error());
    Limits limits;
    if (const auto *secs = (*m)[0]) {
        // Parsed JSON holds 30 as unsigned, but not -1 or 30.0, so those two are refused.
        if (!secs->is_number_unsigned())
            return Problem("the limits' \"secs\" is not a whole number of seconds");
        limits.secs = secs->get<std::uint64_t>();
    }
    if (const auto *usd = (*m)[1]) {
        // A whole number counts too: 2 is read as 2.0.
        if (!usd->is_number())
            return Problem("the limits' \"usd\" is not a number");
        limits.usd = usd->get<double>();
    }
    if (const auto *turns = (*m)[2]) {
        // The type is tested before the value is fetched, and the size before the cast: 4294967296
        // would otherwise be cut to 0 turns.
        if (!turns->is_number_unsigned() ||
            turns->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return Problem("the limits' \"turns\" is not a whole number of turns");
        limits.turns = static_cast<std::uint32_t>(turns->get<std::uint64_t>());
    }
    return limits;
}

// Reads a list with one reader per item and stops at the first item that fails, passing on that
// item's own message.
template <class T, class Read>
std::expected<std::vector<T>, std::string> list_of(const json::Sorted *v, const char *key,
                                                   Read read) {
    if (!v->is_array())
        return Problem(key_name("the setup", key) + " is not a list");
    std::vector<T> out;
    for (const auto &item : *v) {
        auto one = read(item);
        if (!one)
            return Problem(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

std::expected<AgentSetup, std::string> read_setup(const json::Sorted &value) {
    // The order here is the order of a setup given as a list, and the slot numbers below depend on
    // it. A new member belongs at the end, or lists already saved would be read into the wrong
    // fields.
    auto m = members(value,
                     {"folders", "skills", "tools", "provider", "model", "limits", "globalClaudeMd",
                      "testPassed"},
                     "the setup");
    if (!m)
        return Problem(m.error());
    AgentSetup setup;
    if (const auto *v = (*m)[0]) {
        auto folders = list_of<FolderSpec>(v, "folders", read_folder);
        if (!folders)
            return Problem(folders.error());
        setup.folders = std::move(*folders);
    }
    if (const auto *v = (*m)[1]) {
        auto skills = texts(v, "the setup", "skills");
        if (!skills)
            return Problem(skills.error());
        setup.skills = std::move(*skills);
    }
    if (const auto *v = (*m)[2]) {
        auto tools = list_of<ToolSpec>(v, "tools", read_tool);
        if (!tools)
            return Problem(tools.error());
        setup.tools = std::move(*tools);
    }
    if (const auto *v = (*m)[3]) {
        auto provider = text(v, "the setup", "provider");
        if (!provider)
            return Problem(provider.error());
        setup.provider = std::move(*provider);
    }
    if (const auto *v = (*m)[4]) {
        auto model = text(v, "the setup", "model");
        if (!model)
            return Problem(model.error());
        setup.model = std::move(*model);
    }
    if (const auto *v = (*m)[5]) {
        auto limits = read_limits(*v);
        if (!limits)
            return Problem(limits.error());
        setup.limits = *limits;
    }
    if (const auto *v = (*m)[6]) {
        auto global = flag(v, "the setup", "globalClaudeMd");
        if (!global)
            return Problem(global.error());
        setup.global_claude_md = *global;
    }
    // Null counts as no pass here because setup_json writes it that way; the other members refuse
    // a null.
    if (const auto *v = (*m)[7]; v && !v->is_null()) {
        auto passed = text(v, "the setup", "testPassed");
        if (!passed)
            return Problem(passed.error());
        setup.test_passed = std::move(*passed);
    }
    return setup;
}

template <class J> J folder_json(const FolderSpec &f) {
    J out = J::object();
    out["path"] = f.path;
    out["subfolders"] = f.subfolders;
    return out;
}

template <class J> J tool_json(const ToolSpec &t) {
    J out = J::object();
    out["name"] = t.name;
    out["command"] = t.command;
    out["args"] = t.args;
    out["allowed"] = t.allowed;
    return out;
}

// The keys must match those in read_setup, or a written setup would not read back. In a JSON type
// that keeps insertion order, the order of these lines is also the order of the text that
// setup_hash_text returns, so moving, renaming or adding a member changes the hash and earlier
// test passes no longer match.
template <class J> J setup_json(const AgentSetup &s) {
    J out = J::object();
    J folders = J::array();
    for (const auto &f : s.folders)
        folders.push_back(folder_json<J>(f));
    out["folders"] = std::move(folders);
    out["skills"] = s.skills;
    J tools = J::array();
    for (const auto &t : s.tools)
        tools.push_back(tool_json<J>(t));
    out["tools"] = std::move(tools);
    out["provider"] = s.provider;
    out["model"] = s.model;
    J limits = J::object();
    limits["secs"] = s.limits.secs;
    limits["usd"] = s.limits.usd;
    limits["turns"] = s.limits.turns;
    out["limits"] = std::move(limits);
    out["globalClaudeMd"] = s.global_claude_md;
    // The member is written even without a pass, so the text has the same members either way.
    if (s.test_passed)
        out["testPassed"] = *s.test_passed;
    else
        out["testPassed"] = nullptr;
    return out;
}

// A missing base URL is left out rather than written as null; ProviderInfo::from_value accepts
// both forms.
template <class J> J provider_json(const ProviderInfo &p) {
    J out = J::object();
    out["id"] = p.id;
    out["kind"] = p.kind;
    if (p.base_url)
        out["baseUrl"] = *p.base_url;
    return out;
}

// One entry of the combined list of working and skill folders.
struct Entry {
    // Paths are compared in this form, while messages show the text the user gave.
    std::filesystem::path canonical;
    bool subfolders = false;
    // Borrowed from the setup being checked, so an entry must not outlive it.
    const std::string *given = nullptr;
};

// Asks the runner's own path rule, with a list of just one folder. check_setup relies on a folder
// counting as inside itself, since it takes inside in both directions to mean the same folder.
bool inside(const std::filesystem::path &path, const std::filesystem::path &folder) {
    const agent_run::spec::Folder one{folder, true};
    return agent_run::paths::is_inside(path, std::span(&one, 1));
}

bool plain_name(std::string_view name) {
    if (name.empty())
        return false;
    // The unsigned type keeps bytes from 0x80 up from reaching isalnum as negative values, which
    // is undefined, and the range test refuses them whatever the locale says.
    for (unsigned char c : name)
        if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-')
            return false;
    return true;
}

// Only white space, Unicode's as the runner trims it: a command of no-break spaces is no command.
bool blank(std::string_view text) {
    return utf8::trim(text).empty();
}

} // namespace

// Puts the place of the fault before the reader's message, so the user can tell a damaged setting
// from a setup that check_setup turns down.
std::expected<AgentSetup, std::string> AgentSetup::from_value(const json::Sorted &value) {
    auto setup = read_setup(value);
    if (!setup)
        return Problem("the setup on this computer is damaged: " + setup.error());
    return setup;
}

json::Sorted AgentSetup::to_value() const {
    return setup_json<json::Sorted>(*this);
}

json::Ordered AgentSetup::to_ordered() const {
    return setup_json<json::Ordered>(*this);
}

// Any text is accepted as id or kind, even an empty one, and a null "baseUrl" is the same as none.
std::expected<ProviderInfo, std::string> ProviderInfo::from_value(const json::Sorted &value) {
    auto m = members(value, {"id", "kind", "baseUrl"}, "a provider");
    if (!m)
        return Problem(m.error());
    if (!(*m)[0])
        return Problem("a provider has no \"id\"");
    if (!(*m)[1])
        return Problem("a provider has no \"kind\"");
    ProviderInfo info;
    auto id = text((*m)[0], "a provider", "id");
    if (!id)
        return Problem(id.error());
    auto kind = text((*m)[1], "a provider", "kind");
    if (!kind)
        return Problem(kind.error());
    info.id = std::move(*id);
    info.kind = std::move(*kind);
    if (const auto *v = (*m)[2]; v && !v->is_null()) {
        auto base = text(v, "a provider", "baseUrl");
        if (!base)
            return Problem(base.error());
        info.base_url = std::move(*base);
    }
    return info;
}

json::Sorted ProviderInfo::to_value() const {
    return provider_json<json::Sorted>(*this);
}

json::Ordered ProviderInfo::to_ordered() const {
    return provider_json<json::Ordered>(*this);
}

// An agent with nothing saved gets a default setup, not an error. A failed read and a damaged
// value stay errors, so neither is mistaken for a fresh setup.
std::expected<AgentSetup, std::string> setup_from_store(store::Store &store, std::string_view id) {
    auto value = store.local_setting("agent_setup." + std::string(id));
    if (!value)
        return Problem("the setup could not be read: " + value.error().message());
    if (!*value)
        return AgentSetup{};
    return AgentSetup::from_value(**value);
}

// Nothing saved gives an empty list. One damaged entry fails the whole list, so a caller does not
// get a shortened one without notice.
std::expected<std::vector<ProviderInfo>, std::string> providers_from_store(store::Store &store) {
    auto value = store.local_setting("providers");
    if (!value)
        return Problem("the providers could not be read: " + value.error().message());
    std::vector<ProviderInfo> out;
    if (!*value)
        return out;
    const std::string damaged = "the providers on this computer are damaged: ";
    if (!(*value)->is_array())
        return Problem(damaged + "the setting is not a list");
    for (const auto &item : **value) {
        auto info = ProviderInfo::from_value(item);
        if (!info)
            return Problem(damaged + info.error());
        out.push_back(std::move(*info));
    }
    return out;
}

// Returns the first problem found: folders, skills, overlaps between them, tools, then limits. It
// looks at the disk, so the same setup can pass now and fail once a folder is moved.
std::expected<void, std::string> check_setup(const AgentSetup &setup) {
    std::vector<Entry> entries;
    for (const auto &folder : setup.folders) {
        auto canonical = agent_run::paths::canonical(folder.path);
        if (!canonical)
            return Problem("folder not found: " + canonical.error().text());
        std::error_code ec;
        // With an error code the call does not throw; a path that cannot be examined counts as not
        // a folder.
        if (!std::filesystem::is_directory(*canonical, ec))
            return Problem(folder.path + " is not a folder");
        entries.push_back({*canonical, folder.subfolders, &folder.path});
    }
    for (const auto &skill : setup.skills) {
        auto canonical = agent_run::paths::canonical(skill);
        if (!canonical)
            return Problem("folder not found: " + canonical.error().text());
        std::error_code ec;
        // The skill folder itself is not tested separately, as a regular SKILL.md in it already
        // requires it to exist.
        if (!std::filesystem::is_regular_file(*canonical / "SKILL.md", ec))
            return Problem("the skill folder " + skill + " has no SKILL.md");
        // Skill folders count as open to their subfolders, so a folder inside one is no conflict,
        // but a skill inside a working folder with closed subfolders is.
        entries.push_back({*canonical, true, &skill});
    }
    // Both orders of each pair are tried, because lying inside works one way only. With /work
    // closed to subfolders and /work/docs also listed, the pair docs, work is refused; if /work
    // allows subfolders, both pass.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = 0; j < entries.size(); ++j) {
            if (i == j)
                continue;
            const auto &a = entries[i];
            const auto &b = entries[j];
            const bool a_in_b = inside(a.canonical, b.canonical);
            const bool same = a_in_b && inside(b.canonical, a.canonical);
            // Being the same holds both ways, so one order is enough. A folder listed both as a
            // working folder and as a skill is caught here too.
            if (i < j && same)
                return Problem(*a.given + " is given twice");
            if (!b.subfolders && !same && a_in_b)
                return Problem(*a.given + " lies inside " + *b.given +
                               ", whose subfolders the agent may not read; allow that folder's "
                               "subfolders, or remove one of the two");
        }
    }
    for (const auto &tool : setup.tools) {
        // A bad name is quoted in the message. Past this check the name is plain, so the later
        // messages use it as it is.
        if (!plain_name(tool.name))
            return Problem("tool name " + quoted::quote(tool.name) +
                           ": use letters, digits, _ and - only");
        // Only emptiness is tested; whether the command exists is not looked up.
        if (blank(tool.command))
            return Problem("tool " + tool.name + ": no command");
        if (tool.allowed.empty())
            return Problem("the tool " + tool.name +
                           " has no allowed actions; allow at least one, or leave the tool out");
        for (const auto &action : tool.allowed)
            if (!plain_name(action))
                return Problem("tool " + tool.name + ": action name " + quoted::quote(action) +
                               ": use letters, digits, _ and - only");
    }
    if (setup.limits.secs == 0)
        return Problem("the time limit must be at least 1 second");
    if (setup.limits.secs > 3600)
        return Problem("the time limit must be at most 3600 seconds (the relay's longest run)");
    // Infinity is above 0, so the finite test is what refuses it; NaN fails both tests.
    if (!(std::isfinite(setup.limits.usd) && setup.limits.usd > 0))
        return Problem("the cost limit must be a positive amount");
    // There is no upper bound here; read_limits only keeps the number within 32 bits.
    if (setup.limits.turns == 0)
        return Problem("the turn limit must be at least 1");
    return {};
}

std::string setup_hash_text(const AgentSetup &setup) {
    // The pass is cleared on a copy, leaving the caller's setup as it was. With the pass left in,
    // storing a hash there would change the next hash, and the two could not match. The text still
    // holds "testPassed" as null.
    AgentSetup copy = setup;
    copy.test_passed.reset();
    return json::write(copy.to_ordered());
}

std::string setup_hash(const AgentSetup &setup) {
    // The text is a temporary that lives until the whole expression ends, so the view of it stays
    // valid while it is hashed.
    return encoding::hex(crypto::sha256(crypto::view(setup_hash_text(setup))));
}

// Keeps a stored pass only if it equals the hash of the new setup. Raising the time limit from 60
// to 90 changes the text and so the hash, and the pass is dropped; with no stored pass the result
// is also none.
std::optional<std::string> carry_test_pass(const std::optional<std::string> &stored,
                                           std::string_view new_hash) {
    if (stored && *stored == new_hash)
        return stored;
    return std::nullopt;
}

} // namespace agents
