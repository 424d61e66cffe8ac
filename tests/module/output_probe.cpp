/*
 * Drives a qx_rtc_output as a host application would and records what comes back. TestOutput sets
 * up the output with its settings and service and stores the statuses it signals; HostFrames
 * counts the host's video frames and audio blocks and collects their timestamps. Their callbacks
 * can run on libobs's threads: they take the object's mutex, then notify, and the waiting methods
 * test their condition under the same mutex. The functions at the end search the captured logs, so
 * a test can match a status with the lines written for it.
 */
#include "output_probe.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "qxrtc_loopback/loopback_control.h"

namespace qxmoduletest {

namespace {

// The entries of a calldata as libobs stores them: name size, name, data size, data; a
// zero name size ends the list. What `readPushStatus` cannot tell: which entries there are,
// in what order, and how large.
std::vector<std::pair<std::string, std::size_t>> entriesOf(const calldata_t *data)
{
	std::vector<std::pair<std::string, std::size_t>> entries;
	const uint8_t *at = data->stack;
	const uint8_t *end = data->stack + data->size;
	while (at + sizeof(std::size_t) <= end) {
		std::size_t nameSize;
		// Entries are packed without padding, so a size can start at an odd address; copying the
		// bytes avoids a misaligned read. On a 64-bit host "status" takes 8 + 7 + 8 + 8 = 31
		// bytes, which puts the next entry at offset 31.
		std::memcpy(&nameSize, at, sizeof(nameSize));
		if (nameSize == 0) {
			break;
		}
		at += sizeof(nameSize);
		// The stored size counts the terminating zero: 7 for "status", of which 6 characters are
		// kept.
		std::string name(reinterpret_cast<const char *>(at), nameSize - 1);
		at += nameSize;
		std::size_t dataSize;
		std::memcpy(&dataSize, at, sizeof(dataSize));
		// Steps over the value unread, to the next entry's name size.
		at += sizeof(dataSize) + dataSize;
		entries.emplace_back(std::move(name), dataSize);
	}
	return entries;
}

} // namespace

TestOutput::TestOutput() : TestOutput(Options{}) {}

TestOutput::TestOutput(const Options &options)
{
	obs_data_t *settings = nullptr;
	// Without settings the pointer stays null and the output is created with its defaults; the
	// release below accepts null.
	if (options.withSettings) {
		settings = obs_data_create();
		if (options.loginPin) {
			obs_data_set_string(settings, "login_pin", options.loginPin->c_str());
		}
		// Uses the same name as the string above, so when both options are given the number is the
		// one that remains.
		if (options.numericLoginPin) {
			obs_data_set_int(settings, "login_pin", *options.numericLoginPin);
		}
	}
	output = obs_output_create("qx_rtc_output", "module test output", settings, nullptr);
	// The output holds its own reference to the settings. Released before the check below, because
	// a throwing constructor never reaches the destructor.
	obs_data_release(settings);
	if (output == nullptr) {
		throw std::runtime_error("qx_rtc_output could not be created");
	}

	if (options.attachService) {
		const ServiceType &type = options.serviceType;
		obs_data_t *serviceSettings = obs_data_create();
		if (options.url) {
			obs_data_set_string(serviceSettings, type.urlSetting, options.url->c_str());
		}
		if (options.key) {
			obs_data_set_string(serviceSettings, type.keySetting, options.key->c_str());
		}
		attached = obs_service_create(type.id, "module test service", serviceSettings, nullptr);
		obs_data_release(serviceSettings);
		// The output takes no reference to the service, so this object keeps it and releases it
		// after the output.
		obs_output_set_service(output, attached);
	}

	signal_handler_t *signals = obs_output_get_signal_handler(output);
	signal_handler_connect(signals, qx_push_status::kSignalName, onStatus, this);
	signal_handler_connect(signals, "deactivate", onDeactivate, this);
}

// The order matters: capture ends while the handlers are still connected, since stop() relies on
// the deactivate signal, and the handlers go before the output that owns the signal handler is
// released.
TestOutput::~TestOutput()
{
	stop();
	signal_handler_t *signals = obs_output_get_signal_handler(output);
	signal_handler_disconnect(signals, qx_push_status::kSignalName, onStatus, this);
	signal_handler_disconnect(signals, "deactivate", onDeactivate, this);
	obs_output_release(output);
	obs_service_release(attached);
}

bool TestOutput::start()
{
	return obs_output_start(output);
}

// Blocks until the host reports the output inactive, or until the bound has passed. The destructor
// calls it too, so an overrun is recorded as a test failure and not thrown.
void TestOutput::stop()
{
	// Also after a refused start: data capture may have begun all the same.
	if (!obs_output_active(output)) {
		return;
	}
	// The host ends data capture on a thread of its own and reports the output inactive
	// after that, just after its "deactivate" signal: checked at that signal and at every
	// mixed frame.
	obs_add_raw_video_callback(nullptr, onTick, this);
	obs_output_stop(output);
	std::unique_lock lock(mutex);
	const bool ended = changed.wait_for(lock, kDefaultWaitBound, [&] { return !obs_output_active(output); });
	// Released before the callback is removed: libobs runs onTick under a lock that the removal
	// also needs, and onTick needs this mutex. Holding it here could block both threads for good.
	lock.unlock();
	obs_remove_raw_video_callback(onTick, this);
	if (!ended) {
		ADD_FAILURE() << "the host did not end the output's data capture";
	}
}

std::vector<PushStatus> TestOutput::statuses() const
{
	std::lock_guard lock(mutex);
	return received;
}

std::size_t TestOutput::statusCount() const
{
	std::lock_guard lock(mutex);
	return received.size();
}

// True once at least `count` statuses have arrived since the object was made, so earlier ones
// count and the call may return at once. False when the bound passes first.
bool TestOutput::waitForStatuses(std::size_t count, std::chrono::milliseconds bound) const
{
	std::unique_lock lock(mutex);
	return changed.wait_for(lock, bound, [&] { return received.size() >= count; });
}

// The index starts at 0 and counts from the object's creation. Returns a copy, because a later
// status can move the vector's elements.
std::optional<PushStatus> TestOutput::waitForStatus(std::size_t index, std::chrono::milliseconds bound) const
{
	std::unique_lock lock(mutex);
	if (!changed.wait_for(lock, bound, [&] { return received.size() > index; })) {
		return std::nullopt;
	}
	return received[index];
}

void TestOutput::onStatus(void *param, calldata_t *data)
{
	auto *self = static_cast<TestOutput *>(param);
	// Read inside the handler: the module sets it before it emits the signal.
	const char *lastError = obs_output_get_last_error(self->output);
	PushStatus status{qx_push_status::readPushStatus(data), entriesOf(data), lastError != nullptr ? lastError : ""};
	{
		std::lock_guard lock(self->mutex);
		self->received.push_back(std::move(status));
	}
	self->changed.notify_all();
}

// Stores nothing: it only makes stop() look again at whether the output is active, a change that
// brings no wake-up of its own.
void TestOutput::onTick(void *param, video_data *)
{
	auto *self = static_cast<TestOutput *>(param);
	{
		// Taken so that a waiter between its check and its wait cannot miss the wake-up.
		std::lock_guard lock(self->mutex);
	}
	self->changed.notify_all();
}

void TestOutput::onDeactivate(void *param, calldata_t *)
{
	onTick(param, nullptr);
}

// Video comes in the host's own format, as no conversion is given; audio comes from mix 0,
// converted to 48000 Hz stereo.
HostFrames::HostFrames()
{
	obs_add_raw_video_callback(nullptr, onVideo, this);
	const audio_convert_info conversion{48000, AUDIO_FORMAT_16BIT, SPEAKERS_STEREO};
	obs_add_raw_audio_callback(0, &conversion, onAudio, this);
}

HostFrames::~HostFrames()
{
	obs_remove_raw_video_callback(onVideo, this);
	obs_remove_raw_audio_callback(0, onAudio, this);
}

HostFrames::Counts HostFrames::counts() const
{
	std::lock_guard lock(mutex);
	return seen;
}

// Counts from the moment of the call, and both kinds must advance: with 10 video frames and 7
// audio blocks seen, waitForMore(6) needs 16 and 13.
bool HostFrames::waitForMore(std::size_t more, std::chrono::milliseconds bound) const
{
	std::unique_lock lock(mutex);
	const Counts start = seen;
	return changed.wait_for(lock, bound,
				[&] { return seen.video >= start.video + more && seen.audio >= start.audio + more; });
}

std::set<uint64_t> HostFrames::videoTimestamps() const
{
	std::lock_guard lock(mutex);
	return videoTimes;
}

std::set<uint64_t> HostFrames::audioTimestamps() const
{
	std::lock_guard lock(mutex);
	return audioTimes;
}

std::set<uint32_t> HostFrames::audioFramesPerCall() const
{
	std::lock_guard lock(mutex);
	return framesPerCall;
}

void HostFrames::onVideo(void *param, video_data *frame)
{
	auto *self = static_cast<HostFrames *>(param);
	{
		std::lock_guard lock(self->mutex);
		++self->seen.video;
		self->videoTimes.insert(frame->timestamp);
	}
	self->changed.notify_all();
}

void HostFrames::onAudio(void *param, size_t, audio_data *frames)
{
	auto *self = static_cast<HostFrames *>(param);
	{
		std::lock_guard lock(self->mutex);
		++self->seen.audio;
		self->audioTimes.insert(frames->timestamp);
		// A set, so blocks of equal size leave a single element.
		self->framesPerCall.insert(frames->frames);
	}
	self->changed.notify_all();
}

// Keeps the lines that begin with one of the module's prefixes; rfind with position 0 matches at
// the start only. Each result is the level, a space and the text.
std::vector<std::string> moduleLines(std::size_t from)
{
	std::vector<std::string> found;
	for (const qxheadless::LogLine &line : qxheadless::LogCapture::instance().lines(from)) {
		const bool moduleText =
		    line.text.rfind("rtc-output", 0) == 0 || line.text.rfind("rtc_output", 0) == 0 ||
		    line.text.rfind("RtcSdkClient", 0) == 0 || line.text.rfind("try start qx push plugin", 0) == 0 ||
		    line.text.rfind("RTC_PUBLISHER:", 0) == 0;
		if (moduleText) {
			found.push_back(std::to_string(line.level) + " " + line.text);
		}
	}
	return found;
}

// Looks at the loopback library's log as it stands and does not wait, so callers repeat it through
// HostFrames::waitUntil.
bool publisherLeft(const std::string &room)
{
	const std::vector<qxrtc_loopback::LogLine> lines = qxrtc_loopback::logLines();
	return std::any_of(lines.begin(), lines.end(),
			   [&](const auto &line) { return line.text == "RtcSdkClient on leaved room:" + room; });
}

// Level and whole text must be equal; linesContaining is the looser search.
std::size_t countLines(int level, const std::string &text, std::size_t from)
{
	std::size_t count = 0;
	for (const qxheadless::LogLine &line : qxheadless::LogCapture::instance().lines(from)) {
		if (line.level == level && line.text == text) {
			++count;
		}
	}
	return count;
}

// Searches the text alone; the level is added to the result afterwards.
std::vector<std::string> linesContaining(const std::string &part, std::size_t from)
{
	std::vector<std::string> found;
	for (const qxheadless::LogLine &line : qxheadless::LogCapture::instance().lines(from)) {
		if (line.text.find(part) != std::string::npos) {
			found.push_back(std::to_string(line.level) + " " + line.text);
		}
	}
	return found;
}

} // namespace qxmoduletest
