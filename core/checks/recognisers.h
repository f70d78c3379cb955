// The recognisers of the leak check: secrets of known forms, secrets in setting lines, e-mail
// addresses, bank account numbers (IBAN), phone numbers, dates of birth, home addresses and paths
// that name a user. Each searches the text in place and claims what it accepts.
#pragma once

#include "core/checks/leak.h"
#include "core/checks/pattern.h"

#include <string_view>

namespace checks {

// The steps of the leak check, in its order. Each claims the findings it accepts; a search that
// its time limit stops claims the rest of the text with the step's kind.
void secret_table(std::string_view text, Claims &claims, Budget budget);
void setting_lines(std::string_view text, Claims &claims, Budget budget);
void emails(std::string_view text, Claims &claims, Budget budget);
void bank_accounts(std::string_view text, Claims &claims, Budget budget);
void phone_numbers(std::string_view text, Claims &claims, Budget budget);
void birth_dates(std::string_view text, Claims &claims, Budget budget);
void home_addresses(std::string_view text, Claims &claims, Budget budget);
void user_paths(std::string_view text, Claims &claims, Budget budget);

// True when a setting name ends in a password word (English or German), with the key, value and
// base parts and the environment ending that may follow it.
bool password_name(std::string_view name);
// True when `candidate`, without its white space, is 15 to 34 characters of upper-case letters
// and digits whose check digits hold (ISO 13616, MOD 97-10).
bool iban_valid(std::string_view candidate);
// Whether the value of a setting line counts as a secret: `name` is the setting's name, `quoted`
// tells whether a quote opened the value, and `after` is the text right after the value.
bool setting_value(std::string_view name, bool quoted, std::string_view value,
                   std::string_view after);

// The searches that a backtracking engine would run in more than linear time, in linear forms
// with the same matches and groups.
// E-mail addresses; groups: the local part, the domain, its top-level domain, a colon after it.
Matches email_matches(std::string_view text, Budget budget);
// A password in an address: a lower-case scheme, "://", a user name, ":", a password and "@".
Matches address_password_matches(std::string_view text, Budget budget);
// Phone numbers; groups: a number written with "+", or one written with 00 or 0.
Matches phone_matches(std::string_view text, Budget budget);
// German-style and English-style street addresses with a house number.
Matches home_address_matches(std::string_view text, Budget budget);

} // namespace checks
