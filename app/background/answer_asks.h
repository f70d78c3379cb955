// Answering the asks this person's other devices sent: the relay client plans one upload per
// thing to send, the uploads run without the account lock on a transfer handle of their own, and
// the client names the uploaded blobs in one "answer" per ask.
#pragma once

#include <string>
#include <vector>

namespace state {
struct Account;
}

namespace commands {

// At most this many passes of planning, uploading and answering per call.
inline constexpr int answer_passes = 50;

// Answers the asks queued on the account's relay client, pass by pass, locking the account only
// to plan and to finish. Gives the problems met, unscrubbed, in the order they arose; never
// fails as a whole. Without a relay client it gives nothing at once.
std::vector<std::string> answer_asks(state::Account &account);

} // namespace commands
