#include "mls/group.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "crypto/encoding.h"

namespace mls {

namespace {

using nlohmann::json;

std::unexpected<Error> bad_proposal(std::string detail) {
    return fail(Error::Kind::InvalidProposal, std::move(detail));
}
std::unexpected<Error> bad_commit(std::string detail) {
    return fail(Error::Kind::InvalidCommit, std::move(detail));
}
std::unexpected<Error> damaged(std::string what) {
    return fail(Error::Kind::Storage, "stored " + what + " is damaged");
}

std::string hex(ByteView b) {
    return encoding::hex(b);
}

std::uint64_t system_now() {
    using namespace std::chrono;
    auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Result<Secret> secret_of(const json &j, const char *name) {
    MLS_TRY_ASSIGN(Bytes b, hex_field(j, name));
    Secret s = crypto::to_secret(b);
    crypto::wipe(b.data(), b.size());
    return s;
}

template <class T> Result<T> decode_field(const json &j, const char *name) {
    MLS_TRY_ASSIGN(Bytes b, hex_field(j, name));
    auto v = decode<T>(b);
    if (!v)
        return damaged(std::string("field ") + name);
    return std::move(*v);
}

template <class T> Result<std::string> hex_of(const T &v) {
    MLS_TRY_ASSIGN(Bytes b, encode(v));
    return hex(b);
}

bool path_required(ProposalType t) {
    return t == proposal_type::update || t == proposal_type::remove ||
           t == proposal_type::external_init || t == proposal_type::group_context_extensions;
}

struct EpochKeys {
    Secret init_secret;
    Secret sender_data_secret;
    Secret exporter_secret;
    Secret external_secret;
    Secret confirmation_key;
    Secret membership_key;
    Secret resumption_psk;
    Secret epoch_authenticator;
};

EpochKeys keys_of(EpochSecrets &s) {
    return EpochKeys{std::move(s.init_secret),      std::move(s.sender_data_secret),
                     std::move(s.exporter_secret),  std::move(s.external_secret),
                     std::move(s.confirmation_key), std::move(s.membership_key),
                     std::move(s.resumption_psk),   std::move(s.epoch_authenticator)};
}

// The message keys of an earlier epoch, with what is needed to check a late message.
struct PastEpoch {
    GroupContext context;
    Secret sender_data_secret;
    Bytes secret_tree; // encoded
    std::vector<std::pair<std::uint32_t, LeafNode>> members;
};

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

struct CachedProposal {
    Bytes ref;
    AuthenticatedContent content;
};

json config_json(const GroupConfig &c) {
    return json{{"handshake_wire_format", c.handshake_wire_format},
                {"padding", c.padding},
                {"out_of_order_window", c.ratchet.out_of_order_window},
                {"max_forward_distance", c.ratchet.max_forward_distance},
                {"past_epochs", c.past_epochs},
                {"resumption_psks", c.resumption_psks},
                {"ratchet_tree_extension", c.ratchet_tree_extension}};
}

Result<GroupConfig> config_of(const json &j) {
    try {
        GroupConfig c;
        c.handshake_wire_format = j.at("handshake_wire_format").get<WireFormat>();
        c.padding = j.at("padding").get<std::uint32_t>();
        c.ratchet.out_of_order_window = j.at("out_of_order_window").get<std::uint32_t>();
        c.ratchet.max_forward_distance = j.at("max_forward_distance").get<std::uint32_t>();
        c.past_epochs = j.at("past_epochs").get<std::uint32_t>();
        c.resumption_psks = j.value("resumption_psks", std::uint32_t{0});
        c.ratchet_tree_extension = j.at("ratchet_tree_extension").get<bool>();
        return c;
    } catch (const json::exception &) {
        return damaged("group configuration");
    }
}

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
    if (t.size() >= prefix.size() + 2 && t.starts_with(prefix) && t.ends_with("\"}")) {
        auto b = encoding::hex_decode(t.substr(prefix.size(), t.size() - prefix.size() - 2));
        if (b)
            return std::move(*b);
    }
    MLS_TRY_ASSIGN(json j, parse_stored(text));
    return hex_field(j, std::string(name).c_str());
}

// A stored tree node: {"hash":"<hex>","node":"<hex of optional<Node>>"}, the hash empty when
// it is not known.
Result<Bytes> node_row(const Tree &tree, NodeIndex at) {
    std::optional<Node> node;
    if (const Node *n = tree.node(at))
        node = *n;
    MLS_TRY_ASSIGN(Bytes encoded, encode(node));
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
    auto m = t.find(middle);
    if (t.starts_with(head) && t.ends_with(tail) && m != std::string_view::npos &&
        m >= head.size() && t.size() >= m + middle.size() + tail.size()) {
        hash_hex = t.substr(head.size(), m - head.size());
        node_hex = t.substr(m + middle.size(), t.size() - m - middle.size() - tail.size());
    } else {
        return damaged("tree node");
    }
    auto hash = encoding::hex_decode(hash_hex);
    auto node = encoding::hex_decode(node_hex);
    if (!hash || !node)
        return damaged("tree node");
    auto decoded = decode<std::optional<Node>>(*node);
    if (!decoded)
        return damaged("tree node");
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
        changed = tree.changed_since(*base);
    } else {
        for (std::uint32_t i = 0; i < tree.width(); ++i)
            changed.push_back(NodeIndex{i});
    }
    for (NodeIndex n : changed) {
        MLS_TRY_ASSIGN(Bytes row, node_row(tree, n));
        MLS_TRY(storage.put_row(StateKind::tree_node, group_id, n.value, row));
    }
    if (!base || base->width() > tree.width())
        MLS_TRY(storage.remove_rows(StateKind::tree_node, group_id, tree.width()));
    if (TreeCache *cache = storage.tree_cache()) {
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
            return damaged("group: the tree is missing");
        in_rows = false;
        MLS_TRY_ASSIGN(Bytes tb, sole_hex_field(*whole, "tree"));
        auto nodes = decode<RatchetTree>(tb);
        if (!nodes)
            return damaged("field tree");
        auto tree = Tree::from_nodes(*nodes);
        if (!tree)
            return damaged("tree");
        return std::move(*tree);
    }
    std::vector<Tree::StoredNode> list;
    list.reserve(rows.size());
    for (auto &[i, v] : rows) {
        if (i != list.size())
            return damaged("tree: a node is missing");
        MLS_TRY_ASSIGN(auto n, read_node_row(i, v));
        list.push_back(std::move(n));
    }
    Tree tree;
    auto width = static_cast<std::uint32_t>(list.size());
    if (!tree.restore(width, std::move(list)))
        return damaged("tree");
    if (cache && token)
        cache->keep(group_id, *token, tree);
    return tree;
}

} // namespace

// ---- state ----

struct Group::State {
    explicit State(const Suite &s) : suite(s) {}
    Suite suite;
    GroupConfig config;
    GroupContext context;
    Tree tree;
    TreePrivate keys;
    LeafIndex own;
    Bytes signature_public;
    EpochKeys secrets;
    Bytes interim;
    Bytes confirmation_tag;
    std::optional<SecretTree> secret_tree;
    bool active = true;
    bool pending = false;
    std::vector<Bytes> own_update_keys; // public keys of own Update proposals of the epoch
    std::vector<CachedProposal> proposals;
    std::vector<PastEpoch> past;
    // The epochs whose resumption secrets are kept in the storage, oldest first.
    std::vector<std::uint64_t> resumption_epochs;
    // Whether the storage keeps the tree by node (stores written earlier hold it whole).
    bool tree_in_rows = true;
    // The pending commit as this object built it, so that merging it reads nothing back.
    std::shared_ptr<struct PendingCommit> pending_memo;

    Result<json> state_json() const;
    // From the parsed state and the encoded secret tree; the tree is set apart.
    static Result<std::unique_ptr<State>> from_json(const json &state, ByteView secret_tree);
    Result<Bytes> secret_tree_value() const;
    Result<Bytes> proposals_value() const;
    Result<Bytes> past_value() const;
    // Every part; the tree's rows only where they differ from `base` when it is given.
    Result<void> save_all(Storage &storage, const Tree *base = nullptr) const;
};

Result<json> Group::State::state_json() const {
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
                return damaged("node key");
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
                return damaged("update key");
            s->own_update_keys.push_back(std::move(*b));
        }
        if (auto r = j.find("resumption_epochs"); r != j.end())
            for (const auto &e : *r)
                s->resumption_epochs.push_back(e.get<std::uint64_t>());
        s->active = j.at("active").get<bool>();
        s->pending = j.at("pending").get<bool>();
        MLS_TRY_ASSIGN(s->secret_tree, decode_secret_tree(suite, st, s->config.ratchet));
        return s;
    } catch (const std::exception &) {
        return damaged("group state");
    }
}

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

