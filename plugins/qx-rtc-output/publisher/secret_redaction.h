#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Keeps the start's secrets (the service address, the token, the key's query) out of text that
// goes to a log, a report or the last error. Outside text is redacted before it is cleaned and
// cut, so that a secret is never left half in the text. Any thread.

inline constexpr std::string_view kRedactedMark = "<redacted>";

// Replaces every occurrence of each non-empty secret in `text` with kRedactedMark.
void redactSecrets(std::string &text, std::initializer_list<std::string_view> secrets);
