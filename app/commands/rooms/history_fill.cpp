/*
 * Fills a room with generated posts and answers the page with their count, in builds that define
 * QUENDAL_TEST_HOOKS. take_history_fill picks out the command and moves its arguments and resolver
 * into a pool task, which reads them into a HistoryFill. The task holds the account lock only
 * around fill_history, then emits "changed" and resolves the call. Every failure on the way
 * rejects the call with a sentence.
 */
#include "app/commands/rooms/history_fill.h"

#ifdef QUENDAL_TEST_HOOKS

#include "app/common/commands.h"
#include "app/common/runtime.h"
#include "core/records/agent.h"
#include "core/records/message.h"
#include "core/rooms/apply.h"
#include "core/rooms/group.h"
#include "core/store/store.h"

#include <nlohmann/json.hpp>

namespace commands {

namespace {

// Works in one pass: it copies the stretch before each mark, adds the number and goes on behind
// the mark. With n = 7, "a{n}b{n}" becomes "a7b7".
std::string history_text(const std::string &pattern, std::uint32_t n) {
    static constexpr std::string_view mark = "{n}";
    const std::string number = std::to_string(n);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = pattern.find(mark, from)) != std::string::npos;
         from = at + mark.size())
        out.append(pattern, from, at - from).append(number);
    // Adds what follows the last mark, or the whole pattern when it has none. After a mark at the
    // very end, from equals the size and nothing is added.
    out.append(pattern, from);
    return out;
}

} // namespace

std::expected<std::uint32_t, std::string> fill_history(state::Inner &inner,
                                                       const HistoryFill &fill) {
    auto client = client_mut(inner);
    if (!client)
        return std::unexpected(client.error());
    store::Store &store = (*client)->store();
    auto &conn = store.conn();
    // Begun before the group is read, so the member check and the posts rest on the same state of
    // the store. Each early return below leaves tx without a commit.
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return std::unexpected("the history could not be begun: " + tx.error().message());
    rooms::Provider provider = store.provider();
    auto group = rooms::group_in(provider, conn, fill.room);
    if (!group)
        return std::unexpected("the room's group could not be read: " + group.error().message());
    auto views = rooms::views_of(*group);
    // Checked once, ahead of the loop, so an author from outside the room is refused even when
    // count is 0.
    if (!views.member(fill.author))
        return std::unexpected(fill.author + " is not a member of room " + fill.room);
    const bool agent = rooms::is_agent_identity(fill.author);
    const store::IncomingCheck nothing = [](const std::vector<std::string> &) { return false; };
    for (std::uint32_t n = 0; n < fill.count; ++n) {
        message::Post post;
        // The zero test must stay first, since n % 0 is undefined. With mention_every = 3, posts
        // 0, 3, 6 and so on carry the mention.
        const bool mentions = fill.mention_every != 0 && n % fill.mention_every == 0;
        post.text = history_text(mentions ? fill.mention_text : fill.text, n);
        if (mentions)
            post.mentions.push_back(message::Mention::of_person(fill.mention));
        // A new id for each post keeps posts apart even when their texts are equal.
        auto applied = rooms::apply_envelope_marked(
            conn, fill.room, {message::new_id(), std::move(post)}, fill.author, agent, views.person,
            views.agent, views.member, fill.first_at + n, false, nothing);
        if (!applied)
            return std::unexpected("post " + std::to_string(n) +
                                   " was not written: " + applied.error().message());
        // The apply can succeed with another outcome than a post. The count given back would then
        // be too high, so the whole fill is given up.
        if (!std::holds_alternative<rooms::Incoming::Posted>(*applied))
            return std::unexpected("post " + std::to_string(n) + " was not taken as a post");
    }
    if (auto done = tx->commit(); !done)
        return std::unexpected("the history could not be written: " + done.error().message());
    return fill.count;
}

bool take_history_fill(desktop::Invoke &call, const std::shared_ptr<state::AppState> &app,
                       runtime::Pool &pool) {
    // Tested before anything is moved out of call, so another command's call stays whole for the
    // caller.
    if (call.command != "fill_room_history")
        return false;
    // The task holds only a weak pointer, so waiting in the pool does not keep the app alive; it
    // takes a share once it runs.
    pool.spawn([weak = std::weak_ptr<state::AppState>(app), args = std::move(call.args),
                resolver = std::move(call.resolver)]() mutable {
        const auto refuse = [&](const std::string &why) {
            resolver.reject(nlohmann::json(why).dump());
        };
        auto app = weak.lock();
        if (!app)
            return refuse("the app is shutting down");
        HistoryFill fill;
        // at() throws on a missing key, while value() falls back to its default but still throws
        // on a wrong type. Both end in the catch below, before the lock is taken.
        try {
            fill.room = args.at("room").get<std::string>();
            fill.author = args.at("author").get<std::string>();
            fill.count = args.at("count").get<std::uint32_t>();
            fill.text = args.at("text").get<std::string>();
            fill.mention_every = args.value("mentionEvery", 0u);
            fill.mention = args.value("mention", std::string());
            // Has to follow the reading of text, which is its default.
            fill.mention_text = args.value("mentionText", fill.text);
            fill.first_at = args.value("firstAt", std::int64_t{0});
        } catch (const nlohmann::json::exception &e) {
            return refuse(std::string("invalid args for command `fill_room_history`: ") + e.what());
        }
        // An explicit 0 counts as not given. With now = 10000 and count = 100, the posts run from
        // 9900 to 9999, so the last one lies just before now.
        if (fill.first_at == 0) {
            auto now = now_ms();
            if (!now)
                return refuse(now.error());
            fill.first_at = *now - fill.count;
        }
        // Declared outside the block so that the result outlives the lock, which is released
        // before the event and the answer.
        std::expected<std::uint32_t, std::string> written;
        {
            auto lock = lock_account(*app->account);
            written = fill_history(app->account->inner, fill);
        }
        if (!written)
            return refuse(written.error());
        desktop::emit("changed", "null");
        resolver.resolve(std::to_string(*written));
    });
    // Means only that the call was taken; its answer comes later through the resolver.
    return true;
}

} // namespace commands

#endif
