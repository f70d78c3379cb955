// The "Download my data" command: asks for a folder with the native picker, writes the data
// export there while holding the account, and answers with what was written.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"
#include "core/export/report.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace desktop {
class Dialogs;
}

namespace commands {

// A kept file that could not be copied, as the page sees it: {"name", "reason"}.
struct FileCopyFailureView {
    std::string name;
    std::string reason;
};
nlohmann::ordered_json to_json(const FileCopyFailureView &failure);

// {"cancelled": true}, or {"folder", "rooms", "messages", "filesCopied", "filesMissing",
// "filesFailed"} in that order for a finished export.
nlohmann::ordered_json data_export_answer(const data_export::ExportReport &report);
nlohmann::ordered_json data_export_cancelled();

// The command body. Refuses while a backup runs (before the picker opens, and again after it);
// the export's failure is its "{step}: {message}" text made readable.
dispatcher::Result export_my_data(state::Account &account, desktop::Dialogs &dialogs);

// Binds export_my_data; the dialogs must outlive the dispatcher's calls.
void bind_export_my_data(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app, desktop::Dialogs &dialogs);

} // namespace commands
