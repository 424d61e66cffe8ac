/*
 * Keeps a short list of failures, ordered by when they were recorded and searched by object
 * address. Writers replace an object's entry and readers copy it out, all under one mutex, so no
 * reference into the list leaves this class.
 */
#include "janus_failure_details.h"

#include <algorithm>
#include <cstring>

#include "qxrtc/failure_detail.h"
#include "qx_base/clean_text.h"

namespace qxrtc_janus {

void FailureDetails::set(const void *object, int code, const std::string &text)
{
	Entry entry{object, code > 0 ? code : 0, qx_text::clean(text, QXRTC_FAILURE_TEXT_BYTES - 1)};
	std::lock_guard lock(mutex);
	// Erasing first keeps one entry per object and moves a repeated failure to the newest end;
	// with 64 kept, replacing one of them pushes no other out.
	std::erase_if(entries, [object](const Entry &kept) { return kept.object == object; });
	if (entries.size() >= kMaximumKept) {
		entries.pop_front();
	}
	entries.push_back(std::move(entry));
}

void FailureDetails::forget(const void *object)
{
	std::lock_guard lock(mutex);
	std::erase_if(entries, [object](const Entry &kept) { return kept.object == object; });
}

bool FailureDetails::read(const void *object, QxrtcFailureDetail &detail) const
{
	std::lock_guard lock(mutex);
	const auto found =
	    std::find_if(entries.begin(), entries.end(), [object](const Entry &kept) { return kept.object == object; });
	if (found == entries.end()) {
		return false;
	}
	detail.code = found->code;
	const std::size_t length = std::min(found->text.size(), sizeof(detail.text) - 1);
	std::memcpy(detail.text, found->text.data(), length);
	detail.text[length] = '\0';
	return true;
}

} // namespace qxrtc_janus
