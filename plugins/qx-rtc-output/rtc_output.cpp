// The output instance: made and destroyed with the host's output, configured from the host at
// each start, which starts its publisher; and its companion source.

#include "rtc_output.h"

#include <cstring>

#include "publisher/environment_settings.h"
#include "qx-rtc-output/output_type.h"
#include "publisher/qx_rtc_publisher.h"

namespace {

constexpr const char *kCompanionInputType = "qx-rtc-input";

// obs_get_latest_input_type_id asserts (and so aborts) on a type nobody registered.
bool inputTypeRegistered(const char *unversionedId)
{
	const char *id = nullptr;
	const char *unversioned = nullptr;
	for (size_t index = 0; obs_enum_input_types2(index, &id, &unversioned); ++index) {
		if (unversioned != nullptr && std::strcmp(unversioned, unversionedId) == 0) {
			return true;
		}
	}
	return false;
}

// A new reference to the source named `name`, private sources included; null when none.
obs_source_t *sourceNamed(const char *name)
{
	struct Search {
		const char *name;
		obs_source_t *found;
	} search{name, nullptr};
	// The enumeration ends when the callback returns false. obs_source_get_ref gives null for a
	// source already being destroyed, and the search then goes on to the next one of that name.
	obs_enum_all_sources(
	    [](void *param, obs_source_t *source) {
		    auto *wanted = static_cast<Search *>(param);
		    const char *sourceName = obs_source_get_name(source);
		    if (sourceName != nullptr && std::strcmp(sourceName, wanted->name) == 0) {
			    wanted->found = obs_source_get_ref(source);
		    }
		    return wanted->found == nullptr;
	    },
	    &search);
	return search.found;
}

} // namespace

RtcOutput::RtcOutput(obs_output_t *hostOutput) : output(hostOutput)
{
	declareSignals();
}

RtcOutput::~RtcOutput()
{
	// The publisher goes while this object is still whole: its worker may be inside a listener
	// call here, and its destructor waits for that call to end.
	releaseCompanionSource();
	publisher.reset();
}

// The order matters: the media threads read the size, rate and format without a lock, so these
// must be settled before data capture begins.
bool RtcOutput::start()
{
	if (capturing) {
		blog(LOG_WARNING, "rtc-output start refused: the output is already active");
		return false;
	}
	if (!configureFromHost()) {
		blog(LOG_ERROR, "RtcSdkClient init error,satrt failed");
		return false;
	}
	if (!publisher) {
		publisher = std::make_unique<QXRtcPublisher>(this);
	}
	capturing = true;
	obs_output_begin_data_capture(output, 0);
	publisher->configureMedia(static_cast<int32_t>(width), static_cast<int32_t>(height), fps,
				  static_cast<int32_t>(kAudioConversion.samples_per_sec),
				  static_cast<int32_t>(get_audio_channels(kAudioConversion.speakers)));
	std::string startLiveId;
	std::string startAddress;
	const std::string token = settingFromEnvironment(kClientTokenVariable, kDefaultClientToken);
	{
		// The lock covers only the copying. `publisher->start` waits for the worker, whose status
		// reports take `idMutex` too, so holding it across that call could deadlock.
		std::lock_guard lock(idMutex);
		startLiveId = liveId;
		startAddress = serviceAddress;
		clientToken = token;
		// This start's statuses name its own room or none.
		conferenceId.clear();
	}
	return publisher->start(loginPin, token, startLiveId, startAddress);
}

void RtcOutput::stop()
{
	if (output) {
		obs_output_end_data_capture(output);
	}
	capturing = false;
	if (publisher) {
		publisher->stop();
	}
}

// Without an output nothing is read and the result is still true; width, height and fps then stay
// 0, which the publisher's start refuses.
bool RtcOutput::configureFromHost()
{
	if (output) {
		video_t *video = obs_output_video(output);
		width = obs_output_get_width(output);
		height = obs_output_get_height(output);
		pixelFormat = pixelFormatOf(video_output_get_format(video));
		// The cast drops the fraction: 30000/1001, about 29.97, becomes 29.
		fps = static_cast<int32_t>(video_output_get_frame_rate(video));

		// The settings and the item each come with a reference of their own, given back here
		// whatever the item's type.
		if (obs_data_t *settings = obs_output_get_settings(output)) {
			if (obs_data_item_t *item = obs_data_item_byname(settings, qx_rtc_output::kLoginPinSetting)) {
				if (obs_data_item_gettype(item) == OBS_DATA_STRING) {
					loginPin = obs_data_item_get_string(item);
				}
				obs_data_item_release(&item);
			}
			obs_data_release(settings);
		}

		obs_output_set_audio_conversion(output, &kAudioConversion);

		// The service is only lent by the output, so there is no reference to release.
		obs_service_t *service = obs_output_get_service(output);
		if (!service) {
			blog(LOG_ERROR, "RtcSdkClient init null service failed");
			return false;
		}
		blog(LOG_ERROR, "try start qx push plugin 22");

		// Nothing of an earlier start survives: a key without "?" is the live id whole.
		const char *url = obs_service_get_url(service);
		const char *key = obs_service_get_key(service);
		std::lock_guard lock(idMutex);
		serviceAddress.clear();
		liveId.clear();
		keyQuery.clear();
		if (url != nullptr && key != nullptr) {
			// With the URL "base/" and the key "room7?sign=ab", the address is
			// "base/room7?sign=ab", the live id "room7" and the query "sign=ab". Only the first
			// "?" splits the key.
			serviceAddress.assign(url).append(key);
			const char *mark = std::strchr(key, '?');
			liveId.assign(key, mark ? static_cast<size_t>(mark - key) : std::strlen(key));
			if (mark) {
				keyQuery.assign(mark + 1);
			}
		}
	}
	ensureCompanionSource();
	return true;
}

// Runs at each start but acts only while no source is held. Finding or making none does not fail
// the start; the next one tries again.
void RtcOutput::ensureCompanionSource()
{
	std::lock_guard lock(sourceMutex);
	if (companionSource || !inputTypeRegistered(kCompanionInputType)) {
		return;
	}
	const char *typeId = obs_get_latest_input_type_id(kCompanionInputType);
	const char *displayName = typeId != nullptr ? obs_source_get_display_name(typeId) : nullptr;
	if (displayName == nullptr) {
		return;
	}
	// Found or created, the source comes with one reference, which `releaseCompanionSource` gives
	// back.
	companionSource = sourceNamed(displayName);
	if (!companionSource) {
		companionSource = obs_source_create_private(typeId, displayName, nullptr);
	}
}

void RtcOutput::releaseCompanionSource()
{
	std::lock_guard lock(sourceMutex);
	if (companionSource) {
		obs_source_release(companionSource);
		companionSource = nullptr;
	}
}
