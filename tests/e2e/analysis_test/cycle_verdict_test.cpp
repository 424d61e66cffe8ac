// How qx-rtc-host judges a cycle: by its statuses, and by what the room or the client library
// saw of its media, so that a run whose media never left is no success.

#include "cycle_verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qxhost::CycleEvidence;
using qxhost::LibraryCounters;
using qxhost::RoomCounters;

RoomCounters room(int64_t video, int64_t audio)
{
	RoomCounters counters;
	counters.videoAccepted = video;
	counters.audioAccepted = audio;
	return counters;
}

LibraryCounters library(int64_t webrtcUps, int64_t video, int64_t audio, int64_t turnedAway = 0)
{
	LibraryCounters counters;
	counters.webrtcUps = webrtcUps;
	counters.videoPushed = video;
	counters.audioPushed = audio;
	counters.turnedAway = turnedAway;
	return counters;
}

TEST(CycleVerdictTest, ACycleSucceedsOnlyWhenItsMediaWentOut)
{
	// The two flags say whether a status 2 and a status 4 were seen; the room's counters and the
	// library's follow, each absent when there are none. A status 4 outranks everything else, even
	// a room that took 30 video and 40 audio. Without counters the statuses alone decide. With
	// them, one silent track is enough to fail: room(0, 40) gives no-media. In library(1, 0, 40,
	// 30) no video was pushed, but the 30 turned away make the reason media-refused instead of
	// no-media-sent.
	const struct {
		const char *name;
		CycleEvidence evidence;
		const char *reason; // null: the cycle published
	} cases[] = {
	    {"published, nothing to see", {true, false, std::nullopt, std::nullopt}, nullptr},
	    {"a status 4 after a 2", {true, true, room(30, 40), std::nullopt}, "status-4"},
	    {"no status", {false, false, std::nullopt, std::nullopt}, "no-status-2"},
	    {"loopback: media in the room", {true, false, room(30, 40), std::nullopt}, nullptr},
	    {"loopback: no video", {true, false, room(0, 40), std::nullopt}, "no-media"},
	    {"loopback: no audio", {true, false, room(30, 0), std::nullopt}, "no-media"},
	    {"janus: media out", {true, false, std::nullopt, library(1, 30, 40)}, nullptr},
	    {"janus: no webrtcup", {true, false, std::nullopt, library(0, 30, 40)}, "no-webrtcup"},
	    {"janus: nothing pushed", {true, false, std::nullopt, library(1, 0, 0)}, "no-media-sent"},
	    {"janus: no audio pushed", {true, false, std::nullopt, library(1, 30, 0)}, "no-media-sent"},
	    {"janus: video turned away", {true, false, std::nullopt, library(1, 0, 40, 30)}, "media-refused"},
	    {"janus: a status 4 first", {true, true, std::nullopt, library(0, 0, 0)}, "status-4"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const char *reason = qxhost::cycleFailure(c.evidence);
		// A null reason must not reach std::string, so it becomes a readable word first. Comparing
		// strings instead of pointers checks the text itself, wherever the literals are stored.
		EXPECT_EQ(std::string(reason != nullptr ? reason : "(published)"),
			  std::string(c.reason != nullptr ? c.reason : "(published)"));
	}
}

} // namespace
