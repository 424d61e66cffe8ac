// What the loopback records reads back as what was pushed.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <png.h>

#include "loopback_fixture.h"

namespace qxrtc_client_test {
namespace {

constexpr int32_t kWidth = 32;
constexpr int32_t kHeight = 18;
// With 32x18 this is 576 luma bytes and 144 for each chroma plane, 864 for a whole I420 frame.
constexpr size_t kLuma = size_t(kWidth) * kHeight;
constexpr size_t kChroma = size_t(kWidth / 2) * (kHeight / 2);

// Reads raw bytes; a file that cannot be opened gives an empty vector, which the size checks of
// the tests then catch.
std::vector<uint8_t> readFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A frame whose every plane byte says which frame and where, as tight I420.
std::vector<uint8_t> pattern(int index)
{
	std::vector<uint8_t> i420(kLuma + 2 * kChroma);
	for (size_t i = 0; i < i420.size(); ++i) {
		// The period of 251 does not line up with the 32 or 16 byte rows, so a shifted row shows
		// up. Values wrap at 256: byte 252 of frame 1 is 31 + 1 = 32.
		i420[i] = static_cast<uint8_t>(index * 31 + int(i % 251));
	}
	return i420;
}

// Pushes `i420` as a record of `format`, with padded strides.
void pushAs(qxrtc::ILocalStream &stream, const std::vector<uint8_t> &i420, int32_t format, uint64_t timestamp)
{
	// Rows are 39 bytes apart for luma and NV12 chroma, 23 for I420 chroma. The padding holds
	// 0xee, so a reader that takes the stride for the width records wrong bytes.
	constexpr int32_t kPad = 7;
	const int32_t strideY = kWidth + kPad;
	const int32_t strideC = format == qxrtc::kVideoFormatNV12 ? kWidth + kPad : kWidth / 2 + kPad;
	std::vector<uint8_t> y(size_t(strideY) * kHeight, 0xee);
	std::vector<uint8_t> u(size_t(strideC) * kHeight / 2, 0xee);
	std::vector<uint8_t> v(size_t(strideC) * kHeight / 2, 0xee);
	for (size_t row = 0; row < size_t(kHeight); ++row) {
		std::copy_n(&i420[row * kWidth], kWidth, &y[row * size_t(strideY)]);
	}
	for (size_t row = 0; row < size_t(kHeight / 2); ++row) {
		for (size_t x = 0; x < size_t(kWidth / 2); ++x) {
			const uint8_t cu = i420[kLuma + row * (kWidth / 2) + x];
			const uint8_t cv = i420[kLuma + kChroma + row * (kWidth / 2) + x];
			// NV12 keeps both chroma values side by side in one plane: x = 3 goes to bytes 6 and 7
			// of its row. I420 keeps them in two planes.
			if (format == qxrtc::kVideoFormatNV12) {
				u[row * size_t(strideC) + 2 * x] = cu;
				u[row * size_t(strideC) + 2 * x + 1] = cv;
			} else {
				u[row * size_t(strideC) + x] = cu;
				v[row * size_t(strideC) + x] = cv;
			}
		}
	}
	RtcVideoFrame f{};
	f.format = format;
	f.width = kWidth;
	f.height = kHeight;
	f.strideY = strideY;
	f.strideU = strideC;
	f.strideV = strideC;
	f.dataY = y.data();
	f.dataU = u.data();
	f.dataV = format == qxrtc::kVideoFormatNV12 ? nullptr : v.data();
	f.timestamp = timestamp;
	// The planes are locals of this function, so whatever the recording needs of them must be
	// copied before this call returns.
	stream.pushVideoFrame(&f);
}

std::vector<uint8_t> audioBlock(int index)
{
	// 1024 samples for each of two channels at two bytes, 4096 bytes in all.
	std::vector<uint8_t> block(1024 * 4);
	for (size_t i = 0; i < block.size(); ++i) {
		// Each block starts one value later than the one before, so swapped or repeated blocks do
		// not compare equal.
		block[i] = static_cast<uint8_t>(index + int(i));
	}
	return block;
}

void pushAudio(qxrtc::ILocalStream &stream, const std::vector<uint8_t> &block, uint64_t timestamp)
{
	RtcAudioFrame f{};
	f.format = 0;
	f.samplesPerChannel = int32_t(block.size() / 4);
	f.bytesPerSample = 2;
	f.channels = 2;
	f.sampleRate = 48000;
	f.data = block.data();
	f.timestamp = timestamp;
	stream.pushAudioFrame(&f);
}

// Adds a directory for the recorded files, apart from the fixture's own, which holds the log.
// Files are found by room id and extension.
class RecordingTest : public LoopbackTest {
protected:
	std::string file(const std::string &roomId, const char *extension)
	{
		return recording.path() + "/" + roomId + extension;
	}

