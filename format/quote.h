// Quoting of a text between double quotes, the form used in flag usage listings
// and generated configuration files: backslash before " and \, control
// characters as \a \b \f \n \r \t \v or \xNN, invalid bytes as \xNN, other
// unprintable characters as \uNNNN or \UNNNNNNNN; printable characters stay.
#pragma once

#include <string>
#include <string_view>

namespace sorrel {

std::string quoteText(std::string_view text);

}  // namespace sorrel
