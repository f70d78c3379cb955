/*
 * Keeps an MLS ratchet tree as a flat array of shared, immutable nodes, together with a cache of
 * tree hashes, counts of credential types and an index from keys to places. Node changes go
 * through place(), which keeps the counts and the index in step; the editing methods then call
 * touch() to drop the hashes from the changed node up to the root, and hash_of() computes them
 * again on demand. The index only gathers candidates, so TreeFacts checks each one against the
 * tree it is asked about. validate_tree() ties this together: it checks hashes and structure, then
 * each member's leaf, spread over threads.
 */
#include "mls/ratchet_tree.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace mls {

namespace {

// Returns the unexpected value itself rather than a Result, so one helper serves functions whose
// Results hold different types.
std::unexpected<Error> bad_tree(std::string detail) {
    return fail(Error::Kind::InvalidTree, std::move(detail));
}

std::unexpected<Error> bad_leaf(std::string detail) {
    return fail(Error::Kind::InvalidLeafNode, std::move(detail));
}

// Whether `node` lies in the subtree under `top`.
bool in_subtree(NodeIndex node, NodeIndex top) {
    // A node at level k spans 2^k - 1 array places on each side. Node 3 is at level 2 and covers 0
    // to 6; node 5 is at level 1 and covers 4 to 6; a leaf, at level 0, covers only itself.
    std::uint32_t k = level(top);
    std::uint32_t lo = top.value - ((1u << k) - 1);
    std::uint32_t hi = top.value + ((1u << k) - 1);
    return node.value >= lo && node.value <= hi;
}

bool contains(const std::vector<std::uint32_t> &v, std::uint32_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

template <class T> bool contains_type(const std::vector<T> &v, T x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace

// Remembers the places where a key has been put. Nothing is removed when a node is replaced or
// blanked, so an entry means "may be here" and must be compared with the tree before use.
struct Tree::KeyIndex {
    // Guards both maps. The index is held by shared pointer and looked up from several threads
    // during validate_tree, so note() and the TreeFacts lookups take this lock.
    std::mutex mutex;
    std::map<Bytes, std::vector<std::uint32_t>> encryption; // node indices
    std::map<Bytes, std::vector<std::uint32_t>> signature;  // leaf indices

    // Skips a place already recorded, so putting the same key at the same node repeatedly does not
    // grow the list.
    static void add(std::vector<std::uint32_t> &list, std::uint32_t at) {
        if (std::find(list.begin(), list.end(), at) == list.end())
            list.push_back(at);
    }
    // The two maps use different numbering: a leaf at node 6 is recorded as 6 under its encryption
    // key and as 3 under its signature key. Parents have no signature key and enter only the first
    // map.
    void note(NodeIndex at, const Node &node) {
        std::lock_guard lock(mutex);
        if (auto *l = std::get_if<LeafNode>(&node.value)) {
            add(encryption[l->encryption_key], at.value);
            add(signature[l->signature_key], at.value / 2);
        } else {
            add(encryption[std::get<ParentNode>(node.value).encryption_key], at.value);
        }
    }
};

Tree::Tree() : index_(std::make_shared<KeyIndex>()) {}

// delta is 1 when a leaf enters the tree and -1 when it leaves. The counters are unsigned, so -1
// is cast to the largest value and the addition wraps to a subtraction; a leaf must have been
// counted in before it is counted out.
void Tree::count_leaf(const LeafNode &leaf, int delta) {
    // The set drops repeats. If one of two members listed a type twice, a plain count would reach
    // 2, equal to the member count, and all_support would wrongly hold.
    std::set<CredentialType> listed(leaf.capabilities.credentials.begin(),
                                    leaf.capabilities.credentials.end());
    for (CredentialType t : listed)
        supported_[t] += static_cast<std::uint32_t>(delta);
    auto &used = in_use_[leaf.credential.credential_type];
    used += static_cast<std::uint32_t>(delta);
    // A type that no member uses any more is erased, so in_use_ does not demand support for it
    // from later leaves.
    if (used == 0)
        in_use_.erase(leaf.credential.credential_type);
    members_ += static_cast<std::uint32_t>(delta);
}

// Puts a node in place without touching the hashes above it.
void Tree::place(NodeIndex at, Slot value) {
    // The node's own cached hash is not cleared either. Callers must follow with touch(), set the
    // hash themselves, or work on a tree that has no hashes yet. The index must lie inside the
    // array.
    Slot &slot = nodes_[at.value];
    // The old leaf is counted out while the slot still holds it; after the assignment below it may
    // be gone.
    if (slot)
        if (auto *l = std::get_if<LeafNode>(&slot->value))
            count_leaf(*l, -1);
    if (value) {
        if (auto *l = std::get_if<LeafNode>(&value->value))
            count_leaf(*l, 1);
        // Has to happen before value is moved into the slot, which leaves it null.
        index_->note(at, *value);
    }
    slot = std::move(value);
}

Tree Tree::with_leaf(LeafNode leaf) {
    Tree t;
    t.n_leaves_ = 1;
    t.nodes_.resize(1);
    t.hashes_.resize(1);
    t.place(NodeIndex{0}, std::make_shared<const Node>(Node{std::move(leaf)}));
    return t;
}

// Loads the form that to_nodes() gives, with trailing blanks left off. Only size and node kinds
// are checked here; hashes, keys and signatures are left to validate_tree.
Result<Tree> Tree::from_nodes(const RatchetTree &nodes) {
    if (nodes.empty())
        return bad_tree("no nodes");
    // Trailing blanks are refused so that a tree has a single array form.
    if (!nodes.back())
        return bad_tree("the last node is blank");
    // 2^31 - 1 is the width of a tree with 2^30 leaves, so the doubling below stops there at the
    // latest and cannot overflow.
    if (nodes.size() > (1u << 31) - 1)
        return bad_tree("too many nodes");
    Tree t;
    t.n_leaves_ = 1;
    // Finds the smallest full tree that holds the list. Five nodes do not fit the widths 1 and 3
    // but fit 7, so the tree gets 4 leaves and the last two slots stay blank.
    while (node_width(t.n_leaves_) < nodes.size())
        t.n_leaves_ <<= 1;
    t.nodes_.resize(node_width(t.n_leaves_));
    t.hashes_.assign(t.nodes_.size(), {});
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i])
            continue;
        bool want_leaf = i % 2 == 0;
        if ((nodes[i]->node_type() == NodeType::leaf) != want_leaf)
            return bad_tree("node " + std::to_string(i) + " has the wrong type for its place");
        t.place(NodeIndex{static_cast<std::uint32_t>(i)}, std::make_shared<const Node>(*nodes[i]));
    }
    return t;
}

