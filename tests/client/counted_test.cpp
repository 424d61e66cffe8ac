// Every counted object is accounted for; misuse is detected, never undefined.

#include "loopback_fixture.h"

namespace qxrtc_client_test {
namespace {

using CountedTest = LoopbackTest;

// Follows a room and a stream from creation to last release, reading the counts per kind and,
// without an argument, over all kinds. Later checks compare with `start`, because creating the
// room through the observer already moves the counts by an amount the test does not fix.
TEST_F(CountedTest, CountsAddRefsAndReleasesPerKind)
{
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	ASSERT_TRUE(room);
	observer.dropRooms();
	const lb::CountedStats start = lb::countedStats(lb::ObjectKind::kRoom);
	EXPECT_EQ(start.created, 1);
	EXPECT_EQ(start.live, 1);
	// The reference an object is born with is not counted as an addRef, so equal numbers mean
	// exactly one reference is left.
	EXPECT_EQ(start.addRefs, start.releases) << "only the test's handle is left";
	{
		qxrtc::CountedRef<qxrtc::IRoom> copy = room;
		qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
		const lb::CountedStats rooms = lb::countedStats(lb::ObjectKind::kRoom);
		EXPECT_EQ(rooms.addRefs, start.addRefs + 1);
		EXPECT_EQ(rooms.releases, start.releases);
		EXPECT_EQ(lb::countedStats(lb::ObjectKind::kLocalStream).live, 1);
		// One room and one stream: the copied handle adds a reference, not an object.
		EXPECT_EQ(lb::countedStats().live, 2);
	}
	EXPECT_EQ(lb::countedStats(lb::ObjectKind::kRoom).releases, start.releases + 1);
	EXPECT_EQ(lb::countedStats(lb::ObjectKind::kLocalStream).live, 0);
	room.reset();
	const lb::CountedStats all = lb::countedStats();
	EXPECT_EQ(all.live, 0);
	// Each creation stands for one reference without an addRef, hence the sum on the left.
	EXPECT_EQ(all.addRefs + all.created, all.releases);
	EXPECT_EQ(all.releasesPastZero, 0);
}

TEST_F(CountedTest, ReleasePastZeroIsReportedAndCounted)
{
	misusesCountedObjects = true;
	qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
	// Borrowed without a reference, so that the object can be misused after its last release.
	qxrtc::ILocalStream *raw = stream.get();
	stream.reset();
	ASSERT_EQ(lb::countedStats(lb::ObjectKind::kLocalStream).live, 0);

	testing::internal::CaptureStderr();
	raw->release();
	raw->release();
	raw->addRef();
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("release past zero of local stream"), std::string::npos) << err;
	EXPECT_NE(err.find("addRef on local stream"), std::string::npos) << err;
	const lb::CountedStats streams = lb::countedStats(lb::ObjectKind::kLocalStream);
	EXPECT_EQ(streams.releasesPastZero, 2);
	EXPECT_EQ(streams.addRefsOnDead, 1);
	// The late addRef is counted but does not bring the object back to life.
	EXPECT_EQ(streams.live, 0);

	// A dead stream still takes pushes safely (its memory is kept).
	raw->pushVideoFrame(nullptr);
}

TEST_F(CountedTest, ObjectsOfAnEarlierTestDoNotCountAfterReset)
{
	qxrtc::CountedRef<qxrtc::ILocalStream> old = client->createLocalStream();
	// Resets while `old` is still held. The copy's addRef and both releases then belong to an
	// object from before the reset and must leave the new counts at zero.
	lb::reset();
	qxrtc::CountedRef<qxrtc::ILocalStream> copy = old;
	copy.reset();
	old.reset();
	EXPECT_EQ(lb::countedStats().live, 0);
	EXPECT_EQ(lb::countedStats().releases, 0);
}

TEST_F(CountedTest, LateReleaseOfAnEarlierObjectIsStillDetected)
{
	misusesCountedObjects = true;
	qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
	qxrtc::ILocalStream *raw = stream.get();
	stream.reset();
	// Unlike the test above, the stream is already dead at the reset, so the release that follows
	// is misuse and counts as 1 in the fresh statistics.
	lb::reset();
	testing::internal::CaptureStderr();
	raw->release();
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(lb::countedStats().releasesPastZero, 1);
}

TEST_F(CountedTest, ImbalanceNamesEachKindOutOfBalance)
{
	EXPECT_EQ(lb::countedImbalance(), "");
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	ASSERT_TRUE(room);
	observer.dropRooms();
	EXPECT_EQ(lb::countedImbalance(), "room: 1 live, 0 released past zero, 0 revived");

	qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
	qxrtc::ILocalStream *raw = stream.get();
	stream.reset();
	testing::internal::CaptureStderr();
	raw->release();
	raw->addRef();
	testing::internal::GetCapturedStderr();
	// Kinds are joined by a semicolon, and a stream with none live is still listed because of its
	// misuse.
	EXPECT_EQ(
	    lb::countedImbalance(),
	    "room: 1 live, 0 released past zero, 0 revived; local stream: 0 live, 1 released past zero, 1 revived");
	room.reset();
	// Releasing the room balances its kind, which drops out of the text; the stream's misuse stays
	// until the reset.
	EXPECT_EQ(lb::countedImbalance(), "local stream: 0 live, 1 released past zero, 1 revived");
	lb::reset();
	EXPECT_EQ(lb::countedImbalance(), "") << "a reset starts every count again";
}

} // namespace
} // namespace qxrtc_client_test
