// Pushed records are checked before anything is read, counted, and taken from two threads.

#include <array>
#include <functional>

#include "loopback_fixture.h"
#include "media_records.h"

namespace qxrtc_client_test {
namespace {

using qxtest::MediaRecords;
constexpr int32_t kWidth = MediaRecords::kWidth;
constexpr int32_t kHeight = MediaRecords::kHeight;

class FramesTest : public LoopbackTest {
protected:
	// The room is created before the stream, so that what the stream pushes is counted under this
	// room's id.
	void SetUp() override
	{
		LoopbackTest::SetUp();
		room = createRoom();
		ASSERT_TRUE(room);
		stream = client->createLocalStream();
		ASSERT_TRUE(stream);
	}
	// The base TearDown checks that every counted object was released, and members are destroyed
	// only after it has run, so both references must be let go here first.
	void TearDown() override
	{
		stream.reset();
		room.reset();
		LoopbackTest::TearDown();
	}

	qxrtc::CountedRef<qxrtc::IRoom> room;
	qxrtc::CountedRef<qxrtc::ILocalStream> stream;
	MediaRecords records;
};

// One push changed `before` into `after`: rejected for `reason`, or accepted.
void expectOneCounted(const lb::TrackStats &before, const lb::TrackStats &after, std::optional<lb::RejectReason> reason)
{
	// The reason doubles as the index into the per-reason counters. Checking that the other total
	// stands still catches a push counted as both accepted and rejected.
	if (reason) {
		EXPECT_EQ(after.rejected, before.rejected + 1);
		EXPECT_EQ(after.rejectedBy[static_cast<size_t>(*reason)],
			  before.rejectedBy[static_cast<size_t>(*reason)] + 1);
		EXPECT_EQ(after.accepted, before.accepted);
	} else {
		EXPECT_EQ(after.accepted, before.accepted + 1);
		EXPECT_EQ(after.rejected, before.rejected);
	}
}

// `change` edits a record that starts out valid, so a row breaks one thing at a time. `nv12` picks
// which valid record that is.
struct VideoCase {
	const char *name;
	std::function<void(RtcVideoFrame &)> change;
	std::optional<lb::RejectReason> reason; // none: accepted
	bool nv12 = false;
};

TEST_F(FramesTest, VideoRecordsAreCheckedFieldByField)
{
	using R = lb::RejectReason;
	// Rows with the same value can differ by format: half the width is a full U row in I420 but
	// too short in NV12, where U and V share one row as wide as the Y row.
	const VideoCase cases[] = {
	    {"good I420", [](RtcVideoFrame &) {}, std::nullopt},
	    {"good NV12", [](RtcVideoFrame &) {}, std::nullopt, true},
	    {"I420 with wide strides",
	     [](RtcVideoFrame &f) {
		     // Strides are the distance between rows, so they may exceed the visible width; only
		     // shorter ones are rejected.
		     f.strideY = 256;
		     f.strideU = f.strideV = 128;
	     },
	     std::nullopt},
	    {"odd size",
	     [](RtcVideoFrame &f) {
		     // Only the size shrinks and the strides stay as they were, so this shows that odd
		     // dimensions are allowed.
		     f.width = 63;
		     f.height = 35;
	     },
	     std::nullopt},
	    {"unknown format", [](RtcVideoFrame &f) { f.format = 1; }, R::kBadFormat},
	    {"negative format", [](RtcVideoFrame &f) { f.format = -1; }, R::kBadFormat},
	    {"zero width", [](RtcVideoFrame &f) { f.width = 0; }, R::kBadSize},
	    {"zero height", [](RtcVideoFrame &f) { f.height = 0; }, R::kBadSize},
	    {"negative width", [](RtcVideoFrame &f) { f.width = -64; }, R::kBadSize},
	    {"huge width", [](RtcVideoFrame &f) { f.width = 1 << 20; }, R::kBadSize},
	    {"huge height", [](RtcVideoFrame &f) { f.height = 0x7fffffff; }, R::kBadSize},
	    {"null Y", [](RtcVideoFrame &f) { f.dataY = nullptr; }, R::kNullPlane},
	    {"null U", [](RtcVideoFrame &f) { f.dataU = nullptr; }, R::kNullPlane},
	    {"null V", [](RtcVideoFrame &f) { f.dataV = nullptr; }, R::kNullPlane},
	    {"NV12 null UV", [](RtcVideoFrame &f) { f.dataU = nullptr; }, R::kNullPlane, true},
	    {"short Y stride", [](RtcVideoFrame &f) { f.strideY = kWidth - 1; }, R::kShortStride},
	    {"short U stride", [](RtcVideoFrame &f) { f.strideU = kWidth / 2 - 1; }, R::kShortStride},
	    {"short V stride", [](RtcVideoFrame &f) { f.strideV = 0; }, R::kShortStride},
	    {"negative stride", [](RtcVideoFrame &f) { f.strideY = -kWidth; }, R::kShortStride},
	    {"NV12 UV stride of I420", [](RtcVideoFrame &f) { f.strideU = kWidth / 2; }, R::kShortStride, true},
	};
	for (const VideoCase &c : cases) {
		SCOPED_TRACE(c.name);
		const lb::MediaStats before = lb::mediaStats(room->roomId());
		// Each row builds its record anew, so that a null plane or bad stride set by one row
		// cannot carry over into the next.
		RtcVideoFrame frame = c.nv12 ? records.nv12(1000) : records.i420(1000);
		c.change(frame);
		stream->pushVideoFrame(&frame);
		// Read straight after the push with no wait: the record is checked and counted before the
		// push returns.
		const lb::MediaStats after = lb::mediaStats(room->roomId());
		expectOneCounted(before.video, after.video, c.reason);
	}
	// Outside the table because there is no record for `change` to edit. The count is absolute,
	// since the fixture reset the loopback and no row above pushes null.
	stream->pushVideoFrame(nullptr);
	EXPECT_EQ(lb::mediaStats(room->roomId()).video.rejectedBy[static_cast<size_t>(lb::RejectReason::kNullRecord)],
		  1);
}

struct AudioCase {
	const char *name;
	std::function<void(RtcAudioFrame &)> change;
	std::optional<lb::RejectReason> reason;
};

TEST_F(FramesTest, AudioRecordsAreCheckedFieldByField)
{
	using R = lb::RejectReason;
	// The rate may vary, as 44100 shows, but the sample shape may not: one channel or four bytes
	// per sample is refused. Sizes are bounded on both sides, so zero, negative and 1 << 30 all
	// count as bad.
	const AudioCase cases[] = {
	    {"good", [](RtcAudioFrame &) {}, std::nullopt},
	    {"44100 Hz", [](RtcAudioFrame &f) { f.sampleRate = 44100; }, std::nullopt},
	    {"one sample", [](RtcAudioFrame &f) { f.samplesPerChannel = 1; }, std::nullopt},
	    {"float format", [](RtcAudioFrame &f) { f.format = 1; }, R::kBadFormat},
	    {"mono", [](RtcAudioFrame &f) { f.channels = 1; }, R::kBadSampleShape},
	    {"32-bit samples", [](RtcAudioFrame &f) { f.bytesPerSample = 4; }, R::kBadSampleShape},
	    {"no samples", [](RtcAudioFrame &f) { f.samplesPerChannel = 0; }, R::kBadSize},
	    {"negative samples", [](RtcAudioFrame &f) { f.samplesPerChannel = -1024; }, R::kBadSize},
	    {"huge samples", [](RtcAudioFrame &f) { f.samplesPerChannel = 1 << 30; }, R::kBadSize},
	    {"zero rate", [](RtcAudioFrame &f) { f.sampleRate = 0; }, R::kBadSize},
	    {"huge rate", [](RtcAudioFrame &f) { f.sampleRate = 1 << 30; }, R::kBadSize},
	    {"null data", [](RtcAudioFrame &f) { f.data = nullptr; }, R::kNullPlane},
	};
	for (const AudioCase &c : cases) {
		SCOPED_TRACE(c.name);
		const lb::MediaStats before = lb::totalMediaStats();
		RtcAudioFrame block = records.audio(2000);
		c.change(block);
		stream->pushAudioFrame(&block);
		const lb::MediaStats after = lb::totalMediaStats();
		expectOneCounted(before.audio, after.audio, c.reason);
	}
	stream->pushAudioFrame(nullptr);
	EXPECT_EQ(lb::totalMediaStats().audio.rejectedBy[static_cast<size_t>(R::kNullRecord)], 1);
}

TEST_F(FramesTest, StatisticsKeepTimestampsFormatsAndSizes)
{
	RtcVideoFrame first = records.i420(111);
	RtcVideoFrame second = records.nv12(222);
	RtcVideoFrame third = records.i420(333);
	// The smaller size keeps the planes and strides of the full record, which stay long enough for
	// it.
	third.width = 32;
	third.height = 18;
	for (RtcVideoFrame *f : {&first, &second, &third}) {
		stream->pushVideoFrame(f);
	}
	RtcAudioFrame a = records.audio(5);
	RtcAudioFrame b = records.audio(9);
	stream->pushAudioFrame(&a);
	stream->pushAudioFrame(&b);

	const lb::MediaStats stats = lb::mediaStats(room->roomId());
	EXPECT_EQ(stats.video.accepted, 3);
	EXPECT_EQ(stats.video.firstTimestamp, 111u);
	EXPECT_EQ(stats.video.lastTimestamp, 333u);
	// Formats and sizes are kept once each, in the order first seen. The third frame repeats the
	// format of the first, so two formats remain; the first two frames share a size, so two sizes
	// remain.
	EXPECT_EQ(stats.videoFormats, (std::vector<int32_t>{0, 3}));
	EXPECT_EQ(stats.videoSizes, (std::vector<std::pair<int32_t, int32_t>>{{kWidth, kHeight}, {32, 18}}));
	EXPECT_EQ(stats.audio.firstTimestamp, 5u);
	EXPECT_EQ(stats.audio.lastTimestamp, 9u);
	EXPECT_EQ(stats.audioFormats, (std::vector<std::pair<int32_t, int32_t>>{{48000, 2}}));
	// Asking for an unknown room gives zero counts, not an error.
	EXPECT_EQ(lb::mediaStats("no-such-room").video.accepted, 0);

	QxrtcLoopbackMediaStats c{};
	EXPECT_EQ(qxrtc_loopback_media_stats(&c), -1) << "a struct without its size is refused";
	EXPECT_EQ(qxrtc_loopback_media_stats(nullptr), -1);
	// The C call accepts the struct only when the caller has stated its size, which the zeroed one
	// above had not. The results must then agree with the C++ view: 32 is the width of the third
	// frame, and the two live objects are the fixture's room and stream.
	c.structSize = sizeof(c);
	ASSERT_EQ(qxrtc_loopback_media_stats(&c), 0);
	EXPECT_EQ(c.video.accepted, 3);
	EXPECT_EQ(c.audio.lastTimestamp, 9u);
	EXPECT_EQ(c.lastWidth, 32);
	EXPECT_EQ(c.roomsCreated, 1);
	EXPECT_EQ(c.liveObjects, 2);
}

TEST_F(FramesTest, TwoPushingThreadsWithControlCallsAlongside)
{
	constexpr int kFrames = 400;
	std::atomic<bool> go{false};
	const auto pushVideo = [&] {
		// Each thread builds its frames from its own records, so the two threads share nothing but
		// the stream and the start flag.
		MediaRecords own;
		while (!go) {
			std::this_thread::yield();
		}
		for (int i = 0; i < kFrames; ++i) {
			RtcVideoFrame f = (i % 2) ? own.nv12(uint64_t(i)) : own.i420(uint64_t(i));
			stream->pushVideoFrame(&f);
		}
	};
	const auto pushAudio = [&] {
		MediaRecords own;
		while (!go) {
			std::this_thread::yield();
		}
		for (int i = 0; i < kFrames; ++i) {
			RtcAudioFrame f = own.audio(uint64_t(i));
			// Every tenth block is pushed as null: i = 9, 19, up to 399. That makes 40 rejections
			// and 360 accepted blocks out of 400.
			stream->pushAudioFrame(i % 10 == 9 ? nullptr : &f);
		}
	};
	TempDir recording;
	// Both threads spin until `go` is set, so neither gets a head start while the other is being
	// created.
	std::thread video(pushVideo);
	std::thread audio(pushAudio);
	go = true;
	// The publisher's worker meanwhile: more calls, a new stream, recording on and off.
	for (int i = 0; i < 20; ++i) {
		client->log(1, "worker line");
		room->setVideoProfile(kWidth, kHeight, 30);
		// The extra stream lives for one pass only. The totals checked at the end show that
		// creating and releasing it takes no frames away from the stream being pushed to.
		qxrtc::CountedRef<qxrtc::ILocalStream> other = client->createLocalStream();
		other->enableTracks(true, true);
		(void)lb::totalMediaStats();
		// Recording starts and is flushed while both threads may still be pushing, so switching it
		// on must not lose or miscount a frame.
		if (i == 5) {
			ASSERT_TRUE(lb::startRecording(recording.path()));
		}
		if (i == 15) {
			lb::flushRecording();
		}
	}
	// Both threads must have finished before the recording stops and the totals are read. One
	// thread pushes all the video in rising order, so the last timestamp is 399.
	video.join();
	audio.join();
	lb::stopRecording();
	const lb::MediaStats stats = lb::mediaStats(room->roomId());
	EXPECT_EQ(stats.video.accepted, kFrames);
	EXPECT_EQ(stats.audio.accepted, kFrames - kFrames / 10);
	EXPECT_EQ(stats.audio.rejected, kFrames / 10);
	EXPECT_EQ(stats.video.lastTimestamp, uint64_t(kFrames - 1));
}

} // namespace
} // namespace qxrtc_client_test
