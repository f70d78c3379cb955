/*
 * Puts the quendal plugin into Claude Code and takes it out again by running the `claude` program.
 * The bundled plugin folder and session program are searched for in ordered lists of places; the
 * plugin is then copied, and the copy's manifest is rewritten to hold the session program's
 * absolute path. That copy has to be ready before its folder is passed on as a marketplace, from
 * which the plugin is then installed. The outcome of each `claude` run is a ClaudeResult, which
 * the wording functions turn into a sentence for the user. File steps report failure as a finished
 * message in std::expected, and nothing is remembered between calls.
 */
#include "app/claude/claude.h"

#include "core/records/utf8.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The environment of this process, which run() hands on to the child unchanged.
extern char **environ;

namespace claude {

namespace fs = std::filesystem;

namespace {

// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const utf8::Char c = utf8::at(bytes, i);
        const std::string_view piece = bytes.substr(i, c.size);
        // The code 0xFFFD can mean a broken piece or a real U+FFFD in the text; comparing the
        // bytes tells them apart. For example, "a\xFF" becomes "a" followed by EF BF BD.
        if (c.code == 0xFFFD && piece != "\xEF\xBF\xBD")
            out += "\xEF\xBF\xBD";
        else
            out += piece;
        i += c.size;
    }
    return out;
}

// A path that cannot be examined counts as no folder instead of throwing. Links are followed, so a
// link to a folder passes.
bool is_folder(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_plain_file(const fs::path &p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string system_text(const std::error_code &ec) {
    return ec.message();
}

// `code` is empty when the child did not exit by itself, for example when a signal ended it. Code
// 1 with the output "boom" gives "Claude Code refused (1): boom".
std::string refused(const std::optional<int> &code, std::string_view output) {
    return "Claude Code refused (" + (code ? std::to_string(*code) : std::string("no exit code")) +
           "): " + brief(output);
}

// Lower-cases only the letters A to Z.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Reads what is left on both pipes until each ends; standard output first in the result.
std::string read_both(int out_fd, int err_fd) {
    std::string out, err;
    // Both pipes are watched together. Reading one to its end first could hang: the child may be
    // blocked on writing to the other, full pipe and so never close the first.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            // Any other poll error ends the reading, and what has arrived so far is returned.
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A negative descriptor marks a pipe that has ended; poll skips such entries. POLLHUP
            // also leads to a read, because data may still be in the pipe after the writer has
            // closed it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // 0 means that every write end is closed, including those held by processes the child
            // itself started. A read error is treated as the end too.
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
        }
    }
    return out + err;
}