	TempDir recording;
};

TEST_F(RecordingTest, FilesReadBackAsPushedOnceTheLeaveIsAnswered)
{
	ASSERT_TRUE(lb::startRecording(recording.path()));
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	ASSERT_TRUE(room);
	room->setObserver(&observer);
	qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
	std::vector<std::vector<uint8_t>> frames;
	std::vector<std::vector<uint8_t>> blocks;
	for (int i = 0; i < 6; ++i) {
		frames.push_back(pattern(i));
		// Odd frames go in as NV12, even ones as I420; both must read back as the same tight I420
		// layout.
		pushAs(*stream, frames.back(), i % 2 ? qxrtc::kVideoFormatNV12 : qxrtc::kVideoFormatI420,
		       1000u + uint64_t(i));
		blocks.push_back(audioBlock(i));
		pushAudio(*stream, blocks.back(), 2000u + uint64_t(i));
	}
	lb::flushRecording(); // the header is written before the rate is known, as with a publisher
	room->setVideoProfile(kWidth, kHeight, 25);
	const std::string id = room->roomId();
	// Taken before the leave, so the wait below ends with a notification that came after this
	// point.
	const size_t before = observer.heard().size();
	room->leave(true);
	ASSERT_TRUE(observer.waitFor(before + 1));

	// Y4M: one header with the room's frame rate, then each frame as tight I420.
	const std::vector<uint8_t> y4m = readFile(file(id, ".y4m"));
	// F25 comes from the profile set after the first flush, so the header already written has to
	// be updated. The tests that set no profile expect F30:1.
	const std::string header = "YUV4MPEG2 W32 H18 F25:1 Ip A1:1 C420jpeg XPAD=00000\n";
	ASSERT_GE(y4m.size(), header.size());
	EXPECT_EQ(std::string(y4m.begin(), y4m.begin() + std::ptrdiff_t(header.size())), header);
	size_t at = header.size();
	for (size_t i = 0; i < frames.size(); ++i) {
		SCOPED_TRACE(i);
		ASSERT_GE(y4m.size(), at + 6 + frames[i].size());
		EXPECT_EQ(std::string(y4m.begin() + std::ptrdiff_t(at), y4m.begin() + std::ptrdiff_t(at + 6)),
			  "FRAME\n");
		at += 6;
		EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), y4m.begin() + std::ptrdiff_t(at)));
		at += frames[i].size();
	}
	// Nothing may follow the sixth frame.
	EXPECT_EQ(at, y4m.size());

	// WAV: 16-bit stereo 48000 with the sizes filled in, then the samples as pushed.
	const std::vector<uint8_t> wav = readFile(file(id, ".wav"));
	// A 44-byte header and six blocks: 44 + 24576 = 24620 bytes.
	ASSERT_EQ(wav.size(), 44 + blocks.size() * 4096);
	// Reads a little-endian number, starting at its highest byte: 80 bb 00 00 gives 0xbb80, which
	// is 48000.
	const auto le = [&](size_t offset, int bytes) {
		uint32_t v = 0;
		for (int b = bytes - 1; b >= 0; --b) {
			v = (v << 8) | wav[offset + size_t(b)];
		}
		return v;
	};
	EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
	// The RIFF size leaves out the first eight bytes, the tag and the size field itself: 24620 - 8
	// = 24612.
	EXPECT_EQ(le(4, 4), wav.size() - 8);
	EXPECT_EQ(le(20, 2), 1u);
	EXPECT_EQ(le(22, 2), 2u);
	EXPECT_EQ(le(24, 4), 48000u);
	EXPECT_EQ(le(34, 2), 16u);
	EXPECT_EQ(le(40, 4), blocks.size() * 4096);
	for (size_t i = 0; i < blocks.size(); ++i) {
		EXPECT_TRUE(
		    std::equal(blocks[i].begin(), blocks[i].end(), wav.begin() + std::ptrdiff_t(44 + i * 4096)));
	}

	// PNG: the last frame, as RGB of its size.
	png_image image{};
	// libpng wants the struct zeroed and its version set before the read begins.
	image.version = PNG_IMAGE_VERSION;
	ASSERT_TRUE(png_image_begin_read_from_file(&image, file(id, ".png").c_str())) << image.message;
	// Set between the two read calls: the first fills in the file's own format, and this choice
	// makes the second convert to RGB. The buffer size below depends on it too, 32 * 18 * 3 = 1728
	// bytes.
	image.format = PNG_FORMAT_RGB;
	std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
	ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
	EXPECT_EQ(image.width, uint32_t(kWidth));
	EXPECT_EQ(image.height, uint32_t(kHeight));

	// JSON: the room's counts.
	std::ifstream jsonFile(file(id, ".json"));
	const nlohmann::json summary = nlohmann::json::parse(jsonFile);
	EXPECT_EQ(summary["room"], id);
	EXPECT_EQ(summary["video"]["accepted"], 6);
	EXPECT_EQ(summary["video"]["recorded"], 6);
	EXPECT_EQ(summary["video"]["droppedFromRecording"], 0);
	EXPECT_EQ(summary["video"]["firstTimestamp"], 1000);
	EXPECT_EQ(summary["video"]["lastTimestamp"], 1005);
	// Each format is listed once, though the six frames alternate between the two.
	EXPECT_EQ(summary["video"]["formats"], nlohmann::json::array({0, 3}));
	EXPECT_EQ(summary["video"]["sizes"], nlohmann::json::array({nlohmann::json::array({kWidth, kHeight})}));
	EXPECT_EQ(summary["audio"]["accepted"], 6);
	EXPECT_EQ(summary["audio"]["rejected"], 0);

	// Frames after the leave are counted but no longer recorded.
	pushAs(*stream, frames[0], qxrtc::kVideoFormatI420, 9999);
	lb::flushRecording();
	EXPECT_EQ(readFile(file(id, ".y4m")).size(), y4m.size());
	EXPECT_EQ(lb::mediaStats(id).video.accepted, 7);
	EXPECT_EQ(lb::mediaStats(id).video.recorded, 6);
}