Result<Bytes> Group::State::past_value() const {
    json list = json::array();
    for (const auto &p : past) {
        MLS_TRY_ASSIGN(std::string e, hex_of(p));
        list.push_back(e);
    }
    return json_bytes(json{{"epochs", list}});
}

Result<void> Group::State::save_all(Storage &storage, const Tree *base) const {
    const Bytes &id = context.group_id;
    MLS_TRY_ASSIGN(json j, state_json());
    MLS_TRY(storage.put(StateKind::group_state, id, json_bytes(j)));
    MLS_TRY(save_tree(storage, suite, id, tree, base));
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

struct StagedCommit::State {
    std::uint64_t from_epoch = 0;
    std::vector<CommittedProposal> proposals;
    std::vector<LeafIndex> added;
    std::vector<LeafIndex> removed;
    bool has_path = false;
    std::optional<LeafNode> path_leaf;
    bool removes_self = false;
    std::unique_ptr<Group::State> next;
};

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
const LeafNode *StagedCommit::path_leaf() const {
    return state_->path_leaf ? &*state_->path_leaf : nullptr;
}
bool StagedCommit::removes_self() const {
    return state_->removes_self;
}
std::uint64_t StagedCommit::new_epoch() const {
    return state_->next->context.epoch;
}
const Bytes &StagedCommit::confirmation_tag() const {
    return state_->next->confirmation_tag;
}

struct StagedWelcome::State {
    std::unique_ptr<Group::State> group;
    LeafIndex sender;
    std::vector<PreSharedKeyId> psks;
    Bytes key_package_ref;
    bool last_resort = false;
};

StagedWelcome::StagedWelcome() : state_(std::make_unique<State>()) {}
StagedWelcome::~StagedWelcome() = default;
StagedWelcome::StagedWelcome(StagedWelcome &&) noexcept = default;
StagedWelcome &StagedWelcome::operator=(StagedWelcome &&) noexcept = default;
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

namespace {

// A proposal list applied to a copy of the tree and context.
struct Applied {
    GroupContext context;
    Tree tree;
    std::vector<LeafIndex> added;
    std::vector<LeafIndex> removed;
    std::vector<PskInput> psks;
    bool path_required = false;
    bool self_removed = false;
    std::optional<ReInit> reinit;
    std::optional<Bytes> external_init;
    std::optional<Secret> own_leaf_private; // when an own Update is committed
};

Result<Secret> resolve_psk(Storage &storage, const Suite &suite, const GroupContext &context,
                           ByteView current_resumption, const PreSharedKeyId &id) {
    if (id.psktype == PskType::external) {
        MLS_TRY_ASSIGN(auto psk, load_psk(storage, id.psk_id));
        if (!psk)
            return fail(Error::Kind::MissingSecret,
                        "pre-shared key " + encoding::hex(id.psk_id) + " is not stored");
        return std::move(*psk);
    }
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

Result<void> check_psk_id(const Suite &suite, const PreSharedKeyId &id) {
    if (id.psk_nonce.size() != suite.hash_size())
        return bad_proposal("the PSK nonce has the wrong size");
    if (id.psktype == PskType::resumption && id.usage != ResumptionPskUsage::application)
        return bad_proposal("a reinit or branch PSK outside reinitialisation or branching");
    return {};
}

} // namespace

// The checks of section 12.2 and the application of section 12.3. `committer` is the
// sender's leaf (for an external commit, nothing).
static Result<Applied> apply_proposals(Storage &storage, const Group::State &g,
                                       const std::vector<CommittedProposal> &list,
                                       std::optional<LeafIndex> committer, std::uint64_t now) {
    const Suite &suite = g.suite;
    Applied out;
    out.context = g.context;
    out.tree = g.tree;
    bool external = !committer.has_value();

    std::vector<const CommittedProposal *> updates, removes, adds, psks, gces, reinits, inits;
    for (const auto &p : list) {
        switch (p.proposal.proposal_type()) {
        case proposal_type::add:
            adds.push_back(&p);
            break;
        case proposal_type::update:
            updates.push_back(&p);
            break;
        case proposal_type::remove:
            removes.push_back(&p);
            break;
        case proposal_type::psk:
            psks.push_back(&p);
            break;
        case proposal_type::reinit:
            reinits.push_back(&p);
            break;
        case proposal_type::external_init:
            inits.push_back(&p);
            break;
        case proposal_type::group_context_extensions:
            gces.push_back(&p);
            break;
        default:
            return bad_proposal("unknown proposal type");
        }
        if (path_required(p.proposal.proposal_type()))
            out.path_required = true;
        if (p.sender.sender_type == SenderType::external) {
            auto t = p.proposal.proposal_type();
            if (t == proposal_type::update || t == proposal_type::external_init)
                return bad_proposal("an external sender may not send this proposal type");
        }
        if (p.sender.sender_type == SenderType::new_member_proposal &&
            p.proposal.proposal_type() != proposal_type::add)
            return bad_proposal("a new member may only propose to add itself");
    }
    if (list.empty())
        out.path_required = true;
    if (external) {
        if (inits.size() != 1 || removes.size() > 1 || !adds.empty() || !updates.empty() ||
            !gces.empty() || !reinits.empty())
            return bad_proposal("an external commit holds other proposals than it may");
        out.external_init = std::get<ExternalInit>(inits[0]->proposal.value).kem_output;
    } else if (!inits.empty()) {
        return bad_proposal("ExternalInit in a member's commit");
    }
    if (!reinits.empty() && list.size() != 1)
        return bad_proposal("ReInit together with other proposals");
    if (gces.size() > 1)
        return bad_proposal("more than one GroupContextExtensions proposal");

    // Updates and removes: one per leaf, never the committer's.
    std::set<std::uint32_t> touched;
    TreeFacts facts(g.tree);
    for (const auto *p : updates) {
        if (p->sender.sender_type != SenderType::member)
            return bad_proposal("an Update from a non-member");
        LeafIndex leaf{p->sender.index};
        if (committer && leaf == *committer)
            return bad_proposal("the committer's own Update");
        const LeafNode *old = g.tree.leaf(leaf);
        if (!old)
            return bad_proposal("an Update for a blank leaf");
        if (!touched.insert(leaf.value).second)
            return bad_proposal("two Updates or Removes for one leaf");
        const LeafNode &fresh = std::get<Update>(p->proposal.value).leaf_node;
        MLS_TRY(validate_leaf_node(suite, fresh, LeafNodeSource::update, g.context, facts, leaf,
                                   std::nullopt));
        if (fresh.encryption_key == old->encryption_key)
            return bad_proposal("an Update keeps the old encryption key");
    }
    for (const auto *p : removes) {
        LeafIndex leaf{std::get<Remove>(p->proposal.value).removed};
        if (!g.tree.leaf(leaf))
            return bad_proposal("a Remove of a blank leaf");
        if (committer && leaf == *committer)
            return bad_proposal("the committer removes itself");
        if (!touched.insert(leaf.value).second)
            return bad_proposal("two Updates or Removes for one leaf");
    }
    std::set<std::pair<std::uint8_t, Bytes>> psk_ids;
    for (const auto *p : psks) {
        const auto &id = std::get<PreSharedKey>(p->proposal.value).psk;
        MLS_TRY(check_psk_id(suite, id));
        Bytes key = id.psktype == PskType::external
                        ? id.psk_id
                        : resumption_psk_key(id.psk_group_id, id.psk_epoch);
        if (!psk_ids.emplace(static_cast<std::uint8_t>(id.psktype), key).second)
            return bad_proposal("the same PSK twice");
    }
    for (const auto *p : reinits)
        if (std::get<ReInit>(p->proposal.value).version < g.context.version)
            return bad_proposal("ReInit to an older protocol version");

    // Apply in the order of section 12.3.
    if (!gces.empty())
        out.context.extensions =
            std::get<GroupContextExtensions>(gces[0]->proposal.value).extensions;
    for (const auto *p : updates) {
        LeafIndex leaf{p->sender.index};
        const LeafNode &fresh = std::get<Update>(p->proposal.value).leaf_node;
        out.tree.update_leaf(leaf, fresh);
        if (leaf == g.own) {
            MLS_TRY_ASSIGN(auto kp, load_encryption_key_pair(storage, fresh.encryption_key));
            if (!kp)
                return fail(Error::Kind::MissingSecret, "the key of our own Update is not stored");
            out.own_leaf_private = std::move(kp->private_key);
        }
    }
    for (const auto *p : removes) {
        LeafIndex leaf{std::get<Remove>(p->proposal.value).removed};
        out.removed.push_back(leaf);
        if (leaf == g.own)
            out.self_removed = true;
        out.tree.remove_leaf(leaf);
    }
    TreeFacts after(out.tree);
    for (const auto *p : adds) {
        const KeyPackage &kp = std::get<Add>(p->proposal.value).key_package;
        MLS_TRY(validate_key_package(suite, kp, now));
        LeafIndex at{0};
        while (out.tree.leaf(at))
            ++at.value;
        MLS_TRY(validate_leaf_node(suite, kp.leaf_node, LeafNodeSource::key_package, out.context,
                                   after, at, now));
        if (after.encryption_key_at(kp.init_key))
            return bad_proposal("an added init key is already in the group");
        out.added.push_back(out.tree.add_leaf(kp.leaf_node));
    }
    if (!gces.empty()) {
        // Every member after the commit must support the new extensions.
        MLS_TRY_ASSIGN(auto required, required_capabilities(out.context.extensions));
        for (LeafIndex m : out.tree.members()) {
            const Capabilities &caps = out.tree.leaf(m)->capabilities;
            for (const auto &e : out.context.extensions)
                if (!supports_extension(caps, e.extension_type))
                    return bad_proposal("a member does not support a group extension");
            if (required) {
                for (auto t : required->extension_types)
                    if (!supports_extension(caps, t))
                        return bad_proposal("a member lacks a required extension");
                for (auto t : required->proposal_types)
                    if (!supports_proposal(caps, t))
                        return bad_proposal("a member lacks a required proposal type");
                for (auto t : required->credential_types)
                    if (!supports_credential(caps, t))
                        return bad_proposal("a member lacks a required credential type");
            }
        }
    }
    for (const auto *p : psks) {
        const auto &id = std::get<PreSharedKey>(p->proposal.value).psk;
        MLS_TRY_ASSIGN(Secret value,
                       resolve_psk(storage, suite, g.context, g.secrets.resumption_psk, id));
        out.psks.push_back(PskInput{id, std::move(value)});
    }
    if (!reinits.empty())
        out.reinit = std::get<ReInit>(reinits[0]->proposal.value);
    return out;
}

// The new epoch from an applied list: key schedule, transcript hashes and private keys.
static Result<std::unique_ptr<Group::State>> next_epoch(const Group::State &g, Applied &applied,
                                                        const AuthenticatedContent &commit,
                                                        ByteView commit_secret, TreePrivate keys,
                                                        ByteView init_secret) {
    const Suite &suite = g.suite;
    auto next = std::make_unique<Group::State>(suite);
    next->config = g.config;
    next->own = g.own;
    next->signature_public = g.signature_public;
    next->context = applied.context;
    next->context.epoch = g.context.epoch + 1;
    MLS_TRY_ASSIGN(next->context.tree_hash, applied.tree.root_hash(suite));
    MLS_TRY_ASSIGN(next->context.confirmed_transcript_hash,
                   confirmed_transcript_hash(suite, g.interim, commit));
    MLS_TRY_ASSIGN(Secret psk_secret, derive_psk_secret(suite, applied.psks));
    MLS_TRY_ASSIGN(EpochSecrets s, derive_epoch_secrets(suite, init_secret, commit_secret,
                                                        psk_secret, next->context));
    MLS_TRY_ASSIGN(next->secret_tree, SecretTree::make(suite, s.encryption_secret,
                                                       applied.tree.n_leaves(), g.config.ratchet));
    next->secrets = keys_of(s);
    if (applied.own_leaf_private)
        keys.leaf_private = std::move(*applied.own_leaf_private);
    next->tree = std::move(applied.tree);
    prune_private(keys, next->tree);
    next->keys = std::move(keys);
    next->active = !applied.self_removed && !applied.reinit;
    return next;
}

// ---- Group ----

Group::Group() = default;
Group::~Group() = default;
Group::Group(Group &&) noexcept = default;
Group &Group::operator=(Group &&) noexcept = default;

const Bytes &Group::group_id() const {
    return state_->context.group_id;
}
std::uint64_t Group::epoch() const {
    return state_->context.epoch;
}
const GroupContext &Group::context() const {
    return state_->context;
}
const GroupConfig &Group::config() const {
    return state_->config;
}
const Tree &Group::tree() const {
    return state_->tree;
}
LeafIndex Group::own_leaf() const {
    return state_->own;
}
bool Group::active() const {
    return state_->active;
}
bool Group::has_pending_commit() const {
    return state_->pending;
}
const Bytes &Group::confirmation_tag() const {
    return state_->confirmation_tag;
}
const Secret &Group::epoch_authenticator() const {
    return state_->secrets.epoch_authenticator;
}

std::vector<Member> Group::members() const {
    std::vector<Member> out;
    for (LeafIndex m : state_->tree.members()) {
        const LeafNode *l = state_->tree.leaf(m);
        out.push_back(Member{m, l->credential, l->signature_key, l->encryption_key});
    }
    return out;
}

Result<Secret> Group::export_secret(std::string_view label, ByteView context,
                                    std::size_t length) const {
    return mls_exporter(state_->suite, state_->secrets.exporter_secret, label, context, length);
}

static Result<SignatureKeyPair> signer_of(Storage &storage, const Group::State &g) {
    MLS_TRY_ASSIGN(auto pair, load_signature_key_pair(storage, g.signature_public));
    if (!pair)
        return fail(Error::Kind::MissingSecret, "the signature key pair is not stored");
    return std::move(*pair);
}

static Result<GroupInfo> make_group_info(Storage &storage, const Group::State &g, bool with_tree) {
    GroupInfo info;
    info.group_context = g.context;
    if (with_tree) {
        MLS_TRY_ASSIGN(Extension e, make_ratchet_tree_extension(g.tree));
        info.extensions.push_back(std::move(e));
    }
    info.confirmation_tag = g.confirmation_tag;
    info.signer = g.own.value;
    MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, g));
    MLS_TRY(sign_group_info(g.suite, info, signer.private_key));
    return info;
}

