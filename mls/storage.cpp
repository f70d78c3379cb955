/*
 * Turns key pairs, key packages, pre-shared keys and secret trees into bytes and back, and
 * supplies a map-backed Storage and a cache of loaded trees. A store function builds a JSON
 * object, dumps it to text and puts it under a kind and a key; the matching load gets the text,
 * parses it and checks the fields. Absence and damage stay apart: a load of a missing value
 * succeeds with an empty optional, while one that does not parse ends in damaged_storage. Secret
 * trees go through a binary Writer and Reader format instead, where encoder and decoder must agree
 * on the order of the fields.
 */
#include "mls/storage.h"

#include "crypto/encoding.h"
#include "mls/ratchet_tree.h"

namespace mls {

namespace {

// The decoded secret first lands in a plain Bytes, so that buffer is overwritten once the Secret
// has been made from it. The wipe has to stay after to_secret, which reads the buffer.
Result<Secret> secret_field(const nlohmann::json &j, const char *name) {
    MLS_TRY_ASSIGN(Bytes b, hex_field(j, name));
    Secret s = crypto::to_secret(b);
    crypto::wipe(b.data(), b.size());
    return s;
}

// A list of 32 numbers 0..255.
Result<Bytes> byte_list(nlohmann::json &object, const char *name) {
    // The object is taken non-const because reading is destructive: each number is set to 0 in the
    // parsed JSON once it is copied, so the key does not linger there. A second read of the same
    // field would give 32 zeros.
    auto f = object.find(name);
    if (f == object.end() || !f->is_array() || f->size() != 32)
        return damaged_storage(std::string("field ") + name);
    Bytes out;
    // With room for all 32 bytes up front push_back never reallocates, which would leave part of
    // the key behind in freed memory.
    out.reserve(32);
    for (auto &v : *f) {
        // The type is tested before get is called, so strings, -1 and 1.5 are refused and not
        // converted. The range test keeps the cast below from cutting a number: 255 passes, 256
        // fails where the cast would make it 0.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255)
            return damaged_storage(std::string("field ") + name);
        out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
        v = 0;
    }
    return out;
}

// Does for a length-prefixed binary field what secret_field does for a hex one, with the same wipe
// of the intermediate buffer.
Result<Secret> read_secret(Reader &r) {
    MLS_TRY_ASSIGN(Bytes b, r.opaque());
    Secret s = crypto::to_secret(b);
    crypto::wipe(b.data(), b.size());
    return s;
}

} // namespace

// ---- memory storage ----

Result<std::optional<Bytes>> MemoryStorage::get(StateKind kind, ByteView key) {
    auto f = values_.find({kind, Bytes(key.begin(), key.end())});
    if (f == values_.end())
        return std::optional<Bytes>{};
    // The caller gets its own copy, so it may wipe the bytes after use, as load_signature_key_pair
    // does, without touching the stored value.
    return std::optional<Bytes>(f->second);
}

Result<void> MemoryStorage::put(StateKind kind, ByteView key, ByteView value) {
    values_[{kind, Bytes(key.begin(), key.end())}] = Bytes(value.begin(), value.end());
    return {};
}

Result<void> MemoryStorage::remove(StateKind kind, ByteView key) {
    // Erasing by key does nothing when the key is absent, which is how removing a missing value
    // succeeds.
    values_.erase({kind, Bytes(key.begin(), key.end())});
    return {};
}

Result<std::vector<std::pair<std::uint32_t, Bytes>>> MemoryStorage::rows(StateKind kind,
                                                                         ByteView group_id) {
    // The inner map is ordered by index, so walking it gives the ascending order the interface
    // promises. A group without rows gives an empty list, not an error.
    std::vector<std::pair<std::uint32_t, Bytes>> out;
    auto f = rows_.find({kind, Bytes(group_id.begin(), group_id.end())});
    if (f != rows_.end())
        for (const auto &[i, v] : f->second)
            out.emplace_back(i, v);
    return out;
}

Result<void> MemoryStorage::put_row(StateKind kind, ByteView group_id, std::uint32_t index,
                                    ByteView value) {
    rows_[{kind, Bytes(group_id.begin(), group_id.end())}][index] =
        Bytes(value.begin(), value.end());
    return {};
}

Result<void> MemoryStorage::remove_rows(StateKind kind, ByteView group_id, std::uint32_t from) {
    auto f = rows_.find({kind, Bytes(group_id.begin(), group_id.end())});
    if (f == rows_.end())
        return {};
    // lower_bound finds the first index that is not below from. With rows 0, 2 and 5 and from = 2,
    // rows 2 and 5 go and row 0 stays; from = 0 removes the whole group.
    f->second.erase(f->second.lower_bound(from), f->second.end());
    // A group left without rows loses its outer entry too, so rows_ does not collect empty maps.
    if (f->second.empty())
        rows_.erase(f);
    return {};
}

// Both maps sort by kind before key, so the entries of one key are not adjacent and everything is
// scanned. Only value bytes count, as in total_size; keys and row indexes do not.
std::size_t MemoryStorage::size_of(ByteView key) const {
    std::size_t n = 0;
    for (const auto &[k, v] : values_)
        if (std::equal(k.second.begin(), k.second.end(), key.begin(), key.end()))
            n += v.size();
    for (const auto &[k, list] : rows_)
        if (std::equal(k.second.begin(), k.second.end(), key.begin(), key.end()))
            for (const auto &[i, v] : list)
                n += v.size();
    return n;
}

std::size_t MemoryStorage::total_size() const {
    std::size_t n = 0;
    for (const auto &[k, v] : values_)
        n += v.size();
    for (const auto &[k, list] : rows_)
        for (const auto &[i, v] : list)
            n += v.size();
    return n;
}

// MemoryStorage does not override this, so it has no token to offer either.
Result<std::optional<Bytes>> Storage::rows_token(StateKind, ByteView) {
    return std::optional<Bytes>{};
}

// ---- tree cache ----

struct TreeCache::Entry {
    // The token the rows had when the tree was kept; find compares it byte for byte.
    Bytes token;
    Tree tree;
};

// Constructor and destructor are defined here because the header only declares Entry, and
// destroying a unique_ptr needs the complete type.
TreeCache::TreeCache() = default;
TreeCache::~TreeCache() = default;

// An unknown group and a changed token both give nothing. A stale entry stays in the map until
// keep replaces it or the cache is cleared. The tree is returned by value, so the entry itself is
// not handed out.
std::optional<Tree> TreeCache::find(ByteView group_id, ByteView token) const {
    auto f = entries_.find(Bytes(group_id.begin(), group_id.end()));
    if (f == entries_.end() ||
        !std::equal(f->second->token.begin(), f->second->token.end(), token.begin(), token.end()))
        return std::nullopt;
    return f->second->tree;
}

void TreeCache::keep(ByteView group_id, Bytes token, const Tree &tree) {
    // A store has few groups in use at once; past a bound the cache starts afresh.
    if (entries_.size() >= 64)
        entries_.clear();
    entries_[Bytes(group_id.begin(), group_id.end())] =
        std::make_unique<Entry>(Entry{std::move(token), tree});
}

void TreeCache::clear() {
    entries_.clear();
}

// ---- JSON ----

Bytes json_bytes(const nlohmann::json &value) {
    // Without an indent argument dump writes compact text. The default object type of
    // nlohmann::json sorts its keys, so equal values give equal bytes.
    std::string text = value.dump();
    return Bytes(text.begin(), text.end());
}

Result<nlohmann::json> parse_stored(ByteView text) {
    // The final false turns exceptions off: malformed text comes back as a discarded value. Valid
    // JSON that is not an object, such as a bare list, is refused as well, so callers can look up
    // fields at once.
    auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return damaged_storage("value");
    return j;
}

Result<Bytes> hex_field(const nlohmann::json &object, const char *name) {
    auto f = object.find(name);
    // The type test must come before get_ref, which throws when the value is not a string.
    if (f == object.end() || !f->is_string())
        return damaged_storage(std::string("field ") + name);
    auto b = encoding::hex_decode(f->get_ref<const std::string &>());
    if (!b)
        return damaged_storage(std::string("field ") + name);
    return std::move(*b);
}

// ---- key pairs, key packages, PSKs ----

// A signature key pair is kept as {"private": [32 numbers], "public": [32 numbers],
// "signature_scheme": "ED25519"}, the form applications keep their own Ed25519 key pairs in.
Result<void> store_signature_key_pair(Storage &storage, const SignatureKeyPair &pair) {
    // The private key becomes a list of numbers and not hex, because byte_list reads it back. Both
    // keys must be 32 bytes long, the only count byte_list accepts.
    nlohmann::json priv = nlohmann::json::array();
    for (std::uint8_t b : pair.private_key)
        priv.push_back(b);
    nlohmann::json j{
        {"private", std::move(priv)}, {"public", pair.public_key}, {"signature_scheme", "ED25519"}};
    Bytes value = json_bytes(j);
    // The result is held and not returned at once, so the text with the private key is wiped
    // whether or not put succeeded.
    auto r = storage.put(StateKind::signature_key_pair, pair.public_key, value);
    crypto::wipe(value.data(), value.size());
    return r;
}

Result<std::optional<SignatureKeyPair>> load_signature_key_pair(Storage &storage,
                                                                ByteView public_key) {
    MLS_TRY_ASSIGN(auto value, storage.get(StateKind::signature_key_pair, public_key));
    if (!value)
        return std::optional<SignatureKeyPair>{};
    // The parse result is kept unopened until the raw text is wiped; MLS_TRY_ASSIGN here would
    // return on a parse error before the wipe.
    auto j = parse_stored(*value);
    crypto::wipe(value->data(), value->size());
    if (!j)
        return std::unexpected(j.error());
    // No type test is needed: a JSON value that is not a string compares unequal to the name and
    // is refused too.
    auto scheme = j->find("signature_scheme");
    if (scheme == j->end() || *scheme != "ED25519")
        return damaged_storage("signature key pair");
    SignatureKeyPair pair;
    MLS_TRY_ASSIGN(Bytes seed, byte_list(*j, "private"));
    pair.private_key = crypto::to_secret(seed);
    crypto::wipe(seed.data(), seed.size());
    MLS_TRY_ASSIGN(pair.public_key, byte_list(*j, "public"));
    return std::optional<SignatureKeyPair>(std::move(pair));
}

Result<void> delete_signature_key_pair(Storage &storage, ByteView public_key) {
    return storage.remove(StateKind::signature_key_pair, public_key);
}

Result<Bytes> store_key_package(Storage &storage, const Suite &suite,
                                const KeyPackageBundle &bundle) {
    // The package is encoded once, and the same bytes are both hashed into the reference and
    // stored, so the reference always matches the stored text.
    MLS_TRY_ASSIGN(Bytes encoded, encode(bundle.key_package));
    MLS_TRY_ASSIGN(Bytes ref, suite.make_key_package_ref(encoded));
    nlohmann::json j{{"key_package", encoding::hex(encoded)},
                     {"init_private", encoding::hex(bundle.init_private)},
                     {"encryption_private", encoding::hex(bundle.encryption_private)}};
    MLS_TRY(storage.put(StateKind::key_package, ref, json_bytes(j)));
    return ref;
}

Result<std::optional<KeyPackageBundle>> load_key_package(Storage &storage, ByteView ref) {
    MLS_TRY_ASSIGN(auto value, storage.get(StateKind::key_package, ref));
    if (!value)
        return std::optional<KeyPackageBundle>{};
    MLS_TRY_ASSIGN(auto j, parse_stored(*value));
    KeyPackageBundle b;
    MLS_TRY_ASSIGN(Bytes encoded, hex_field(j, "key_package"));
    // A decoding error is replaced by a storage error, since the bytes came from the store and the
    // fault must not look like refused input.
    auto kp = decode<KeyPackage>(encoded);
    if (!kp)
        return damaged_storage("key package");
    b.key_package = std::move(*kp);
    MLS_TRY_ASSIGN(b.init_private, secret_field(j, "init_private"));
    MLS_TRY_ASSIGN(b.encryption_private, secret_field(j, "encryption_private"));
    return std::optional<KeyPackageBundle>(std::move(b));
}

Result<void> delete_key_package(Storage &storage, ByteView ref) {
    return storage.remove(StateKind::key_package, ref);
}

Result<void> store_encryption_key_pair(Storage &storage, const HpkeKeyPair &pair) {
    // The public key is written into the value although it is also the lookup key, so that load
    // can rebuild the pair from the value alone.
    nlohmann::json j{{"private", encoding::hex(pair.private_key)},
                     {"public", encoding::hex(pair.public_key)}};
    return storage.put(StateKind::encryption_key_pair, pair.public_key, json_bytes(j));
}

Result<std::optional<HpkeKeyPair>> load_encryption_key_pair(Storage &storage, ByteView public_key) {
    MLS_TRY_ASSIGN(auto value, storage.get(StateKind::encryption_key_pair, public_key));
    if (!value)
        return std::optional<HpkeKeyPair>{};
    MLS_TRY_ASSIGN(auto j, parse_stored(*value));
    HpkeKeyPair pair;
    MLS_TRY_ASSIGN(pair.private_key, secret_field(j, "private"));
    MLS_TRY_ASSIGN(pair.public_key, hex_field(j, "public"));
    return std::optional<HpkeKeyPair>(std::move(pair));
}

Result<void> delete_encryption_key_pair(Storage &storage, ByteView public_key) {
    return storage.remove(StateKind::encryption_key_pair, public_key);
}

Result<void> store_psk(Storage &storage, ByteView psk_id, ByteView psk) {
    // The single field is wrapped in an object because parse_stored accepts nothing else.
    nlohmann::json j{{"psk", encoding::hex(psk)}};
    return storage.put(StateKind::psk, psk_id, json_bytes(j));
}

Result<std::optional<Secret>> load_psk(Storage &storage, ByteView psk_id) {
    MLS_TRY_ASSIGN(auto value, storage.get(StateKind::psk, psk_id));
    if (!value)
        return std::optional<Secret>{};
    MLS_TRY_ASSIGN(auto j, parse_stored(*value));
    MLS_TRY_ASSIGN(Secret psk, secret_field(j, "psk"));
    return std::optional<Secret>(std::move(psk));
}

Result<void> delete_psk(Storage &storage, ByteView psk_id) {
    return storage.remove(StateKind::psk, psk_id);
}

// The epoch always takes eight bytes, most significant first, so the last eight bytes of a key are
// the epoch whatever the group id's length. Epoch 258 appends six zero bytes, then 1 and 2. The
// loop counter must be signed, or i >= 0 would never become false.
Bytes resumption_psk_key(ByteView group_id, std::uint64_t epoch) {
    Bytes key(group_id.begin(), group_id.end());
    for (int i = 7; i >= 0; --i)
        key.push_back(static_cast<std::uint8_t>(epoch >> (8 * i)));
    return key;
}

// ---- secret trees ----

struct SecretTreeCodec {
    // Has to mirror read_ratchet field by field. The bytes carry no field names or version, so a
    // field added to one must be added to the other at the same place.
    static void write_ratchet(Writer &w, const HashRatchet &r) {
        w.opaque(r.secret_);
        w.u32(r.next_generation_);
        // The count goes before the skipped keys because another ratchet or leaf may follow
        // directly, with nothing else to mark the end.
        w.u32(static_cast<std::uint32_t>(r.skipped_.size()));
        for (const auto &[g, k] : r.skipped_) {
            w.u32(g);
            w.opaque(k.key);
            w.opaque(k.nonce);
        }
    }