TEST_F(RecordingTest, FramesAreDroppedFromTheRecordingWhenTheWriterIsBehind)
{
	ASSERT_TRUE(lb::startRecording(recording.path()));
	qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
	qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
	const int pool = lb::writerPoolSize();
	// With the writer paused, no frame taken gives its place in the pool back, so exactly the last
	// five pushes find none.
	lb::pauseWriter(true);
	for (int i = 0; i < pool + 5; ++i) {
		pushAs(*stream, pattern(i), qxrtc::kVideoFormatI420, uint64_t(i));
	}
	lb::MediaStats stats = lb::mediaStats(room->roomId());
	EXPECT_EQ(stats.video.accepted, pool + 5);
	// A frame counts as recorded once it is taken for writing, since the paused writer has not
	// written it yet.
	EXPECT_EQ(stats.video.recorded, pool);
	EXPECT_EQ(stats.video.droppedFromRecording, 5);

	// A flush writes what was taken, paused or not; the pool is free again after it.
	lb::flushRecording();
	// The six bytes of "FRAME\n" and 864 of picture make 870 per frame.
	const size_t frameBytes = 6 + kLuma + 2 * kChroma;
	const std::string header = "YUV4MPEG2 W32 H18 F30:1 Ip A1:1 C420jpeg XPAD=00000\n";
	EXPECT_EQ(readFile(file(room->roomId(), ".y4m")).size(), header.size() + size_t(pool) * frameBytes);
	// The writer is still paused, so this frame is taken only because the flush emptied the pool.
	pushAs(*stream, pattern(0), qxrtc::kVideoFormatI420, 99);
	EXPECT_EQ(lb::mediaStats(room->roomId()).video.recorded, pool + 1);

	// A frame of another size than the recording's is dropped from it.
	lb::pauseWriter(false);
	// 256 luma bytes, then 64 for each chroma plane, which puts U at 256 and V at 320.
	std::vector<uint8_t> small(16 * 16 * 3 / 2, 0);
	RtcVideoFrame f{};
	f.width = f.height = f.strideY = 16;
	f.strideU = f.strideV = 8;
	f.dataY = small.data();
	f.dataU = small.data() + 256;
	f.dataV = small.data() + 320;
	stream->pushVideoFrame(&f);
	// The five dropped while the pool was full, and this one.
	EXPECT_EQ(lb::mediaStats(room->roomId()).video.droppedFromRecording, 6);
	// The C entry point answers 0 while a recording runs and -1 once it has stopped.
	EXPECT_EQ(qxrtc_loopback_flush_recording(), 0);
	lb::stopRecording();
	EXPECT_EQ(qxrtc_loopback_flush_recording(), -1);
}