Result<GroupInfo> Group::group_info(Storage &storage, bool with_ratchet_tree) const {
    if (!state_->active)
        return fail(Error::Kind::Inactive);
    return make_group_info(storage, *state_, with_ratchet_tree);
}

Result<Group> Group::create(Storage &storage, const Suite &suite, Bytes group_id,
                            const Credential &credential, ByteView signature_public,
                            const LeafOptions &leaf_options, const GroupConfig &config,
                            std::vector<Extension> context_extensions) {
    MLS_TRY(check_wire_format(config.handshake_wire_format));
    MLS_TRY_ASSIGN(auto existing, storage.get(StateKind::group_state, group_id));
    if (existing)
        return fail(Error::Kind::Storage, "a group with this id is stored already");
    auto g = std::make_unique<State>(suite);
    g->config = config;
    g->signature_public = Bytes(signature_public.begin(), signature_public.end());
    MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, *g));

    HpkeKeyPair leaf_keys = suite.generate_key_pair();
    LeafNode leaf;
    leaf.encryption_key = leaf_keys.public_key;
    leaf.signature_key = g->signature_public;
    leaf.credential = credential;
    leaf.capabilities = leaf_options.capabilities;
    leaf.leaf_node_source = LeafNodeSource::key_package;
    leaf.lifetime = leaf_options.lifetime;
    leaf.extensions = leaf_options.extensions;
    MLS_TRY(sign_leaf_node(suite, leaf, signer.private_key, {}, LeafIndex{}));

    g->context = GroupContext{mls10, suite.id(), std::move(group_id),          0,
                              {},    {},         std::move(context_extensions)};
    g->tree = Tree::with_leaf(leaf);
    Tree empty;
    TreeFacts facts(empty);
    MLS_TRY(validate_leaf_node(suite, leaf, LeafNodeSource::key_package, g->context, facts,
                               LeafIndex{}, std::nullopt));
    g->keys.leaf_private = std::move(leaf_keys.private_key);
    MLS_TRY_ASSIGN(g->context.tree_hash, g->tree.root_hash(suite));

    // Section 11: a random epoch secret for epoch 0, with the empty transcript hash.
    Secret init = crypto::random_secret(suite.hash_size());
    MLS_TRY_ASSIGN(EpochSecrets s, derive_epoch_secrets(suite, init, {}, {}, g->context));
    MLS_TRY_ASSIGN(g->secret_tree, SecretTree::make(suite, s.encryption_secret, 1, config.ratchet));
    g->secrets = keys_of(s);
    g->confirmation_tag = mls::confirmation_tag(suite, g->secrets.confirmation_key, {});
    MLS_TRY_ASSIGN(g->interim, interim_transcript_hash(suite, {}, g->confirmation_tag));
    MLS_TRY(g->save_all(storage));
    Group out;
    out.state_ = std::move(g);
    return out;
}