Result<Tree> Tree::from_stored(RatchetTree nodes, std::vector<Bytes> hashes) {
    // The lists run in parallel, one hash entry per node, blank nodes included. An empty entry is
    // allowed and means that no hash was stored.
    if (hashes.size() != nodes.size())
        return bad_tree("a stored tree without its hashes");
    std::vector<StoredNode> list;
    list.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        list.push_back(
            StoredNode{static_cast<std::uint32_t>(i), std::move(nodes[i]), std::move(hashes[i])});
    Tree t;
    MLS_TRY(t.restore(static_cast<std::uint32_t>(list.size()), std::move(list)));
    return t;
}

// Lays the listed nodes over the current tree after bringing it to the given width. Slots not
// listed keep their node and cached hash, so the list must also contain the ancestors whose hashes
// changed, as changed_since() reports them.
Result<void> Tree::restore(std::uint32_t width, std::vector<StoredNode> list) {
    // A full tree's width is one less than a power of two. For 7, 8 & 7 is 0 and passes; for 5, 6
    // & 5 is 4 and is refused.
    if (width == 0 || width > (1u << 31) - 1 || ((width + 1) & width) != 0)
        return bad_tree("a stored tree of " + std::to_string(width) + " nodes");
    // The whole list is checked before anything is changed, so a refused list leaves the tree as
    // it was.
    for (const auto &n : list) {
        if (n.index >= width)
            return bad_tree("a stored node outside the tree");
        if (n.node && (n.node->node_type() == NodeType::leaf) != (n.index % 2 == 0))
            return bad_tree("node " + std::to_string(n.index) +
                            " has the wrong type for its place");
    }
    // Slots about to be cut off are blanked first, so that place() takes their leaves out of the
    // counts; resizing alone would leave them counted.
    for (std::size_t i = width; i < nodes_.size(); ++i)
        place(NodeIndex{static_cast<std::uint32_t>(i)}, nullptr);
    nodes_.resize(width);
    hashes_.resize(width);
    n_leaves_ = (width + 1) / 2;
    for (auto &n : list) {
        place(NodeIndex{n.index},
              n.node ? std::make_shared<const Node>(std::move(*n.node)) : nullptr);
        Hash &h = hashes_[n.index];
        // A 32-byte hash is taken over as the cached one. Any other length, such as the empty
        // result of cached_hash(), marks the node for hashing when it is needed.
        h.known = n.hash.size() == 32;
        if (h.known)
            std::copy(n.hash.begin(), n.hash.end(), h.bytes.begin());
    }
    return {};
}

