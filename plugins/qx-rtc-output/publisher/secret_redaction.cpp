/*
 * Masks secrets in place, with a separate pass over the text for each.
 */
#include "publisher/secret_redaction.h"

void redactSecrets(std::string &text, std::initializer_list<std::string_view> secrets)
{
	for (std::string_view secret : secrets) {
		if (secret.empty()) {
			continue;
		}
		// Resuming past the mark keeps a secret such as "red" from matching inside it for ever.
		for (std::size_t at = text.find(secret); at != std::string::npos;
		     at = text.find(secret, at + kRedactedMark.size())) {
			text.replace(at, secret.size(), kRedactedMark);
		}
	}
}
