/*
 * Keeps one lazily started host for the whole test program and reads back what it logged. The
 * first call to host() builds it, moves the process into its temporary folder and loads the
 * module; a global test environment undoes this after the last test. The log readers go through
 * host() too, so calling one first also starts it.
 */
#include "host_fixture.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host_service.h"

namespace qxfaults {
namespace {

std::unique_ptr<qxheadless::ObsHost> started;
std::filesystem::path previousFolder;

class HostEnvironment final : public ::testing::Environment {
public:
	void TearDown() override
	{
		// Nothing to undo if no test asked for the host. The folder is restored first, so the
		// process is not left working in one that belongs to a destroyed host.
		if (started) {
			std::filesystem::current_path(previousFolder);
			started.reset();
		}
	}
};

// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object.
[[maybe_unused]] const ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new HostEnvironment);

} // namespace

qxheadless::ObsHost &host()
{
	if (!started) {
		started = std::make_unique<qxheadless::ObsHost>();
		previousFolder = std::filesystem::current_path();
		// Must precede loading the module, so that relative paths such as the library's log
		// resolve here.
		std::filesystem::current_path(started->tempDir());
		qxhost::registerHostService();
		started->loadModule(QX_RTC_OUTPUT_MODULE, QX_RTC_OUTPUT_DATA_DIR);
		started->finishModuleLoading();
	}
	return *started;
}

qxmoduletest::TestOutput::Options hostOutputOptions()
{
	qxmoduletest::TestOutput::Options options;
	options.loginPin = "1234";
	options.url = "rtc://faults.example/";
	options.key = "live?token";
	options.serviceType = {qxhost::kHostServiceId, qxhost::kHostServiceUrlSetting, qxhost::kHostServiceKeySetting};
	return options;
}

std::vector<std::string> moduleLines(std::size_t from)
{
	std::vector<std::string> lines;
	for (const qxheadless::LogLine &line : host().log().lines(from)) {
		// Other levels, such as debug, are skipped. An info line reads like "300 rtc-output
		// start".
		if (line.level == LOG_ERROR || line.level == LOG_WARNING || line.level == LOG_INFO) {
			lines.push_back(std::to_string(line.level) + " " + line.text);
		}
	}
	return lines;
}

std::string libraryLogFile()
{
	// Reopened on each call to get the current content; a file that cannot be opened gives an
	// empty string.
	std::ifstream file(host().tempDir() / "media.log", std::ios::binary);
	std::ostringstream text;
	text << file.rdbuf();
	return text.str();
}

} // namespace qxfaults