// Copies the nodes out and leaves off the blanks at the end, as from_nodes() expects. A tree with
// no node at all gives an empty list, which from_nodes() refuses.
RatchetTree Tree::to_nodes() const {
    std::size_t end = nodes_.size();
    while (end > 0 && !nodes_[end - 1])
        --end;
    RatchetTree out;
    out.reserve(end);
    for (std::size_t i = 0; i < end; ++i)
        out.push_back(nodes_[i] ? std::optional<Node>(*nodes_[i]) : std::nullopt);
    return out;
}

// Compares width and nodes, not cached hashes or counts, so a tree equals its copy whether or not
// either has been hashed.
bool Tree::operator==(const Tree &other) const {
    if (nodes_.size() != other.nodes_.size())
        return false;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node *a = nodes_[i].get();
        const Node *b = other.nodes_[i].get();
        // Slots that share one node are equal without looking inside, which makes comparing a tree
        // with a lightly edited copy cheap.
        if ((a == nullptr) != (b == nullptr) || (a && a != b && !(*a == *b)))
            return false;
    }
    return true;
}

// A place outside the array counts as blank, which lets parent_node() and encryption_key() take
// any index.
bool Tree::blank(NodeIndex node) const {
    return node.value >= nodes_.size() || !nodes_[node.value];
}

// The pointer is borrowed from the slot. Replacing or blanking that slot can end the node's life,
// so do not hold the pointer across an edit.
const Node *Tree::node(NodeIndex node) const {
    return node.value < nodes_.size() ? nodes_[node.value].get() : nullptr;
}

const LeafNode *Tree::leaf(LeafIndex leaf) const {
    NodeIndex n = to_node(leaf);
    if (leaf.value >= n_leaves_ || !nodes_[n.value])
        return nullptr;
    return std::get_if<LeafNode>(&nodes_[n.value]->value);
}

// Gives null for a leaf as well as for a blank, so callers can run over all indices and use the
// result as the test for an occupied parent.
const ParentNode *Tree::parent_node(NodeIndex node) const {
    if (blank(node))
        return nullptr;
    return std::get_if<ParentNode>(&nodes_[node.value]->value);
}

const Bytes *Tree::encryption_key(NodeIndex node) const {
    if (blank(node))
        return nullptr;
    if (auto *l = std::get_if<LeafNode>(&nodes_[node.value]->value))
        return &l->encryption_key;
    return &std::get<ParentNode>(nodes_[node.value]->value).encryption_key;
}

// Members come out in ascending leaf order; validate_tree depends on this to report the failure of
// the lowest leaf.
std::vector<LeafIndex> Tree::members() const {
    std::vector<LeafIndex> out;
    for (std::uint32_t i = 0; i < n_leaves_; ++i)
        if (nodes_[2 * i])
            out.push_back(LeafIndex{i});
    return out;
}

// Lists the nodes whose keys together reach the members below node, from left to right. With 4
// leaves, a blank root 3 and node 5, node 1 listing leaf 1 as unmerged, and leaves 2 and 3
// present, the root resolves to 1, 2, 4, 6. exclude drops leaves only: an occupied parent stays
// even if the leaves below it are excluded.
std::vector<NodeIndex> Tree::resolution(NodeIndex node,
                                        const std::vector<LeafIndex> &exclude) const {
    std::vector<NodeIndex> out;
    auto excluded = [&](std::uint32_t leaf) {
        return std::find(exclude.begin(), exclude.end(), LeafIndex{leaf}) != exclude.end();
    };
    std::vector<NodeIndex> stack{node};
    while (!stack.empty()) {
        NodeIndex n = stack.back();
        stack.pop_back();
        if (n.value >= nodes_.size())
            continue;
        if (is_leaf(n)) {
            if (nodes_[n.value] && !excluded(n.value / 2))
                out.push_back(n);
            continue;
        }
        // An occupied parent stands for its whole subtree, so the walk stops here. Its unmerged
        // leaves do not know its private key and must be added one by one.
        if (nodes_[n.value]) {
            out.push_back(n);
            for (std::uint32_t u : std::get<ParentNode>(nodes_[n.value]->value).unmerged_leaves)
                if (!excluded(u))
                    out.push_back(to_node(LeafIndex{u}));
            continue;
        }
        // Right goes on the stack first so that left is taken off first, which gives the
        // left-to-right order.
        stack.push_back(*right(n));
        stack.push_back(*left(n));
    }
    return out;
}

// Leaves out parents whose other child has nobody to encrypt to. With 4 leaves and members 0 and
// 2, leaf 0 has the path 1, 3: node 1 is dropped because its sibling side, node 2, is blank, and
// the result is the single step of node 3 with sibling 5.
std::vector<PathStep> Tree::filtered_direct_path(LeafIndex leaf) const {
    std::vector<PathStep> out;
    NodeIndex child = to_node(leaf);
    for (NodeIndex p : direct_path(child, n_leaves_)) {
        NodeIndex s = *sibling(child, n_leaves_);
        if (!resolution(s).empty())
            out.push_back({p, s});
        // Advances even when the step was dropped, since the next sibling is taken relative to the
        // full path.
        child = p;
    }
    return out;
}

