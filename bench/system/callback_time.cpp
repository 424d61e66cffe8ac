/*
 * Interposes on output registration to add up the nanoseconds spent in the raw callbacks of up to
 * two output types. An id claims a table entry first; when that type registers, its original
 * callbacks are stored there and libobs gets wrappers that call them and add the elapsed time.
 * Readers take the running sums, which span repeated registrations, so an interval is the
 * difference of two reads.
 */
#include "callback_time.h"

#include <obs-module.h>

#include <dlfcn.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Timed {
	// Null marks a free entry; entries fill in order.
	const char *id = nullptr;
	void (*rawVideo)(void *, video_data *) = nullptr;
	void (*rawAudio)(void *, audio_data *) = nullptr;
	std::atomic<uint64_t> videoNs{0};
	std::atomic<uint64_t> audioNs{0};
};

std::array<Timed, 2> timedTypes;

uint64_t nowNs()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

template <std::size_t Index> void timedRawVideo(void *data, video_data *frame)
{
	Timed &timed = timedTypes[Index];
	const uint64_t start = nowNs();
	timed.rawVideo(data, frame);
	// Added after the callback returns, so a call in progress is not yet counted. Relaxed order
	// suffices because the sum publishes no other data.
	timed.videoNs.fetch_add(nowNs() - start, std::memory_order_relaxed);
}

template <std::size_t Index> void timedRawAudio(void *data, audio_data *frames)
{
	Timed &timed = timedTypes[Index];
	const uint64_t start = nowNs();
	timed.rawAudio(data, frames);
	timed.audioNs.fetch_add(nowNs() - start, std::memory_order_relaxed);
}

// One wrapper of each kind per entry of `timedTypes`, so that a wrapper knows its entry.
constexpr std::array<void (*)(void *, video_data *), 2> videoWrappers{timedRawVideo<0>, timedRawVideo<1>};
constexpr std::array<void (*)(void *, audio_data *), 2> audioWrappers{timedRawAudio<0>, timedRawAudio<1>};
static_assert(videoWrappers.size() == timedTypes.size() && audioWrappers.size() == timedTypes.size());

Timed *find(const char *id)
{
	for (Timed &timed : timedTypes) {
		if (timed.id && id && std::strcmp(timed.id, id) == 0) {
			return &timed;
		}
	}
	return nullptr;
}

} // namespace

extern "C" void obs_register_output_s(const obs_output_info *info, size_t size)
{
	using Register = void (*)(const obs_output_info *, size_t);
	// RTLD_NEXT skips this definition; calling the function by name would recurse.
	static const auto libobsRegister = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "obs_register_output_s"));
	if (!libobsRegister) {
		std::fprintf(stderr, "qx-system-benchmark: libobs's obs_register_output_s not found\n");
		std::abort();
	}
	// A caller with another struct size is forwarded untouched, since the copy below assumes this
	// layout.
	Timed *timed = size == sizeof(obs_output_info) ? find(info->id) : nullptr;
	if (!timed) {
		libobsRegister(info, size);
		return;
	}
	obs_output_info wrapped = *info;
	// Stored before libobs learns of the wrappers, which call through these pointers.
	timed->rawVideo = info->raw_video;
	timed->rawAudio = info->raw_audio;
	// The entry's position picks its wrapper: the second entry gives 1, hence timedRawVideo<1>.
	const auto at = static_cast<std::size_t>(timed - timedTypes.data());
	if (info->raw_video) {
		wrapped.raw_video = videoWrappers[at];
	}
	if (info->raw_audio) {
		wrapped.raw_audio = audioWrappers[at];
	}
	libobsRegister(&wrapped, size);
}

namespace qxbench {

void timeCallbacksOf(const char *id)
{
	for (Timed &timed : timedTypes) {
		if (!timed.id) {
			timed.id = id;
			return;
		}
	}
	std::fprintf(stderr, "qx-system-benchmark: too many timed output types\n");
	std::abort();
}

CallbackTime callbackTime(const char *id)
{
	const Timed *timed = find(id);
	if (!timed) {
		return {};
	}
	return {timed->videoNs.load(std::memory_order_relaxed), timed->audioNs.load(std::memory_order_relaxed)};
}

} // namespace qxbench