    static Result<HashRatchet> read_ratchet(Reader &r, const Suite &suite, RatchetLimits limits) {
        MLS_TRY_ASSIGN(Secret secret, read_secret(r));
        // Suite and limits are not part of the bytes; the ratchet takes those the caller passes at
        // decoding time.
        HashRatchet out(suite, std::move(secret), limits);
        MLS_TRY_ASSIGN(out.next_generation_, r.u32());
        MLS_TRY_ASSIGN(std::uint32_t n, r.u32());
        for (std::uint32_t i = 0; i < n; ++i) {
            RatchetKey k;
            MLS_TRY_ASSIGN(k.generation, r.u32());
            MLS_TRY_ASSIGN(k.key, read_secret(r));
            MLS_TRY_ASSIGN(k.nonce, read_secret(r));
            // The generation is copied out first so that the map key does not depend on k, which
            // is moved from in the same call. If a generation occurs twice, emplace keeps the
            // first.
            std::uint32_t g = k.generation;
            out.skipped_.emplace(g, std::move(k));
        }
        return out;
    }

    // Writes the two leaf counts, then the counted nodes, then the counted ratchet pairs. A tree
    // with neither nodes nor ratchets left takes 16 bytes, four 32-bit numbers.
    static Result<Bytes> encode(const SecretTree &t) {
        Writer w;
        w.u32(t.n_leaves_);
        w.u32(t.tree_leaves_);
        w.u32(static_cast<std::uint32_t>(t.nodes_.size()));
        for (const auto &[n, s] : t.nodes_) {
            w.u32(n);
            w.opaque(s);
        }
        w.u32(static_cast<std::uint32_t>(t.leaves_.size()));
        for (const auto &[n, pair] : t.leaves_) {
            w.u32(n);
            // The order of the two ratchets is the only thing telling them apart, and decode reads
            // them back in the same order.
            write_ratchet(w, pair.first);
            write_ratchet(w, pair.second);
        }
        return std::move(w).take();
    }

