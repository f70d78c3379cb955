// A group's stored state: its parts' encodings, the tree by node, the staged objects.
#include "mls/group_state.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "crypto/encoding.h"

namespace mls {

namespace group_impl {

std::unexpected<Error> bad_proposal(std::string detail) {
    return fail(Error::Kind::InvalidProposal, std::move(detail));
}

std::string hex(ByteView b) {
    return encoding::hex(b);
}

// Whole seconds since the Unix epoch; a clock set before it gives 0, since casting a negative
// count to unsigned would give a huge time.
std::uint64_t system_now() {
    using namespace std::chrono;
    auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Result<Secret> secret_of(const json &j, const char *name) {
    MLS_TRY_ASSIGN(Bytes b, hex_field(j, name));
    Secret s = crypto::to_secret(b);
    // The Secret is built first and the decoded plain buffer cleared after it, so the key does not
    // stay behind in freed memory once b goes out of scope.
    crypto::wipe(b.data(), b.size());
    return s;
}

// Looks at one proposal type at a time and is true for those whose commit must carry a path, so
// that fresh key material enters the group. An empty list has no type to ask about, so a caller
// has to decide that case itself.
bool path_required(ProposalType t) {
    return t == proposal_type::update || t == proposal_type::remove ||
           t == proposal_type::external_init || t == proposal_type::group_context_extensions;
}

// Moves the eight secrets out of `s`, which must not be read for them afterwards. The
// initialisation goes by position and the fields share one type, so a changed order here or in
// EpochKeys would still compile and swap secrets silently.
EpochKeys keys_of(EpochSecrets &s) {
    return EpochKeys{std::move(s.init_secret),      std::move(s.sender_data_secret),
                     std::move(s.exporter_secret),  std::move(s.external_secret),
                     std::move(s.confirmation_key), std::move(s.membership_key),
                     std::move(s.resumption_psk),   std::move(s.epoch_authenticator)};
}

// The stored form of a past epoch. The fields carry no tags, so read() below has to take them in
// exactly this order, with the member count ahead of the (leaf index, leaf) pairs.
void write(Writer &w, const PastEpoch &p) {
    write(w, p.context);
    w.opaque(p.sender_data_secret);
    w.opaque(p.secret_tree);
    w.u32(static_cast<std::uint32_t>(p.members.size()));
    for (const auto &[i, leaf] : p.members) {
        w.u32(i);
        write(w, leaf);
    }
}

// Mirrors write() above. Members are appended to what `p` already holds, so `p` must start out
// empty; on an error it is left partly filled and has to be dropped.
Result<void> read(Reader &r, PastEpoch &p) {
    MLS_TRY(read(r, p.context));
    MLS_TRY(read(r, p.sender_data_secret));
    MLS_TRY(read(r, p.secret_tree));
    MLS_TRY_ASSIGN(std::uint32_t n, r.u32());
    for (std::uint32_t k = 0; k < n; ++k) {
        MLS_TRY_ASSIGN(std::uint32_t i, r.u32());
        LeafNode leaf;
        MLS_TRY(read(r, leaf));
        p.members.emplace_back(i, std::move(leaf));
    }
    return {};
}

// Puts the two ratchet limits beside the other settings instead of nesting them. The key names are
// the contract with config_of, so a name changed in one place must change in the other.
json config_json(const GroupConfig &c) {
    return json{{"handshake_wire_format", c.handshake_wire_format},
                {"padding", c.padding},
                {"out_of_order_window", c.ratchet.out_of_order_window},
                {"max_forward_distance", c.ratchet.max_forward_distance},
                {"past_epochs", c.past_epochs},
                {"resumption_psks", c.resumption_psks},
                {"ratchet_tree_extension", c.ratchet_tree_extension}};
}

// A missing or wrongly typed field makes the JSON library throw; the handler turns that into a
// damaged-storage error, so no exception leaves this function.
Result<GroupConfig> config_of(const json &j) {
    try {
        GroupConfig c;
        c.handshake_wire_format = j.at("handshake_wire_format").get<WireFormat>();
        c.padding = j.at("padding").get<std::uint32_t>();
        c.ratchet.out_of_order_window = j.at("out_of_order_window").get<std::uint32_t>();
        c.ratchet.max_forward_distance = j.at("max_forward_distance").get<std::uint32_t>();
        c.past_epochs = j.at("past_epochs").get<std::uint32_t>();
        // The one setting that may be absent: a stored configuration without it loads with 0,
        // while the others are fetched with at() and must be there. A setting added later needs
        // the same treatment if existing stores are to keep loading.
        c.resumption_psks = j.value("resumption_psks", std::uint32_t{0});
        c.ratchet_tree_extension = j.at("ratchet_tree_extension").get<bool>();
        return c;
    } catch (const json::exception &) {
        return damaged_storage("group configuration");
    }
}

// Handshake messages may go out in just these two framings; another wire format value is refused
// with its number in the error.
Result<void> check_wire_format(WireFormat w) {
    if (w != wire_format::public_message && w != wire_format::private_message)
        return fail(Error::Kind::InvalidContent, "handshake wire format " + std::to_string(w));
    return {};
}

// The bytes of a stored value of one hex field, {"<name>":"<hex>"}. The tree and secret tree
// are kept this way; their text is read directly when it has exactly that form (the hex digits
// make it valid JSON), so a large tree is not run through the general parser.
Result<Bytes> sole_hex_field(ByteView text, std::string_view name) {
    std::string prefix = "{\"" + std::string(name) + "\":\"";
    std::string_view t(reinterpret_cast<const char *>(text.data()), text.size());
    // The length test keeps the opening and closing text from sharing a quote. For "tree" the
    // prefix has 9 characters, so the shortest match has 11; the 10 characters {"tree":"} pass
    // both text tests, yet the length 10 - 9 - 2 would wrap to a huge number.
    if (t.size() >= prefix.size() + 2 && t.starts_with(prefix) && t.ends_with("\"}")) {
        auto b = encoding::hex_decode(t.substr(prefix.size(), t.size() - prefix.size() - 2));
        // Text of the right form but with bad hex is not reported here; it falls through to the
        // general parser and hex_field, which also handle other layouts such as added spaces.
        if (b)
            return std::move(*b);
    }
    MLS_TRY_ASSIGN(json j, parse_stored(text));
    return hex_field(j, std::string(name).c_str());
}

// A stored tree node: {"hash":"<hex>","node":"<hex of optional<Node>>"}, the hash empty when
// it is not known.
Result<Bytes> node_row(const Tree &tree, NodeIndex at) {
    // A blank node leaves the optional empty and is still encoded and stored, so that a tree saved
    // in full has a row for each index. load_tree counts on this when it takes a gap as damage.
    std::optional<Node> node;
    if (const Node *n = tree.node(at))
        node = *n;
    MLS_TRY_ASSIGN(Bytes encoded, encode(node));
    // Built by hand in one fixed layout without spaces. read_node_row compares the text literally,
    // so a change of key order or spacing here must be made there too.
    std::string text =
        "{\"hash\":\"" + hex(tree.cached_hash(at)) + "\",\"node\":\"" + hex(encoded) + "\"}";
    return Bytes(text.begin(), text.end());
}

Result<Tree::StoredNode> read_node_row(std::uint32_t index, ByteView text) {
    std::string_view t(reinterpret_cast<const char *>(text.data()), text.size());
    constexpr std::string_view head = "{\"hash\":\"", middle = "\",\"node\":\"", tail = "\"}";
    Tree::StoredNode out;
    out.index = index;
    std::string_view hash_hex, node_hex;
    // Hex digits contain no quotes, so in a row written by node_row the first match is the
    // separator between the two values.
    auto m = t.find(middle);
    // The last two tests keep the three fixed pieces from overlapping. They have 9, 10 and 2
    // characters, so a row with both values empty has 21; in a 20-character text the quote ending
    // the middle could also count as the start of the tail, and the substr length would wrap below
    // zero.
    if (t.starts_with(head) && t.ends_with(tail) && m != std::string_view::npos &&
        m >= head.size() && t.size() >= m + middle.size() + tail.size()) {
        hash_hex = t.substr(head.size(), m - head.size());
        node_hex = t.substr(m + middle.size(), t.size() - m - middle.size() - tail.size());
    } else {
        // Unlike sole_hex_field there is no second try with the general parser: a row in another
        // layout counts as damaged even if it is valid JSON.
        return damaged_storage("tree node");
    }
    auto hash = encoding::hex_decode(hash_hex);
    auto node = encoding::hex_decode(node_hex);
    if (!hash || !node)
        return damaged_storage("tree node");
    auto decoded = decode<std::optional<Node>>(*node);
    if (!decoded)
        return damaged_storage("tree node");
    out.hash = std::move(*hash);
    out.node = std::move(*decoded);
    return out;
}

// Writes the rows of the tree's nodes that differ from `base` (every node without one) and
// drops the rows past its end.
Result<void> save_tree(Storage &storage, const Suite &suite, ByteView group_id, const Tree &tree,
                       const Tree *base) {
    MLS_TRY(tree.root_hash(suite)); // every hash known before it is stored
    std::vector<NodeIndex> changed;
    if (base) {
        // `base` has to be the tree the stored rows now hold. Rows of nodes equal in both trees
        // are not written again, so another base would leave old rows among the new ones.
        changed = tree.changed_since(*base);
    } else {
        for (std::uint32_t i = 0; i < tree.width(); ++i)
            changed.push_back(NodeIndex{i});
    }
    for (NodeIndex n : changed) {
        MLS_TRY_ASSIGN(Bytes row, node_row(tree, n));
        MLS_TRY(storage.put_row(StateKind::tree_node, group_id, n.value, row));
    }
    // Without a base the stored width is unknown, so the rows past the end are dropped in any
    // case; with one, only when the tree shrank. Going from width 15 to 7 removes rows 7 to 14,
    // which load_tree would otherwise read as part of the tree.
    if (!base || base->width() > tree.width())
        MLS_TRY(storage.remove_rows(StateKind::tree_node, group_id, tree.width()));
    if (TreeCache *cache = storage.tree_cache()) {
        // Asked for after the rows are written and removed, so that it stands for their final
        // state; a token from before the writes would not match at the next load. When the storage
        // gives no token, nothing is cached.
        MLS_TRY_ASSIGN(auto token, storage.rows_token(StateKind::tree_node, group_id));
        if (token)
            cache->keep(group_id, std::move(*token), tree);
    }
    return {};
}

// The stored tree: from the storage's cache when its rows have not changed since it was
// kept, else from its rows (or the whole-tree value of stores written before trees were kept
// by node).
Result<Tree> load_tree(Storage &storage, ByteView group_id, bool &in_rows) {
    // Tells the caller which form was found: true for rows or a cache hit, false only for the
    // whole-tree value.
    in_rows = true;
    TreeCache *cache = storage.tree_cache();
    std::optional<Bytes> token;
    if (cache) {
        MLS_TRY_ASSIGN(token, storage.rows_token(StateKind::tree_node, group_id));
        if (token)
            if (auto t = cache->find(group_id, *token))
                return std::move(*t);
    }
    MLS_TRY_ASSIGN(auto rows, storage.rows(StateKind::tree_node, group_id));
    if (rows.empty()) {
        MLS_TRY_ASSIGN(auto whole, storage.get(StateKind::group_tree, group_id));
        if (!whole)
            return damaged_storage("group: the tree is missing");
        // After this the group has no rows yet, so its next save must go without a base. A save
        // with one would write just the changed nodes, and the next load would fail on the gaps.
        in_rows = false;
        MLS_TRY_ASSIGN(Bytes tb, sole_hex_field(*whole, "tree"));
        auto nodes = decode<RatchetTree>(tb);
        if (!nodes)
            return damaged_storage("field tree");
        auto tree = Tree::from_nodes(*nodes);
        if (!tree)
            return damaged_storage("tree");
        return std::move(*tree);
    }
    std::vector<Tree::StoredNode> list;
    list.reserve(rows.size());
    for (auto &[i, v] : rows) {
        // Rows must arrive in index order starting at 0. With indices 0, 1, 3 the third row meets
        // a list of size 2 and the load stops, because a skipped node would shift the ones after
        // it to wrong places.
        if (i != list.size())
            return damaged_storage("tree: a node is missing");
        MLS_TRY_ASSIGN(auto n, read_node_row(i, v));
        list.push_back(std::move(n));
    }
    Tree tree;
    // Read in its own statement, since the order in which call arguments are evaluated is not
    // fixed and the list is moved from in the call below.
    auto width = static_cast<std::uint32_t>(list.size());
    if (!tree.restore(width, std::move(list)))
        return damaged_storage("tree");
    // The token was fetched before the rows. If they changed in between, the tree is filed under
    // the older token, and a later lookup with the new one misses instead of finding a tree that
    // does not match.
    if (cache && token)
        cache->keep(group_id, *token, tree);
    return tree;
}

// Finds the secret behind a PSK id: an external one by its id, a resumption one by group and
// epoch. A secret that is not stored gives MissingSecret, distinct from the damaged-storage
// errors. The usage is not looked at here; check_psk_id does that.
Result<Secret> resolve_psk(Storage &storage, const Suite &suite, const GroupContext &context,
                           ByteView current_resumption, const PreSharedKeyId &id) {
    if (id.psktype == PskType::external) {
        MLS_TRY_ASSIGN(auto psk, load_psk(storage, id.psk_id));
        if (!psk)
            return fail(Error::Kind::MissingSecret,
                        "pre-shared key " + encoding::hex(id.psk_id) + " is not stored");
        return std::move(*psk);
    }
    // The current epoch's secret comes from the caller. With the group at epoch 7, an id for epoch
    // 7 is answered here, while epoch 6, or an epoch of another group, is looked up in the
    // storage.
    if (id.psk_group_id == context.group_id && id.psk_epoch == context.epoch)
        return crypto::to_secret(current_resumption);
    MLS_TRY_ASSIGN(auto psk, storage.get(StateKind::resumption_psk,
                                         resumption_psk_key(id.psk_group_id, id.psk_epoch)));
    if (!psk)
        return fail(Error::Kind::MissingSecret, "the resumption pre-shared key is not stored");
    MLS_TRY_ASSIGN(auto j, parse_stored(*psk));
    MLS_TRY_ASSIGN(Bytes value, hex_field(j, "psk"));
    (void)suite;
    return crypto::to_secret(value);
}

// The nonce must be as long as the suite's hash output, for example 32 bytes with SHA-256.
// Resumption ids are accepted with application usage only; for external ids the usage is not
// examined.
Result<void> check_psk_id(const Suite &suite, const PreSharedKeyId &id) {
    if (id.psk_nonce.size() != suite.hash_size())
        return bad_proposal("the PSK nonce has the wrong size");
    if (id.psktype == PskType::resumption && id.usage != ResumptionPskUsage::application)
        return bad_proposal("a reinit or branch PSK outside reinitialisation or branching");
    return {};
}

} // namespace group_impl

// ---- state ----

Result<json> Group::State::state_json() const {
    // JSON object keys are text, so node numbers are written in decimal, node 5 as "5"; from_json
    // turns them back into numbers.
    json nodes = json::object();
    for (const auto &[n, k] : keys.nodes)
        nodes[std::to_string(n)] = hex(k);
    json updates = json::array();
    for (const auto &k : own_update_keys)
        updates.push_back(hex(k));
    json resumption = json::array();
    for (std::uint64_t e : resumption_epochs)
        resumption.push_back(e);
    MLS_TRY_ASSIGN(std::string ctx, hex_of(context));
    // The tree, the secret tree, the cached proposals and the past epochs are not in this object;
    // save_all stores each under its own kind. A field added here needs its counterpart in
    // from_json.
    return json{{"suite", suite.id()},
                {"config", config_json(config)},
                {"context", ctx},
                {"own_leaf", own.value},
                {"signature_key", hex(signature_public)},
                {"leaf_private", hex(keys.leaf_private)},
                {"node_private", nodes},
                {"init_secret", hex(secrets.init_secret)},
                {"sender_data_secret", hex(secrets.sender_data_secret)},
                {"exporter_secret", hex(secrets.exporter_secret)},
                {"external_secret", hex(secrets.external_secret)},
                {"confirmation_key", hex(secrets.confirmation_key)},
                {"membership_key", hex(secrets.membership_key)},
                {"resumption_psk", hex(secrets.resumption_psk)},
                {"epoch_authenticator", hex(secrets.epoch_authenticator)},
                {"interim_transcript_hash", hex(interim)},
                {"confirmation_tag", hex(confirmation_tag)},
                {"own_updates", updates},
                {"resumption_epochs", resumption},
                {"active", active},
                {"pending", pending}};
}

// Rebuilds the state from state_json's fields and the encoded secret tree. The suite is read first
// because a State cannot be constructed without it. The tree, the proposals and the past epochs
// keep their empty defaults, and the caller has to fill them in.
Result<std::unique_ptr<Group::State>> Group::State::from_json(const json &j, ByteView st) {
    try {
        MLS_TRY_ASSIGN(Suite suite, Suite::make(j.at("suite").get<CipherSuite>()));
        auto s = std::make_unique<State>(suite);
        MLS_TRY_ASSIGN(s->config, config_of(j.at("config")));
        MLS_TRY_ASSIGN(s->context, decode_field<GroupContext>(j, "context"));
        s->own = LeafIndex{j.at("own_leaf").get<std::uint32_t>()};
        MLS_TRY_ASSIGN(s->signature_public, hex_field(j, "signature_key"));
        MLS_TRY_ASSIGN(s->keys.leaf_private, secret_of(j, "leaf_private"));
        for (const auto &[n, k] : j.at("node_private").items()) {
            auto b = encoding::hex_decode(k.get<std::string>());
            if (!b)
                return damaged_storage("node key");
            // stoul throws on a key that is not a number, which the handler at the end reports as
            // damaged storage.
            s->keys.nodes[static_cast<std::uint32_t>(std::stoul(n))] = crypto::to_secret(*b);
        }
        MLS_TRY_ASSIGN(s->secrets.init_secret, secret_of(j, "init_secret"));
        MLS_TRY_ASSIGN(s->secrets.sender_data_secret, secret_of(j, "sender_data_secret"));
        MLS_TRY_ASSIGN(s->secrets.exporter_secret, secret_of(j, "exporter_secret"));
        MLS_TRY_ASSIGN(s->secrets.external_secret, secret_of(j, "external_secret"));
        MLS_TRY_ASSIGN(s->secrets.confirmation_key, secret_of(j, "confirmation_key"));
        MLS_TRY_ASSIGN(s->secrets.membership_key, secret_of(j, "membership_key"));
        MLS_TRY_ASSIGN(s->secrets.resumption_psk, secret_of(j, "resumption_psk"));
        MLS_TRY_ASSIGN(s->secrets.epoch_authenticator, secret_of(j, "epoch_authenticator"));
        MLS_TRY_ASSIGN(s->interim, hex_field(j, "interim_transcript_hash"));
        MLS_TRY_ASSIGN(s->confirmation_tag, hex_field(j, "confirmation_tag"));
        for (const auto &k : j.at("own_updates")) {
            auto b = encoding::hex_decode(k.get<std::string>());
            if (!b)
                return damaged_storage("update key");
            s->own_update_keys.push_back(std::move(*b));
        }
        // May be absent, which leaves the list empty; the order in the array is kept, and it runs
        // from oldest to newest.
        if (auto r = j.find("resumption_epochs"); r != j.end())
            for (const auto &e : *r)
                s->resumption_epochs.push_back(e.get<std::uint64_t>());
        s->active = j.at("active").get<bool>();
        s->pending = j.at("pending").get<bool>();
        // Must come after the configuration is read, since the ratchet limits are handed to the
        // decoder.
        MLS_TRY_ASSIGN(s->secret_tree, decode_secret_tree(suite, st, s->config.ratchet));
        return s;
    } catch (const std::exception &) {
        // The handler takes std::exception, not only the JSON library's own type, because stoul
        // throws standard exceptions of its own.
        return damaged_storage("group state");
    }
}

// Requires secret_tree to be set: the optional is dereferenced without a test.
Result<Bytes> Group::State::secret_tree_value() const {
    MLS_TRY_ASSIGN(Bytes st, encode_secret_tree(*secret_tree));
    return json_bytes(json{{"secret_tree", hex(st)}});
}

Result<Bytes> Group::State::proposals_value() const {
    json list = json::array();
    for (const auto &p : proposals) {
        MLS_TRY_ASSIGN(std::string c, hex_of(p.content));
        list.push_back(json{{"ref", hex(p.ref)}, {"content", c}});
    }
    return json_bytes(json{{"proposals", list}});
}

// Each epoch is encoded with the write() for PastEpoch above and kept as one hex string, in the
// order of the list.
Result<Bytes> Group::State::past_value() const {
    json list = json::array();
    for (const auto &p : past) {
        MLS_TRY_ASSIGN(std::string e, hex_of(p));
        list.push_back(e);
    }
    return json_bytes(json{{"epochs", list}});
}

// Pass `base` only if the stored rows hold exactly that tree; without it the whole tree is
// written, which also moves a group from the whole-tree form to rows.
Result<void> Group::State::save_all(Storage &storage, const Tree *base) const {
    const Bytes &id = context.group_id;
    MLS_TRY_ASSIGN(json j, state_json());
    MLS_TRY(storage.put(StateKind::group_state, id, json_bytes(j)));
    MLS_TRY(save_tree(storage, suite, id, tree, base));
    // Done after the rows are in place, so the old value goes only once its replacement exists.
    // With a base the rows are already there and nothing is left to remove.
    if (!base)
        MLS_TRY(storage.remove(StateKind::group_tree, id)); // the whole-tree form of old stores
    MLS_TRY_ASSIGN(Bytes st, secret_tree_value());
    MLS_TRY(storage.put(StateKind::secret_tree, id, st));
    MLS_TRY_ASSIGN(Bytes p, proposals_value());
    MLS_TRY(storage.put(StateKind::proposals, id, p));
    MLS_TRY_ASSIGN(Bytes past_v, past_value());
    return storage.put(StateKind::past_epochs, id, past_v);
}

// ---- staged objects ----

StagedCommit::StagedCommit() : state_(std::make_unique<State>()) {}
StagedCommit::~StagedCommit() = default;
StagedCommit::StagedCommit(StagedCommit &&) noexcept = default;
StagedCommit &StagedCommit::operator=(StagedCommit &&) noexcept = default;
const std::vector<CommittedProposal> &StagedCommit::proposals() const {
    return state_->proposals;
}
const std::vector<LeafIndex> &StagedCommit::added() const {
    return state_->added;
}
const std::vector<LeafIndex> &StagedCommit::removed() const {
    return state_->removed;
}
bool StagedCommit::has_path() const {
    return state_->has_path;
}
// Null when the commit has no path leaf. The pointer refers into the staged state, so it must not
// outlive it.
const LeafNode *StagedCommit::path_leaf() const {
    return state_->path_leaf ? &*state_->path_leaf : nullptr;
}
bool StagedCommit::removes_self() const {
    return state_->removes_self;
}
// Needs `next` to be filled in, as does confirmation_tag(); the constructor leaves it null.
std::uint64_t StagedCommit::new_epoch() const {
    return state_->next->context.epoch;
}
const Bytes &StagedCommit::confirmation_tag() const {
    return state_->next->confirmation_tag;
}

StagedWelcome::StagedWelcome() : state_(std::make_unique<State>()) {}
StagedWelcome::~StagedWelcome() = default;
StagedWelcome::StagedWelcome(StagedWelcome &&) noexcept = default;
StagedWelcome &StagedWelcome::operator=(StagedWelcome &&) noexcept = default;
// This and the other accessors that go through `group` need it to be set, which the constructor
// does not do. The references returned are into that staged group and end with it.
const GroupContext &StagedWelcome::context() const {
    return state_->group->context;
}
LeafIndex StagedWelcome::sender() const {
    return state_->sender;
}
LeafIndex StagedWelcome::own_leaf() const {
    return state_->group->own;
}
const Tree &StagedWelcome::tree() const {
    return state_->group->tree;
}
const Bytes &StagedWelcome::confirmation_tag() const {
    return state_->group->confirmation_tag;
}
const std::vector<PreSharedKeyId> &StagedWelcome::psks() const {
    return state_->psks;
}

// ---- proposal lists ----
} // namespace mls
