#include "host_fixture.h"

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host_service.h"

namespace qxfaults {
namespace {

std::unique_ptr<qxharness::ObsHost> started;
std::filesystem::path previousFolder;

class HostEnvironment final : public ::testing::Environment {
public:
	void TearDown() override
	{
		if (started) {
			std::filesystem::current_path(previousFolder);
			started.reset();
		}
	}
};

[[maybe_unused]] const ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new HostEnvironment);

} // namespace

qxharness::ObsHost &host()
{
	if (!started) {
		started = std::make_unique<qxharness::ObsHost>();
		previousFolder = std::filesystem::current_path();
		std::filesystem::current_path(started->tempDir());
		qxhost::registerHostService();
		started->loadModule(QX_RTC_OUTPUT_MODULE, QX_RTC_OUTPUT_DATA_DIR);
		started->finishModuleLoading();
	}
	return *started;
}

std::vector<std::string> moduleLines(std::size_t from)
{
	std::vector<std::string> lines;
	for (const qxharness::LogLine &line : host().log().lines(from)) {
		if (line.level == LOG_ERROR || line.level == LOG_WARNING || line.level == LOG_INFO) {
			lines.push_back(std::to_string(line.level) + " " + line.text);
		}
	}
	return lines;
}

std::string libraryLogFile()
{
	std::ifstream file(host().tempDir() / "media.log", std::ios::binary);
	std::ostringstream text;
	text << file.rdbuf();
	return text.str();
}

HostOutput::HostOutput() : HostOutput(Options{}) {}

HostOutput::HostOutput(const Options &options)
{
	host();
	obs_data_t *settings = nullptr;
	if (options.withSettings) {
		settings = obs_data_create();
		if (options.pin == Pin::kString) {
			obs_data_set_string(settings, "login_pin", options.loginPin.c_str());
		} else if (options.pin == Pin::kNumber) {
			obs_data_set_int(settings, "login_pin", 1234);
		}
	}
	output = obs_output_create("qx_rtc_output", "faults output", settings, nullptr);
	obs_data_release(settings);
	if (!output) {
		throw std::runtime_error("qx_rtc_output could not be created");
	}
	if (options.attachService) {
		obs_data_t *serviceSettings = obs_data_create();
		if (options.url) {
			obs_data_set_string(serviceSettings, qxhost::kHostServiceUrlSetting, options.url->c_str());
		}
		if (options.key) {
			obs_data_set_string(serviceSettings, qxhost::kHostServiceKeySetting, options.key->c_str());
		}
		service = obs_service_create(qxhost::kHostServiceId, "faults service", serviceSettings, nullptr);
		obs_data_release(serviceSettings);
		obs_output_set_service(output, service);
	}
	signal_handler_t *signals = obs_output_get_signal_handler(output);
	signal_handler_connect(signals, "on_qx_push_status", onStatus, this);
	signal_handler_connect(signals, "deactivate", onDeactivate, this);
}

HostOutput::~HostOutput()
{
	stop();
	signal_handler_t *signals = obs_output_get_signal_handler(output);
	signal_handler_disconnect(signals, "on_qx_push_status", onStatus, this);
	signal_handler_disconnect(signals, "deactivate", onDeactivate, this);
	obs_output_release(output);
	obs_service_release(service);
}

bool HostOutput::start()
{
	started = obs_output_start(output);
	return started;
}

void HostOutput::stop()
{
	if (!started) {
		return;
	}
	started = false;
	int before = 0;
	{
		std::lock_guard lock(mutex);
		before = deactivations;
	}
	obs_output_stop(output);
	std::unique_lock lock(mutex);
	EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return deactivations > before; }))
	    << "the host never ended the output's data capture";
}

std::size_t HostOutput::statusCount() const
{
	std::lock_guard lock(mutex);
	return statuses.size();
}

std::optional<PushStatus> HostOutput::waitForStatus(std::size_t seen, std::chrono::milliseconds bound) const
{
	std::unique_lock lock(mutex);
	if (!changed.wait_for(lock, bound, [&] { return statuses.size() > seen; })) {
		return std::nullopt;
	}
	return statuses[seen];
}

void HostOutput::onStatus(void *param, calldata_t *data)
{
	auto *self = static_cast<HostOutput *>(param);
	PushStatus status;
	status.status = calldata_int(data, "status");
	const char *conferenceId = calldata_string(data, "conferenceid");
	const char *liveId = calldata_string(data, "liveid");
	status.conferenceId = conferenceId != nullptr ? conferenceId : "";
	status.liveId = liveId != nullptr ? liveId : "";
	std::lock_guard lock(self->mutex);
	self->statuses.push_back(std::move(status));
	self->changed.notify_all();
}

void HostOutput::onDeactivate(void *param, calldata_t *)
{
	auto *self = static_cast<HostOutput *>(param);
	std::lock_guard lock(self->mutex);
	++self->deactivations;
	self->changed.notify_all();
}

HostMedia::HostMedia()
{
	host();
	obs_add_raw_video_callback(nullptr, onVideo, this);
	const audio_convert_info conversion{48000, AUDIO_FORMAT_16BIT, SPEAKERS_STEREO};
	obs_add_raw_audio_callback(0, &conversion, onAudio, this);
}

HostMedia::~HostMedia()
{
	obs_remove_raw_video_callback(onVideo, this);
	obs_remove_raw_audio_callback(0, onAudio, this);
}

bool HostMedia::waitForMore(std::size_t more, std::chrono::milliseconds bound)
{
	std::unique_lock lock(mutex);
	const std::size_t videoFrom = video;
	const std::size_t audioFrom = audio;
	return changed.wait_for(lock, bound, [&] { return video >= videoFrom + more && audio >= audioFrom + more; });
}

void HostMedia::onVideo(void *param, video_data *)
{
	auto *self = static_cast<HostMedia *>(param);
	std::lock_guard lock(self->mutex);
	++self->video;
	self->changed.notify_all();
}

void HostMedia::onAudio(void *param, size_t, audio_data *)
{
	auto *self = static_cast<HostMedia *>(param);
	std::lock_guard lock(self->mutex);
	++self->audio;
	self->changed.notify_all();
}

} // namespace qxfaults
