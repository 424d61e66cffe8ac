/*
 * Starts one libobs on first use, with the test types and the module loaded, and hands the same
 * host to later callers. The video and audio settings last applied are remembered beside it, so
 * asking for the same ones again costs no reset. They outlive a stop: the next start uses them
 * again.
 */
#include "module_host.h"

#include <memory>

#include "test_types.h"

namespace qxmoduletest {

namespace {

std::unique_ptr<qxheadless::ObsHost> host;
qxheadless::VideoSettings currentVideo;
qxheadless::AudioSettings currentAudio;

bool sameVideo(const qxheadless::VideoSettings &a, const qxheadless::VideoSettings &b)
{
	return a.width == b.width && a.height == b.height && a.fpsNumerator == b.fpsNumerator &&
	       a.fpsDenominator == b.fpsDenominator && a.format == b.format && a.colorspace == b.colorspace &&
	       a.range == b.range;
}

} // namespace

qxheadless::ObsHost &moduleHost()
{
	if (!host) {
		qxheadless::HostOptions options;
		options.video = currentVideo;
		options.audio = currentAudio;
		host = std::make_unique<qxheadless::ObsHost>(options);
		// Comes after the host is made, because types can only be registered with a running
		// libobs.
		registerTestTypes();
		host->loadModule(QX_RTC_OUTPUT_MODULE, QX_RTC_OUTPUT_DATA_DIR);
		host->finishModuleLoading();
	}
	return *host;
}

void stopModuleHost()
{
	host.reset();
}

void useVideo(const qxheadless::VideoSettings &video)
{
	moduleHost();
	if (!sameVideo(video, currentVideo)) {
		host->resetVideo(video);
		currentVideo = video;
	}
}

void useAudio(const qxheadless::AudioSettings &audio)
{
	moduleHost();
	if (audio.sampleRate != currentAudio.sampleRate || audio.speakers != currentAudio.speakers) {
		host->resetAudio(audio);
		currentAudio = audio;
	}
}

} // namespace qxmoduletest
