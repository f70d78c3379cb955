// backup_folder::BackupFolderError: the one error of the folder backup (and of finding Dropbox
// folders for it), with the sentence users see. Callers outside the backup keep that sentence.
#pragma once

#include "core/files/files.h"
#include "core/store/error.h"

#include <string>
#include <system_error>
#include <variant>

namespace backup_folder {

class BackupFolderError {
public:
    enum class Kind {
        Off,              // "the folder backup is off"
        NoIdentity,       // "this device has no identity yet; there is nothing to back up"
        NoAccountKey,     // "this device has no account key; nothing can be backed up"
        WrongRecoveryKey, // "this recovery key does not open this backup"
        Damaged,          // "the backup head is damaged: {}"
        Write,            // "the backup folder could not be written: {}"
        Read,             // "the backup folder could not be read: {}"
        Dropbox,          // "the Dropbox folder could not be read: {}"
        Store,            // the store error's own text
        File,             // the file error's own text
    };

    static BackupFolderError off() { return {Kind::Off, {}}; }
    static BackupFolderError no_identity() { return {Kind::NoIdentity, {}}; }
    static BackupFolderError no_account_key() { return {Kind::NoAccountKey, {}}; }
    static BackupFolderError wrong_recovery_key() { return {Kind::WrongRecoveryKey, {}}; }
    static BackupFolderError damaged(std::string text) { return {Kind::Damaged, std::move(text)}; }
    static BackupFolderError write(std::string text) { return {Kind::Write, std::move(text)}; }
    static BackupFolderError read(std::string text) { return {Kind::Read, std::move(text)}; }
    static BackupFolderError dropbox(std::string text) { return {Kind::Dropbox, std::move(text)}; }
    static BackupFolderError store(store::StoreError e);
    static BackupFolderError file(files::FileError e);
    // A file-system failure without a case of its own: Write with the system's text.
    static BackupFolderError io(std::error_code ec) { return write(ec.message()); }

    Kind kind() const { return kind_; }
    // The text of Damaged, Write, Read and Dropbox.
    const std::string &text() const { return text_; }
    // The nested error of Store or File; null for the other cases.
    const store::StoreError *store_error() const;
    const files::FileError *file_error() const;
    // The text users see, e.g. "the backup folder could not be written: No space left on device".
    std::string message() const;

private:
    BackupFolderError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
    std::variant<std::monostate, store::StoreError, files::FileError> nested_;
};

} // namespace backup_folder
