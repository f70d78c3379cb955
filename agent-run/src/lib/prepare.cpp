/*
 * Turns a run specification into everything needed to start the agent host: program, arguments,
 * environment, start folder and a private run folder. prepare first checks the limits and resolves
 * the folders, so those mistakes are reported before anything is created on disk. It then makes
 * the run folder, writes the instruction file, derives the permission rules and tool servers, and
 * puts the command line and environment together. The list from find_roots feeds the instructions,
 * the deny rules and the --add-dir arguments, so all three work from the same canonical folders.
 */
#include "agent-run/src/lib/prepare.h"

#include "agent-run/src/instructions/instructions.h"
#include "agent-run/src/lib/env.h"
#include "agent-run/src/lib/secrets.h"
#include "agent-run/src/lib/text.h"
#include "agent-run/src/paths/paths.h"
#include "agent-run/src/paths/run_dir.h"
#include "core/records/json.h"
#include "core/records/quoted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <span>
#include <system_error>

namespace agent_run {

namespace {

namespace fs = std::filesystem;

std::string system_text(int err) {
    return std::generic_category().message(err);
}

// The result converts to a failed Result of whatever value type the caller returns, so one helper
// serves them all.
std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}

// Accepts ASCII letters, digits, "_" and "-", independent of the locale, and refuses an empty
// name. Tool and action names are pasted into permission rules, where other characters could
// change the rule's meaning.
bool is_name(std::string_view name) {
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// Writes the whole text to a new or emptied file.
Result<void> write_file(const fs::path &path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return fail("cannot write " + paths::text(path) + ": " + system_text(errno));
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from what is done. An empty
    // text skips the loop and leaves an empty file.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The error number is saved before close, which may overwrite errno. A write that
            // returns 0 sets no errno, so EIO stands in for it.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail("cannot write " + paths::text(path) + ": " + system_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // once this succeeds.
    if (::close(fd) != 0)
        return fail("cannot write " + paths::text(path) + ": " + system_text(errno));
    return {};
}

// The working folders and then the skill folders, canonical, with the skill folders alone.
struct Roots {
    std::vector<spec::Folder> all;
    std::vector<fs::path> skills;
};

// Resolves the folders and checks how they lie to each other. Working folders go into `all` before
// skill folders, and prepare relies on that order when it takes the first entry as the start
// folder.
Result<Roots> find_roots(const spec::RunSpec &spec) {
    Roots roots;
    for (const auto &folder : spec.folders) {
        auto found = paths::canonical(folder.path);
        if (!found)
            return fail("folder not found: " + found.error().text());
        // With an error_code, a folder that cannot be examined counts as "not a folder" instead of
        // throwing.
        std::error_code ec;
        if (!fs::is_directory(*found, ec))
            return fail(paths::text(folder.path) + " is not a folder");
        roots.all.push_back({*found, folder.subfolders});
    }
    for (const auto &skill : spec.skills) {
        auto found = paths::canonical(skill);
        if (!found)
            return fail("skill folder not found: " + found.error().text());
        std::error_code ec;
        if (!fs::is_regular_file(*found / "SKILL.md", ec))
            return fail("the skill folder " + paths::text(skill) + " has no SKILL.md");
        roots.skills.push_back(*found);
        // A skill folder is always readable with its subfolders, so it gets no deny rule in
        // permissions.
        roots.all.push_back({*found, true});
    }

    const auto &all = roots.all;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Goes through ordered pairs, because the nesting test below differs when the two are
        // swapped. Being the same folder is symmetric, so i < j is enough for that test.
        for (std::size_t j = 0; j < all.size(); ++j) {
            if (i == j)
                continue;
            const spec::Folder &outer = all[i];
            const spec::Folder &inner = all[j];
            const bool outer_in = paths::is_inside(outer.path, std::span(&inner, 1));
            const bool inner_in = paths::is_inside(inner.path, std::span(&outer, 1));
            if (i < j && outer_in && inner_in)
                return fail(paths::text(outer.path) + " is given twice");
            // Despite the names, this asks whether `outer` lies inside `inner`. With /w given
            // without subfolders and /w/x given as well, the pair /w/x, /w fails here: the deny
            // rule made for /w would also cover /w/x. If /w allows subfolders, the nesting is
            // accepted.
            if (!inner.subfolders && outer.path != inner.path && outer_in)
                return fail(paths::text(outer.path) + " lies inside " + paths::text(inner.path) +
                            ", whose subfolders the agent may not read; allow that folder's "
                            "subfolders, or remove one of the two");
        }
    }
    return roots;
}

// The settings' allow and deny lists and the MCP servers by name.
struct Permissions {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    // Starts as an object so that a run without tools still passes an empty server list of the
    // right kind.
    json::Sorted servers = json::Sorted::object();
};

Result<Permissions> permissions(const spec::RunSpec &spec, std::span<const spec::Folder> roots) {
    Permissions out;
    for (std::string_view glob : SECRET_GLOBS)
        out.deny.push_back("Read(//**/" + std::string(glob) + ")");
    for (const auto &root : roots) {
        if (root.subfolders)
            continue;
        auto rule = paths::rule_path(root.path);
        if (!rule)
            return std::unexpected(rule.error());
        out.deny.push_back("Read(" + *rule + "/*/**/*)");
    }
    for (const auto &tool : spec.tools) {
        if (auto ok = check_tool(tool); !ok)
            return std::unexpected(ok.error());
        // Must come before the assignment below, which would otherwise silently replace the first
        // tool of that name.
        if (out.servers.contains(tool.name))
            return fail("the tool " + tool.name + " is given twice");
        out.servers[tool.name] = {
            {"args", tool.args}, {"command", tool.command}, {"type", "stdio"}};
        // Joins the server name used above with the action: tool "db" with action "query" gives
        // "mcp__db__query". The two names have to agree for the rule to reach the server.
        for (const auto &action : tool.allowed)
            out.allow.push_back("mcp__" + tool.name + "__" + action);
    }
    return out;
}

} // namespace