// The first absolute folder of PATH that holds an executable file `name`. Empty and relative
// entries are passed over: they would let the current folder supply the program.
std::optional<fs::path> search_path(std::string_view name) {
    const char *value = std::getenv("PATH");
    const std::string dirs = value ? value : "";
    std::size_t start = 0;
    // With "bin::/usr/bin" the entries "bin" and "" are skipped and only /usr/bin is tried. For
    // the last entry `end` is the text's size, so `start` becomes size + 1 and the loop stops. An
    // unset PATH gives one empty entry and so no result.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const fs::path dir = dirs.substr(start, end - start);
        if (dir.is_absolute()) {
            const fs::path candidate = dir / name;
            // The test for a plain file is needed because access() with X_OK also succeeds for
            // folders that may be entered.
            if (is_plain_file(candidate) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

// The last part of the path, for use in messages. "/a/b/" has an empty file name, so its parent
// supplies "b"; "/" has no name at all and gives "folder".
std::string display_name(const fs::path &path) {
    fs::path name = path.filename();
    if (name.empty())
        name = path.parent_path().filename();
    if (name.empty() || name == "." || name == "..")
        return "folder";
    return lossy(name.string());
}

std::vector<Place> plugin_places(const fs::path &resources, const fs::path &source_folder,
                                 bool development) {
    std::vector<Place> places{{resources / "session-plugin", "in the app's resources"}};
    if (development) {
        // The workspace root is two levels above the source folder: "/w/a/b" gives
        // "/w/session/plugin". A short relative path such as "a/b" leaves nothing, and the source
        // folder itself is used.
        fs::path root = source_folder.parent_path().parent_path();
        if (root.empty())
            root = source_folder;
        places.push_back({root / "session" / "plugin", "in the workspace"});
    }
    return places;
}

std::vector<Place> session_places(const fs::path &program, const fs::path &build_output,
                                  bool development, bool windows_name) {
    const std::string name = windows_name ? "quendal-session.exe" : "quendal-session";
    fs::path folder = program.parent_path();
    // A program path without a folder, such as "quendal", is taken as lying in the current folder.
    // prepare_plugin makes the resulting relative path absolute.
    if (folder.empty())
        folder = ".";
    std::vector<Place> places{{folder / name, "next to the app"}};
    if (development)
        places.push_back({build_output / "debug" / name, "in the workspace build folder"});
    return places;
}

// The order of `places` is the order of preference, and the first that passes `test` wins.
// Otherwise the error names each place tried, as in "looked in the app's resources
// (session-plugin), in the workspace (plugin)".
std::expected<fs::path, std::string> find_place(const std::vector<Place> &places,
                                                std::string_view what,
                                                bool (*test)(const fs::path &)) {
    std::string looked;
    for (const Place &place : places) {
        if (test(place.path))
            return place.path;
        if (!looked.empty())
            looked += ", ";
        looked += place.where + " (" + display_name(place.path) + ")";
    }
    return std::unexpected(std::string(what) + " is missing; looked " + looked +
                           ". Reinstall quendal.");
}

std::expected<std::pair<fs::path, fs::path>, std::string>
find_bundled(const fs::path &resources, const fs::path &program, const fs::path &source_folder,
             const fs::path &build_output, bool development, bool windows_name) {
    auto plugin = find_place(plugin_places(resources, source_folder, development),
                             "the quendal plugin that ships with the app", is_folder);
    // The plugin is settled first: if it is missing, its error is returned and the session program
    // is not looked for. The pair holds the plugin folder, then the program.
    if (!plugin)
        return std::unexpected(plugin.error());
    auto tool = find_place(session_places(program, build_output, development, windows_name),
                           "the quendal-session program that ships with the app", is_plain_file);
    if (!tool)
        return std::unexpected(tool.error());
    return std::pair{*plugin, *tool};
}

namespace {

// Copies one level and calls itself for each subfolder. It stops at the first failure and leaves
// what was copied so far; the next copy_dir clears that away.
std::expected<void, std::string> copy_into(const fs::path &source, const fs::path &destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec)
        return std::unexpected("the plugin copy could not be made (" + display_name(destination) +
                               "): " + system_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec)
        return std::unexpected("the plugin folder could not be read (" + display_name(source) +
                               "): " + system_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path from = it->path();
        const fs::path to = destination / from.filename();
        // symlink_status does not follow links, so a link in the plugin is neither file nor folder
        // here and ends the copy with an error, instead of pulling in something from outside the
        // folder.
        const fs::file_status status = it->symlink_status(ec);
        if (ec)
            return std::unexpected("the kind of " + display_name(from) +
                                   " could not be read: " + system_text(ec));
        if (fs::is_regular_file(status)) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            // The mode is set explicitly so that an executable file of the plugin is still
            // executable in the copy.
            if (!ec)
                fs::permissions(to, status.permissions(), ec);
            if (ec)
                return std::unexpected(display_name(from) + " could not be copied to " +
                                       display_name(to) + ": " + system_text(ec));
        } else if (fs::is_directory(status)) {
            if (auto copied = copy_into(from, to); !copied)
                return copied;
        } else {
            return std::unexpected("the plugin holds something that is not a plain file (" +
                                   display_name(from) + ")");
        }
    }
    // On an error increment(ec) turns the iterator into the end iterator, so a failed read leaves
    // the loop just as a finished one does. Only `ec` tells the two apart.
    if (ec)
        return std::unexpected("the plugin folder could not be read (" + display_name(source) +
                               "): " + system_text(ec));
    return {};
}

} // namespace

// Removes the old copy before making the new one, so files that the plugin no longer has do not
// linger. `destination` is deleted with everything in it and must therefore not be, or contain,
// `source`.
std::expected<void, std::string> copy_dir(const fs::path &source, const fs::path &destination) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(destination, ec);
    if (fs::is_symlink(own)) {
        // A link in the copy's place goes, not what it points to.
        fs::remove(destination, ec);
    } else if (fs::is_directory(own)) {
        fs::remove_all(destination, ec);
    } else if (fs::exists(own)) {
        // A plain file in the copy's place is not deleted; it is reported as an error.
        ec = std::make_error_code(std::errc::not_a_directory);
    } else {
        // A destination that does not exist yet is normal on the first run. The status call may
        // have left "no such file" in `ec`, which must not pass for a failed removal.
        ec.clear();
    }
    if (ec)
        return std::unexpected("the old plugin copy could not be removed (" +
                               display_name(destination) + "): " + system_text(ec));
    return copy_into(source, destination);
}