// Computes the tree hash below node as if the leaves in blanked were absent, both from their slots
// and from unmerged lists. It fills the cache although it is const. The cache does not record the
// suite, so one tree must be hashed with one suite throughout.
Result<Bytes> Tree::hash_of(const Suite &suite, NodeIndex node,
                            const std::vector<std::uint32_t> *blanked) const {
    // The cache holds hashes of the real tree only. A blanked leaf under this node makes the
    // result differ from it, so such a result is neither read from nor written to the cache.
    bool cacheable = true;
    if (blanked && !blanked->empty()) {
        for (std::uint32_t l : *blanked)
            if (in_subtree(to_node(LeafIndex{l}), node))
                cacheable = false;
    }
    if (cacheable && hashes_[node.value].known)
        return Bytes(hashes_[node.value].bytes.begin(), hashes_[node.value].bytes.end());
    Writer w;
    if (is_leaf(node)) {
        w.u8(static_cast<std::uint8_t>(NodeType::leaf));
        w.u32(node.value / 2);
        // When cacheable is false, blanked is known to be non-null, so the short circuit also
        // guards the dereference.
        bool gone = !cacheable && contains(*blanked, node.value / 2);
        const auto &n = nodes_[node.value];
        if (n && !gone) {
            w.u8(1);
            write(w, std::get<LeafNode>(n->value));
        } else {
            w.u8(0);
        }
    } else {
        // A subtree without blanked leaves passes null down, so its children skip the search.
        // Otherwise each child decides anew, and the unaffected side still uses its cached hash.
        MLS_TRY_ASSIGN(Bytes lh, hash_of(suite, *left(node), cacheable ? nullptr : blanked));
        MLS_TRY_ASSIGN(Bytes rh, hash_of(suite, *right(node), cacheable ? nullptr : blanked));
        w.u8(static_cast<std::uint8_t>(NodeType::parent));
        const auto &n = nodes_[node.value];
        if (n) {
            w.u8(1);
            if (cacheable) {
                write(w, std::get<ParentNode>(n->value));
            } else {
                // Edits a copy, because the stored node is immutable and may be shared with other
                // trees.
                ParentNode p = std::get<ParentNode>(n->value);
                std::erase_if(p.unmerged_leaves,
                              [&](std::uint32_t u) { return contains(*blanked, u); });
                write(w, p);
            }
        } else {
            w.u8(0);
        }
        w.opaque(lh);
        w.opaque(rh);
    }
    MLS_TRY_ASSIGN(Bytes input, std::move(w).take());
    Bytes h = suite.hash(input);
    // The cache slot is compared and restored as 32 bytes; a hash of another length is returned
    // but computed anew on each call.
    if (cacheable && h.size() == 32) {
        std::copy(h.begin(), h.end(), hashes_[node.value].bytes.begin());
        hashes_[node.value].known = true;
    }
    return h;
}

Result<Bytes> Tree::node_hash(const Suite &suite, NodeIndex node) const {
    if (node.value >= nodes_.size())
        return fail(Error::Kind::BadSize, "node outside the tree");
    return hash_of(suite, node, nullptr);
}

// Never computes: an empty result means that the hash is not known at the moment. Call root_hash()
// first if the hashes are to be stored along with the nodes.
Bytes Tree::cached_hash(NodeIndex node) const {
    if (node.value >= hashes_.size() || !hashes_[node.value].known)
        return {};
    return Bytes(hashes_[node.value].bytes.begin(), hashes_[node.value].bytes.end());
}

Result<Bytes> Tree::root_hash(const Suite &suite) const {
    // A default-constructed tree has no leaves and thus no root to hash.
    if (n_leaves_ == 0)
        return fail(Error::Kind::BadSize, "empty tree");
    return hash_of(suite, root(n_leaves_), nullptr);
}

Result<Bytes> Tree::original_tree_hash(const Suite &suite, NodeIndex node,
                                       const std::vector<std::uint32_t> &blanked) const {
    if (node.value >= nodes_.size())
        return fail(Error::Kind::BadSize, "node outside the tree");
    return hash_of(suite, node, &blanked);
}