Result<std::optional<Group>> Group::load(Storage &storage, ByteView group_id) {
    MLS_TRY_ASSIGN(auto state, storage.get(StateKind::group_state, group_id));
    if (!state)
        return std::optional<Group>{};
    MLS_TRY_ASSIGN(auto st, storage.get(StateKind::secret_tree, group_id));
    MLS_TRY_ASSIGN(auto props, storage.get(StateKind::proposals, group_id));
    MLS_TRY_ASSIGN(auto past, storage.get(StateKind::past_epochs, group_id));
    if (!st || !props || !past)
        return damaged("group: a part is missing");
    MLS_TRY_ASSIGN(json sj, parse_stored(*state));
    MLS_TRY_ASSIGN(Bytes stb, sole_hex_field(*st, "secret_tree"));
    MLS_TRY_ASSIGN(auto g, State::from_json(sj, stb));
    MLS_TRY_ASSIGN(g->tree, load_tree(storage, group_id, g->tree_in_rows));
    MLS_TRY_ASSIGN(json pj, parse_stored(*props));
    MLS_TRY_ASSIGN(json past_j, parse_stored(*past));
    try {
        for (const auto &p : pj.at("proposals")) {
            CachedProposal c;
            MLS_TRY_ASSIGN(c.ref, hex_field(p, "ref"));
            MLS_TRY_ASSIGN(c.content, decode_field<AuthenticatedContent>(p, "content"));
            g->proposals.push_back(std::move(c));
        }
        for (const auto &e : past_j.at("epochs")) {
            auto b = encoding::hex_decode(e.get<std::string>());
            if (!b)
                return damaged("past epoch");
            auto p = decode<PastEpoch>(*b);
            if (!p)
                return damaged("past epoch");
            g->past.push_back(std::move(*p));
        }
    } catch (const std::exception &) {
        return damaged("group state");
    }
    Group out;
    out.state_ = std::move(g);
    return std::optional<Group>(std::move(out));
}

Result<void> Group::erase(Storage &storage, ByteView group_id) {
    MLS_TRY_ASSIGN(auto state, storage.get(StateKind::group_state, group_id));
    if (state) {
        auto j = parse_stored(*state);
        if (j && j->contains("resumption_epochs") && (*j)["resumption_epochs"].is_array())
            for (const auto &e : (*j)["resumption_epochs"])
                if (e.is_number_unsigned())
                    MLS_TRY(storage.remove(StateKind::resumption_psk,
                                           resumption_psk_key(group_id, e.get<std::uint64_t>())));
    }
    MLS_TRY(storage.remove_rows(StateKind::tree_node, group_id, 0));
    for (StateKind k : {StateKind::group_state, StateKind::group_tree, StateKind::secret_tree,
                        StateKind::proposals, StateKind::pending_commit, StateKind::past_epochs})
        MLS_TRY(storage.remove(k, group_id));
    return {};
}

// ---- sending ----

static Result<MLSMessage> frame(Storage &storage, Group::State &g, FramedContent content,
                                WireFormat wire, SecretTree &tree,
                                std::optional<Bytes> confirmation = {},
                                AuthenticatedContent *signed_out = nullptr) {
    MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, g));
    MLS_TRY_ASSIGN(AuthenticatedContent auth,
                   sign_content(g.suite, wire, std::move(content), signer.private_key, g.context));
    if (confirmation)
        auth.auth.confirmation_tag = *confirmation;
    if (signed_out)
        *signed_out = auth;
    MLSMessage msg;
    if (wire == wire_format::public_message) {
        MLS_TRY_ASSIGN(PublicMessage pm,
                       protect_public(g.suite, auth, g.secrets.membership_key, g.context));
        msg.message = std::move(pm);
    } else {
        MLS_TRY_ASSIGN(
            PrivateMessage pm,
            protect_private(g.suite, auth, tree, g.secrets.sender_data_secret, g.config.padding));
        msg.message = std::move(pm);
    }
    return msg;
}

Result<MLSMessage> Group::protect(Storage &storage, ByteView data, ByteView aad) {
    State &g = *state_;
    if (!g.active)
        return fail(Error::Kind::Inactive);
    FramedContent content{g.context.group_id, g.context.epoch,
                          Sender{SenderType::member, g.own.value}, Bytes(aad.begin(), aad.end()),
                          Bytes(data.begin(), data.end())};
    SecretTree tree = *g.secret_tree;
    MLS_TRY_ASSIGN(MLSMessage msg,
                   frame(storage, g, std::move(content), wire_format::private_message, tree));
    MLS_TRY_ASSIGN(Bytes saved, [&]() -> Result<Bytes> {
        MLS_TRY_ASSIGN(Bytes st, encode_secret_tree(tree));
        return json_bytes(json{{"secret_tree", hex(st)}});
    }());
    MLS_TRY(storage.put(StateKind::secret_tree, g.context.group_id, saved));
    std::swap(tree, *g.secret_tree);
    return msg;
}

Result<MLSMessage> Group::propose(Storage &storage, const Proposal &proposal, ByteView aad) {
    State &g = *state_;
    if (!g.active)
        return fail(Error::Kind::Inactive);
    if (proposal.proposal_type() == proposal_type::update)
        return bad_proposal("use propose_update for an Update");
    FramedContent content{g.context.group_id, g.context.epoch,
                          Sender{SenderType::member, g.own.value}, Bytes(aad.begin(), aad.end()),
                          proposal};
    SecretTree tree = *g.secret_tree;
    AuthenticatedContent auth;
    MLS_TRY_ASSIGN(MLSMessage msg, frame(storage, g, std::move(content),
                                         g.config.handshake_wire_format, tree, {}, &auth));
    MLS_TRY_ASSIGN(Bytes encoded, encode(auth));
    MLS_TRY_ASSIGN(Bytes ref, g.suite.make_proposal_ref(encoded));
    auto proposals = g.proposals;
    proposals.push_back(CachedProposal{std::move(ref), std::move(auth)});
    std::swap(proposals, g.proposals);
    std::swap(tree, *g.secret_tree);
    auto undo = [&] {
        std::swap(proposals, g.proposals);
        std::swap(tree, *g.secret_tree);
    };
    auto pv = g.proposals_value();
    auto sv = g.secret_tree_value();
    if (!pv || !sv) {
        undo();
        return std::unexpected(!pv ? pv.error() : sv.error());
    }
    if (auto r = storage.put(StateKind::proposals, g.context.group_id, *pv); !r) {
        undo();
        return std::unexpected(r.error());
    }
    MLS_TRY(storage.put(StateKind::secret_tree, g.context.group_id, *sv));
    return msg;
}

Result<MLSMessage> Group::propose_update(Storage &storage, const LeafOptions &options,
                                         ByteView aad) {
    State &g = *state_;
    if (!g.active)
        return fail(Error::Kind::Inactive);
    MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, g));
    HpkeKeyPair keys = g.suite.generate_key_pair();
    LeafNode leaf = *g.tree.leaf(g.own);
    leaf.encryption_key = keys.public_key;
    leaf.capabilities = options.capabilities;
    leaf.extensions = options.extensions;
    leaf.leaf_node_source = LeafNodeSource::update;
    leaf.parent_hash.clear();
    MLS_TRY(sign_leaf_node(g.suite, leaf, signer.private_key, g.context.group_id, g.own));
    MLS_TRY(store_encryption_key_pair(storage, keys));
    g.own_update_keys.push_back(keys.public_key);
    MLS_TRY_ASSIGN(json sj, g.state_json());
    MLS_TRY(storage.put(StateKind::group_state, g.context.group_id, json_bytes(sj)));
    // propose() refuses Updates from callers; build the message here.
    Proposal p{Update{std::move(leaf)}};
    FramedContent content{g.context.group_id, g.context.epoch,
                          Sender{SenderType::member, g.own.value}, Bytes(aad.begin(), aad.end()),
                          p};
    SecretTree tree = *g.secret_tree;
    AuthenticatedContent auth;
    MLS_TRY_ASSIGN(MLSMessage msg, frame(storage, g, std::move(content),
                                         g.config.handshake_wire_format, tree, {}, &auth));
    MLS_TRY_ASSIGN(Bytes encoded, encode(auth));
    MLS_TRY_ASSIGN(Bytes ref, g.suite.make_proposal_ref(encoded));
    g.proposals.push_back(CachedProposal{std::move(ref), std::move(auth)});
    std::swap(tree, *g.secret_tree);
    MLS_TRY_ASSIGN(Bytes pv, g.proposals_value());
    MLS_TRY(storage.put(StateKind::proposals, g.context.group_id, pv));
    MLS_TRY_ASSIGN(Bytes sv, g.secret_tree_value());
    MLS_TRY(storage.put(StateKind::secret_tree, g.context.group_id, sv));
    return msg;
}

// A pending commit: the next epoch's state and what the commit gave out.
struct PendingCommit {
    std::unique_ptr<Group::State> next;
    CommitOutput output;
    std::vector<CommittedProposal> proposals;
};