TEST_F(RecordingTest, FilesAreFinalAtProcessExitWithThreadsAlive)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The child runs this test again from its start: it finds the parent's directory here.
	const char *inherited = std::getenv("QX_CLIENT_EXIT_RECORDING");
	// The child's fixture makes a new directory of its own; recording there would leave the parent
	// nothing to read.
	const std::string directory = inherited ? inherited : recording.path();
	// Must come before EXPECT_EXIT, so that the child process inherits it.
	ASSERT_EQ(setenv("QX_CLIENT_EXIT_RECORDING", directory.c_str(), 1), 0);
	const auto publishAndExit = [&] {
		lb::startRecording(directory);
		qxrtc::CountedRef<qxrtc::IRoom> room = createRoom();
		qxrtc::CountedRef<qxrtc::ILocalStream> stream = client->createLocalStream();
		room->setObserver(&observer);
		room->join({}, {});
		for (int i = 0; i < 3; ++i) {
			pushAs(*stream, pattern(i), qxrtc::kVideoFormatI420, uint64_t(i));
			pushAudio(*stream, audioBlock(i), uint64_t(i));
		}
		// The answer is held back for a minute, so the login is still pending when the process
		// exits.
		lb::setScript(lb::Step::kLogin, script(lb::Outcome::kSucceed, 0, "", 60000ms));
		client->login("u", "pending answer");
		room->setObserver(nullptr);
		// exit runs no destructor: this process's own folders go at its exit instead.
		static std::vector<std::string> own;
		// Static because the atexit handler is a plain function and cannot capture. It is
		// constructed before the handler is registered, so it is destroyed only after the handler
		// has run. The shared directory is left out, as the parent still reads it.
		own = {dir.path(), recording.path()};
		std::atexit([] {
			std::error_code ignored;
			for (const std::string &path : own) {
				std::filesystem::remove_all(path, ignored);
			}
		});
		std::exit(0); // the client, its rooms and its threads are still alive
	};
	EXPECT_EXIT(publishAndExit(), testing::ExitedWithCode(0), "");
	// Otherwise a repeat of this test in the same process would take the old directory for an
	// inherited one.
	unsetenv("QX_CLIENT_EXIT_RECORDING");

	std::string id;
	for (const auto &entry : std::filesystem::directory_iterator(directory)) {
		// The room was created in the child, so the parent learns its id from the name of the
		// file.
		if (entry.path().extension() == ".wav") {
			id = entry.path().stem();
		}
	}
	ASSERT_FALSE(id.empty());
	const std::vector<uint8_t> wav = readFile(file(id, ".wav"));
	ASSERT_EQ(wav.size(), 44 + 3 * 4096u);
	// The low three bytes of the data size are enough here: 12288 is 0x3000, stored as 00 30 00.
	EXPECT_EQ(wav[40] | (wav[41] << 8) | (wav[42] << 16), 3 * 4096);
	const std::string header = "YUV4MPEG2 W32 H18 F30:1 Ip A1:1 C420jpeg XPAD=00000\n";
	EXPECT_EQ(readFile(file(id, ".y4m")).size(), header.size() + 3 * (6 + kLuma + 2 * kChroma));
	std::ifstream jsonFile(file(id, ".json"));
	EXPECT_EQ(nlohmann::json::parse(jsonFile)["audio"]["recorded"], 3);
}

TEST_F(RecordingTest, RecordingOfAnUnusableDirectoryIsRefused)
{
	const std::string blocker = recording.path() + "/file";
	// The temporary stream closes at the end of this statement, so the file exists before the
	// calls below. Neither a plain file nor a path beneath one can serve as a directory.
	std::ofstream(blocker) << "x";
	EXPECT_FALSE(lb::startRecording(blocker));
	EXPECT_FALSE(lb::startRecording(blocker + "/below"));
}

} // namespace
} // namespace qxrtc_client_test
