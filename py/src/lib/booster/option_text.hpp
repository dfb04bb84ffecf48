#pragma once
// Text handling of the booster's parsed options: normalisation before alias
// matching and the quoted form a refused value takes in a message.
#include <string>
#include <string_view>

namespace vostrel::py {

// Trims Unicode whitespace at both ends, then lower-cases A-Z only.
std::string normalize_option_text(std::string_view s);

// No trim; every '-' becomes '_', then A-Z are lower-cased.
std::string normalize_objective_name(std::string_view s);

// A double-quoted literal: \" \\ \n \r \t \0 escaped, other control
// characters as \u{hex}.
std::string quote_text(std::string_view s);

}  // namespace vostrel::py