// Gives the value that a node on the other side of p from s must carry as its parent_hash. p must
// be occupied, and s is expected to be a child of p, which is not checked.
Result<Bytes> Tree::parent_hash(const Suite &suite, NodeIndex p, NodeIndex s) const {
    const ParentNode *pn = parent_node(p);
    if (!pn)
        return bad_tree("parent hash of a blank node");
    // Leaves unmerged at p joined after p's key was set. Blanking them gives the sibling's hash as
    // it was at that moment, so later additions do not break the link.
    MLS_TRY_ASSIGN(Bytes sibling_hash, original_tree_hash(suite, s, pn->unmerged_leaves));
    Writer w;
    w.opaque(pn->encryption_key);
    w.opaque(pn->parent_hash);
    w.opaque(sibling_hash);
    MLS_TRY_ASSIGN(Bytes input, std::move(w).take());
    return suite.hash(input);
}

// Together with the new width, the result is what restore() needs to turn base into this tree.
// Nodes are compared by identity, so a slot refilled with an equal node still counts as changed.
// Slots that exist only in base are not reported, since restore() cuts them off by width.
std::vector<NodeIndex> Tree::changed_since(const Tree &base) const {
    std::vector<NodeIndex> out;
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
        if (i >= base.nodes_.size() || nodes_[i].get() != base.nodes_[i].get() ||
            hashes_[i].known != base.hashes_[i].known ||
            (hashes_[i].known && hashes_[i].bytes != base.hashes_[i].bytes))
            out.push_back(NodeIndex{i});
    }
    return out;
}

// Clears the node's hash and those of its ancestors, since each contains the hashes below it. The
// walk uses the current leaf count, so extend the tree before calling this.
void Tree::touch(NodeIndex node) {
    hashes_[node.value].known = false;
    NodeIndex n = node;
    while (auto p = parent(n, n_leaves_)) {
        hashes_[p->value].known = false;
        n = *p;
    }
}

void Tree::extend_to(std::uint32_t n_leaves) {
    // Doubling cannot leave zero, so an empty tree starts from one leaf. Asking for 5 leaves on a
    // tree of 4 gives 8 leaves and 15 slots.
    if (n_leaves_ == 0)
        n_leaves_ = 1;
    while (n_leaves_ < n_leaves)
        n_leaves_ <<= 1;
    // Old nodes keep their indices and subtrees; only the new ones lack a cached hash.
    nodes_.resize(node_width(n_leaves_));
    hashes_.resize(nodes_.size());
}

// Takes the leftmost blank leaf and grows the tree only when there is none: with 4 occupied leaves
// the new one becomes leaf 4 of 8.
LeafIndex Tree::add_leaf(LeafNode leaf) {
    std::uint32_t index = 0;
    while (index < n_leaves_ && nodes_[2 * index])
        ++index;
    if (index >= n_leaves_)
        extend_to(index + 1);
    NodeIndex n = to_node(LeafIndex{index});
    // The newcomer does not know the private keys above it, so each occupied ancestor lists it as
    // unmerged. Blank ancestors have no key and stay blank. This needs the extended tree, or the
    // path would end too low.
    for (NodeIndex p : direct_path(n, n_leaves_)) {
        if (nodes_[p.value]) {
            ParentNode pn = std::get<ParentNode>(nodes_[p.value]->value);
            pn.unmerged_leaves.push_back(index);
            place(p, std::make_shared<const Node>(Node{std::move(pn)}));
        }
    }
    place(n, std::make_shared<const Node>(Node{std::move(leaf)}));
    // One call is enough, because the parents changed above are all ancestors of this leaf.
    touch(n);
    return LeafIndex{index};
}

// Blanks the ancestors but not the leaf itself. touch() then clears the leaf's hash as well, which
// update_leaf and remove_leaf rely on after replacing the slot.
void Tree::blank_path(LeafIndex leaf) {
    NodeIndex n = to_node(leaf);
    for (NodeIndex p : direct_path(n, n_leaves_))
        place(p, nullptr);
    touch(n);
}

// The keys above the leaf are blanked because the holder of the old leaf may know them; a later
// commit with a path fills them again. The leaf index must lie inside the tree.
void Tree::update_leaf(LeafIndex leaf, LeafNode node) {
    place(to_node(leaf), std::make_shared<const Node>(Node{std::move(node)}));
    blank_path(leaf);
}

void Tree::remove_leaf(LeafIndex leaf) {
    place(to_node(leaf), nullptr);
    blank_path(leaf);
    truncate();
}

// Halves the tree while its right half has no member, down to one leaf. With members 0 and 1 left
// in a tree of 8 leaves, it goes to 4 and then 2 leaves, or from 15 slots to 3. The left half
// keeps its indices and its cached hashes.
void Tree::truncate() {
    while (n_leaves_ > 1) {
        bool right_used = false;
        for (std::uint32_t i = n_leaves_ / 2; i < n_leaves_; ++i)
            if (nodes_[2 * i])
                right_used = true;
        if (right_used)
            break;
        n_leaves_ /= 2;
        for (std::size_t i = node_width(n_leaves_); i < nodes_.size(); ++i)
            place(NodeIndex{static_cast<std::uint32_t>(i)}, nullptr);
        nodes_.resize(node_width(n_leaves_));
        hashes_.resize(nodes_.size());
    }
}