// The stored form of a pending commit: the next state, the tree's nodes that differ from the
// current tree (with their hashes) and its width, the next secret tree, the messages and the
// proposals.
static Result<Bytes> pending_value(const Group::State &current, const PendingCommit &p) {
    const Group::State &next = *p.next;
    MLS_TRY_ASSIGN(json state, next.state_json());
    MLS_TRY(next.tree.root_hash(next.suite));
    json changes = json::array();
    for (NodeIndex n : next.tree.changed_since(current.tree)) {
        MLS_TRY_ASSIGN(Bytes row, node_row(next.tree, n));
        changes.push_back(json{{"index", n.value}, {"row", std::string(row.begin(), row.end())}});
    }
    MLS_TRY_ASSIGN(Bytes st, encode_secret_tree(*next.secret_tree));
    MLS_TRY_ASSIGN(std::string commit, hex_of(p.output.commit));
    json info = nullptr, welcome = nullptr;
    if (p.output.group_info) {
        MLS_TRY_ASSIGN(std::string i, hex_of(*p.output.group_info));
        info = i;
    }
    if (p.output.welcome) {
        MLS_TRY_ASSIGN(std::string w, hex_of(*p.output.welcome));
        welcome = w;
    }
    json proposals = json::array();
    for (const auto &cp : p.proposals) {
        MLS_TRY_ASSIGN(std::string prop, hex_of(cp.proposal));
        MLS_TRY_ASSIGN(std::string sender, hex_of(cp.sender));
        proposals.push_back(json{{"proposal", prop}, {"sender", sender}});
    }
    return json_bytes(json{{"state", state},
                           {"tree_width", next.tree.width()},
                           {"tree_changes", changes},
                           {"secret_tree", hex(st)},
                           {"commit", commit},
                           {"group_info", info},
                           {"welcome", welcome},
                           {"proposals", proposals}});
}

static Result<PendingCommit> read_pending(ByteView value, const Group::State &current) {
    MLS_TRY_ASSIGN(json j, parse_stored(value));
    try {
        PendingCommit p;
        Bytes st;
        if (j.at("secret_tree").is_object()) {
            MLS_TRY_ASSIGN(st, hex_field(j.at("secret_tree"), "secret_tree"));
        } else {
            MLS_TRY_ASSIGN(st, hex_field(j, "secret_tree"));
        }
        MLS_TRY_ASSIGN(p.next, Group::State::from_json(j.at("state"), st));
        if (j.contains("tree")) {
            // Written before trees were kept by node: the whole next tree.
            MLS_TRY_ASSIGN(Bytes tb, hex_field(j.at("tree"), "tree"));
            auto nodes = decode<RatchetTree>(tb);
            if (!nodes)
                return damaged("pending commit");
            auto t = Tree::from_nodes(*nodes);
            if (!t)
                return damaged("pending commit");
            p.next->tree = std::move(*t);
        } else {
            p.next->tree = current.tree;
            std::vector<Tree::StoredNode> list;
            for (const auto &c : j.at("tree_changes")) {
                const auto &row = c.at("row").get_ref<const std::string &>();
                MLS_TRY_ASSIGN(
                    auto n,
                    read_node_row(
                        c.at("index").get<std::uint32_t>(),
                        ByteView(reinterpret_cast<const std::uint8_t *>(row.data()), row.size())));
                list.push_back(std::move(n));
            }
            if (!p.next->tree.restore(j.at("tree_width").get<std::uint32_t>(), std::move(list)))
                return damaged("pending commit");
        }
        MLS_TRY_ASSIGN(p.output.commit, decode_field<MLSMessage>(j, "commit"));
        if (!j.at("group_info").is_null()) {
            MLS_TRY_ASSIGN(p.output.group_info, decode_field<GroupInfo>(j, "group_info"));
        }
        if (!j.at("welcome").is_null()) {
            MLS_TRY_ASSIGN(p.output.welcome, decode_field<Welcome>(j, "welcome"));
        }
        for (const auto &cp : j.at("proposals")) {
            CommittedProposal c;
            MLS_TRY_ASSIGN(c.proposal, decode_field<Proposal>(cp, "proposal"));
            MLS_TRY_ASSIGN(c.sender, decode_field<Sender>(cp, "sender"));
            p.proposals.push_back(std::move(c));
        }
        return p;
    } catch (const std::exception &) {
        return damaged("pending commit");
    }
}

// The pending commit: the one this object built, or the stored one.
static Result<std::shared_ptr<PendingCommit>> pending_of(Storage &storage, const Group::State &g) {
    if (g.pending_memo)
        return g.pending_memo;
    MLS_TRY_ASSIGN(auto value, storage.get(StateKind::pending_commit, g.context.group_id));
    if (!value)
        return damaged("pending commit: missing");
    MLS_TRY_ASSIGN(auto p, read_pending(*value, g));
    return std::make_shared<PendingCommit>(std::move(p));
}

Result<std::optional<CommitOutput>> Group::pending_commit(Storage &storage) const {
    if (!state_->pending)
        return std::optional<CommitOutput>{};
    MLS_TRY_ASSIGN(auto p, pending_of(storage, *state_));
    return std::optional<CommitOutput>(p->output);
}

Result<std::vector<CommittedProposal>> Group::pending_proposals(Storage &storage) const {
    if (!state_->pending)
        return std::vector<CommittedProposal>{};
    MLS_TRY_ASSIGN(auto p, pending_of(storage, *state_));
    return p->proposals;
}

Result<CommitOutput> Group::commit(Storage &storage, const CommitOptions &options,
                                   std::optional<std::uint64_t> now) {
    State &g = *state_;
    if (!g.active)
        return fail(Error::Kind::Inactive);
    const Suite &suite = g.suite;
    Sender me{SenderType::member, g.own.value};

    // The proposals: cached ones by reference (leaving out what a committer may not commit),
    // then the given ones by value.
    Commit commit;
    std::vector<CommittedProposal> list;
    bool force_path = options.force_path;
    if (options.include_cached) {
        std::set<std::uint32_t> removed;
        for (const auto &c : g.proposals)
            if (auto *r = std::get_if<Remove>(&std::get<Proposal>(c.content.content.content).value))
                removed.insert(r->removed);
        for (std::size_t i = 0; i < g.proposals.size(); ++i) {
            const auto &c = g.proposals[i];
            const Proposal &p = std::get<Proposal>(c.content.content.content);
            const Sender &s = c.content.content.sender;
            if (p.proposal_type() == proposal_type::update) {
                if (s == me) {
                    force_path = true; // the path renews our leaf instead
                    continue;
                }
                if (removed.contains(s.index))
                    continue;
                bool later = false; // only the most recent Update of a leaf
                for (std::size_t k = i + 1; k < g.proposals.size(); ++k)
                    if (g.proposals[k].content.content.sender == s &&
                        std::get<Proposal>(g.proposals[k].content.content.content)
                                .proposal_type() == proposal_type::update)
                        later = true;
                if (later)
                    continue;
            }
            if (auto *r = std::get_if<Remove>(&p.value); r && r->removed == g.own.value)
                continue;
            commit.proposals.push_back(ProposalOrRef{c.ref});
            list.push_back(CommittedProposal{p, s});
        }
    }
    for (const auto &p : options.proposals) {
        if (p.proposal_type() == proposal_type::update)
            return bad_proposal("a committer's own Update; force a path instead");
        commit.proposals.push_back(ProposalOrRef{p});
        list.push_back(CommittedProposal{p, me});
    }

    MLS_TRY_ASSIGN(Applied applied,
                   apply_proposals(storage, g, list, g.own, now.value_or(system_now())));
    TreePrivate keys = g.keys;
    Secret commit_secret;
    std::optional<CreatedPath> created;
    if (applied.path_required || force_path) {
        MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, g));
        GroupContext provisional = applied.context;
        provisional.epoch = g.context.epoch + 1;
        MLS_TRY_ASSIGN(created, create_update_path(suite, applied.tree, g.own, *g.tree.leaf(g.own),
                                                   signer.private_key, provisional, applied.added));
        commit.path = created->path;
        commit_secret = created->commit_secret;
        keys = created->keys;
    }

    FramedContent content{g.context.group_id, g.context.epoch, me, options.authenticated_data,
                          commit};
    MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, g));
    MLS_TRY_ASSIGN(AuthenticatedContent auth,
                   sign_content(suite, g.config.handshake_wire_format, std::move(content),
                                signer.private_key, g.context));
    // The confirmation tag is not part of the confirmed transcript hash input.
    MLS_TRY_ASSIGN(auto next, next_epoch(g, applied, auth, commit_secret, std::move(keys),
                                         g.secrets.init_secret));
    next->confirmation_tag = mls::confirmation_tag(suite, next->secrets.confirmation_key,
                                                   next->context.confirmed_transcript_hash);
    auth.auth.confirmation_tag = next->confirmation_tag;
    MLS_TRY_ASSIGN(next->interim,
                   interim_transcript_hash(suite, next->context.confirmed_transcript_hash,
                                           next->confirmation_tag));

    CommitOutput out;
    SecretTree tree = *g.secret_tree;
    if (g.config.handshake_wire_format == wire_format::public_message) {
        MLS_TRY_ASSIGN(PublicMessage pm,
                       protect_public(suite, auth, g.secrets.membership_key, g.context));
        out.commit.message = std::move(pm);
    } else {
        MLS_TRY_ASSIGN(
            PrivateMessage pm,
            protect_private(suite, auth, tree, g.secrets.sender_data_secret, g.config.padding));
        out.commit.message = std::move(pm);
    }
    if (!applied.added.empty()) {
        // A GroupInfo only for the Welcome; an exported one is made on request.
        MLS_TRY_ASSIGN(out.group_info,
                       make_group_info(storage, *next, g.config.ratchet_tree_extension));
        // The joiner secret of the new epoch is what derive_epoch_secrets started from.
        MLS_TRY_ASSIGN(Secret psk_secret, derive_psk_secret(suite, applied.psks));
        MLS_TRY_ASSIGN(Secret joiner, derive_joiner_secret(suite, g.secrets.init_secret,
                                                           commit_secret, next->context));
        std::vector<PreSharedKeyId> ids;
        for (const auto &p : applied.psks)
            ids.push_back(p.id);
        std::vector<WelcomeRecipient> recipients;
        std::size_t k = 0;
        for (const auto &cp : list) {
            auto *add = std::get_if<Add>(&cp.proposal.value);
            if (!add)
                continue;
            WelcomeRecipient r{add->key_package, std::nullopt};
            if (created) {
                NodeIndex lca = common_ancestor(to_node(g.own), to_node(applied.added[k]));
                r.path_secret = created->path_secrets.at(lca.value);
            }
            recipients.push_back(std::move(r));
            ++k;
        }
        MLS_TRY_ASSIGN(out.welcome,
                       seal_welcome(suite, *out.group_info, joiner, psk_secret, ids, recipients));
    }

    auto pending = std::make_shared<PendingCommit>(PendingCommit{std::move(next), out, list});
    MLS_TRY_ASSIGN(Bytes value, pending_value(g, *pending));
    MLS_TRY(storage.put(StateKind::pending_commit, g.context.group_id, value));
    bool was_pending = g.pending;
    auto old_memo = g.pending_memo;
    g.pending = true;
    g.pending_memo = std::move(pending);
    std::swap(tree, *g.secret_tree);
    auto sj = g.state_json();
    auto sv = g.secret_tree_value();
    auto r = sj && sv ? storage.put(StateKind::group_state, g.context.group_id, json_bytes(*sj))
                      : Result<void>(std::unexpected(!sj ? sj.error() : sv.error()));
    if (r)
        r = storage.put(StateKind::secret_tree, g.context.group_id, *sv);
    if (!r) {
        g.pending = was_pending;
        g.pending_memo = std::move(old_memo);
        std::swap(tree, *g.secret_tree);
        return std::unexpected(r.error());
    }
    return out;
}

