#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

struct QxrtcFailureDetail;

namespace qxrtc_janus {

// The last failure of each object the library hands out (the client, its rooms), read through
// qxrtc_failure_detail (qxrtc/failure_detail.h). Any thread; every call holds one lock only
// for a copy. The key is the object's address as the caller knows it (`qxrtc::IRtcClient *`,
// `qxrtc::IRoom *`); counted objects are never freed, so an address never names another one.
class FailureDetails {
public:
	// At most this many failures are kept; the oldest goes first.
	static constexpr std::size_t kMaximumKept = 64;

	// Records why `object` failed: `code` is the server's (0 for none, negative codes are
	// taken as none), `text` is cleaned and cut to fit the public record.
	void set(const void *object, int code, const std::string &text);
	// Forgets `object`'s failure (a new attempt begins, or the object is gone).
	void forget(const void *object);
	// Fills `detail` (whose structSize the caller checked) with `object`'s failure; false
	// when none is known.
	bool read(const void *object, QxrtcFailureDetail &detail) const;

private:
	struct Entry {
		const void *object;
		int32_t code;
		std::string text;
	};

	mutable std::mutex mutex;
	std::deque<Entry> entries; // guarded by `mutex`
};

} // namespace qxrtc_janus
