/*
 * Builds the two error cases that wrap another module's error and turns any case into its
 * sentence. The kind decides how the rest is read: Store and File keep their detail in nested_,
 * while the cases with a text of their own keep it in text_.
 */
#include "core/backup/error.h"

namespace backup_folder {

BackupFolderError BackupFolderError::store(store::StoreError e) {
    // text_ stays empty here, so text() says nothing for a wrapped error; message() or
    // store_error() has to be used.
    BackupFolderError out{Kind::Store, {}};
    out.nested_ = std::move(e);
    return out;
}

BackupFolderError BackupFolderError::file(files::FileError e) {
    BackupFolderError out{Kind::File, {}};
    out.nested_ = std::move(e);
    return out;
}

const store::StoreError *BackupFolderError::store_error() const {
    // get_if gives null when the variant holds another type, so callers can ask without checking
    // kind() first.
    return std::get_if<store::StoreError>(&nested_);
}

const files::FileError *BackupFolderError::file_error() const {
    return std::get_if<files::FileError>(&nested_);
}

std::string BackupFolderError::message() const {
    switch (kind_) {
    case Kind::Off:
        return "the folder backup is off";
    case Kind::NoIdentity:
        return "this device has no identity yet; there is nothing to back up";
    case Kind::NoAccountKey:
        return "this device has no account key; nothing can be backed up";
    case Kind::WrongRecoveryKey:
        return "this recovery key does not open this backup";
    case Kind::Damaged:
        return "the backup head is damaged: " + text_;
    case Kind::Write:
        return "the backup folder could not be written: " + text_;
    case Kind::Read:
        return "the backup folder could not be read: " + text_;
    case Kind::Dropbox:
        return "the Dropbox folder could not be read: " + text_;
    case Kind::Store:
        // std::get throws if the variant holds something else. It fits here because store() is
        // what makes this kind, and it fills nested_ before returning.
        return std::get<store::StoreError>(nested_).message();
    case Kind::File:
        return std::get<files::FileError>(nested_).message();
    }
    return text_;
}

} // namespace backup_folder
