/*
 * Pins the sentence that each listed backup folder error shows, and checks that wrapping the error
 * as a net::Error gives the Backup kind and leaves that sentence unchanged.
 */
#include "core/backup/error.h"
#include "core/net/error.h"

#include <gtest/gtest.h>

namespace {

TEST(BackupFolderError, ShowsItsSentenceAndKeepsItAsARelayError) {
    using E = backup_folder::BackupFolderError;
    // The store and file rows expect the wrapped error's own sentence with nothing in front of it,
    // while damaged, io, read and dropbox put a fixed opening before their detail. Each text is
    // checked twice below.
    struct Case {
        E error;
        std::string text;
    } cases[] = {
        {E::off(), "the folder backup is off"},
        {E::no_identity(), "this device has no identity yet; there is nothing to back up"},
        {E::no_account_key(), "this device has no account key; nothing can be backed up"},
        {E::wrong_recovery_key(), "this recovery key does not open this backup"},
        {E::damaged("x"), "the backup head is damaged: x"},
        {E::io(std::make_error_code(std::errc::no_space_on_device)),
         "the backup folder could not be written: No space left on device"},
        {E::read("y"), "the backup folder could not be read: y"},
        {E::dropbox("z"), "the Dropbox folder could not be read: z"},
        {E::store(store::StoreError::db("boom")), store::StoreError::db("boom").message()},
        {E::file(files::FileError::hash_mismatch()), "the file does not match its hash"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        auto e = net::Error::backup(c.error);
        EXPECT_EQ(e.kind(), net::Error::Kind::Backup);
        EXPECT_EQ(e.message(), c.text);
    }
}

} // namespace