std::expected<void, std::string> prepare_plugin(const fs::path &plugin, const fs::path &copy,
                                                const fs::path &session_tool) {
    fs::path tool = session_tool;
    // The path ends up in the manifest, and a relative one would be resolved against whatever
    // folder the command is later started from.
    if (!tool.is_absolute()) {
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        if (ec)
            return std::unexpected("the current folder could not be read to make " +
                                   display_name(session_tool) + " absolute: " + system_text(ec));
        tool = here / tool;
    }
    // Both bundled parts are checked before copy_dir deletes anything, so a broken installation
    // leaves the earlier copy as it was.
    if (!is_plain_file(tool))
        return std::unexpected("the quendal-session program is missing (" + display_name(tool) +
                               "); reinstall quendal");
    if (!is_folder(plugin))
        return std::unexpected("the quendal plugin that ships with the app is missing (" +
                               display_name(plugin) + "); reinstall quendal");
    if (auto copied = copy_dir(plugin, copy); !copied)
        return copied;

    const fs::path manifest = copy / ".claude-plugin" / "plugin.json";
    const std::string file = display_name(manifest);
    std::ifstream in(manifest, std::ios::binary);
    if (!in) {
        // Streams do not promise to set errno, so a plausible code stands in when it is 0;
        // otherwise the message could end in "Success".
        const std::error_code ec(errno ? errno : ENOENT, std::generic_category());
        return std::unexpected("the plugin's manifest could not be read (" + file +
                               "): " + system_text(ec));
    }
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception &e) {
        return std::unexpected("the plugin's manifest is not valid JSON (" + file +
                               "): " + e.what());
    }
    nlohmann::json *command = nullptr;
    // Each level is checked to be an object before it is indexed, since operator[] with a key
    // throws on a string or an array, and this is outside the try. `command` points into
    // `document`; its old value may be of any type, as it is replaced whole.
    if (document.is_object() && document.contains("mcpServers") &&
        document["mcpServers"].is_object() && document["mcpServers"].contains("quendal") &&
        document["mcpServers"]["quendal"].is_object() &&
        document["mcpServers"]["quendal"].contains("command"))
        command = &document["mcpServers"]["quendal"]["command"];
    if (!command)
        return std::unexpected("the plugin's manifest has no mcpServers.quendal.command (" + file +
                               "); it cannot start quendal-session");
    *command = lossy(tool.string());
    std::string written;
    try {
        // dump() throws on text that is not valid UTF-8, which is why the path went through
        // lossy() first. The default json type keeps its keys sorted, so the rewritten manifest
        // may list them in another order.
        written = document.dump(2);
    } catch (const nlohmann::json::exception &e) {
        return std::unexpected(std::string("the plugin's manifest could not be written: ") +
                               e.what());
    }
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    out << written;
    out.close();
    // Checked after close() because buffered text may reach the disk only then, and a full disk
    // would show no earlier.
    if (!out) {
        const std::error_code ec(errno ? errno : EIO, std::generic_category());
        return std::unexpected("the plugin's manifest could not be written (" + file +
                               "): " + system_text(ec));
    }
    return {};
}

std::vector<std::string> marketplace_add_args(const fs::path &copy) {
    return {"plugin", "marketplace", "add", lossy(copy.string())};
}

std::vector<std::string> install_args() {
    // The form is plugin@marketplace: the first name is the plugin, the second the marketplace
    // that was added before.
    return {"plugin", "install", "quendal@quendal"};
}

std::vector<std::string> uninstall_args() {
    return {"plugin", "uninstall", "quendal@quendal"};
}