// Puts in or blanks a single node and leaves the ancestors in place with only their hashes
// dropped. The kind of node is not checked against the place, so the caller must put leaves at
// even indices and parents at odd ones.
void Tree::set_node(NodeIndex node, std::optional<Node> value) {
    place(node, value ? std::make_shared<const Node>(std::move(*value)) : nullptr);
    touch(node);
}

// Each occupied parent must be vouched for by exactly one node below it that carries its parent
// hash, which ties its key to a commit from that side. Either child may be the committer's side,
// so both are tried, with the other one as sibling.
Result<void> Tree::verify_parent_hashes(const Suite &suite) const {
    for (std::uint32_t i = 1; i < nodes_.size(); i += 2) {
        NodeIndex p{i};
        const ParentNode *pn = parent_node(p);
        if (!pn)
            continue;
        int matches = 0;
        for (int side = 0; side < 2; ++side) {
            NodeIndex c = side == 0 ? *left(p) : *right(p);
            NodeIndex s = side == 0 ? *right(p) : *left(p);
            MLS_TRY_ASSIGN(Bytes ph, parent_hash(suite, p, s));
            std::vector<NodeIndex> res = resolution(c);
            std::set<std::uint32_t> unmerged_under_c;
            for (std::uint32_t u : pn->unmerged_leaves)
                if (in_subtree(to_node(LeafIndex{u}), c))
                    unmerged_under_c.insert(to_node(LeafIndex{u}).value);
            for (NodeIndex d : res) {
                const Bytes *d_hash = nullptr;
                if (auto *l = std::get_if<LeafNode>(&node(d)->value)) {
                    // A leaf from a key package or an update carries no meaningful parent hash and
                    // so cannot vouch for a parent.
                    if (l->leaf_node_source == LeafNodeSource::commit)
                        d_hash = &l->parent_hash;
                } else {
                    d_hash = &std::get<ParentNode>(node(d)->value).parent_hash;
                }
                if (!d_hash || *d_hash != ph)
                    continue;
                // Apart from the matching node, the child's resolution may hold only leaves that p
                // lists as unmerged. If child 1 resolves to nodes 1 and 2 and root 3 lists leaf 1,
                // then node 1 leaves {2} over, which equals the listed set, and the match counts.
                std::set<std::uint32_t> rest;
                for (NodeIndex r : res)
                    if (r != d)
                        rest.insert(r.value);
                if (rest == unmerged_under_c)
                    ++matches;
            }
        }
        if (matches != 1)
            return bad_tree("node " + std::to_string(i) + " is not parent-hash valid");
    }
    return {};
}

// Checks that no encryption key occurs twice among leaves and parents, and that unmerged lists
// agree with the tree.
Result<void> Tree::verify_structure() const {
    std::set<Bytes> keys;
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
        NodeIndex n{i};
        const Bytes *key = encryption_key(n);
        if (!key)
            continue;
        if (!keys.insert(*key).second)
            return bad_tree("node " + std::to_string(i) + " repeats an encryption key");
        const ParentNode *pn = parent_node(n);
        if (!pn)
            continue;
        for (std::uint32_t u : pn->unmerged_leaves) {
            NodeIndex l = to_node(LeafIndex{u});
            // The range test comes first, so that the slot is read only for a leaf inside the
            // tree.
            if (u >= n_leaves_ || !in_subtree(l, n) || !nodes_[l.value])
                return bad_tree("node " + std::to_string(i) + " lists unmerged leaf " +
                                std::to_string(u) + " that is not a member below it");
            // A leaf unmerged at n must also be listed by each occupied parent between the two. If
            // root 7 lists leaf 1, nodes 1 and 3 must list it too unless they are blank; otherwise
            // resolving one of them would miss that member.
            for (NodeIndex between : direct_path(l, n_leaves_)) {
                if (between == n)
                    break;
                const ParentNode *b = parent_node(between);
                if (b && !contains(b->unmerged_leaves, u))
                    return bad_tree("node " + std::to_string(between.value) +
                                    " does not list unmerged leaf " + std::to_string(u));
            }
        }
    }
    return {};
}

// Types 1 to 5 count as supported without a listing; any other type, 0 included, has to be in the
// capabilities.
bool supports_extension(const Capabilities &caps, ExtensionType type) {
    return (type >= 1 && type <= 5) || contains_type(caps.extensions, type);
}