// Replaces the state by the next epoch's, keeping the old message keys and resumption secrets
// when asked. Only the tree's changed nodes are written.
static Result<void> move_to(Storage &storage, std::unique_ptr<Group::State> &current,
                            std::unique_ptr<Group::State> next) {
    Group::State &g = *current;
    next->pending = false;
    next->pending_memo.reset();
    next->proposals.clear();
    if (g.config.past_epochs > 0) {
        next->past = g.past;
        PastEpoch p;
        p.context = g.context;
        p.sender_data_secret = g.secrets.sender_data_secret;
        MLS_TRY_ASSIGN(p.secret_tree, encode_secret_tree(*g.secret_tree));
        for (LeafIndex m : g.tree.members())
            p.members.emplace_back(m.value, *g.tree.leaf(m));
        next->past.push_back(std::move(p));
        while (next->past.size() > g.config.past_epochs)
            next->past.erase(next->past.begin());
    }
    const Bytes &id = g.context.group_id;
    next->resumption_epochs = g.resumption_epochs;
    if (g.config.resumption_psks > 0 && next->context.group_id == id) {
        MLS_TRY(storage.put(StateKind::resumption_psk, resumption_psk_key(id, g.context.epoch),
                            json_bytes(json{{"psk", hex(g.secrets.resumption_psk)}})));
        next->resumption_epochs.push_back(g.context.epoch);
    }
    while (next->resumption_epochs.size() > g.config.resumption_psks) {
        MLS_TRY(storage.remove(StateKind::resumption_psk,
                               resumption_psk_key(id, next->resumption_epochs.front())));
        next->resumption_epochs.erase(next->resumption_epochs.begin());
    }
    MLS_TRY(next->save_all(storage, g.tree_in_rows ? &g.tree : nullptr));
    MLS_TRY(storage.remove(StateKind::pending_commit, id));
    for (const auto &k : g.own_update_keys)
        MLS_TRY(delete_encryption_key_pair(storage, k));
    current = std::move(next);
    return {};
}

Result<void> Group::merge_pending_commit(Storage &storage) {
    if (!state_->pending)
        return fail(Error::Kind::MissingSecret, "no pending commit");
    MLS_TRY_ASSIGN(auto p, pending_of(storage, *state_));
    return move_to(storage, state_, std::make_unique<State>(*p->next));
}

Result<void> Group::clear_pending_commit(Storage &storage) {
    if (!state_->pending)
        return {};
    MLS_TRY(storage.remove(StateKind::pending_commit, state_->context.group_id));
    state_->pending = false;
    MLS_TRY_ASSIGN(json sj, state_->state_json());
    auto r = storage.put(StateKind::group_state, state_->context.group_id, json_bytes(sj));
    if (!r)
        state_->pending = true;
    else
        state_->pending_memo.reset();
    return r;
}

Result<void> Group::merge_staged_commit(Storage &storage, StagedCommit staged) {
    if (!staged.state_ || !staged.state_->next)
        return fail(Error::Kind::MissingSecret, "an empty staged commit");
    if (staged.state_->from_epoch != state_->context.epoch)
        return fail(Error::Kind::WrongEpoch, "the group moved on since the commit was staged");
    return move_to(storage, state_, std::move(staged.state_->next));
}

// ---- receiving ----