// Blocks until the child has closed both outputs and ended; there is no time limit. `args` leaves
// out the program name, and no shell is involved, so the arguments need no quoting.
ClaudeResult run(const std::vector<std::string> &args) {
    const auto program = search_path("claude");
    if (!program)
        return {ClaudeResult::Kind::NotFound, {}, {}, std::nullopt};
    std::vector<std::string> argv_text{"claude"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers refer to the strings in argv_text, which must not be changed or go away until
    // posix_spawn has returned.
    std::vector<char *> argv;
    for (auto &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe ends out of the child. The copies made by dup2 as
    // descriptors 1 and 2 do not carry the flag and stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {ClaudeResult::Kind::CouldNotStart, std::strerror(errno), {}, std::nullopt};
    if (::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, because close() may overwrite errno.
        const int code = errno;
        ::close(out[0]);
        ::close(out[1]);
        return {ClaudeResult::Kind::CouldNotStart, std::strerror(code), {}, std::nullopt};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as input, a question from the child meets the end of input at once instead of
    // waiting for an answer.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with no signal blocked and SIGPIPE at its default, whatever this program
    // set for itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int started =
        ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (started != 0) {
        ::close(out[0]);
        ::close(err[0]);
        // The file was found a moment ago, but it may have gone since, or be a script whose
        // interpreter is missing. Both are reported as not found.
        if (started == ENOENT)
            return {ClaudeResult::Kind::NotFound, {}, {}, std::nullopt};
        return {ClaudeResult::Kind::CouldNotStart, std::strerror(started), {}, std::nullopt};
    }
    // This process has closed its own write ends by now; otherwise the pipes would never end and
    // this call would not return. Reading comes before waitpid, since a child blocked on a full
    // pipe would never exit.
    const std::string output = read_both(out[0], err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ClaudeResult result{ClaudeResult::Kind::Ran, {}, lossy(output), std::nullopt};
    // A child ended by a signal has no exit code, so exit_code stays empty.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

std::string brief(std::string_view output) {
    // `kept` is a view into `output`, so it is copied on return. Output with nothing left after
    // trimming gets a fixed sentence.
    const std::string_view kept = utf8::first(utf8::trim(output), 300);
    if (kept.empty())
        return "Claude Code failed without saying why";
    return std::string(kept);
}

std::string install_words(const ClaudeResult &result) {
    switch (result.kind) {
    case ClaudeResult::Kind::NotFound:
        return "Claude Code not found on this computer. Install Claude Code, then try again.";
    case ClaudeResult::Kind::CouldNotStart:
        return "Claude Code could not be started: " + result.error;
    case ClaudeResult::Kind::Ran:
        break;
    }
    // An empty exit_code is also unequal to 0, so a child ended by a signal is reported as a
    // refusal with "no exit code".
    if (result.exit_code != 0)
        return refused(result.exit_code, result.output);
    const std::string lower = ascii_lower(result.output);
    // Claude Code may exit with 0 when there was nothing to do, so its words decide. The two parts
    // are searched for separately: "Plugin is already installed" matches.
    if (lower.find("already") != std::string::npos && lower.find("install") != std::string::npos)
        return "Already installed: Claude Code has the quendal plugin.";
    return "Installed: Claude Code can now start the quendal session tool.";
}

std::string remove_words(const ClaudeResult &result) {
    switch (result.kind) {
    case ClaudeResult::Kind::NotFound:
        return "Claude Code not found on this computer.";
    case ClaudeResult::Kind::CouldNotStart:
        return "Claude Code could not be started: " + result.error;
    case ClaudeResult::Kind::Ran:
        break;
    }
    const std::string lower = ascii_lower(result.output);
    // Claude Code exits 1 when the plugin it is to remove is not installed, saying so.
    if (lower.find("not found in installed plugins") != std::string::npos)
        return "The quendal plugin was not installed in Claude Code.";
    if (result.exit_code != 0)
        return refused(result.exit_code, result.output);
    // Reached only with exit code 0. The looser words catch answers such as "Plugin is not
    // installed"; without them such a run would be reported as a removal.
    if ((lower.find("not") != std::string::npos && lower.find("install") != std::string::npos) ||
        lower.find("no such plugin") != std::string::npos)
        return "The quendal plugin was not installed in Claude Code.";
    return "Removed: Claude Code no longer has the quendal plugin.";
}

} // namespace claude