    static Result<SecretTree> decode(const Suite &suite, ByteView bytes, RatchetLimits limits) {
        Reader r(bytes);
        MLS_TRY_ASSIGN(std::uint32_t n_leaves, r.u32());
        SecretTree t(suite, n_leaves, limits);
        MLS_TRY_ASSIGN(t.tree_leaves_, r.u32());
        MLS_TRY_ASSIGN(std::uint32_t n_nodes, r.u32());
        // The stored count only bounds the loop and reserves no memory. A damaged, huge count ends
        // with a read error as soon as the bytes run out.
        for (std::uint32_t i = 0; i < n_nodes; ++i) {
            MLS_TRY_ASSIGN(std::uint32_t n, r.u32());
            MLS_TRY_ASSIGN(Secret s, read_secret(r));
            t.nodes_.emplace(n, std::move(s));
        }
        MLS_TRY_ASSIGN(std::uint32_t n_ratchets, r.u32());
        for (std::uint32_t i = 0; i < n_ratchets; ++i) {
            MLS_TRY_ASSIGN(std::uint32_t n, r.u32());
            MLS_TRY_ASSIGN(HashRatchet hs, read_ratchet(r, suite, limits));
            MLS_TRY_ASSIGN(HashRatchet app, read_ratchet(r, suite, limits));
            t.leaves_.emplace(n, std::pair{std::move(hs), std::move(app)});
        }
        MLS_TRY(r.done());
        // Numbers that read well can still contradict each other: 5 leaves in a tree 8 wide pass,
        // 5 in a tree 4 wide are refused, as is a tree without leaves.
        if (t.n_leaves_ == 0 || t.tree_leaves_ < t.n_leaves_)
            return damaged_storage("secret tree");
        return t;
    }
};

Result<Bytes> encode_secret_tree(const SecretTree &tree) {
    return SecretTreeCodec::encode(tree);
}

Result<SecretTree> decode_secret_tree(const Suite &suite, ByteView bytes, RatchetLimits limits) {
    // Reader errors leave the codec with their own kind. Replacing them all here is what makes
    // every failure a storage error, as the header promises.
    auto t = SecretTreeCodec::decode(suite, bytes, limits);
    if (!t)
        return damaged_storage("secret tree");
    return t;
}

} // namespace mls