Result<Processed> Group::process(Storage &storage, const MLSMessage &message,
                                 std::optional<std::uint64_t> now_given) {
    State &g = *state_;
    const Suite &suite = g.suite;
    std::uint64_t now = now_given.value_or(system_now());
    const Bytes *group_id = nullptr;
    std::uint64_t epoch = 0;
    if (auto *pm = std::get_if<PublicMessage>(&message.message)) {
        group_id = &pm->content.group_id;
        epoch = pm->content.epoch;
    } else if (auto *pm = std::get_if<PrivateMessage>(&message.message)) {
        group_id = &pm->group_id;
        epoch = pm->epoch;
    } else {
        return fail(Error::Kind::InvalidContent, "not a PublicMessage or PrivateMessage");
    }
    if (*group_id != g.context.group_id)
        return fail(Error::Kind::WrongGroup);
    if (!g.active)
        return fail(Error::Kind::Inactive);

    // A late application message of a kept earlier epoch.
    if (epoch != g.context.epoch) {
        auto *pm = std::get_if<PrivateMessage>(&message.message);
        auto past = std::find_if(g.past.begin(), g.past.end(),
                                 [&](const PastEpoch &p) { return p.context.epoch == epoch; });
        if (!pm || past == g.past.end() || pm->content_type != ContentType::application)
            return fail(Error::Kind::WrongEpoch, "epoch " + std::to_string(epoch) + ", group at " +
                                                     std::to_string(g.context.epoch));
        MLS_TRY_ASSIGN(SecretTree tree,
                       decode_secret_tree(suite, past->secret_tree, g.config.ratchet));
        MLS_TRY_ASSIGN(AuthenticatedContent auth,
                       unprotect_private(suite, *pm, tree, past->sender_data_secret));
        auto member = std::find_if(past->members.begin(), past->members.end(), [&](const auto &m) {
            return m.first == auth.content.sender.index;
        });
        if (member == past->members.end() || LeafIndex{member->first} == g.own)
            return fail(Error::Kind::InvalidSender, "not a member of that epoch");
        MLS_TRY(verify_content(suite, auth, member->second.signature_key, past->context));
        auto saved_tree = past->secret_tree;
        MLS_TRY_ASSIGN(past->secret_tree, encode_secret_tree(tree));
        auto pv = g.past_value();
        auto r = pv ? storage.put(StateKind::past_epochs, g.context.group_id, *pv)
                    : Result<void>(std::unexpected(pv.error()));
        if (!r) {
            past->secret_tree = std::move(saved_tree);
            return std::unexpected(r.error());
        }
        return Processed{auth.content.sender,
                         member->second.credential,
                         member->second.signature_key,
                         auth.content.authenticated_data,
                         wire_format::private_message,
                         epoch,
                         ApplicationMessage{std::get<Bytes>(auth.content.content)}};
    }

    // Unprotect with this epoch's keys; a private message uses a copy of the secret tree that
    // replaces the stored one only once the message is accepted.
    std::optional<SecretTree> tree;
    AuthenticatedContent auth;
    if (auto *pm = std::get_if<PublicMessage>(&message.message)) {
        MLS_TRY_ASSIGN(auth, unprotect_public(suite, *pm, g.secrets.membership_key, g.context));
    } else {
        tree = *g.secret_tree;
        MLS_TRY_ASSIGN(auth, unprotect_private(suite, std::get<PrivateMessage>(message.message),
                                               *tree, g.secrets.sender_data_secret));
    }
    const FramedContent &fc = auth.content;
    if (fc.group_id != g.context.group_id)
        return fail(Error::Kind::WrongGroup);
    if (fc.epoch != g.context.epoch)
        return fail(Error::Kind::WrongEpoch);

    // The sender's signature key.
    Processed out;
    out.sender = fc.sender;
    out.authenticated_data = fc.authenticated_data;
    out.wire_format = auth.wire_format;
    out.epoch = fc.epoch;
    switch (fc.sender.sender_type) {
    case SenderType::member: {
        const LeafNode *leaf = g.tree.leaf(LeafIndex{fc.sender.index});
        if (!leaf)
            return fail(Error::Kind::InvalidSender,
                        "no member at leaf " + std::to_string(fc.sender.index));
        if (LeafIndex{fc.sender.index} == g.own)
            return fail(Error::Kind::InvalidSender, "a message of our own");
        out.credential = leaf->credential;
        out.signature_key = leaf->signature_key;
        break;
    }
    case SenderType::external: {
        std::optional<std::vector<ExternalSender>> senders;
        for (const auto &e : g.context.extensions)
            if (e.extension_type == extension_type::external_senders) {
                MLS_TRY_ASSIGN(senders, decode<std::vector<ExternalSender>>(e.extension_data));
            }
        if (!senders || fc.sender.index >= senders->size())
            return fail(Error::Kind::InvalidSender, "unknown external sender");
        if (fc.content_type() != ContentType::proposal)
            return fail(Error::Kind::InvalidSender, "an external sender may only propose");
        out.credential = (*senders)[fc.sender.index].credential;
        out.signature_key = (*senders)[fc.sender.index].signature_key;
        break;
    }
    case SenderType::new_member_proposal: {
        auto *p = std::get_if<Proposal>(&fc.content);
        auto *add = p ? std::get_if<Add>(&p->value) : nullptr;
        if (!add)
            return fail(Error::Kind::InvalidSender, "a new member may only propose to add itself");
        out.credential = add->key_package.leaf_node.credential;
        out.signature_key = add->key_package.leaf_node.signature_key;
        break;
    }
    case SenderType::new_member_commit: {
        auto *c = std::get_if<Commit>(&fc.content);
        if (!c || !c->path)
            return fail(Error::Kind::InvalidSender, "a new member commit without a path");
        out.credential = c->path->leaf_node.credential;
        out.signature_key = c->path->leaf_node.signature_key;
        break;
    }
    }
    MLS_TRY(verify_content(suite, auth, out.signature_key, g.context));

    if (auto *data = std::get_if<Bytes>(&fc.content)) {
        if (auth.wire_format != wire_format::private_message)
            return fail(Error::Kind::InvalidContent, "application data in a PublicMessage");
        MLS_TRY_ASSIGN(Bytes sv, [&]() -> Result<Bytes> {
            MLS_TRY_ASSIGN(Bytes st, encode_secret_tree(*tree));
            return json_bytes(json{{"secret_tree", hex(st)}});
        }());
        MLS_TRY(storage.put(StateKind::secret_tree, g.context.group_id, sv));
        std::swap(*tree, *g.secret_tree);
        out.content = ApplicationMessage{*data};
        return out;
    }

    if (auto *proposal = std::get_if<Proposal>(&fc.content)) {
        // Check what can be checked before a commit: an Update's leaf, an Add's key package.
        if (auto *u = std::get_if<Update>(&proposal->value)) {
            if (fc.sender.sender_type != SenderType::member)
                return bad_proposal("an Update from a non-member");
            MLS_TRY(validate_leaf_node(suite, u->leaf_node, LeafNodeSource::update, g.context,
                                       TreeFacts(g.tree), LeafIndex{fc.sender.index},
                                       std::nullopt));
        } else if (auto *a = std::get_if<Add>(&proposal->value)) {
            MLS_TRY(validate_key_package(suite, a->key_package, now));
        } else if (auto *r = std::get_if<Remove>(&proposal->value)) {
            if (!g.tree.leaf(LeafIndex{r->removed}))
                return bad_proposal("a Remove of a blank leaf");
        } else if (auto *p = std::get_if<PreSharedKey>(&proposal->value)) {
            MLS_TRY(check_psk_id(suite, p->psk));
        } else if (std::holds_alternative<ExternalInit>(proposal->value)) {
            return bad_proposal("a standalone ExternalInit");
        }
        MLS_TRY_ASSIGN(Bytes encoded, encode(auth));
        MLS_TRY_ASSIGN(Bytes ref, suite.make_proposal_ref(encoded));
        auto proposals = g.proposals;
        proposals.push_back(CachedProposal{ref, auth});
        std::swap(proposals, g.proposals);
        auto pv = g.proposals_value();
        auto r = pv ? storage.put(StateKind::proposals, g.context.group_id, *pv)
                    : Result<void>(std::unexpected(pv.error()));
        if (r && tree) {
            MLS_TRY_ASSIGN(Bytes st, encode_secret_tree(*tree));
            r = storage.put(StateKind::secret_tree, g.context.group_id,
                            json_bytes(json{{"secret_tree", hex(st)}}));
        }
        if (!r) {
            std::swap(proposals, g.proposals);
            return std::unexpected(r.error());
        }
        if (tree)
            std::swap(*tree, *g.secret_tree);
        out.content = ProposalMessage{*proposal, std::move(ref)};
        return out;
    }

    // A commit.
    const Commit &commit = std::get<Commit>(fc.content);
    bool external = fc.sender.sender_type == SenderType::new_member_commit;
    if (fc.sender.sender_type != SenderType::member && !external)
        return fail(Error::Kind::InvalidSender, "a commit from an external sender");
    if (external && auth.wire_format != wire_format::public_message)
        return bad_commit("an external commit must be a PublicMessage");
    std::vector<CommittedProposal> list;
    for (const auto &por : commit.proposals) {
        if (auto *p = std::get_if<Proposal>(&por.value)) {
            list.push_back(CommittedProposal{*p, fc.sender});
            continue;
        }
        const Bytes &ref = std::get<HashReference>(por.value);
        auto found = std::find_if(g.proposals.begin(), g.proposals.end(),
                                  [&](const CachedProposal &c) { return c.ref == ref; });
        if (found == g.proposals.end())
            return bad_commit("a proposal reference that is not in the cache");
        if (external &&
            found->content.content.sender.sender_type == SenderType::new_member_proposal)
            return bad_commit("an external commit refers to a new member's proposal");
        list.push_back(CommittedProposal{std::get<Proposal>(found->content.content.content),
                                         found->content.content.sender});
    }
    std::optional<LeafIndex> committer;
    if (!external)
        committer = LeafIndex{fc.sender.index};
    MLS_TRY_ASSIGN(Applied applied, apply_proposals(storage, g, list, committer, now));
    if (applied.path_required && !commit.path)
        return bad_commit("the commit needs a path");

    TreePrivate keys = g.keys;
    if (applied.own_leaf_private)
        keys.leaf_private = *applied.own_leaf_private;
    Secret commit_secret;
    LeafIndex sender_leaf = committer.value_or(LeafIndex{});
    if (external) {
        sender_leaf = applied.tree.add_leaf(commit.path->leaf_node);
    }
    if (commit.path) {
        const LeafNode &leaf = commit.path->leaf_node;
        TreeFacts facts(applied.tree);
        MLS_TRY(validate_leaf_node(suite, leaf, LeafNodeSource::commit, applied.context, facts,
                                   sender_leaf, std::nullopt));
        if (!external && leaf.encryption_key == applied.tree.leaf(sender_leaf)->encryption_key)
            return bad_commit("the committer's leaf keeps its encryption key");
        MLS_TRY(merge_update_path(suite, applied.tree, sender_leaf, *commit.path, applied.added));
        if (!applied.self_removed) {
            GroupContext provisional = applied.context;
            provisional.epoch = g.context.epoch + 1;
            MLS_TRY_ASSIGN(provisional.tree_hash, applied.tree.root_hash(suite));
            MLS_TRY_ASSIGN(commit_secret,
                           decrypt_update_path(suite, applied.tree, sender_leaf, *commit.path,
                                               g.own, keys, provisional, applied.added));
        }
    }

    auto staged = StagedCommit();
    staged.state_->from_epoch = g.context.epoch;
    staged.state_->proposals = list;
    staged.state_->added = applied.added;
    staged.state_->removed = applied.removed;
    staged.state_->has_path = commit.path.has_value();
    if (commit.path)
        staged.state_->path_leaf = commit.path->leaf_node;
    staged.state_->removes_self = applied.self_removed;
    if (applied.self_removed) {
        // Without the new epoch's secrets the confirmation tag cannot be checked; the group
        // only becomes inactive.
        auto next = std::make_unique<State>(suite);
        next->config = g.config;
        next->own = g.own;
        next->signature_public = g.signature_public;
        next->context = applied.context;
        next->context.epoch = g.context.epoch + 1;
        MLS_TRY_ASSIGN(next->context.tree_hash, applied.tree.root_hash(suite));
        MLS_TRY_ASSIGN(next->context.confirmed_transcript_hash,
                       confirmed_transcript_hash(suite, g.interim, auth));
        next->tree = std::move(applied.tree);
        next->secrets = EpochKeys{Secret(32), Secret(32), Secret(32), Secret(32),
                                  Secret(32), Secret(32), Secret(32), Secret(32)};
        MLS_TRY_ASSIGN(next->secret_tree,
                       SecretTree::make(suite, Bytes(32, 0), 1, g.config.ratchet));
        next->confirmation_tag = auth.auth.confirmation_tag;
        next->active = false;
        staged.state_->next = std::move(next);
        out.content = std::move(staged);
        return out;
    }

    Secret init = g.secrets.init_secret;
    if (applied.external_init) {
        MLS_TRY_ASSIGN(HpkeKeyPair ext, external_key_pair(suite, g.secrets.external_secret));
        MLS_TRY_ASSIGN(init, external_init_secret(suite, ext.private_key, *applied.external_init));
    }
    bool was_reinit = applied.reinit.has_value();
    MLS_TRY_ASSIGN(auto next, next_epoch(g, applied, auth, commit_secret, std::move(keys), init));
    MLS_TRY(verify_confirmation_tag(suite, next->secrets.confirmation_key,
                                    next->context.confirmed_transcript_hash,
                                    auth.auth.confirmation_tag));
    next->confirmation_tag = auth.auth.confirmation_tag;
    MLS_TRY_ASSIGN(next->interim,
                   interim_transcript_hash(suite, next->context.confirmed_transcript_hash,
                                           next->confirmation_tag));
    next->active = !was_reinit;
    staged.state_->next = std::move(next);
    out.content = std::move(staged);
    return out;
}