Result<void> check_limits(const spec::RunSpec &spec) {
    if (text::trim(spec.model).empty())
        return fail("no model given");
    if (spec.max_turns == 0)
        return fail("max_turns must be at least 1");
    // isfinite refuses NaN and both infinities, so what remains can be written as a plain decimal
    // number.
    if (!std::isfinite(spec.max_budget_usd) || !(spec.max_budget_usd > 0))
        return fail("max_budget_usd must be a positive number");
    if (spec.time_limit_secs == 0)
        return fail("time_limit_secs must be at least 1");
    return {};
}

// The tool's name is checked first, so the later messages can show it without quoting.
Result<void> check_tool(const spec::Tool &tool) {
    if (!is_name(tool.name))
        return fail("tool name " + quoted::quote(tool.name) +
                    ": use letters, digits, _ and - only");
    if (tool.allowed.empty())
        return fail("the tool " + tool.name +
                    " has no allowed actions; allow at least one, or leave the tool out");
    for (const auto &action : tool.allowed)
        if (!is_name(action))
            return fail("tool " + tool.name + ": action name " + quoted::quote(action) +
                        ": use letters, digits, _ and - only");
    if (text::trim(tool.command).empty())
        return fail("tool " + tool.name + ": no command");
    return {};
}

// Writes the number without an exponent: 0.0000001 stays in that form and does not become 1e-07.
// Should the buffer be too small, the result is an empty string.
std::string plain_decimal(double value) {
    // Fixed notation without a precision gives the shortest digits that read back the same;
    // the largest doubles need 309 digits, the smallest some 330 characters.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc())
        return {};
    return std::string(buf, end);
}

