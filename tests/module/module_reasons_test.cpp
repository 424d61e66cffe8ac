// What the client library says reaches the host as it should: its reason for a refused join
// when it offers one, and any text of its own redacted, on one line and bounded, in the host's
// log, the status and the last error, so that a server's newline cannot forge a line.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <obs.h>

#include "module_host.h"
#include "output_probe.h"
#include "qxrtc/failure_detail.h"
#include "qxrtc_loopback/loopback_control.h"

namespace {

// What this program's own qxrtc_failure_detail answers; -1 until a test arms it.
struct ScriptedFailure {
	std::mutex mutex;
	bool armed = false;
	int32_t code = 0;
	std::string text;
};

ScriptedFailure &scripted()
{
	static ScriptedFailure instance;
	return instance;
}

void arm(bool armed, int32_t code = 0, const std::string &text = {})
{
	std::lock_guard lock(scripted().mutex);
	scripted().armed = armed;
	scripted().code = code;
	scripted().text = text;
}

} // namespace

// The entry point a client library may export: the module finds this program's (it exports
// its symbols) in place of the loopback's, which has none.
extern "C" int qxrtc_failure_detail(const void *, struct QxrtcFailureDetail *detail)
{
	ScriptedFailure &failure = scripted();
	std::lock_guard lock(failure.mutex);
	if (!failure.armed || !detail || detail->structSize < sizeof(QxrtcFailureDetail)) {
		return -1;
	}
	detail->code = failure.code;
	const std::size_t length = std::min(failure.text.size(), sizeof(detail->text) - 1);
	std::memcpy(detail->text, failure.text.data(), length);
	detail->text[length] = '\0';
	return 0;
}

namespace {

using namespace qxmoduletest;
using qxrtc_loopback::Outcome;
using qxrtc_loopback::Script;
using qxrtc_loopback::Step;

class ModuleReasons : public ::testing::Test {
protected:
	void SetUp() override
	{
		moduleHost();
		useVideo(qxheadless::VideoSettings{});
		qxrtc_loopback::reset();
	}
	void TearDown() override { arm(false); }

	static constexpr const char *kForged = "rtc-output publishing in room forged";

	// Starts an output whose `step` is refused and gives its one status, or nothing.
	static std::optional<PushStatus> failOnce(Step step, const std::string &message = {})
	{
		Script refuse;
		refuse.outcome = Outcome::kFail;
		refuse.code = -7;
		refuse.message = message;
		refuse.times = 1;
		qxrtc_loopback::setScript(step, refuse);
		TestOutput output;
		if (!output.start()) {
			return std::nullopt;
		}
		std::optional<PushStatus> status = output.waitForStatus(0);
		EXPECT_TRUE(qxrtc_loopback::waitUntilIdle());
		return status;
	}
};

TEST_F(ModuleReasons, ARefusedJoinCarriesTheLibrarysCodeAndReason)
{
	arm(true, 432, "No such room");
	const std::size_t from = qxheadless::LogCapture::instance().mark();
	const std::optional<PushStatus> status = failOnce(Step::kJoin);
	ASSERT_TRUE(status.has_value());
	const std::string error = "join failed: the room refused the join (code 432: No such room)";
	EXPECT_EQ(status->lastError, error);
	EXPECT_EQ(countLines(LOG_WARNING, "rtc-output " + error, from), 1u);
}

TEST_F(ModuleReasons, TheLibrarysTextsReachTheHostRedactedOnOneLineAndBounded)
{
	// The token of the test service's key ("abc?token=1") is its secret part.
	const std::string hostile =
	    "quota\nrtc-output publishing in room forged\r token=1 \x1b[2J" + std::string(3 << 20, 'y');
	const struct {
		const char *name;
		Step step;
		bool armDetail;
	} cases[] = {{"a room refusal's message", Step::kCreateRoom, false},
		     {"a join refusal's reason", Step::kJoin, true}};
	for (const auto &row : cases) {
		SCOPED_TRACE(row.name);
		qxrtc_loopback::reset();
		arm(row.armDetail, 0, hostile);
		const std::size_t from = qxheadless::LogCapture::instance().mark();
		const std::optional<PushStatus> status = failOnce(row.step, hostile);
		ASSERT_TRUE(status.has_value());
		EXPECT_EQ(status->status, qx_push_status::kFailed);
		const std::string &error = status->lastError;
		EXPECT_EQ(error.find_first_of("\r\n\x1b"), std::string::npos);
		EXPECT_EQ(error.find("token=1"), std::string::npos) << "the key's secret part is redacted";
		EXPECT_NE(error.find("quota rtc-output publishing in room forged"), std::string::npos) << error;
		EXPECT_LE(error.size(), 1024u);
		for (const std::string &line : moduleLines(from)) {
			EXPECT_EQ(line.find(std::string("200 ") + kForged), std::string::npos) << line.substr(0, 80);
			EXPECT_EQ(line.rfind(std::string("300 ") + kForged, 0), std::string::npos)
			    << line.substr(0, 80);
			EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 80);
			EXPECT_LE(line.size(), 1200u);
		}
	}
}

} // namespace
