// The Janus library's settings from the environment: the rooms' publisher limit and the
// deadline of its requests, which follows the publisher's step timeout.

#include <gtest/gtest.h>

#include <cstdlib>

#include "janus_settings.h"
#include "qx_base/step_timeout.h"

namespace {

// Puts one text through both settings: the test writes it to the publisher variable and the step
// timeout variable, then compares what the library reads with the row's two numbers. A row with a
// null value leaves both unset, so the defaults must come out.
struct SettingCase {
	const char *value; // null: unset
	int publishers;
	int64_t deadlineMs;
};

class JanusSettingsTest : public ::testing::TestWithParam<SettingCase> {
protected:
	// The environment belongs to the whole process: a value left set would reach the next row, and
	// the null row sets nothing itself.
	void TearDown() override
	{
		unsetenv(qxrtc_janus::kRoomPublishersVariable);
		unsetenv(qx_step_timeout::kVariable);
	}
};

TEST_P(JanusSettingsTest, ReadsAWholeNumberInRangeOrTheDefault)
{
	const SettingCase &param = GetParam();
	if (param.value) {
		setenv(qxrtc_janus::kRoomPublishersVariable, param.value, 1);
		setenv(qx_step_timeout::kVariable, param.value, 1);
	}
	EXPECT_EQ(qxrtc_janus::roomPublishersFromEnvironment(), param.publishers);
	EXPECT_EQ(qxrtc_janus::requestDeadlineFromEnvironment().count(), param.deadlineMs);
}

constexpr int kPublishers = qxrtc_janus::kDefaultRoomPublishers;
constexpr int64_t kMargin = qxrtc_janus::kRequestMargin.count();
constexpr int64_t kDeadline = qx_step_timeout::kDefaultMs + kMargin;

// The upper limits differ: 101 falls back to the default publisher limit, yet still counts as a
// timeout and gives 101 plus the margin.
INSTANTIATE_TEST_SUITE_P(
    Values, JanusSettingsTest,
    ::testing::Values(SettingCase{nullptr, kPublishers, kDeadline}, SettingCase{"", kPublishers, kDeadline},
		      SettingCase{"1", 1, 1 + kMargin}, SettingCase{"100", 100, 100 + kMargin},
		      SettingCase{"101", kPublishers, 101 + kMargin}, SettingCase{"0", kPublishers, kDeadline},
		      SettingCase{"-3", kPublishers, kDeadline}, SettingCase{" 5", kPublishers, kDeadline},
		      SettingCase{"5x", kPublishers, kDeadline}, SettingCase{"3600000", kPublishers, 3600000 + kMargin},
		      SettingCase{"3600001", kPublishers, kDeadline},
		      SettingCase{"99999999999999999999", kPublishers, kDeadline}));

} // namespace