Result<void> upgrade_stored_tree(Storage &storage, ByteView group_id) {
    MLS_TRY_ASSIGN(auto whole, storage.get(StateKind::group_tree, group_id));
    if (!whole)
        return {};
    MLS_TRY_ASSIGN(auto state, storage.get(StateKind::group_state, group_id));
    if (state) {
        MLS_TRY_ASSIGN(json sj, parse_stored(*state));
        auto id = sj.find("suite");
        if (id == sj.end() || !id->is_number_unsigned())
            return damaged("group state");
        MLS_TRY_ASSIGN(Suite suite, Suite::make(id->get<CipherSuite>()));
        MLS_TRY(storage.remove_rows(StateKind::tree_node, group_id, 0));
        bool in_rows = false;
        MLS_TRY_ASSIGN(Tree tree, load_tree(storage, group_id, in_rows));
        MLS_TRY(save_tree(storage, suite, group_id, tree, nullptr));
    }
    return storage.remove(StateKind::group_tree, group_id);
}

// ---- joining ----

Result<StagedWelcome> Group::stage_welcome(Storage &storage, const Welcome &welcome,
                                           const GroupConfig &config,
                                           const std::optional<RatchetTree> &given_tree) {
    MLS_TRY(check_wire_format(config.handshake_wire_format));
    MLS_TRY_ASSIGN(Suite suite, Suite::make(welcome.cipher_suite));
    std::optional<KeyPackageBundle> bundle;
    Bytes ref;
    for (const auto &e : welcome.secrets) {
        MLS_TRY_ASSIGN(bundle, load_key_package(storage, e.new_member));
        if (bundle) {
            ref = e.new_member;
            break;
        }
    }
    if (!bundle)
        return fail(Error::Kind::MissingSecret, "the Welcome is for none of our key packages");
    if (bundle->key_package.cipher_suite != welcome.cipher_suite)
        return fail(Error::Kind::InvalidWelcome, "the key package has another ciphersuite");
    MLS_TRY_ASSIGN(GroupSecrets secrets,
                   open_group_secrets(suite, welcome, ref, bundle->init_private));

    std::vector<PskInput> psks;
    int special = 0;
    for (const auto &id : secrets.psks) {
        if (id.psk_nonce.size() != suite.hash_size())
            return fail(Error::Kind::InvalidWelcome, "a PSK nonce has the wrong size");
        if (id.psktype == PskType::resumption && id.usage != ResumptionPskUsage::application)
            ++special;
        GroupContext none;
        MLS_TRY_ASSIGN(Secret value, resolve_psk(storage, suite, none, {}, id));
        psks.push_back(PskInput{id, std::move(value)});
    }
    if (special > 1)
        return fail(Error::Kind::InvalidWelcome, "more than one reinit or branch PSK");
    MLS_TRY_ASSIGN(Secret psk_secret, derive_psk_secret(suite, psks));
    MLS_TRY_ASSIGN(Secret ws, derive_welcome_secret(suite, secrets.joiner_secret, psk_secret));
    MLS_TRY_ASSIGN(GroupInfo info, open_group_info(suite, welcome, ws));
    if (info.group_context.cipher_suite != bundle->key_package.cipher_suite)
        return fail(Error::Kind::InvalidWelcome, "the group has another ciphersuite");
    MLS_TRY_ASSIGN(PublicGroup pub, public_group(info, given_tree));
    if (special > 0 && pub.context.epoch != 1)
        return fail(Error::Kind::InvalidWelcome, "a reinit or branch group not at epoch 1");

    auto g = std::make_unique<State>(suite);
    g->config = config;
    g->context = pub.context;
    g->tree = std::move(pub.tree);
    std::optional<LeafIndex> own;
    for (LeafIndex m : g->tree.members())
        if (*g->tree.leaf(m) == bundle->key_package.leaf_node)
            own = m;
    if (!own)
        return fail(Error::Kind::InvalidWelcome, "our leaf is not in the tree");
    g->own = *own;
    g->signature_public = bundle->key_package.leaf_node.signature_key;
    g->keys.leaf_private = bundle->encryption_private;
    if (secrets.path_secret) {
        if (*own == pub.signer)
            return fail(Error::Kind::InvalidWelcome, "the Welcome's signer is our own leaf");
        NodeIndex lca = common_ancestor(to_node(*own), to_node(pub.signer));
        MLS_TRY(join_path_keys(suite, g->tree, lca, secrets.path_secret->path_secret, g->keys));
    }
    MLS_TRY_ASSIGN(EpochSecrets s,
                   derive_epoch_secrets(suite, secrets.joiner_secret, psk_secret, g->context));
    MLS_TRY(verify_confirmation_tag(suite, s.confirmation_key, g->context.confirmed_transcript_hash,
                                    pub.confirmation_tag));
    MLS_TRY_ASSIGN(g->secret_tree, SecretTree::make(suite, s.encryption_secret, g->tree.n_leaves(),
                                                    config.ratchet));
    g->secrets = keys_of(s);
    g->confirmation_tag = pub.confirmation_tag;
    MLS_TRY_ASSIGN(g->interim, interim_transcript_hash(suite, g->context.confirmed_transcript_hash,
                                                       g->confirmation_tag));
    StagedWelcome out;
    out.state_->group = std::move(g);
    out.state_->sender = pub.signer;
    out.state_->psks = secrets.psks;
    out.state_->key_package_ref = ref;
    out.state_->last_resort = is_last_resort(bundle->key_package);
    return out;
}

Result<Group> Group::join(Storage &storage, StagedWelcome staged) {
    if (!staged.state_ || !staged.state_->group)
        return fail(Error::Kind::MissingSecret, "an empty staged Welcome");
    auto &g = staged.state_->group;
    MLS_TRY_ASSIGN(auto existing, storage.get(StateKind::group_state, g->context.group_id));
    if (existing)
        return fail(Error::Kind::Storage, "a group with this id is stored already");
    MLS_TRY(g->save_all(storage));
    if (!staged.state_->last_resort)
        MLS_TRY(delete_key_package(storage, staged.state_->key_package_ref));
    Group out;
    out.state_ = std::move(g);
    return out;
}

} // namespace mls