Result<Prepared> prepare(const spec::RunSpec &spec, const spec::KeyLookup &keys,
                         std::vector<std::pair<std::string, std::string>> parent,
                         const TestControls &controls) {
    if (auto ok = check_limits(spec); !ok)
        return std::unexpected(ok.error());
    auto roots = find_roots(spec);
    if (!roots)
        return std::unexpected(roots.error());

    // The host runs in another folder, so the instruction file's path must not be relative.
    std::error_code ec;
    fs::path runs_dir = fs::absolute(spec.runs_dir, ec);
    // If no absolute path can be formed, the folder is used as given.
    if (ec)
        runs_dir = spec.runs_dir;
    auto dir = new_run_dir(runs_dir);
    if (!dir)
        return std::unexpected(dir.error());
    // From here on every failure drops `prepared`, which deletes the run folder.
    Prepared prepared(std::move(*dir));
    prepared.program = spec.program.value_or("claude");

    const bool has_folders = !spec.folders.empty();
    if (has_folders) {
        prepared.start_folder = roots->all.front().path;
    } else {
        // Without working folders the host starts in a new empty folder inside the run folder. It
        // is not one of the roots, and build gets no start folder, so no project file is looked
        // for.
        prepared.start_folder = prepared.run_dir / "start";
        if (::mkdir(prepared.start_folder.c_str(), 0777) != 0)
            return fail("cannot create " + paths::text(prepared.start_folder) + ": " +
                        system_text(errno));
    }

    // The view refers to text owned by `controls` or to the built-in constant; both outlive the
    // call to build.
    const std::string_view instruction_text = controls.instructions
                                                  ? std::string_view(*controls.instructions)
                                                  : instructions::BASE_INSTRUCTIONS;
    auto built = instructions::build(instruction_text,
                                     has_folders ? std::optional<fs::path>(prepared.start_folder)
                                                 : std::nullopt,
                                     roots->all, spec.global_claude_md, roots->skills, spec.orders);
    if (!built)
        return std::unexpected(built.error());
    const fs::path instructions_file = prepared.run_dir / "instructions.md";
    if (auto ok = write_file(instructions_file, built->text); !ok)
        return std::unexpected(ok.error());
    prepared.notes = std::move(built->notes);

    auto rules = permissions(spec, roots->all);
    if (!rules)
        return std::unexpected(rules.error());
    const json::Sorted settings = {{"autoMemoryEnabled", false},
                                   {"permissions",
                                    {{"allow", rules->allow},
                                     {"blockReadsOutsideWorkingDirectories", true},
                                     {"deny", rules->deny}}}};
    const json::Sorted mcp = {{"mcpServers", rules->servers}};

    // Each flag here takes at most one value, placed right after it. The loop that drops flags
    // depends on this, so a flag with two values would need a change there as well.
    std::vector<std::string> args = {"-p",
                                     "--output-format",
                                     "stream-json",
                                     "--verbose",
                                     "--model",
                                     spec.model,
                                     "--system-prompt-file",
                                     paths::text(instructions_file),
                                     "--setting-sources",
                                     "",
                                     "--settings",
                                     json::write(settings),
                                     "--restricted",
                                     "--tools",
                                     "Read,Grep,Glob",
                                     "--strict-mcp-config",
                                     "--mcp-config",
                                     json::write(mcp),
                                     "--disable-slash-commands",
                                     "--permission-mode",
                                     "dontAsk",
                                     "--no-session-persistence",
                                     "--max-turns",
                                     std::to_string(spec.max_turns),
                                     "--max-budget-usd",
                                     plain_decimal(spec.max_budget_usd)};
    // The first working folder is the host's own; every other root is added.
    for (std::size_t i = has_folders ? 1 : 0; i < roots->all.size(); ++i) {
        args.push_back("--add-dir");
        args.push_back(paths::text(roots->all[i].path));
    }

    // Removes the first occurrence of a flag together with its value. Dropping "--model" takes two
    // entries; dropping "--verbose" takes one, because the next entry starts with "--". An unknown
    // flag is an error, so a test cannot pass by dropping nothing.
    for (const auto &flag : controls.drop_flags) {
        auto at = std::find(args.begin(), args.end(), flag);
        if (at == args.end())
            return fail("test control: no flag " + flag + " to drop");
        auto next = std::next(at);
        if (next != args.end() && !next->starts_with("--"))
            ++next;
        args.erase(at, next);
    }
    prepared.args = std::move(args);

    auto env = run_env(std::move(parent), spec.provider, spec.model, keys);
    if (!env)
        return std::unexpected(env.error());
    prepared.env = std::move(*env);
    // A runtime folder of the run's own, empty and private: the user's holds the session bus
    // and the desktop's sockets, and libraries that find the variable missing may look there.
    const fs::path runtime = prepared.run_dir / "runtime";
    if (::mkdir(runtime.c_str(), 0700) != 0)
        return fail("cannot create " + paths::text(runtime) + ": " + system_text(errno));
    // Has to follow the assignment of prepared.env, which replaces the whole map. run_env never
    // lets the parent's value through, so this is the only one the host sees.
    prepared.env["XDG_RUNTIME_DIR"] = paths::text(runtime);
    prepared.time_limit_secs = spec.time_limit_secs;
    // True for a subscription or an API key; a run pointed at an Ollama server or another base URL
    // leaves it false.
    prepared.counts_cost = std::holds_alternative<spec::Subscription>(spec.provider) ||
                           std::holds_alternative<spec::ApiKey>(spec.provider);
    return prepared;
}

} // namespace agent_run