bool supports_proposal(const Capabilities &caps, ProposalType type) {
    return (type >= 1 && type <= 7) || contains_type(caps.proposals, type);
}

bool supports_credential(const Capabilities &caps, CredentialType type) {
    return contains_type(caps.credentials, type);
}

// Three outcomes: an error if the payload does not decode, an empty optional if the extension is
// absent, and the decoded value otherwise. Only the first extension of this type is read.
Result<std::optional<RequiredCapabilities>>
required_capabilities(const std::vector<Extension> &extensions) {
    for (const auto &e : extensions) {
        if (e.extension_type == extension_type::required_capabilities) {
            MLS_TRY_ASSIGN(auto rc, decode<RequiredCapabilities>(e.extension_data));
            return std::optional<RequiredCapabilities>(std::move(rc));
        }
    }
    return std::optional<RequiredCapabilities>{};
}

namespace {

// The lowest candidate for which `holds` is true.
template <class F>
std::optional<std::uint32_t> first_holding(const std::vector<std::uint32_t> &candidates, F holds) {
    std::optional<std::uint32_t> best;
    // Candidates stand in the order they were recorded, not sorted, so the whole list is scanned.
    // The index is compared first to spare the costlier key comparison.
    for (std::uint32_t c : candidates)
        if ((!best || c < *best) && holds(c))
            best = c;
    return best;
}

} // namespace

std::optional<NodeIndex> TreeFacts::encryption_key_at(const Bytes &key) const {
    std::lock_guard lock(tree_->index_->mutex);
    auto f = tree_->index_->encryption.find(key);
    if (f == tree_->index_->encryption.end())
        return std::nullopt;
    // Entries may be left over from nodes since replaced, so a place counts only if this tree
    // holds the key there now.
    auto at = first_holding(f->second, [&](std::uint32_t n) {
        const Bytes *k = tree_->encryption_key(NodeIndex{n});
        return k && *k == key;
    });
    if (!at)
        return std::nullopt;
    return NodeIndex{*at};
}

std::optional<LeafIndex> TreeFacts::signature_key_at(const Bytes &key) const {
    std::lock_guard lock(tree_->index_->mutex);
    auto f = tree_->index_->signature.find(key);
    if (f == tree_->index_->signature.end())
        return std::nullopt;
    auto at = first_holding(f->second, [&](std::uint32_t l) {
        const LeafNode *leaf = tree_->leaf(LeafIndex{l});
        return leaf && leaf->signature_key == key;
    });
    if (!at)
        return std::nullopt;
    return LeafIndex{*at};
}

// Each member is counted once per type, so equality with the member count means that all of them
// list it. With no members the condition holds trivially.
bool TreeFacts::all_support(CredentialType type) const {
    if (tree_->members_ == 0)
        return true;
    auto f = tree_->supported_.find(type);
    return f != tree_->supported_.end() && f->second == tree_->members_;
}

// Checks one leaf against the group: its source and signature, then its capabilities, then its fit
// with the other members as given by facts. index is where the leaf sits or will sit; it enters
// the signature check for update and commit leaves. Without now the lifetime is not checked.
Result<void> validate_leaf_node(const Suite &suite, const LeafNode &leaf, LeafNodeSource source,
                                const GroupContext &context, const TreeFacts &facts,
                                LeafIndex index, std::optional<std::uint64_t> now) {
    if (leaf.leaf_node_source != source)
        return bad_leaf("unexpected leaf node source");
    if (leaf.credential.credential_type != credential_type::basic &&
        leaf.credential.credential_type != credential_type::x509)
        return bad_leaf("unknown credential type");
    MLS_TRY(verify_leaf_node(suite, leaf, context.group_id, index));
    const auto &caps = leaf.capabilities;
    if (!contains_type(caps.versions, context.version))
        return bad_leaf("the protocol version is not supported");
    if (!contains_type(caps.cipher_suites, suite.id()))
        return bad_leaf("the ciphersuite is not supported");
    MLS_TRY_ASSIGN(auto required, required_capabilities(context.extensions));
    if (required) {
        for (auto t : required->extension_types)
            if (!supports_extension(caps, t))
                return bad_leaf("a required extension is not supported");
        for (auto t : required->proposal_types)
            if (!supports_proposal(caps, t))
                return bad_leaf("a required proposal is not supported");
        for (auto t : required->credential_types)
            if (!supports_credential(caps, t))
                return bad_leaf("a required credential is not supported");
    }
    // Extensions active in the group must be supported even when the required capabilities do not
    // name them.
    for (const auto &e : context.extensions)
        if (!supports_extension(caps, e.extension_type))
            return bad_leaf("a group context extension is not supported");
    if (!supports_credential(caps, leaf.credential.credential_type))
        return bad_leaf("its own credential type is not listed");
    for (const auto &e : leaf.extensions)
        if (!supports_extension(caps, e.extension_type))
            return bad_leaf("extension " + std::to_string(e.extension_type) + " is not listed");
    if (source == LeafNodeSource::key_package && now) {
        if (*now < leaf.lifetime.not_before || *now > leaf.lifetime.not_after)
            return bad_leaf("outside its lifetime");
    }
    // Support must hold both ways: the members must accept this leaf's credential type, and the
    // loop below makes sure that this leaf accepts the types they use.
    if (!facts.all_support(leaf.credential.credential_type))
        return bad_leaf("not every member supports its credential type");
    for (const auto &[type, count] : facts.in_use())
        if (count > 0 && !supports_credential(caps, type))
            return bad_leaf("it does not support a credential type in use");
    // A hit at the leaf's own index is the leaf itself when it is already in the tree. In
    // validate_tree, if leaves 3 and 5 share a key, both lookups give 3, so leaf 3 passes and leaf
    // 5 is refused.
    if (auto at = facts.signature_key_at(leaf.signature_key); at && *at != index)
        return bad_leaf("its signature key is already in the group");
    if (auto at = facts.encryption_key_at(leaf.encryption_key); at && *at != to_node(index))
        return bad_leaf("its encryption key is already in the group");
    return {};
}

