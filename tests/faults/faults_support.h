#pragma once

// What the fault tests share: a listener that a test can wait on, waiting until all is quiet,
// the publisher's log lines, frame records the loopback accepts, the counted-object balance,
// and bounds read from the environment.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publisher/qxrtc_publisher_listener.h"
#include "qxrtc/media_frames.h"
#include "media_records.h"
#include "qxrtc_loopback/loopback_control.h"

namespace qxfaults {

// A guard against a hang, never a timing expectation.
inline constexpr std::chrono::milliseconds kHangBound{30000};

// An integer from the environment variable `name`, or `fallback` when unset or not a number.
inline long environmentNumber(const char *name, long fallback)
{
	const char *text = std::getenv(name);
	if (text == nullptr || *text == '\0') {
		return fallback;
	}
	char *end = nullptr;
	const long value = std::strtol(text, &end, 10);
	return *end == '\0' && value > 0 ? value : fallback;
}

// Records the publisher's results, in order, and lets a test wait for the next one.
class WaitingListener final : public QxrtcPublisherListener {
public:
	struct Result {
		int32_t code;
		std::string conferenceId;
		std::string detail;
	};

	virtual ~WaitingListener() = default;

	void onRoomCreated(const std::string &) override {}
	void onPublishResult(int32_t code, const std::string &conferenceId, const std::string &detail) override
	{
		std::lock_guard lock(mutex);
		heard.push_back({code, conferenceId, detail});
		changed.notify_all();
	}
	void onReservedA() override {}
	void onReservedB() override {}
	void onLog(const std::string &) override {}
	void onConnectionInterrupted(const std::string &) override {}
	void onConnectionRestored(const std::string &) override {}

	std::size_t count() const
	{
		std::lock_guard lock(mutex);
		return heard.size();
	}

	// Waits until more than `seen` results have arrived; the one at index `seen`, or nothing
	// when the bound passed first.
	std::optional<Result> waitForResult(std::size_t seen, std::chrono::milliseconds bound = kHangBound) const
	{
		std::unique_lock lock(mutex);
		if (!changed.wait_for(lock, bound, [&] { return heard.size() > seen; })) {
			return std::nullopt;
		}
		return heard[seen];
	}

private:
	mutable std::mutex mutex;
	mutable std::condition_variable changed;
	std::vector<Result> heard;
};

// Waits until the library and the workers `barrier` passes through are both quiet: every
// notification delivered has been handled, and what the handlers started (a leave after a
// stopped join, the run a waiting start begins) has been answered and handled too.
template <class Barrier> void settleFully(Barrier barrier)
{
	for (;;) {
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(kHangBound));
		const std::size_t before = qxrtc_loopback::deliveredNotifications().size();
		barrier();
		ASSERT_TRUE(qxrtc_loopback::waitUntilIdle(kHangBound));
		if (qxrtc_loopback::deliveredNotifications().size() == before) {
			return;
		}
	}
}

// How many lines the publisher gave the library's log with exactly `text`.
inline std::size_t publisherLogLines(const std::string &text)
{
	std::size_t count = 0;
	for (const qxrtc_loopback::Call &call : qxrtc_loopback::callsOf(qxrtc_loopback::CallKind::kLog)) {
		if (call.text == text) {
			++count;
		}
	}
	return count;
}

using MediaRecords = qxtest::MediaRecords;

// Every counted object the library handed out since its last reset has been released as
// often as it was referenced: none alive, none released past zero, none revived.
inline void expectCountedObjectsBalanced()
{
	EXPECT_EQ(qxrtc_loopback::countedImbalance(), "");
}

} // namespace qxfaults
