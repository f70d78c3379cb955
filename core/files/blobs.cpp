// Blobs: sealing a history snapshot into a temporary file, reserving a blob ("blobStart"), the
// download rights ("blobGet"), fetching a sealed snapshot blob and importing it.
#include "core/files/blobs.h"

#include "core/files/transfers.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/snapshot.h"
#include "crypto/crypto.h"

#include <future>

namespace net {

namespace {

// Folds a request that got no reply and the outcome of reply->ok() into one result. Callers keep
// the reply in a local variable for as long as they read through the pointer.
Result<const json::Sorted *> ok_of(const Result<Reply> &reply) {
    if (!reply)
        return std::unexpected(reply.error());
    return reply->ok();
}

// The system's temporary folder, as TempFile::make takes it.
std::filesystem::path temp_folder() {
    // The error_code overload reports failure without throwing, which lets the fallback below take
    // over.
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : dir;
}

} // namespace

// Draws a new random key for each call and streams the store's export through the sealer into the
// file. The result carries the temporary file together with what finish() gave, so the file's
// owner lives on with the caller.
Result<SealedTemp> Client::seal_snapshot_to_temp(bool account_key,
                                                 const std::vector<std::string> &rooms) {
    // Owned only once made, so that a failed creation never removes what stands at the path.
    const auto path = temp_folder() / ("quendal-sealed-" + message::new_id() + ".tmp");
    auto out = create_private_file(path);
    if (!out)
        return std::unexpected(
            Error::connection("making " + path_name(path) + " failed: " + out.error().message()));
    // Declared before the sealer, which is therefore destroyed first on an early return, ahead of
    // the file's owner.
    TempFile temp = TempFile::at(path);
    crypto::Secret key(32);
    if (auto drawn = crypto::fill_random(key); !drawn)
        return std::unexpected(Error::file(
            files::FileError::io("the system's random source failed: " + drawn.error().message())
                .message()));
    auto sealer = files::Sealer::with_key(std::move(*out), key);
    if (!sealer)
        return std::unexpected(Error::file(sealer.error().message()));
    snapshot::SealerWriter writer(*sealer);
    if (auto written = store_.export_snapshot(writer, account_key, rooms); !written)
        return std::unexpected(Error::store(written.error()));
    // Finishing consumes the sealer, so it has to come after the export has written its last byte
    // through the writer.
    auto sealed = std::move(*sealer).finish();
    if (!sealed)
        return std::unexpected(Error::file(sealed.error().message()));
    return SealedTemp{std::move(temp), std::move(*sealed)};
}

// The person is looked up first, since the blob's address is built from it; without one no request
// is sent. The size and hash given here must be those of the bytes to be uploaded.
Result<BlobStart> Client::start_blob(std::string_view kind, std::span<const std::uint8_t> sha256,
                                     std::uint64_t size) {
    auto own = person();
    if (!own)
        return std::unexpected(own.error());
    json::Sorted body = json::Sorted::object();
    body["kind"] = std::string(kind);
    body["size"] = size;
    body["sha256"] = hex(sha256);
    auto reply = request("blobStart", std::move(body));
    auto ok = ok_of(reply);
    if (!ok)
        return std::unexpected(ok.error());
    auto id = field_str(**ok, "id");
    if (!id)
        return std::unexpected(id.error());
    auto token = field_str(**ok, "token");
    if (!token)
        return std::unexpected(token.error());
    // Id and token are copied into strings of their own, because the reply ends with this call.
    return BlobStart{std::string(*id), blob_address(base_, *own, *id), std::string(*token)};
}

Result<BlobDownload> Client::blob_download(std::string_view blob) {
    auto own = person();
    if (!own)
        return std::unexpected(own.error());
    json::Sorted body = json::Sorted::object();
    body["blob"] = std::string(blob);
    auto reply = request("blobGet", std::move(body));
    auto ok = ok_of(reply);
    if (!ok)
        return std::unexpected(ok.error());
    auto token = field_str(**ok, "token");
    if (!token)
        return std::unexpected(token.error());
    BlobDownload got{std::string(*token), blob_address(base_, *own, blob), std::nullopt};
    // The size is optional here: if it is absent, negative or not a number, got.size stays empty
    // and the call still succeeds. download_sealed_blob is the one that insists on it.
    if (const auto &size = field(**ok, "size"); size.is_number_unsigned())
        got.size = size.get<std::uint64_t>();
    return got;
}

// Asks for the rights, compares sizes, makes an empty private file and only then fetches into it.
// A refusal over the size therefore leaves nothing on disk.
Result<void> Client::download_sealed_blob(std::string_view blob, std::uint64_t plain_size,
                                          const std::filesystem::path &path) {
    auto got = blob_download(blob);
    if (!got)
        return std::unexpected(got.error());
    if (!got->size)
        return std::unexpected(Error::protocol("blobGet answered without a size"));
    const std::uint64_t held = *got->size;
    // The caller knows the plain size while the server reports the sealed one, so the plain size
    // is converted before the two are compared.
    const std::uint64_t expected = files::encrypted_size(plain_size);
    if (held != expected)
        return std::unexpected(Error::file("the server holds " + std::to_string(held) +
                                           " bytes, but the snapshot seals to " +
                                           std::to_string(expected)));
    {
        // Closed again at once, as get_encrypted is given the path and not this handle. If
        // creation fails the function returns before the removal below, so whatever stood at the
        // path stays.
        auto made = create_private_file(path);
        if (!made)
            return std::unexpected(Error::connection("making " + path_name(path) +
                                                     " failed: " + made.error().message()));
        if (auto closed = made->close(); !closed)
            return std::unexpected(Error::connection("making " + path_name(path) +
                                                     " failed: " + closed.error().message()));
    }
    // On failure the removal is waited for, so it has been tried by the time the caller sees the
    // error. Its own error code is dropped, which leaves the fetch error as the one reported.
    if (auto fetched = get_encrypted(got->url, got->token, path, expected); !fetched) {
        // The file is ours (made above); its removal runs off the calling task.
        std::async(std::launch::async, [p = path] {
            std::error_code ec;
            std::filesystem::remove(p, ec);
        }).wait();
        return std::unexpected(fetched.error());
    }
    return {};
}

// Reads the sealed file through a chain: the store pulls from the reader, the reader from the
// opener, and the opener from the file. The error kind tells which stage failed: connection for
// opening the file, file for setting up the opener, store for the import itself.
Result<std::pair<std::uint64_t, std::uint64_t>>
Client::import_sealed_snapshot(const std::filesystem::path &path, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> sha256, std::uint64_t plain_size,
                               std::set<std::string> *held) {
    auto in = files::File::open_read(path);
    if (!in)
        return std::unexpected(
            Error::connection("opening " + path_name(path) + " failed: " + in.error().message()));
    auto opener = files::Opener::make(std::move(*in), key, sha256, plain_size);
    if (!opener)
        return std::unexpected(Error::file(opener.error().message()));
    snapshot::OpenerReader reader(*opener);
    // The reader refers to the opener, so both must outlive this call. The pair of counts comes
    // back just as the store gives it.
    auto imported = store_.import_snapshot(reader, incoming_check_, held);
    if (!imported)
        return std::unexpected(Error::store(imported.error()));
    return *imported;
}

} // namespace net