namespace {

// Zero means to go by the hardware. The setting is shared by the whole process, and atomic because
// validations may read it while it is set.
std::atomic<unsigned> worker_threads{0};

// The result is at least 1 and at most one thread per 32 items: 100 leaves get up to 3 threads,
// and 31 leaves get one. The cap also applies to a number set by hand. hardware_concurrency() may
// return 0 when it does not know, hence the inner maximum.
unsigned threads_for(std::size_t items) {
    unsigned n = worker_threads.load();
    if (n == 0)
        n = std::max(1u, std::thread::hardware_concurrency());
    // Below a few dozen leaves per thread, starting threads costs more than it saves.
    std::size_t most = std::max<std::size_t>(1, items / 32);
    return static_cast<unsigned>(std::min<std::size_t>(n, most));
}

} // namespace

void set_worker_threads(unsigned n) {
    worker_threads.store(n);
}

// Checks a whole tree against the group context, with the steps that cover the entire tree first
// and the leaves last. The tree must not be edited while this runs, since the threads read it
// without a lock.
Result<void> validate_tree(const Suite &suite, const Tree &tree, const GroupContext &context) {
    if (tree.n_leaves() == 0)
        return bad_tree("empty tree");
    MLS_TRY_ASSIGN(Bytes hash, tree.root_hash(suite));
    if (hash != context.tree_hash)
        return bad_tree("the tree hash does not match the group context");
    MLS_TRY(tree.verify_parent_hashes(suite));
    MLS_TRY(tree.verify_structure());
    TreeFacts facts(tree);
    std::vector<LeafIndex> members = tree.members();
    // Each leaf's check (mostly its signature) stands alone, so the leaves are spread over
    // threads; the failure reported is the one of the lowest leaf, as one thread would find.
    unsigned n = threads_for(members.size());
    // Each part writes only its own element of these two vectors, so no lock is needed.
    // members.size() in failed_at stands for "no failure".
    std::vector<std::optional<Error>> failures(n);
    std::vector<std::size_t> failed_at(n, members.size());
    auto check = [&](unsigned part) {
        // Parts take every n-th leaf: with 3 threads, part 1 checks positions 1, 4, 7 and so on. A
        // part stops at its first failure, which is its lowest, so the lowest over the parts is
        // the lowest overall.
        for (std::size_t i = part; i < members.size(); i += n) {
            const LeafNode *leaf = tree.leaf(members[i]);
            // Passing the leaf's own source lets members of each kind through the source check.
            // The empty last argument skips lifetimes, so a member whose key package has since
            // expired does not spoil the tree.
            auto r = validate_leaf_node(suite, *leaf, leaf->leaf_node_source, context, facts,
                                        members[i], {});
            if (!r) {
                failures[part] = r.error();
                failed_at[part] = i;
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    // Part 0 runs on the calling thread, so a small tree starts no thread at all.
    for (unsigned t = 1; t < n; ++t)
        threads.emplace_back(check, t);
    check(0);
    // The failures may be read only after all threads have ended, and a std::thread destroyed
    // without being joined would end the program.
    for (auto &t : threads)
        t.join();
    std::size_t first = members.size();
    const Error *error = nullptr;
    for (unsigned t = 0; t < n; ++t)
        if (failures[t] && failed_at[t] < first) {
            first = failed_at[t];
            error = &*failures[t];
        }
    if (error)
        return std::unexpected(*error);
    return {};
}

} // namespace mls
